// Raw JSON laid out again the way Go lays out a json.RawMessage: order, duplicates and number
// texts kept, white space and HTML characters changed.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/error.hpp"
#include "base/json_raw.hpp"

namespace vandu::base {
namespace {

// Passes raw text through indentRawJSON and compares the new layout, or the text of the Error
// thrown. The function gets text and returns text, which is how a repeated key b and the number
// 1.50 can come out as they went in. Only space between tokens and, with escapeHTML, some
// characters inside strings change.
TEST(JsonRaw, IndentsLikeGo) {
  struct Case {
    // The prefix starts each line after the first: with two spaces, the opening brace stays at the
    // margin and the closing one is moved in by two.
    std::string in, prefix, want;
    bool escapeHTML = true;
  };
  const std::vector<Case> cases = {
      {R"({"b":1,"a":[],"c":{}})", "", "{\n  \"b\": 1,\n  \"a\": [],\n  \"c\": {}\n}"},
      {R"([{"ts":"<x>&"},{}])", "", "[\n  {\n    \"ts\": \"\\u003cx\\u003e\\u0026\"\n  },\n  {}\n]"},
      {R"([{"ts":"<x>"}])", "", "[\n  {\n    \"ts\": \"<x>\"\n  }\n]", false},
      {" { \"a\" :\t{\"b\":1.50 , \"b\":1e3}\r\n} ", "  ", "{\n    \"a\": {\n      \"b\": 1.50,\n      \"b\": 1e3\n    }\n  }"},
      {R"(["a\"b\\", "\u003c", "x,y:{}"])", "", "[\n  \"a\\\"b\\\\\",\n  \"\\u003c\",\n  \"x,y:{}\"\n]"},
      {"[\"\xE2\x80\xA8\xE2\x80\xA9\"]", "", "[\n  \"\\u2028\\u2029\"\n]"},
      {"[\"\xE2\x80\xA8\"]", "", "[\n  \"\xE2\x80\xA8\"\n]", false},
      {"null", "", "null"},
      {"[[],[[]]]", "", "[\n  [],\n  [\n    []\n  ]\n]"},
  };
  for (const auto& c : cases) EXPECT_EQ(indentRawJSON(c.in, c.prefix, "  ", c.escapeHTML), c.want) << c.in;
}

TEST(JsonRaw, RefusesTextThatIsNotJSON) {
  struct Case {
    std::string in, error;
  };
  // The last case holds two valid lists, but only one top-level value may stand in the text.
  for (const auto& c : std::vector<Case>{{"hello", "invalid character 'h' looking for beginning of value"},
                                         {"", "unexpected end of JSON input"},
                                         {"{\"a\":1", "unexpected end of JSON input"},
                                         {"[1] [2]", "invalid character '[' after top-level value"}}) {
    try {
      indentRawJSON(c.in, "", "  ");
      ADD_FAILURE() << "accepted " << c.in;
    } catch (const Error& e) {
      EXPECT_EQ(std::string(e.what()), c.error) << c.in;
    }
  }
}

}  // namespace
}  // namespace vandu::base
