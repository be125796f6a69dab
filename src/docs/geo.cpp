#include "docs/geo.hpp"

#include <algorithm>
#include <cctype>
#include <cerrno>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/error.hpp"
#include "base/fs.hpp"
#include "base/json.hpp"
#include "base/text.hpp"
#include "docs/html_meta.hpp"
#include "docs/patterns.hpp"

namespace vandu::docs {

VANDU_JSON_CODEC(geoReport)

const std::vector<std::string> geoAIBots = {"GPTBot",        "OAI-SearchBot", "ChatGPT-User",
                                            "ClaudeBot",     "anthropic-ai",  "PerplexityBot",
                                            "Perplexity-User", "Google-Extended", "Bingbot"};

namespace {

constexpr std::string_view kPageStart = "<!-- vandu-geo:start (auto-generated; edit via `vandu geo enrich`) -->";
constexpr std::string_view kPageEnd = "<!-- vandu-geo:end -->";
constexpr std::string_view kRobotsStart = "# vandu-geo:start — allow AI answer engines (edit via `vandu geo enrich`)";
constexpr std::string_view kRobotsEnd = "# vandu-geo:end";

constexpr std::string_view kNoH1 = "no <h1> found — add a single descriptive <h1> stating what the page is";
constexpr std::string_view kNoIntro =
    "no direct-answer intro detected — open with a 1–2 sentence factual answer in the first ~200 words";
constexpr std::string_view kNoFAQ =
    "no Q&A detected — add a short FAQ (use <details><summary>Question</summary>Answer</details>) so a FAQPage "
    "can be emitted";

std::vector<std::string> fields(std::string_view s) {
  std::vector<std::string> out;
  std::size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && base::trimSpace(s.substr(i, 1)).empty()) ++i;
    std::size_t start = i;
    while (i < s.size() && !base::trimSpace(s.substr(i, 1)).empty()) ++i;
    if (i > start) out.emplace_back(s.substr(start, i - start));
  }
  return out;
}

// The number of white-space separated words, as fields(s).size() counts them.
std::size_t countWords(std::string_view s) {
  std::size_t n = 0;
  bool inWord = false;
  for (std::size_t i = 0; i < s.size(); ++i) {
    bool space = base::trimSpace(s.substr(i, 1)).empty();
    if (!space && !inWord) ++n;
    inWord = !space;
  }
  return n;
}

std::vector<std::string_view> splitAll(std::string_view s, std::string_view sep) {
  std::vector<std::string_view> parts;
  std::size_t pos = 0;
  for (std::size_t hit; (hit = s.find(sep, pos)) != std::string_view::npos; pos = hit + sep.size()) {
    parts.push_back(s.substr(pos, hit - pos));
  }
  parts.push_back(s.substr(pos));
  return parts;
}

// Plain text of an HTML fragment: tags become blanks, entities are unescaped, white space collapsed.
std::string plainText(std::string_view html) {
  return collapseWS(htmlUnescapeBasic(geoTagStrip().replaceAllLiteral(html, " ")));
}

// A block of ours is a start marker followed by an end marker with no other marker between them.
// A start marker without its own end marker is not ours to replace: cutting from it to a later
// end marker, or to the end of the text, would delete what someone else wrote, so it is passed
// over and left alone. The markers are located in one pass whatever their number.
enum class Which { first, last };
std::optional<std::pair<std::size_t, std::size_t>> markedStretch(std::string_view text, std::string_view start,
                                                                 std::string_view end, Which which) {
  // Offsets of every marker, in text order; true for a start marker. The two markers never
  // overlap each other.
  std::vector<std::pair<std::size_t, bool>> marks;
  for (std::size_t at = text.find(start); at != std::string_view::npos; at = text.find(start, at + start.size())) {
    marks.emplace_back(at, true);
  }
  if (marks.empty()) return std::nullopt;
  for (std::size_t at = text.find(end); at != std::string_view::npos; at = text.find(end, at + end.size())) {
    marks.emplace_back(at, false);
  }
  std::sort(marks.begin(), marks.end());
  std::optional<std::pair<std::size_t, std::size_t>> found;
  for (std::size_t i = 0; i + 1 < marks.size(); ++i) {
    if (!marks[i].second || marks[i + 1].second) continue;
    std::size_t e = marks[i + 1].first + end.size();
    if (e < text.size() && text[e] == '\n') ++e;
    found = std::pair{marks[i].first, e};
    if (which == Which::first) break;
  }
  return found;
}

