// The sync of the service's skills release: manifest and archive from the fake API, checked
// before anything is installed; hard failures told apart from soft ones.
#include <filesystem>

#include "base/crypto.hpp"
#include "base/error.hpp"
#include "base/text.hpp"
#include "skills/remote_sync.hpp"
#include "skills/skill_tree.hpp"
#include "support/bench.hpp"

namespace vandu::skills {
namespace {

using bench::FakeAPI;
using bench::Reply;
using bench::TempDir;
using bench::fileExists;
using bench::readFile;
using bench::writeFile;
using nlohmann::json;

// One archive entry: "f" file, "d" folder, "l" symbolic link, "h" hard link, "p" fifo. A file
// with `size` holds that many bytes "a" instead of `data` (made by the script, not passed in).
struct Entry {
  std::string name;
  std::string type = "f";
  // The bytes of a file, or the target of a symbolic or hard link.
  std::string data{};
  // Zero means that data is used, so an empty file is one with neither.
  std::uint64_t size = 0;
};

// A .tar.gz made by Python's tarfile, which writes names (../x, links) exactly as given.
std::string makeTgz(const TempDir& dir, const std::vector<Entry>& entries) {
  // The entries go to the script as a JSON file, so no name has to pass through a command line.
  json spec = json::array();
  for (const auto& e : entries) {
    // Pairs that each begin with a string become one JSON object here, not a list of lists.
    spec.push_back({{"name", e.name}, {"type", e.type}, {"data", e.data}, {"size", e.size}});
  }
  // The file names are fixed, so a second call with the same folder overwrites the first archive.
  // The bytes are returned for that reason, not the path.
  writeFile(dir.path("spec.json"), spec.dump());
  const char* script = R"PY(
import io, json, sys, tarfile
spec = json.load(open(sys.argv[1]))
with tarfile.open(sys.argv[2], "w:gz", format=tarfile.GNU_FORMAT, compresslevel=1) as t:
    for e in spec:
        i = tarfile.TarInfo(e["name"])
        data = b"a" * e["size"] if e["size"] else e["data"].encode()
        if e["type"] == "f":
            i.size = len(data)
            t.addfile(i, io.BytesIO(data))
            continue
        i.type = {"d": tarfile.DIRTYPE, "l": tarfile.SYMTYPE, "h": tarfile.LNKTYPE, "p": tarfile.FIFOTYPE}[e["type"]]
        i.linkname = e["data"]
        t.addfile(i)
)PY";
  writeFile(dir.path("mk.py"), script);
  auto r = bench::runProgram("python3", {dir.path("mk.py"), dir.path("spec.json"), dir.path("out.tgz")});
  // Throws because a fatal test assertion works only in a function returning void; the exception
  // fails the test that called.
  if (r.exitCode != 0) throw std::runtime_error(r.describe());
  return readFile(dir.path("out.tgz"));
}

// Computes the hash a manifest should carry from bytes in memory, through the same hashSkillTree
// and without touching the disk. Files are visited in the order given.
std::string treeHash(std::vector<std::pair<std::string, std::string>> files) {
  return hashSkillTree([files](const TreeVisitor& v) {
    for (const auto& [rel, data] : files) v(rel, data);
  });
}

// Every test starts with a valid release on the fake API and nothing installed. Archives are built
// in work, apart from home, so that checks on home see only what the sync did.
struct RemoteSync : ::testing::Test {
  FakeAPI api;
  TempDir home;
  TempDir work;
  std::string dest = home.path(".openclaw/skills");
  // These hashes belong to the file contents packed in SetUp. Changing a text in one place only
  // turns every good release into a hash mismatch.
  std::string alpha = treeHash({{"SKILL.md", "alpha v2"}});
  std::string beta = treeHash({{"SKILL.md", "beta"}, {"scripts/run.sh", "echo hi"}});
  std::string tgz;

