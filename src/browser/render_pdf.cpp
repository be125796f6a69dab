// Printing one page to PDF with a browser started for this job alone: its own temporary
// profile, a DevTools session over --remote-debugging-pipe, navigate, wait for the load event,
// Page.printToPDF, and everything closed and removed afterwards.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <thread>

#include <fmt/format.h>
#include <openssl/evp.h>

#include "base/error.hpp"
#include "base/fs.hpp"
#include "base/proc.hpp"
#include "base/text.hpp"
#include "base/time.hpp"
#include "browser/devtools_pipe.hpp"
#include "browser/internal.hpp"
#include "browser/spawn.hpp"

namespace vandu::browser {

namespace {

// The DevTools client's default switches; a value of "" is a switch without a value.
const std::vector<std::pair<std::string, std::string>>& clientDefaults() {
  static const std::vector<std::pair<std::string, std::string>> defaults = {
      {"no-first-run", ""},
      {"no-default-browser-check", ""},
      {"headless", ""},
      {"hide-scrollbars", ""},
      {"mute-audio", ""},
      {"disable-background-networking", ""},
      {"enable-features", "NetworkService,NetworkServiceInProcess"},
      {"disable-background-timer-throttling", ""},
      {"disable-backgrounding-occluded-windows", ""},
      {"disable-breakpad", ""},
      {"disable-client-side-phishing-detection", ""},
      {"disable-default-apps", ""},
      {"disable-dev-shm-usage", ""},
      {"disable-extensions", ""},
      {"disable-features", "site-per-process,Translate,BlinkGenPropertyTrees"},
      {"disable-hang-monitor", ""},
      {"disable-ipc-flooding-protection", ""},
      {"disable-popup-blocking", ""},
      {"disable-prompt-on-repost", ""},
      {"disable-renderer-backgrounding", ""},
      {"disable-sync", ""},
      {"force-color-profile", "srgb"},
      {"metrics-recording-only", ""},
      {"safebrowsing-disable-auto-update", ""},
      {"enable-automation", ""},
      {"password-store", "basic"},
      {"use-mock-keychain", ""},
  };
  return defaults;
}

std::string decodeBase64(const std::string& in) {
  std::string out((in.size() / 4 + 1) * 3, '\0');
  int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(in.data()), static_cast<int>(in.size()));
  if (n < 0) throw Error("printToPDF: invalid base64 data");
  size_t pad = 0;
  if (!in.empty() && in.back() == '=') pad = (in.size() >= 2 && in[in.size() - 2] == '=') ? 2 : 1;
  out.resize(static_cast<size_t>(n) - pad);
  return out;
}

// The rendering browser's process group, killed and reaped when the render ends.
struct BrowserProcess {
  pid_t pid = 0;
  ~BrowserProcess() {
    if (pid <= 0) return;
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(3);
    int status = 0;
    while (std::chrono::steady_clock::now() < end) {
      pid_t r = ::waitpid(pid, &status, WNOHANG);
      if (r == pid || (r < 0 && errno != EINTR)) {
        ::kill(-pid, SIGKILL);  // helpers left in the group
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ::kill(-pid, SIGKILL);
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  }
};

// The render's own profile folder, removed when the render ends. Browser helpers outside the
// process group (the crash handler) may still be writing into it after the group was killed:
// they are killed by the folder named on their command line, and the removal is repeated for
// up to two seconds until the folder is gone.
struct TempProfile {
  std::string path;
  ~TempProfile() {
    if (path.empty()) return;
    killByUserDataDir(path, SIGKILL);
    for (int attempt = 0; attempt < 40; ++attempt) {
      std::error_code ec;
      std::filesystem::remove_all(path, ec);
      if (!std::filesystem::exists(path, ec)) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  }
};

std::string render(const std::string& bin, const std::string& profile, const std::string& url,
                   std::chrono::steady_clock::time_point deadline) {
  int toBrowser[2], fromBrowser[2];
  if (::pipe2(toBrowser, O_CLOEXEC) != 0) throw Error("pipe: " + base::errnoText(errno));
  base::UniqueFd toRead(toBrowser[0]), toWrite(toBrowser[1]);
  if (::pipe2(fromBrowser, O_CLOEXEC) != 0) throw Error("pipe: " + base::errnoText(errno));
  base::UniqueFd fromRead(fromBrowser[0]), fromWrite(fromBrowser[1]);

  std::vector<std::string> argv = {base::lookPath(bin)};
  for (auto& s : renderSwitches(profile)) argv.push_back(std::move(s));
  argv.push_back("--remote-debugging-pipe");
  argv.push_back("about:blank");

  BrowserProcess proc;
  proc.pid = spawnProcess({.argv = argv, .newProcessGroup = true, .fds = {{toRead.get(), 3}, {fromWrite.get(), 4}}});
  toRead.reset();
  fromWrite.reset();

  DevToolsPipe cdp(std::move(toWrite), std::move(fromRead));
  struct CloseBrowser {
    DevToolsPipe& cdp;
    ~CloseBrowser() {
      try {
        cdp.send("Browser.close", nlohmann::json::object(), "");
      } catch (const std::exception&) {
      }
    }
  } closer{cdp};

  auto target = cdp.call("Target.createTarget", {{"url", "about:blank"}}, "", deadline);
  std::string targetId = target.value("targetId", "");
  auto attached = cdp.call("Target.attachToTarget", {{"targetId", targetId}, {"flatten", true}}, "", deadline);
  std::string session = attached.value("sessionId", "");
  cdp.call("Page.enable", nlohmann::json::object(), session, deadline);
  cdp.clearEvents();
  auto nav = cdp.call("Page.navigate", {{"url", url}}, session, deadline);
  if (std::string err = nav.value("errorText", ""); !err.empty()) throw Error("page load error " + err);
  cdp.waitEvent("Page.loadEventFired", session, deadline);
  auto pdf = cdp.call("Page.printToPDF", {{"printBackground", true}, {"preferCSSPageSize", true}}, session, deadline);
  return decodeBase64(pdf.value("data", ""));
}

}  // namespace

std::vector<std::string> launchFlags() {
  return {"headless", "disable-gpu", "no-sandbox", "disable-dev-shm-usage", "hide-scrollbars"};
}

std::vector<std::string> renderSwitches(const std::string& profileDir) {
  std::vector<std::pair<std::string, std::string>> all = clientDefaults();
  all.emplace_back("user-data-dir", profileDir);
  for (const auto& f : launchFlags()) all.emplace_back(f, "");
  std::vector<std::string> words;
  std::vector<std::string> seen;
  for (const auto& [name, value] : all) {
    if (std::find(seen.begin(), seen.end(), name) != seen.end()) continue;
    seen.push_back(name);
    words.push_back(value.empty() ? "--" + name : "--" + name + "=" + value);
  }
  return words;
}

RenderResult RenderPDF(const Context& ctx, const std::string& browserBin, const std::string& url,
                       std::chrono::milliseconds timeout) {
  std::string bin = browserBin.empty() ? Ensure(ctx, nullptr) : browserBin;

  const char* tmpEnv = std::getenv("TMPDIR");
  std::string tmpl = std::string(tmpEnv && *tmpEnv ? tmpEnv : "/tmp") + "/vandu-render-XXXXXX";
  if (::mkdtemp(tmpl.data()) == nullptr) {
    throw Error("create temp profile: " + base::errnoText(errno));
  }
  TempProfile profile{tmpl};

  auto deadline = std::chrono::steady_clock::now() + timeout;
  std::string bytes;
  try {
    bytes = render(bin, profile.path, url, deadline);
  } catch (...) {
    if (std::chrono::steady_clock::now() >= deadline) {
      throw Error("render timed out after " + base::formatDuration(timeout), std::current_exception());
    }
    wrapError("render failed", std::current_exception());
  }
  if (bytes.size() < 4 || bytes.compare(0, 4, "%PDF") != 0) {
    throw Error(fmt::format("rendered output is not a PDF (got {} bytes, header={})", bytes.size(),
                            base::quote(bytes.substr(0, 4))));
  }
  return {bytes, bin};
}

}  // namespace vandu::browser
