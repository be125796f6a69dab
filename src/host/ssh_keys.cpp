/*
 * Adds, removes, expires and lists keys in authorized_keys, where a marker field at the end of a
 * line is the only record of which keys the tool manages and when they end. The operations that
 * change the file take its lock, read all lines, sort them into kept and dropped, and write the
 * kept ones back as a whole. Adding also opens port 22 and starts a user timer; the timer's reap
 * run later drops expired lines and switches the timer off once no managed line is left. Key
 * parsing, marker reading and fingerprints are shared by all of these.
 */
#include "base/json.hpp"
#include "host/ssh_keys.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>

#include <fmt/format.h>

#include "base/fs.hpp"
#include "base/proc.hpp"
#include "base/text.hpp"
#include "identity/home.hpp"

namespace vandu::host {

// Codecs of the records declared in ssh_keys.hpp.
VANDU_JSON_CODEC(sshKeyInfo)

namespace {

// Used both to write and to recognize managed lines. If it changed, lines already written would
// count as the owner's and would no longer be reaped.
constexpr std::string_view kMarkerPrefix = "vandu-managed=";
constexpr std::size_t kMaxLine = 1024 * 1024;
constexpr const char* kMetadataPublicIPv4 = "http://169.254.169.254/hetzner/v1/metadata/public-ipv4";

constexpr std::string_view kKeyTypes[] = {
    "ssh-rsa",
    "ssh-dss",
    "ssh-ed25519",
    "ecdsa-sha2-nistp256",
    "ecdsa-sha2-nistp384",
    "ecdsa-sha2-nistp521",
    "sk-ssh-ed25519@openssh.com",
    "sk-ecdsa-sha2-nistp256@openssh.com",
};

// "$$" is systemd's escape for a literal "$", so bash, not systemd, expands the command
// substitution. It looks vandu up on the PATH set here, where %h is the user's home folder.
constexpr std::string_view kReaperService =
    "[Unit]\n"
    "Description=Reap expired vandu-managed SSH keys\n"
    "\n"
    "[Service]\n"
    "Type=oneshot\n"
    "ExecStart=/bin/bash -c 'exec \"$$(command -v vandu)\" ssh reap --silent'\n"
    "Environment=PATH=%h/.local/bin:%h/.npm-global/bin:/usr/local/bin:/usr/bin:/bin\n"
    "\n"
    "[Install]\n"
    "WantedBy=default.target\n";

// OnUnitActiveSec counts from the last run of the service, so it needs OnBootSec to cause the
// first one; after that the reap repeats every 60 seconds.
constexpr std::string_view kReaperTimer =
    "[Unit]\n"
    "Description=Reap expired vandu-managed SSH keys every minute\n"
    "\n"
    "[Timer]\n"
    "OnBootSec=60\n"
    "OnUnitActiveSec=60\n"
    "\n"
    "[Install]\n"
    "WantedBy=timers.target\n";

// White space as the key-line format treats it: ASCII blanks and the Unicode space characters.
bool isSpace(char32_t r) {
  switch (r) {
    case '\t': case '\n': case '\v': case '\f': case '\r': case ' ':
    case 0x85: case 0xA0: case 0x1680: case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      return r >= 0x2000 && r <= 0x200A;
  }
}

// Splits at runs of white space without yielding empty fields: in "a  b" the first blank closes
// "a" and the second finds no open field. The views point into `s`, which must outlive them.
std::vector<std::string_view> fields(std::string_view s) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  std::size_t start = std::string_view::npos;
  while (i < s.size()) {
    base::Rune r = base::decodeRune(s, i);
    if (isSpace(r.value)) {
      if (start != std::string_view::npos) out.push_back(s.substr(start, i - start));
      start = std::string_view::npos;
    } else if (start == std::string_view::npos) {
      start = i;
    }
    i += r.size;
  }
  if (start != std::string_view::npos) out.push_back(s.substr(start));
  return out;
}

bool isKeyType(std::string_view f) {
  for (auto t : kKeyTypes) {
    if (f == t) return true;
  }
  return false;
}

bool isBase64Char(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/' ||
         c == '=';
}

// Covers the C1 range 0x80 to 0x9F too, so it decodes runes; a byte test would hit the
// continuation bytes of ordinary UTF-8 text.
bool hasControl(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    base::Rune r = base::decodeRune(s, i);
    if (r.value < 0x20 || r.value == 0x7F || (r.value >= 0x80 && r.value <= 0x9F)) return true;
    i += r.size;
  }
  return false;
}

