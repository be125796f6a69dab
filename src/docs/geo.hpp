// Answer-engine enrichment of a built app's static site (~/apps/<slug>/public): a JSON-LD block in
// the page head, a single <h1>, and a robots.txt section that lets the AI crawlers in. Everything
// generated sits between marker comments and is replaced on the next run, so a run on unchanged
// input writes nothing. Editorial gaps come back as warnings for the agent.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "base/json_record.hpp"

namespace vandu::docs {

struct geoOptions {
  std::string Slug{};
  std::string Type = "website";
  std::string Name{};
  std::string Description{};
  std::string BaseURL{};
  std::string Price{};
  std::string Currency = "EUR";
  std::string Category{};
  std::string Address{};
  std::string Phone{};
};

struct geoReport {
  std::string Slug{};
  std::string File{};  // "~/apps/<slug>/public/index.html"
  std::vector<std::string> JSONLDTypes{};
  std::int64_t FAQDetected = 0;
  bool RobotsWritten = false;
  std::optional<std::vector<std::string>> RobotsBots{};
  std::int64_t H1Count = 0;
  bool H1Normalized = false;
  bool DirectAnswer = false;
  bool Changed = false;
  std::optional<std::vector<std::string>> Warnings{};
};
VANDU_JSON_RECORD(geoReport, field(&geoReport::Slug, "slug"), field(&geoReport::File, "file"),
                  field(&geoReport::JSONLDTypes, "jsonld_types"), field(&geoReport::FAQDetected, "faq_items_detected"),
                  field(&geoReport::RobotsWritten, "robots_written"),
                  field(&geoReport::RobotsBots, "robots_bots_added"), field(&geoReport::H1Count, "h1_count"),
                  field(&geoReport::H1Normalized, "h1_normalized"),
                  field(&geoReport::DirectAnswer, "direct_answer_intro_present"),
                  field(&geoReport::Changed, "changed"), field(&geoReport::Warnings, "warnings"))

struct geoFAQ {
  std::string Q{};
  std::string A{};
  friend bool operator==(const geoFAQ&, const geoFAQ&) = default;
};

// The crawlers the robots.txt section allows, in order.
extern const std::vector<std::string> geoAIBots;

// Edits the app's page and robots.txt under `home` and reports what it did. The slug is used as
// given: the caller checks it is an app name. Errors: "no built app at …", "read %s: %w",
// "write %s: …".
geoReport runGeoEnrich(const std::string& home, const geoOptions& o);

// The page transformation, and the page's part of the report. Everything is derived from the
// page without the block of an earlier run (title and description read after the h1 step), and
// the new block takes that block's place, so a run on its own output changes nothing.
std::pair<std::string, geoReport> enrichHTML(const std::string& html, const geoOptions& o);

// The brand part of a title: of the parts between the first separator that occurs ("|", " — ",
// " – ", " - ") the one with the fewest words, a tie going to the later part; the whole title
// when no separator gives a non-empty part.
std::string deriveSiteName(std::string_view title);

// Demotes every <h1> after the first to <h2> (every "<h1" inside a demoted tag included, so a
// second pass finds nothing more): the page, the h1 count left (0 or 1), whether any was demoted.
std::tuple<std::string, int, bool> normalizeH1(const std::string& html);

// <details><summary>Q</summary>A</details> pairs with both parts non-empty, in page order.
std::vector<geoFAQ> detectFAQs(std::string_view html);

// The <script type="application/ld+json"> block and the @type of each graph entry.
std::pair<std::string, std::vector<std::string>> buildGeoJSONLD(const geoOptions& o, const std::string& name,
                                                               const std::string& description,
                                                               const std::vector<geoFAQ>& faqs);

// Replaces the first block of ours (a start marker followed by an end marker, no marker between)
// where it stands, else inserts it before the last </head>, else appends it. A start marker
// without its own end marker is left alone.
std::string upsertHeadBlock(const std::string& html, const std::string& block);

// True when a sentence of 12 or more words stands in the first 200 words of the body's text.
bool hasDirectAnswerIntro(std::string_view html);

// The user's robots.txt with the generated section (re)placed at its end: the new text, the
// crawlers the section allows, and whether the text changed. The last section of ours (a start
// line followed by an end line, no marker between) is the one moved; a start line without its
// own end line is the owner's text and stays.
struct robotsMerge {
  std::string text{};
  std::vector<std::string> added{};
  bool changed = false;
};
robotsMerge mergeRobots(const std::string& existing, const std::vector<std::string>& bots, const std::string& sitemap);

}  // namespace vandu::docs
