// The optional sections of a claim manifest, each applier on its own and the run over them.
#include "lifecycle/claim_sections.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/crypto.hpp"
#include "base/error.hpp"
#include "base/proc.hpp"
#include "host/systemd.hpp"
#include "support/fake_api.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_home.hpp"

namespace vandu::lifecycle {
namespace {

using nlohmann::json;

// Returns the message of whatever std::exception fn throws, or "" if it returns normally, so a
// missing error fails a prefix check.
std::string errorOf(const std::function<void()>& fn) {
  try {
    fn();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "";
}

// Seconds and nanoseconds are joined into one number, so 2 s and 5 ns give 2000000005; the result
// needs a 64-bit long. A failed stat gives -1, and two failures would compare equal, so use it
// only on a file known to exist.
long mtimeNanos(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return -1;
  return st.st_mtim.tv_sec * 1'000'000'000L + st.st_mtim.tv_nsec;
}

// The fixture writes no openclaw.json itself. A test that needs one calls writeConfig first, and
// some rely on its absence.
struct SectionsTest : ::testing::Test {
  bench::TempHome home;
  std::string config() const { return home.path(".openclaw/openclaw.json"); }
  void writeConfig(const json& tree) const { home.write(".openclaw/openclaw.json", tree.dump(2), 0600); }
  json readConfig() const { return json::parse(home.read(".openclaw/openclaw.json")); }
};

TEST_F(SectionsTest, ExecApprovalsRewritesTheFileWhole) {
  // The old allowlist and the key "x" are there to disappear: the section does not merge into this
  // file but replaces it.
  home.write(".openclaw/exec-approvals.json", R"({"version":1,"agents":{"*":{"allowlist":[{"pattern":"vandu"}]}},"x":1})");
  ExecApprovalsSection s{"allowlist", {}};
  EXPECT_TRUE(applyExecApprovals(s, home.path()));
  const std::string path = home.path(".openclaw/exec-approvals.json");
  // The one security value goes to three places: the agents "*" and "main", and the defaults. An
  // empty allowlist leaves its key out altogether.
  EXPECT_EQ(bench::readFile(path),
            "{\n  \"agents\": {\n    \"*\": {\n      \"security\": \"allowlist\"\n    },\n    \"main\": {\n"
            "      \"security\": \"allowlist\"\n    }\n  },\n  \"defaults\": {\n    \"security\": \"allowlist\"\n  },\n"
            "  \"version\": 1\n}\n");
  EXPECT_EQ(bench::fileMode(path), 0600u);
  const long before = mtimeNanos(path);
  // The same section again reports no change, and the equal time below shows that the file was not
  // rewritten.
  EXPECT_FALSE(applyExecApprovals(s, home.path()));
  EXPECT_EQ(mtimeNanos(path), before);

  // An empty source is left out of its entry, so "ls *" has a pattern only while "vandu" keeps
  // both fields. The list goes to "*" and not to "main".
  s.Allowlist = {{"ls *", ""}, {"vandu", "service"}};
  EXPECT_TRUE(applyExecApprovals(s, home.path()));
  const json doc = json::parse(bench::readFile(path));
  EXPECT_EQ(doc["agents"]["*"]["allowlist"], json::parse(R"([{"pattern":"ls *"},{"pattern":"vandu","source":"service"}])"));
  EXPECT_FALSE(doc["agents"]["main"].contains("allowlist"));
}

TEST_F(SectionsTest, ExecApprovalsMakesItsFolderPrivate) {
  // An empty security value is no reason to skip the section: the file is made and holds "".
  EXPECT_TRUE(applyExecApprovals({"", {}}, home.path()));
  EXPECT_EQ(bench::fileMode(home.path(".openclaw")), 0700u);
  EXPECT_EQ(json::parse(home.read(".openclaw/exec-approvals.json"))["defaults"]["security"], "");
}

TEST_F(SectionsTest, Telegram) {
  // The port is a bystander; the last line of the test checks that it survived every edit.
  writeConfig(json{{"gateway", {{"port", 3000}}}});
  const std::string before = home.read(".openclaw/openclaw.json");
  // Disabled on a file without channels: the containers made on the way are no change.
  EXPECT_FALSE(applyTelegram({false, "", "", {}}, home.path()));
  EXPECT_EQ(home.read(".openclaw/openclaw.json"), before);

  // The expected subtree has just two keys: the empty bot id adds none, and the URL in the last
  // field does not reach the file.
  EXPECT_TRUE(applyTelegram({true, "123:abc", "", {"https://ignored"}}, home.path()));
  EXPECT_EQ(readConfig()["channels"]["telegram"], json::parse(R"({"bot_token":"123:abc","enabled":true})"));
  EXPECT_FALSE(applyTelegram({true, "123:abc", "", {}}, home.path()));
  // An empty token keeps the one in place; a bot id is added.
  EXPECT_TRUE(applyTelegram({true, "", "42", {}}, home.path()));
  // The token from the first call is still there although this call passed an empty one.
  EXPECT_EQ(readConfig()["channels"]["telegram"], json::parse(R"({"bot_id":"42","bot_token":"123:abc","enabled":true})"));
  EXPECT_EQ(readConfig()["gateway"]["port"], 3000);
}

TEST_F(SectionsTest, VanduAIModels) {
  // No overrides: no change, and the file is not even read.
  EXPECT_FALSE(applyVanduAI({true, {}}, home.path()));

  // "primary" and "keep" have to survive an override that names only the fallback.
  writeConfig(json{{"agents", {{"defaults", {{"model", {{"primary", "p0"}}}, {"keep", 1}}}}}});
  // The leading false does not hold the overrides back. The manifest gives one fallback as a
  // string, and the config stores it as a list, so "m-fb" becomes ["m-fb"].
  EXPECT_TRUE(applyVanduAI({false, {{"fallback", "m-fb"}}}, home.path()));
  EXPECT_EQ(readConfig()["agents"]["defaults"]["model"], json::parse(R"({"fallbacks":["m-fb"],"primary":"p0"})"));
  EXPECT_FALSE(applyVanduAI({false, {{"fallback", "m-fb"}}}, home.path()));

  // Each override has its own place: "primary" goes to model.primary and "sub_agent" to
  // subagents.model. The empty fallback counts as not given, so the list from the earlier call
  // stays.
  EXPECT_TRUE(applyVanduAI({false, {{"primary", "p1"}, {"sub_agent", "s1"}, {"fallback", ""}}}, home.path()));
  const json d = readConfig()["agents"]["defaults"];
  EXPECT_EQ(d["model"]["primary"], "p1");
  EXPECT_EQ(d["model"]["fallbacks"], json::array({"m-fb"}));
  EXPECT_EQ(d["subagents"]["model"], "s1");
  EXPECT_EQ(d["keep"], 1);

  // The current list compares by text: the number 1 equals the wanted "1".
  writeConfig(json{{"agents", {{"defaults", {{"model", {{"fallbacks", {1}}}}}}}}});
  EXPECT_FALSE(applyVanduAI({false, {{"fallback", "1"}}}, home.path()));
  // A bare string is not a list, so it is replaced even though its text equals the wanted entry.
  writeConfig(json{{"agents", {{"defaults", {{"model", {{"fallbacks", "m"}}}}}}}});
  EXPECT_TRUE(applyVanduAI({false, {{"fallback", "m"}}}, home.path()));
}

TEST_F(SectionsTest, Transcription) {
  writeConfig(json::object());
  // Disabling what is absent is no change, so the file keeps its "{}" without gaining a section.
  EXPECT_FALSE(applyTranscription({false, ""}, home.path()));
  EXPECT_EQ(home.read(".openclaw/openclaw.json"), "{}");
  EXPECT_TRUE(applyTranscription({true, "dg"}, home.path()));
  EXPECT_EQ(readConfig()["transcription"], json::parse(R"({"deepgram_key":"dg","enabled":true})"));
  // An empty key means keep the one in place, so nothing differs from the call before.
  EXPECT_FALSE(applyTranscription({true, ""}, home.path()));
  // The section now exists with enabled true, so the same arguments that changed nothing at first
  // do change it here.
  EXPECT_TRUE(applyTranscription({false, ""}, home.path()));
  EXPECT_EQ(readConfig()["transcription"]["enabled"], false);
}

TEST_F(SectionsTest, SubtreeErrorsNameTheFile) {
  // No config has been written yet, so reading fails. Order matters here: the write below turns
  // the same call into a parse error.
  EXPECT_EQ(errorOf([&] { applyTranscription({true, ""}, home.path()); }).rfind("read " + config() + ": ", 0), 0u);
  // Valid JSON with an array at the top is refused like malformed text, and the file is left as it
  // was.
  home.write(".openclaw/openclaw.json", "[1]");
  EXPECT_EQ(errorOf([&] { applyTranscription({true, ""}, home.path()); }).rfind("parse " + config() + ": ", 0), 0u);
  EXPECT_EQ(home.read(".openclaw/openclaw.json"), "[1]");
}

TEST_F(SectionsTest, DevIDPDropIn) {
  const std::string path = home.path(".config/systemd/user/vandu-api.service.d/dev-idp.conf");
  // Both the flag and a URL are needed. With either one missing the call reports no change and
  // makes no drop-in.
  EXPECT_FALSE(applyDevIDP({true, ""}, home.path()));
  EXPECT_FALSE(applyDevIDP({false, "https://idp.example"}, home.path()));
  EXPECT_FALSE(bench::fileExists(path));
  EXPECT_TRUE(applyDevIDP({true, "https://idp.example"}, home.path()));
  // The URL has no character that needs quoting, so the value stands bare.
  EXPECT_EQ(bench::readFile(path), "[Service]\nEnvironment=VANDU_IDP_BASE=https://idp.example\n");
  EXPECT_EQ(bench::fileMode(path), 0644u);
  EXPECT_FALSE(applyDevIDP({true, "https://idp.example"}, home.path()));
}

TEST(UnitEnvironmentLine, QuotesWhatSystemdWouldReadOtherwise) {
  // A plain value stays bare; a blank, percent sign, quote, backslash or control character puts
  // the whole assignment in quotes. The percent sign is doubled because systemd expands
  // specifiers. An unescaped line break would end the setting and let the rest of the value be
  // read as a directive of its own, here ExecStartPre.
  const std::pair<std::string, std::string> cases[] = {
      {"https://idp.example/x?y=1", "Environment=K=https://idp.example/x?y=1"},
      {"a b", "Environment=\"K=a b\""},
      {"100%", "Environment=\"K=100%%\""},
      {"say \"hi\" \\ bye", "Environment=\"K=say \\\"hi\\\" \\\\ bye\""},
      {"x\nExecStartPre=/bin/true", "Environment=\"K=x\\nExecStartPre=/bin/true\""},
      {std::string("\x01\t", 2), "Environment=\"K=\\x01\\t\""},
  };
  for (const auto& [value, want] : cases) {
    EXPECT_EQ(host::unitEnvironmentLine("K", value), want) << value;
    // Whatever the value, the result has to remain a single line of the unit file.
    EXPECT_EQ(host::unitEnvironmentLine("K", value).find('\n'), std::string::npos);
  }
}

TEST_F(SectionsTest, WorkspaceUserMD) {
  const std::string path = home.path(".openclaw/workspace/USER.md");
  // Empty content means there is nothing to place, so no file is made.
  EXPECT_FALSE(applyWorkspace({""}, home.path()));
  EXPECT_FALSE(bench::fileExists(path));
  home.write(".openclaw/workspace/USER.md", "# Ann\n", 0600);
  const long before = mtimeNanos(path);
  // Equal content counts as in place although the mode is 0600; only the write below brings it to
  // 0644.
  EXPECT_FALSE(applyWorkspace({"# Ann\n"}, home.path()));
  EXPECT_EQ(mtimeNanos(path), before);
  EXPECT_TRUE(applyWorkspace({"# Ann!"}, home.path()));
  // The text is written exactly as given, with no final newline added.
  EXPECT_EQ(bench::readFile(path), "# Ann!");
  EXPECT_EQ(bench::fileMode(path), 0644u);
}

TEST(SlicesEqual, ComparesByText) {
  struct Case {
    const char* a;
    const char* b;
    bool want;
  };
  // Elements are turned into text before they are compared: 1000000 becomes "1e+06" and null
  // becomes "<nil>". Length matters too, and a value that is not an array equals no list, even one
  // holding the same text.
  for (const auto& c : std::vector<Case>{{R"(["a"])", R"(["a"])", true},
                                         {R"([1])", R"(["1"])", true},
                                         {R"([1.5, true])", R"(["1.5", "true"])", true},
                                         {R"([1000000])", R"(["1e+06"])", true},
                                         {R"([null])", R"(["<nil>"])", true},
                                         {R"(["a"])", R"(["a", "b"])", false},
                                         {R"(["a"])", R"(["b"])", false},
                                         {R"([])", R"([])", true},
                                         {R"("a")", R"(["a"])", false}}) {
    EXPECT_EQ(slicesEqual(json::parse(c.a), json::parse(c.b)), c.want) << c.a << " vs " << c.b;
  }
}

TEST_F(SectionsTest, RunsPresentSectionsInOrderAndStopsAtTheFirstFailure) {
  writeConfig(json::object());
  ClaimManifest m;
  // The sections are filled in a different order from the one expected below, which is fixed by
  // the run: exec approvals, transcription, workspace.
  m.Workspace = WorkspaceSection{"hello"};
  m.Transcription = TranscriptionSection{false, ""};  // present, changes nothing
  m.ExecApprovals = ExecApprovalsSection{"full", {}};
  std::vector<std::string> steps, events;
  SectionEnv env;
  env.home = home.path();
  // The hook has to call the action and return its result. The action does the section's work, and
  // its result tells the run whether something changed.
  env.timedStep = [&](const std::string& name, const std::function<bool()>& action) {
    steps.push_back(name);
    return action();
  };
  env.logEvent = [&](const std::string& event, const std::string& name) { events.push_back(event + ":" + name); };
  // The result is true when at least one section changed. All three are timed, but only the two
  // that changed are logged.
  EXPECT_TRUE(applyV2Sections(m, env));
  EXPECT_EQ(steps, (std::vector<std::string>{"section_exec_approvals", "section_transcription", "section_workspace"}));
  EXPECT_EQ(events, (std::vector<std::string>{"section_changed:section_exec_approvals", "section_changed:section_workspace"}));

  steps.clear();
  events.clear();
  EXPECT_FALSE(applyV2Sections(m, env));  // everything in place
  // Sections that are already in place still run as steps; it is the events that disappear.
  EXPECT_EQ(steps.size(), 3u);
  EXPECT_TRUE(events.empty());

  // A failing section ends the run; the ones before it keep their writes.
  home.write(".openclaw/openclaw.json", "not json");
  // A new value makes this first section change something before the failure. It has a file of its
  // own, so the broken openclaw.json does not stop it; transcription reads that file and fails.
  m.ExecApprovals = ExecApprovalsSection{"deny", {}};
  steps.clear();
  try {
    applyV2Sections(m, env);
    FAIL() << "no error";
  } catch (const SectionsError& e) {
    // The error carries the news that an earlier section had already changed something, which the
    // lost return value can no longer tell.
    EXPECT_TRUE(e.anyChanged());
    EXPECT_EQ(std::string(e.what()).rfind("parse " + config() + ": ", 0), 0u) << e.what();
  }
  // The failing step is recorded because the hook notes the name before it calls the action. The
  // workspace step is not reached.
  EXPECT_EQ(steps, (std::vector<std::string>{"section_exec_approvals", "section_transcription"}));
  EXPECT_EQ(json::parse(home.read(".openclaw/exec-approvals.json"))["defaults"]["security"], "deny");
}

// ---- Starter kits --------------------------------------------------------------------------------

struct BundleTest : ::testing::Test {
  // Holds the environment and the home that the download reads, so it has to be prepared before a
  // test applies a bundle.
  bench::UserEnv user;
  bench::FakeAPI api{{.https = true}};
  std::string archive;  // a .tgz with one top folder
  std::string sha;

  void SetUp() override {
    // Points certificate checks at the fake API's own authority; without it the HTTPS download
    // would fail.
    user.env.set("SSL_CERT_FILE", api.caFile());
    // The file ends in a newline, but the tests expect the header without it, so the key is
    // trimmed when it is read.
    user.home.write(".vandu/api-key", "instance-key\n", 0600);
    // This folder is removed when SetUp returns, which is why the archive is kept in memory.
    bench::TempDir src;
    bench::writeFile(src.path("kit-1.0/apps/notes/index.html"), "<h1>notes</h1>");
    bench::writeFile(src.path("kit-1.0/README.md"), "kit");
    const std::string tgz = src.path("kit.tgz");
    // With -C the members are named from "kit-1.0" down, which gives the archive a single top
    // folder. The tests then find README.md directly in the bundle's folder, so that level is
    // dropped on extraction.
    auto r = base::run({"tar", "czf", tgz, "-C", src.path(), "kit-1.0"});
    ASSERT_TRUE(r.ok()) << r.err;
    archive = bench::readFile(tgz);
    sha = base::sha256Hex(archive);
    api.on("GET", "/bundles/kit.tgz", bench::Reply{200, archive, "application/gzip"});
  }
  std::string home() const { return user.home.path(); }
  std::string dir() const { return user.home.path(".vandu/bundles/kit"); }
  // Builds a section that matches the served archive. Tests copy it and alter one field or two.
  BundleSection section() const { return {"kit", "1.0", api.url() + "/bundles/kit.tgz", sha, {{"notes", "seed"}}}; }
};

TEST_F(BundleTest, DownloadsExtractsAndMarks) {
  EXPECT_TRUE(applyBundle(section(), home(), api.url()));
  EXPECT_EQ(bench::readFile(dir() + "/apps/notes/index.html"), "<h1>notes</h1>");
  EXPECT_EQ(bench::readFile(dir() + "/README.md"), "kit");
  // The marker holds the checksum of the archive.
  EXPECT_EQ(bench::readFile(dir() + "/.installed"), sha + "\n");
  EXPECT_EQ(bench::fileMode(dir() + "/.installed"), 0644u);
  EXPECT_FALSE(bench::fileExists(dir() + "/.staged.tgz"));
  // The service's own host gets the instance key.
  EXPECT_EQ(api.last("GET", "/bundles/kit.tgz").header("Authorization"), "Bearer instance-key");

  // Installed: nothing more to do.
  EXPECT_FALSE(applyBundle(section(), home(), api.url()));
  // The count is still one, so the second call was settled without a request.
  EXPECT_EQ(api.count("GET", "/bundles/kit.tgz"), 1u);
}

TEST_F(BundleTest, KeyGoesToTheServiceHostOnly) {
  // Only the service URL differs from the test before: its host is no longer the one serving the
  // archive. The download still goes ahead, but without the key.
  EXPECT_TRUE(applyBundle(section(), home(), "https://api.other.example"));
  EXPECT_FALSE(api.last("GET", "/bundles/kit.tgz").hasHeader("Authorization"));
  EXPECT_TRUE(bench::fileExists(dir() + "/README.md"));
}

TEST_F(BundleTest, ExistingFolderIsNotDownloadedAgain) {
  // The folder exists but has no marker, so the bundle does not count as installed.
  user.home.write(".vandu/bundles/kit/own.txt", "mine");
  BundleSection s = section();
  // No archive is fetched, so there is nothing to hash. The value goes into the marker as given,
  // and writing that marker is what makes the call return true.
  s.TarballSHA256 = "another";
  EXPECT_TRUE(applyBundle(s, home(), api.url()));
  EXPECT_EQ(api.count("GET", "/bundles/kit.tgz"), 0u);
  EXPECT_EQ(bench::readFile(dir() + "/.installed"), "another\n");
  EXPECT_EQ(bench::readFile(dir() + "/own.txt"), "mine");
}

TEST_F(BundleTest, RefusalsAndFailures) {
  struct Case {
    std::string name;
    std::function<void(BundleSection&)> edit;
    std::string wantError;  // begins with
  };
  // Each case breaks one field of a good section. The wrong checksum has the length of a real one,
  // so it is the comparison that fails. The http address would not need to answer, as the scheme
  // alone is refused.
  const std::vector<Case> cases = {
      {"checksum", [](BundleSection& s) { s.TarballSHA256 = std::string(64, 'a'); }, "bundle kit sha256 mismatch"},
      {"plain http", [&](BundleSection& s) { s.TarballURL = "http://127.0.0.1:1/kit.tgz"; },
       "bundle kit: tarball_url must be an https URL"},
      {"HTTP 404", [&](BundleSection& s) { s.TarballURL = api.url() + "/missing.tgz"; },
       "download " + api.url() + "/missing.tgz: HTTP 404"},
      {"slug with a path", [](BundleSection& s) { s.Slug = "../evil"; }, R"(invalid bundle slug "../evil")"},
      {"slug upper case", [](BundleSection& s) { s.Slug = "Kit"; }, R"(invalid bundle slug "Kit")"},
  };
  for (const auto& c : cases) {
    BundleSection s = section();
    c.edit(s);
    const std::string e = errorOf([&] { applyBundle(s, home(), api.url()); });
    EXPECT_EQ(e.rfind(c.wantError, 0), 0u) << c.name << ": " << e;
    // Nothing is left behind, so a later claim tries again.
    EXPECT_FALSE(std::filesystem::exists(dir())) << c.name;
    // From .vandu/bundles the slug "../evil" would lead to .vandu/evil, so that folder has to be
    // absent too.
    EXPECT_FALSE(std::filesystem::exists(user.home.path(".vandu/evil"))) << c.name;
  }
  // An empty slug means no bundle: no change and no error, even with a usable URL and checksum.
  EXPECT_FALSE(applyBundle({"", "", api.url() + "/bundles/kit.tgz", sha, {}}, home(), api.url()));
}

TEST_F(BundleTest, AnArchiveThatUnpacksTooLargeIsRefusedBeforeExtraction) {
  // A few hundred bytes that stand for a file of 1.1 GB (a sparse member: all holes).
  bench::TempDir src;
  // 1100M is 1153433600 bytes, just above the limit of 1073741824, and truncate makes the file
  // without filling the disk.
  ASSERT_TRUE(base::run({"truncate", "-s", "1100M", src.path("big.bin")}).ok());
  const std::string tgz = src.path("big.tgz");
  // With --sparse the archive records the hole instead of a long run of zeros.
  auto r = base::run({"tar", "--sparse", "-czf", tgz, "-C", src.path(), "big.bin"});
  ASSERT_TRUE(r.ok()) << r.err;
  const std::string big = bench::readFile(tgz);
  // The archive itself has to be small, so that the refusal can only be about the unpacked size.
  ASSERT_LT(big.size(), 100000u);
  EXPECT_GT(tarGzUnpackedSize(tgz, kBundleUnpackedCap), kBundleUnpackedCap);
  api.on("GET", "/bundles/big.tgz", bench::Reply{200, big, "application/gzip"});
  BundleSection s = section();
  s.TarballURL = api.url() + "/bundles/big.tgz";
  // The checksum is the right one, otherwise the call would stop at the mismatch and not reach the
  // size check.
  s.TarballSHA256 = base::sha256Hex(big);
  EXPECT_EQ(errorOf([&] { applyBundle(s, home(), api.url()); }), "bundle kit unpacks to more than 1073741824 bytes");
  EXPECT_FALSE(std::filesystem::exists(dir()));
  // The ordinary kit adds up to its two files.
  bench::writeFile(src.path("kit.tgz"), archive);
  // The index page has 14 bytes and the README 3, so the sum is 17; folders and tar headers add
  // nothing.
  EXPECT_EQ(tarGzUnpackedSize(src.path("kit.tgz"), kBundleUnpackedCap), 14u + 3u);
}

TEST_F(BundleTest, ArchiveMembersCannotLeaveTheFolder) {
  // A crafted archive with an absolute member and one that climbs out.
  bench::TempDir src;
  const std::string tgz = src.path("evil.tgz");
  const std::string escape = user.home.path("escaped.txt");
  // Python's TarInfo stores names as given, while tar itself would by default strip the leading
  // slash when it creates an archive. The harmless first member shows that one bad name is enough
  // to fail the whole extraction.
  auto r = base::run({"python3", "-c", R"(
import io, sys, tarfile
with tarfile.open(sys.argv[1], "w:gz") as t:
    for name in ["kit/ok.txt", "kit/../../../escaped.txt", sys.argv[2]]:
        data = b"x"
        info = tarfile.TarInfo(name)
        info.size = len(data)
        t.addfile(info, io.BytesIO(data))
)",
                      tgz, "/" + escape.substr(1)});
  ASSERT_TRUE(r.ok()) << r.err;
  const std::string evil = bench::readFile(tgz);
  api.on("GET", "/bundles/evil.tgz", bench::Reply{200, evil, "application/gzip"});
  BundleSection s = section();
  s.TarballURL = api.url() + "/bundles/evil.tgz";
  // Again the checksum matches, so it is the extraction that has to refuse the archive.
  s.TarballSHA256 = base::sha256Hex(evil);
  const std::string e = errorOf([&] { applyBundle(s, home(), api.url()); });
  EXPECT_EQ(e.rfind("extract bundle kit: exit status", 0), 0u) << e;
  // Both bad members aim here once the top folder is dropped: "../../../escaped.txt" climbs from
  // kit through bundles and .vandu to the home.
  EXPECT_FALSE(bench::fileExists(escape));
  // If the top folder were kept, the climbing name would end one level lower, in .vandu, so that
  // place is checked as well.
  EXPECT_FALSE(bench::fileExists(user.home.path(".vandu/escaped.txt")));
}

}  // namespace
}  // namespace vandu::lifecycle
