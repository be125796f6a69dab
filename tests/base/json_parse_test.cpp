// Parsing: duplicate keys, the two number modes, repairs Go's decoder makes, and Go's syntax
// error texts.
#include <gtest/gtest.h>

#include "base/error.hpp"
#include "base/json.hpp"

namespace vandu::base {
namespace {

using nlohmann::json;

// Feeds texts to parseJSON and compares what toJSONText prints back, or the text of the Error
// thrown, with Go's results. Numbers are read in two ways: by default as a Go float64 would hold
// them, and with JsonNumbers::Exact as they were written. Malformed texts also go to
// jsonSyntaxError, which returns the message, and to tryParseJSON, which gives no value where
// parseJSON throws.
TEST(JsonParseTest, LastDuplicateKeyWins) {
  const json j = parseJSON(R"({"a":1,"b":{"x":1},"a":2,"b":{"y":2}})");
  EXPECT_EQ(toJSONText(j), R"({"a":2,"b":{"y":2}})");
}

// 2.50 is read as a double and so loses its last zero, and {} stays on one line even when
// indenting.
TEST(JsonParseTest, ReprintSortsKeysAndReindents) {
  const json j = parseJSON(" {\"b\": [1, 2.50, {}], \"a\": \"<x>\"} ");
  EXPECT_EQ(toJSONText(j, {.indent = true}),
            "{\n  \"a\": \"\\u003cx\\u003e\",\n  \"b\": [\n    1,\n    2.5,\n    {}\n  ]\n}");
}

struct NumberCase {
  const char* in;
  const char* float64;  // as Go prints it after decoding into `any`
  const char* exact;    // as it arrived
};

TEST(JsonParseTest, NumberModes) {
  // Above 2^53 = 9007199254740992 doubles skip odd integers, so 9007199254740993 lies halfway
  // between two of them and rounds back to 2^53. 18446744073709551615 rounds to 2^64, whose
  // shortest digits 18446744073709552 are filled up with zeros. From 1e21 on the float64 form has
  // an exponent.
  const NumberCase cases[] = {
      {"12.50", "12.5", "12.50"},
      {"1.0", "1", "1.0"},
      {"1e3", "1000", "1e3"},
      {"1E-7", "1e-7", "1E-7"},
      {"3000", "3000", "3000"},
      {"-17", "-17", "-17"},
      {"9007199254740992", "9007199254740992", "9007199254740992"},
      {"9007199254740993", "9007199254740992", "9007199254740993"},
      {"-9007199254740993", "-9007199254740992", "-9007199254740993"},
      {"18446744073709551615", "18446744073709552000", "18446744073709551615"},
      {"123456789012345678901234567890", "1.2345678901234568e+29", "123456789012345678901234567890"},
      {"1e21", "1e+21", "1e21"},
  };
  for (const auto& c : cases) {
    const std::string doc = std::string("[") + c.in + "]";
    EXPECT_EQ(toJSONText(parseJSON(doc)), std::string("[") + c.float64 + "]") << c.in;
    EXPECT_EQ(toJSONText(parseJSON(doc, JsonNumbers::Exact)), std::string("[") + c.exact + "]")
        << c.in;
  }
  // Integers stay integers in both modes, so readers can take them as such.
  EXPECT_TRUE(parseJSON("[5]")[0].is_number_integer());
  // 5.0 equals 5 but becomes a raw number in this mode, because an integer would print without the
  // .0.
  EXPECT_TRUE(parseJSON("[5]", JsonNumbers::Exact)[0].is_number_integer());
  EXPECT_TRUE(isRawNumber(parseJSON("[5.0]", JsonNumbers::Exact)[0]));
}

TEST(JsonParseTest, NumberBeyondDoubleRange) {
  try {
    // The largest double is about 1.8e308, so 1e400 does not fit. ADD_FAILURE is reached only when
    // nothing was thrown.
    parseJSON(R"({"a":1e400})");
    ADD_FAILURE();
  } catch (const Error& e) {
    EXPECT_STREQ(e.what(), "json: cannot unmarshal number 1e400 into value of type float64");
  }
  // nlohmann's parser refuses such a number before it can be kept as text.
  EXPECT_THROW(parseJSON(R"({"a":1e400})", JsonNumbers::Exact), Error);
  // A syntax error later in the input is reported first, as Go checks the syntax first.
  try {
    // Two faults in one text: the number comes first, yet the message is about the brace after the
    // comma.
    parseJSON(R"({"a":1e400,})");
    ADD_FAILURE();
  } catch (const Error& e) {
    EXPECT_STREQ(e.what(), "invalid character '}' looking for beginning of object key string");
  }
}

TEST(JsonParseTest, InvalidUtf8AndLoneSurrogatesBecomeReplacementChars) {
  const struct {
    std::string in;
    std::string want;  // the decoded string
  } cases[] = {
      {"\"a\xFF" "b\"", "a\xEF\xBF\xBD" "b"},
      {"\"\xED\xA0\x80\"", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
      {R"("\ud800x")", "\xEF\xBF\xBDx"},
      {R"("\udc00")", "\xEF\xBF\xBD"},
      {R"("\ud800\ud800\udc00")", "\xEF\xBF\xBD\xF0\x90\x80\x80"},
      {R"("\ud83d\ude00")", "\xF0\x9F\x98\x80"},
      {R"("\\ud800")", "\\ud800"},  // an escaped backslash, not an escape
      {"\"\xC3\xA9\"", "\xC3\xA9"},
  };
  for (const auto& c : cases) {
    const json j = parseJSON(c.in);
    ASSERT_TRUE(j.is_string()) << c.in;
    EXPECT_EQ(j.get<std::string>(), c.want) << c.in;
  }
  // The writer then prints the replacement character itself, not an escape.
  EXPECT_EQ(toJSONText(parseJSON("[\"\xFF\"]")), "[\"\xEF\xBF\xBD\"]");
}

struct SyntaxCase {
  std::string in;
  const char* go;  // Go's json.Unmarshal error text
};

TEST(JsonParseTest, SyntaxErrorsUseGoTexts) {
  // A text that stops inside a literal or number is reported as if a space followed, hence ' ' for
  // tru and 1e; one that stops inside an object, array or string gives the unexpected end. A
  // leading 0 is a whole number, so the 1 in 01 is trailing text. A byte such as FF is shown as
  // the character U+00FF, encoded C3 BF.
  const SyntaxCase cases[] = {
      {"", "unexpected end of JSON input"},
      {"   ", "unexpected end of JSON input"},
      {R"({"a":)", "unexpected end of JSON input"},
      {R"(["abc)", "unexpected end of JSON input"},
      {"<html><body>Bad Gateway</body></html>", "invalid character '<' looking for beginning of value"},
      {R"({"a":1,})", "invalid character '}' looking for beginning of object key string"},
      {"[1,]", "invalid character ']' looking for beginning of value"},
      {R"({"a" 1})", "invalid character '1' after object key"},
      {R"({"a":1 "b":2})", "invalid character '\"' after object key:value pair"},
      {"[1 2]", "invalid character '2' after array element"},
      {"1 2", "invalid character '2' after top-level value"},
      {"{} x", "invalid character 'x' after top-level value"},
      {"01", "invalid character '1' after top-level value"},
      {"tru", "invalid character ' ' in literal true (expecting 'e')"},
      {"nul", "invalid character ' ' in literal null (expecting 'l')"},
      {"fals", "invalid character ' ' in literal false (expecting 'e')"},
      {"trUe", "invalid character 'U' in literal true (expecting 'u')"},
      {"-", "invalid character ' ' in numeric literal"},
      {"-a", "invalid character 'a' in numeric literal"},
      {"1.", "invalid character ' ' after decimal point in numeric literal"},
      {"1.e5", "invalid character 'e' after decimal point in numeric literal"},
      {"1e", "invalid character ' ' in exponent of numeric literal"},
      {"1e+x", "invalid character 'x' in exponent of numeric literal"},
      {"\"a\tb\"", "invalid character '\\t' in string literal"},
      {std::string("\"a\x01\""), "invalid character '\\x01' in string literal"},
      {R"("\x")", "invalid character 'x' in string escape code"},
      {R"("\u12g4")", "invalid character 'g' in \\u hexadecimal character escape"},
      {"'a'", "invalid character '\\'' looking for beginning of value"},
      {"{'a':1}", "invalid character '\\'' looking for beginning of object key string"},
      {"\xEF\xBB\xBF{}", "invalid character '\xC3\xAF' looking for beginning of value"},
      {"[\xFF]", "invalid character '\xC3\xBF' looking for beginning of value"},
      {"[NaN]", "invalid character 'N' looking for beginning of value"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(jsonSyntaxError(c.in), c.go) << c.in;
    try {
      parseJSON(c.in);
      ADD_FAILURE() << "no error for " << c.in;
    } catch (const Error& e) {
      EXPECT_EQ(std::string(e.what()), c.go) << c.in;
    }
    EXPECT_EQ(tryParseJSON(c.in), std::nullopt);
  }
  // For valid input the message is empty, so an empty string means no error.
  for (const char* ok : {"0", "-0.5e+3", "\"\\u00e9\\/\"", "[]", "{}", " [ {} , [ ] ] "}) {
    EXPECT_EQ(jsonSyntaxError(ok), "") << ok;
    EXPECT_NO_THROW(parseJSON(ok)) << ok;
  }
}

TEST(JsonParseTest, NestingLimit) {
  // 10000 open arrays are still accepted and the next one is refused. The size is 1 because the
  // outermost array holds just the array nested in it.
  const std::string ok = std::string(10000, '[') + std::string(10000, ']');
  EXPECT_EQ(parseJSON(ok).size(), 1u);
  const std::string deep = std::string(10001, '[') + std::string(10001, ']');
  try {
    parseJSON(deep);
    ADD_FAILURE();
  } catch (const Error& e) {
    EXPECT_STREQ(e.what(), "invalid character '[' exceeded max depth");
  }
}

}  // namespace
}  // namespace vandu::base
