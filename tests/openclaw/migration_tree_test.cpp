// The three ways the migrations walk a key path (set, ensure, require) and the virtual model
// entries they append.
#include "openclaw/migration_tree.hpp"

#include <gtest/gtest.h>

#include "base/json.hpp"

namespace vandu::openclaw {
namespace {

using nlohmann::json;

json tree(const char* text) { return base::parseJSON(text); }

struct SetCase {
  const char* name;
  const char* before;
  const char* path;
  json value;  // a string, bool or number: picks setNestedString/Bool/Number
  // The expected return value: true if the tree was altered. False covers both "already so" and
  // "could not get there", so the expected tree has to tell these two apart.
  bool changed;
  const char* after;
};

// Picks the setter by the JSON kind of the value. Integers such as 40000 also pass through
// get<double>, which throws for a value that is not a number, so a table entry must be a string, a
// bool or a number.
bool setBy(json& cfg, const char* path, const json& value) {
  if (value.is_string()) return setNestedString(cfg, path, value.get<std::string>());
  if (value.is_boolean()) return setNestedBool(cfg, path, value.get<bool>());
  return setNestedNumber(cfg, path, value.get<double>());
}

TEST(MigrationTreeTest, SetNestedWalksMakesAndStops) {
  // Missing objects on the way are made, but an existing value of another kind there, even null,
  // stops the walk and stays. At the last key the rule is the opposite: whatever is there gives
  // way, as {"c":1} does to true.
  const SetCase cases[] = {
      {"empty tree: objects made", "{}", "messages.queue.mode", "collect", true,
       R"({"messages":{"queue":{"mode":"collect"}}})"},
      {"same text again", R"({"messages":{"queue":{"mode":"collect"}}})", "messages.queue.mode", "collect", false,
       R"({"messages":{"queue":{"mode":"collect"}}})"},
      {"a text on the way stops", R"({"messages":"x"})", "messages.queue.mode", "collect", false, R"({"messages":"x"})"},
      {"a list on the way stops", R"({"messages":[1]})", "messages.queue.mode", "collect", false,
       R"({"messages":[1]})"},
      {"null on the way stops", R"({"messages":null})", "messages.queue.mode", "collect", false,
       R"({"messages":null})"},
      {"other kind at the leaf is replaced", R"({"a":{"b":{"c":1}}})", "a.b", true, true, R"({"a":{"b":true}})"},
      {"digits as text become a number", R"({"a":{"n":"40000"}})", "a.n", 40000, true, R"({"a":{"n":40000}})"},
      {"number equal by value", R"({"a":{"n":48000.0}})", "a.n", 48000, false, R"({"a":{"n":48000}})"},
      {"bool false to true", R"({"a":{"on":false,"x":1}})", "a.on", true, true, R"({"a":{"on":true,"x":1}})"},
      {"text true is not the boolean", R"({"a":{"on":"true"}})", "a.on", true, true, R"({"a":{"on":true}})"},
      {"one key at the root", R"({"k":"v"})", "k", "w", true, R"({"k":"w"})"},
  };
  for (const auto& c : cases) {
    json cfg = tree(c.before);
    EXPECT_EQ(setBy(cfg, c.path, c.value), c.changed) << c.name;
    // Both sides go through the same writer, so key order and spacing do not count. The case with
    // 48000.0 relies on this: the tree is left as it was, yet must print like 48000.
    EXPECT_EQ(base::toJSONText(cfg), base::toJSONText(tree(c.after))) << c.name;
  }
}

// The numbers are handed over as doubles, and 1800 must not come out as 1800.0. The second call
// replaces the value at the same key, so true is due again.
TEST(MigrationTreeTest, SetNestedNumberWritesWholeNumbersWithoutFraction) {
  json cfg = json::object();
  ASSERT_TRUE(setNestedNumber(cfg, "a.b", 1800));
  EXPECT_EQ(base::toJSONText(cfg), R"({"a":{"b":1800}})");
  ASSERT_TRUE(setNestedNumber(cfg, "a.b", 0.5));
  EXPECT_EQ(base::toJSONText(cfg), R"({"a":{"b":0.5}})");
}

// In contrast to the setters, this walk overwrites what is in its way: {"a":"text"} loses the text
// and becomes {"a":{"b":{}}}. A list at the last step is replaced as well.
TEST(MigrationTreeTest, EnsureReplacesNonObjectsAndReportsIt) {
  struct Case {
    const char* before;
    bool changed;
    const char* after;
  } cases[] = {
      {R"({"a":{"b":{"x":1}}})", false, R"({"a":{"b":{"x":1}}})"},
      {R"({})", true, R"({"a":{"b":{}}})"},
      {R"({"a":"text"})", true, R"({"a":{"b":{}}})"},
      {R"({"a":{"b":[1,2]}})", true, R"({"a":{"b":{}}})"},
  };
  for (const auto& c : cases) {
    json cfg = tree(c.before);
    // Starts as false, so a true afterwards can have come from this call alone.
    bool changed = false;
    // The reference points into cfg, so it is good only while that part of the tree stays in
    // place.
    json& got = ensureObjectPath(cfg, "a.b", changed);
    EXPECT_TRUE(got.is_object()) << c.before;
    EXPECT_EQ(changed, c.changed) << c.before;
    EXPECT_EQ(base::toJSONText(cfg), base::toJSONText(tree(c.after))) << c.before;
  }
}

// The strict walk: a null pointer unless every step, the last included, is an object. That rules
// out a.b.c, whose value is a number, and t.x, which would have to pass through a text.
TEST(MigrationTreeTest, RequireNeedsEveryStepAnObject) {
  json cfg = tree(R"({"a":{"b":{"c":1}},"t":"x"})");
  EXPECT_NE(requireObjectPath(cfg, "a.b"), nullptr);
  EXPECT_EQ(requireObjectPath(cfg, "a.b.c"), nullptr);
  EXPECT_EQ(requireObjectPath(cfg, "a.missing"), nullptr);
  EXPECT_EQ(requireObjectPath(cfg, "t.x"), nullptr);
  EXPECT_EQ(base::toJSONText(cfg), R"({"a":{"b":{"c":1}},"t":"x"})");  // nothing made
}

// The fraction is cut toward zero, not rounded: 1800.4 matches 1800, but 1799.9 becomes 1799 and
// does not. For -1800.5 the result is -1800, where rounding down would give -1801. Text never
// matches, even "1800", and neither does a null pointer.
TEST(MigrationTreeTest, IntegerPartDropsTheFraction) {
  const json v = tree(R"({"a":1800,"b":1800.4,"c":1799.9,"d":"1800","e":-1800.5})");
  EXPECT_TRUE(integerPartIs(base::jsonMember(v, "a"), 1800));
  EXPECT_TRUE(integerPartIs(base::jsonMember(v, "b"), 1800));
  EXPECT_FALSE(integerPartIs(base::jsonMember(v, "c"), 1800));
  EXPECT_FALSE(integerPartIs(base::jsonMember(v, "d"), 1800));
  EXPECT_TRUE(integerPartIs(base::jsonMember(v, "e"), -1800));
  EXPECT_FALSE(integerPartIs(nullptr, 1800));
}

TEST(MigrationTreeTest, VanduModelEntryIsAppendedOnce) {
  // The two flags are reasoning and image input, in that order, and the last number is maxTokens.
  // Context window and zero costs are not passed in; the function fills them in.
  const auto entry = virtualModelEntry("vandu-ai-image", "Vandu AI Image", false, true, 8192);
  EXPECT_EQ(base::toJSONText(entry),
            R"({"contextWindow":200000,"cost":{"cacheRead":0,"cacheWrite":0,"input":0,"output":0},)"
            R"("id":"vandu-ai-image","input":["text","image"],"maxTokens":8192,"name":"Vandu AI Image","reasoning":false})");

  // The 7 is there because the search for an equal id must get past elements that are not objects.
  // The two existing elements stay, so one append gives 3, and the second call adds nothing.
  json cfg = tree(R"({"models":{"providers":{"vandu":{"models":[7,{"id":"vandu-ai"}]}}}})");
  EXPECT_TRUE(ensureVanduModelEntry(cfg, entry));
  EXPECT_FALSE(ensureVanduModelEntry(cfg, entry));
  EXPECT_EQ(cfg["models"]["providers"]["vandu"]["models"].size(), 3u);

  // A models value that is not a list is replaced by a new list holding just the entry.
  json noList = tree(R"({"models":{"providers":{"vandu":{"models":"x"}}}})");
  EXPECT_TRUE(ensureVanduModelEntry(noList, entry));
  EXPECT_EQ(noList["models"]["providers"]["vandu"]["models"].size(), 1u);

  // The provider itself is not made: without it the call returns false and the tree stays as it
  // was.
  json noProvider = tree(R"({"models":{"providers":{}}})");
  EXPECT_FALSE(ensureVanduModelEntry(noProvider, entry));
  EXPECT_EQ(base::toJSONText(noProvider), R"({"models":{"providers":{}}})");
}

}  // namespace
}  // namespace vandu::openclaw