  void SetUp() override {
    // The archive mixes forms that must all be accepted: a leading ./, a folder with an entry of
    // its own (beta), and folders that appear only in file paths (alpha, beta/scripts).
    tgz = makeTgz(work, {{"./alpha/SKILL.md", "f", "alpha v2"},
                         {"beta", "d"},
                         {"beta/SKILL.md", "f", "beta"},
                         {"beta/scripts/run.sh", "f", "echo hi"},
                         {"extra/SKILL.md", "f", "not in the manifest"}});
    serve(tgz, base::sha256Hex(tgz), {{"alpha", alpha}, {"beta", beta}});
  }

  // Serves an archive of `entries` as the release of the one skill alpha.
  void serveArchive(const std::vector<Entry>& entries) {
    const std::string archive = makeTgz(work, entries);
    // The archive's hash is always right here, so a failure comes from its entries and not from
    // the digest check.
    serve(archive, base::sha256Hex(archive), {{"alpha", alpha}});
  }

  // The archive and its hash are separate arguments so that a test can make them disagree. A later
  // call replaces the replies of an earlier one.
  void serve(const std::string& archive, const std::string& sha, std::vector<std::pair<std::string, std::string>> skills,
             const std::string& tarball = "skills.tgz") {
    json list = json::array();
    for (const auto& [n, h] : skills) list.push_back({{"name", n}, {"sha256", h}});
    // The tarball name is relative: skills.tgz resolved against /skills/manifest.json gives
    // /skills/skills.tgz, the path served below.
    api.on("GET", "/skills/manifest.json", 200,
           json{{"schema", 1}, {"version", "3.0.0"}, {"tarball", tarball}, {"tarball_sha256", sha}, {"skills", list}});
    api.on("GET", "/skills/skills.tgz", Reply{200, archive, "application/gzip"});
  }

  std::vector<SkillSyncResult> sync() { return SyncRemoteSkills(std::chrono::seconds(60), api.url(), home.path(), dest); }

