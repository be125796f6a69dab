/*
 * Turns a command line into one action on a tree of commands. execute starts at the root, where
 * find descends by command words while leaving flags in place, and executeFound parses those
 * flags, checks arguments and required flags, and runs the hooks around the action. Errors travel
 * as exceptions until execute hands them back as a pointer. Children are owned by their parent and
 * point back to it with a raw pointer, through which flag lookup, streams and the pending
 * visibility step reach the ancestors. Help text is built from the same flag and child lists.
 */
#include "cli/command.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <iostream>
#include <stdexcept>

namespace vandu::cli {

namespace {

std::string joinWords(const Args& args) {
  std::string out;
  for (const auto& a : args) {
    if (!out.empty()) out += " ";
    out += a;
  }
  return out;
}

}  // namespace

// ---- Argument rules ---------------------------------------------------------------------------

ArgRule NoArgs() {
  // Names only the first stray word, worded as an unknown command because a mistyped subcommand
  // ends up here as an argument.
  return [](const Command& cmd, const Args& args) {
    if (!args.empty()) {
      throw ParseError(fmt::format("unknown command \"{}\" for \"{}\"", args[0], cmd.commandPath()));
    }
  };
}

ArgRule ArbitraryArgs() {
  return [](const Command&, const Args&) {};
}

ArgRule ExactArgs(int n) {
  // `n` is captured by value because the rule outlives this call.
  return [n](const Command&, const Args& args) {
    if (static_cast<int>(args.size()) != n) {
      throw ParseError(fmt::format("accepts {} arg(s), received {}", n, args.size()));
    }
  };
}

ArgRule MinimumNArgs(int n) {
  return [n](const Command&, const Args& args) {
    if (static_cast<int>(args.size()) < n) {
      throw ParseError(fmt::format("requires at least {} arg(s), only received {}", n, args.size()));
    }
  };
}

ArgRule MaximumNArgs(int n) {
  return [n](const Command&, const Args& args) {
    if (static_cast<int>(args.size()) > n) {
      throw ParseError(fmt::format("accepts at most {} arg(s), received {}", n, args.size()));
    }
  };
}

ArgRule RangeArgs(int min, int max) {
  // Both bounds are inclusive: with 1 and 2, one or two arguments pass and three are refused.
  return [min, max](const Command&, const Args& args) {
    int got = static_cast<int>(args.size());
    if (got < min || got > max) {
      throw ParseError(fmt::format("accepts between {} and {} arg(s), received {}", min, max, got));
    }
  };
}


// ---- Names and tree ---------------------------------------------------------------------------

Command::Command(CommandSpec spec) : CommandSpec(std::move(spec)) {}

std::string Command::name() const {
  // When `use` is a single word, `end` is npos and substr returns all of it.
  auto end = use.find_first_of(" \t\n");
  return use.substr(0, end);
}

std::string Command::commandPath() const {
  if (parent_) return parent_->commandPath() + " " + name();
  return name();
}

std::string Command::useLine() const {
  std::string line = parent_ ? parent_->commandPath() + " " + use : use;
  // The help flag counts only once initDefaultHelpFlag has added it, so a command whose only flag
  // is help gets the suffix from then on.
  bool hasFlags = !localFlags().empty() || !inheritedFlags().empty();
  if (!disableFlagsInUseLine && hasFlags && line.find("[flags]") == std::string::npos) line += " [flags]";
  return line;
}

std::string Command::nameAndAliases() const {
  std::string out = name();
  for (const auto& a : aliases) out += ", " + a;
  return out;
}

bool Command::hasAlias(std::string_view alias) const {
  return std::find(aliases.begin(), aliases.end(), alias) != aliases.end();
}

Command& Command::root() {
  Command* c = this;
  while (c->parent_) c = c->parent_;
  return *c;
}

const Command& Command::root() const {
  const Command* c = this;
  while (c->parent_) c = c->parent_;
  return *c;
}

// All checks run before anything changes, so a refused child leaves both commands as they were. A
// child's group must already exist here, which means addGroup has to be called before addCommand.
void Command::addCommand(CommandPtr child) {
  if (!child) throw std::logic_error("addCommand: null command");
  if (child.get() == this) throw std::logic_error("addCommand: a command cannot be its own child");
  if (child->parent_) throw std::logic_error("addCommand: " + child->name() + " already has a parent");
  if (!child->groupID.empty()) {
    bool known = std::any_of(groups_.begin(), groups_.end(), [&](const Group& g) { return g.id == child->groupID; });
    if (!known) {
      throw std::logic_error(fmt::format("group id \"{}\" of \"{}\" is not defined on \"{}\"", child->groupID,
                                         child->name(), commandPath()));
    }
  }
  child->parent_ = this;
  children_.push_back(std::move(child));
}

void Command::addCommands(std::initializer_list<CommandPtr> children) {
  // Adds one at a time: if one child is refused, those before it stay added.
  for (const auto& c : children) addCommand(c);
}

void Command::addGroup(Group group) { groups_.push_back(std::move(group)); }

// The pointers are borrowed from children_ and stay valid only while the children do.
std::vector<Command*> Command::commands() const {
  std::vector<Command*> out;
  out.reserve(children_.size());
  for (const auto& c : children_) out.push_back(c.get());
  std::stable_sort(out.begin(), out.end(), [](const Command* a, const Command* b) { return a->name() < b->name(); });
  return out;
}

Command* Command::findChild(std::string_view childName) const {
  for (const auto& c : children_) {
    if (c->name() == childName) return c.get();
  }
  return nullptr;
}

bool Command::hasAvailableSubCommands() const {
  return std::any_of(children_.begin(), children_.end(), [](const CommandPtr& c) { return c->isAvailable(); });
}

bool Command::isAvailable() const {
  // Must come before `hidden` is read, since the pending step may change it. The check below
  // recurses, so a group whose subcommands are all hidden disappears from the listing too.
  settleVisibility();
  return !hidden && (runnable() || hasAvailableSubCommands());
}

void Command::setPendingVisibility(std::function<void(Command& root)> settle) {
  // Stored on the root whichever command this is called on; a second call replaces a step that has
  // not run yet.
  root().pendingVisibility_ = std::move(settle);
}

void Command::settleVisibility() const {
  const Command& top = root();
  if (!top.pendingVisibility_) return;
  // Cleared before it runs: the step itself may ask about commands.
  auto settle = std::move(top.pendingVisibility_);
  // A moved-from std::function has an unspecified value, so it is emptied explicitly. If the step
  // throws, it stays cleared and is not tried again.
  top.pendingVisibility_ = nullptr;
  // The root is never a const object; the marks are what the step is there to change.
  settle(const_cast<Command&>(top));
}

// ---- Flags ------------------------------------------------------------------------------------

std::vector<Flag*> Command::localFlags() const {
  std::vector<Flag*> out = localFlags_.all();
  for (Flag* f : persistentFlags_.all()) {
    // A plain flag hides a persistent one of the same name, so each name is listed once.
    if (!localFlags_.lookup(f->name)) out.push_back(f);
  }
  return out;
}

std::vector<Flag*> Command::inheritedFlags() const {
  std::vector<Flag*> out;
  // Ancestors are visited from the nearest up, so checking what is already collected lets the
  // nearest definition of a name win.
  auto taken = [&](const std::string& n) {
    if (localFlags_.lookup(n) || persistentFlags_.lookup(n)) return true;
    return std::any_of(out.begin(), out.end(), [&](const Flag* f) { return f->name == n; });
  };
  for (const Command* p = parent_; p; p = p->parent_) {
    for (Flag* f : p->persistentFlags_.all()) {
      if (!taken(f->name)) out.push_back(f);
    }
  }
  return out;
}

// Follows the same precedence as localFlags and inheritedFlags, so the flag that parsing sets is
// the one that help shows.
Flag* Command::flag(std::string_view n) const {
  if (Flag* f = localFlags_.lookup(n)) return f;
  if (Flag* f = persistentFlags_.lookup(n)) return f;
  for (const Command* p = parent_; p; p = p->parent_) {
    if (Flag* f = p->persistentFlags_.lookup(n)) return f;
  }
  return nullptr;
}

Flag* Command::shorthandFlag(std::string_view s) const {
  // Flags without a shorthand hold an empty one, which an empty query would otherwise match.
  if (s.empty()) return nullptr;
  // A shorthand belongs to the flag that a long name would find: a local flag shadows an
  // inherited one, and an inherited flag shadowed by name loses its shorthand here too.
  for (Flag* f : localFlags()) {
    if (f->shorthand == s) return f;
  }
  for (Flag* f : inheritedFlags()) {
    if (f->shorthand == s) return f;
  }
  return nullptr;
}

bool Command::flagChanged(std::string_view n) const {
  const Flag* f = flag(n);
  return f && f->changed;
}

// Compares addresses, not names, so a local flag that shadows a persistent one is not mistaken for
// it.
bool Command::isPersistent(const Flag* f) const {
  for (const Command* c = this; c; c = c->parent_) {
    for (const Flag* p : c->persistentFlags_.all()) {
      if (p == f) return true;
    }
  }
  return false;
}

void Command::initDefaultHelpFlag() {
  // Respects a help flag declared here or inherited, and makes repeated calls harmless.
  if (flag("help")) return;
  std::string usage = name().empty() ? "help for this command" : "help for " + name();
  // When "h" already belongs to another visible flag, help is reachable only by its long name.
  std::string shorthand = shorthandFlag("h") ? "" : "h";
  localFlags_.boolVar(&helpFlagValue_, "help", shorthand, false, usage);
}

// ---- Streams ----------------------------------------------------------------------------------

void Command::setIO(IO io) { root().io_ = io; }
// Only the root's io_ is read, so setting the streams once serves the whole tree.
const IO& Command::io() const { return root().io_; }
std::ostream& Command::out() const { return root().io_.out(); }
std::ostream& Command::err() const { return root().io_.err(); }
std::istream& Command::in() const { return root().io_.in(); }

// ---- Finding the command ----------------------------------------------------------------------

bool Command::takesNoValue(std::string_view longName) const {
  const Flag* f = flag(longName);
  if (!f) return longName == "help";  // the help flag is a bool even before it is added
  // A non-empty noOptDefVal is the value a flag takes when given bare, so such a flag never
  // consumes the next word.
  return !f->noOptDefVal.empty();
}

bool Command::shortTakesNoValue(std::string_view shorthand) const {
  const Flag* f = shorthandFlag(shorthand);
  if (!f) return shorthand == "h";
  return !f->noOptDefVal.empty();
}

// True for a flag word whose value is the next word: "--name" or "-n" of a flag that takes a
// value, without "=". A flag this command does not know is taken to carry a value.
bool Command::valueInNextWord(const std::string& s) const {
  // The bare "--" would count as an unknown long flag and so as value-taking; both callers test
  // for it before calling this.
  if (s.find('=') != std::string::npos) return false;
  if (s.rfind("--", 0) == 0) return !takesNoValue(std::string_view(s).substr(2));
  // Only a lone shorthand can take the next word here. Longer forms such as "-ojson" are treated
  // as complete.
  return s.size() == 2 && s[0] == '-' && !shortTakesNoValue(std::string_view(s).substr(1));
}

// The words of `args` that are not flags or flag values, up to "--".
Args Command::stripFlags(const Args& args) const {
  Args words;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& s = args[i];
    if (s == "--") break;
    if (valueInNextWord(s)) {
      // A value-taking flag among the last two words ends the search (its value, if any, is
      // not taken for a command word).
      if (args.size() - i - 1 <= 1) break;
      ++i;  // skip the value
      continue;
    }
    // A lone "-" starts with a dash, so it is not a command word, although parseFlags later
    // accepts it as an argument.
    if (!s.empty() && s[0] != '-') words.push_back(s);
  }
  return words;
}

