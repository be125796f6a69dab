// Records: declared order, omit-when-empty, or-null fields, null versus [], nested records,
// dictionaries, free-form fields, exact numbers, and lenient decoding with clear type errors.
// Expected texts are what Go's encoding/json gives for the equivalent tagged structs.
#include <cmath>
#include <limits>

#include <gtest/gtest.h>

#include "base/error.hpp"
#include "base/json.hpp"

namespace vandu::base {
namespace {

using nlohmann::json;

// Declares small records with the JSON macros and sends them both ways: toJSONText and toJSON
// encode a record to text or to an ordered tree, while decodeJSON and fromJSON fill one from text
// or from a parsed tree. The field lists given to the macros drive both directions, and omitEmpty
// on a field affects what is written. Instance, Event and Plain set apart the ways a value can be
// absent: null, empty, or no key at all. Decoding skips unknown keys and leaves absent fields at
// their defaults, but a value of the wrong type throws an Error.
struct LOCEntry {
  std::int64_t loc = 0;
  std::int64_t files = 0;
};
VANDU_JSON_RECORD(LOCEntry, field(&LOCEntry::loc, "loc"), field(&LOCEntry::files, "files"));
VANDU_JSON_CODEC(LOCEntry)

struct Instance {
  std::string id;
  std::string name;
  std::int64_t webPort = 0;
  double cpuUsage = 0;
  // The optional keeps "no value" apart from zero: it prints null when unset and 0 when set to 0.
  std::optional<std::int64_t> messagesToday;
  std::optional<std::map<std::string, LOCEntry>> locBreakdown;
  std::optional<std::vector<std::string>> connectedChannels;
  bool isAdmin = false;
  // Holds JSON of whatever shape. With omitEmpty its key disappears when the value is null, where
  // the optionals above print null.
  json openclawConfig;
};
// The key strings, not the C++ names, appear in the output and in error texts: a bad webPort is
// reported as Instance.web_port. Renaming the struct or a key therefore changes the messages
// tested below.
VANDU_JSON_RECORD(Instance,
                  field(&Instance::id, "id"),
                  field(&Instance::name, "name"),
                  field(&Instance::webPort, "web_port"),
                  field(&Instance::cpuUsage, "cpu_usage"),
                  field(&Instance::messagesToday, "messages_today"),
                  field(&Instance::locBreakdown, "loc_breakdown"),
                  field(&Instance::connectedChannels, "connected_channels"),
                  field(&Instance::isAdmin, "is_admin"),
                  field(&Instance::openclawConfig, "openclaw_config", omitEmpty));
VANDU_JSON_CODEC(Instance)

// Every kind of field left out when empty.
struct Event {
  // The one field without omitEmpty, so an Event with nothing set still prints {"event_id":""}.
  std::string eventId;
  std::string note;
  std::int64_t cents = 0;
  double eur = 0;
  bool smoke = false;
  std::vector<std::string> tags;
  std::map<std::string, std::int64_t> counts;
  std::optional<bool> allow;  // "boolean or null, left out when null": false is still sent
  // Presence decides, not content: a LOCEntry holding only zeros is still written once it is set.
  std::optional<LOCEntry> savings;
  // Carries the number as text, so 12.50 keeps its final zero. Empty text counts as empty and
  // drops the key.
  Number id;
  json meta;
};
VANDU_JSON_RECORD(Event,
                  field(&Event::eventId, "event_id"),
                  field(&Event::note, "note", omitEmpty),
                  field(&Event::cents, "cents", omitEmpty),
                  field(&Event::eur, "eur", omitEmpty),
                  field(&Event::smoke, "smoke", omitEmpty),
                  field(&Event::tags, "tags", omitEmpty),
                  field(&Event::counts, "counts", omitEmpty),
                  field(&Event::allow, "allow", omitEmpty),
                  field(&Event::savings, "savings", omitEmpty),
                  field(&Event::id, "id", omitEmpty),
                  field(&Event::meta, "meta", omitEmpty));
VANDU_JSON_CODEC(Event)

// The same kinds without the rule: nothing is left out.
struct Plain {
  // An unset list prints [], while the optional list below prints null until it holds a list, even
  // an empty one.
  std::vector<std::string> list;
  std::optional<std::vector<std::string>> maybeList;
  std::map<std::string, std::int64_t> dict;
  // Unset, this prints null, whereas the plain record after it prints an object with its zero
  // fields.
  std::optional<LOCEntry> nested;
  LOCEntry inner;
  Number n;
  json any;
};
VANDU_JSON_RECORD(Plain,
                  field(&Plain::list, "list"),
                  field(&Plain::maybeList, "maybe_list"),
                  field(&Plain::dict, "dict"),
                  field(&Plain::nested, "nested"),
                  field(&Plain::inner, "inner"),
                  field(&Plain::n, "n"),
                  field(&Plain::any, "any"));
VANDU_JSON_CODEC(Plain)

struct Outer {
  // Gives records inside a list inside a record, for tests of nested output and of the key path in
  // errors.
  std::vector<Instance> items;
  Plain plain;
};
VANDU_JSON_RECORD(Outer, field(&Outer::items, "items"), field(&Outer::plain, "plain"));
VANDU_JSON_CODEC(Outer)

struct Empty {};
// A record without fields is allowed and encodes as {}, also when indenting.
VANDU_JSON_RECORD(Empty);
VANDU_JSON_CODEC(Empty)

TEST(JsonRecordTest, FieldsInDeclaredOrderIndented) {
  Instance inst;
  inst.id = "0b1c";
  inst.name = "alpha <&>";
  inst.webPort = 3080;
  inst.cpuUsage = 12.5;
  inst.messagesToday = 0;
  // Inserted with python first, but std::map sorts its keys, so go is printed first.
  inst.locBreakdown = std::map<std::string, LOCEntry>{{"python", {120, 3}}, {"go", {40, 1}}};
  inst.connectedChannels = std::vector<std::string>{};
  // There is no openclaw_config key here because the field was left null and carries omitEmpty.
  const char* want =
      "{\n"
      "  \"id\": \"0b1c\",\n"
      "  \"name\": \"alpha \\u003c\\u0026\\u003e\",\n"
      "  \"web_port\": 3080,\n"
      "  \"cpu_usage\": 12.5,\n"
      "  \"messages_today\": 0,\n"
      "  \"loc_breakdown\": {\n"
      "    \"go\": {\n"
      "      \"loc\": 40,\n"
      "      \"files\": 1\n"
      "    },\n"
      "    \"python\": {\n"
      "      \"loc\": 120,\n"
      "      \"files\": 3\n"
      "    }\n"
      "  },\n"
      "  \"connected_channels\": [],\n"
      "  \"is_admin\": false\n"
      "}";
  EXPECT_EQ(toJSONText(inst, {.indent = true}), want);

  Instance none;  // or-null fields print null; the omitted free-form field is absent
  EXPECT_EQ(toJSONText(none),
            R"({"id":"","name":"","web_port":0,"cpu_usage":0,"messages_today":null,)"
            R"("loc_breakdown":null,"connected_channels":null,"is_admin":false})");
  // The option touches only HTML characters; this record has none, so both texts are equal.
  EXPECT_EQ(toJSONText(none, {.escapeHTML = false}), toJSONText(none));
  EXPECT_EQ(toJSONText(inst, {.escapeHTML = false}).find("alpha <&>") != std::string::npos, true);
}

TEST(JsonRecordTest, OmitEmptyLeavesOutEveryEmptyKind) {
  Event empty;
  EXPECT_EQ(toJSONText(empty), R"({"event_id":""})");

  Event full;
  full.eventId = "e1";
  full.note = "n";
  full.cents = -5;
  full.eur = 0.05;
  full.smoke = true;
  full.tags = {"a"};
  full.counts = {{"b", 2}, {"a", 1}};
  full.allow = false;  // present: sent although false
  // All fields are zero, yet the key is expected, since the optional has a value.
  full.savings = LOCEntry{};
  full.id = Number{"12.50"};
  full.meta = json::object({{"k", nullptr}});
  EXPECT_EQ(toJSONText(full),
            R"({"event_id":"e1","note":"n","cents":-5,"eur":0.05,"smoke":true,"tags":["a"],)"
            R"("counts":{"a":1,"b":2},"allow":false,"savings":{"loc":0,"files":0},"id":12.50,)"
            R"("meta":{"k":null}})");

  // Free-form values count as empty when null, {} or [].
  for (const json& meta : {json(), json::object(), json::array()}) {
    // A new Event for each value, so that meta is the only field that can differ from the default.
    Event e;
    e.meta = meta;
    EXPECT_EQ(toJSONText(e), R"({"event_id":""})") << meta.dump();
  }
  Event zeroes;
  // The number 0 inside a free-form value is content and is printed, unlike a 0 in cents or eur,
  // which drops the key.
  zeroes.meta = json(0);
  zeroes.eur = -0.0;  // Go's omitempty takes -0 as zero too
  EXPECT_EQ(toJSONText(zeroes), R"({"event_id":"","meta":0})");
}

TEST(JsonRecordTest, NullVersusEmptyWithoutTheRule) {
  Plain p;
  EXPECT_EQ(toJSONText(p, {.indent = true}),
            "{\n"
            "  \"list\": [],\n"
            "  \"maybe_list\": null,\n"
            "  \"dict\": {},\n"
            "  \"nested\": null,\n"
            "  \"inner\": {\n"
            "    \"loc\": 0,\n"
            "    \"files\": 0\n"
            "  },\n"
            "  \"n\": 0,\n"
            "  \"any\": null\n"
            "}");
  // Now the optional holds an empty list, and its output changes from null to [].
  p.maybeList = std::vector<std::string>{};
  EXPECT_TRUE(toJSONText(p).starts_with(R"({"list":[],"maybe_list":[],"dict")")) << toJSONText(p);
  EXPECT_EQ(toJSONText(Empty{}, {.indent = true}), "{}");
}

TEST(JsonRecordTest, ListsOfRecordsAndTopLevelValues) {
  std::vector<LOCEntry> list{{1, 2}, {3, 4}};
  EXPECT_EQ(toJSONText(list, {.indent = true}),
            "[\n  {\n    \"loc\": 1,\n    \"files\": 2\n  },\n  {\n    \"loc\": 3,\n    \"files\": 4\n  }\n]");
  EXPECT_EQ(toJSONText(std::vector<LOCEntry>{}, {.indent = true}), "[]");
  // Without a value the optional prints null, even though the list type it wraps would print []
  // when empty.
  EXPECT_EQ(toJSONText(std::optional<std::vector<LOCEntry>>{}), "null");
  EXPECT_EQ(toJSONText(std::map<std::string, std::vector<int>>{{"x", {1}}}), R"({"x":[1]})");
  // A string literal must be taken as text; a pointer also converts to bool, which would print
  // true.
  EXPECT_EQ(toJSONText("a<b"), R"("a\u003cb")");
  EXPECT_EQ(toJSONText(std::string_view("x")), R"("x")");
  EXPECT_EQ(toJSONText(true), "true");
  EXPECT_EQ(toJSONText(2.0), "2");
}

TEST(JsonRecordTest, EncodingFailureIsAnError) {
  Instance inst;
  // JSON has no way to write NaN, so the encoder has to refuse it rather than print something a
  // reader would reject.
  inst.cpuUsage = std::numeric_limits<double>::quiet_NaN();
  try {
    toJSONText(inst, {.indent = true});
    ADD_FAILURE();
  } catch (const Error& e) {
    EXPECT_STREQ(e.what(), "json: unsupported value: NaN");
  }
  Event bad;
  // The comma makes this text no JSON number. As the text is written out unquoted, letting it
  // through would break the surrounding object.
  bad.id = Number{"1,5"};
  EXPECT_THROW(toJSONText(bad), Error);
  // The conversion to a tree refuses the same values as the text writer, so neither way of
  // encoding lets them pass.
  EXPECT_THROW(toJSON(bad), Error);
  EXPECT_THROW(toJSON(inst), Error);
}

TEST(JsonRecordTest, ToJSONGivesAnOrderedTreeThatPrintsTheSame) {
  Event e;
  e.eventId = "e";
  e.cents = 3;
  e.id = Number{"7.0"};
  e.meta = json::object({{"z", 1}, {"a", 2}});
  // The ordered type keeps the order of insertion. Plain nlohmann::json would sort the keys and
  // put cents before event_id.
  const nlohmann::ordered_json tree = toJSON(e);
  ASSERT_TRUE(tree.is_object());
  std::vector<std::string> keys;
  for (const auto& [k, v] : tree.items()) keys.push_back(k);
  // Fields left at their empty defaults are dropped from the tree as well, which leaves four of
  // the eleven keys.
  EXPECT_EQ(keys, (std::vector<std::string>{"event_id", "cents", "id", "meta"}));
  EXPECT_TRUE(isRawNumber(tree["id"]));
  EXPECT_EQ(toJSONText(tree), toJSONText(e));
  // The record's own keys keep their declared order, but meta comes from a sorting json value, so
  // its a precedes z although z was listed first.
  EXPECT_EQ(toJSONText(tree), R"({"event_id":"e","cents":3,"id":7.0,"meta":{"a":2,"z":1}})");
  e.meta = json::object({{"r", rawNumber("1.50")}});  // raw numbers survive the conversion
  EXPECT_EQ(toJSONText(toJSON(e)), R"({"event_id":"e","cents":3,"id":7.0,"meta":{"r":1.50}})");

  Outer o;
  // Two default Instances are enough to compare null fields, dropped keys and nesting between the
  // two ways of printing.
  o.items.resize(2);
  EXPECT_EQ(toJSONText(toJSON(o), {.indent = true}), toJSONText(o, {.indent = true}));
}

TEST(JsonRecordTest, DecodeIsLenient) {
  // Contains unknown keys at two depths, an integer for the double cpu_usage, an explicit null,
  // and no name or is_admin.
  const std::string body = R"({
    "id": "i-1", "extra": {"ignored": [1, 2]}, "web_port": 3000, "cpu_usage": 7,
    "messages_today": null, "connected_channels": ["telegram"],
    "loc_breakdown": {"go": {"loc": 5, "unknown": true}},
    "openclaw_config": {"agents": {"list": []}}
  })";
  const auto inst = decodeJSON<Instance>(body);
  EXPECT_EQ(inst.id, "i-1");
  EXPECT_EQ(inst.name, "");  // missing
  EXPECT_EQ(inst.webPort, 3000);
  EXPECT_EQ(inst.cpuUsage, 7.0);
  EXPECT_EQ(inst.messagesToday, std::nullopt);  // null
  // Must stop the test when empty, because the next line dereferences the optional.
  ASSERT_TRUE(inst.connectedChannels.has_value());
  EXPECT_EQ(*inst.connectedChannels, std::vector<std::string>{"telegram"});
  ASSERT_TRUE(inst.locBreakdown.has_value());
  EXPECT_EQ(inst.locBreakdown->at("go").loc, 5);
  // The inner object gave only loc, so files keeps its default; the unknown key beside it is
  // skipped by the same rule as at the top.
  EXPECT_EQ(inst.locBreakdown->at("go").files, 0);
  EXPECT_EQ(inst.openclawConfig, json::parse(R"({"agents":{"list":[]}})"));

