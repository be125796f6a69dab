// Flag syntax, typed values, durations and the flag lines of help texts.
#include <gtest/gtest.h>

#include <chrono>

#include "base/error.hpp"
#include "cli/command.hpp"
#include "cli/flags.hpp"

namespace vandu::cli {
namespace {

using namespace std::chrono_literals;

// A small tree: the root holds the persistent flags, `list` the local ones.
struct Tree {
  // Target of the root's persistent flag. It starts empty, so a "table" seen in a test must have
  // been written when the flag was defined.
  std::string output;
  bool debug = false;
  bool all = false;
  bool yes = false;
  // Starts at 0 while the flag's default is 1. A page of 1 after a run without --page therefore
  // shows that the default was stored in the variable.
  int page = 0;
  std::chrono::nanoseconds timeout{};
  std::vector<std::string> include;
  Args ran;  // positional arguments `list` got
  // Tells "ran without arguments" apart from "did not run", since `ran` is empty in both cases.
  bool listRan = false;
  CommandPtr root;

  // Every flag is bound to a member of this object and the action captures `this`, so a Tree has
  // to stay where it was built.
  Tree() {
    root = Command::make({.use = "app"});
    root->persistentFlags().stringVar(&output, "output", "o", "table", "Output format");
    root->persistentFlags().boolVar(&debug, "debug", "", false, "Debug");
    auto list = Command::make({.use = "list", .run = [this](Command&, const Args& a) {
                                 listRan = true;
                                 ran = a;
                               }});
    list->flags().boolVar(&all, "all", "a", false, "All");
    list->flags().boolVar(&yes, "yes", "y", false, "Yes");
    list->flags().intVar(&page, "page", "", 1, "Page");
    list->flags().durationVar(&timeout, "timeout", "", 30s, "Timeout");
    list->flags().stringSliceVar(&include, "include", "", {}, "Include");
    // The tree stays reachable through root after the local `list` pointer is gone, so tests fetch
    // the command again with findChild.
    root->addCommand(list);
  }