// `args` without the first occurrence of the command word `word` (flag values are skipped).
Args Command::argsMinusFirst(const Args& args, const std::string& word) const {
  // Must skip values the way stripFlags does, or the wrong word would go. If --region takes a
  // value, removing "list" from {"--region", "list", "list", "-a"} leaves {"--region", "list",
  // "-a"}.
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& s = args[i];
    if (s == "--") break;
    if (valueInNextWord(s)) {
      ++i;
      continue;
    }
    if (s.empty() || s[0] != '-') {
      if (s == word) {
        Args out(args.begin(), args.begin() + static_cast<std::ptrdiff_t>(i));
        out.insert(out.end(), args.begin() + static_cast<std::ptrdiff_t>(i) + 1, args.end());
        return out;
      }
    }
  }
  return args;
}

// The first registered match wins, whether by name or by alias, so an earlier child's alias beats
// a later child's name.
Command* Command::findNext(std::string_view word) const {
  for (const auto& c : children_) {
    if (c->name() == word || c->hasAlias(word)) return c.get();
  }
  return nullptr;
}

// Given "instance -o json show x", the first turn removes "instance" and the second "show". The
// third finds no child named x, so the result is the show command with {"-o", "json", "x"}. Flags
// placed before a subcommand therefore reach the command that finally runs.
std::pair<Command*, Args> Command::find(const Args& args) {
  Command* cur = this;
  Args rest = args;
  while (true) {
    // Recomputed at each level because the current command decides which flags take a value.
    Args words = cur->stripFlags(rest);
    if (words.empty()) break;
    Command* next = cur->findNext(words[0]);
    if (!next) break;
    rest = cur->argsMinusFirst(rest, words[0]);
    cur = next;
  }
  // Without an argument rule, a group accepts any words (and prints its help); only the root
  // refuses a word that names none of its subcommands.
  if (!cur->args && cur->hasSubCommands() && !cur->parent_) {
    Args words = cur->stripFlags(rest);
    if (!words.empty()) {
      throw ParseError(fmt::format("unknown command \"{}\" for \"{}\"", words[0], cur->commandPath()));
    }
  }
  return {cur, rest};
}

