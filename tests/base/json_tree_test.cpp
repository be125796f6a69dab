// Free-form tree readers and edits: members and paths, numbers in every form, equality by value,
// set and erase by path.
#include "base/json_tree.hpp"

#include <gtest/gtest.h>

#include "base/json.hpp"

namespace vandu::base {
namespace {

using nlohmann::json;

// Exercises the free functions that read, compare and edit parsed JSON trees, mostly through
// tables whose rows hold JSON text in and the wanted result out. Documents are parsed by exact(),
// which keeps a number such as 1.50 as its own text, unless a row asks for doubles, so one table
// can mix integers, raw numbers and doubles. Lookups hand back pointers, which shown() turns into
// text, so that hits and misses share one column. Edits change a local tree in place, and the
// whole tree is then printed and compared. Expected objects list their keys in sorted order
// without spaces, as toJSONText prints them.
json exact(const char* text) { return parseJSON(text, JsonNumbers::Exact); }

// The mark for a null pointer cannot be mistaken for a found value: a JSON string with the same
// characters would print with quotes around it.
std::string shown(const json* v) { return v ? toJSONText(*v) : "(none)"; }

struct FindCase {
  const char* doc;
  // Built either from dotted text, which is split at each dot, or from a list of keys that are
  // taken whole.
  JsonPath path;
  const char* want;  // the value found as JSON text, or "(none)"
};

// A lookup goes down one object per key and gives null as soon as a key is missing or the value
// reached is not an object. The dotted path m.gpt-4.1 asks for m, then gpt-4, then 1, so it
// misses; the list form keeps gpt-4.1 as one key and finds it. The empty path names the root
// itself.
TEST(JsonTreeTest, FindsMembersByPath) {
  const char* doc = R"({"a":{"b":{"c":1.50},"s":"x","l":[1]},"m":{"gpt-4.1":{"on":true}}})";
  const FindCase cases[] = {
      {doc, "a", R"({"b":{"c":1.50},"l":[1],"s":"x"})"},
      {doc, "a.b.c", "1.50"},
      {doc, "a.s", R"("x")"},
      {doc, "a.missing", "(none)"},
      {doc, "a.s.x", "(none)"},  // a string in the way
      {doc, "a.l.0", "(none)"},  // paths do not index lists
      {doc, "m.gpt-4.1", "(none)"},  // the dot splits the key
      {doc, JsonPath{"m", "gpt-4.1", "on"}, "true"},
      {doc, "", R"({"a":{"b":{"c":1.50},"l":[1],"s":"x"},"m":{"gpt-4.1":{"on":true}}})"},
      {"[1]", "a", "(none)"},
      {"null", "a", "(none)"},
  };
  for (const auto& c : cases) {
    json tree = exact(c.doc);
    // The const reference selects the overload for const trees and the plain variable the one for
    // mutable trees; both must agree on every row.
    const json& constTree = tree;
    EXPECT_EQ(shown(jsonFind(constTree, c.path)), c.want) << c.doc;
    EXPECT_EQ(shown(jsonFind(tree, c.path)), c.want) << c.doc;
  }
}

TEST(JsonTreeTest, MemberIsOneKeyOnly) {
  // Both readings of a.b exist in this document with different values, so the result shows whether
  // the name was split: 1 for the whole key, 2 for the path.
  const json tree = exact(R"({"a.b":1,"a":{"b":2}})");
  EXPECT_EQ(shown(jsonMember(tree, "a.b")), "1");
  EXPECT_EQ(shown(jsonFind(tree, "a.b")), "2");
  // The temporary tree lives until the end of the full expression, so a pointer into it would
  // still be valid inside shown(). The list holds "a" as an element, which does not count as a
  // member.
  EXPECT_EQ(shown(jsonMember(exact(R"(["a"])"), "a")), "(none)");
}

// One column per reader. An empty optional means that the value is of the wrong kind or does not
// fit, so a column left at none is checked as strictly as a filled one.
struct KindCase {
  const char* in;  // parsed keeping exact numbers unless `float64`
  bool float64;
  std::optional<std::string> text;
  std::optional<double> number;
  std::optional<std::int64_t> int64;
  std::optional<bool> boolean;
  std::optional<std::string> scalar;
};

// Readers do not convert between kinds: the string "3000" has text but no number. The integer
// reader goes by value, not spelling, so 3000.0 and 1e3 are accepted, while 12.50 has a fraction
// and 18446744073709551615 and 1e19 lie above INT64_MAX. The scalar column covers strings, numbers
// and booleans, and stays empty for null, objects and lists.
TEST(JsonTreeTest, ReadsValuesByKind) {
  using S = std::optional<std::string>;
  using D = std::optional<double>;
  using I = std::optional<std::int64_t>;
  using B = std::optional<bool>;
  const auto none = std::nullopt;
  const KindCase cases[] = {
      {"3000", false, none, D(3000), I(3000), none, S("3000")},
      {"3000.0", false, none, D(3000), I(3000), none, S("3000.0")},  // a raw number
      {"3000.0", true, none, D(3000), I(3000), none, S("3000")},
      {"1e3", false, none, D(1000), I(1000), none, S("1e3")},
      {"12.50", false, none, D(12.5), none, none, S("12.50")},
      {"-0.5", true, none, D(-0.5), none, none, S("-0.5")},
      {"-7", false, none, D(-7), I(-7), none, S("-7")},
      {"9223372036854775807", false, none, D(9223372036854775807.0), I(INT64_MAX), none,
       S("9223372036854775807")},
      {"-9223372036854775808", false, none, D(-9223372036854775808.0), I(INT64_MIN), none,
       S("-9223372036854775808")},
      {"18446744073709551615", false, none, D(18446744073709551615.0), none, none,
       S("18446744073709551615")},
      {"1e19", false, none, D(1e19), none, none, S("1e19")},
      {R"("3000")", false, S("3000"), none, none, none, S("3000")},
      {R"("")", false, S(""), none, none, none, S("")},
      {"true", false, none, none, none, B(true), S("true")},
      {"false", false, none, none, none, B(false), S("false")},
      {"null", false, none, none, none, none, none},
      {"{}", false, none, none, none, none, none},
      {"[1]", false, none, none, none, none, none},
  };
  for (const auto& c : cases) {
    // The way of parsing shows in the scalar text: 3000.0 stays "3000.0" when kept exact but
    // prints as "3000" once it is a double.
    const json v = c.float64 ? parseJSON(c.in) : exact(c.in);
    // Whole optionals are compared, so a present empty string or a present false is told apart
    // from no value.
    EXPECT_EQ(jsonText(&v), c.text) << c.in;
    EXPECT_EQ(jsonNumber(&v), c.number) << c.in;
    EXPECT_EQ(jsonInt64(&v), c.int64) << c.in;
    EXPECT_EQ(jsonBool(&v), c.boolean) << c.in;
    EXPECT_EQ(jsonScalarText(&v), c.scalar) << c.in;
    EXPECT_EQ(jsonObject(&v) != nullptr, v.is_object()) << c.in;
    EXPECT_EQ(jsonList(&v) != nullptr, v.is_array()) << c.in;
  }
  // Every reader accepts a null pointer and answers with nothing, so the result of a failed lookup
  // can be passed on without a check.
  EXPECT_EQ(jsonText(nullptr), std::nullopt);
  EXPECT_EQ(jsonNumber(nullptr), std::nullopt);
  EXPECT_EQ(jsonInt64(nullptr), std::nullopt);
  EXPECT_EQ(jsonBool(nullptr), std::nullopt);
  EXPECT_EQ(jsonScalarText(nullptr), std::nullopt);
  EXPECT_EQ(jsonObject(nullptr), nullptr);
  EXPECT_EQ(jsonList(nullptr), nullptr);
}

// The readers by member name treat a missing member and one of the wrong kind alike. textOrEmpty
// turns both into "", so a caller that must tell them from a real empty string needs textAt.
TEST(JsonTreeTest, ReadsMembersByKind) {
  const json obj = exact(R"({"s":"x","n":2.50,"i":3.0,"b":false,"o":{"k":1},"l":[]})");
  EXPECT_EQ(textAt(obj, "s"), "x");
  EXPECT_EQ(textAt(obj, "n"), std::nullopt);
  EXPECT_EQ(textOrEmpty(obj, "s"), "x");
  EXPECT_EQ(textOrEmpty(obj, "n"), "");
  EXPECT_EQ(textOrEmpty(obj, "missing"), "");
  EXPECT_EQ(numberAt(obj, "n"), 2.5);
  EXPECT_EQ(numberAt(obj, "s"), std::nullopt);
  EXPECT_EQ(int64At(obj, "i"), 3);
  EXPECT_EQ(int64At(obj, "n"), std::nullopt);
  EXPECT_EQ(boolAt(obj, "b"), false);
  EXPECT_EQ(boolAt(obj, "s"), std::nullopt);
  EXPECT_EQ(shown(objectAt(obj, "o")), R"({"k":1})");
  EXPECT_EQ(objectAt(obj, "l"), nullptr);
  EXPECT_EQ(shown(listAt(obj, "l")), "[]");
  EXPECT_EQ(listAt(obj, "o"), nullptr);
  // Not an object at all: every member is missing.
  const json list = exact(R"(["s"])");
  EXPECT_EQ(textAt(list, "s"), std::nullopt);
  EXPECT_EQ(numberAt(json("s"), "s"), std::nullopt);
}

// The last field has a default, so rows that keep both sides exact can leave it out.
struct EqualCase {
  const char* a;
  const char* b;
  bool equal;
  bool bFloat64 = false;  // parse `b` with numbers as doubles
};

// Numbers are equal when their values are, whatever their spelling or storage. They must not be
// compared through doubles alone: 9007199254740993 would round to 9007199254740992 and wrongly
// match. Lists compare in order, objects without regard to key order, and a member that is null
// differs from one that is absent.
TEST(JsonTreeTest, EqualityByValue) {
  const EqualCase cases[] = {
      {"3000", "3000", true},
      {"3000", "3000.0", true},  // an integer and a raw number
      {"3000", "3000.0", true, true},  // an integer and a double
      {"3000.0", "3000", true, true},  // a raw number and an integer
      {"3000.0", "3e3", true},
      {"12.50", "12.5", true, true},
      {"12.50", "12.5", true},
      {"3000", R"("3000")", false},
      {"3000.0", R"("3000.0")", false},
      {"3000", "3001", false},
      {"2.5", "2", false},
      {"-0", "0", true},
      {"9007199254740993", "9007199254740992.0", false},
      {"9007199254740993", "9007199254740993", true},
      {"18446744073709551615", "18446744073709551615", true},
      {"18446744073709551615", "18446744073709551614", false},
      {"1", "true", false},
      {"0", "null", false},
      {"0", "false", false},
      {"null", "null", true},
      {"null", "{}", false},
      {"{}", "[]", false},
      {R"("a")", R"("a")", true},
      {R"("a")", R"("b")", false},
      {R"({"gateway":{"port":3000,"bind":"lan"}})", R"({"gateway":{"bind":"lan","port":3000.0}})", true},
      {R"({"a":1})", R"({"a":1,"b":null})", false},
      {R"({"a":1,"b":2})", R"({"a":1,"c":2})", false},
      {R"({"a":[1,{"x":"y"}]})", R"({"a":[1.0,{"x":"y"}]})", true},
      {"[1,2]", "[2,1]", false},
      {"[1,2]", "[1,2,3]", false},
      {"[[]]", "[{}]", false},
  };
  for (const auto& c : cases) {
    const json a = exact(c.a);
    const json b = c.bFloat64 ? parseJSON(c.b) : exact(c.b);
    EXPECT_EQ(jsonEqual(a, b), c.equal) << c.a << " vs " << c.b;
    // The swapped call matters because the two sides can be stored differently, and the answer
    // must not depend on which comes first.
    EXPECT_EQ(jsonEqual(b, a), c.equal) << c.b << " vs " << c.a;
  }
}

struct SetCase {
  const char* doc;
  JsonPath path;
  // JSON text, parsed exactly like the document, so 2.50 must come back out as 2.50.
  const char* value;
  const char* want;
};

// Setting makes the objects the path needs. Whatever else stands in the way, be it a string,
// number, list or a root that is no object, is replaced by an object and its content lost: with
// a.b.c, {"a":{"b":5}} becomes {"a":{"b":{"c":1}}}. Siblings along the path are kept, and an empty
// path replaces the whole tree.
TEST(JsonTreeTest, SetsByPath) {
  const SetCase cases[] = {
      {"{}", "gateway.port", "3000", R"({"gateway":{"port":3000}})"},
      {R"({"gateway":{"bind":"lan"}})", "gateway.port", "3000",
       R"({"gateway":{"bind":"lan","port":3000}})"},
      {R"({"gateway":{"port":1}})", "gateway.port", R"("x")", R"({"gateway":{"port":"x"}})"},
      {R"({"gateway":"old"})", "gateway.port", "3000", R"({"gateway":{"port":3000}})"},
      {R"({"gateway":[1,2]})", "gateway.port", "3000", R"({"gateway":{"port":3000}})"},
      {R"({"a":{"b":5}})", "a.b.c", "1", R"({"a":{"b":{"c":1}}})"},
      {"null", "a", "1", R"({"a":1})"},
      {"[1]", "a.b", "{}", R"({"a":{"b":{}}})"},
      {R"({"a":1})", "", R"([true])", "[true]"},
      {"{}", JsonPath{"models", "gpt-4.1"}, "{}", R"({"models":{"gpt-4.1":{}}})"},
      {R"({"n":1.50})", "m", "2.50", R"({"m":2.50,"n":1.50})"},
  };
  for (const auto& c : cases) {
    json tree = exact(c.doc);
    const json& placed = jsonSet(tree, c.path, exact(c.value));
    EXPECT_EQ(toJSONText(tree), c.want) << c.doc;
    // Compares addresses, not values: the returned reference must be the node inside the tree, not
    // a copy. Nothing may edit the tree between the two calls, or the reference could dangle.
    EXPECT_EQ(jsonFind(tree, c.path), &placed) << c.doc;
  }
}

struct EraseCase {
  const char* doc;
  JsonPath path;
  bool erased;
  const char* want;
};

// Unlike setting, erasing neither creates nor replaces anything on its way: if a step is missing
// or is not an object, the answer is false and the tree stays as it was. The root has no parent to
// be removed from, so the empty path is false too. Taking out gpt-4.1 leaves its neighbour gpt-4
// alone.
TEST(JsonTreeTest, ErasesByPath) {
  const EraseCase cases[] = {
      {R"({"a":1,"b":2})", "a", true, R"({"b":2})"},
      {R"({"a":{"b":1,"c":2}})", "a.b", true, R"({"a":{"c":2}})"},
      {R"({"a":{"b":1}})", "a.b", true, R"({"a":{}})"},  // the emptied parent stays
      {R"({"a":{"b":1}})", "a", true, "{}"},
      {R"({"a":{"b":1}})", "a.x", false, R"({"a":{"b":1}})"},
      {R"({"a":{"b":1}})", "x.b", false, R"({"a":{"b":1}})"},
      {R"({"a":"s"})", "a.b", false, R"({"a":"s"})"},
      {R"({"a":[1]})", "a.0", false, R"({"a":[1]})"},
      {R"({"a":1})", "", false, R"({"a":1})"},
      {"[1]", "a", false, "[1]"},
      {R"({"m":{"gpt-4.1":1,"gpt-4":2}})", JsonPath{"m", "gpt-4.1"}, true, R"({"m":{"gpt-4":2}})"},
  };
  for (const auto& c : cases) {
    json tree = exact(c.doc);
    EXPECT_EQ(jsonErase(tree, c.path), c.erased) << c.doc;
    // Checked for failed erasures as well, which proves that they left no trace.
    EXPECT_EQ(toJSONText(tree), c.want) << c.doc;
  }
}

}  // namespace
}  // namespace vandu::base
