// The merge of a claim's credentials into openclaw.json.
#include "lifecycle/claim_merge.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/error.hpp"
#include "support/temp_home.hpp"

namespace vandu::lifecycle {
namespace {

using nlohmann::json;
using Fields = std::vector<std::string>;

// The token, key and URL here equal those in current(), so merging this manifest into an unedited
// current() must change nothing. Change a value on one side only and every test in this suite
// starts from a difference it did not ask for.
ClaimManifest manifest() {
  ClaimManifest m;
  m.InstanceID = "inst-1";
  m.GatewayToken = "gt-new";
  m.APIKey = "ak-new";
  m.BaseURL = "https://api.example/ai";
  return m;
}

// A file that already holds everything the manifest brings.
json current() {
  // The provider openai carries the same base URL as the manifest but its own key, "ok", which no
  // expected change list mentions. The port, telegram, the model list and plugins are bystanders
  // that the merge has to carry through.
  return json::parse(R"({
    "gateway": {"auth": {"token": "gt-new"}, "port": 3000},
    "channels": {"vanduchat": {"enabled": true, "webhookToken": "gt-new"}, "telegram": {"x": 1}},
    "models": {"providers": {
      "vandu": {"apiKey": "ak-new", "baseUrl": "https://api.example/ai", "models": [{"id": "m"}]},
      "openai": {"apiKey": "ok", "baseUrl": "https://api.example/ai"}}},
    "plugins": {"entries": {"p": {"enabled": true}}}
  })");
}

// The tree is parsed from the file after the merge, so it shows what reached the disk.
struct Merged {
  ChangeProfile profile;
  json tree;
};

// The caller owns the folder, so the file can still be inspected after the return. The file starts
// at 0644 so that a later check for 0600 proves the merge set the mode.
Merged mergeFile(const bench::TempDir& dir, const json& tree) {
  const std::string path = dir.path("openclaw.json");
  bench::writeFile(path, tree.dump(2), 0644);
  Merged out;
  out.profile = mergeOpenclawJSON(path, manifest());
  out.tree = json::parse(bench::readFile(path));
  return out;
}

// The lists are compared as vectors, so order and count matter as well as names. A container the
// merge has to make is reported before what goes into it: without "gateway" the list is "gateway",
// "gateway.auth", "gateway.auth.token".
TEST(ClaimMerge, ChangedPathsInTableOrder) {
  struct Case {
    std::string name;
    std::function<void(json&)> edit;
    Fields want;
  };
  // Only some gaps are filled. A missing gateway or models tree is made, and a missing webhook
  // token is added to an existing vanduchat channel, but a missing channel stays missing. The
  // openai base URL is replaced only where one is present and not empty.
  const std::vector<Case> cases = {
      {"nothing to do", [](json&) {}, {}},
      {"no gateway", [](json& t) { t.erase("gateway"); }, {"gateway", "gateway.auth", "gateway.auth.token"}},
      {"gateway not an object", [](json& t) { t["gateway"] = "x"; }, {"gateway", "gateway.auth", "gateway.auth.token"}},
      {"token a number", [](json& t) { t["gateway"]["auth"]["token"] = 5; }, {"gateway.auth.token"}},
      {"no models", [](json& t) { t.erase("models"); }, {"models", "models.providers"}},
      {"webhook token missing", [](json& t) { t["channels"]["vanduchat"].erase("webhookToken"); },
       {"channels.vanduchat.webhookToken"}},
      {"no web-chat channel", [](json& t) { t["channels"].erase("vanduchat"); }, {}},
      {"only the service key", [](json& t) { t["models"]["providers"]["vandu"]["apiKey"] = "ak-old"; },
       {"models.providers.vandu.apiKey"}},
      {"every credential",
       [](json& t) {
         // Five stale values give five paths, in the order gateway, channel, vandu key, vandu URL,
         // openai URL.
         t["gateway"]["auth"]["token"] = "old";
         t["channels"]["vanduchat"]["webhookToken"] = "old";
         t["models"]["providers"]["vandu"]["apiKey"] = "old";
         t["models"]["providers"]["vandu"]["baseUrl"] = "old";
         t["models"]["providers"]["openai"]["baseUrl"] = "old";
       },
       {"gateway.auth.token", "channels.vanduchat.webhookToken", "models.providers.vandu.apiKey",
        "models.providers.vandu.baseUrl", "models.providers.openai.baseUrl"}},
      {"openai without a base URL", [](json& t) { t["models"]["providers"]["openai"].erase("baseUrl"); }, {}},
      {"openai with an empty base URL", [](json& t) { t["models"]["providers"]["openai"]["baseUrl"] = ""; }, {}},
  };
  for (const auto& c : cases) {
    bench::TempDir dir;
    json tree = current();
    // Each case edits a fresh copy in its own folder, so no case sees another's edits.
    c.edit(tree);
    const Merged m = mergeFile(dir, tree);
    EXPECT_EQ(m.profile.ChangedFields, c.want) << c.name;
    EXPECT_EQ(m.profile.Changed, !c.want.empty()) << c.name;
  }
}

TEST(ClaimMerge, WritesValuesAndKeepsEverythingElse) {
  bench::TempDir dir;
  json tree = current();
  tree.erase("gateway");
  tree.erase("models");
  tree["channels"]["vanduchat"].erase("webhookToken");
  // One merge covers three gaps: two erased trees and one erased field.
  const Merged m = mergeFile(dir, tree);
  // Whole-object equality also shows that the erased port is not brought back.
  EXPECT_EQ(m.tree["gateway"], json::parse(R"({"auth":{"token":"gt-new"}})"));
  EXPECT_EQ(m.tree["models"], json::parse(R"({"providers":{}})"));  // no provider is made
  EXPECT_EQ(m.tree["channels"]["vanduchat"]["webhookToken"], "gt-new");
  EXPECT_EQ(m.tree["channels"]["telegram"], current()["channels"]["telegram"]);
  EXPECT_EQ(m.tree["plugins"], current()["plugins"]);
  // Two-space indentation, sorted keys, final newline, mode 0600.
  const std::string text = bench::readFile(dir.path("openclaw.json"));
  // The default json object keeps its keys sorted, so dumping the parsed tree again gives the
  // expected order as well as the layout.
  EXPECT_EQ(text, m.tree.dump(2) + "\n");
  EXPECT_EQ(bench::fileMode(dir.path("openclaw.json")), 0600u);

  // A file without channels gets none.
  bench::TempDir dir2;
  json bare = current();
  bare.erase("channels");
  // The stale token gives the merge a reason to write. Without it the file would be left alone and
  // the check on channels would say nothing about the writer.
  bare["gateway"]["auth"]["token"] = "old";
  EXPECT_FALSE(mergeFile(dir2, bare).tree.contains("channels"));
}

TEST(ClaimMerge, UnchangedFileIsNotTouched) {
  bench::TempDir dir;
  const std::string path = dir.path("openclaw.json");
  const std::string text = current().dump(4);  // not the writer's own layout
  bench::writeFile(path, text, 0644);
  struct stat before {};
  ASSERT_EQ(::stat(path.c_str(), &before), 0);
  const ChangeProfile p = mergeOpenclawJSON(path, manifest());
  EXPECT_FALSE(p.Changed);
  EXPECT_TRUE(p.ChangedFields.empty());
  struct stat after {};
  ASSERT_EQ(::stat(path.c_str(), &after), 0);
  EXPECT_EQ(bench::readFile(path), text);
  // A new inode would reveal a replacement by rename; the time below would reveal a rewrite in
  // place with the same bytes.
  EXPECT_EQ(after.st_ino, before.st_ino);
  EXPECT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);
  // The mode is tightened only as part of a write, so an unchanged file keeps 0644.
  EXPECT_EQ(bench::fileMode(path), 0644u);
}

