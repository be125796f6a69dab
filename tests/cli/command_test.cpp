// Dispatch, hooks, argument rules, shadowed flags and the built-in help of the command tree.
#include <gtest/gtest.h>

#include <sstream>

#include "base/error.hpp"
#include "cli/command.hpp"

namespace vandu::cli {
namespace {

// A tree that records which hooks and actions ran:
//   app (persistent pre/post-run, --api-url, -o)
//   ├── login [profile]      own --api-url (shadows the global one), at most 1 arg
//   ├── grp (alias g)        no action; children leaf (alias lf), hid (hidden), exact <x>,
//   │                        none (NoArgs), fails (throws)
//   └── brand                its own persistent pre-run; child colors
struct Recorder {
  // Every hook and action appends here in the order it runs, so comparing the whole vector checks
  // both which ones ran and their sequence.
  std::vector<std::string> log;
  // The global --api-url writes to apiURL and login's own flag of the same name writes to
  // loginURL. With separate targets a test can tell which of the two flags took the value.
  std::string apiURL, loginURL, output;
  // The tree gets these streams through setIO below. They are declared before root, so they are
  // destroyed after it.
  std::ostringstream out, err;
  std::istringstream in;
  CommandPtr root;

  // Builds an action that logs its label, the full path of the running command and the positional
  // arguments. For example, rec("run") on leaf called with x logs "run app grp leaf x". The label
  // is captured by value but the Recorder by its address, so a Recorder must stay in place while
  // its tree is in use.
  Action rec(std::string what) {
    return [this, what](Command& cmd, const Args& args) {
      std::string line = what + " " + cmd.commandPath();
      for (const auto& a : args) line += " " + a;
      log.push_back(line);
    };
  }

  // Builds the whole tree. The flags keep the addresses of this object's members, which is a
  // second reason not to copy or move a Recorder.
  Recorder() {
    root = Command::make({.use = "app", .persistentPreRun = rec("root-pre"), .persistentPostRun = rec("root-post")});
    root->persistentFlags().stringVar(&apiURL, "api-url", "", "", "API base URL");
    root->persistentFlags().stringVar(&output, "output", "o", "table", "Output format");
    root->setIO(base::IO(out, err, in));

    // The argument rule sits next to the action but is checked before it: with two arguments
    // neither "root-pre" nor "run" is logged.
    auto login = Command::make({.use = "login [profile]", .args = MaximumNArgs(1), .run = rec("run")});
    // Having the same name as the root's persistent flag but another target is what sets up the
    // shadowing that the tests below rely on.
    login->flags().stringVar(&loginURL, "api-url", "", "", "API URL of the new profile");

    auto grp = Command::make({.use = "grp", .aliases = {"g"}});
    // Designated initializers must follow the declaration order of the fields, which is why .run
    // stands before .preRun although the pre-run is executed first.
    grp->addCommands({
        Command::make({.use = "leaf", .aliases = {"lf"}, .run = rec("run"), .preRun = rec("pre"), .postRun = rec("post")}),
        Command::make({.use = "hid", .hidden = true, .run = rec("run")}),
        Command::make({.use = "exact <x>", .args = ExactArgs(1), .run = rec("run")}),
        Command::make({.use = "none", .args = NoArgs(), .run = rec("run")}),
        Command::make({.use = "fails", .run = [](Command&, const Args&) { throw Error("boom"); }}),
    });

    // There is no persistent post-run here on purpose of the tree: it shows that the nearest
    // pre-run and the nearest post-run are looked up separately.
    auto brand = Command::make({.use = "brand", .persistentPreRun = rec("brand-pre")});
    brand->addCommand(Command::make({.use = "colors", .run = rec("run")}));

    // No help command is added here, yet the tests call `help`; the command tree supplies that one
    // itself.
    root->addCommands({login, grp, brand});
  }