// ---- Flag parsing -----------------------------------------------------------------------------

Args Command::parseFlags(const Args& args) {
  // Comes before parsing so that "-h" and "--help" are known flags.
  initDefaultHelpFlag();
  Args positional;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& s = args[i];
    // Empty words and a lone "-" are arguments. Flags may follow them, because parsing goes on
    // after an argument.
    if (s.size() < 2 || s[0] != '-') {
      positional.push_back(s);
      continue;
    }
    if (s[1] == '-') {
      if (s.size() == 2) {  // "--" ends the flags
        // Everything after "--" is taken unchanged, even words that start with a dash; the "--"
        // itself is dropped.
        positional.insert(positional.end(), args.begin() + static_cast<std::ptrdiff_t>(i) + 1, args.end());
        break;
      }
      std::string body = s.substr(2);
      // Refuses "---x" and "--=x". The body cannot be empty here, since a bare "--" was handled
      // above.
      if (body[0] == '-' || body[0] == '=') throw ParseError("bad flag syntax: " + s);
      auto eq = body.find('=');
      std::string flagName = body.substr(0, eq);
      Flag* f = flag(flagName);
      if (!f) throw ParseError("unknown flag: --" + flagName);
      std::string value;
      // An explicit "=value" comes first, then the bare-flag value, then the next word. A flag
      // with a bare value therefore leaves a following word as an argument, and "--name=" sets an
      // empty value.
      if (eq != std::string::npos) {
        value = body.substr(eq + 1);
      } else if (!f->noOptDefVal.empty()) {
        value = f->noOptDefVal;
      } else if (i + 1 < args.size()) {
        // The next word is taken even when it starts with a dash, and advancing `i` keeps it from
        // being read again as a flag.
        value = args[++i];
      } else {
        throw ParseError("flag needs an argument: " + s);
      }
      f->set(value);
      continue;
    }
    // One or more shorthands: "-a", "-ay", "-ojson", "-o=json", "-o json".
    std::string shorts = s.substr(1);
    // Each turn uses up one shorthand. If "a" and "y" need no value and "o" does, "-ayo=json" sets
    // "a", then "y", and then reaches "o=json", which gives "o" the value "json".
    while (!shorts.empty()) {
      std::string c = shorts.substr(0, 1);
      Flag* f = shorthandFlag(c);
      if (!f) throw ParseError(fmt::format("unknown shorthand flag: '{}' in -{}", c, shorts));
      std::string value;
      if (shorts.size() > 2 && shorts[1] == '=') {
        value = shorts.substr(2);
        shorts.clear();
      } else if (!f->noOptDefVal.empty()) {
        value = f->noOptDefVal;
        shorts.erase(0, 1);
      } else if (shorts.size() > 1) {
        value = shorts.substr(1);
        // The rest of the word was the value, so clearing it ends the loop.
        shorts.clear();
      } else if (i + 1 < args.size()) {
        value = args[++i];
        shorts.clear();
      } else {
        throw ParseError(fmt::format("flag needs an argument: '{}' in -{}", c, shorts));
      }
      f->set(value);
    }
  }
  return positional;
}

