/*
 * Measures a page's layout at phone widths in a headless browser and turns the measurements and
 * the failed assets into text lines. For each width runMobileProbe starts a fresh PageRun, whose
 * two network listeners put asset lines into a list behind a mutex while the page loads and
 * scrolls. The geometry script then runs in the page and its answer is decoded into a mobileGeom.
 * addMobileFindings words both sources, and is reached only when every step of that page run
 * succeeded. A failed run, or one that lands on the sign-in page, leaves a single error line and
 * the loop goes on to the next width.
 */
#include "browser/mobile_probe.hpp"

#include <algorithm>
#include <climits>
#include <mutex>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/error.hpp"
#include "base/json.hpp"
#include "base/json_tree.hpp"
#include "base/text.hpp"
#include "browser/page_run.hpp"

namespace vandu::browser {

VANDU_JSON_CODEC(mobileImgSpill)
VANDU_JSON_CODEC(mobileBrokenImg)
VANDU_JSON_CODEC(mobileGeom)

namespace {

// Runs in the page; {tapMin} is replaced by the tap-target minimum. Its answer is a mobileGeom.
constexpr const char* kGeometryScript = R"JS((() => {
  const TAP_MIN = {tapMin};
  const de = document.documentElement;
  const vw = de.clientWidth;
  const overflow = de.scrollWidth - vw;
  const label = (el) => {
    let s = el.tagName.toLowerCase();
    if (el.id) s += '#' + el.id;
    if (typeof el.className === 'string' && el.className !== '') {
      const names = el.className.trim().split(/\s+/).filter(Boolean).slice(0, 2);
      if (names.length) s += '.' + names.join('.');
    }
    return s.slice(0, 60);
  };
  const scrolls = (v) => v === 'hidden' || v === 'clip' || v === 'scroll' || v === 'auto';
  const clipped = (el) => {
    for (let a = el; a && a !== document.body && a !== de; a = a.parentElement) {
      const cs = getComputedStyle(a);
      if (scrolls(cs.overflowX) || scrolls(cs.overflow)) return true;
    }
    return false;
  };
  let widestSel = '', widestRight = 0;
  if (overflow > 1 && document.body) {
    const found = [];
    for (const el of document.body.querySelectorAll('*')) {
      const r = el.getBoundingClientRect();
      if ((r.right > vw + 1 || r.left < -1) && r.width <= vw + 200 && !clipped(el)) found.push({ el, right: r.right });
    }
    found.sort((a, b) => b.right - a.right);
    if (found.length) { widestSel = label(found[0].el); widestRight = Math.round(found[0].right); }
  }
  const px = (v) => { const n = parseFloat(v); return isNaN(n) ? 0 : n; };
  const hides = (v) => v === 'hidden' || v === 'clip';
  const imgOverflow = [], brokenImgs = [];
  for (const img of document.querySelectorAll('img')) {
    const r = img.getBoundingClientRect();
    if (r.width === 0 && r.height === 0) continue;
    const src = img.currentSrc || img.getAttribute('src') || '';
    if (img.complete && img.naturalWidth === 0) brokenImgs.push({ src: src.slice(-70) });
    const p = img.parentElement;
    if (!p) continue;
    const pr = p.getBoundingClientRect();
    const ps = getComputedStyle(p);
    const spill = Math.max(
      r.bottom - (pr.bottom - px(ps.paddingBottom)),
      r.right - (pr.right - px(ps.paddingRight)),
      (pr.top + px(ps.paddingTop)) - r.top,
      (pr.left + px(ps.paddingLeft)) - r.left);
    const parentClips = hides(ps.overflowX) || hides(ps.overflowY) || hides(ps.overflow);
    if (spill > 4 && !parentClips) {
      imgOverflow.push({ sel: label(img), parent: label(p), spillPx: Math.round(spill), src: src.slice(-55) });
    }
  }
  const meta = document.querySelector('meta[name="viewport"]');
  const vpContent = meta ? (meta.getAttribute('content') || '') : '';
  const viewportOk = vpContent !== '' && /width\s*=\s*device-width/i.test(vpContent);
  const small = [];
  const targets = 'a[href], button, input:not([type="hidden"]), select, textarea, [role="button"], [onclick]';
  for (const el of document.querySelectorAll(targets)) {
    const r = el.getBoundingClientRect();
    if (r.width === 0 || r.height === 0) continue;
    const cs = getComputedStyle(el);
    if (cs.visibility === 'hidden' || cs.display === 'none') continue;
    if (el.tagName === 'A' && cs.display === 'inline') continue;
    if (r.width < TAP_MIN || r.height < TAP_MIN) {
      small.push(label(el) + '[' + Math.round(r.width) + 'x' + Math.round(r.height) + ']');
    }
  }
  return {
    vw, overflowPx: Math.max(0, overflow), widestSel, widestRight, imgOverflow, brokenImgs,
    viewportOk, vpContent, tapTooSmall: small.length, tapExamples: small.slice(0, 3),
  };
})())JS";