// The offset of the last "</head>" in any letter case.
std::size_t lastHeadClose(std::string_view html) {
  constexpr std::string_view kTag = "</head>";
  if (html.size() < kTag.size()) return std::string_view::npos;
  for (std::size_t i = html.size() - kTag.size() + 1; i-- > 0;) {
    bool hit = true;
    for (std::size_t k = 0; k < kTag.size() && hit; ++k) {
      hit = std::tolower(static_cast<unsigned char>(html[i + k])) == kTag[k];
    }
    if (hit) return i;
  }
  return std::string_view::npos;
}

// Start and end offsets of every match, left to right.
std::vector<std::pair<std::size_t, std::size_t>> matchOffsets(const base::Regex& re, std::string_view text) {
  std::vector<std::pair<std::size_t, std::size_t>> out;
  std::size_t pos = 0;
  while (pos <= text.size()) {
    auto m = re.findIndex(text.substr(pos));
    if (!m) break;
    out.emplace_back(pos + m->first, pos + m->second);
    pos += std::max(m->second, m->first + 1);
  }
  return out;
}

// One replacement of the text from `from` to `to`.
struct textEdit {
  std::size_t from, to;
  std::string with;
};

// The text with the edits (in text order, not overlapping) made in one pass. `pos`, an offset
// into the text, moves with the text around it; one inside an edited stretch moves to its start.
std::string applyEdits(std::string_view text, const std::vector<textEdit>& edits, std::size_t* pos) {
  std::string out;
  out.reserve(text.size());
  std::size_t done = 0;
  std::optional<std::size_t> moved;
  for (const auto& e : edits) {
    if (pos && !moved && *pos < e.to) moved = out.size() + ((*pos > e.from ? e.from : *pos) - done);
    out.append(text.substr(done, e.from - done));
    out += e.with;
    done = e.to;
  }
  if (pos && !moved) moved = out.size() + (*pos - done);
  out.append(text.substr(done));
  if (pos) *pos = *moved;
  return out;
}

// An opening h1 tag made an h2: every "<h1" in it, in either case, becomes "<h2", so that no
// opening h1 tag can be found inside the demoted one on a later run.
std::string demoteOpenH1(std::string_view tag) {
  std::string out(tag);
  for (std::size_t i = 0; i + 2 < out.size(); ++i) {
    if (out[i] == '<' && (out[i + 1] == 'h' || out[i + 1] == 'H') && out[i + 2] == '1') {
      out[i + 1] = 'h';
      out[i + 2] = '2';
    }
  }
  return out;
}

// normalizeH1, moving `pos` (when given) with the text around it.
std::tuple<std::string, int, bool> normalizeH1At(const std::string& html, std::size_t* pos) {
  auto opens = matchOffsets(geoH1OpenRe(), html);
  if (opens.size() < 2) return {html, static_cast<int>(opens.size()), false};
  std::vector<textEdit> edits;
  for (std::size_t i = 1; i < opens.size(); ++i) {
    auto [s, e] = opens[i];
    edits.push_back({s, e, demoteOpenH1(std::string_view(html).substr(s, e - s))});
  }
  std::string out = applyEdits(html, edits, pos);
  edits.clear();
  auto closes = matchOffsets(geoH1CloseRe(), out);
  for (std::size_t i = 1; i < closes.size(); ++i) edits.push_back({closes[i].first, closes[i].second, "</h2>"});
  out = applyEdits(out, edits, pos);
  return {out, 1, true};
}

// The block and a newline put before the last "</head>", else appended after a newline.
std::string insertHeadBlock(const std::string& html, const std::string& block) {
  if (std::size_t head = lastHeadClose(html); head != std::string::npos) {
    return html.substr(0, head) + block + "\n" + html.substr(head);
  }
  return html + "\n" + block + "\n";
}

}  // namespace

std::string deriveSiteName(std::string_view title) {
  std::string t = collapseWS(title);
  if (t.empty()) return "";
  for (std::string_view sep : {"|", " — ", " – ", " - "}) {
    if (t.find(sep) == std::string::npos) continue;
    auto parts = splitAll(t, sep);
    // Each part's words are counted once, so a title of many parts takes time in its length.
    std::string_view choice = base::trimSpace(parts.back());
    std::size_t choiceWords = countWords(choice);
    for (std::size_t i = parts.size() - 1; i-- > 0;) {
      std::string_view p = base::trimSpace(parts[i]);
      if (p.empty()) continue;
      if (std::size_t words = countWords(p); words < choiceWords) {
        choice = p;
        choiceWords = words;
      }
    }
    if (!choice.empty()) return std::string(choice);
  }
  return t;
}

std::tuple<std::string, int, bool> normalizeH1(const std::string& html) { return normalizeH1At(html, nullptr); }