// ---- Execution --------------------------------------------------------------------------------

void Command::initDefaultHelpCmd() {
  // Also makes a second execute on the same tree harmless, since the help command already exists
  // by then.
  if (parent_ || !hasSubCommands() || findChild("help")) return;
  auto help = Command::make({
      .use = "help [command]",
      .short_ = "Help about any command",
      .long_ = "Help provides help for any command in the application.\nSimply type " + name() +
               " help [path to command] for full details.",
      .run =
          [](Command& cmd, const Args& args) {
            Command& top = cmd.root();
            Command* target = nullptr;
            // find throws for an unknown word under the root. Here that becomes a printed message
            // with the root's usage, and the help command still succeeds.
            try {
              target = top.find(args).first;
            } catch (const ParseError&) {
              target = nullptr;
            }
            if (!target) {
              cmd.out() << fmt::format("Unknown help topic \"{}\"\n", joinWords(args)) << top.usageText();
              return;
            }
            // Execution adds the help flag only to the command being run, so the target needs it
            // here for its flag list to show it.
            target->initDefaultHelpFlag();
            target->out() << target->helpText();
          },
  });
  help->validArgsFunction = [](Command& cmd, const Args& args, const std::string& toComplete) {
    Completions result;
    result.directive = CompNoFileComp;
    Command* at = &cmd.root();
    try {
      at = cmd.root().find(args).first;
    } catch (const ParseError&) {
      // The path names no command, so there is nothing to offer, but the directive still keeps
      // file names out.
      return result;
    }
    for (Command* c : at->commands()) {
      if (c->isAvailable() && c->name() != "help" && c->name().rfind(toComplete, 0) == 0) {
        // A tab separates the candidate from its description.
        result.candidates.push_back(c->name() + "\t" + c->short_);
      }
    }
    return result;
  };
  addCommand(help);
}

