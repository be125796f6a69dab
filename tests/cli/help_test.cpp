// The layout of help texts, golden: usage lines, aliases, examples, command listings (sorted,
// grouped, hidden ones left out) and the two flag blocks.
#include <gtest/gtest.h>

#include <sstream>

#include "cli/command.hpp"

namespace vandu::cli {
namespace {

// A fixed command tree with captured output, from which the tests render help. It mixes sorted and
// unsorted names, groups, hidden commands and aliases, so each layout rule has something to act
// on. Adding a command or flag here changes the expected texts below.
struct HelpTree {
  std::string output, apiURL, status;
  bool all = false;
  int page = 0;
  std::ostringstream out, err;
  std::istringstream in;
  CommandPtr root;

  HelpTree() {
    // Gives the leaves an action. Their help shows "[flags]" in the usage line, whereas root and
    // box have none and show "[command]".
    auto noop = [](Command&, const Args&) {};
    // The long text ends in a newline, yet the expected output has just one blank line before
    // "Usage:", so trailing line breaks are not doubled.
    root = Command::make({.use = "tool", .short_ = "Tool — short", .long_ = "Tool does things.\n\nSecond paragraph.\n"});
    root->persistentFlags().stringVar(&apiURL, "api-url", "", "", "API base URL");
    root->persistentFlags().stringVar(&output, "output", "o", "table", "Output format: table, json");
    root->setIO(base::IO(out, err, in));

    // Without a long text, the help of box opens with its short one.
    auto box = Command::make({.use = "box", .short_ = "Manage boxes", .aliases = {"boxes", "b"}});
    // Groups are registered before the commands that use them, because adding a command with an
    // unknown group ID throws. The order of these calls is also the order of the headings.
    box->addGroup({"basic", "Basic Commands:"});
    box->addGroup({"admin", "Admin:"});
    // Its one member is hidden, so the heading must not appear in the help.
    box->addGroup({"empty", "Nothing Visible:"});
    auto list = Command::make({.use = "list",
                               .short_ = "List boxes",
                               .long_ = "List every box.",
                               .example = "  tool box list --all\n  tool box ls --status running",
                               .aliases = {"ls"},
                               .groupID = "basic",
                               .run = noop});
    list->flags().boolVar(&all, "all", "a", false, "Fetch all pages");
    list->flags().intVar(&page, "page", "", 1, "Page number");
    list->flags().stringVar(&status, "status", "", "", "Filter by status");
    // The command extra has no group ID and so lands under "Additional Commands". Hidden commands
    // still need a valid group.
    box->addCommands({
        list,
        Command::make({.use = "show <name-or-id>", .short_ = "Show one box", .groupID = "basic", .run = noop}),
        Command::make({.use = "create <name>", .short_ = "Create a box", .groupID = "admin", .run = noop}),
        Command::make({.use = "fix <name>", .short_ = "Hidden repair", .hidden = true, .groupID = "admin", .run = noop}),
        Command::make({.use = "secret-very-long-name", .hidden = true, .groupID = "empty", .run = noop}),
        Command::make({.use = "extra", .short_ = "Not in any group", .run = noop}),
    });
    // Added in non-alphabetical order, so that the listing shows whether sorting takes place.
    root->addCommands({
        Command::make({.use = "version", .short_ = "Show the version", .run = noop}),
        box,
        Command::make({.use = "alpha", .short_ = "First by name", .run = noop}),
    });
  }

