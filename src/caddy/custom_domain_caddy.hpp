// The Caddy side of the customer's own domains: the site block of each domain at the end of
// ~/Caddyfile (render, insert-or-replace, remove) and the guarded way every custom-domain change
// reaches the live file: backup, validation of the new text as a temporary file beside the live
// one, rename, reload, a liveness test of the local web front and, when that fails, the restore
// of the exact earlier bytes.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "base/clock.hpp"
#include "caddy/caddy.hpp"
#include "caddy/custom_domains.hpp"

namespace vandu::caddy {

// The comment line that opens every custom-domain block, followed by a blank and the domain.
inline constexpr std::string_view kCustomDomainMarker = "# vandu-custom-domain:";

// The backup of the text that stood before the change being applied.
inline constexpr std::string_view kCaddyfileBackupRel = "Caddyfile.vandu-bak";

// The block of one domain: the marker line, the address line (host names joined by ", ", then
// " {"), the four-line login gate unless the entry is public, the proxy to 127.0.0.1:<port> and
// "}"; one tab per level, every line ends with a line feed.
std::string renderCustomDomainBlock(const CustomDomainEntry& entry);

// The content with the entry's block, in its current form, at the end (after one blank line).
std::string upsertCustomDomainBlock(const std::string& content, const CustomDomainEntry& entry);

// The content without the first block whose marker names exactly `domain` (a longer name that
// begins with it is left alone). Unchanged when there is none, or when the block has no "{" or
// no matching "}".
std::string removeCustomDomainBlock(const std::string& content, const std::string& domain);

// How a change is applied; the defaults are those of the instance.
struct CaddyApplyOptions {
  base::Clock clock = base::Clock::real();
  // The local web front's base site, which must still answer after a reload.
  std::string dashboardURL = "http://127.0.0.1:3080/";
  // Warnings of the reload (null: dropped).
  WarnFunc warn{};
};

using CaddyfileTransform = std::function<std::string(const std::string&)>;

// Applies `transform` to ~/Caddyfile under the file's lock. A ~/Caddyfile.vandu-bak left by an
// earlier run (failed, or killed before its last step) is removed first. Returns false without
// touching anything else when the new text equals the old. Otherwise: the old text goes to
// ~/Caddyfile.vandu-bak, the new text to a temporary file beside the live one, which
// `caddy validate --adapter caddyfile` must accept before it is renamed over ~/Caddyfile; Caddy is
// reloaded and the base site must answer, and the backup is removed. Throws vandu::Error:
//   "read Caddyfile: …", "write Caddyfile backup: …", "write Caddyfile: …" (nothing reloaded);
//   "Caddy config invalid: <caddy's output> — restored previous Caddyfile, no changes applied"
//     (the live file was never changed, no temporary file is left, nothing is reloaded);
//   "dashboard (:3080) stopped responding after reload — restored previous Caddyfile, no changes
//     applied" (the earlier bytes written back and reloaded), or "<reason> AND restoring the
//     previous Caddyfile failed: …" when they could not be written back.
// The backup stays after every failure, until the next apply.
bool safeApplyCaddyfile(const std::string& home, const CaddyfileTransform& transform,
                        const CaddyApplyOptions& options = {});

// safeApplyCaddyfile for the domain commands: a failure is also shown through options.warn
// before it is thrown again.
void applyCaddyfileChange(const std::string& home, const CaddyfileTransform& transform,
                          const CaddyApplyOptions& options = {});

// Up to three GETs of `url` (5 s each, 1 s pause after each failure); true at the first answer,
// whatever its status.
bool dashboardResponds(const base::Clock& clock = base::Clock::real(),
                       const std::string& url = "http://127.0.0.1:3080/");

// For the repairs: writes every registered domain's block back into ~/Caddyfile, in registry
// order, through safeApplyCaddyfile (after opening the firewall and granting the low ports, both
// results ignored). Status "ok", "fixed" or "error" and a detail for people; never throws.
struct ReapplyResult {
  bool Changed = false;
  std::string Status;
  std::string Detail;
};
ReapplyResult reapplyCustomDomains(const std::string& home, const CaddyApplyOptions& options = {});

}  // namespace vandu::caddy
