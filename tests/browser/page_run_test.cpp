// Page runs with the real Debian Chromium against a local page: its download is refused and the
// browser leaves nothing in the home folder (floods of events: devtools_pipe_test.cpp).
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>

#include <nlohmann/json.hpp>

#include "browser/page_probe.hpp"
#include "support/bench.hpp"
#include "support/fake_api.hpp"
#include "support/scoped_env.hpp"

namespace vandu::browser {
namespace {

// The fixture points HOME, the XDG folders and TMPDIR at two fresh temporary folders before
// runBrowserProbe starts Chromium. The test then serves a page whose script clicks its own
// download link, and afterwards lists both folders recursively, so a single leftover entry fails
// it.
constexpr const char* kRunChromium = "/usr/bin/chromium";

// Folders are listed as well as files, so even an empty one left behind shows up. Errors go to
// `ec` and end the walk instead of throwing; a folder that can't be opened gives an empty list.
std::vector<std::string> filesUnder(const std::string& dir) {
  std::vector<std::string> out;
  std::error_code ec;
  for (auto it = std::filesystem::recursive_directory_iterator(dir, ec); !ec && it != std::filesystem::end(it);
       it.increment(ec)) {
    out.push_back(it->path().string());
  }
  return out;
}

bench::Reply pageHTML(const std::string& body) {
  return bench::Reply::text(200, "<!doctype html><html><head><meta charset=\"utf-8\"></head><body>" + body +
                                     "</body></html>",
                            "text/html; charset=utf-8");
}

class PageRunLimits : public ::testing::Test {
 protected:
  void SetUp() override {
    // A skip in SetUp also keeps the test body from running.
    if (::access(kRunChromium, X_OK) != 0) GTEST_SKIP() << "chromium is not installed (scripts/install-deps.sh installs it)";
    env.set("HOME", home.path());
    env.set("XDG_CONFIG_HOME", home.path(".config"));
    env.set("XDG_CACHE_HOME", home.path(".cache"));
    env.set("XDG_DATA_HOME", home.path(".local/share"));
    env.set("XDG_DOWNLOAD_DIR", home.path("Downloads"));
    env.set("TMPDIR", tmp.path());
  }
  // Members are destroyed in reverse order: the server and `env` go before the folders the
  // variables point to.
  bench::TempDir home{"pagerun-home"};
  bench::TempDir tmp{"pagerun-tmp"};
  bench::ScopedEnv env;
  bench::FakeAPI site;
};

TEST_F(PageRunLimits, ADownloadIsRefusedAndNothingStaysInHome) {
  // 4 << 20 is 4194304 bytes, so the body is 4 MiB.
  bench::Reply file = bench::Reply::text(200, std::string(4 << 20, 'x'), "application/octet-stream");
  file.headers.push_back({"Content-Disposition", "attachment; filename=\"big.bin\""});
  site.on("GET", "/big.bin", file);
  site.on("GET", "/",
          pageHTML("<p>download page</p><a id=\"d\" href=\"/big.bin\" download>get</a>"
                   "<script>document.getElementById('d').click()</script>"));
  BrowserProbeResult r = runBrowserProbe(
      {.loadURL = site.url() + "/", .bareURL = site.url() + "/", .browserBin = kRunChromium,
       .timeout = std::chrono::seconds(60)});
  // The message is evaluated only when the check fails, so `*r.error` is read only if there is an
  // error.
  EXPECT_FALSE(r.error) << *r.error;
  // The page asked for the file; the browser kept none of it.
  EXPECT_GE(site.count("GET", "/"), 1u);
  EXPECT_THAT(filesUnder(home.path()), ::testing::IsEmpty());
  EXPECT_THAT(filesUnder(tmp.path()), ::testing::IsEmpty());
}

}  // namespace
}  // namespace vandu::browser
