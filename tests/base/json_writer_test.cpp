// The JSON writer against outputs of Go's encoding/json: number forms, escapes, invalid UTF-8,
// nested empties, key order, indentation.
#include <cmath>
#include <limits>

#include <gtest/gtest.h>

#include "base/error.hpp"
#include "base/json.hpp"

namespace vandu::base {
namespace {

using nlohmann::json;

// Compares the JSON writer's output byte for byte with fixed text, for scalars, strings, keys and
// nested trees, compact and indented. Most tests build a tree and pass it to toJSONText; one
// drives JsonWriter call by call, and the last ones check the helpers that turn numbers into text
// and back. Options are given per call: HTML escaping is on unless switched off, indentation is
// off unless asked for. Values with no JSON form must end in an Error rather than in some text.
struct FloatCase {
  double value;
  const char* go;  // strconv/json output of Go for the same float64
};

// The output is the shortest digits that read back as the same double, so 0.1 + 0.2 shows its
// 0.30000000000000004. Magnitudes from 1e-6 up to, but not including, 1e21 are written plainly,
// others with an exponent: 1e20 is spelled out and 1e21 is not. A negative exponent has no padding
// zero (1e-7), a positive one keeps its plus sign, and negative zero keeps its minus.
TEST(JsonWriterTest, FloatsInGoForm) {
  const FloatCase cases[] = {
      {1.0, "1"},
      {3000.0, "3000"},
      {-1.5, "-1.5"},
      {0.1, "0.1"},
      {0.1 + 0.2, "0.30000000000000004"},
      {100.0, "100"},
      {123456789.125, "123456789.125"},
      {1e20, "100000000000000000000"},
      {123456789012345680000.0, "123456789012345680000"},
      {1e21, "1e+21"},
      {-1e21, "-1e+21"},
      {12345678901234567890123.0, "1.2345678901234568e+22"},
      {1e100, "1e+100"},
      {1.7976931348623157e308, "1.7976931348623157e+308"},
      {1e-6, "0.000001"},
      {0.000001234, "0.000001234"},
      {2.5e-5, "0.000025"},
      {1e-7, "1e-7"},
      {1.5e-7, "1.5e-7"},
      {-9.87e-7, "-9.87e-7"},
      {1e-10, "1e-10"},
      {1e-100, "1e-100"},
      {5e-324, "5e-324"},
      {0.0, "0"},
      {-0.0, "-0"},
      {9007199254740993.0, "9007199254740992"},
      {33.333333333333336, "33.333333333333336"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(formatFloat64(c.value), c.go) << "value " << c.go;
    // The same double inside a tree must take the same form, without a trailing .0 to mark it as a
    // float.
    EXPECT_EQ(toJSONText(json(c.value)), c.go);
  }
}

TEST(JsonWriterTest, IntegersStayIntegers) {
  // Written as a subtraction because 9223372036854775808 does not fit a signed 64-bit literal, so
  // the minimum cannot be spelled directly.
  EXPECT_EQ(toJSONText(json(std::int64_t{-9223372036854775807 - 1})), "-9223372036854775808");
  // A detour through double would print 18446744073709551616, one too many.
  EXPECT_EQ(toJSONText(json(std::uint64_t{18446744073709551615u})), "18446744073709551615");
  EXPECT_EQ(toJSONText(std::int64_t{42}), "42");
  EXPECT_EQ(toJSONText(0), "0");
}

TEST(JsonWriterTest, UnencodableFloatsAreErrors) {
  const struct {
    double value;
    const char* text;
  } cases[] = {
      {std::numeric_limits<double>::quiet_NaN(), "json: unsupported value: NaN"},
      {std::numeric_limits<double>::infinity(), "json: unsupported value: +Inf"},
      {-std::numeric_limits<double>::infinity(), "json: unsupported value: -Inf"},
  };
  for (const auto& c : cases) {
    try {
      // The bad value stands second in an array, so the error has to come out of the middle of a
      // nested write.
      toJSONText(json::array({1, c.value}));
      // Reached only when nothing was thrown. It does not end the test, so the remaining values
      // are still tried.
      ADD_FAILURE() << "no error for " << c.text;
    } catch (const Error& e) {
      EXPECT_STREQ(e.what(), c.text);
    }
  }
}

struct EscapeCase {
  // A std::string rather than a char pointer, because one input contains a zero byte and needs an
  // explicit length.
  std::string in;
  const char* html;    // Go with HTML escaping (the default)
  const char* noHtml;  // Go with SetEscapeHTML(false)
};

TEST(JsonWriterTest, StringEscapesLikeGo) {
  const EscapeCase cases[] = {
      {"plain / text", R"("plain / text")", R"("plain / text")"},
      {"<a href=\"x\">&amp;</a>", R"("\u003ca href=\"x\"\u003e\u0026amp;\u003c/a\u003e")",
       R"("<a href=\"x\">&amp;</a>")"},
      {"back\\slash", R"("back\\slash")", R"("back\\slash")"},
      {"\b\f\n\r\t", R"("\b\f\n\r\t")", R"("\b\f\n\r\t")"},
      {std::string("\x00\x01\x1f", 3), R"("\u0000\u0001\u001f")", R"("\u0000\u0001\u001f")"},
      {"\x7f", "\"\x7f\"", "\"\x7f\""},
      {"line\xE2\x80\xA8sep\xE2\x80\xA9", R"("line\u2028sep\u2029")", R"("line\u2028sep\u2029")"},
      {"é✓😀", "\"é✓😀\"", "\"é✓😀\""},
      {"\xEF\xBF\xBD", "\"\xEF\xBF\xBD\"", "\"\xEF\xBF\xBD\""},  // a real U+FFFD stays as bytes
      {"a\xFF" "b", R"("a\ufffdb")", R"("a\ufffdb")"},
      {"\xE2\x82", R"("\ufffd\ufffd")", R"("\ufffd\ufffd")"},            // cut sequence
      {"\xED\xA0\x80", R"("\ufffd\ufffd\ufffd")", R"("\ufffd\ufffd\ufffd")"},  // surrogate
      {"\xC0\xAF", R"("\ufffd\ufffd")", R"("\ufffd\ufffd")"},            // overlong
      {"\xF4\x90\x80\x80", R"("\ufffd\ufffd\ufffd\ufffd")", R"("\ufffd\ufffd\ufffd\ufffd")"},
      {"ok\xE2\x82\xAC\xE2", "\"ok\xE2\x82\xAC\\ufffd\"", "\"ok\xE2\x82\xAC\\ufffd\""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(toJSONText(c.in), c.html) << c.html;
    EXPECT_EQ(toJSONText(c.in, {.escapeHTML = false}), c.noHtml) << c.noHtml;
  }
}

TEST(JsonWriterTest, KeysAreEscapedToo) {
  // A braced list of pairs that start with a string builds an object, so this is {"<k>": 1} and
  // not a nested array.
  json j = {{"<k>", 1}};
  EXPECT_EQ(toJSONText(j), R"({"\u003ck\u003e":1})");
  EXPECT_EQ(toJSONText(j, {.escapeHTML = false}), R"({"<k>":1})");
}

// Plain text goes out in runs of many bytes at once: a byte that needs an escape (or a UTF-8
// check) is found wherever it stands in the run, and keys and strings of any length, at any
// depth, come out as the byte-by-byte rules give them.
TEST(JsonWriterTest, RunsOfPlainTextEndAtEveryEscapeWhateverTheirLength) {
  struct Special {
    // The two outputs are fragments without the surrounding quotes, to be set between plain text.
    std::string in, html, noHtml;
  };
  // Includes bytes that come out unchanged, such as 0x7F and a valid two-byte character, since a
  // run must also pass over those without losing or doubling anything.
  const Special specials[] = {
      {"\"", R"(\")", R"(\")"},          {"\\", R"(\\)", R"(\\)"},
      {"\n", R"(\n)", R"(\n)"},          {std::string(1, '\x01'), R"(\u0001)", R"(\u0001)"},
      {"<", R"(\u003c)", "<"},            {">", R"(\u003e)", ">"},
      {"&", R"(\u0026)", "&"},            {"\x7f", "\x7f", "\x7f"},
      {"\xC3\xA9", "\xC3\xA9", "\xC3\xA9"}, {"\xFF", R"(\ufffd)", R"(\ufffd)"},
      {"\xE2\x80\xA8", R"(\u2028)", R"(\u2028)"},
  };
  // The length is also the offset of the special byte. The values lie just below, at and above 16
  // and 32, and up to 256, where code that works in blocks is most likely to go wrong; 0 puts the
  // special byte first and makes the plain string empty.
  for (std::size_t length : {0, 1, 14, 15, 16, 17, 31, 32, 33, 253, 254, 255, 256, 400}) {
    for (const auto& sp : specials) {
      const std::string plain(length, 'a');
      // The closing z shows that plain copying resumes correctly after the escape.
      const std::string in = plain + sp.in + "z";
      SCOPED_TRACE(std::to_string(length) + " " + sp.html);
      EXPECT_EQ(toJSONText(plain), "\"" + plain + "\"");
      EXPECT_EQ(toJSONText(in), "\"" + plain + sp.html + "z\"");
      EXPECT_EQ(toJSONText(in, {.escapeHTML = false}), "\"" + plain + sp.noHtml + "z\"");
      // The same two texts as keys, which are at least two bytes apart in length and so never
      // collide. At length 0 one of them is the empty key.
      EXPECT_EQ(toJSONText(json{{in, 1}, {plain, 2}}, {.indent = true}),
                plain < in ? "{\n  \"" + plain + "\": 2,\n  \"" + plain + sp.html + "z\": 1\n}"
                           : "{\n  \"" + plain + sp.html + "z\": 1,\n  \"" + plain + "\": 2\n}");
    }
  }
  // Objects and arrays nested deeper than the indentation put out in one piece.
  json deep = 1;
  std::string want = "1";
  // Tree and expected text grow together from the inside out, so depth 40 is the innermost
  // container and depth 1 the outermost. Odd depths are objects and even ones arrays, which makes
  // the two kinds alternate.
  for (int depth = 40; depth > 0; --depth) {
    deep = depth % 2 ? json{{"k", deep}, {"l", nullptr}} : json::array({deep, true});
    // Members stand two spaces per level deep and the closing bracket one level less: 80 and 78
    // spaces at depth 40, 2 and 0 at depth 1.
    const std::string inner(2 * static_cast<std::size_t>(depth), ' ');
    const std::string outer(2 * static_cast<std::size_t>(depth - 1), ' ');
    want = depth % 2 ? "{\n" + inner + "\"k\": " + want + ",\n" + inner + "\"l\": null\n" + outer + "}"
                     : "[\n" + inner + want + ",\n" + inner + "true\n" + outer + "]";
  }
  EXPECT_EQ(toJSONText(deep, {.indent = true}), want);
}

TEST(JsonWriterTest, GenericObjectsPrintKeysInByteOrder) {
  json j = json::object();
  // Inserted out of order on purpose. By bytes, capitals come before the underscore, that before
  // small letters, and é last because its first byte is 0xC3; a prefix such as "a" precedes "aa".
  for (const char* k : {"b", "é", "a", "_", "B", "aa", "A1"}) j[k] = 1;
  EXPECT_EQ(toJSONText(j), R"({"A1":1,"B":1,"_":1,"a":1,"aa":1,"b":1,"é":1})");
}

// Empty objects and arrays stay on one line as {} and [], also when indenting, but still take a
// line of their own as array elements. A scalar at the root gets no indentation or line break.
TEST(JsonWriterTest, IndentedLayoutMatchesMarshalIndent) {
  json j = json::parse(R"({"z":{"e":{},"l":[],"n":null,"deep":[[],[{}],[1,"x"]]},"a":[true,false]})");
  // Go: json.MarshalIndent(v, "", "  ") of the same map[string]any.
  const char* want =
      "{\n"
      "  \"a\": [\n"
      "    true,\n"
      "    false\n"
      "  ],\n"
      "  \"z\": {\n"
      "    \"deep\": [\n"
      "      [],\n"
      "      [\n"
      "        {}\n"
      "      ],\n"
      "      [\n"
      "        1,\n"
      "        \"x\"\n"
      "      ]\n"
      "    ],\n"
      "    \"e\": {},\n"
      "    \"l\": [],\n"
      "    \"n\": null\n"
      "  }\n"
      "}";
  EXPECT_EQ(toJSONText(j, {.indent = true}), want);
  EXPECT_EQ(toJSONText(j), R"({"a":[true,false],"z":{"deep":[[],[{}],[1,"x"]],"e":{},"l":[],"n":null}})");
  EXPECT_EQ(toJSONText(json::object(), {.indent = true}), "{}");
  EXPECT_EQ(toJSONText(json::array(), {.indent = true}), "[]");
  EXPECT_EQ(toJSONText(json(nullptr), {.indent = true}), "null");
}

TEST(JsonWriterTest, OrderedTreesKeepInsertionOrder) {
  nlohmann::ordered_json o;
  o["zeta"] = 1;
  // The inner object sorts its keys when it is built as a generic one, and the ordered tree then
  // keeps the order it receives.
  o["alpha"] = json::object({{"y", 2}, {"x", 1}});  // a generic object inside stays sorted
  EXPECT_EQ(toJSONText(o), R"({"zeta":1,"alpha":{"x":1,"y":2}})");
}

TEST(JsonWriterTest, StreamingWriterBuildsTheSameText) {
  std::string out = "prefix:";
  // The writer appends to the string it is given, so the text already there must survive.
  JsonWriter w(out, {.indent = true});
  w.beginObject();
  // A key is followed by exactly one value, which may be a whole container. The caller supplies no
  // commas, line breaks or colons; the writer places them from the order of the calls.
  w.key("list");
  w.beginArray();
  w.integer(1);
  w.float64(2.5);
  // Takes finished number text and keeps its trailing zero, where float64 would give 12.5.
  w.number("12.50");
  w.endArray();
  w.key("empty");
  w.beginObject();
  w.endObject();
  w.key("s");
  w.string("<>");
  w.endObject();
  EXPECT_EQ(out, "prefix:{\n  \"list\": [\n    1,\n    2.5,\n    12.50\n  ],\n  \"empty\": {},\n  \"s\": \"\\u003c\\u003e\"\n}");
}

// Raw text is not passed through a double, so 1E+400 prints as it stands though no double can hold
// it. What it must satisfy is the JSON number grammar, which allows no leading plus, extra leading
// zero, bare point, blank or hexadecimal form.
TEST(JsonWriterTest, RawNumbersPrintTheirTextAndMustBeValid) {
  json j = json::array({rawNumber("12.50"), rawNumber("-0"), rawNumber("1E+400")});
  EXPECT_EQ(toJSONText(j), "[12.50,-0,1E+400]");
  for (const char* bad : {"", "12.", "+1", "01", "1e", "0x10", "NaN", " 1"}) {
    EXPECT_FALSE(isValidNumberText(bad)) << bad;
    EXPECT_THROW(toJSONText(json::array({rawNumber(bad)})), Error) << bad;
  }
  try {
    toJSONText(json::array({rawNumber("abc")}));
    ADD_FAILURE();
  } catch (const Error& e) {
    // The message quotes the offending text, so the bad literal can be found in a large tree.
    EXPECT_STREQ(e.what(), R"(json: invalid number literal "abc")");
  }
  // Binary data of another kind has no JSON form.
  EXPECT_THROW(toJSONText(json::binary({1, 2, 3})), Error);
}

// Raw numbers, integers and doubles are all read alike. Strings and booleans are not numbers, even
// when the string holds digits.
TEST(JsonWriterTest, NumberHelpersReadEveryNumberKind) {
  EXPECT_EQ(jsonNumberText(rawNumber("12.50")), "12.50");
  EXPECT_EQ(jsonNumberText(json(12)), "12");
  EXPECT_EQ(jsonNumberText(json(1e21)), "1e+21");
  EXPECT_EQ(jsonNumberText(json("12")), std::nullopt);
  EXPECT_EQ(jsonNumberValue(rawNumber("12.50")), 12.5);
  EXPECT_EQ(jsonNumberValue(json(3)), 3.0);
  EXPECT_EQ(jsonNumberValue(json(true)), std::nullopt);
  EXPECT_TRUE(isJsonNumber(rawNumber("1")));
  EXPECT_FALSE(isJsonNumber(json("1")));
}

// Too large and too small are treated differently: 1e400 gives no value, while 1e-400 gives zero.
// 1e-310 is below the normal range but still representable, so it must not be flushed to zero.
TEST(JsonWriterTest, Float64FromTextFollowsParseFloat) {
  EXPECT_EQ(float64FromText("12.50"), 12.5);
  EXPECT_EQ(float64FromText("1e-310"), 1e-310);
  EXPECT_EQ(float64FromText("1e-400"), 0.0);
  // Underflow without an exponent: the only nonzero digit stands more than 300 places after the
  // point.
  EXPECT_EQ(float64FromText("0.0000000000000000000000000000000000000000000000000000000000000000000000"
                            "0000000000000000000000000000000000000000000000000000000000000000000000"
                            "0000000000000000000000000000000000000000000000000000000000000000000000"
                            "0000000000000000000000000000000000000000000000000000000000000000000000"
                            "0000000000000000000000000000000000000000000000000000000000000000000001"),
            0.0);
  // Needs signbit because -0.0 == 0.0 holds, so a plain comparison would not notice a lost sign.
  EXPECT_TRUE(std::signbit(*float64FromText("-1e-400")));
  EXPECT_EQ(float64FromText("1e400"), std::nullopt);
  EXPECT_EQ(float64FromText("-1e400"), std::nullopt);
  // The whole text must be a number; a valid start such as 1.5 is not enough.
  EXPECT_EQ(float64FromText("1.5x"), std::nullopt);
}

}  // namespace
}  // namespace vandu::base