std::exception_ptr Command::execute(const Args& args) {
  // Words are always resolved from the root, even when this is called on a subcommand.
  if (parent_) return root().execute(args);
  try {
    initDefaultHelpCmd();
    auto [cmd, rest] = find(args);
    cmd->executeFound(rest);
    return nullptr;
  } catch (...) {
    // The exception is still being handled here; outside the handler this would return null.
    return std::current_exception();
  }
}

void Command::executeFound(const Args& args) {
  Args positional;
  if (disableFlagParsing) {
    // With flag parsing off, even "--help" is handed to the action as an ordinary argument.
    positional = args;
  } else {
    positional = parseFlags(args);
    // Looks only at the command's own plain flags, where parseFlags puts the default help flag.
    // Testing it before the argument rule lets "--help" work with missing or surplus arguments.
    const Flag* help = localFlags_.lookup("help");
    if (help && help->value() == "true") {
      out() << helpText();
      return;
    }
  }
  // Returning here also keeps the empty `run` from being called below, which would throw
  // std::bad_function_call.
  if (!runnable()) {
    // Needed when flag parsing is off, because parseFlags has not added the flag then.
    initDefaultHelpFlag();
    out() << helpText();
    return;
  }

  // The parameter `args` hides the member of the same name, so the rule has to be reached through
  // `this`.
  if (this->args) this->args(*this, positional);

  std::vector<std::string> missing;
  for (const Flag* f : localFlags()) {
    // Whether the flag was set decides, not what value it holds.
    if (f->required && !f->changed) missing.push_back(f->name);
  }
  for (const Flag* f : inheritedFlags()) {
    if (f->required && !f->changed) missing.push_back(f->name);
  }
  if (!missing.empty()) {
    // Sorted so that the message does not depend on where in the tree the flags were declared.
    std::sort(missing.begin(), missing.end());
    std::string names;
    for (const auto& m : missing) names += (names.empty() ? "\"" : ", \"") + m + "\"";
    throw ParseError(fmt::format("required flag(s) {} not set", names));
  }

  // The search starts at the command itself, so its own hook replaces those of its ancestors. The
  // hook receives the command being run, not the one that declared it.
  for (Command* c = this; c; c = c->parent_) {
    if (c->persistentPreRun) {
      c->persistentPreRun(*this, positional);
      break;
    }
  }
  if (preRun) preRun(*this, positional);
  run(*this, positional);
  if (postRun) postRun(*this, positional);
  for (Command* c = this; c; c = c->parent_) {
    if (c->persistentPostRun) {
      c->persistentPostRun(*this, positional);
      break;
    }
  }
}

