// Patterns of the HTML that the site inventory and the answer-engine enrichment read: links, title
// and meta description, white space, headings, details/summary pairs, body.
// Each is a base::Regex (RE2 syntax) compiled once, on first use, and safe to share between threads.
#pragma once

#include "base/re.hpp"

namespace vandu::docs {

const base::Regex& hrefRe();                 // group 1: href of an anchor
const base::Regex& titleRe();                // group 1: the page title
const base::Regex& metaTagRe();              // one <meta> tag
const base::Regex& attrNameDescRe();         // name="description"
const base::Regex& attrContentDQRe();        // group 1: content="…"
const base::Regex& attrContentSQRe();        // group 1: content='…'
const base::Regex& wsRe();                   // a run of white space
const base::Regex& geoH1OpenRe();            // an opening <h1> tag
const base::Regex& geoH1CloseRe();           // a closing </h1> tag
const base::Regex& geoDetailsRe();           // group 1: inner HTML of <details>
const base::Regex& geoSummaryRe();           // group 1: inner HTML of <summary>
const base::Regex& geoTagStrip();            // any tag
const base::Regex& geoBodyRe();              // group 1: inner HTML of <body>

}  // namespace vandu::docs