  // Turns the outcome into text: a null error gives "", anything else its message. What an action
  // throws also arrives here as a returned error, so callers need no try block.
  std::string run(const Args& args) {
    auto e = root->execute(args);
    return e ? errorText(e) : "";
  }
};

using Log = std::vector<std::string>;

// Log lines show the real names even when the call used aliases: {"g", "lf"} logs "app grp leaf".
TEST(Dispatch, FindsCommandsByNameAndAlias) {
  struct Case {
    Args args;
    Log log;
  };
  // The full order is root-pre, pre, run, post, root-post. The commands hid and exact have no
  // hooks of their own, so they log three lines. In the case that starts with -o, the words "json"
  // and "u" are consumed as flag values and not taken for command names.
  const Case cases[] = {
      {{"grp", "leaf", "x"}, {"root-pre app grp leaf x", "pre app grp leaf x", "run app grp leaf x",
                              "post app grp leaf x", "root-post app grp leaf x"}},
      {{"g", "lf"}, {"root-pre app grp leaf", "pre app grp leaf", "run app grp leaf", "post app grp leaf",
                     "root-post app grp leaf"}},
      {{"grp", "hid"}, {"root-pre app grp hid", "run app grp hid", "root-post app grp hid"}},  // hidden still runs
      {{"-o", "json", "grp", "--api-url", "u", "leaf", "a"},
       {"root-pre app grp leaf a", "pre app grp leaf a", "run app grp leaf a", "post app grp leaf a",
        "root-post app grp leaf a"}},
      {{"grp", "exact", "--", "-x"}, {"root-pre app grp exact -x", "run app grp exact -x", "root-post app grp exact -x"}},
      // A command word after "--" is an argument, not a subcommand.
      {{"grp", "exact", "--", "leaf"},
       {"root-pre app grp exact leaf", "run app grp exact leaf", "root-post app grp exact leaf"}},
  };
  for (const auto& c : cases) {
    // Each case gets a new Recorder, because the log and the flag targets would otherwise carry
    // over from the case before.
    Recorder r;
    SCOPED_TRACE(::testing::PrintToString(c.args));
    EXPECT_EQ(r.run(c.args), "");
    EXPECT_EQ(r.log, c.log);
    // Dispatch itself prints nothing on success, so both streams stay empty.
    EXPECT_EQ(r.out.str(), "");
    EXPECT_EQ(r.err.str(), "");
  }
}

TEST(Dispatch, PersistentFlagsAreAcceptedAnywhere) {
  Recorder r;
  // Both flags are defined on the root but given after the leaf command, one with "=" and one with
  // its value attached to the shorthand.
  EXPECT_EQ(r.run({"grp", "leaf", "--api-url=https://x", "-ojson"}), "");
  EXPECT_EQ(r.apiURL, "https://x");
  EXPECT_EQ(r.output, "json");
  // Asking the leaf also finds flags inherited from the root, so an action can query its own
  // command without knowing where a flag was defined.
  EXPECT_TRUE(r.root->findChild("grp")->findChild("leaf")->flagChanged("api-url"));
}

TEST(Dispatch, LocalFlagShadowsTheInheritedOne) {
  Recorder r;
  EXPECT_EQ(r.run({"login", "--api-url", "http://local", "work"}), "");
  EXPECT_EQ(r.loginURL, "http://local");
  EXPECT_EQ(r.apiURL, "");
  // An empty apiURL alone would not prove much, since "" is also the default. The root's two views
  // of its flags must not be marked as changed either.
  EXPECT_FALSE(r.root->flags().changed("api-url"));
  EXPECT_FALSE(r.root->persistentFlags().changed("api-url"));
  // Index 0 holds the root's pre-run, so the action's own line is at index 1.
  EXPECT_EQ(r.log.at(1), "run app login work");

  Recorder other;  // elsewhere the global flag is the one set
  EXPECT_EQ(other.run({"grp", "leaf", "--api-url", "http://global"}), "");
  EXPECT_EQ(other.apiURL, "http://global");
  EXPECT_EQ(other.loginURL, "");
}

TEST(Dispatch, ErrorsComeBackWithoutPrinting) {
  struct Case {
    Args args;
    std::string error;
  };
  // The first word that matches no command is the one reported: with "nope leaf" the message names
  // "nope". NoArgs words its error as an unknown command with the full path, while the other
  // argument rules report counts.
  const Case cases[] = {
      {{"nope"}, "unknown command \"nope\" for \"app\""},
      {{"-o", "json", "nope", "leaf"}, "unknown command \"nope\" for \"app\""},
      {{"grp", "leaf", "--nope"}, "unknown flag: --nope"},
      {{"grp", "exact"}, "accepts 1 arg(s), received 0"},
      {{"grp", "exact", "a", "b"}, "accepts 1 arg(s), received 2"},
      {{"login", "a", "b"}, "accepts at most 1 arg(s), received 2"},
      {{"grp", "none", "x"}, "unknown command \"x\" for \"app grp none\""},
      {{"grp", "fails"}, "boom"},
  };
  for (const auto& c : cases) {
    Recorder r;
    SCOPED_TRACE(::testing::PrintToString(c.args));
    // The message is returned to the caller and not printed, so whoever calls execute decides how
    // to show it.
    EXPECT_EQ(r.run(c.args), c.error);
    EXPECT_EQ(r.out.str(), "");
    EXPECT_EQ(r.err.str(), "");
    // Argument and flag errors come before any hook; a failing action stops the post-runs.
    if (c.error == "boom") {
      // The root's pre-run had finished before the action threw. The missing "root-post" line
      // shows that the exception skipped the post-run.
      EXPECT_EQ(r.log, Log{"root-pre app grp fails"});
    } else {
      EXPECT_EQ(r.log, Log{});
    }
  }
}

// Persistent hooks do not add up along the path. For each kind, the closest command that defines
// one supplies it, starting from the command being run.
TEST(Hooks, OnlyTheNearestPersistentHooksRun) {
  Recorder r;
  EXPECT_EQ(r.run({"brand", "colors"}), "");
  // brand's own pre-run replaces the root's; the root's post-run is still the nearest one.
  EXPECT_EQ(r.log, (Log{"brand-pre app brand colors", "run app brand colors", "root-post app brand colors"}));
}

TEST(Hooks, FailingPreRunStopsTheAction) {
  Recorder r;
  // Hooks are read when a command runs, so replacing one after the tree was built takes effect.
  // The new hook logs nothing, hence an empty log means that leaf's pre-run, action and post-run
  // and the root's post-run were all skipped.
  r.root->persistentPreRun = [](Command&, const Args&) { throw Error("no key"); };
  EXPECT_EQ(r.run({"grp", "leaf"}), "no key");
  EXPECT_EQ(r.log, Log{});
}

TEST(Hooks, RequiredFlagIsCheckedBeforeHooks) {
  Recorder r;
  std::string name;
  // stringVar returns a reference to the new flag, which allows setting `required` in the same
  // statement. The local `name` has to stay alive for both runs below, as the flag writes into it.
  r.root->findChild("grp")->findChild("leaf")->flags().stringVar(&name, "name", "", "", "Name").required = true;
  EXPECT_EQ(r.run({"grp", "leaf"}), "required flag(s) \"name\" not set");
  EXPECT_EQ(r.log, Log{});
  // The same tree can be run again after a failed call, and giving the flag now satisfies the
  // check.
  EXPECT_EQ(r.run({"grp", "leaf", "--name", "n"}), "");
}

TEST(Help, CommandsWithoutActionPrintHelpAndRunNoHook) {
  struct Case {
    Args args;
    std::string startsWith;
  };
  // Four routes lead to help: no arguments, a command without an action, a help flag, and the help
  // command. The usage line ends in "[command]" for commands with children and in "[flags]" for
  // leaves.
  const Case cases[] = {
      {{}, "Usage:\n  app [command]\n"},
      {{"grp"}, "Usage:\n  app grp [command]\n"},
      {{"g", "unknown-word"}, "Usage:\n  app grp [command]\n"},  // a group accepts any words
      {{"grp", "leaf", "--help"}, "Usage:\n  app grp leaf [flags]\n"},
      {{"grp", "exact", "-h"}, "Usage:\n  app grp exact <x> [flags]\n"},  // no argument check with help
      {{"--help"}, "Usage:\n  app [command]\n"},
      {{"help", "grp"}, "Usage:\n  app grp [command]\n"},
      {{"help"}, "Usage:\n  app [command]\n"},
  };
  for (const auto& c : cases) {
    Recorder r;
    SCOPED_TRACE(::testing::PrintToString(c.args));
    EXPECT_EQ(r.run(c.args), "");
    // Only the beginning is compared, as the full layout has its own tests. Output shorter than
    // the expected text gives a mismatch, not an exception, because substr starts at 0. The
    // complete output is added to the failure message.
    EXPECT_EQ(r.out.str().substr(0, c.startsWith.size()), c.startsWith) << r.out.str();
    EXPECT_EQ(r.err.str(), "");
    // Only `help` itself is a runnable command and goes through the hooks.
    if (!c.args.empty() && c.args[0] == "help") {
      // The two entries are the root's persistent pre-run and post-run; the built-in help command
      // logs nothing of its own.
      EXPECT_EQ(r.log.size(), 2u);
    } else {
      EXPECT_EQ(r.log, Log{});
    }
  }
}

TEST(Help, UnknownHelpTopic) {
  Recorder r;
  // An unknown topic is not an error: the call succeeds, names the topic and then falls back to
  // the usage text.
  EXPECT_EQ(r.run({"help", "nope"}), "");
  // The expected text is 34 characters long: 26 for the first line with its newline, 7 for
  // "Usage:" with its newline, and 1 space of the indented line after it.
  EXPECT_EQ(r.out.str().substr(0, 34), "Unknown help topic \"nope\"\nUsage:\n ");
}

TEST(Help, HelpFlagBelongsToTheCommandBeingRun) {
  Recorder r;
  // The run itself creates the help flag, so it must come before the lookups below.
  EXPECT_EQ(r.run({"grp", "leaf"}), "");
  Command* grp = r.root->findChild("grp");
  // This is an assertion and not an expectation because the next lines dereference the same
  // pointer.
  ASSERT_NE(grp->findChild("leaf")->flag("help"), nullptr);
  EXPECT_EQ(grp->findChild("leaf")->flag("help")->shorthand, "h");
  EXPECT_EQ(grp->findChild("leaf")->flag("help")->usage, "help for leaf");
  // Neither a sibling that was not run nor the root gets a help flag, so the flag is local to the
  // command executed and not inherited.
  EXPECT_EQ(grp->findChild("exact")->flag("help"), nullptr);
  EXPECT_EQ(r.root->flag("help"), nullptr);
}

TEST(Tree, NamesPathsAndSorting) {
  Recorder r;
  Command* grp = r.root->findChild("grp");
  Command* exact = grp->findChild("exact");
  EXPECT_EQ(exact->name(), "exact");
  EXPECT_EQ(exact->commandPath(), "app grp exact");
  EXPECT_EQ(exact->parent(), grp);
  // root() yields a reference, so the check compares addresses: it must be the very object the
  // Recorder owns, reached from two levels down.
  EXPECT_EQ(&exact->root(), r.root.get());
  EXPECT_EQ(grp->nameAndAliases(), "grp, g");
  EXPECT_EQ(r.root->findChild("g"), nullptr);  // findChild goes by name only
  std::vector<std::string> sorted;
  // commands() gives the children sorted by name, while children() below keeps the order of
  // registration. Both include the hidden command, so code that lists commands has to filter it
  // out itself.
  for (Command* c : grp->commands()) sorted.push_back(c->name());
  EXPECT_EQ(sorted, (std::vector<std::string>{"exact", "fails", "hid", "leaf", "none"}));
  std::vector<std::string> registered;
  for (const auto& c : grp->children()) registered.push_back(c->name());
  EXPECT_EQ(registered, (std::vector<std::string>{"leaf", "hid", "exact", "none", "fails"}));
}

TEST(Tree, FlagMetadataForCompletion) {
  Recorder r;
  Command* login = r.root->findChild("login");
  // The two lists split what login accepts: flags it defines itself, and flags that come from its
  // ancestors.
  std::vector<std::string> local, inherited;
  for (Flag* f : login->localFlags()) local.push_back(f->name);
  for (Flag* f : login->inheritedFlags()) inherited.push_back(f->name);
  EXPECT_EQ(local, std::vector<std::string>{"api-url"});
  EXPECT_EQ(inherited, std::vector<std::string>{"output"});  // the shadowed global flag is left out
  // flag() finds login's own flag first, so the answer is false even though the root has a
  // persistent flag of the same name.
  EXPECT_FALSE(login->isPersistent(login->flag("api-url")));
  EXPECT_TRUE(login->isPersistent(login->flag("output")));
  // Lookup by shorthand reaches inherited flags too, just as lookup by name does.
  EXPECT_EQ(login->shorthandFlag("o")->type(), "string");
  EXPECT_EQ(login->flag("output")->defValue, "table");
}

TEST(Tree, UnknownGroupIdIsAProgrammingError) {
  auto parent = Command::make({.use = "p"});
  // A group must be registered before a command that refers to it is added, because the ID is
  // checked in addCommand.
  parent->addGroup({"basic", "Basic Commands:"});
  EXPECT_NO_THROW(parent->addCommand(Command::make({.use = "a", .groupID = "basic"})));
  // The check throws straight from addCommand, as a std::logic_error. Mistakes in building the
  // tree thus show up at once, whereas user mistakes are returned by execute.
  EXPECT_THROW(parent->addCommand(Command::make({.use = "b", .groupID = "nope"})), std::logic_error);
}

}  // namespace
}  // namespace vandu::cli