std::vector<geoFAQ> detectFAQs(std::string_view html) {
  std::vector<geoFAQ> out;
  for (const auto& m : geoDetailsRe().findAllSubmatch(html)) {
    const std::string& inner = m[1];
    auto summary = geoSummaryRe().findSubmatch(inner);
    if (summary.empty()) continue;
    std::string q = plainText(summary[1]);
    std::string a = plainText(geoSummaryRe().replaceAllLiteral(inner, " "));
    if (!q.empty() && !a.empty()) out.push_back({std::move(q), std::move(a)});
  }
  return out;
}

std::pair<std::string, std::vector<std::string>> buildGeoJSONLD(const geoOptions& o, const std::string& name,
                                                               const std::string& description,
                                                               const std::vector<geoFAQ>& faqs) {
  std::string site = "/apps/" + o.Slug + "/";
  if (!o.BaseURL.empty()) {
    std::string b = o.BaseURL;
    while (!b.empty() && b.back() == '/') b.pop_back();
    site = b + "/";
  }
  auto withDescription = [&](nlohmann::json entry) {
    if (!description.empty()) entry["description"] = description;
    return entry;
  };
  auto offer = [&] {
    return nlohmann::json{{"@type", "Offer"}, {"price", o.Price}, {"priceCurrency", o.Currency}};
  };
  nlohmann::json graph = nlohmann::json::array();
  graph.push_back(withDescription({{"@type", "Organization"}, {"name", name}, {"url", site}}));
  graph.push_back({{"@type", "WebSite"}, {"name", name}, {"url", site}});
  const std::string type = base::toLower(o.Type);
  if (type == "article") {
    graph.push_back(withDescription({{"@type", "Article"}, {"headline", name}, {"url", site}}));
  } else if (type == "product") {
    nlohmann::json e = withDescription({{"@type", "Product"}, {"name", name}, {"url", site}});
    if (!o.Category.empty()) e["category"] = o.Category;
    if (!o.Price.empty()) e["offers"] = offer();
    graph.push_back(e);
  } else if (type == "software") {
    nlohmann::json e = withDescription(
        {{"@type", "SoftwareApplication"}, {"name", name}, {"url", site}, {"operatingSystem", "Web"}});
    if (!o.Category.empty()) e["applicationCategory"] = o.Category;
    if (!o.Price.empty()) e["offers"] = offer();
    graph.push_back(e);
  } else if (type == "localbusiness") {
    nlohmann::json e = withDescription({{"@type", "LocalBusiness"}, {"name", name}, {"url", site}});
    if (!o.Address.empty()) e["address"] = o.Address;
    if (!o.Phone.empty()) e["telephone"] = o.Phone;
    graph.push_back(e);
  }
  if (!faqs.empty()) {
    nlohmann::json questions = nlohmann::json::array();
    for (const auto& f : faqs) {
      questions.push_back({{"@type", "Question"},
                           {"name", f.Q},
                           {"acceptedAnswer", {{"@type", "Answer"}, {"text", f.A}}}});
    }
    graph.push_back({{"@type", "FAQPage"}, {"mainEntity", questions}});
  }
  std::vector<std::string> types;
  for (const auto& e : graph) types.push_back(e["@type"].get<std::string>());
  nlohmann::json doc = {{"@context", "https://schema.org"}, {"@graph", graph}};
  std::string block = "<script type=\"application/ld+json\">\n" +
                      base::toJSONText(doc, base::JsonStyle{.indent = true}) + "\n</script>";
  return {block, types};
}

std::string upsertHeadBlock(const std::string& html, const std::string& block) {
  if (auto stretch = markedStretch(html, kPageStart, kPageEnd, Which::first)) {
    return html.substr(0, stretch->first) + block + "\n" + html.substr(stretch->second);
  }
  return insertHeadBlock(html, block);
}

bool hasDirectAnswerIntro(std::string_view html) {
  std::string_view scope = html;
  auto body = geoBodyRe().findSubmatch(html);
  std::string text = plainText(body.empty() ? scope : std::string_view(body[1]));
  std::vector<std::string> words = fields(text);
  if (words.size() > 200) words.resize(200);
  std::string joined;
  for (const auto& w : words) joined += (joined.empty() ? "" : " ") + w;
  std::size_t start = 0;
  while (start <= joined.size()) {
    std::size_t end = joined.find_first_of(".!?", start);
    if (end == std::string::npos) end = joined.size();
    if (fields(std::string_view(joined).substr(start, end - start)).size() >= 12) return true;
    start = end + 1;
  }
  return false;
}