// The first 16 characters of the blob (blobs are ASCII).
std::string blobPrefix(const std::string& blob) { return blob.substr(0, 16); }

// An expiry for people: RFC 3339 in the local zone, or the number of seconds itself when it lies
// outside the years a calendar date can show.
std::string expiryText(std::int64_t unixSeconds) {
  // The lower bound is included and the upper one is not. The marker can hold any 64-bit number,
  // so such values do reach this point.
  if (unixSeconds < -62135596800 || unixSeconds >= 253402300800) return std::to_string(unixSeconds);
  return base::formatRFC3339(base::inLocal(base::Time{unixSeconds, 0, 0}));
}

// `t` lies strictly after the start of Unix second `s`.
bool after(const base::Time& t, std::int64_t s) { return t.unixSeconds > s || (t.unixSeconds == s && t.nanos > 0); }

// The first executable file named `name` in a PATH folder.
std::string searchPath(const std::string& name) {
  const char* env = std::getenv("PATH");
  std::string_view rest = env ? env : "";
  while (true) {
    auto colon = rest.find(':');
    std::string_view dir = rest.substr(0, colon);
    // Empty PATH entries, which a shell takes as the current folder, are skipped.
    if (!dir.empty()) {
      std::string candidate = std::string(dir) + "/" + name;
      struct stat st {};
      if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & 0111)) return candidate;
    }
    if (colon == std::string_view::npos) return "";
    rest.remove_prefix(colon + 1);
  }
}

// The lock of authorized_keys, held for a whole read-change-write. With `makeDir` the ~/.ssh
// folder is made first; without it a missing folder means there is no file to guard.
std::optional<base::FileLock> lockKeys(const std::string& path, bool makeDir) {
  const std::string dir = base::dirName(path);
  if (makeDir) {
    base::ensureDir(dir, 0700);
  } else if (!base::pathExists(dir)) {
    return std::nullopt;
  }
  return base::FileLock::forFile(path);
}

// The lines of authorized_keys; a missing file is empty when `missingIsEmpty`, any other failure
// "read authorized_keys: …".
std::vector<std::string> readKeysFile(const std::string& path, bool missingIsEmpty) {
  try {
    return readLines(path);
  } catch (const base::SystemError& e) {
    if (missingIsEmpty && e.code() == ENOENT) return {};
    wrapError("read authorized_keys", std::current_exception());
  } catch (...) {
    wrapError("read authorized_keys", std::current_exception());
  }
}

}  // namespace

// ---- Key lines ----------------------------------------------------------------------------------

PublicKey parsePublicKey(std::string_view line) {
  // Options may come first: "no-pty ssh-ed25519 AAAA…" gives typeField 1. The loop stops one field
  // early because a type needs a blob after it, so a type in the last place ends in the
  // "unrecognized" error. The blob is checked for length and characters only and is not decoded.
  auto f = fields(line);
  if (f.size() < 2) throw Error("not a valid SSH public key (expected at least '<type> <base64>')");
  for (std::size_t i = 0; i + 1 < f.size(); ++i) {
    if (!isKeyType(f[i])) continue;
    std::string_view blob = f[i + 1];
    if (blob.size() < 20) throw Error("SSH key blob looks malformed");
    for (char c : blob) {
      if (!isBase64Char(c)) throw Error("SSH key blob looks malformed");
    }
    return PublicKey{std::string(f[i]), std::string(blob), i};
  }
  throw Error("unrecognized SSH key type (want ssh-rsa, ssh-ed25519, ecdsa-*)");
}

// Works on any text, whether or not it parses as a key. "vandu-managed=90" gives expiry 90, and
// "vandu-managed=soon" gives a managed line without expiry, which the reaper keeps.
ManagedMark managedExpiry(std::string_view line) {
  for (auto f : fields(line)) {
    if (!f.starts_with(kMarkerPrefix)) continue;
    std::string_view value = f.substr(kMarkerPrefix.size());
    ManagedMark mark{true, std::nullopt};
    if (value == "permanent") return mark;
    std::string_view digits = value;
    if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) digits.remove_prefix(1);
    bool numeric = !digits.empty();
    for (char c : digits) numeric = numeric && c >= '0' && c <= '9';
    if (numeric) {
      // strtoll sets errno on overflow but does not clear it on success, so an old value would
      // look like a failure. A number too large for 64 bits leaves the expiry unset, and the key
      // then counts as permanent.
      errno = 0;
      long long v = std::strtoll(std::string(value).c_str(), nullptr, 10);
      if (errno == 0) mark.expiry = v;
    }
    return mark;
  }
  return {};
}

