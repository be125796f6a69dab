// The command tree: nested commands named by the first word of their `use` text, local and
// persistent (inherited) flags, aliases, argument-count rules, hooks, help groups, hidden
// commands, help text, and the dispatch of one command line.
//
// A command file builds its command like this:
//
//   cli::CommandPtr newInstanceListCmd() {
//     auto opts = std::make_shared<ListOptions>();
//     auto cmd = cli::Command::make({
//         .use = "list",
//         .short_ = "List instances",
//         .aliases = {"ls"},
//         .groupID = "basic",
//         .run = [opts](cli::Command& c, const cli::Args&) { runInstanceList(c, *opts); },
//     });
//     cmd->flags().boolVar(&opts->all, "all", "", false, "Fetch all instances across all pages");
//     return cmd;
//   }
//
// Execution (`execute` on the root) finds the command, parses its flags, and then:
//   - with -h/--help, or for a command without `run`, prints the help text and succeeds
//     without running any hook;
//   - checks the argument rule and the required flags;
//   - runs the nearest `persistentPreRun` (from the command up to the root), `preRun`, `run`,
//     `postRun` and the nearest `persistentPostRun`; a hook or action that throws ends the run
//     and the later hooks do not run.
// Nothing is printed on failure: the error is handed back to the caller.
#pragma once

#include <exception>
#include <functional>
#include <initializer_list>
#include <iosfwd>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/io.hpp"
#include "cli/flags.hpp"

namespace vandu::cli {

class Command;
using CommandPtr = std::shared_ptr<Command>;
using Args = std::vector<std::string>;

// An action or hook: gets the command being run and its positional arguments; fails by throwing
// (a vandu::Error or anything derived from std::exception).
using Action = std::function<void(Command& cmd, const Args& args)>;

// An argument-count rule: throws ParseError when `args` does not fit.
using ArgRule = std::function<void(const Command& cmd, const Args& args)>;

ArgRule NoArgs();                    // "unknown command \"x\" for \"vandu a b\""
ArgRule ArbitraryArgs();             // anything goes
ArgRule ExactArgs(int n);            // "accepts %d arg(s), received %d"
ArgRule MinimumNArgs(int n);         // "requires at least %d arg(s), only received %d"
ArgRule MaximumNArgs(int n);         // "accepts at most %d arg(s), received %d"
ArgRule RangeArgs(int min, int max);  // "accepts between %d and %d arg(s), received %d"

// A help group: subcommands whose groupID is `id` are listed under `title` in help.
struct Group {
  std::string id;
  std::string title;
};

// Shell-completion directives (bit set), returned with dynamic candidates.
enum CompDirective : unsigned {
  CompDefault = 0,
  CompError = 1,
  CompNoSpace = 2,
  CompNoFileComp = 4,
  CompFilterFileExt = 8,
  CompFilterDirs = 16,
  CompKeepOrder = 32,
};

struct Completions {
  std::vector<std::string> candidates;
  unsigned directive = CompDefault;
};

// Dynamic candidates for the next positional argument: the command, the arguments already
// given, and the word being completed.
using CompletionFunc = std::function<Completions(Command& cmd, const Args& args, const std::string& toComplete)>;

// The streams a run reads and writes. Help goes to `out`; commands take their streams from
// Command::out(), err() and in().
using base::IO;

// The declarative part of a command. Field order matters for designated initialisers.
struct CommandSpec {
  std::string use{};                      // "show <name-or-id>": the first word is the name
  std::string short_{};                   // one line for listings
  std::string long_{};                    // the help text's opening (short_ when empty)
  std::string example{};                  // shown verbatim under "Examples:"
  std::vector<std::string> aliases{};     // other names that dispatch to the command
  bool hidden = false;                    // left out of help listings and completion only
  std::string groupID{};                  // help group of the parent to list the command under
  ArgRule args{};                         // empty: any arguments (the root refuses unknown words)
  Action run{};                           // empty: the command prints its help
  Action persistentPreRun{};              // for this command and its descendants; nearest wins
  Action preRun{};                        // for this command only, after persistentPreRun
  Action postRun{};                       // for this command only, after success
  Action persistentPostRun{};             // nearest wins; runs only after success
  bool disableFlagsInUseLine = false;     // no " [flags]" after the usage line
  bool disableFlagParsing = false;        // every word after the command path is an argument
  std::vector<std::string> validArgs{};   // static completion candidates for arguments
  CompletionFunc validArgsFunction{};     // dynamic completion candidates for arguments
};

class Command : public CommandSpec {
 public:
  explicit Command(CommandSpec spec);
  Command(const Command&) = delete;
  Command& operator=(const Command&) = delete;