robotsMerge mergeRobots(const std::string& existing, const std::vector<std::string>& bots, const std::string& sitemap) {
  std::string user = existing;
  // The section is always written last, so the last block of ours is the one to move: a start line
  // the owner left without its end line stays where it is, and so does everything after it.
  if (auto stretch = markedStretch(user, kRobotsStart, kRobotsEnd, Which::last)) {
    user = user.substr(0, stretch->first) + user.substr(stretch->second);
  }
  while (!user.empty() && (user.back() == '\n' || user.back() == ' ')) user.pop_back();
  const std::string lower = base::toLower(user);
  robotsMerge r;
  for (const auto& bot : bots) {
    if (lower.find("user-agent: " + base::toLower(bot)) == std::string::npos) r.added.push_back(bot);
  }
  std::string section = std::string(kRobotsStart) + "\n";
  for (const auto& bot : r.added) section += "User-agent: " + bot + "\nAllow: /\n\n";
  if (!sitemap.empty()) section += "Sitemap: " + sitemap + "\n";
  section += std::string(kRobotsEnd) + "\n";
  r.text = user.empty() ? section : user + "\n\n" + section;
  r.changed = r.text != existing;
  if (!r.changed) r.text = existing;
  return r;
}

std::pair<std::string, geoReport> enrichHTML(const std::string& html, const geoOptions& o) {
  geoReport report;
  report.Slug = o.Slug;
  std::vector<std::string> warnings;
  // Everything is derived from the page without our earlier block, and the new block goes where
  // that one stood. A run on its own output so finds the same page and writes nothing, whatever
  // the markup around the block (a dangling "<h1" before it would otherwise take the block's
  // first line as its attributes on the next run).
  std::string page = html;
  std::optional<std::size_t> blockAt;
  if (auto stretch = markedStretch(html, kPageStart, kPageEnd, Which::first)) {
    page = html.substr(0, stretch->first) + html.substr(stretch->second);
    blockAt = stretch->first;
  }
  std::size_t at = blockAt.value_or(0);
  auto [normalized, h1Count, h1Normalized] = normalizeH1At(page, blockAt ? &at : nullptr);
  report.H1Count = h1Count;
  report.H1Normalized = h1Normalized;
  if (h1Count == 0) warnings.emplace_back(kNoH1);
  auto [title, metaDescription] = extractMeta(normalized);
  const std::string name = !o.Name.empty() ? o.Name : deriveSiteName(title);
  std::vector<geoFAQ> faqs = detectFAQs(normalized);
  report.FAQDetected = static_cast<std::int64_t>(faqs.size());
  const std::string description = !o.Description.empty() ? o.Description : metaDescription;
  auto [script, types] = buildGeoJSONLD(o, name, description, faqs);
  report.JSONLDTypes = types;
  const std::string block = std::string(kPageStart) + "\n" + script + "\n" + std::string(kPageEnd);
  page = blockAt ? normalized.substr(0, at) + block + "\n" + normalized.substr(at) : insertHeadBlock(normalized, block);
  report.DirectAnswer = hasDirectAnswerIntro(page);
  if (!report.DirectAnswer) warnings.emplace_back(kNoIntro);
  if (faqs.empty()) warnings.emplace_back(kNoFAQ);
  if (!warnings.empty()) report.Warnings = warnings;
  return {page, report};
}

geoReport runGeoEnrich(const std::string& home, const geoOptions& o) {
  const std::string siteDir = home + "/apps/" + o.Slug + "/public";
  const std::string pagePath = siteDir + "/index.html";
  std::string html;
  int err = 0;
  try {
    html = base::readFile(pagePath, &err);
  } catch (...) {
    if (err == ENOENT) {
      throw Error(fmt::format("no built app at ~/apps/{}/public/index.html — create it first with `vandu app create {}`",
                              o.Slug, o.Slug));
    }
    wrapError("read " + pagePath, std::current_exception());
  }
  auto [page, report] = enrichHTML(html, o);
  report.File = "~/apps/" + o.Slug + "/public/index.html";
  // atomicWrite's own errors read "write <path>: <reason>".
  const base::WriteOptions keepMode{.keepExistingMode = true};
  if (page != html) {
    base::atomicWrite(pagePath, page, 0644, keepMode);
    report.Changed = true;
  }
  const std::string robotsPath = siteDir + "/robots.txt";
  std::string existing = base::tryReadFile(robotsPath).value_or("");
  std::string sitemap;
  if (!o.BaseURL.empty()) {
    sitemap = o.BaseURL;
    while (!sitemap.empty() && sitemap.back() == '/') sitemap.pop_back();
    sitemap += "/sitemap.xml";
  }
  robotsMerge robots = mergeRobots(existing, geoAIBots, sitemap);
  if (robots.changed) {
    base::atomicWrite(robotsPath, robots.text, 0644, keepMode);
    report.RobotsWritten = true;
    report.Changed = true;
  }
  if (!robots.added.empty()) report.RobotsBots = robots.added;
  return report;
}

}  // namespace vandu::docs
