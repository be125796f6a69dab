/*
 * Keeps sign-on state as plain files in one per-user folder: a secret replaced by rename, and one
 * file per spent ticket or short link, created with O_EXCL so that two processes cannot both
 * succeed on the same name. Paths are worked out from the home folder on each call and no file
 * content is cached, so a call sees what other processes wrote before it. The functions that write
 * ensure their folder first and rethrow failures under a prefix naming the step. Both sweeps share
 * one walker that judges entries by age; the nonce sweep also reads back the expiry that
 * claimNonce stored.
 */
#include "sso/sso.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <memory>

#include <fmt/format.h>
#include <openssl/rand.h>

#include "base/fs.hpp"
#include "base/json.hpp"
#include "base/text.hpp"
#include "caddy/custom_domains.hpp"
#include "sso/sso_ticket.hpp"
#include "host/shared_tmp.hpp"
#include "identity/files.hpp"
#include "identity/home.hpp"

namespace vandu::sso {

using caddy::loadCustomDomains;
using host::appendSharedTmpLine;

// Codecs of the records declared in sso.hpp.
VANDU_JSON_CODEC(SSOIdentity)

namespace {

// The body of a short-link file. Its id is the file name and is not repeated inside.
struct ssoShortlinkEntry {
  std::string Token;
  std::string ReturnPath;
  std::int64_t Exp = 0;
};
VANDU_JSON_RECORD(ssoShortlinkEntry, field(&ssoShortlinkEntry::Token, "t"),
                  field(&ssoShortlinkEntry::ReturnPath, "return"), field(&ssoShortlinkEntry::Exp, "exp"))
VANDU_JSON_CODEC(ssoShortlinkEntry)

std::string vanduDir() { return identity::vanduDir(identity::requireHomeDir()); }

// Throws and catches at once because wrapError needs a live exception to wrap. The caller passes
// `err` by value, so cleanup done before this call cannot change the reported cause.
[[noreturn]] void throwWrapped(std::string_view context, std::string_view op, const std::string& path, int err) {
  try {
    base::throwSystemError(op, path, err);
  } catch (...) {
    wrapError(context, std::current_exception());
  }
}

// The expiry a nonce marker records, or nothing for an empty (older) or unreadable marker.
std::optional<std::int64_t> markerExpiry(const std::string& path) {
  // O_NOFOLLOW refuses a link in the marker's place, and O_NONBLOCK keeps the open from waiting on
  // a FIFO that has no writer.
  base::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
  if (!fd.valid()) return std::nullopt;
  // Large enough for any 64-bit number: at most 20 characters and the newline.
  char buf[32];
  ssize_t n = ::read(fd.get(), buf, sizeof buf);
  if (n <= 0) return std::nullopt;
  std::string_view text = base::trimSpace(std::string_view(buf, static_cast<std::size_t>(n)));
  std::int64_t exp = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), exp);
  // The whole text must be the number: "1700000000" gives that value, while "17x" stops at the x
  // and gives nothing.
  if (ec != std::errc{} || end != text.data() + text.size() || text.empty()) return std::nullopt;
  return exp;
}

}  // namespace

// RAND_bytes reports success only as 1. It takes an int, so `n` must fit in one; with `n` at 0 the
// buffer is left untouched.
std::function<void(unsigned char* buf, std::size_t n)> cryptoRandRead = [](unsigned char* buf, std::size_t n) {
  if (n > 0 && RAND_bytes(buf, static_cast<int>(n)) != 1) throw Error("crypto/rand: reading random bytes failed");
};

std::string ssoSecretPath() { return identity::identityFilePath(identity::requireHomeDir(), identity::kSSOSecretFile); }
std::string ssoNonceDir() { return vanduDir() + "/sso-nonces"; }
std::string ssoShortlinkDir() { return vanduDir() + "/sso-shortlinks"; }

std::string readSSOSecret() {
  std::string content;
  try {
    content = base::readFile(ssoSecretPath());
  } catch (...) {
    wrapError("read sso-secret", std::current_exception());
  }
  // Trimming drops the newline that writeSSOSecret appends, so it never becomes part of the key.
  // The view points into `content`, hence the copy on return.
  std::string_view secret = base::trimSpace(content);
  if (secret.empty()) throw Error("sso-secret file is empty");
  return std::string(secret);
}