std::string keyComment(std::string_view line) {
  PublicKey key;
  try {
    key = parsePublicKey(line);
  } catch (const std::exception&) {
    return "";
  }
  auto f = fields(line);
  std::string out;
  bool afterBlob = false;
  for (auto field : f) {
    // Everything up to and including the blob is passed over, so options before the type do not
    // end up in the comment.
    if (!afterBlob) {
      afterBlob = field == key.blob;
      continue;
    }
    if (field.starts_with(kMarkerPrefix)) continue;
    if (!out.empty()) out += ' ';
    out += field;
  }
  return out;
}

// Writes the type and blob to a temporary file and lets ssh-keygen read it, so each call starts a
// process. Options and comment are left out of that file. Any failure after parsing gives the
// shortened blob instead of an error.
std::string fingerprint(std::string_view line) {
  PublicKey key;
  try {
    key = parsePublicKey(line);
  } catch (const std::exception&) {
    return "";
  }
  const std::string fallback = blobPrefix(key.blob) + "…";
  const char* tmpEnv = std::getenv("TMPDIR");
  std::string tmpl = std::string(tmpEnv && *tmpEnv ? tmpEnv : "/tmp") + "/vandu-ssh-XXXXXX.pub";
  // mkstemps replaces the six X in place and needs the length of the suffix after them, 4 for
  // ".pub". From here on `tmpl` holds the real name, which is why the remover is built after this
  // call.
  base::UniqueFd fd(::mkstemps(tmpl.data(), 4));
  if (!fd.valid()) return fallback;
  struct Remove {
    std::string path;
    ~Remove() { ::unlink(path.c_str()); }
  } remove{tmpl};
  const std::string content = key.type + " " + key.blob + "\n";
  if (::write(fd.get(), content.data(), content.size()) != static_cast<ssize_t>(content.size())) return fallback;
  fd.reset();
  try {
    base::RunOptions opts;
    opts.err = base::Stdio::Null;
    opts.timeout = std::chrono::seconds(10);
    base::RunResult r = base::run({"ssh-keygen", "-lf", tmpl}, opts);
    if (!r.ok()) return fallback;
    auto out = fields(r.out);
    if (out.size() < 2) return fallback;
    // ssh-keygen prints the bit count first, so the fingerprint is the second field.
    return std::string(out[1]);
  } catch (const std::exception&) {
    return fallback;
  }
}

bool keyLineMatches(std::string_view line, std::string_view match) {
  // The text is tried first, which spares the ssh-keygen run on a hit. An empty `match` would be
  // found in every line; keyLineRemovable turns that away before calling.
  if (line.find(match) != std::string_view::npos) return true;
  const std::string fp = fingerprint(line);
  return base::toLower(fp) == base::toLower(match) || fp.find(match) != std::string::npos;
}

bool keyLineRemovable(std::string_view line, bool managed, std::string_view match) {
  if (match.empty()) return false;
  if (managed) return keyLineMatches(line, match);
  // The prefix is required because fingerprint can fall back to the blob's first 16 characters,
  // and these are the same for all ssh-ed25519 keys. Without it, such a fallback text could select
  // several of the owner's lines at once.
  return match.starts_with("SHA256:") && fingerprint(line) == match;
}

NewKey parseNewKey(std::string_view raw) {
  // Trimming comes before the control check, so the line break at the end of a pasted key is
  // accepted while one inside it is refused. This keeps one input from becoming two lines in the
  // file.
  std::string_view text = base::trimSpace(raw);
  if (hasControl(text)) throw Error("SSH public key must be a single line without control characters");
  PublicKey key = parsePublicKey(text);
  if (key.typeField != 0) {
    throw Error("SSH key options before the key type (such as from= or command=) are not accepted");
  }
  NewKey out{key.type, key.blob, ""};
  auto f = fields(text);
  // Fields 0 and 1 are the type and the blob, as typeField is known to be 0 here. Dropping marker
  // fields matters because managedExpiry takes the first one, so one left in the comment would win
  // over the marker appended later.
  for (std::size_t i = 2; i < f.size(); ++i) {
    if (f[i].starts_with(kMarkerPrefix)) continue;
    if (!out.comment.empty()) out.comment += ' ';
    out.comment += f[i];
  }
  return out;
}