  // Returns "" for success and the error text otherwise. Parsed values and positionals are left in
  // the members for the test to read.
  std::string run(const Args& args) {
    auto err = root->execute(args);
    return err ? errorText(err) : "";
  }
};

TEST(FlagSyntax, ValuesAndPositionals) {
  struct Case {
    Args args;
    std::string output;
    bool all;
    bool yes;
    int page;
    Args positional;
  };
  // Each row lists the complete state after parsing, so a form that sets too much fails as well.
  // For "-ay" both booleans must be true, while "-a=false -y" gives false and true. A negative
  // number needs no special form when "=" joins it to the flag, as in --page=-2.
  const Case cases[] = {
      {{"list", "-o", "json"}, "json", false, false, 1, {}},
      {{"list", "-ojson"}, "json", false, false, 1, {}},
      {{"list", "-o=json"}, "json", false, false, 1, {}},
      {{"list", "--output=json"}, "json", false, false, 1, {}},
      {{"list", "--output", "json"}, "json", false, false, 1, {}},
      {{"-o", "json", "list"}, "json", false, false, 1, {}},                 // persistent before the command
      {{"--output=", "list"}, "", false, false, 1, {}},                      // explicit empty value
      {{"list", "a", "--all", "b", "--page", "3"}, "table", true, false, 3, {"a", "b"}},  // interspersed
      {{"list", "--all=false"}, "table", false, false, 1, {}},
      {{"list", "--all=true", "--yes"}, "table", true, true, 1, {}},
      {{"list", "-ay"}, "table", true, true, 1, {}},                         // bool shorthands together
      {{"list", "-a=false", "-y"}, "table", false, true, 1, {}},
      {{"list", "--page=-2"}, "table", false, false, -2, {}},
      {{"list", "--", "--all", "-y", "x"}, "table", false, false, 1, {"--all", "-y", "x"}},  // "--" ends flags
      {{"list", "x", "--", "-o", "json"}, "table", false, false, 1, {"x", "-o", "json"}},
      {{"list", "-"}, "table", false, false, 1, {"-"}},                      // a lone dash is an argument
  };
  for (const auto& c : cases) {
    // A new tree per case, since flags set by one case would still hold their values in the next.
    Tree t;
    SCOPED_TRACE(::testing::PrintToString(c.args));
    EXPECT_EQ(t.run(c.args), "");
    // Several cases expect no positionals, and without this check they would also pass if the
    // action had been skipped.
    EXPECT_TRUE(t.listRan);
    EXPECT_EQ(t.output, c.output);
    EXPECT_EQ(t.all, c.all);
    EXPECT_EQ(t.yes, c.yes);
    EXPECT_EQ(t.page, c.page);
    EXPECT_EQ(t.ran, c.positional);
  }
}

TEST(FlagSyntax, Errors) {
  struct Case {
    Args args;
    std::string error;
  };
  // The messages name a flag by all its forms, so a bad value for all is reported for "-a, --all".
  // In "-ax" the letter a is accepted first and the message then quotes what is left, "-x". The
  // value 99999999999 is valid digits but exceeds a 32-bit int, which gives a range error and not
  // a syntax error.
  const Case cases[] = {
      {{"list", "--bogus"}, "unknown flag: --bogus"},
      {{"list", "--bogus=1"}, "unknown flag: --bogus"},
      {{"list", "-x"}, "unknown shorthand flag: 'x' in -x"},
      {{"list", "-ax"}, "unknown shorthand flag: 'x' in -x"},
      {{"list", "--page"}, "flag needs an argument: --page"},
      {{"list", "-o"}, "flag needs an argument: 'o' in -o"},
      {{"list", "--page", "abc"}, "invalid argument \"abc\" for \"--page\" flag: parsing \"abc\": invalid syntax"},
      {{"list", "--page=99999999999"},
       "invalid argument \"99999999999\" for \"--page\" flag: parsing \"99999999999\": value out of range"},
      {{"list", "--all=maybe"}, "invalid argument \"maybe\" for \"-a, --all\" flag: parsing \"maybe\": invalid syntax"},
      {{"list", "--timeout", "5"},
       "invalid argument \"5\" for \"--timeout\" flag: time: missing unit in duration \"5\""},
      {{"list", "---x"}, "bad flag syntax: ---x"},
      {{"list", "--=x"}, "bad flag syntax: --=x"},
  };
  for (const auto& c : cases) {
    Tree t;
    SCOPED_TRACE(::testing::PrintToString(c.args));
    EXPECT_EQ(t.run(c.args), c.error);
    // A parse error must keep the action from running at all, even when earlier flags on the same
    // line were valid.
    EXPECT_FALSE(t.listRan);
  }
}

TEST(FlagSyntax, ParseErrorsHaveTheirOwnType) {
  Tree t;
  auto err = t.root->execute({"list", "--bogus"});
  // Looks for the error by type, so a caller can tell wrong usage from a failing action without
  // comparing texts.
  EXPECT_NE(findError<ParseError>(err), nullptr);
}

TEST(FlagValues, DurationsAndStringLists) {
  Tree t;
  // One --include may carry several values separated by commas, and further uses add to them:
  // "a,b" and then "c" give three elements.
  EXPECT_EQ(t.run({"list", "--timeout", "1h30m", "--include", "a,b", "--include=c"}), "");
  EXPECT_EQ(t.timeout, 90min);
  EXPECT_EQ(t.include, (std::vector<std::string>{"a", "b", "c"}));

  Tree d;  // defaults, and "changed" only for what was given
  EXPECT_EQ(d.run({"list", "--all=false"}), "");
  EXPECT_EQ(d.timeout, 30s);
  EXPECT_TRUE(d.include.empty());
  Command* list = d.root->findChild("list");
  // The given value equals the default, so the stored boolean cannot show that the flag was used.
  // The changed mark depends on the flag being present, not on its value.
  EXPECT_TRUE(list->flagChanged("all"));
  EXPECT_FALSE(list->flagChanged("yes"));
  // The inherited flag follows the same rule when asked through the subcommand.
  EXPECT_FALSE(list->flagChanged("output"));
}

TEST(FlagValues, StringListReplacesItsDefaultOnce) {
  std::vector<std::string> v;
  FlagSet fs;
  // A FlagSet also works without a command; the returned reference lets the test set values
  // directly.
  Flag& f = fs.stringSliceVar(&v, "tag", "t", {"x", "y"}, "Tags");
  // Defining the flag already puts the default into the variable, before anything is parsed.
  EXPECT_EQ(v, (std::vector<std::string>{"x", "y"}));
  EXPECT_EQ(f.defValue, "[x,y]");
  // The first set throws away x and y and leaves only "a". Later calls append.
  f.set("a");
  // Values are split like a CSV record: the quotes keep "b,c" together as one element, and d
  // becomes the next.
  f.set("\"b,c\",d");
  EXPECT_EQ(v, (std::vector<std::string>{"a", "b,c", "d"}));
  // The printed form joins the elements without quoting. Three elements therefore look like four
  // here, and the text cannot be parsed back reliably.
  EXPECT_EQ(f.value(), "[a,b,c,d]");
}

// The difference from the slice type is that a value is taken literally, which suits patterns such
// as "*.{log,tmp}" that contain commas.
TEST(FlagValues, StringArrayTakesOneValuePerUse) {
  std::vector<std::string> v;
  FlagSet fs;
  Flag& f = fs.stringArrayVar(&v, "exclude", "", {"*.tmp"}, "Glob to exclude");
  EXPECT_EQ(f.type(), "stringArray");
  EXPECT_EQ(f.defValue, "[*.tmp]");
  // A default with one element does not count as zero, so help texts have something to show for
  // it.
  EXPECT_FALSE(f.defaultIsZeroValue());
  // Commas and quotes stay inside the value; the first use replaces the default.
  f.set("*.{log,tmp}");
  f.set("\"a,b\"");
  // An explicit empty value adds an empty element and is not ignored, which explains the comma
  // before the closing bracket below.
  f.set("");
  EXPECT_EQ(v, (std::vector<std::string>{"*.{log,tmp}", "\"a,b\"", ""}));
  EXPECT_EQ(f.value(), "[*.{log,tmp},\"a,b\",]");

  std::vector<std::string> none;
  // An empty default list counts as the zero value.
  EXPECT_TRUE(fs.stringArrayVar(&none, "pattern", "", {}, "").defaultIsZeroValue());
}

TEST(FlagSet, RedefinitionIsAProgrammingError) {
  std::string a, b;
  FlagSet fs;
  fs.stringVar(&a, "name", "n", "", "");
  // A repeated name is refused even though the target variable and the shorthand differ.
  EXPECT_THROW(fs.stringVar(&b, "name", "", "", ""), std::logic_error);
  // Shorthands must be unique within a set too: the name "other" is new, but "n" is already taken.
  EXPECT_THROW(fs.stringVar(&b, "other", "n", "", ""), std::logic_error);
}

// The text column starts three spaces after the longest left part. That is "      --timeout
// duration" with 24 characters, so descriptions begin at column 27. Flags are sorted by long name,
// and those without a shorthand are indented so that the "--" parts line up.
TEST(FlagUsages, TwoColumnsSortedWithDefaults) {
  std::string s, out, key;
  bool b = false, hiddenVal = false;
  int n = 0;
  std::chrono::nanoseconds d{};
  std::vector<std::string> list;
  FlagSet fs;
  fs.stringVar(&out, "output", "o", "table", "Output format: table, json");
  fs.boolVar(&b, "all", "a", false, "Fetch all pages");
  fs.intVar(&n, "lines", "n", 50, "Number of lines");
  // The default is printed in the duration's own notation: 5 minutes appears as 5m0s.
  fs.durationVar(&d, "timeout", "", 5min, "How long to wait");
  fs.stringSliceVar(&list, "include", "", {"a", "b"}, "Sections to include");
  // The word in backquotes replaces the type name as the placeholder, and the quotes disappear
  // from the description. Without them this line would read "--key-file string".
  fs.stringVar(&key, "key-file", "", "", "Read the key from `path`");
  // The second line is indented to the description column, so a multi-line text keeps the table in
  // shape.
  fs.stringVar(&s, "note", "", "", "First line\nsecond line");
  // The flag stays defined in the set, but flagUsages skips it.
  fs.boolVar(&hiddenVal, "secret", "", false, "Never shown").hidden = true;
  // Defaults are shown only where they say something: false and "" are omitted, and string
  // defaults are quoted while numbers and lists are not.
  EXPECT_EQ(flagUsages(fs.all()),
            "  -a, --all                Fetch all pages\n"
            "      --include strings    Sections to include (default [a,b])\n"
            "      --key-file path      Read the key from path\n"
            "  -n, --lines int          Number of lines (default 50)\n"
            "      --note string        First line\n"
            "                           second line\n"
            "  -o, --output string      Output format: table, json (default \"table\")\n"
            "      --timeout duration   How long to wait (default 5m0s)\n");
}

}  // namespace
}  // namespace vandu::cli
