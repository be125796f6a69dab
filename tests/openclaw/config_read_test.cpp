// The one reader of openclaw.json: what each kind of file reads as, and the errors the checks,
// the claim and the web-chat client show for a file they cannot use.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "base/error.hpp"
#include "openclaw/config_file.hpp"
#include "support/temp_home.hpp"

namespace vandu::openclaw {
namespace {

// Runs the readers and the tree edit of openclaw.json against real files in a temporary home. A
// table sends each kind of content through the throwing reader, which takes a label and a null
// policy, and then through the quiet reader, which answers with an optional. The later tests cover
// the size limit, a file without read permission, and an edit that must leave the bytes alone
// unless its mutator reports a change.
struct openclawReadCase {
  const char* name;
  std::optional<std::string> bytes;  // none: no file
  // Passed to the throwing reader only; the quiet reader takes no such policy.
  NullDocument null;
  std::string wantError;  // "" when the read succeeds; "<path>" stands for the file's path
  nlohmann::json wantTree;
};

TEST(OpenclawJsonReaderTest, ReadsAnObjectAndNamesWhatIsWrongOtherwise) {
  const std::string cannot = ": json: cannot unmarshal ";
  const std::string intoMap = " into Go value of type map[string]interface {}";
  const openclawReadCase cases[] = {
      {"object", R"({"gateway":{"port":3100}})", NullDocument::Refused, "", {{"gateway", {{"port", 3100}}}}},
      {"missing", std::nullopt, NullDocument::Refused, "read L: open <path>: no such file or directory", {}},
      {"not JSON", "{\"gateway\":", NullDocument::Refused, "parse L: ", {}},
      {"array", "[1]", NullDocument::Refused, "parse L" + cannot + "array" + intoMap, {}},
      {"string", "\"x\"", NullDocument::Refused, "parse L" + cannot + "string" + intoMap, {}},
      {"number", "12", NullDocument::Refused, "parse L" + cannot + "number" + intoMap, {}},
      {"bool", "true", NullDocument::Refused, "parse L" + cannot + "bool" + intoMap, {}},
      {"null refused", "null", NullDocument::Refused, "parse L" + cannot + "null" + intoMap, {}},
      {"null as empty", "null", NullDocument::ReadsAsEmpty, "", nlohmann::json::object()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    bench::TempHome home;
    const std::string path = openclawJsonPath(home.path());
    EXPECT_EQ(path, home.path(".openclaw/openclaw.json"));
    if (c.bytes) bench::writeFile(path, *c.bytes, 0600);
    std::string want = c.wantError;
    // The temporary home is known only at run time, so the table holds a placeholder; 6 is the
    // length of "<path>".
    if (auto at = want.find("<path>"); at != std::string::npos) want.replace(at, 6, path);
    try {
      nlohmann::json tree = readOpenclawJsonAt(path, "L", c.null);
      // Without this check, a case that expects an error would pass when the read succeeds.
      EXPECT_EQ(want, "") << "read succeeded";
      EXPECT_EQ(tree, c.wantTree);
    } catch (const Error& e) {
      // An empty want would match the empty prefix of any message below, so an unexpected error
      // has to stop here.
      ASSERT_NE(want, "") << e.what();
      // A parse error goes on with the parser's own words.
      EXPECT_EQ(std::string(e.what()).substr(0, want.size()), want);
      if (std::string(c.name) != "not JSON") {
        EXPECT_EQ(std::string(e.what()), want);
      }
    }
    // The silent reader gives the object or nothing, never an error.
    auto quiet = tryReadOpenclawJson(home.path());
    // A null file gives nothing here even in the "null as empty" case, whose wantError is also
    // empty, hence the second condition.
    if (c.wantError.empty() && c.null == NullDocument::Refused) {
      ASSERT_TRUE(quiet.has_value());
      EXPECT_EQ(*quiet, c.wantTree);
    } else {
      EXPECT_FALSE(quiet.has_value());
    }
  }
}

TEST(OpenclawJsonReaderTest, QuietReaderRefusesAnOversizedOrUnreadableFile) {
  bench::TempHome home;
  const std::string path = openclawJsonPath(home.path());
  const std::string doc = R"({"channels":{"telegram":{"enabled":true}}})";
  bench::writeFile(path, doc, 0600);
  // The limit is inclusive: a file of exactly that many bytes is read, and a limit one byte lower
  // refuses it.
  EXPECT_TRUE(tryReadOpenclawJson(home.path(), doc.size()).has_value());
  EXPECT_FALSE(tryReadOpenclawJson(home.path(), doc.size() - 1).has_value());
  EXPECT_EQ(tryReadOpenclawJsonText(home.path()), std::optional<std::string>(doc));
  EXPECT_EQ(readOpenclawJsonText(home.path()), doc);
  // Root ignores permission bits, so mode 0 would not make the file unreadable for it.
  if (::geteuid() != 0) {
    ASSERT_EQ(::chmod(path.c_str(), 0), 0);
    EXPECT_FALSE(tryReadOpenclawJson(home.path()).has_value());
    EXPECT_THROW(readOpenclawJsonText(home.path()), Error);
  }
}

// The tree edit writes only what the mutator changed, through the one writer.
TEST(OpenclawJsonReaderTest, TreeEditWritesOnlyAChange) {
  bench::TempHome home;
  const std::string path = openclawJsonPath(home.path());
  bench::writeFile(path, R"({"b":1,"a":{"x":true}})", 0600);
  // The input is compact with "b" before "a", so any rewrite, even of an unchanged tree, would
  // show in the bytes.
  EXPECT_FALSE(editOpenclawJsonTree(path, "L", [](nlohmann::json&) { return false; }));
  EXPECT_EQ(bench::readFile(path), R"({"b":1,"a":{"x":true}})");
  EXPECT_TRUE(editOpenclawJsonTree(path, "L", [](nlohmann::json& tree) {
    tree["c"] = "<new>";
    return true;
  }));
  EXPECT_EQ(bench::readFile(path), "{\n  \"a\": {\n    \"x\": true\n  },\n  \"b\": 1,\n  \"c\": \"\\u003cnew\\u003e\"\n}\n");
  bench::writeFile(path, "[]", 0600);
  try {
    // The mutator reports a change, so only a refusal before writing can leave "[]" in place.
    editOpenclawJsonTree(path, "openclaw.json", [](nlohmann::json&) { return true; });
    ADD_FAILURE() << "an array must be refused";
  } catch (const Error& e) {
    EXPECT_STREQ(e.what(), "parse openclaw.json: json: cannot unmarshal array into Go value of type map[string]interface {}");
  }
  EXPECT_EQ(bench::readFile(path), "[]");
}

}  // namespace
}  // namespace vandu::openclaw