void writeSSOSecret(const std::string& hex) {
  const std::string dir = vanduDir();
  try {
    identity::ensureVanduDir(identity::requireHomeDir());
  } catch (...) {
    wrapError("create ~/.vandu", std::current_exception());
  }
  // The temporary file sits in the target's own folder because a rename is atomic only within one
  // file system. mkstemp fills in the X's in place, so `tmp` then holds the real name.
  std::string tmp = dir + "/.sso-secret.XXXXXX";
  base::UniqueFd fd(::mkstemp(tmp.data()));
  if (!fd.valid()) throwWrapped("create temp", "open", dir + "/.sso-secret.*", errno);
  // Takes the error number as an argument, since closing and unlinking may overwrite errno before
  // the exception is built.
  const auto fail = [&](std::string_view context, std::string_view op, int err) {
    fd.reset();
    ::unlink(tmp.c_str());
    throwWrapped(context, op, tmp, err);
  };
  if (int err = base::writeAll(fd.get(), hex + "\n")) fail("write temp", "write", err);
  // The secret must survive a crash once the rename made it the live one.
  if (::fsync(fd.get()) != 0) fail("write temp", "sync", errno);
  // Sets exactly 0600, the mode checkSSOSecretFile requires, before the rename makes the file
  // visible under its final name.
  if (::fchmod(fd.get(), 0600) != 0) fail("chmod temp", "chmod", errno);
  // Closed by hand so that a late write error is seen while the old secret is still in place;
  // release() keeps the descriptor from being closed twice.
  if (::close(fd.release()) != 0) {
    int err = errno;
    ::unlink(tmp.c_str());
    throwWrapped("close temp", "close", tmp, err);
  }
  const std::string target = ssoSecretPath();
  if (::rename(tmp.c_str(), target.c_str()) != 0) {
    int err = errno;
    ::unlink(tmp.c_str());
    throwWrapped("rename", "rename " + tmp, target, err);
  }
  // Only the length is logged, never the secret.
  ssoLog("info", fmt::format("secret written: len={}", hex.size()));
}

std::string randomJTI() {
  unsigned char buf[16];
  cryptoRandRead(buf, sizeof buf);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(32);
  for (unsigned char b : buf) {
    // High half first, so the byte 0xa7 becomes "a7" and 16 bytes give 32 characters.
    out += kHex[b >> 4];
    out += kHex[b & 0x0f];
  }
  return out;
}

// `jti` becomes a file name as it stands, so its format must have been checked before this call.
void claimNonce(const std::string& jti, std::int64_t exp) {
  const std::string dir = ssoNonceDir();
  try {
    identity::ensureVanduDir(identity::requireHomeDir());
    base::ensureDir(dir, 0700);
  } catch (...) {
    wrapError("create nonce dir", std::current_exception());
  }
  const std::string path = dir + "/" + jti;
  // Creating the file is both the test and the claim, which leaves no gap for a second process
  // between them. If the write below fails, the marker stays and the ticket remains spent.
  base::UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd.valid()) {
    if (errno == EEXIST) throw Error("replay detected");
    throwWrapped("write nonce", "open", path, errno);
  }
  // The ticket is spent from here on; its expiry tells the sweep how long to keep the marker.
  if (int err = base::writeAll(fd.get(), fmt::format("{}\n", exp))) throwWrapped("write nonce", "write", path, err);
}

std::string writeSSOShortlink(const std::string& token, const std::string& returnPath, std::int64_t exp) {
  const std::string dir = ssoShortlinkDir();
  try {
    identity::ensureVanduDir(identity::requireHomeDir());
    base::ensureDir(dir, 0700);
  } catch (...) {
    wrapError("create shortlink dir", std::current_exception());
  }
  std::string id;
  try {
    id = randomJTI();
  } catch (...) {
    wrapError("generate id", std::current_exception());
  }
  // Encoded before the file is created, so an encoding failure leaves no empty entry behind.
  std::string body;
  try {
    body = base::toJSONText(ssoShortlinkEntry{token, returnPath, exp});
  } catch (...) {
    wrapError("encode entry", std::current_exception());
  }
  const std::string path = dir + "/" + id;
  // An id that already exists makes this fail instead of overwriting another link's entry.
  base::UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd.valid()) throwWrapped("write entry", "open", path, errno);
  if (int err = base::writeAll(fd.get(), body)) throwWrapped("write entry", "write", path, err);
  if (::close(fd.release()) != 0) throwWrapped("close entry", "close", path, errno);
  return id;
}