  // null and a missing key both give no value; 0 gives 0.
  EXPECT_EQ(decodeJSON<Instance>(R"({"messages_today":0})").messagesToday, 0);
  EXPECT_EQ(decodeJSON<Instance>(R"({})").messagesToday, std::nullopt);
  // null for a plain field leaves it empty.
  EXPECT_EQ(decodeJSON<Instance>(R"({"id":null,"web_port":null})").id, "");
  // A list that came as [] prints as [], one that was missing as null.
  EXPECT_EQ(toJSONText(decodeJSON<Plain>(R"({"maybe_list":[]})")).substr(0, 27),
            R"({"list":[],"maybe_list":[],)");
  // 29 is the exact length of the wanted start, just as 27 is above, where [] is two characters
  // shorter than null.
  EXPECT_EQ(toJSONText(decodeJSON<Plain>(R"({"maybe_list":null})")).substr(0, 29),
            R"({"list":[],"maybe_list":null,)");
  // Top-level lists and null.
  EXPECT_EQ(decodeJSON<std::vector<LOCEntry>>(R"([{"loc":1},null,{"files":2}])").size(), 3u);
  // A null in place of the whole list gives no elements, while the null inside the list above
  // still counts as one, making three.
  EXPECT_EQ(decodeJSON<std::vector<LOCEntry>>("null").size(), 0u);
}

