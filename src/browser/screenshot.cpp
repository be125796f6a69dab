#include "browser/screenshot.hpp"

#include <cctype>
#include <charconv>
#include <thread>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/error.hpp"
#include "base/text.hpp"
#include "browser/page_run.hpp"

namespace vandu::browser {

namespace {

// A decimal integer, optionally signed, and nothing else.
bool parseDecimal(const std::string& s, int& out) {
  std::string_view v = s;
  if (!v.empty() && v.front() == '+') v.remove_prefix(1);
  if (v.empty()) return false;
  auto [p, ec] = std::from_chars(v.data(), v.data() + v.size(), out);
  return ec == std::errc() && p == v.data() + v.size();
}

}  // namespace

Viewport parseViewport(const std::string& s) {
  auto fail = [&]() { return Error("invalid --viewport " + base::quote(s) + " (want WxH, e.g. 1440x900)"); };
  std::string v(base::trimSpace(s));
  for (auto& c : v) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  size_t x = v.find('x');
  if (x == std::string::npos) throw fail();
  Viewport vp;
  if (!parseDecimal(std::string(base::trimSpace(std::string_view(v).substr(0, x))), vp.width) ||
      !parseDecimal(std::string(base::trimSpace(std::string_view(v).substr(x + 1))), vp.height)) {
    throw fail();
  }
  if (vp.width <= 0 || vp.height <= 0) throw fail();
  return vp;
}

std::vector<PageStep> scrollRevealActions() {
  std::vector<PageStep> steps;
  constexpr int kSteps = 12;
  for (int i = 1; i <= kSteps; ++i) {
    steps.push_back({fmt::format("window.scrollTo(0, document.body.scrollHeight * {} / {})", i, kSteps),
                     std::chrono::milliseconds(150)});
  }
  steps.push_back({"window.scrollTo(0, 0)", std::chrono::milliseconds(400)});
  return steps;
}

namespace {

std::string capture(const std::string& bin, const ScreenshotRequest& req) {
  PageRun run(bin, probeFlags(), "vandu-shot-");
  auto deadline = std::chrono::steady_clock::now() + req.timeout;
  DevToolsPipe& cdp = run.cdp();
  std::string session = run.newPage(deadline);
  cdp.emulateDevice(session, req.viewport.width, req.viewport.height, 1, false, false, deadline);
  cdp.navigate(session, req.url, deadline);
  cdp.waitSelector(session, "body", deadline);
  pauseWithin(req.wait, deadline);
  for (const auto& step : scrollRevealActions()) {
    cdp.evaluate(session, step.script, deadline);
    pauseWithin(step.pause, deadline);
  }
  return cdp.capturePNG(session, req.fullPage, deadline);
}

}  // namespace

std::string Screenshot(const std::string& browserBin, const ScreenshotRequest& req) {
  try {
    return capture(browserBin, req);
  } catch (...) {
    wrapError("screenshot failed for " + req.url, std::current_exception());
  }
}

}  // namespace vandu::browser