// A comment "me" and expiry 4600 give "<type> <blob> me vandu-managed=4600". The key must come
// from parseNewKey, since nothing is checked again here.
std::string managedKeyLine(const NewKey& key, std::optional<std::int64_t> expiry) {
  std::string line = key.type + " " + key.blob;
  if (!key.comment.empty()) line += " " + key.comment;
  line += " ";
  line += kMarkerPrefix;
  line += expiry ? std::to_string(*expiry) : "permanent";
  return line;
}

// ---- The file -----------------------------------------------------------------------------------

std::string authorizedKeysPath() { return identity::requireHomeDir() + "/.ssh/authorized_keys"; }

std::vector<std::string> readLines(const std::string& path) {
  const std::string content = base::readFile(path);
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start < content.size()) {
    std::size_t nl = content.find('\n', start);
    std::size_t end = nl == std::string::npos ? content.size() : nl;
    // The error stops the whole read, so a caller cannot write back a file with lines missing. The
    // count includes a "\r" at the end.
    if (end - start > kMaxLine) throw Error("read " + path + ": line longer than 1 MiB");
    std::string line = content.substr(start, end - start);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    lines.push_back(std::move(line));
    // A final "\n" adds no empty line: "a\nb\n" gives two lines, while "a\n\nb" keeps the blank
    // one between them.
    if (nl == std::string::npos) break;
    start = nl + 1;
  }
  return lines;
}

// Takes no lock itself; the caller must hold it from before the read. Since readLines drops "\r",
// a file with CRLF line ends comes back with plain "\n".
void writeAuthorizedKeys(const std::string& path, const std::vector<std::string>& lines) {
  const std::string dir = base::dirName(path);
  base::ensureDir(dir, 0700);
  (void)::chmod(dir.c_str(), 0700);
  std::string content;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i > 0) content += '\n';
    content += lines[i];
  }
  content += '\n';
  if (content == "\n") content.clear();
  base::atomicWrite(path, content, 0600);
}

// ---- Port 22 ------------------------------------------------------------------------------------

std::string ufwPath() {
  // The fixed places come first because a user's PATH often lacks the sbin folders.
  for (const char* p : {"/usr/sbin/ufw", "/sbin/ufw", "/usr/bin/ufw"}) {
    struct stat st {};
    if (::stat(p, &st) == 0 && !S_ISDIR(st.st_mode)) return p;
  }
  return searchPath("ufw");
}

// Does not throw when the command fails, so a firewall problem is reported as text and cannot undo
// or hide a key change. `sudo -n` fails instead of waiting for a password, and the combined output
// carries its reason into the text.
std::string openPort22() {
  const std::string ufw = ufwPath();
  if (ufw.empty()) return "ufw not installed (skipped)";
  base::RunOptions opts;
  opts.combineOutput = true;
  try {
    base::RunResult r = base::run({"sudo", "-n", ufw, "allow", "22/tcp"}, opts);
    if (r.ok()) return "open (ufw allow 22/tcp)";
    return fmt::format("could not open ({}: {})", r.statusText(), base::trimSpace(r.out));
  } catch (const std::exception& e) {
    return fmt::format("could not open ({}: )", e.what());
  }
}

std::string port22Status() {
  const std::string ufw = ufwPath();
  if (ufw.empty()) return "unknown (ufw not installed)";
  base::RunResult r;
  try {
    base::RunOptions opts;
    opts.err = base::Stdio::Null;
    r = base::run({"sudo", "-n", ufw, "status"}, opts);
  } catch (const std::exception&) {
    return "unknown (ufw status failed)";
  }
  if (!r.ok()) return "unknown (ufw status failed)";
  // "Status: inactive" does not contain "status: active", so one search tells the two states
  // apart.
  if (base::toLower(r.out).find("status: active") == std::string::npos) return "ufw inactive (all ports open)";
  std::string_view rest = r.out;
  while (!rest.empty()) {
    auto nl = rest.find('\n');
    if (base::trimSpace(rest.substr(0, nl)).starts_with("22")) return "open";
    if (nl == std::string_view::npos) break;
    rest.remove_prefix(nl + 1);
  }
  return "closed";
}