// ---- Help -------------------------------------------------------------------------------------

namespace {

std::string trimRight(std::string s) {
  while (!s.empty() && (s.back() == ' ' || s.back() == '\n' || s.back() == '\t' || s.back() == '\r')) s.pop_back();
  return s;
}

}  // namespace

// The name column is at least 11 wide and grows to the longest sibling name, hidden ones included.
// A sibling named "availability-zones" makes it 18 for the whole list.
size_t Command::namePadding() const {
  size_t width = 11;
  if (!parent_) return width;
  for (const auto& c : parent_->children_) width = std::max(width, c->name().size());
  return width;
}

std::string Command::helpText() const {
  std::string s;
  const std::string& text = long_.empty() ? short_ : long_;
  std::string trimmed = trimRight(text);
  if (!trimmed.empty()) s += trimmed + "\n\n";
  // A command with neither an action nor subcommands shows only its description.
  if (runnable() || hasSubCommands()) s += usageText();
  return s;
}

// Each optional block brings its own leading blank line and is left out when empty, so the text
// has no stray gaps and ends in a newline.
std::string Command::usageText() const {
  std::string s = "Usage:";
  if (runnable()) s += "\n  " + useLine();
  bool listsCommands = hasAvailableSubCommands();
  if (listsCommands) s += "\n  " + commandPath() + " [command]";
  if (!aliases.empty()) s += "\n\nAliases:\n  " + nameAndAliases();
  if (!example.empty()) s += "\n\nExamples:\n" + example;

  if (listsCommands) {
    auto line = [](const Command* c) {
      // Trimming removes the padding left behind when a command has no short text.
      return trimRight(fmt::format("\n  {:<{}} {}", c->name(), c->namePadding(), c->short_));
    };
    // The help command is listed even if it is marked hidden.
    auto listed = [](const Command* c) { return c->isAvailable() || c->name() == "help"; };
    std::vector<Command*> cmds = commands();
    if (groups_.empty()) {
      s += "\n\nAvailable Commands:";
      for (const Command* c : cmds) {
        if (listed(c)) s += line(c);
      }
    } else {
      // Groups keep the order in which they were added, while the commands inside each are sorted
      // by name. A group with nothing to list loses its title too.
      for (const Group& g : groups_) {
        std::string block;
        for (const Command* c : cmds) {
          if (listed(c) && c->groupID == g.id) block += line(c);
        }
        if (!block.empty()) s += "\n\n" + g.title + block;
      }
      std::string rest;
      for (const Command* c : cmds) {
        // Collects the commands without a group. addCommand has already refused group ids this
        // command does not define.
        if (listed(c) && c->groupID.empty()) rest += line(c);
      }
      if (!rest.empty()) s += "\n\nAdditional Commands:" + rest;
    }
  }

  // Includes the command's own persistent flags; those of its ancestors go under "Global Flags"
  // below.
  std::string local = trimRight(flagUsages(localFlags()));
  if (!local.empty()) s += "\n\nFlags:\n" + local;
  std::string inherited = trimRight(flagUsages(inheritedFlags()));
  if (!inherited.empty()) s += "\n\nGlobal Flags:\n" + inherited;
  if (listsCommands) s += "\n\nUse \"" + commandPath() + " [command] --help\" for more information about a command.";
  return s + "\n";
}

}  // namespace vandu::cli