// Counts bytes, not characters. The end of a URL is kept because the file name that tells assets
// apart stands there; a string of n bytes or fewer comes back whole.
std::string lastBytes(const std::string& s, size_t n) { return s.size() > n ? s.substr(s.size() - n) : s; }

// The value of the answer's Location header. Over HTTP/1.1 the browser reports header names as
// the server spelled them, so "Location" and "location" are the same header.
std::string locationHeader(const nlohmann::json& headers) {
  // The listeners pass a null value when the answer has no headers. An array would make it.key()
  // throw, so anything but an object stops here.
  if (!headers.is_object()) return "";
  for (auto it = headers.begin(); it != headers.end(); ++it) {
    if (base::toLower(it.key()) == "location" && it->is_string()) return it->get<std::string>();
  }
  return "";
}

}  // namespace

// Cuts both URLs to their ends to keep the line short. An Image answered 302 with the location
// "/login" gives "Image 302 →/login: …" followed by the last 60 bytes of the asset's URL. A status
// of 0, which the caller passes when the answer has no numeric one, falls through both ranges and
// gives "".
std::string failedAssetLine(const std::string& type, std::int64_t status, const std::string& url,
                            const std::string& location) {
  if (type != "Image" && type != "Font" && type != "Stylesheet" && type != "Script" && type != "Media") return "";
  if (status >= 400) return fmt::format("{} {}: \u2026{}", type, status, lastBytes(url, 70));
  // A redirect by itself is normal for an asset, so it counts only when it leads to a sign-in
  // address: the page then gets a login form where it asked for an image or a script.
  if (status >= 300 && status <= 399) {
    std::string lower = base::toLower(location);
    if (lower.find("/login") != std::string::npos || lower.find("/auth") != std::string::npos) {
      return fmt::format("{} {} \u2192{}: \u2026{}", type, status, lastBytes(location, 40), lastBytes(url, 60));
    }
  }
  return "";
}

// Walks the list once, comma by comma. For example "375, -5,+390px,0" gives 375 and 390: the minus
// sign drops the second piece, the digits of the third end at "p", and 0 is not above 0.
std::vector<int> parseViewportWidths(const std::string& list) {
  std::vector<int> widths;
  for (size_t from = 0;;) {
    size_t comma = list.find(',', from);
    // With a trailing comma, from equals the list's size; substr still accepts that and yields an
    // empty piece, which reads as 0 and is dropped.
    std::string_view piece = base::trimSpace(std::string_view(list).substr(from, comma == std::string::npos ? std::string::npos : comma - from));
    // A leading decimal integer, sign allowed; one that does not fit an int counts as 0.
    size_t i = 0;
    bool negative = false;
    if (!piece.empty() && (piece[0] == '+' || piece[0] == '-')) negative = piece[i++] == '-';
    long long v = 0;
    // The test v <= INT_MAX ends the loop as soon as the number is too large for an int, which
    // also keeps v far from overflowing a long long. "99999999999" stops after ten digits at
    // 9999999999, and the check below drops it.
    for (; i < piece.size() && piece[i] >= '0' && piece[i] <= '9' && v <= INT_MAX; ++i) v = v * 10 + (piece[i] - '0');
    if (!negative && v > 0 && v <= INT_MAX) widths.push_back(static_cast<int>(v));
    if (comma == std::string::npos) break;
    from = comma + 1;
  }
  if (widths.empty()) widths = {320, 375, 390};
  return widths;
}