TEST(JsonRecordTest, DecodeThenEncodeReproducesTheAnswer) {
  // Written with the keys in declared order, without spaces and with numbers in their shortest
  // form; otherwise the comparison with the re-encoded text would fail although the data agree.
  const std::string body =
      R"({"id":"a","name":"b","web_port":3000,"cpu_usage":0.5,"messages_today":7,)"
      R"("loc_breakdown":{},"connected_channels":[],"is_admin":true,"openclaw_config":{"x":1}})";
  EXPECT_EQ(toJSONText(decodeJSON<Instance>(body)), body);
}

struct DecodeErrorCase {
  std::string body;
  std::string want;
};

TEST(JsonRecordTest, WrongTypesAreErrorsNamingTheField) {
  // An integer field needs an integer literal: 1e2 equals 100 but is refused, and
  // 9223372036854775808 is 2^63, one more than int64 holds. For a bad list element the type is
  // that of the element, string, not []string. Inside a nested record the message names the
  // innermost record and then the whole key path, as in LOCEntry.loc_breakdown.loc, with the map
  // key go left out.
  const DecodeErrorCase cases[] = {
      {R"({"web_port":"80"})", "json: cannot unmarshal string into field Instance.web_port of type int64"},
      {R"({"web_port":1.5})", "json: cannot unmarshal number 1.5 into field Instance.web_port of type int64"},
      {R"({"web_port":1e2})", "json: cannot unmarshal number 1e2 into field Instance.web_port of type int64"},
      {R"({"web_port":9223372036854775808})",
       "json: cannot unmarshal number 9223372036854775808 into field Instance.web_port of type int64"},
      {R"({"name":5})", "json: cannot unmarshal number into field Instance.name of type string"},
      {R"({"is_admin":"true"})", "json: cannot unmarshal string into field Instance.is_admin of type bool"},
      {R"({"cpu_usage":false})", "json: cannot unmarshal bool into field Instance.cpu_usage of type float64"},
      {R"({"messages_today":{}})",
       "json: cannot unmarshal object into field Instance.messages_today of type int64"},
      {R"({"connected_channels":"x"})",
       "json: cannot unmarshal string into field Instance.connected_channels of type []string"},
      {R"({"connected_channels":["a",1]})",
       "json: cannot unmarshal number into field Instance.connected_channels of type string"},
      {R"({"loc_breakdown":[]})",
       "json: cannot unmarshal array into field Instance.loc_breakdown of type map[string]LOCEntry"},
      {R"({"loc_breakdown":{"go":{"loc":"x"}}})",
       "json: cannot unmarshal string into field LOCEntry.loc_breakdown.loc of type int64"},
      {R"({"loc_breakdown":{"go":7}})",
       "json: cannot unmarshal number into field Instance.loc_breakdown of type LOCEntry"},
      {"[]", "json: cannot unmarshal array into value of type Instance"},
      {R"("x")", "json: cannot unmarshal string into value of type Instance"},
      {"", "unexpected end of JSON input"},
      {"<html>", "invalid character '<' looking for beginning of value"},
  };
  for (const auto& c : cases) {
    try {
      decodeJSON<Instance>(c.body);
      ADD_FAILURE() << "no error for " << c.body;
    } catch (const Error& e) {
      EXPECT_EQ(std::string(e.what()), c.want) << c.body;
    }
  }
  try {
    // At the top level there is no field to name, so the message speaks of a value and gives the
    // list type.
    decodeJSON<std::vector<Instance>>("{}");
    ADD_FAILURE();
  } catch (const Error& e) {
    EXPECT_STREQ(e.what(), "json: cannot unmarshal object into value of type []Instance");
  }
  try {
    // The path holds the keys items and web_port but no list index, and it starts with the inner
    // record, Instance, not Outer.
    decodeJSON<Outer>(R"({"items":[{"web_port":"x"}]})");
    ADD_FAILURE();
  } catch (const Error& e) {
    EXPECT_STREQ(e.what(), "json: cannot unmarshal string into field Instance.items.web_port of type int64");
  }
}

