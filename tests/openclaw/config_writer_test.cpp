// The change-aware writer: untouched files keep inode, time stamps and mode; rewrites carry the
// runtime sections, go through the lock, a private temporary file and a rename.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <memory>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/error.hpp"
#include "base/fs.hpp"
#include "openclaw/config.hpp"
#include "openclaw/config_file.hpp"
#include "openclaw/config_writer.hpp"
#include "support/temp_home.hpp"

namespace vandu::openclaw {
namespace {

using nlohmann::json;

// A home folder with just the three .vandu files. openclaw.json and its folder are missing until
// write() or put() makes them, so a test chooses whether the writer meets no file, its own output
// or a foreign tree.
struct Instance {
  bench::TempHome home;
  Instance() {
    home.write(".vandu/domain", "abc.inst.example.net\n");
    home.write(".vandu/api-key", "K\n");
    home.write(".vandu/gateway-token", "T\n");
  }
  std::string file() const { return openclawJsonPath(home.path()); }
  // The parameters are read afresh on each call, so what the input reader takes from the present
  // openclaw.json, such as extra allow-list ids, reaches the document being written. True means
  // the file was written.
  bool write() const { return WriteOpenclawConfigIfChanged(home.path(), ReadOpenclawConfigParams(home.path())); }
  json doc() const { return json::parse(bench::readFile(file())); }
  // Puts `tree` into the file as another writer (OpenClaw, an editor) would, with `mode`.
  void put(const json& tree, mode_t mode = 0644, int indent = 4) const {
    // The default indent of 4 differs from the writer's two spaces, so a file put here differs in
    // bytes even when its values agree.
    bench::writeFile(file(), tree.dump(indent), mode);
  }
};

// Each field shows a different kind of touch: a new inode a replacement by rename, a new mtime a
// write in place, a new mode a chmod.
struct Stamp {
  ino_t inode;
  timespec mtime;
  mode_t mode;
  bool operator==(const Stamp& o) const {
    return inode == o.inode && mtime.tv_sec == o.mtime.tv_sec && mtime.tv_nsec == o.mtime.tv_nsec && mode == o.mode;
  }
};

Stamp stamp(const std::string& path) {
  struct stat st {};
  // EXPECT rather than ASSERT, because ASSERT can only be used in a function returning void. After
  // a failed stat the zeroed struct gives an all-zero stamp.
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  // The mask drops the file type bits, so the mode compares directly with values like 0600.
  return {st.st_ino, st.st_mtim, static_cast<mode_t>(st.st_mode & 07777)};
}

// Sets the file's times into the past, so a rewrite within the same clock tick still shows.
void age(const std::string& path) {
  // The first entry is the access time, the second the modification time, both in 2001.
  timespec times[2] = {{1000000000, 0}, {1000000000, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
}

std::vector<std::string> folderEntries(const std::string& dir) {
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(dir)) names.push_back(e.path().filename().string());
  // directory_iterator gives no fixed order, so the names are sorted before they are compared with
  // a literal list.
  std::sort(names.begin(), names.end());
  return names;
}

TEST(OpenclawConfigWriter, FirstWriteMakesTheFolderAndAPrivateFile) {
  Instance in;
  ASSERT_TRUE(in.write());
  EXPECT_EQ(bench::fileMode(in.home.path(".openclaw")), 0755);
  EXPECT_EQ(bench::fileMode(in.file()), 0600);
  // With no old file there is nothing to carry over, so the bytes are exactly the generator's. The
  // parameters are read after the write here, so this also needs the reader to give the same
  // result with the new file present.
  EXPECT_EQ(bench::readFile(in.file()), GenerateOpenclawConfig(ReadOpenclawConfigParams(in.home.path())));
  // Only the file and its lock's side file: no temporary file is left behind.
  EXPECT_EQ(folderEntries(in.home.path(".openclaw")), (std::vector<std::string>{".openclaw.json.lock", "openclaw.json"}));
  // The lock's side file stays after release and holds no data.
  EXPECT_EQ(bench::readFile(in.home.path(".openclaw/.openclaw.json.lock")), "");
  EXPECT_FALSE(in.write());
}

// Files that hold every generated value are left alone: no write, no chmod.
TEST(OpenclawConfigWriter, FilesHoldingTheDocumentAreUntouched) {
  struct Case {
    std::string name;
    std::function<void(json&)> change;
  };
  // Extra members, another layout and another spelling of the same number are no difference.
  // Neither is anything under plugins.entries, even a telegram entry that is gone or disabled.
  const std::vector<Case> cases = {
      {"reindented with runtime sections", [](json& d) {
         d["meta"] = {{"lastTouchedVersion", "2026.5.7"}};
         d["plugins"]["entries"]["brave"] = {{"enabled", true}};
         d["discovery"]["entries"] = {{"x", 1}};
       }},
      {"extra members at any depth", [](json& d) {
         d["gateway"]["extra"] = true;
         d["channels"]["vanduchat"]["note"] = "kept";
         // Objects inside arrays follow the same rule: an extra member is accepted, while an extra
         // element is not.
         d["models"]["providers"]["vandu"]["models"][0]["extra"] = 1;
         d["wizard"] = {{"done", true}};
       }},
      {"port written as 3000.0", [](json& d) { d["gateway"]["port"] = 3000.0; }},
      {"telegram entry gone from plugins.entries", [](json& d) {
         d["plugins"]["entries"] = {{"brave", {{"enabled", false}}}};
       }},
      {"plugins.entries.telegram disabled", [](json& d) { d["plugins"]["entries"]["telegram"]["enabled"] = false; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Instance in;
    ASSERT_TRUE(in.write());
    json d = in.doc();
    c.change(d);
    in.put(d, 0644);
    age(in.file());
    // Taken after put() and age(), so it holds mode 0644 and the old time. Equality below
    // therefore also shows that the wide mode is not tightened when the values agree.
    const Stamp before = stamp(in.file());
    EXPECT_FALSE(in.write());
    EXPECT_FALSE(in.write());
    EXPECT_EQ(stamp(in.file()), before);
  }
}

// Files that differ in a generated value are rewritten with the one generated value.
TEST(OpenclawConfigWriter, DifferingFilesAreRewritten) {
  struct Case {
    std::string name;
    std::function<void(json&)> change;
  };
  // Arrays must match in length and order, a string never stands for a number, and a missing or
  // null member counts as different.
  const std::vector<Case> cases = {
      {"port as a string", [](json& d) { d["gateway"]["port"] = "3000"; }},
      {"a second trusted proxy", [](json& d) { d["gateway"]["trustedProxies"].push_back("10.0.0.9"); }},
      {"array elements reordered", [](json& d) {
         d["plugins"]["allow"] = {"telegram", "vanduchat", "duckduckgo"};
       }},
      {"a generated member missing", [](json& d) { d["hooks"].erase("internal"); }},
      {"null in place of an object", [](json& d) { d["session"] = nullptr; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Instance in;
    ASSERT_TRUE(in.write());
    json d = in.doc();
    c.change(d);
    in.put(d, 0644);
    age(in.file());
    const Stamp before = stamp(in.file());
    EXPECT_TRUE(in.write());
    // The rename puts a new file in place of the old one, hence the new inode.
    EXPECT_NE(stamp(in.file()).inode, before.inode);
    EXPECT_EQ(stamp(in.file()).mode, 0600);
    json after = in.doc();
    EXPECT_EQ(after["gateway"]["trustedProxies"], json({"10.10.10.1"}));
    EXPECT_EQ(after["gateway"]["port"], 3000);
    EXPECT_FALSE(in.write()) << "a rewritten file is left alone the next time";
  }
}

TEST(OpenclawConfigWriter, RewriteKeepsTheRuntimeSections) {
  Instance in;
  // Mixes the sections to be kept (meta, plugins.entries, discovery.entries) with neighbours that
  // must go back to the generated value or vanish.
  json old = {
      {"meta", {{"lastTouchedAt", "2026-05-01T00:00:00Z"}, {"n", 1.5}}},
      {"plugins", {{"entries", {{"brave", {{"enabled", true}, {"config", {{"k", "v"}}}}}}}, {"allow", {"x"}}}},
      {"discovery", {{"entries", {{"peer", {{"host", "10.0.0.2"}}}}}, {"mdns", {{"mode", "on"}}}}},
      {"gateway", {{"port", 4000}, {"custom", true}}},
      {"stale", {{"dropped", true}}},
  };
  in.put(old);
  ASSERT_TRUE(in.write());
  json d = in.doc();
  EXPECT_EQ(d["meta"], old["meta"]);
  // The old entries replace the generated ones whole and are not merged: only brave is left
  // afterwards.
  EXPECT_EQ(d["plugins"]["entries"], old["plugins"]["entries"]);
  EXPECT_EQ(d["discovery"]["entries"], old["discovery"]["entries"]);
  // Only the entries member of discovery is carried over; its neighbour mdns goes from "on" back
  // to the generated "off".
  EXPECT_EQ(d["discovery"]["mdns"], json({{"mode", "off"}}));
  EXPECT_EQ(d["gateway"]["port"], 3000);
  EXPECT_FALSE(d["gateway"].contains("custom"));
  EXPECT_FALSE(d.contains("stale"));
  // The old allow-list's extra id is carried by the input reader.
  EXPECT_EQ(d["plugins"]["allow"], json({"vanduchat", "telegram", "duckduckgo", "x"}));
  // The written form is the document's own: sorted, two-space indented, no final line feed.
  EXPECT_EQ(bench::readFile(in.file()), renderOpenclawJson(d));
  EXPECT_FALSE(in.write());
}

TEST(OpenclawConfigWriter, ModeIsPrivateOrTheStricterExistingOne) {
  struct Case {
    mode_t existing;
    mode_t want;
  };
  // Each row fits existing & 0600: 0640 gives 0600 and 0400 stays 0400. Even the read-only file
  // can be replaced, as a rename needs write permission on the folder, not on the file.
  for (const auto& c : std::vector<Case>{{0644, 0600}, {0666, 0600}, {0600, 0600}, {0400, 0400}, {0640, 0600}}) {
    // The trace prints the mode in decimal, so 0644 appears as 420.
    SCOPED_TRACE(c.existing);
    Instance in;
    // Port 1 differs from the generated 3000, which forces a rewrite in every row.
    in.put(json{{"gateway", {{"port", 1}}}}, c.existing);
    ASSERT_TRUE(in.write());
    EXPECT_EQ(bench::fileMode(in.file()), c.want);
  }
}

TEST(OpenclawConfigWriter, BrokenOldFilesAreReplacedWhole) {
  // The first and last are not JSON at all; the middle two are valid JSON but not objects. None
  // has sections to carry over, so the plain generated document is expected.
  for (const std::string old : {"{not json", "[1,2]", "\"text\"", ""}) {
    SCOPED_TRACE(old);
    Instance in;
    bench::writeFile(in.file(), old, 0644);
    ASSERT_TRUE(in.write());
    EXPECT_EQ(bench::readFile(in.file()), GenerateOpenclawConfig(ReadOpenclawConfigParams(in.home.path())));
  }
}

TEST(OpenclawConfigWriter, FolderThatCannotBeMadeIsReported) {
  Instance in;
  // A regular file takes the folder's name, so mkdir must fail.
  in.home.write(".openclaw", "a file in the way");
  try {
    in.write();
    ADD_FAILURE() << "no error";
  } catch (const Error& e) {
    EXPECT_TRUE(std::string(e.what()).starts_with("create directory: mkdir ")) << e.what();
  }
}

// The writer waits for the lock of the file; a holder keeps it from writing until released.
TEST(OpenclawJsonFile, WriterWaitsForTheLock) {
  Instance in;
  // The lock's side file lives in this folder, so the folder has to exist before the lock is
  // taken.
  bench::makeDirs(in.home.path(".openclaw"));
  // Held through a pointer so that reset() can release it at a chosen moment. The lock has to
  // exclude another thread of the same process, which a per-process fcntl record lock would not
  // do.
  auto held = std::make_unique<base::FileLock>(openclawJsonLockPath(in.file()));
  std::atomic<bool> done{false};
  std::thread writer([&] {
    in.write();
    done = true;
  });
  // Gives the writer time to reach the lock. If the thread starts late, the checks below still
  // pass but prove less.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  // EXPECT lets the test go on after a failure; an early return would destroy a thread that was
  // never joined and end the process.
  EXPECT_FALSE(done.load());
  EXPECT_FALSE(bench::fileExists(in.file()));
  // Must come before join(), which would otherwise wait forever for a writer that waits for this
  // lock.
  held.reset();
  writer.join();
  EXPECT_TRUE(done.load());
  EXPECT_TRUE(bench::fileExists(in.file()));
}

// Concurrent read-modify-write cycles lose no change.
TEST(OpenclawJsonFile, ConcurrentEditsAreSerialised) {
  bench::TempDir dir;
  const std::string path = dir.path("openclaw.json");
  constexpr int kWriters = 16;
  constexpr int kEach = 10;
  std::vector<std::thread> threads;
  for (int w = 0; w < kWriters; ++w) {
    threads.emplace_back([&, w] {
      for (int i = 0; i < kEach; ++i) {
        updateOpenclawJson(path, [&](const std::optional<std::string>& cur) -> std::optional<std::string> {
          // The first caller to get the lock finds no file and starts the list; later ones build
          // on what the previous holder wrote.
          json d = cur ? json::parse(*cur) : json::object({{"ids", json::array()}});
          // Each id is unique since i stays below 100: writer 3 at step 7 adds 307. The text thus
          // differs on each call and is always written.
          d["ids"].push_back(w * 100 + i);
          return d.dump();
        });
      }
    });
  }
  for (auto& t : threads) t.join();
  json d = json::parse(bench::readFile(path));
  // Two edits starting from the same old text would lose an id, leaving fewer than 16 * 10 = 160.
  EXPECT_EQ(d["ids"].size(), static_cast<std::size_t>(kWriters * kEach));
  EXPECT_EQ(folderEntries(dir.path()), (std::vector<std::string>{".openclaw.json.lock", "openclaw.json"}));
}

TEST(OpenclawJsonFile, SameBytesOrNoAnswerLeaveTheFileAlone) {
  bench::TempDir dir;
  const std::string path = dir.path("openclaw.json");
  bench::writeFile(path, "{}", 0644);
  age(path);
  const Stamp before = stamp(path);
  // Returning the text unchanged and returning nullopt both mean no write and give false.
  EXPECT_FALSE(updateOpenclawJson(path, [](const std::optional<std::string>& cur) { return cur; }));
  EXPECT_FALSE(updateOpenclawJson(path, [](const std::optional<std::string>&) { return std::nullopt; }));
  EXPECT_EQ(stamp(path), before);
  // An edit that fails writes nothing.
  EXPECT_THROW(updateOpenclawJson(path, [](const std::optional<std::string>&) -> std::optional<std::string> {
                 throw Error("no");
               }),
               Error);
  EXPECT_EQ(stamp(path), before);
}

TEST(OpenclawConfigCompare, SubsetEquality) {
  struct Case {
    std::string existing, generated;
    bool want;
  };
  // A missing member is not the same as null, and values of different kinds never match. In the
  // last row the integer exceeds 64 bits, so it is parsed as a double, the same one as 1e21.
  const std::vector<Case> cases = {
      {R"({"a":1,"b":{"c":[1,{"d":2,"x":0}]},"z":null})", R"({"b":{"c":[1,{"d":2}]},"a":1})", true},
      {R"({"a":3000.0})", R"({"a":3000})", true},
      {R"({"a":3000})", R"({"a":3000.0})", true},
      {R"({"a":"3000"})", R"({"a":3000})", false},
      {R"({"a":[1,2,3]})", R"({"a":[1,2]})", false},
      {R"({"a":[2,1]})", R"({"a":[1,2]})", false},
      {R"({"a":null})", R"({"a":null})", true},
      {R"({})", R"({"a":null})", false},
      {R"({"a":false})", R"({"a":null})", false},
      {R"({"a":0})", R"({"a":false})", false},
      {R"({"a":{}})", R"({"a":[]})", false},
      {R"([{"a":1,"b":2}])", R"([{"a":1}])", true},
      {R"(1e21)", R"(1000000000000000000000)", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(openclawConfigsEquivalent(c.existing, c.generated), c.want) << c.existing << " ⊇ " << c.generated;
  }
  // Text that cannot be parsed gives an answer, not an exception: identical texts count as equal.
  EXPECT_TRUE(openclawConfigsEquivalent("not json", "not json"));
  EXPECT_FALSE(openclawConfigsEquivalent("not json", "{}"));
}

TEST(OpenclawConfigCompare, CopyPath) {
  struct Case {
    std::string source, destination;
    std::vector<std::string> path;
    std::string want;
  };
  // The value at the path replaces the target's whole, so u is gone while its neighbour k stays.
  // Missing objects on the way are created. If the source lacks the path, or the path is empty,
  // the target stays as it was.
  const std::vector<Case> cases = {
      {R"({"meta":{"a":1}})", R"({"x":1})", {"meta"}, R"({"meta":{"a":1},"x":1})"},
      {R"({"meta":5})", R"({"meta":{"b":1}})", {"meta"}, R"({"meta":5})"},
      {R"({"p":{"e":{"t":1}}})", R"({"p":{"e":{"u":2},"k":3}})", {"p", "e"}, R"({"p":{"e":{"t":1},"k":3}})"},
      {R"({"p":{"e":{"t":1}}})", R"({})", {"p", "e"}, R"({"p":{"e":{"t":1}}})"},
      {R"({"p":{"k":1}})", R"({"p":{"e":2}})", {"p", "e"}, R"({"p":{"e":2}})"},
      {R"({"p":1})", R"({"p":{"e":2}})", {"p", "e"}, R"({"p":{"e":2}})"},
      {R"([1])", R"({"a":1})", {"a"}, R"({"a":1})"},
      {R"({"a":1})", R"({"a":2})", {}, R"({"a":2})"},
  };
  for (const auto& c : cases) {
    json dst = json::parse(c.destination);
    copyPath(json::parse(c.source), dst, c.path);
    EXPECT_EQ(dst, json::parse(c.want)) << c.source << " → " << c.destination;
  }
}

}  // namespace
}  // namespace vandu::openclaw