// Replaces just the slot by plain text search, because the script is full of other braces that a
// format call would take for fields. The slot must stay in the script exactly once: without it
// replace would throw, and a second one would reach the page unfilled.
std::string mobileGeometryScript(int tapMin) {
  std::string s = kGeometryScript;
  const std::string slot = "{tapMin}";
  s.replace(s.find(slot), slot.size(), std::to_string(tapMin));
  return s;
}

// Appends to out, so one MobileFindings gathers the lines of several widths. It must not be given
// a default mobileGeom from a failed run: ViewportOk would be false there and a missing viewport
// tag would be reported.
void addMobileFindings(MobileFindings& out, int width, int tapMin, const mobileGeom& g,
                       const std::vector<std::string>& assetLines) {
  const std::string w = fmt::format("[{}px] ", width);
  // The same limit of 1 px as in the script, which looks for the widest element only beyond it.
  // WidestSel can still be empty, when each element that sticks out is clipped by an ancestor or
  // is more than 200 px wider than the viewport. A VW of 375 with OverflowPx 25 gives "[375px]
  // horizontal overflow +25px (page wider than viewport 375)".
  if (g.OverflowPx > 1) {
    std::string line = fmt::format("{}horizontal overflow +{}px (page wider than viewport {})", w, g.OverflowPx, g.VW);
    if (!g.WidestSel.empty()) line += fmt::format(" \u2014 widest: {} (right {})", g.WidestSel, g.WidestRight);
    out.errors.push_back(line);
  }
  for (const auto& i : g.ImgOverflow) {
    out.errors.push_back(fmt::format("{}<img> spills {}px out of {} (\u2026{})", w, i.spillPx, i.parent, i.src));
  }
  for (const auto& i : g.BrokenImgs) out.errors.push_back(fmt::format("{}broken image (naturalWidth=0): \u2026{}", w, i.src));
  // A linear search in a vector instead of a set, so that the lines keep the order in which they
  // arrived.
  std::vector<std::string> seen;
  for (const auto& line : assetLines) {
    if (std::find(seen.begin(), seen.end(), line) != seen.end()) continue;
    seen.push_back(line);
    out.errors.push_back(w + line);
  }
  if (!g.ViewportOk) out.errors.push_back(fmt::format("{}missing/!mobile <meta viewport> (content={})", w, base::quote(g.VpContent)));
  // TapTooSmall is the full count while the script sends three examples at most, so 12 small
  // targets read as "12 tap target(s)" with three of them named.
  if (g.TapTooSmall > 0) {
    std::string examples;
    for (const auto& e : g.TapExamples) {
      if (!examples.empty()) examples += ", ";
      examples += e;
    }
    out.warnings.push_back(fmt::format("{}{} tap target(s) < {}px (e.g. {})", w, g.TapTooSmall, tapMin, examples));
  }
}

