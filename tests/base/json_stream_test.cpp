// The stream decoder of record lists against the tree path (parseJSON + fromJSON): for every text
// it takes it must give the same records, and every text it leaves alone must leave the list as
// it was. The element count used by paged listings is checked beside it.
#include "base/json_stream.hpp"

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "base/json.hpp"

namespace vandu::base {
namespace {

struct StreamTag {
  std::string Name{};
  std::int64_t Count = 0;
};
VANDU_JSON_RECORD(StreamTag, field(&StreamTag::Name, "name"), field(&StreamTag::Count, "count"))

// A record with one field of every kind the listings use.
struct StreamItem {
  std::string ID{};
  std::string Name{};
  std::int64_t Port = 0;
  int Small = 0;
  double Usage = 0;
  bool Up = false;
  std::optional<std::int64_t> Today{};
  std::optional<std::vector<std::string>> Channels{};
  std::vector<StreamTag> Tags{};
  StreamTag Main{};
  std::optional<std::map<std::string, StreamTag>> ByLang{};
  std::uint32_t Unsigned = 0;
  Number Price{};
  nlohmann::json Config{};
};
VANDU_JSON_RECORD(StreamItem, field(&StreamItem::ID, "id"), field(&StreamItem::Name, "name"),
                  field(&StreamItem::Port, "port"), field(&StreamItem::Small, "small"),
                  field(&StreamItem::Usage, "usage"), field(&StreamItem::Up, "up"),
                  field(&StreamItem::Today, "today"), field(&StreamItem::Channels, "channels"),
                  field(&StreamItem::Tags, "tags"), field(&StreamItem::Main, "main"),
                  field(&StreamItem::ByLang, "by_lang"), field(&StreamItem::Unsigned, "unsigned"),
                  field(&StreamItem::Price, "price"),
                  field(&StreamItem::Config, "config", omitEmpty))

VANDU_JSON_CODEC(StreamTag)
VANDU_JSON_CODEC(StreamItem)

// What the tree path makes of `text`: the records re-encoded, or "error: " and its text.
std::string treeResult(std::string_view text) {
  try {
    return toJSONText(decodeJSON<std::vector<StreamItem>>(text));
  } catch (const Error& e) {
    return std::string("error: ") + e.what();
  }
}

// Texts the stream decoder reads itself: the result must equal the tree path's.
TEST(JsonStream, TakesCommonFormsAndAgreesWithTheTreePath) {
  const std::vector<std::string> texts = {
      "[]",
      " [ ] ",
      "null",
      "[null]",
      "[{}]",
      R"([{"id":"a","name":"alpha","port":3080,"small":-7,"usage":12.5,"up":true,"today":null,
          "channels":["telegram","web"],"tags":[{"name":"x","count":2}],"main":{"name":"m"},
          "unsigned":7,"price":"12.50","config":{"n":1.50,"big":12345678901234567890,"s":"v"}}])",
      "\t[\r\n{ \"id\" : \"b\" , \"port\" : 0 } ,\n null , {\"id\":\"c\"}\n]\n",
      // Escapes, pairs of surrogates, lone surrogates, invalid UTF-8 and a NUL.
      R"([{"name":"q\"b\\s\/\b\f\n\r\t\u00e9\u20ac\ud83d\ude00 end"}])",
      R"([{"name":"lone \ud800x \udc00 \ud800\ud800 \ud800\u0041"}])",
      "[{\"name\":\"bad \xff byte \xc3 and \xc0\xaf overlong \xed\xa0\x80 surrogate \xf0\x9f\x98\x80 ok\"}]",
      R"([{"name":"nul \u0000 inside"}])",
      // Keys the record does not know, nested at any depth, and escaped keys.
      R"([{"extra":{"a":[1,2,{"b":null}],"c":"\u0022"},"id":"k","more":[[],{}],"n\u0061me":"esc"}])",
      // Repeated keys: the last one wins, also when it is null or a whole record.
      R"([{"id":"first","id":"second","today":5,"today":null,"main":{"name":"a","count":1},"main":{"count":2}}])",
      // Numbers in every form a field can hold.
      R"([{"port":-0,"usage":3,"small":2147483647}])",
      R"([{"usage":1e2},{"usage":-1.5E-3},{"usage":12345678901234567},{"usage":1e-400},{"usage":0.1}])",
      R"([{"port":9223372036854775807},{"port":-9223372036854775808}])",
      R"([{"price":1.50},{"price":"-0.0"},{"unsigned":4294967295}])",
      R"([{"by_lang":{"go":{"name":"g","count":3}},"config":[1,"x",null,true]}])",
      R"([{"channels":null,"tags":[],"config":null},{"channels":[],"tags":null}])",
      // The keys of each record in an order of its own, with unknown keys among them.
      R"([{"name":"a","id":"1","port":1},{"port":2,"id":"2","name":"b"},{"name":"c","x":0,"id":"3"},)"
      R"({"id":"4"},{"up":true,"name":"e","id":"5","port":5,"name":"f"}])",
      // Escapes and non-ASCII bytes after long runs of plain bytes.
      R"([{"id":"0123456789abcdef\"0123456789abcdef0\\0123456789abcdef01\u00e9","name":"0123456789abcdefg\n"}])",
      "[{\"id\":\"0123456789abcdef0123\xc3\xa9 and 0123456789abcdef0123456\xff\",\"0123456789abcdef\":1}]",
  };
  for (const auto& text : texts) {
    std::vector<StreamItem> items;
    const auto n = streamDecodeListInto(text, items);
    ASSERT_TRUE(n.has_value()) << text;
    EXPECT_EQ(*n, items.size()) << text;
    EXPECT_EQ(toJSONText(items), treeResult(text)) << text;
  }
}

