// Patterns of the answer-engine enrichment of built pages (headings, details/summary pairs, body).
// Each is a base::Regex (RE2 syntax) compiled once, on first use, and safe to share between threads.
#pragma once

#include "base/re.hpp"

namespace vandu::docs {

const base::Regex& geoH1OpenRe();            // an opening <h1> tag
const base::Regex& geoH1CloseRe();           // a closing </h1> tag
const base::Regex& geoDetailsRe();           // group 1: inner HTML of <details>
const base::Regex& geoSummaryRe();           // group 1: inner HTML of <summary>
const base::Regex& geoTagStrip();            // any tag
const base::Regex& geoBodyRe();              // group 1: inner HTML of <body>

}  // namespace vandu::docs
