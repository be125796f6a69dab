// The mobile layout probe: one page run per viewport width, a scroll that triggers lazy content,
// a geometry script in the page and a failed-asset listener, turned into error and warning lines
// that begin with the width.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "base/json_record.hpp"

namespace vandu::browser {

struct mobileImgSpill {
  std::string sel{};
  std::string parent{};
  std::int64_t spillPx = 0;
  std::string src{};
};
VANDU_JSON_RECORD(mobileImgSpill, field(&mobileImgSpill::sel, "sel"), field(&mobileImgSpill::parent, "parent"),
                  field(&mobileImgSpill::spillPx, "spillPx"), field(&mobileImgSpill::src, "src"));

struct mobileBrokenImg {
  std::string src{};
};
VANDU_JSON_RECORD(mobileBrokenImg, field(&mobileBrokenImg::src, "src"));

// The geometry script's answer.
struct mobileGeom {
  std::int64_t VW = 0;
  std::int64_t OverflowPx = 0;
  std::string WidestSel{};
  std::int64_t WidestRight = 0;
  std::vector<mobileImgSpill> ImgOverflow{};
  std::vector<mobileBrokenImg> BrokenImgs{};
  bool ViewportOk = false;
  std::string VpContent{};
  std::int64_t TapTooSmall = 0;
  std::vector<std::string> TapExamples{};
};
VANDU_JSON_RECORD(mobileGeom, field(&mobileGeom::VW, "vw"), field(&mobileGeom::OverflowPx, "overflowPx"),
                  field(&mobileGeom::WidestSel, "widestSel"), field(&mobileGeom::WidestRight, "widestRight"),
                  field(&mobileGeom::ImgOverflow, "imgOverflow"), field(&mobileGeom::BrokenImgs, "brokenImgs"),
                  field(&mobileGeom::ViewportOk, "viewportOk"), field(&mobileGeom::VpContent, "vpContent"),
                  field(&mobileGeom::TapTooSmall, "tapTooSmall"), field(&mobileGeom::TapExamples, "tapExamples"));

// The widths of a --viewports list: split at commas, each piece trimmed, empty pieces skipped,
// each read as a leading decimal integer (0 when it has none); only values above 0 stay, in order,
// duplicates included. 320, 375, 390 when none stays.
std::vector<int> parseViewportWidths(const std::string& list);

// The geometry script run in the page, with the tap-target minimum filled in.
std::string mobileGeometryScript(int tapMin);

// The failed-asset line of a network answer, "" when the answer is no failure: only images,
// fonts, stylesheets, scripts and media count; status 400 or more, or a 3xx whose location
// contains "/login" or "/auth" (in any case).
std::string failedAssetLine(const std::string& type, std::int64_t status, const std::string& url,
                            const std::string& location);

// The lines of one width's findings, each beginning "[<width>px] ": errors from the geometry and
// from the failed assets (`assetLines`, reported once each in first-seen order), the tap-target
// warning.
struct MobileFindings {
  std::vector<std::string> errors{};
  std::vector<std::string> warnings{};
};
void addMobileFindings(MobileFindings& out, int width, int tapMin, const mobileGeom& geom,
                       const std::vector<std::string>& assetLines);

// How a width's page run reaches a private page: a sign-in URL that leads to the audited URL, one
// for each run (a ticket serves once), loaded with the site's certificate checked so that a ticket
// goes only to a host the machine trusts; and the rule that tells the sign-in page, where a run
// that could not sign in ends.
struct MobileSignIn {
  std::function<std::string()> loadURL{};  // none, or "": the audited URL itself (certificate errors ignored)
  std::function<bool(const std::string& url)> isSignInPage{};
};

// One width after another. A width whose page is the sign-in page (and the audited URL is not)
// gives the one error "[<width>px] the page is the sign-in page <url>, not the app". The sign-in
// URL never shows in a finding: the audited URL stands for it.
MobileFindings runMobileProbe(const std::string& url, const std::string& browserBin, const std::vector<int>& widths,
                              int tapMin, std::chrono::milliseconds timeout, const MobileSignIn& signIn = {});

}  // namespace vandu::browser