// Texts left to the tree path: malformed ones, values of the wrong kind, numbers a field cannot
// hold. The list keeps what it held, and the tree path gives the error.
TEST(JsonStream, StepsBackWhereTheTreePathDecidesAndKeepsTheList) {
  const std::vector<std::string> texts = {
      "",
      "   ",
      "{}",
      "\"x\"",
      "\xEF\xBB\xBF[]",  // a byte-order mark
      "[",
      "[{}",
      "[{},]",
      "[{}] x",
      "[{}][]",
      "[{\"id\":\"a\"}, {\"id\":}]",
      "[{\"id\":\"tab\there\"}]",  // a raw control character
      "[{\"id\":\"0123456789abcdef0123456789\there\"}]",  // a raw control character after a long run
      R"([{"id":"bad \x escape"}])",
      R"([{"id":"short \u12"}])",
      R"([{"id":1}])",
      R"([{"port":"1"}])",
      R"([{"port":1.0}])",
      R"([{"port":1e3}])",
      R"([{"port":9223372036854775808}])",
      R"([{"small":2147483648}])",
      R"([{"port":01}])",
      R"([{"port":-}])",
      R"([{"usage":1e400}])",
      R"([{"usage":.5}])",
      R"([{"up":"true"}])",
      R"([{"up":tru}])",
      R"([{"today":nul}])",
      R"([{"channels":"web"}])",
      R"([{"tags":{}}])",
      R"([{"main":[]}])",
      R"([{"unsigned":-1}])",
      R"([{"price":"twelve"}])",
      R"([{"config":{"a":1e400}}])",
      // Out of range where the record has no field: the tree path still refuses the number.
      R"([{"x":1e400}])",
      R"([{"x":[-1E+309]}])",
      R"([{"id":"a","x":{"y":)" + std::string(400, '9') + "}}]",
      R"([{"extra":[1,]}])",
      R"([{"extra":{"a" 1}}])",
      R"([1])",
      R"(["x"])",
      std::string("[{\"extra\":") + std::string(600, '[') + std::string(600, ']') + "}]",  // deep
  };
  for (const auto& text : texts) {
    std::vector<StreamItem> items(2);
    items[0].ID = "kept";
    EXPECT_FALSE(streamDecodeListInto(text, items).has_value()) << text;
    ASSERT_EQ(items.size(), 2u) << text;
    EXPECT_EQ(items[0].ID, "kept");
  }
  // The tree path refuses numbers out of range also under keys no record knows.
  for (const char* text : {R"([{"x":1e400}])", R"([{"x":[-1E+309]}])"}) {
    EXPECT_TRUE(treeResult(text).starts_with("error: ")) << text;
  }
  // The tree path takes the deep one, which is valid: stepping back loses nothing.
  const std::string deep = std::string("[{\"id\":\"d\",\"extra\":") + std::string(600, '[') +
                           std::string(600, ']') + "}]";
  EXPECT_TRUE(treeResult(deep).starts_with(R"([{"id":"d","name":)")) << treeResult(deep);
}

// Items are appended after what the list holds.
TEST(JsonStream, AppendsAfterTheItemsAlreadyThere) {
  std::vector<StreamItem> items(1);
  items[0].ID = "old";
  ASSERT_EQ(streamDecodeListInto(R"([{"id":"n1"},{"id":"n2"}])", items), 2u);
  ASSERT_EQ(items.size(), 3u);
  EXPECT_EQ(items[0].ID, "old");
  EXPECT_EQ(items[1].ID, "n1");
  EXPECT_EQ(items[2].ID, "n2");
}

TEST(JsonStream, CountsTheElementsOfWellFormedListsOnly) {
  const std::vector<std::pair<std::string, std::optional<std::size_t>>> cases = {
      {"[]", 0},
      {"null", 0},
      {" [1, \"two\", {\"a\":[3,4]}, [5], null, true] ", 6},
      {"[{\"s\":\"a,b]\\\"c\"}]", 1},
      {"{}", std::nullopt},
      {"[1,2", std::nullopt},
      {"[1,2,]", std::nullopt},
      {"[1] 2", std::nullopt},
      {"", std::nullopt},
      {"[\"a\nb\"]", std::nullopt},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(countJSONListElements(text), want) << text;
}

}  // namespace
}  // namespace vandu::base
