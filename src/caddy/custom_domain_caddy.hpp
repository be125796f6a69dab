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

// The content with the entry's block, in its current form, at the end: the domain's own site
// removed first (removeCustomDomainSite), then the block added after the last line that is not
// empty, one blank line between; the line breaks that ended the content stay after the block, so
// removing it gives the content back byte for byte. Unchanged when the domain's site is there in a
// form vandu does not write (the owner's: it goes on serving the domain as it is), and when
// removeCustomDomainSite would not take the added block out again (a quoted brace before it that
// the two readings of the file place differently).
std::string upsertCustomDomainBlock(const std::string& content, const CustomDomainEntry& entry);

// upsertCustomDomainBlock for `domain add`, which adds the domain or fails: where the upsert would
// leave the content as it is (the owner's site of the domain, or a block that would not come out
// again), throws vandu::Error with the reason, as checkCustomDomainBlock does.
std::string addCustomDomainBlock(const std::string& content, const CustomDomainEntry& entry);

// What removeCustomDomainSite did.
struct CustomDomainRemoval {
  std::string Content;   // the text afterwards (the same when nothing was removed)
  bool Removed = false;  // the domain's site, or its orphan marker, was taken out
  std::string Kept;      // why nothing was removed: the domain's site is not one vandu writes
};

// The content without the domain's own site: the site whose address is `domain` (read as Caddy
// reads the file), only when its tokens are a form `domain add` writes (any port; with or
// without "www."; public or private, the gate also as the update heal leaves it) on lines of its
// own, together with its marker line when the marker stands right above it, and the blank line
// put before them; every other byte stays. A marker whose site is gone is removed alone (its line);
// a site left unclosed by a write that stopped part-way goes when, under its marker, it is nothing
// but a beginning of that form up to the next marker or the end. A site of the domain in any other
// form stays, with nothing removed and Kept saying so. A quoted "{" or "}" is a brace to the Caddy
// of the instances (2.6) and text to later versions: the file is read both ways, and where the
// two differ on what goes, nothing does and Kept names the quoted braces. A longer name that
// begins with `domain` is another domain.
CustomDomainRemoval removeCustomDomainSite(const std::string& content, const std::string& domain);

// removeCustomDomainSite's text.
std::string removeCustomDomainBlock(const std::string& content, const std::string& domain);

// Whether ~/Caddyfile takes the entry's block, asked before `domain add` changes anything (the
// firewall, Caddy's right to bind low ports): under the file's lock (lockCaddyfile), the text
// with the block waits in a temporary file beside ~/Caddyfile, which Caddy validates and which is
// then removed. Beside the live file, relative imports mean what they mean for it, so the verdict
// is the live file's; under the lock, no other writer's sweep of killed writers' temporary files
// takes it. Throws vandu::Error "read
// Caddyfile: …", the Kept reason of removeCustomDomainSite, the apply's "Caddy config invalid:
// <caddy's output> — restored previous Caddyfile, no changes applied" (the live file untouched),
// or, for a text Caddy takes but from which removeCustomDomainSite would not take the block out
// again byte for byte, "the site of "<domain>" would read two ways in the Caddyfile: <the quoted
// braces, by line, and what to change>".
void checkCustomDomainBlock(const std::string& home, const CustomDomainEntry& entry);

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
// `caddy validate --adapter caddyfile` must accept before it is renamed over ~/Caddyfile; right
// before the rename the live file is read again, and when a writer that takes no lock changed it
// meanwhile, `transform` is applied again to the text there now (backup included; a few rounds,
// then "write Caddyfile: … kept changing"), so that edit stays. Caddy is reloaded and the base site
// must answer, and the backup is removed. Throws vandu::Error:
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
