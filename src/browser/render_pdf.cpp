// Printing one page to PDF with a page run of its own (browser/page_run.hpp): navigate, wait for
// the load event, Page.printToPDF; the browser and its profile are gone afterwards.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <thread>

#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <openssl/evp.h>

#include "base/error.hpp"
#include "base/fs.hpp"
#include "base/proc.hpp"
#include "base/text.hpp"
#include "base/time.hpp"
#include "browser/devtools_pipe.hpp"
#include "browser/internal.hpp"
#include "browser/page_run.hpp"

namespace vandu::browser {

namespace {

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

// A failure of the caller's page writer, passed on as it is rather than as a render failure.
struct PageWriteFailed {
  std::exception_ptr error;
};

std::string render(const std::string& bin, const PageSource& page, std::chrono::steady_clock::time_point deadline) {
  PageRun run(bin, launchFlags(), "vandu-render-");
  std::string url;
  try {
    url = page(run.profileDir());
  } catch (...) {
    throw PageWriteFailed{std::current_exception()};
  }
  DevToolsPipe& cdp = run.cdp();
  std::string session = run.newPage(deadline);
  cdp.keepEvents("Page.loadEventFired");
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
  return pageRunSwitches(profileDir, launchFlags());
}

RenderResult RenderPDF(const Context& ctx, const std::string& browserBin, const std::string& url,
                       std::chrono::milliseconds timeout) {
  return RenderPDF(ctx, browserBin, PageSource([url](const std::string&) { return url; }), timeout);
}

RenderResult RenderPDF(const Context& ctx, const std::string& browserBin, const PageSource& page,
                       std::chrono::milliseconds timeout) {
  std::string bin = browserBin.empty() ? Ensure(ctx, nullptr) : browserBin;

  auto deadline = std::chrono::steady_clock::now() + timeout;
  std::string bytes;
  try {
    bytes = render(bin, page, deadline);
  } catch (const PageWriteFailed& f) {
    std::rethrow_exception(f.error);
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
