// The browser package without a real browser: detection order, the cache, zip extraction with
// its path checks, the library table and package installation through fake ldd/sudo/apt-get,
// and the Chrome-for-Testing download from a loopback HTTPS index.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <archive.h>
#include <archive_entry.h>

#include "base/error.hpp"
#include "browser/browser.hpp"
#include "browser/internal.hpp"
#include "support/bench.hpp"
#include "support/scoped_env.hpp"

namespace vandu::browser {
namespace {

using bench::FakeBin;
using bench::ScopedEnv;
using bench::TempDir;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

struct ZipEntry {
  std::string name;
  std::string content;
  mode_t mode = 0644;
  bool dir = false;
  std::string symlink = "";  // when set: a symbolic link entry pointing there
};

// A zip archive written with libarchive.
std::string makeZip(const std::vector<ZipEntry>& entries) {
  std::string out;
  archive* a = archive_write_new();
  archive_write_set_format_zip(a);
  size_t used = 0;
  std::vector<char> buf(1 << 20);
  archive_write_open_memory(a, buf.data(), buf.size(), &used);
  for (const auto& e : entries) {
    archive_entry* en = archive_entry_new();
    archive_entry_set_pathname(en, e.name.c_str());
    archive_entry_set_filetype(en, e.dir ? AE_IFDIR : !e.symlink.empty() ? AE_IFLNK : AE_IFREG);
    archive_entry_set_perm(en, e.mode);
    if (!e.symlink.empty()) archive_entry_set_symlink(en, e.symlink.c_str());
    archive_entry_set_size(en, e.symlink.empty() ? static_cast<la_int64_t>(e.content.size()) : 0);
    archive_write_header(a, en);
    if (!e.dir && e.symlink.empty()) archive_write_data(a, e.content.data(), e.content.size());
    archive_entry_free(en);
  }
  archive_write_close(a);
  archive_write_free(a);
  return std::string(buf.data(), used);
}

// Points the package at a cache of its own and restores its settings afterwards.
struct BrowserEnv {
  TempDir root{"browser"};
  ScopedEnv env;
  Settings saved = settings();
  BrowserEnv() { env.set("XDG_CACHE_HOME", root.path("cache")); }
  ~BrowserEnv() { settings() = saved; }
  std::string cache() const { return root.path("cache/vandu/browser"); }
};

std::vector<std::string> logged;
Logger recorder() {
  logged.clear();
  return [](const std::string& m) { logged.push_back(m); };
}

TEST(Browser, CacheDirFollowsXdgThenHome) {
  ScopedEnv env;
  env.set("XDG_CACHE_HOME", "/x/cache");
  EXPECT_EQ(CacheDir(), "/x/cache/vandu/browser");
  env.set("XDG_CACHE_HOME", "");
  env.set("HOME", "/home/u");
  EXPECT_EQ(CacheDir(), "/home/u/.cache/vandu/browser");
  env.unset("HOME");
  EXPECT_EQ(CacheDir(), "/tmp/.cache/vandu/browser");
}

TEST(Browser, DetectPrefersSystemCandidatesThenLexicallyFirstCachedBuild) {
  BrowserEnv b;
  bench::writeFile(b.root.path("sys/not-exec"), "x", 0644);
  bench::writeFile(b.root.path("sys/exec"), "#!/bin/sh\n", 0755);
  bench::makeDirs(b.root.path("sys/a-folder"), 0755);
  settings().systemCandidates = {b.root.path("sys/missing"), b.root.path("sys/not-exec"), b.root.path("sys/a-folder"),
                                 b.root.path("sys/exec")};
  EXPECT_EQ(Detect(), b.root.path("sys/exec"));

  settings().systemCandidates = {b.root.path("sys/not-exec")};
  EXPECT_EQ(Detect(), "");
  bench::writeFile(b.cache() + "/chrome/linux-99.0/chrome-linux64/chrome", "#!/bin/sh\n", 0755);
  bench::writeFile(b.cache() + "/chrome/linux-131.0/chrome-linux64/chrome", "#!/bin/sh\n", 0755);
  bench::writeFile(b.cache() + "/chrome/linux-100.0/chrome-linux64/chrome", "not executable", 0644);
  EXPECT_EQ(Detect(), b.cache() + "/chrome/linux-131.0/chrome-linux64/chrome");
}

TEST(Browser, EnsureTakesASystemBrowserWithoutLibraryCheck) {
  BrowserEnv b;
  FakeBin bin;
  bin.add("ldd", {.out = "\tlibnss3.so => not found\n"});
  b.env.set("PATH", bin.dir() + ":/usr/bin:/bin");
  bench::writeFile(b.root.path("sys/chromium"), "#!/bin/sh\n", 0755);
  settings().systemCandidates = {b.root.path("sys/chromium")};
  EXPECT_EQ(Ensure(Context::background(), recorder()), b.root.path("sys/chromium"));
  EXPECT_THAT(logged, ElementsAre("using existing chromium at " + b.root.path("sys/chromium")));
  EXPECT_TRUE(bin.calls("ldd").empty());
}

TEST(Browser, ZipExtractionKeepsModesAndRefusesEscapes) {
  TempDir dir;
  bench::writeFile(dir.path("good.zip"), makeZip({{"chrome-linux64/", "", 0755, true},
                                                  {"chrome-linux64/chrome", "#!/bin/sh\n", 0755},
                                                  {"chrome-linux64/data.pak", "data", 0600},
                                                  {"./a/../readme.txt", "hello", 0644}}));
  extractZipFile(dir.path("good.zip"), dir.path("out"));
  EXPECT_EQ(bench::fileMode(dir.path("out/chrome-linux64/chrome")), 0755);
  EXPECT_EQ(bench::fileMode(dir.path("out/chrome-linux64/data.pak")), 0600);
  EXPECT_EQ(bench::readFile(dir.path("out/readme.txt")), "hello");

  for (std::string evil : {"../evil", "a/../../evil", "/../evil"}) {
    SCOPED_TRACE(evil);
    TempDir d;
    bench::writeFile(d.path("evil.zip"), makeZip({{"first.txt", "1"}, {evil, "pwned"}, {"after.txt", "2"}}));
    try {
      extractZipFile(d.path("evil.zip"), d.path("out"));
      FAIL() << "extracted";
    } catch (const Error& e) {
      EXPECT_EQ(std::string(e.what()), "zip entry escapes destination: " + evil);
    }
    EXPECT_TRUE(bench::fileExists(d.path("out/first.txt")));
    EXPECT_FALSE(bench::fileExists(d.path("out/after.txt")));
    EXPECT_FALSE(bench::fileExists(d.path("evil")));
  }

  bench::writeFile(dir.path("bad.zip"), "not a zip");
  try {
    extractZipFile(dir.path("bad.zip"), dir.path("out2"));
    FAIL();
  } catch (const Error& e) {
    EXPECT_THAT(e.what(), HasSubstr("open zip: "));
  }
}

// Entries whose central directory is replaced by junk: libarchive fails on the next header
// without a message, and the refusal still names the archive.
TEST(Browser, AZipWithADamagedDirectoryIsRefusedNamingTheArchive) {
  TempDir dir;
  std::string zip = makeZip({{"a.txt", "hello hello hello"}, {"b/c.txt", "second file"}});
  const size_t central = zip.find(std::string("PK\x01\x02", 4));
  ASSERT_NE(central, std::string::npos);
  for (const std::string& junk : {std::string(22, '\0'), std::string("garbage at the end of it")}) {
    bench::writeFile(dir.path("damaged.zip"), zip.substr(0, central) + junk);
    try {
      extractZipFile(dir.path("damaged.zip"), dir.path("out"));
      ADD_FAILURE() << "extracted";
    } catch (const Error& e) {
      EXPECT_THAT(e.what(), ::testing::StartsWith("open zip: " + dir.path("damaged.zip") + ": "));
    }
  }
}

TEST(Browser, ZipExtractionStopsAtTheUnpackedSizeCap) {
  TempDir dir;
  // Three entries of 1000 bytes; the cap is passed inside the third.
  bench::writeFile(dir.path("big.zip"), makeZip({{"a", std::string(1000, 'a')}, {"b", std::string(1000, 'b')},
                                                 {"c", std::string(1000, 'c')}}));
  try {
    extractZipFile(dir.path("big.zip"), dir.path("out"), 2500);
    FAIL() << "extracted";
  } catch (const Error& e) {
    EXPECT_EQ(std::string(e.what()), "zip exceeds the decompressed size cap (2500 bytes)");
  }
  EXPECT_EQ(bench::readFile(dir.path("out/b")), std::string(1000, 'b'));
  extractZipFile(dir.path("big.zip"), dir.path("out3"), 3000);
  EXPECT_EQ(bench::readFile(dir.path("out3/c")), std::string(1000, 'c'));
}

// A link entry is refused before anything is made for it, wherever it points: a link inside the
// folder could be the path a later entry writes through. (Zip carries no hard links: libarchive's
// zip reader never reports one.)
TEST(Browser, ZipExtractionRefusesLinkEntries) {
  for (std::string target : {"/etc/passwd", "../../outside", "chrome"}) {
    SCOPED_TRACE(target);
    TempDir d;
    bench::writeFile(d.path("links.zip"), makeZip({{"first.txt", "1"},
                                                   {"chrome-linux64/lib", "", 0777, false, target},
                                                   {"chrome-linux64/lib/after.txt", "2"}}));
    try {
      extractZipFile(d.path("links.zip"), d.path("out"));
      FAIL() << "extracted";
    } catch (const Error& e) {
      EXPECT_EQ(std::string(e.what()), "zip entry is a link: chrome-linux64/lib");
    }
    EXPECT_TRUE(bench::fileExists(d.path("out/first.txt")));
    struct stat st {};
    EXPECT_NE(::lstat(d.path("out/chrome-linux64/lib").c_str(), &st), 0) << "the link was made";
    EXPECT_FALSE(bench::fileExists(d.path("out/chrome-linux64/lib/after.txt")));
  }
}

TEST(Browser, MissingLibrariesAndTheirPackages) {
  FakeBin bin;
  ScopedEnv env;
  env.set("PATH", bin.dir() + ":/usr/bin:/bin");
  bin.add("ldd", {.out = "\tlinux-vdso.so.1 (0x0)\n"
                         "\tlibasound.so.2 => not found\n"
                         "\tlibatk-bridge-2.0.so.0 => not found\n"
                         "\tlibasound.so.2 => not found\n"
                         "\tlibc.so.6 => /lib/libc.so.6 (0x1)\n",
                  .err = "\tlibfoo.so.1 => not found\n",
                  .exitCode = 1});
  auto libs = missingSharedLibs("/x/chrome");
  EXPECT_THAT(libs, ElementsAre("libasound.so.2", "libatk-bridge-2.0.so.0", "libfoo.so.1"));
  auto pk = packagesForLibs(libs);
  EXPECT_THAT(pk.packages,
              ElementsAre("libasound2t64", "libasound2", "libatk-bridge2.0-0t64", "libatk-bridge2.0-0"));
  EXPECT_THAT(pk.unknown, ElementsAre("libfoo.so.1"));
  EXPECT_THAT(packagesForLibs({"libatk-1.0.so.0", "libnssutil3.so", "libnss3.so"}).packages,
              ElementsAre("libatk1.0-0t64", "libatk1.0-0", "libnss3"));
  EXPECT_EQ(libPackageMap().size(), 19u);

  // Standard error counts only when ldd fails; an ldd that cannot run finds nothing.
  bin.add("ldd", {.out = "", .err = "\tlibx.so => not found\n", .exitCode = 0});
  EXPECT_TRUE(missingSharedLibs("/x/chrome").empty());
  env.set("PATH", "/nonexistent");
  EXPECT_TRUE(missingSharedLibs("/x/chrome").empty());
}

TEST(Browser, NoPasswordlessSudoNamesLibrariesAndPackagesAndInstallsNothing) {
  FakeBin bin;
  ScopedEnv env;
  env.set("PATH", bin.dir() + ":/usr/bin:/bin");
  bin.add("ldd", {.out = "\tlibgbm.so.1 => not found\n\tlibcups.so.2 => not found\n"});
  bin.add("sudo").on("-n true", {.err = "sudo: a password is required\n", .exitCode = 1});
  bin.add("apt-get");
  try {
    ensureSystemLibs(Context::background(), "/x/chrome", nullptr);
    FAIL();
  } catch (const Error& e) {
    EXPECT_STREQ(e.what(),
                 "Chromium is missing system libraries (libgbm.so.1, libcups.so.2) and no passwordless sudo is "
                 "available to install them; install these packages: libgbm1 libcups2t64 libcups2");
  }
  EXPECT_EQ(bin.calls("sudo").size(), 1u);
  EXPECT_TRUE(bin.calls("apt-get").empty());
}

TEST(Browser, InstallsOnlyTablePackagesThroughSudo) {
  FakeBin bin;
  ScopedEnv env;
  env.set("PATH", bin.dir() + ":/usr/bin:/bin");
  TempDir state;
  // ldd reports the libraries missing until apt-get has run.
  bin.addScript("ldd", "if [ -e " + state.path("installed") +
                           " ]; then echo '\tlibfoo.so.1 => not found'; exit 0; fi\n"
                           "printf '\\tlibasound.so.2 => not found\\n\\tlibfoo.so.1 => not found\\n'\n");
  bin.addScript("sudo", "shift; exec \"$@\"");
  bin.addScript("apt-get",
                "case \"$*\" in\n"
                "  'install -y --no-install-recommends libasound2t64 libasound2') echo 'E: Unable to locate package "
                "libasound2t64'; exit 100;;\n"
                "  'install -y --no-install-recommends libasound2t64') exit 100;;\n"
                "  update) exit 0;;\n"
                "  *) touch " +
                    state.path("installed") + "; exit 0;;\n"
                "esac\n");
  try {
    ensureSystemLibs(Context::background(), "/x/chrome", recorder());
    FAIL();
  } catch (const Error& e) {
    EXPECT_STREQ(e.what(), "Chromium still missing libraries after install: libfoo.so.1 (tried: libasound2t64 libasound2)");
  }
  EXPECT_THAT(bin.calls("apt-get"),
              ElementsAre(ElementsAre("install", "-y", "--no-install-recommends", "libasound2t64", "libasound2"),
                          ElementsAre("update"),
                          ElementsAre("install", "-y", "--no-install-recommends", "libasound2t64", "libasound2"),
                          ElementsAre("install", "-y", "--no-install-recommends", "libasound2t64"),
                          ElementsAre("install", "-y", "--no-install-recommends", "libasound2")));
  EXPECT_THAT(logged, ElementsAre("installing Chromium system libraries (libasound2t64 libasound2)…",
                                  "note: package libasound2t64 not installed (may be an alias not present on this "
                                  "release)"));

  // Only libraries no table row knows: named, never handed to apt-get.
  bin.clearCalls();
  bin.add("ldd", {.out = "\tlibfoo.so.1 => not found\n"});
  try {
    ensureSystemLibs(Context::background(), "/x/chrome", nullptr);
    FAIL();
  } catch (const Error& e) {
    EXPECT_THAT(e.what(), HasSubstr("(libfoo.so.1)"));
  }
  EXPECT_TRUE(bin.calls("apt-get").empty());
}

// ---- Chrome-for-Testing ---------------------------------------------------------------------

struct CftServer {
  bench::FakeAPI api{{.https = true}};
  std::string host() const { return "127.0.0.1:" + std::to_string(api.port()); }
  void index(const std::string& version, const std::string& zipURL) {
    api.on("GET", "/chrome-for-testing/last-known-good-versions-with-downloads.json", 200,
           nlohmann::json{{"channels",
                           {{"Stable",
                             {{"version", version},
                              {"downloads",
                               {{"chrome",
                                 {{{"platform", "mac-arm64"}, {"url", "https://" + host() + "/mac.zip"}},
                                  {{"platform", "linux64"}, {"url", zipURL}}}}}}}}}}});
  }
};

TEST(Browser, DownloadsChromeForTestingFromTheConfiguredHost) {
  BrowserEnv b;
  FakeBin bin;
  b.env.set("PATH", bin.dir() + ":/usr/bin:/bin");
  bin.add("ldd", {.out = "\tlinux-vdso.so.1\n"});
  CftServer cft;
  b.env.set("SSL_CERT_FILE", cft.api.caFile());
  settings().systemCandidates = {};
  settings().chromeForTestingOrigin = cft.api.url();
  settings().chromeDownloadHost = cft.host();
  cft.index("131.0.1", cft.api.url() + "/builds/chrome-linux64.zip");
  cft.api.on("GET", "/builds/chrome-linux64.zip",
             bench::Reply{.status = 200,
                          .body = makeZip({{"chrome-linux64/chrome", "#!/bin/sh\necho chrome\n", 0644},
                                           {"chrome-linux64/chrome_crashpad_handler", "x", 0600}}),
                          .contentType = "application/zip"});

  std::string bin1 = Ensure(Context::withTimeout(std::chrono::seconds(30)), recorder());
  std::string want = b.cache() + "/chrome/linux-131.0.1/chrome-linux64/chrome";
  EXPECT_EQ(bin1, want);
  EXPECT_EQ(bench::fileMode(want), 0755);
  EXPECT_EQ(bench::fileMode(b.cache() + "/chrome/linux-131.0.1/chrome-linux64/chrome_crashpad_handler"), 0755);
  EXPECT_THAT(logged, ElementsAre("no chromium found — downloading Chrome 131.0.1 to " + b.cache() +
                                      " (first run only, ~150MB)…",
                                  "downloaded chromium to " + want));
  EXPECT_EQ(bin.calls("ldd").size(), 1u);
  // No temporary zip is left behind.
  EXPECT_EQ(cft.api.count("GET", "/builds/chrome-linux64.zip"), 1u);

  // The next Ensure finds the cached build and checks its libraries again.
  EXPECT_EQ(Ensure(Context::background(), recorder()), want);
  EXPECT_THAT(logged, ElementsAre("using existing chromium at " + want));
  EXPECT_EQ(bin.calls("ldd").size(), 2u);
  EXPECT_EQ(cft.api.count("GET", "/builds/chrome-linux64.zip"), 1u);
}

TEST(Browser, ChromeForTestingErrors) {
  BrowserEnv b;
  CftServer cft;
  b.env.set("SSL_CERT_FILE", cft.api.caFile());
  settings().systemCandidates = {};
  settings().chromeForTestingOrigin = cft.api.url();
  settings().chromeDownloadHost = cft.host();
  auto ensureError = [] {
    try {
      Ensure(Context::withTimeout(std::chrono::seconds(20)), nullptr);
    } catch (const Error& e) {
      return std::string(e.what());
    }
    return std::string("no error");
  };
  const std::string prefix = "resolve Chrome-for-Testing stable build: ";

  cft.api.on("GET", "/chrome-for-testing/last-known-good-versions-with-downloads.json", 503, "{}");
  EXPECT_EQ(ensureError(), prefix + "versions endpoint returned HTTP 503");

  cft.api.on("GET", "/chrome-for-testing/last-known-good-versions-with-downloads.json", 200,
             R"({"channels":{"Stable":{"version":"1","downloads":{"chrome":[{"platform":"win64","url":"x"}]}}}})");
  EXPECT_EQ(ensureError(), prefix + "no linux64 chrome build in stable channel");

  // The index publishes no checksum: a build from another host, or over plain HTTP, is refused.
  cft.index("1", "https://elsewhere.example/chrome.zip");
  EXPECT_THAT(ensureError(), HasSubstr("is not on the configured host"));
  cft.index("1", "http://" + cft.host() + "/chrome.zip");
  EXPECT_THAT(ensureError(), HasSubstr("is not on the configured host"));

  cft.index("1", cft.api.url() + "/missing.zip");
  EXPECT_EQ(ensureError(), "download/extract chromium: download returned HTTP 404");

  cft.api.on("GET", "/empty.zip", bench::Reply{.status = 200, .body = makeZip({{"README", "x"}})});
  cft.index("2", cft.api.url() + "/empty.zip");
  EXPECT_EQ(ensureError(), "chromium extracted but binary not found at " + b.cache() +
                               "/chrome/linux-2/chrome-linux64/chrome");

  // A plain-HTTP index origin is refused too.
  settings().chromeForTestingOrigin = "http://" + cft.host();
  EXPECT_THAT(ensureError(), HasSubstr(prefix));
}

}  // namespace
}  // namespace vandu::browser