// ---- The reaper timer ---------------------------------------------------------------------------

void ensureSSHReaperTimer(const WarnFunc& warn) {
  const std::string dir = identity::requireHomeDir() + "/.config/systemd/user";
  base::ensureDir(dir, 0755);
  // Both files must be in place before daemon-reload, and the reload must come before enabling, or
  // the user manager would work from what it loaded earlier. Repeating all this on each expiring
  // key is harmless, as the contents are the same.
  base::atomicWrite(dir + "/vandu-ssh-reaper.service", kReaperService, 0644);
  base::atomicWrite(dir + "/vandu-ssh-reaper.timer", kReaperTimer, 0644);
  systemctlUserCmd({"daemon-reload"}, warn);
  systemctlUserCmd({"enable", "--now", sshReaperTimer}, warn);
}

// ---- Connect hint -------------------------------------------------------------------------------

std::string bestHostHint() {
  try {
    base::RunOptions opts;
    opts.err = base::Stdio::Null;
    opts.timeout = std::chrono::seconds(5);
    // With -f an HTTP error makes curl fail, so an error page is not taken for the address. Curl's
    // own limit of 2 seconds ends the wait before the 5 second limit on the process.
    base::RunResult r = base::run({"curl", "-fsS", "--max-time", "2", kMetadataPublicIPv4}, opts);
    if (r.ok()) {
      std::string_view ip = base::trimSpace(r.out);
      if (!ip.empty()) return std::string(ip);
    }
  } catch (const std::exception&) {
  }
  char name[HOST_NAME_MAX + 1] = {0};
  // The buffer is zeroed and its last byte is not offered to gethostname, so the name is
  // terminated even when it is cut short.
  if (::gethostname(name, sizeof name - 1) == 0 && name[0] != '\0') return name;
  return "<this-vm>";
}

// ---- Operations ---------------------------------------------------------------------------------

std::chrono::nanoseconds parseKeyTTL(const std::string& ttl) {
  if (ttl.empty()) return std::chrono::hours(1);
  std::chrono::nanoseconds d{};
  try {
    d = base::parseDuration(ttl);
  } catch (const std::exception& e) {
    throw Error(fmt::format("invalid --ttl {}: {} (use forms like 30m, 2h)", base::quote(ttl), e.what()),
                std::current_exception());
  }
  // Refuses "0s" and "-5m", which would give a key that is already expired when added.
  if (d.count() <= 0) throw Error(fmt::format("--ttl must be positive, got {}", base::quote(ttl)));
  return d;
}

AddKeyResult addAuthorizedKey(const std::string& rawKey, const std::string& ttl, bool permanent,
                              const base::Time& now, const WarnFunc& warn) {
  // The key and the ttl are checked before the lock is taken, so bad input leaves the disk
  // untouched. With `permanent` the ttl is not even parsed.
  const NewKey key = parseNewKey(rawKey);
  AddKeyResult result;
  result.keyType = key.type;
  result.blob = key.blob;
  if (!permanent) result.expiry = base::add(now, parseKeyTTL(ttl));
  const std::string path = authorizedKeysPath();
  // The marker holds whole seconds: added at 1000.5 with one hour, the key expires at 4600.5 and
  // the line says 4600.
  const std::string line =
      managedKeyLine(key, result.expiry ? std::optional<std::int64_t>(result.expiry->unixSeconds) : std::nullopt);

  // The lock stays held until the timer is in place, so a reap that found no managed key cannot
  // switch the timer off after this key was written.
  auto lock = lockKeys(path, true);
  std::vector<std::string> kept;
  // Drops each earlier line with the same blob, whatever its comment or expiry, so adding a key
  // again renews it. Lines that do not parse, blank ones and most comments among them, are kept
  // through the catch below.
  for (auto& existing : readKeysFile(path, true)) {
    const std::string_view text = base::trimSpace(existing);
    try {
      if (parsePublicKey(text).blob == key.blob) {
        // A line this tool did not write (no marker, not a comment) is the owner's: it stays as
        // it is, with its options, and is never handed to the reaper.
        if (!managedExpiry(text).managed && !text.starts_with("#")) result.ownerLine = true;
        result.replaced = true;
        if (!result.ownerLine) continue;
      }
    } catch (const std::exception&) {
    }
    kept.push_back(std::move(existing));
  }
  result.fingerprint = fingerprint(key.type + " " + key.blob);
  // The owner's line already grants access, so `kept` is thrown away and nothing is written. The
  // result is reset to match: no replacement and no expiry, though port 22 is still opened.
  if (result.ownerLine) {
    result.replaced = false;
    result.expiry.reset();
    result.ufw = openPort22();
    return result;
  }
  kept.push_back(line);
  writeAuthorizedKeys(path, kept);

  result.ufw = openPort22();
  if (!permanent) {
    // The key is already in the file at this point, so a failure here is handed back in the
    // result; throwing would make the add look as if it had not happened.
    try {
      ensureSSHReaperTimer(warn);
    } catch (const std::exception& e) {
      result.reaperError = e.what();
    }
  }
  return result;
}

