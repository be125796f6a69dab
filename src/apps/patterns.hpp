// Patterns of the apps platform: app names, the SQL guard of app databases, and the HTML
// patterns the app probes and the AI library refresh read pages with.
// Each is a base::Regex (RE2 syntax) compiled once, on first use, and safe to share between threads.
#pragma once

#include "base/re.hpp"

namespace vandu::apps {

const base::Regex& appNameRe();              // a valid app name
const base::Regex& destructiveRe();          // DROP TABLE/DATABASE/SCHEMA or TRUNCATE, any case
const base::Regex& dropOwnedRe();            // DROP OWNED, any case: drops every object of a role
const base::Regex& executeWordRe();          // the word EXECUTE, any case: dynamic SQL in a DO block
const base::Regex& selectOnlyRe();           // SQL that starts (after comments) with a read-only keyword
const base::Regex& scriptSrcRe();            // group 1: the src of a <script> tag
const base::Regex& styleHrefRe();            // group 1: stylesheet href, rel before href
const base::Regex& styleHrefAltRe();         // group 1: stylesheet href, href before rel
const base::Regex& scriptRefRegex();         // group 1: rest of a <script src="vandu-ai.js"…> tag

}  // namespace vandu::apps