TEST(ClaimMerge, EmptyManifestTokenIsWrittenAsGiven) {
  bench::TempDir dir;
  const std::string path = dir.path("openclaw.json");
  bench::writeFile(path, current().dump(), 0600);
  ClaimManifest m = manifest();
  m.GatewayToken = "";
  const ChangeProfile p = mergeOpenclawJSON(path, m);
  // An empty token is a value like any other: "" differs from "gt-new" in both places, so both
  // paths are reported.
  EXPECT_EQ(p.ChangedFields, (Fields{"gateway.auth.token", "channels.vanduchat.webhookToken"}));
  EXPECT_EQ(json::parse(bench::readFile(path))["gateway"]["auth"]["token"], "");
}

// The braces fill Changed and ChangedFields in that order. The answer is true only for a real
// change whose paths are all the vandu provider's key or base URL. One other path turns it false,
// even a parent such as "models.providers", and so does an empty change.
TEST(ClaimMerge, ReloadOrWatcher) {
  EXPECT_TRUE(onlyHotReloadable({true, {"models.providers.vandu.apiKey"}}));
  EXPECT_TRUE(onlyHotReloadable({true, {"models.providers.vandu.apiKey", "models.providers.vandu.baseUrl"}}));
  EXPECT_FALSE(onlyHotReloadable({true, {"models.providers.vandu.apiKey", "gateway.auth.token"}}));
  EXPECT_FALSE(onlyHotReloadable({true, {"channels.vanduchat.webhookToken"}}));
  EXPECT_FALSE(onlyHotReloadable({true, {"models", "models.providers"}}));
  EXPECT_FALSE(onlyHotReloadable({true, {"models.providers.openai.baseUrl"}}));
  EXPECT_FALSE(onlyHotReloadable({false, {}}));
}

TEST(ClaimMerge, Errors) {
  bench::TempDir dir;
  const std::string path = dir.path("openclaw.json");
  // Runs the merge again on each call and returns its message, or "" if nothing was thrown. Only
  // Error is caught, so an exception of an unrelated type fails the test.
  const auto error = [&] {
    try {
      mergeOpenclawJSON(path, manifest());
    } catch (const Error& e) {
      return std::string(e.what());
    }
    return std::string();
  };
  // This has to run before the loop, which creates the file. rfind with position 0 tests for a
  // prefix.
  EXPECT_EQ(error().rfind("read openclaw.json: open " + path + ": no such file", 0), 0u) << error();
  // The first and last texts are valid JSON but not objects, and they fail in the same way as the
  // malformed one.
  for (const char* bad : {"[]", "{not json", "\"text\""}) {
    bench::writeFile(path, bad, 0600);
    const std::string e = error();
    EXPECT_EQ(e.rfind("parse openclaw.json: ", 0), 0u) << bad << ": " << e;
    EXPECT_EQ(bench::readFile(path), bad);
  }
}

}  // namespace
}  // namespace vandu::lifecycle