// With an empty `match` and allManaged, keyLineRemovable refuses every line, so only managed ones
// go. The timer is not touched here; the next reap finds nothing managed and disables it.
int removeAuthorizedKeys(const std::string& match, bool allManaged) {
  if (match.empty() && !allManaged) throw Error("provide a [match] argument or --all-managed");
  const std::string path = authorizedKeysPath();
  auto lock = lockKeys(path, false);
  std::vector<std::string> kept;
  int removed = 0;
  for (auto& line : readKeysFile(path, false)) {
    std::string_view t = base::trimSpace(line);
    if (!t.empty() && !t.starts_with("#")) {
      const bool managed = managedExpiry(t).managed;
      if ((allManaged && managed) || keyLineRemovable(t, managed, match)) {
        ++removed;
        continue;
      }
    }
    kept.push_back(std::move(line));
  }
  if (removed > 0) writeAuthorizedKeys(path, kept);
  return removed;
}

ReapResult reapExpiredKeys(const base::Time& now, const WarnFunc& warn) {
  ReapResult result;
  std::optional<base::FileLock> lock;
  std::vector<std::string> lines;
  std::string path;
  try {
    path = authorizedKeysPath();
    lock = lockKeys(path, false);
    // Calls readLines directly because an unknown home folder, a failed lock and an unreadable
    // file all end the same quiet way. The early return also leaves the timer running, so a
    // passing failure is tried again.
    lines = readLines(path);
  } catch (const std::exception&) {
    return result;
  }
  result.ran = true;
  std::vector<std::string> kept;
  for (auto& line : lines) {
    const ManagedMark mark = managedExpiry(base::trimSpace(line));
    // An expiry of 4600 keeps the key at 4600.0 and drops it at any later instant. Managed lines
    // without expiry fail the middle test and are counted as remaining.
    if (mark.managed && mark.expiry && after(now, *mark.expiry)) {
      ++result.removed;
      continue;
    }
    if (mark.managed) ++result.remaining;
    kept.push_back(std::move(line));
  }
  if (result.removed > 0) writeAuthorizedKeys(path, kept);
  // Runs while `lock` is still held, after any write. An add waiting for the lock therefore
  // enables the timer after this and not before.
  if (result.remaining == 0) systemctlUserCmd({"disable", "--now", sshReaperTimer}, warn);
  return result;
}

// Takes no lock: writes replace the file by a rename, so a reader sees either the old or the new
// content in full. Each row costs one ssh-keygen run through fingerprint.
std::vector<sshKeyInfo> listAuthorizedKeys(const base::Time& now) {
  std::vector<std::string> lines;
  try {
    lines = readLines(authorizedKeysPath());
  } catch (const std::exception&) {
  }
  std::vector<sshKeyInfo> rows;
  for (const auto& raw : lines) {
    std::string_view line = base::trimSpace(raw);
    if (line.empty() || line.starts_with("#")) continue;
    PublicKey key;
    try {
      key = parsePublicKey(line);
    } catch (const std::exception&) {
      continue;
    }
    const ManagedMark mark = managedExpiry(line);
    sshKeyInfo row;
    row.Type = key.type;
    row.Fingerprint = fingerprint(line);
    row.Comment = keyComment(line);
    row.Managed = mark.managed;
    // The owner's lines show neither Managed nor Permanent, although they have no expiry either.
    row.Permanent = mark.managed && !mark.expiry;
    if (mark.expiry) {
      row.ExpiresAt = expiryText(*mark.expiry);
      // True for a key that has run out but that the reaper has not yet removed.
      row.Expired = after(now, *mark.expiry);
    }
    rows.push_back(std::move(row));
  }
  return rows;
}

}  // namespace vandu::host