  static CommandPtr make(CommandSpec spec) { return std::make_shared<Command>(std::move(spec)); }

  // ---- Names and place in the tree ----
  std::string name() const;         // first word of `use`
  std::string commandPath() const;  // "vandu instance list"
  std::string useLine() const;      // "vandu instance show <name-or-id> [flags]"
  std::string nameAndAliases() const;  // "instance, instances, i"
  bool hasAlias(std::string_view alias) const;
  Command* parent() const { return parent_; }
  Command& root();
  const Command& root() const;
  bool runnable() const { return static_cast<bool>(run); }

  // ---- Subcommands ----
  void addCommand(CommandPtr child);
  void addCommands(std::initializer_list<CommandPtr> children);
  void addGroup(Group group);  // groups print in the order they were added
  const std::vector<Group>& groups() const { return groups_; }
  const std::vector<CommandPtr>& children() const { return children_; }  // registration order
  std::vector<Command*> commands() const;                                 // sorted by name
  Command* findChild(std::string_view name) const;                        // by name, not alias
  bool hasSubCommands() const { return !children_.empty(); }
  bool hasAvailableSubCommands() const;
  // Listed in its parent's help: not hidden, and runnable or with listed subcommands.
  bool isAvailable() const;
  // Sets, on the root, a step that may still mark commands hidden: one whose answer arrives while
  // the command line is parsed and run. Whatever asks whether a command is listed (help, usage,
  // completion candidates) runs it first; it runs once.
  void setPendingVisibility(std::function<void(Command& root)> settle);

  // ---- Flags ----
  FlagSet& flags() { return localFlags_; }                 // this command only
  FlagSet& persistentFlags() { return persistentFlags_; }  // this command and its descendants
  const FlagSet& flags() const { return localFlags_; }
  const FlagSet& persistentFlags() const { return persistentFlags_; }
  std::vector<Flag*> localFlags() const;      // declared here: plain, then persistent
  std::vector<Flag*> inheritedFlags() const;  // ancestors' persistent flags not shadowed here
  Flag* flag(std::string_view name) const;    // local first, then inherited (nearest parent)
  Flag* shorthandFlag(std::string_view shorthand) const;
  bool flagChanged(std::string_view name) const;
  bool isPersistent(const Flag* f) const;  // the flag is one of a command's persistent flags
  // Adds the bool flag "help" ("-h" unless taken) to this command's own flags. Execution does
  // this for the command being run only.
  void initDefaultHelpFlag();

  // ---- Streams (set on the root, shared by the whole tree) ----
  void setIO(IO io);
  const IO& io() const;  // the streams with their terminal and colour decisions
  std::ostream& out() const;
  std::ostream& err() const;
  std::istream& in() const;

  // ---- Help ----
  std::string helpText() const;   // long (or short) text, blank line, usage text
  std::string usageText() const;  // "Usage:" … "Use \"vandu [command] --help\" …"

  // ---- Execution ----
  // Runs the command line `args` (without the program name) from the root of this command's
  // tree. Returns the error that ended it, or null on success; prints nothing on failure.
  std::exception_ptr execute(const Args& args);
  // Finds the command that `args` names and the arguments left for it (flags included).
  // Throws ParseError for an unknown word right under the root.
  std::pair<Command*, Args> find(const Args& args);
  // Parses flags for this command (its own and inherited ones, help flag included) and returns
  // the positional arguments. Throws ParseError.
  Args parseFlags(const Args& args);
  // Adds the `help [command]` subcommand to a root that has subcommands and none named help.
  void initDefaultHelpCmd();

 private:
  void executeFound(const Args& args);
  Command* findNext(std::string_view word) const;
  Args stripFlags(const Args& args) const;
  Args argsMinusFirst(const Args& args, const std::string& word) const;
  bool valueInNextWord(const std::string& word) const;
  bool takesNoValue(std::string_view longName) const;
  bool shortTakesNoValue(std::string_view shorthand) const;
  size_t namePadding() const;
  void settleVisibility() const;

  Command* parent_ = nullptr;
  std::vector<CommandPtr> children_;
  std::vector<Group> groups_;
  FlagSet localFlags_;
  FlagSet persistentFlags_;
  bool helpFlagValue_ = false;
  IO io_ = IO::standard();
  // The root's pending visibility step (set at most once per run, cleared when it runs).
  mutable std::function<void(Command& root)> pendingVisibility_;
};

}  // namespace vandu::cli
