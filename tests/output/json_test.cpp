#include "base/json.hpp"
#include "output/json.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <optional>
#include <vector>

#include "output/io.hpp"
#include "output/json_list.hpp"

namespace vandu::output {
namespace {

struct Item {
  std::string zname;
  std::optional<std::vector<std::string>> tags;
  std::vector<std::string> empty;
  double score = 0;
};
VANDU_JSON_RECORD(Item, field(&Item::zname, "zname"), field(&Item::tags, "tags"), field(&Item::empty, "empty"),
                  field(&Item::score, "score"));
VANDU_JSON_CODEC(Item)

TEST(PrintJSON, RecordsInFieldOrderTreesSortedHTMLSafe) {
  CapturedIO cap;
  PrintJSON(cap.io(), Item{"<a&b>", std::nullopt, {}, 3000.0});
  EXPECT_EQ(cap.out(),
            "{\n"
            "  \"zname\": \"\\u003ca\\u0026b\\u003e\",\n"
            "  \"tags\": null,\n"
            "  \"empty\": [],\n"
            "  \"score\": 3000\n"
            "}\n");
  CapturedIO cap2;
  PrintJSON(cap2.io(), nlohmann::json{{"b", 1}, {"a", {1.5, nullptr}}});
  EXPECT_EQ(cap2.out(), "{\n  \"a\": [\n    1.5,\n    null\n  ],\n  \"b\": 1\n}\n");
}

TEST(PrintJSON, EncodingFailurePrintsNothingAndFails) {
  CapturedIO cap;
  try {
    PrintJSON(cap.io(), std::vector<double>{1, std::nan("")});
    ADD_FAILURE() << "no error";
  } catch (const vandu::Error& e) {
    EXPECT_EQ(std::string(e.what()).rfind("Error formatting JSON: ", 0), 0u) << e.what();
  }
  EXPECT_EQ(cap.out(), "");
}

// A C1 control character (U+009B is a one-character ESC [) reaches a terminal as a \u escape, like
// the C0 ones; a pipe gets the encoder's bytes. Other characters above U+007F stay as they are.
TEST(PrintJSON, EscapesC1OnATerminalOnly) {
  const std::string text = "a\xc2\x9b" "2J\xc2\x9d" "0;t\xc2\x80\xc2\x9f \xc2\xa0\xc3\xa9\xe2\x80\xa8";
  const std::string escaped = "a\\u009b2J\\u009d0;t\\u0080\\u009f \xc2\xa0\xc3\xa9\\u2028";
  const std::string piped = "a\xc2\x9b" "2J\xc2\x9d" "0;t\xc2\x80\xc2\x9f \xc2\xa0\xc3\xa9\\u2028";
  for (bool terminal : {true, false}) {
    SCOPED_TRACE(terminal);
    const std::string want = "\"" + (terminal ? escaped : piped) + "\"";
    CapturedIO single("", {terminal, false});
    PrintJSON(single.io(), nlohmann::json{{text, text}});
    EXPECT_EQ(single.out(), "{\n  " + want + ": " + want + "\n}\n");
    CapturedIO raw("", {terminal, false});
    PrintRawJSON(raw.io(), nlohmann::json::array({text}).dump());
    EXPECT_EQ(raw.out(), "[\n  " + want + "\n]\n");
    CapturedIO list("", {terminal, false});
    JSONListPrinter<std::string> printer(list.io());
    printer.add(text);
    printer.print();
    EXPECT_EQ(list.out(), "[\n  " + want + "\n]\n");
  }
}

// Built item by item, a list prints the bytes PrintJSON prints for the whole vector: empty, one
// item, and one of several megabytes whose text is kept in many chunks.
TEST(JSONListPrinter, PrintsWhatPrintJSONPrintsForTheWholeList) {
  for (std::size_t count : {std::size_t{0}, std::size_t{1}, std::size_t{3000}}) {
    std::vector<Item> items;
    for (std::size_t i = 0; i < count; ++i) {
      items.push_back(Item{"item-" + std::to_string(i) + std::string(1500, 'x') + "<&>",
                           i % 2 ? std::optional<std::vector<std::string>>{{"a", "\xe2\x80\xa8"}} : std::nullopt,
                           {},
                           i * 0.5});
    }
    CapturedIO whole;
    PrintJSON(whole.io(), items);
    CapturedIO built;
    JSONListPrinter<Item> list;
    for (const Item& item : items) list.add(item);
    list.print();
    if (count == 3000) {
      ASSERT_GT(whole.out().size(), std::size_t{4} << 20);
    }
    EXPECT_EQ(built.out(), whole.out()) << count << " items";
  }
}

// The list's text is held as each line's difference from the same line of the item before:
// items that repeat long stretches of the one before, lines that grow, shrink, become empty or
// are new, and items with more or fewer lines than the one before all come back byte for byte.
TEST(JSONListPrinter, ItemsThatDifferFromTheOneBeforeInEveryWayComeBackWhole) {
  std::vector<nlohmann::json> items;
  for (int i = 0; i < 400; ++i) {
    nlohmann::json item = nlohmann::json::object();
    for (int k = 0; k < 12; ++k) item["same" + std::to_string(k)] = "the same value";
    item["grows"] = std::string(static_cast<std::size_t>(i % 7) * 5, 'g') + std::to_string(i);
    item["prefix"] = i % 3 ? "instance-1" : "instance-10";
    item["empty"] = i % 4 ? "" : "not empty";
    if (i % 5 == 0) item["sometimes"] = nlohmann::json::array({1, "two", nullptr});
    item["list"] = nlohmann::json::array();
    for (int k = 0; k < i % 9; ++k) item["list"].push_back("entry");
    items.push_back(i % 50 == 7 ? nlohmann::json(nullptr) : item);
  }
  CapturedIO whole;
  PrintJSON(whole.io(), items);
  CapturedIO built;
  JSONListPrinter<nlohmann::json> list(built.io());
  for (const auto& item : items) list.add(item);
  list.print();
  EXPECT_EQ(built.out(), whole.out());
}

TEST(PrintRawJSON, ReindentsSortsOrPassesThrough) {
  struct Case {
    std::string input, want;
  };
  const Case cases[] = {
      {R"({"b":1,"a":{"y":true,"x":"<"}})",
       "{\n  \"a\": {\n    \"x\": \"\\u003c\",\n    \"y\": true\n  },\n  \"b\": 1\n}\n"},
      {"[1.0, 1e21, 12345678901234567890]", "[\n  1,\n  1e+21,\n  12345678901234567000\n]\n"},
      {"[]", "[]\n"},
      {"<html><body>502 Bad Gateway</body></html>", "<html><body>502 Bad Gateway</body></html>\n"},
      {"{\"a\":1} trailing", "{\"a\":1} trailing\n"},
      {"", "\n"},
  };
  for (const auto& c : cases) {
    CapturedIO cap;
    PrintRawJSON(cap.io(), c.input);
    EXPECT_EQ(cap.out(), c.want) << c.input;
  }
  // Not JSON, shown on a terminal: control characters go.
  CapturedIO tty("", {true, true}, false);
  PrintRawJSON(tty.io(), "oops\x1b[2J\r\n");
  EXPECT_EQ(tty.out(), "oops[2J\n\n");
}

}  // namespace
}  // namespace vandu::output
