// SSH access to the instance: lines of ~/.ssh/authorized_keys that the tool adds with an expiry
// marker ("vandu-managed=<unix seconds>" or "vandu-managed=permanent") at their end, port 22 in
// the host firewall (ufw through `sudo -n`), and the systemd user timer that reaps expired keys.
//
// Every read-change-write of authorized_keys holds the lock of the file (a flock on
// ~/.ssh/.authorized_keys.lock), so an add, a removal and the reaper never lose each other's
// lines, and every write replaces the file by a rename.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json_record.hpp"
#include "base/time.hpp"
#include "host/systemd.hpp"

namespace vandu::host {

// ---- Key lines ----

// The type and base64 blob of a key line. The type is the first field equal to a known key type
// (so leading option fields are passed over) and the blob the field after it. Throws
// "not a valid SSH public key (expected at least '<type> <base64>')", "SSH key blob looks
// malformed" or "unrecognized SSH key type (want ssh-rsa, ssh-ed25519, ecdsa-*)".
struct PublicKey {
  std::string type{};
  std::string blob{};
  std::size_t typeField = 0;  // index of the type among the line's fields
};
PublicKey parsePublicKey(std::string_view line);

// The marker of a line: the first field beginning with "vandu-managed=" decides. A decimal value
// (optionally signed) is the expiry; "permanent" or any other value is managed without expiry.
struct ManagedMark {
  bool managed = false;
  std::optional<std::int64_t> expiry{};  // Unix seconds
};
ManagedMark managedExpiry(std::string_view line);

// The fields after the blob, marker fields left out, joined by single blanks ("" when the line
// does not parse).
std::string keyComment(std::string_view line);

// The key's fingerprint as `ssh-keygen -lf` prints it ("SHA256:…"), or the blob's first 16
// characters followed by "…" when ssh-keygen cannot tell; "" when the line does not parse.
std::string fingerprint(std::string_view line);

// The line holds `match`, or its fingerprint equals it ignoring case, or holds it.
bool keyLineMatches(std::string_view line, std::string_view match);

// Whether `remove-key <match>` takes this line: a managed line by keyLineMatches; a line the
// tool did not add only by its exact fingerprint, so a loose word cannot lock the owner out.
bool keyLineRemovable(std::string_view line, bool managed, std::string_view match);

// A key given to `add-key`, checked for the line the tool writes: one line of
// "<type> <base64> [comment]" with no control character (tab and line breaks included) and no
// option fields before the type. Marker fields in the input are dropped. Throws the errors of
// parsePublicKey, or "SSH public key must be a single line without control characters" or
// "SSH key options before the key type (such as from= or command=) are not accepted".
struct NewKey {
  std::string type{};
  std::string blob{};
  std::string comment{};
};
NewKey parseNewKey(std::string_view raw);

// The line for authorized_keys: type, blob, comment (when any) and the marker, single blanks.
std::string managedKeyLine(const NewKey& key, std::optional<std::int64_t> expiry);

// ---- The file ----

// ~/.ssh/authorized_keys; throws the home folder's error.
std::string authorizedKeysPath();
// The file's lines (split at "\n", a "\r" before it dropped). A line over 1 MiB ends the reading
// with an error; a missing file is an error like any other.
std::vector<std::string> readLines(const std::string& path);
// Replaces the file with the lines joined by "\n" and one final "\n" ("" for no lines or one
// empty line), mode 0600, through a temporary file and a rename; ~/.ssh is made 0700.
void writeAuthorizedKeys(const std::string& path, const std::vector<std::string>& lines);

// ---- Port 22 ----
std::string ufwPath();        // /usr/sbin/ufw, /sbin/ufw, /usr/bin/ufw or ufw on PATH; "" when none
std::string openPort22();     // status text of `sudo -n ufw allow 22/tcp`
std::string port22Status();   // "open", "closed", "ufw inactive (all ports open)", "unknown (…)"

// ---- The reaper timer ----
// Writes ~/.config/systemd/user/vandu-ssh-reaper.service and .timer (0644), reloads the user
// manager and enables the timer (their failures are warnings). Throws when a file cannot be
// written or the home folder is unknown.
void ensureSSHReaperTimer(const WarnFunc& warn);
inline constexpr const char* sshReaperTimer = "vandu-ssh-reaper.timer";

// ---- Connect hint ----
// The machine's public IPv4 address from the hosting provider's metadata service, else its host
// name, else "<this-vm>".
std::string bestHostHint();

// ---- Operations ----

// The time a key stays, from --ttl: "" is one hour; otherwise a Go-style duration that must be
// positive. Throws "invalid --ttl %q: <parser error> (use forms like 30m, 2h)" or
// "--ttl must be positive, got %q".
std::chrono::nanoseconds parseKeyTTL(const std::string& ttl);

struct AddKeyResult {
  bool replaced = false;            // a line with the same key was dropped
  bool ownerLine = false;           // the key is on a line this tool did not write: nothing changed
  std::string keyType{};
  std::string blob{};
  std::string fingerprint{};
  std::optional<base::Time> expiry{};  // none: permanent
  std::string ufw{};                // port status text
  std::optional<std::string> reaperError{};  // the reaper timer could not be installed
};
// Authorizes `rawKey` (with --ttl or --permanent) at `now`: replaces managed lines of the same
// key and appends the new line (a key already on a permanent line of the owner's is left as it
// is, and only reported), opens port 22 and, for an expiring key, installs the reaper timer.
// Throws the key's and the ttl's errors, the home folder's, "read authorized_keys: …" and the
// write's error.
AddKeyResult addAuthorizedKey(const std::string& rawKey, const std::string& ttl, bool permanent,
                              const base::Time& now, const WarnFunc& warn);

// Removes the lines that `match` takes (keyLineRemovable) and, with allManaged, every managed
// line; blank lines and "#" comments always stay. Writes only when something was removed and
// returns the count. Throws "provide a [match] argument or --all-managed",
// "read authorized_keys: …" (a missing file included) or the write's error.
int removeAuthorizedKeys(const std::string& match, bool allManaged);

// Removes managed lines whose expiry lies strictly before `now`. When the file cannot be read
// nothing happens (`ran` false). When no managed line remains the reaper timer is disabled.
struct ReapResult {
  bool ran = false;
  int removed = 0;
  int remaining = 0;  // managed lines left (permanent or not yet expired)
};
ReapResult reapExpiredKeys(const base::Time& now, const WarnFunc& warn);

// One row of `ssh status`.
struct sshKeyInfo {
  std::string Type{};
  std::string Fingerprint{};
  std::string Comment{};
  bool Managed = false;
  bool Permanent = false;
  std::string ExpiresAt{};  // RFC 3339 with the local offset; "" when none
  bool Expired = false;
};
VANDU_JSON_RECORD(sshKeyInfo, field(&sshKeyInfo::Type, "type"), field(&sshKeyInfo::Fingerprint, "fingerprint"),
                  field(&sshKeyInfo::Comment, "comment"), field(&sshKeyInfo::Managed, "managed"),
                  field(&sshKeyInfo::Permanent, "permanent"), field(&sshKeyInfo::ExpiresAt, "expires_at", omitEmpty),
                  field(&sshKeyInfo::Expired, "expired"))

// The rows of every key line (blank lines, "#" comments and lines that do not parse skipped);
// an unreadable file gives none.
std::vector<sshKeyInfo> listAuthorizedKeys(const base::Time& now);

}  // namespace vandu::host