bool isSafeReturnPath(std::string_view p) {
  if (p.empty() || p[0] != '/') return false;
  // Browsers read "//host" as another host and treat a backslash like a slash, so both forms could
  // lead off the site. "/a/b" passes.
  if (p.starts_with("//") || p.starts_with("/\\")) return false;
  return p.find('\\') == std::string_view::npos;
}

int sweepDirByAge(const std::string& dir, std::chrono::seconds maxAge, const base::Time& now,
                  const std::function<bool(const std::string& path)>& keep) {
  std::unique_ptr<DIR, int (*)(DIR*)> d(::opendir(dir.c_str()), ::closedir);
  if (!d) {
    if (errno == ENOENT) return 0;
    const std::string name = dir.substr(dir.find_last_of('/') + 1);
    throwWrapped("read " + name, "open", dir, errno);
  }
  // With `now` at 1000 s and `maxAge` 600 s the cut-off is 400: a file from second 399 is old, one
  // from second 401 is not, and within second 400 the nanoseconds decide.
  const std::int64_t cutoff = now.unixSeconds - maxAge.count();
  int removed = 0;
  while (dirent* e = ::readdir(d.get())) {
    std::string_view name = e->d_name;
    if (name == "." || name == "..") continue;
    const std::string path = dir + "/" + std::string(name);
    struct stat st {};
    // lstat judges a link by its own age, and the unlink below removes the link, not its target.
    if (::lstat(path.c_str(), &st) != 0 || S_ISDIR(st.st_mode)) continue;
    // Older than the cut-off: modified strictly before it, to the nanosecond.
    const bool old = st.st_mtim.tv_sec < cutoff || (st.st_mtim.tv_sec == cutoff && st.st_mtim.tv_nsec < now.nanos);
    if (!old) continue;
    // Asked only about entries already old enough, so young markers are never opened.
    if (keep && keep(path)) continue;
    if (::unlink(path.c_str()) == 0) ++removed;
  }
  return removed;
}

int sweepSSONonces(std::chrono::seconds maxAge, const base::Time& now) {
  const std::int64_t leeway = ssoClockLeeway.count();
  return sweepDirByAge(ssoNonceDir(), maxAge, now, [&](const std::string& path) {
    auto exp = markerExpiry(path);
    // With an expiry of 1000 and a leeway of, say, 30, the marker is kept up to 1029 and may go
    // from 1030 on. An unreadable expiry keeps nothing.
    return exp && now.unixSeconds - leeway < *exp;
  });
}

int sweepSSOShortlinks(std::chrono::seconds maxAge, const base::Time& now) {
  return sweepDirByAge(ssoShortlinkDir(), maxAge, now);
}

std::vector<std::string> ssoOwnNames() {
  std::vector<std::string> names;
  if (std::string domain = identity::ReadInstanceDomain(); !domain.empty()) names.push_back(domain);
  if (auto home = identity::homeDir()) {
    try {
      for (const auto& entry : loadCustomDomains(*home)) {
        if (entry.Domain.empty()) continue;
        names.push_back(entry.Domain);
        names.push_back("www." + entry.Domain);
      }
    } catch (const std::exception&) {
      // A broken registry must not widen what is accepted; the instance's domain still counts.
    }
  }
  return names;
}

bool isOwnAudience(std::string_view audience) {
  if (audience.empty()) return false;
  const std::string wanted = base::toLower(audience);
  // The names are read again on each call, so a newly registered domain counts at once.
  for (const auto& name : ssoOwnNames()) {
    if (base::toLower(name) == wanted) return true;
  }
  return false;
}

// The line is built inside the try, so a formatting failure is swallowed like a failed append.
void ssoLog(std::string_view level, std::string_view msg) {
  try {
    appendSharedTmpLine(ssoLogPath,
                        fmt::format("{} [{}] {}\n", base::formatRFC3339Nano(base::inUTC(base::now())), level, msg));
  } catch (const std::exception&) {
    // A lost log line never changes the outcome of the work it describes.
  }
}

}  // namespace vandu::sso
