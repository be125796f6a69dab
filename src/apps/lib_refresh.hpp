// Moving an app from its own copy of the browser AI library (vandu-ai.js beside its page) to the
// copy the dashboard server serves at /_/lib/vandu-ai.js, so that fixes to the library reach every
// app.
#pragma once

#include <string>
#include <vector>

namespace vandu::apps {

// What the migration of one app folder did.
struct refreshResult {
  std::vector<std::string> htmlPaths{};  // pages rewritten: index.html, then public/index.html
  bool deletedLocal = false;             // a local vandu-ai.js was deleted
  bool changed = false;                  // a page was rewritten or a copy deleted

  // The app's one-line report: "rewrote N index.html" and/or "deleted local vandu-ai.js" joined
  // with ", ", or "already migrated".
  std::string summary() const;
};

// The page with every <script src="vandu-ai.js"…> (first attribute src, bare file name, either
// quote) pointing at "/_/lib/vandu-ai.js", the rest of each tag kept.
std::string rewriteLibScriptRefs(const std::string& page);

// Migrates `appDir`, holding the app's page lock throughout (page_lock.hpp): rewrites
// index.html and public/index.html where they load the local library (a missing page is
// skipped), then, unless keepLocal and only once every page is written, deletes vandu-ai.js and
// public/vandu-ai.js where they exist. Errors: "read <path>: …", "write <path>: …", "remove
// <path>: …"; pages rewritten before the error stay rewritten, and no copy is deleted after a
// failed page.
refreshResult refreshAppLib(const std::string& appDir, bool keepLocal);

}  // namespace vandu::apps
