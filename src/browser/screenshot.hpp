// PNG screenshots of a page with a page run of its own: the viewport's device metrics, the load,
// a wait, a scroll through the page that makes lazy content appear, and the capture of the
// viewport or the whole scrollable page.
#pragma once

#include <chrono>
#include <string>
#include <vector>

namespace vandu::browser {

struct Viewport {
  int width = 0;
  int height = 0;
};

// "WxH": trimmed, lower-cased, split at the first "x", both parts trimmed decimal integers above 0.
// Anything else fails with "invalid --viewport <quoted value> (want WxH, e.g. 1440x900)".
Viewport parseViewport(const std::string& s);

// One step of a scripted page run: a script to evaluate, then a pause.
struct PageStep {
  std::string script{};
  std::chrono::milliseconds pause{};
};

// Scrolls to 1/12 … 12/12 of the document's height (read anew each step) with 150 ms pauses, then
// back to the top with a 400 ms pause, so lazy content loads before the capture.
std::vector<PageStep> scrollRevealActions();

struct ScreenshotRequest {
  std::string url{};
  Viewport viewport;
  std::chrono::milliseconds wait{};  // after the load; zero or less: none
  std::chrono::seconds timeout{45};  // for the whole sequence
  bool fullPage = true;
};

// The PNG bytes of the page, taken with the browser at `browserBin`. A failure of the sequence
// (time-out included) fails with "screenshot failed for <url>: <reason>".
std::string Screenshot(const std::string& browserBin, const ScreenshotRequest& req);

}  // namespace vandu::browser