  std::string help(const Args& args) {
    // Drops the text of the previous call. Several tests render more than once with the same tree,
    // and the outputs would otherwise pile up.
    out.str("");
    auto e = root->execute(args);
    // An expectation is used because the fatal assertion macros need a function returning void,
    // and this one returns the text.
    EXPECT_EQ(e, nullptr);
    return out.str();
  }
};

TEST(HelpLayout, Root) {
  HelpTree t;
  // The built-in help command is sorted in among the registered ones. Names are padded to 11
  // characters plus a space here, although the longest, "version", has 7. At the root the
  // persistent flags and the help flag share one "Flags:" block.
  const std::string want =
      "Tool does things.\n"
      "\n"
      "Second paragraph.\n"
      "\n"
      "Usage:\n"
      "  tool [command]\n"
      "\n"
      "Available Commands:\n"
      "  alpha       First by name\n"
      "  box         Manage boxes\n"
      "  help        Help about any command\n"
      "  version     Show the version\n"
      "\n"
      "Flags:\n"
      "      --api-url string   API base URL\n"
      "  -h, --help             help for tool\n"
      "  -o, --output string    Output format: table, json (default \"table\")\n"
      "\n"
      "Use \"tool [command] --help\" for more information about a command.\n";
  // The three ways of asking must give identical text, on the same tree and in sequence, so
  // rendering must not leave traces that alter the next result.
  EXPECT_EQ(t.help({}), want);
  EXPECT_EQ(t.help({"--help"}), want);
  EXPECT_EQ(t.help({"help"}), want);
}

TEST(HelpLayout, GroupWithHelpGroups) {
  HelpTree t;
  // Hidden commands are left out of the list but still count for its width. The name
  // "secret-very-long-name" has 21 characters, so descriptions start 22 characters after the start
  // of a name. Persistent flags of the root move to "Global Flags:", leaving only the help flag in
  // the first block.
  const std::string want =
      "Manage boxes\n"
      "\n"
      "Usage:\n"
      "  tool box [command]\n"
      "\n"
      "Aliases:\n"
      "  box, boxes, b\n"
      "\n"
      "Basic Commands:\n"
      "  list                  List boxes\n"
      "  show                  Show one box\n"
      "\n"
      "Admin:\n"
      "  create                Create a box\n"
      "\n"
      "Additional Commands:\n"
      "  extra                 Not in any group\n"
      "\n"
      "Flags:\n"
      "  -h, --help   help for box\n"
      "\n"
      "Global Flags:\n"
      "      --api-url string   API base URL\n"
      "  -o, --output string    Output format: table, json (default \"table\")\n"
      "\n"
      "Use \"tool box [command] --help\" for more information about a command.\n";
  EXPECT_EQ(t.help({"box"}), want);
  // An alias works both on the path and as a help topic, and the text shows the real name each
  // time.
  EXPECT_EQ(t.help({"b", "--help"}), want);
  EXPECT_EQ(t.help({"help", "boxes"}), want);
}

TEST(HelpLayout, LeafWithAliasesExamplesAndFlags) {
  HelpTree t;
  // Called as "ls" but described as "tool box list". Each flag block is aligned on its own:
  // descriptions start at column 24 in the first and at 25 in the second, where "--api-url string"
  // is longer. The closing hint about subcommands is missing because a leaf has none.
  EXPECT_EQ(t.help({"box", "ls", "-h"}),
            "List every box.\n"
            "\n"
            "Usage:\n"
            "  tool box list [flags]\n"
            "\n"
            "Aliases:\n"
            "  list, ls\n"
            "\n"
            "Examples:\n"
            "  tool box list --all\n"
            "  tool box ls --status running\n"
            "\n"
            "Flags:\n"
            "  -a, --all             Fetch all pages\n"
            "  -h, --help            help for list\n"
            "      --page int        Page number (default 1)\n"
            "      --status string   Filter by status\n"
            "\n"
            "Global Flags:\n"
            "      --api-url string   API base URL\n"
            "  -o, --output string    Output format: table, json (default \"table\")\n");
  // Blocks without content vanish together with their headings: show has neither aliases nor
  // examples, so the usage line is followed directly by the flags.
  EXPECT_EQ(t.help({"box", "show", "--help"}),
            "Show one box\n"
            "\n"
            "Usage:\n"
            "  tool box show <name-or-id> [flags]\n"
            "\n"
            "Flags:\n"
            "  -h, --help   help for show\n"
            "\n"
            "Global Flags:\n"
            "      --api-url string   API base URL\n"
            "  -o, --output string    Output format: table, json (default \"table\")\n");
}

TEST(HelpLayout, FlagsCanBeLeftOutOfTheUsageLine) {
  auto c = Command::make({.use = "completion [bash|zsh]", .run = [](Command&, const Args&) {}});
  // Outside a run the help flag does not exist yet, so the test adds it by hand. Without it the
  // usage line would lack "[flags]" anyway and the next setting would prove nothing.
  c->initDefaultHelpFlag();
  c->disableFlagsInUseLine = true;
  EXPECT_EQ(c->useLine(), "completion [bash|zsh]");
  auto d = Command::make({.use = "run <x>", .run = [](Command&, const Args&) {}});
  EXPECT_EQ(d->useLine(), "run <x>");  // no flags at all: nothing to mark
  d->initDefaultHelpFlag();
  // The help flag alone is enough for the usage line to get its "[flags]" mark.
  EXPECT_EQ(d->useLine(), "run <x> [flags]");
}

}  // namespace
}  // namespace vandu::cli