MobileFindings runMobileProbe(const std::string& url, const std::string& browserBin, const std::vector<int>& widths,
                              int tapMin, std::chrono::milliseconds timeout, const MobileSignIn& signIn) {
  MobileFindings f;
  // Without a rule no page counts as the sign-in page. When the audited URL is itself the sign-in
  // page, landing there is what was asked for, and its layout is measured like another page's.
  auto onSignInPage = [&](const std::string& landed) {
    return signIn.isSignInPage && signIn.isSignInPage(landed) && !signIn.isSignInPage(url);
  };
  for (int width : widths) {
    std::mutex mu;
    std::vector<std::string> assets;
    mobileGeom geom;
    std::string failure;
    std::string landed;
    std::string loadURL = signIn.loadURL ? signIn.loadURL() : "";
    // Decides two things below: whether the browser checks certificates, and whether failure texts
    // have the sign-in URL replaced. An empty or identical URL means a plain load.
    const bool signingIn = !loadURL.empty() && loadURL != url;
    if (!signingIn) loadURL = url;
    try {
      PageRun run(browserBin, probeFlags(!signingIn), "vandu-mobile-");
      DevToolsPipe& cdp = run.cdp();
      std::string session;
      auto note = [&](const nlohmann::json& ev, const nlohmann::json& resp, const std::string& type) {
        // The session is empty until newPage returns, and events that belong to another session,
        // or to none, are dropped, so just this page's traffic is noted.
        if (session.empty() || ev.value("sessionId", "") != session || !resp.is_object()) return;
        auto st = resp.find("status");
        std::int64_t status = st != resp.end() && st->is_number() ? static_cast<std::int64_t>(st->get<double>()) : 0;
        std::string line = failedAssetLine(type, status, base::textOrEmpty(resp, "url"),
                                           locationHeader(resp.contains("headers") ? resp["headers"] : nlohmann::json()));
        if (line.empty()) return;
        std::lock_guard lock(mu);
        assets.push_back(std::move(line));
      };
      // Both listeners are added before the page exists and before Network.enable, so that they
      // are in place for the first answer of the navigation.
      cdp.addListener("Network.responseReceived", [&](const nlohmann::json& ev) {
        const auto& p = ev.contains("params") ? ev["params"] : nlohmann::json();
        if (p.is_object() && p.contains("response")) note(ev, p["response"], base::textOrEmpty(p, "type"));
      });
      // A redirect's answer never comes as a response event of its own: it arrives with the
      // request that follows it.
      cdp.addListener("Network.requestWillBeSent", [&](const nlohmann::json& ev) {
        const auto& p = ev.contains("params") ? ev["params"] : nlohmann::json();
        if (p.is_object() && p.contains("redirectResponse")) note(ev, p["redirectResponse"], base::textOrEmpty(p, "type"));
      });
      // Taken after the browser has started, so the start does not use up the time-out. All the
      // steps below share this one deadline; the fixed pauses alone need 1200 + 500 + 300 = 2000
      // ms, and a shorter time-out always ends as a failed probe.
      auto deadline = std::chrono::steady_clock::now() + timeout;
      session = run.newPage(deadline);
      cdp.call("Network.enable", nlohmann::json::object(), session, deadline);
      // Set before the navigation, so that the page's first layout and its media queries already
      // see this width.
      cdp.emulateDevice(session, width, 844, 2, false, false, deadline);
      cdp.navigate(session, loadURL, deadline);
      cdp.waitSelector(session, "body", deadline);
      landed = cdp.evaluateString(session, "location.href", deadline);
      // Checked before any measuring: the geometry of a login form would say nothing about the
      // app. The asset lines caught so far are dropped with this width.
      if (onSignInPage(landed)) {
        f.errors.push_back(fmt::format("[{}px] the page is the sign-in page {}, not the app", width, landed));
        continue;
      }
      pauseWithin(std::chrono::milliseconds(1200), deadline);
      // scrollTo returns undefined; the trailing "true" gives the expression a plain value.
      cdp.evaluate(session, "window.scrollTo(0, document.body.scrollHeight); true", deadline);
      pauseWithin(std::chrono::milliseconds(500), deadline);
      cdp.evaluate(session, "window.scrollTo(0, 0); true", deadline);
      pauseWithin(std::chrono::milliseconds(300), deadline);
      // The script's answer is matched by key, so a key renamed in the script must be renamed in
      // the header's VANDU_JSON_RECORD list as well.
      geom = base::fromJSON<mobileGeom>(cdp.evaluate(session, mobileGeometryScript(tapMin), deadline));
    } catch (const std::exception& e) {
      failure = e.what();
    }
    if (!failure.empty()) {
      // The sign-in URL carries the ticket: the audited URL stands for it.
      if (signingIn) {
        // Each round searches from the start again, so the loop relies on the audited URL not
        // containing the sign-in URL. An empty loadURL, which would match everywhere, cannot get
        // here because signingIn rules it out.
        for (size_t at; (at = failure.find(loadURL)) != std::string::npos;) failure.replace(at, loadURL.size(), url);
      }
      f.errors.push_back(fmt::format("[{}px] probe failed to load: {}", width, failure));
      continue;
    }
    std::vector<std::string> caught;
    {
      // The PageRun has gone out of scope by now; the list and its mutex are declared outside the
      // try block and outlive it.
      std::lock_guard lock(mu);
      caught = assets;
    }
    addMobileFindings(f, width, tapMin, geom, caught);
  }
  return f;
}

}  // namespace vandu::browser