TEST(JsonRecordTest, IntegerFieldsFromTreesReadAsDoubles) {
  // A tree parsed the Go `any` way no longer shows "2" from "2.0": whole values are taken.
  EXPECT_EQ(fromJSON<Instance>(parseJSON(R"({"web_port":3000.0})")).webPort, 3000);
  // 30.5 has a fraction and cannot become an integer, so it throws instead of being cut to 30. The
  // whole 3000.0 above passes here, though decodeJSON refuses 1e2 for this same field.
  EXPECT_THROW(fromJSON<Instance>(parseJSON(R"({"web_port":30.5})")), Error);
  // Exact parsing keeps large integers whole.
  EXPECT_EQ(decodeJSON<Instance>(R"({"web_port":9007199254740993})").webPort, 9007199254740993);
}

TEST(JsonRecordTest, NumberFieldsKeepTheirText) {
  // A Number takes a JSON number or a string holding one and keeps the characters as they came.
  // Null and an absent key both leave the text empty.
  const struct {
    const char* body;
    const char* text;
  } cases[] = {
      {R"({"id":12.50})", "12.50"},
      {R"({"id":42})", "42"},
      {R"({"id":"17"})", "17"},
      {R"({"id":"-1.5e3"})", "-1.5e3"},
      {R"({"id":null})", ""},
      {R"({})", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(decodeJSON<Event>(c.body).id.text, c.text) << c.body;
  // From a tree read as doubles the text is the Go form of the double.
  EXPECT_EQ(fromJSON<Event>(parseJSON(R"({"id":12.50})")).id.text, "12.5");
  try {
    // The string is quoted in the message together with its own quotes, which is why they appear
    // escaped there.
    decodeJSON<Event>(R"({"id":"abc"})");
    ADD_FAILURE();
  } catch (const Error& e) {
    EXPECT_STREQ(e.what(), R"(json: invalid number literal, trying to unmarshal "\"abc\"" into Number)");
  }
  // Only numbers and strings are candidates; a bool is refused outright.
  EXPECT_THROW(decodeJSON<Event>(R"({"id":true})"), Error);
  // An empty Number without the rule is written as 0.
  EXPECT_EQ(toJSONText(Plain{}).find(R"("n":0)") != std::string::npos, true);
}

TEST(JsonRecordTest, FreeFormFieldsReadNumbersLikeGoUnlessKept) {
  // big is 2^53 + 1, the first whole number a double cannot hold, and 1.50 and 1e2 have other
  // spellings once read as doubles.
  const std::string body = R"({"any":{"p":1.50,"big":9007199254740993,"n":[2,1e2]}})";
  // By default the digits are lost: big ends in 2, 1e2 becomes 100 and 1.50 becomes 1.5. With
  // keepNumberText the three come back as written, though the keys are sorted in both cases.
  EXPECT_EQ(toJSONText(decodeJSON<Plain>(body).any), R"({"big":9007199254740992,"n":[2,100],"p":1.5})");
  EXPECT_EQ(toJSONText(decodeJSON<Plain>(body, {.keepNumberText = true}).any),
            R"({"big":9007199254740993,"n":[2,1e2],"p":1.50})");
}

}  // namespace
}  // namespace vandu::base