  // The error of a failing sync and whether it is hard.
  std::pair<std::string, bool> failure() {
    // Catches SkillSyncError alone; an exception of another type escapes and fails the test.
    try {
      sync();
    } catch (const SkillSyncError& e) {
      // The cause is looked up through the exception being handled, so this has to happen inside
      // the handler; outside it std::current_exception is null.
      return {e.what(), findError<hardFailError>(std::current_exception()) != nullptr};
    }
    // A sync that succeeds by mistake fails both checks of a caller that expects a hard error.
    return {"no error", false};
  }
};

TEST_F(RemoteSync, InstallsVerifiedSkillsThenShortcutsWhenCurrent) {
  auto results = sync();
  // Results follow the order of the manifest, alpha before beta; tests below index them on that
  // basis.
  ASSERT_EQ(results.size(), 2u);
  EXPECT_EQ(results[0].Action, "installed");
  EXPECT_EQ(results[1].Action, "installed");
  EXPECT_EQ(readFile(dest + "/beta/scripts/run.sh"), "echo hi");
  EXPECT_FALSE(fileExists(dest + "/extra"));  // not named by the manifest
  EXPECT_EQ(loadSkillVersions(home.path(".vandu/skill-versions.json")).skills["beta"], beta);
  const auto sent = api.last("GET", "/skills/manifest.json");
  EXPECT_EQ(sent.header("user-agent"), "vandu-cli");
  // The release is fetched without the user's credentials.
  EXPECT_FALSE(sent.hasHeader("authorization"));

  // Forgets the recorded requests but keeps the replies, so the count below covers the second sync
  // alone.
  api.clear();
  for (const auto& r : sync()) {
    EXPECT_EQ(r.Action, "up-to-date");
    // The manifest's hash already equals that of the folder on disk, which is why the archive is
    // not needed.
    EXPECT_EQ(r.LocalHash, r.NewHash);
  }
  EXPECT_EQ(api.count("GET", "/skills/skills.tgz"), 0u);  // no download when all is current
}

TEST_F(RemoteSync, EditedSkillsAreSkippedWhileOthersUpdate) {
  // alpha as an earlier release left it (recorded), beta edited by the user.
  writeFile(dest + "/alpha/SKILL.md", "alpha v1");
  writeFile(dest + "/beta/SKILL.md", "my beta");
  skillVersions v;
  v.skills["alpha"] = hashOnDiskSkill(dest + "/alpha");
  // This text equals neither the folder's hash nor the release's, so beta counts as edited. For
  // alpha the record is the folder's real hash, which makes it an unedited older tree.
  v.skills["beta"] = "recorded-before-the-edit";
  saveSkillVersions(home.path(".vandu/skill-versions.json"), v);
  auto results = sync();
  EXPECT_EQ(results[0].Action, "updated");
  EXPECT_EQ(results[1].Action, "skipped-locally-edited");
  EXPECT_EQ(readFile(dest + "/alpha/SKILL.md"), "alpha v2");
  EXPECT_EQ(readFile(dest + "/beta/SKILL.md"), "my beta");
}

// A hard failure means that the caller must not fall back to the built-in skills. Each case spoils
// one thing and expects an error before any folder or record is written.
TEST_F(RemoteSync, IntegrityFailuresAreHardAndTouchNothing) {
  struct Case {
    const char* what;
    std::function<void(RemoteSync&)> arrange;
    // Only a part of the message, since the rest can hold hashes or the server's address.
    const char* message;
  } cases[] = {
      {"tampered archive", [](RemoteSync& t) { t.serve(t.tgz + "x", base::sha256Hex(t.tgz), {{"alpha", t.alpha}}); },
       "tarball sha256 mismatch: want="},
      {"tree hash mismatch", [](RemoteSync& t) { t.serve(t.tgz, base::sha256Hex(t.tgz), {{"alpha", t.beta}}); },
       "hash mismatch for skill alpha: manifest="},
      {"upper-case skill hash",
       [](RemoteSync& t) { t.serve(t.tgz, base::sha256Hex(t.tgz), {{"alpha", base::toUpper(t.alpha)}}); },
       "hash mismatch for skill alpha"},
      {"missing skill", [](RemoteSync& t) { t.serve(t.tgz, base::sha256Hex(t.tgz), {{"gamma", t.alpha}}); },
       "manifest references \"gamma\" but it's missing from tarball"},
      {"path escape",
       [](RemoteSync& t) {
         // The first .. leads from a back to the staging folder, the second one above it. A sound
         // alpha comes first, so a sync that installed while unpacking would be caught.
         auto bad = makeTgz(t.work, {{"alpha/SKILL.md", "f", "alpha v2"}, {"a/../../x", "f", "x"}});
         t.serve(bad, base::sha256Hex(bad), {{"alpha", t.alpha}});
       },
       "tar path escapes staging dir: a/../../x"},
      {"symlink",
       [](RemoteSync& t) {
         // Links are refused by their type, wherever they point.
         auto bad = makeTgz(t.work, {{"alpha/SKILL.md", "f", "alpha v2"}, {"alpha/link", "l", "/etc/passwd"}});
         t.serve(bad, base::sha256Hex(bad), {{"alpha", t.alpha}});
       },
       "tar entry alpha/link is a symlink/hardlink — not allowed in skill bundles"},
      {"fifo",
       [](RemoteSync& t) {
         // 54 is the character code of '6', the type flag of a fifo in a tar header.
         auto bad = makeTgz(t.work, {{"alpha/SKILL.md", "f", "alpha v2"}, {"alpha/pipe", "p"}});
         t.serve(bad, base::sha256Hex(bad), {{"alpha", t.alpha}});
       },
       "tar entry alpha/pipe has unsupported type 54"},
      {"schema",
       [](RemoteSync& t) {
         // The schema field is left out and reads as 0. The extra braces make skills a list
         // holding one object.
         t.api.on("GET", "/skills/manifest.json", 200,
                  json{{"version", "1"}, {"tarball_sha256", "x"}, {"skills", {{{"name", "a"}, {"sha256", "b"}}}}});
       },
       "manifest schema 0 not supported by this CLI (expected 1) — upgrade vandu"},
      {"entry without hash",
       [](RemoteSync& t) {
         // The tarball hash is no real one either, but the entry is refused before it matters.
         t.api.on("GET", "/skills/manifest.json", 200,
                  json{{"schema", 1}, {"version", "1"}, {"tarball_sha256", "x"}, {"skills", {{{"name", "a"}}}}});
       },
       "manifest entry missing name or sha256: {Name:a SHA256:}"},
      {"not JSON", [](RemoteSync& t) { t.api.on("GET", "/skills/manifest.json", 200, "<html>"); },
       "parse manifest at "},
      {"leading parent", [](RemoteSync& t) { t.serveArchive({{"alpha/SKILL.md", "f", "alpha v2"}, {"../x", "f", "x"}}); },
       "tar path escapes staging dir: ../x"},
      {"hard link",
       [](RemoteSync& t) { t.serveArchive({{"alpha/SKILL.md", "f", "alpha v2"}, {"alpha/hl", "h", "alpha/SKILL.md"}}); },
       "tar entry alpha/hl is a symlink/hardlink — not allowed in skill bundles"},
      {"file over 8 MiB by its header",
       [](RemoteSync& t) { t.serveArchive({{"alpha/SKILL.md", "f", "alpha v2"}, {"alpha/big", "f", "", kTarFileCap + 1}}); },
       "tar entry alpha/big exceeds per-file cap (8388609 bytes > 8388608)"},
      // Names from the manifest become folder names: anything but one path component is refused
      // before a byte is downloaded, naming the entry.
      {"manifest name ../x", [](RemoteSync& t) { t.serve(t.tgz, base::sha256Hex(t.tgz), {{"alpha", t.alpha}, {"../x", t.alpha}}); },
       "manifest entry {Name:../x SHA256:"},
      {"manifest name a/b", [](RemoteSync& t) { t.serve(t.tgz, base::sha256Hex(t.tgz), {{"a/b", t.alpha}}); },
       "manifest entry {Name:a/b SHA256:"},
      {"manifest name .x", [](RemoteSync& t) { t.serve(t.tgz, base::sha256Hex(t.tgz), {{".x", t.alpha}}); },
       "manifest entry {Name:.x SHA256:"},
  };
  // The cases share one home without any cleaning between them. That works because each must leave
  // no trace, which the checks below confirm after every case.
  for (const auto& c : cases) {
    RemoteSync& t = *this;
    c.arrange(t);
    auto [message, hard] = failure();
    EXPECT_THAT(message, ::testing::HasSubstr(c.message)) << c.what;
    EXPECT_TRUE(hard) << c.what;
    // Where ../x would land if it were taken from the skills folder.
    EXPECT_FALSE(fileExists(home.path(".openclaw/x"))) << c.what;
    EXPECT_FALSE(fileExists(work.path("x"))) << c.what;
    EXPECT_FALSE(fileExists(dest + "/alpha")) << c.what;
    // A record left by a failed sync would also make a later missing manifest count as hard.
    EXPECT_FALSE(fileExists(home.path(".vandu/skill-versions.json"))) << c.what;
  }
}

TEST_F(RemoteSync, UpperCaseArchiveHashIsAcceptedAndPathsAreCleaned) {
  // Cleaned, this path is alpha/SKILL.md. A .. is accepted as long as the path never climbs above
  // the staging folder, unlike a/../../x.
  auto ok = makeTgz(work, {{"alpha/../alpha/SKILL.md", "f", "alpha v2"}});
  // The archive's hash is compared without regard to case, while an upper-case skill hash in the
  // manifest is a mismatch.
  serve(ok, base::toUpper(base::sha256Hex(ok)), {{"alpha", alpha}});
  EXPECT_EQ(sync()[0].Action, "installed");
  EXPECT_EQ(readFile(dest + "/alpha/SKILL.md"), "alpha v2");
}

TEST_F(RemoteSync, AMissingManifestIsHardOnlyAfterEarlierSyncs) {
  // Nothing has been synced into this home yet, so there is no versions file and the built-in
  // skills may stand in.
  api.on("GET", "/skills/manifest.json", 404, R"({"error":"not found"})");
  auto [soft, hard] = failure();
  EXPECT_THAT(soft, ::testing::HasSubstr("(no prior syncs; falling back to embedded)"));
  EXPECT_FALSE(hard);

  skillVersions v;
  // Any recorded skill counts as an earlier sync, whichever sync recorded it.
  v.skills["vandu-zip"] = "h";  // written by the built-in sync
  saveSkillVersions(home.path(".vandu/skill-versions.json"), v);
  auto [message, hard2] = failure();
  EXPECT_THAT(message, ::testing::HasSubstr("but skills were previously synced — refusing to fall back"));
  EXPECT_TRUE(hard2);

  // The record from above is still there, yet a server error stays soft: unlike a 404, it does not
  // say that the release is gone.
  api.on("GET", "/skills/manifest.json", 500, R"({})");
  auto [server, hard3] = failure();
  EXPECT_THAT(server, ::testing::HasSubstr("manifest HTTP 500 at "));
  EXPECT_FALSE(hard3);
}

TEST_F(RemoteSync, TheCompressedCapIsThirtyTwoMebibytes) {
  // Exactly at the cap the download is taken (and then fails as an archive, softly); one byte
  // more is refused as too big before its hash or content is looked at.
  std::string blob(kTarballCap, 'z');
  serve(blob, base::sha256Hex(blob), {{"alpha", alpha}});
  // A run of z is not a gzip stream, so the blob passes the size and hash checks and fails on
  // unpacking.
  auto [atCap, hardAtCap] = failure();
  EXPECT_FALSE(hardAtCap) << atCap;
  EXPECT_THAT(atCap, ::testing::Not(::testing::HasSubstr("compressed cap")));
  blob.push_back('z');
  // The hash is computed anew for the longer blob, so its size is the only thing wrong with it.
  serve(blob, base::sha256Hex(blob), {{"alpha", alpha}});
  auto [over, hardOver] = failure();
  EXPECT_EQ(over, "tarball exceeds 33554432 bytes (compressed cap)");
  EXPECT_TRUE(hardOver);
}

TEST_F(RemoteSync, AllFilesTogetherAreCappedByTheirHeaders) {
  // 33 files of 8 MiB: each within the per-file cap, together one file over 256 MiB.
  std::vector<Entry> entries{{"alpha/SKILL.md", "f", "alpha v2"}};
  // 32 of these files make 268435456 bytes, exactly the cap, and the 33rd takes the total over it.
  // Being one repeated byte they compress to a tiny part of that, so the compressed cap is not met
  // first.
  for (int i = 0; i < 33; ++i) entries.push_back({"filler/f" + std::to_string(i), "f", "", kTarFileCap});
  serveArchive(entries);
  auto [message, hard] = failure();
  EXPECT_EQ(message, "tar bundle exceeds total decompressed cap (268435456 bytes)");
  EXPECT_TRUE(hard);
  EXPECT_FALSE(fileExists(dest + "/alpha"));
}

TEST_F(RemoteSync, AVersionsFileNamingAPathOutsideTheSkillsIsNeverFollowed) {
  const std::string victim = home.path(".openclaw/victim");
  writeFile(victim + "/SKILL.md", "keep me");
  skillVersions v;
  // The recorded hash is the folder's real one, so it would pass as an unedited orphan and be
  // removed if the name were followed.
  v.skills["../victim"] = hashOnDiskSkill(victim);
  saveSkillVersions(home.path(".vandu/skill-versions.json"), v);
  auto results = sync();
  ASSERT_EQ(results.size(), 2u);
  EXPECT_EQ(readFile(victim + "/SKILL.md"), "keep me");
  // The entry is neither acted on nor dropped from the record.
  EXPECT_EQ(loadSkillVersions(home.path(".vandu/skill-versions.json")).skills.count("../victim"), 1u);
}

TEST_F(RemoteSync, PlainHTTPIsTakenOnlyFromThisMachine) {
  // Searches from the end, because the first colon belongs to the scheme.
  const std::string port = api.url().substr(api.url().rfind(':') + 1);
  // Only loopback hosts may use plain HTTP; a private network address is refused like a public
  // name. The scheme is matched without regard to case, and ftp is refused even on this machine.
  struct Case {
    std::string base;
    bool refused;
  } cases[] = {
      {"http://10.255.255.1:9", true},       // would hang on connect, were it tried
      {"http://skills.example.com", true},
      {"ftp://127.0.0.1:" + port, true},
      {"http://localhost:" + port, false},
      {"http://127.0.0.1:" + port, false},
      {"HTTP://127.0.0.1:" + port, false},
  };
  for (const auto& c : cases) {
    // Each case starts as a first run, without the folders or the record that an accepted address
    // before it left behind.
    std::filesystem::remove_all(dest);
    std::filesystem::remove_all(home.path(".vandu"));
    api.clear();
    try {
      auto results = SyncRemoteSkills(std::chrono::seconds(60), c.base, home.path(), dest);
      EXPECT_FALSE(c.refused) << c.base;
      EXPECT_EQ(results.size(), 2u) << c.base;
    } catch (const SkillSyncError& e) {
      // For an address that should have been accepted, the error's text is printed to show what
      // went wrong.
      EXPECT_TRUE(c.refused) << c.base << ": " << e.what();
      EXPECT_EQ(std::string(e.what()), "refusing plain-HTTP skills release from " + c.base);
      EXPECT_EQ(findError<hardFailError>(std::current_exception()), nullptr) << c.base;  // soft: falls back
    }
    // A refused address must not cause a request at all. The ftp case points at the fake API's own
    // port, so an attempt over HTTP would be counted here.
    EXPECT_EQ(api.count("GET", "/skills/manifest.json"), c.refused ? 0u : 1u) << c.base;
  }
}

TEST(RemoteSyncURLs, JoinAndResolveLikeURLReferences) {
  // The base keeps its path, and the slashes on both sides of the joint become one.
  EXPECT_EQ(joinURL("https://h.example/base/", "/skills/manifest.json"), "https://h.example/base/skills/manifest.json");
  EXPECT_EQ(joinURL("https://h.example", "skills/manifest.json"), "https://h.example/skills/manifest.json");
  const std::string m = "https://h.example/skills/manifest.json";
  // A relative name replaces what follows the last slash of the manifest's path, a leading slash
  // replaces the whole path, and a full URL replaces the host as well.
  EXPECT_EQ(resolveURL(m, "skills.tgz"), "https://h.example/skills/skills.tgz");
  EXPECT_EQ(resolveURL(m, "/dl/s.tgz"), "https://h.example/dl/s.tgz");
  EXPECT_EQ(resolveURL(m, "https://cdn.example/s.tgz"), "https://cdn.example/s.tgz");
  // An empty reference resolves to the manifest's own address.
  EXPECT_EQ(resolveURL(m, ""), m);
}

// A gzip stream cut inside its trailer makes libarchive fail without a message of its own: the
// refusal still reads as one.
TEST_F(RemoteSync, AnArchiveCutInsideItsGzipTrailerIsRefusedWithAMessage) {
  // The trailer is eight bytes, a checksum and then the length, four bytes each. Cutting 1 leaves
  // the length incomplete, 4 removes it, and 8 removes both; the compressed data itself stays
  // whole.
  for (size_t cut : {1, 4, 8}) {
    SCOPED_TRACE(cut);
    writeFile(work.path("cut.tgz"), tgz.substr(0, tgz.size() - cut));
    try {
      // Called directly, since in a full sync the hash check would refuse the shortened archive
      // first.
      extractTarGz(work.path("cut.tgz"), work.path("out"));
      // Not fatal, so the remaining cuts are still tried.
      ADD_FAILURE() << "extracted";
    } catch (const Error& e) {
      EXPECT_THAT(e.what(), ::testing::StartsWith("gzip: "));
      // The prefix alone would satisfy the check above; there has to be some text after it.
      EXPECT_GT(std::string(e.what()).size(), std::string("gzip: ").size());
    }
  }
}

}  // namespace
}  // namespace vandu::skills
