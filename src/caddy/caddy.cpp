// The Caddyfile helpers; see caddy.hpp.
#include "caddy/caddy.hpp"

#include <fmt/format.h>
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <charconv>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <set>

#include "base/error.hpp"
#include "base/fs.hpp"
#include "base/proc.hpp"
#include "base/text.hpp"
#include "caddy/caddy_reach.hpp"
#include "caddy/caddyfile_editor.hpp"
#include "caddy/caddyfile_syntax.hpp"
#include "host/systemd.hpp"
#include "identity/home.hpp"

namespace vandu::caddy {

namespace {

using base::trimSpace;

}  // namespace

std::vector<std::string> buildVanduchatRouteBlock(const std::string& indent, const std::string& unit, int port) {
  return {
      indent + "handle_path /vanduchat* {",
      fmt::format("{}{}reverse_proxy 127.0.0.1:{} {{", indent, unit, port),
      indent + unit + unit + "header_up X-Forwarded-Proto https",
      indent + unit + "}",
      indent + "}",
      "",
  };
}

// ---- Locating the Caddyfile ----------------------------------------------------------------------

namespace {

// Whether the Caddyfile candidate `path` is there (links followed). Only a missing entry is
// absent; a candidate that cannot be examined throws CaddyfileUnexamined.
bool caddyfileCandidateExists(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) return true;
  const int err = errno;
  if (err == ENOENT || err == ENOTDIR) return false;
  throw CaddyfileUnexamined(path, err);
}

// The chmod that gives this user `bit` (x or r) on `p`: the kernel checks the owner's bits for
// the owner, the group's for a member of its group and the others' for everyone else, so `o+x` does
// nothing for a folder of the user's own. The owner needs no sudo.
std::string chmodFor(const std::filesystem::path& p, char bit) {
  struct stat st {};
  char who = 'o';
  if (::stat(p.c_str(), &st) == 0) {
    if (st.st_uid == ::geteuid()) {
      who = 'u';
    } else {
      std::vector<gid_t> groups(static_cast<std::size_t>(std::max(::getgroups(0, nullptr), 0)) + 1);
      groups.resize(static_cast<std::size_t>(std::max(::getgroups(static_cast<int>(groups.size()), groups.data()), 0)));
      groups.push_back(::getegid());
      if (std::find(groups.begin(), groups.end(), st.st_gid) != groups.end()) who = 'g';
    }
  }
  return fmt::format("{}chmod {}+{} {}", who == 'u' ? "" : "sudo ", who, bit, p.string());
}

}  // namespace

CaddyfileUnexamined::CaddyfileUnexamined(std::string path, int err)
    : Error(fmt::format("cannot tell which Caddyfile is in use ({} cannot be examined: {})", path,
                        base::errnoText(err))),
      path_(std::move(path)),
      err_(err) {}

std::string CaddyfileUnexamined::reason(std::string_view rerun) const {
  return fmt::format("cannot tell which Caddyfile is in use ({} cannot be examined): {}", path_,
                     unreadableCaddyfile(path_, err_, rerun));
}

std::string unreadableCaddyfile(const std::string& path, int err, std::string_view rerun) {
  std::string why = base::errnoText(err);
  if (err != EACCES && err != EPERM) return why;
  // The path as the kernel walks it, links followed as far as this user may look.
  std::filesystem::path real = std::filesystem::absolute(path);
  for (int hop = 0; hop < 40; ++hop) {
    std::filesystem::path folder;
    for (const auto& part : real.parent_path()) {
      folder /= part;
      if (::access(folder.c_str(), X_OK) != 0) {
        return fmt::format("{} — the folder {} does not let this user through: give this user search access to it "
                           "(for instance `{}`), or point Caddy's unit at a Caddyfile this user can read, then run {} "
                           "again",
                           why, folder.string(), chmodFor(folder, 'x'), rerun);
      }
    }
    std::error_code ec;
    const std::filesystem::path target = std::filesystem::read_symlink(real, ec);
    if (ec) break;
    real = (real.parent_path() / target).lexically_normal();
  }
  return fmt::format("{} — this user may not read {}: give it read access (for instance `{}`), or point Caddy's unit "
                     "at a Caddyfile this user can read, then run {} again",
                     why, real.string(), chmodFor(real, 'r'), rerun);
}

CaddyfileLocation detectCaddyfile(const std::string& home) {
  if (auto unit = base::tryReadFile(home + "/.config/systemd/user/caddy.service")) {
    for (const std::string& line : splitLines(*unit)) {
      std::string_view t = trimSpace(line);
      if (!(t.starts_with("ExecStart=") || t.starts_with("ExecReload="))) continue;
      auto at = t.find("--config ");
      if (at == std::string_view::npos) continue;
      std::string_view rest = trimSpace(t.substr(at + 9));
      std::string_view field = rest.substr(0, rest.find_first_of(" \t"));
      std::string path(field);
      for (auto pos = path.find("%h"); pos != std::string::npos; pos = path.find("%h", pos + home.size())) {
        path.replace(pos, 2, home);
      }
      if (!path.empty() && caddyfileCandidateExists(path)) return {path, "user"};
      break;  // only the first such line counts
    }
  }
  for (const char* rel : {"/Caddyfile", "/.openclaw/Caddyfile", "/.config/caddy/Caddyfile"}) {
    std::string path = home + rel;
    if (caddyfileCandidateExists(path)) return {path, "user"};
  }
  if (caddyfileCandidateExists(std::string(kSystemCaddyfile))) return {std::string(kSystemCaddyfile), "system"};
  return {home + "/Caddyfile", "user"};
}

// ---- Lines ---------------------------------------------------------------------------------------

std::string caddyIndentUnit(const std::vector<std::string>& lines) {
  for (const std::string& line : lines) {
    if (line.starts_with("\t")) return "\t";
    if (line.starts_with("    ")) return "    ";
  }
  return "\t";
}

// ---- The web-chat route ----------------------------------------------------------------------------

namespace {

// The web-chat step for a Caddyfile that is not there yet.
chatSetupStep caddyfileNotYet(const std::string& path) {
  return {"patch_caddyfile", "skip",
          fmt::format("Caddyfile not present yet at {} (first-time install) — will patch on next run when caddy writes it",
                      path)};
}

}  // namespace

chatSetupStep patchCaddyfile(const std::string& path, int port) {
  std::optional<base::FileLock> lock;
  try {
    lock.emplace(lockCaddyfile(path));
  } catch (const std::exception& e) {
    // Never edited without the lock; a file that is not there has nothing to patch yet.
    if (!base::entryExists(path)) return caddyfileNotYet(path);
    return {"patch_caddyfile", "error", e.what()};
  }
  return patchCaddyfileLocked(path, port);
}

std::string vanduchatNoPlace(const std::string& why, const std::string& remedy, int port) {
  std::vector<std::string> manual = buildVanduchatRouteBlock("    ", "    ", port);
  manual.pop_back();
  return fmt::format("Could not find insertion point in Caddyfile ({}) — {}, then add this manually (or run this "
                     "command again):\n{}",
                     why, remedy, joinLines(manual));
}

VanduchatPatch patchCaddyfileText(const std::string& content, int port, const CaddyFront* front) {
  VanduchatPatch p{{"patch_caddyfile", "", ""}, content, "", ""};
  const std::string upstream = fmt::format("127.0.0.1:{}", port);
  if (base::contains(content, "vanduchat") ||
      (front && !front->adapted.empty() && frontRouteAnswers(front->adapted, kVanduchatPath, upstream))) {
    p.Step.Status = "skip";
    bool samePort = base::contains(content, fmt::format("localhost:{}", port)) || base::contains(content, upstream) ||
                    !base::contains(content, "vanduchat");
    p.Step.Detail = samePort ? "vanduchat route already present"
                             : "vanduchat route present (port may differ — check manually)";
    return p;
  }

  const CaddyfileDoc doc(content, front);
  CaddyRoutePlace place;
  try {
    place = frontRoutePlace(doc, kVanduchatPath);
  } catch (const CaddyfileNoPlace& e) {
    p.Step.Status = "error";
    p.Why = e.what();
    p.Remedy = e.remedy().empty() ? "add the route to the front's site by hand" : e.remedy();
    p.Step.Detail = vanduchatNoPlace(p.Why, p.Remedy, port);
    return p;
  }
  p.Content = insertAt(content, place, joinLines(buildVanduchatRouteBlock(place.indent, place.unit, port)) + "\n");
  p.Step.Status = "fixed";
  p.Step.Detail = fmt::format("added /vanduchat route (port {})", port);
  return p;
}

chatSetupStep patchCaddyfileLocked(const std::string& path, int port) {
  chatSetupStep step{"patch_caddyfile", "", ""};
  int err = 0;
  std::string content;
  try {
    content = base::readFile(path, &err);
  } catch (const std::exception& e) {
    if (err == ENOENT) {
      step = caddyfileNotYet(path);
    } else {
      step.Status = "error";
      step.Detail = fmt::format("read Caddyfile: {}", e.what());
    }
    return step;
  }

  // The route goes where Caddy sends the route's requests, and is written only where they reach it.
  VanduchatPatch patch;
  const auto edit = [&](const std::string& now) -> std::optional<std::string> {
    const CaddyFront front =
        base::contains(now, "vanduchat") ? CaddyFront{} : readCaddyFront(path, now, {std::string(kVanduchatPath)});
    patch = patchCaddyfileText(now, port, &front);
    if (patch.Step.Status != "fixed") return std::nullopt;
    return patch.Content;
  };
  const auto reached = [port](const std::string& adapted) {
    return frontRouteUnreached(adapted, kVanduchatPath, fmt::format("127.0.0.1:{}", port), "the /vanduchat route");
  };
  if (!edit(content)) return patch.Step;
  try {
    writeCheckedCaddyfile(path, content, patch.Content, edit, reached);
  } catch (const CaddyfileUnreached& e) {
    step.Status = "error";
    step.Detail = vanduchatNoPlace(e.what(),
                                   fmt::format("add the route by hand to the site that serves http://127.0.0.1:3080/, or "
                                               "change the Caddyfile so that Caddy sends {} there",
                                               kVanduchatPath),
                                   port);
    return step;
  } catch (const CaddyfileRefused& e) {
    step.Status = "error";
    step.Detail = refusalText(e, "with the vanduchat route");
    return step;
  } catch (const std::exception& e) {
    step.Status = "error";
    step.Detail = e.what();
    return step;
  }
  return patch.Step;
}

// ---- Caddy's own check -------------------------------------------------------------------------------

namespace {

// The names of the environment placeholders ("{$NAME}", "{$NAME:default}") of a Caddyfile's text.
std::set<std::string> placeholderNames(std::string_view text) {
  std::set<std::string> names;
  for (std::size_t at = text.find("{$"); at != std::string_view::npos; at = text.find("{$", at + 2)) {
    const std::size_t end = text.find_first_of(":}", at + 2);
    if (end == std::string_view::npos) break;
    if (end > at + 2) names.emplace(text.substr(at + 2, end - at - 2));
  }
  return names;
}

}  // namespace

void readWithServiceEnvironment(base::RunOptions& options, const host::ServiceEnvironment& env, std::string_view text) {
  if (!env.found) return;
  // A system unit's reading (its files, or `systemctl show`) does not tell the login variables that
  // systemd gives a service of User= (its HOME, USER …): those are left as they are here.
  static const std::set<std::string> login = {"HOME", "USER", "LOGNAME", "SHELL"};
  const bool unitRead = env.system && env.source != "the running process";
  for (const std::string& name : placeholderNames(text)) {
    if (const auto it = env.values.find(name); it != env.values.end()) {
      options.env.emplace_back(name, it->second);
    } else if (env.complete && !(unitRead && login.contains(name))) {
      options.unsetEnv.push_back(name);
    }
  }
}

void readWithServiceEnvironment(base::RunOptions& options, const std::string& livePath, std::string_view text) {
  if (placeholderNames(text).empty()) return;
  readWithServiceEnvironment(
      options, host::environmentOfServiceFor(livePath, host::unitSearchFor(identity::homeDir().value_or(""))), text);
}

base::RunOutcome reloadThroughAdmin(const std::string& path, std::string_view text) {
  base::RunOptions o = base::combinedOutput();
  readWithServiceEnvironment(o, path, text);
  return base::runOutcome({"caddy", "reload", "--config", path, "--force"}, o);
}

namespace {

// Options of a Caddy child that reads the file at `path`, a copy of `livePath` (empty: itself).
base::RunOptions caddyReading(const std::string& path, const std::string& livePath) {
  base::RunOptions o;
  if (const std::optional<std::string> text = base::tryReadFile(path)) {
    readWithServiceEnvironment(o, livePath.empty() ? path : livePath, *text);
  }
  return o;
}

}  // namespace

CaddyfileCheck validateCaddyfile(const std::string& path, const std::string& livePath) {
  CaddyfileCheck check;
  try {
    base::RunOptions o = caddyReading(path, livePath);
    o.combineOutput = true;
    base::RunResult r = base::run({"caddy", "validate", "--config", path, "--adapter", "caddyfile"}, o);
    check.Output = r.out;
    check.Accepted = r.ok();
  } catch (const std::exception& e) {
    check.Output = e.what();
  }
  check.Output = std::string(trimSpace(check.Output));
  return check;
}

CaddyfileCheck checkCaddyfile(const std::string& path, const std::string& livePath) {
  CaddyfileCheck check;
  try {
    base::RunResult r =
        base::run({"caddy", "adapt", "--validate", "--adapter", "caddyfile", "--config", path}, caddyReading(path, livePath));
    check.Accepted = r.ok();
    if (check.Accepted) {
      check.Adapted = std::move(r.out);
      check.Output = r.err;
    } else {
      // The configuration Caddy printed before its validation failed is no part of its complaint.
      check.Output = r.err.empty() ? r.out : r.err;
    }
  } catch (const std::exception& e) {
    check.Output = e.what();
  }
  check.Output = std::string(trimSpace(check.Output));
  return check;
}

bool caddysOwnAnswer(long status, std::size_t bodyBytes) { return status == 200 && bodyBytes == 0; }

std::string caddyErrorLine(std::string_view output) {
  std::string last;
  for (const std::string& line : splitLines(std::string(output))) {
    const std::string_view t = trimSpace(line);
    if (t.starts_with("Error:")) return std::string(t);
    if (!t.empty()) last = std::string(t);
  }
  return last;
}

std::string refusalText(const CaddyfileRefused& e, std::string_view withWhat) {
  if (e.asItStands()) return e.what();
  return fmt::format("Caddy refused the Caddyfile {}, left it as it was: {}", withWhat, e.what());
}

std::string caddyfileRealPath(const std::string& path) {
  std::error_code ec;
  std::string real = std::filesystem::weakly_canonical(path, ec).string();
  return ec || real.empty() ? path : real;
}

namespace {

// Whether a failed write means only that this user may not write the folder (the system
// Caddyfile): the one case the text goes in through sudo instead.
bool folderNotWritable(const std::exception_ptr& e) {
  const base::SystemError* err = findError<base::SystemError>(e);
  return err && (err->code() == EACCES || err->code() == EPERM || err->code() == EROFS);
}

// One command through sudo; the text of its failure, or empty.
std::string sudoStep(const std::vector<std::string>& argv, const std::string& input = "", std::string* out = nullptr) {
  base::RunOptions o;
  o.input = input;
  if (!out) o.out = base::Stdio::Null;
  std::vector<std::string> full = {"sudo"};
  full.insert(full.end(), argv.begin(), argv.end());
  base::RunOutcome r = base::runOutcome(full, o);
  if (out) *out = std::string(trimSpace(r.output));
  return r.ok ? "" : (r.failure.empty() ? "failed" : r.failure);
}

// The temporary files ".<name>.tmp-XXXXXX" beside the Caddyfile whose real path is `target`
// that writers killed part-way left (regular files, whoever made them). Every writer of the file
// holds its lock (lockCaddyfile) from before it makes one until it is renamed or gone, whatever
// its account and path, and the caller holds it now: so no live writer holds one found, and
// every one is a leftover. Removed directly, or through sudo where the folder is not writable.
void removeLeftoverCaddyfileTemporaries(const std::string& target, bool viaSudo) {
  const std::filesystem::path p(target);
  const std::string folder = p.parent_path().string();
  const std::string stemWanted = "." + p.filename().string();
  std::unique_ptr<DIR, int (*)(DIR*)> dir(::opendir(folder.empty() ? "." : folder.c_str()), ::closedir);
  if (!dir) return;
  const int dfd = ::dirfd(dir.get());
  std::vector<std::string> leftovers;
  while (const dirent* e = ::readdir(dir.get())) {
    const auto stem = base::temporaryStem(e->d_name);
    if (!stem || *stem != stemWanted) continue;
    struct stat st {};
    if (::fstatat(dfd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) continue;
    if (!viaSudo) {
      (void)::unlinkat(dfd, e->d_name, 0);
    } else {
      leftovers.push_back(folder + "/" + e->d_name);
    }
  }
  if (leftovers.empty()) return;
  std::vector<std::string> argv = {"rm", "-f", "--"};
  argv.insert(argv.end(), leftovers.begin(), leftovers.end());
  sudoStep(argv);  // what stays is tried again by the next writer
}

// The private folders "$TMPDIR/vandu-caddyfile-XXXXXX" in which a text for a Caddyfile this user
// may not write is checked before sudo puts it in place. The writer holds the folder's own flock
// from just after making it until it is gone, so a folder whose flock is free was left by a
// writer killed part-way: the lock goes with the process that held it.
constexpr std::string_view kCheckFolderPrefix = "vandu-caddyfile-";

std::string checkFoldersParent() {
  const char* tmp = std::getenv("TMPDIR");
  return tmp && *tmp ? tmp : "/tmp";
}

// Empties the check folder open as `dirFd` (its copy "Caddyfile" and the temporary files
// ".Caddyfile.tmp-XXXXXX" of the copy's write, regular files only) and removes it from the
// folder open as `parentFd`, where it is `name`. Whatever else it holds keeps it there.
void removeCheckFolder(int parentFd, const std::string& name, int dirFd) {
  const int listFd = ::dup(dirFd);
  if (listFd < 0) return;
  std::unique_ptr<DIR, int (*)(DIR*)> dir(::fdopendir(listFd), ::closedir);
  if (!dir) {
    ::close(listFd);
    return;
  }
  std::vector<std::string> names;
  while (const dirent* e = ::readdir(dir.get())) {
    const std::string_view entry = e->d_name;
    const auto stem = base::temporaryStem(entry);
    if (entry != "Caddyfile" && !(stem && *stem == ".Caddyfile")) continue;
    struct stat st {};
    if (::fstatat(dirFd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) continue;
    names.emplace_back(entry);
  }
  for (const std::string& n : names) (void)::unlinkat(dirFd, n.c_str(), 0);
  (void)::unlinkat(parentFd, name.c_str(), AT_REMOVEDIR);
}

// Removes this user's check folders in $TMPDIR that no writer holds: those of writers killed
// part-way, each with a copy of a Caddyfile. A folder in use (its flock held) stays.
void removeLeftoverCheckFolders() {
  const std::string parent = checkFoldersParent();
  std::unique_ptr<DIR, int (*)(DIR*)> dir(::opendir(parent.c_str()), ::closedir);
  if (!dir) return;
  const int parentFd = ::dirfd(dir.get());
  std::vector<std::string> names;
  while (const dirent* e = ::readdir(dir.get())) {
    const std::string_view entry = e->d_name;
    if (entry.size() != kCheckFolderPrefix.size() + 6 || !entry.starts_with(kCheckFolderPrefix)) continue;
    const std::string_view letters = entry.substr(kCheckFolderPrefix.size());
    if (!std::all_of(letters.begin(), letters.end(), [](unsigned char c) { return std::isalnum(c) != 0; })) continue;
    names.emplace_back(entry);
  }
  for (const std::string& name : names) {
    base::UniqueFd fd(::openat(parentFd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    struct stat st {};
    if (!fd.valid() || ::fstat(fd.get(), &st) != 0 || st.st_uid != ::geteuid()) continue;
    if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) continue;  // a writer checks a text in it
    removeCheckFolder(parentFd, name, fd.get());
  }
}

// Caddy's verdict on a checked text: CaddyfileRefused with its first error line when refused,
// CaddyfileUnreached when `reach` finds its routes unreached in Caddy's reading.
void requireAccepted(const CaddyfileCheck& check, const CaddyfileReachCheck& reach) {
  if (!check.Accepted) throw CaddyfileRefused(caddyErrorLine(check.Output));
  if (!reach) return;
  if (std::string why = reach(check.Adapted); !why.empty()) throw CaddyfileUnreached(why);
}

// The same for the text staged at `tempPath` for the Caddyfile `livePath`.
void requireAccepted(const std::string& tempPath, const std::string& livePath, const CaddyfileReachCheck& reach) {
  requireAccepted(reach ? checkCaddyfile(tempPath, livePath) : validateCaddyfile(tempPath, livePath), reach);
}

// Why the Caddyfile lock this process took for the folder of the real Caddyfile `target` is no
// longer held (its sudo helper ended), or empty while it is held (defined with the lock below).
std::string caddyfileLockLost(const std::string& target);

// The error of a writer whose Caddyfile lock went while it worked: the file at `path` was not
// replaced, as another writer may be editing it now.
[[noreturn]] void throwLockLost(const std::string& path, const std::string& why) {
  throw Error(fmt::format("write Caddyfile: lost the Caddyfile lock ({}); left {} as it was — run the command again",
                          why, path));
}

// Renames an accepted staged text over the Caddyfile, only while this process still holds the
// file's lock.
void commitStaged(base::StagedFile& staged) {
  if (std::string why = caddyfileLockLost(staged.target()); !why.empty()) throwLockLost(staged.target(), why);
  try {
    staged.commit();
  } catch (...) {
    wrapError("write Caddyfile", std::current_exception());
  }
}

// Whether the live Caddyfile still holds `expected` (a missing file holds the empty text).
bool liveHolds(const std::string& path, const std::string& expected) {
  std::optional<std::string> live;
  try {
    live = base::readFileIfExists(path);
  } catch (...) {
    wrapError("write Caddyfile: read it again", std::current_exception());
  }
  return live.value_or("") == expected;
}

// Puts an accepted text in place through sudo the way atomicWrite does: a new temporary file
// beside the live one gets the text, the live file's mode and owner, and is then renamed over it;
// the live file is never opened for writing. With `expected`, the rename is made only while the
// live file still holds that text (`changed` set otherwise, the temporary file removed). The rename
// is made only while this process still holds the file's lock; a lock lost meanwhile (before the
// rename, or behind a failed step: another writer's sweep may have taken the temporary file) throws
// the lost lock's error, the temporary file removed. Empty, or why it failed (the live file
// unchanged).
std::string sudoReplace(const std::string& target, const std::string& text, const std::string* expected, bool& changed) {
  changed = false;
  const std::string folder = std::filesystem::path(target).parent_path().string();
  const std::string name = std::filesystem::path(target).filename().string();
  std::string temp;
  if (std::string f = sudoStep({"mktemp", folder + "/." + name + ".tmp-XXXXXX"}, "", &temp); !f.empty() || temp.empty()) {
    return "sudo mktemp: " + (f.empty() ? std::string("no name") : f);
  }
  std::string failure = sudoStep({"tee", "--", temp}, text);
  if (failure.empty() && base::pathExists(target)) {
    failure = sudoStep({"chmod", "--reference=" + target, "--", temp});
    if (failure.empty()) failure = sudoStep({"chown", "--reference=" + target, "--", temp});
  } else if (failure.empty()) {
    failure = sudoStep({"chmod", "0644", "--", temp});
  }
  if (failure.empty() && expected) {
    try {
      changed = !liveHolds(target, *expected);
    } catch (const std::exception& e) {
      failure = e.what();
    }
  }
  std::string lost;
  if (failure.empty() && !changed) {
    lost = caddyfileLockLost(target);
    if (lost.empty()) failure = sudoStep({"mv", "-f", "--", temp, target});
  }
  if (!failure.empty() || changed || !lost.empty()) sudoStep({"rm", "-f", "--", temp});
  if (lost.empty() && !failure.empty()) lost = caddyfileLockLost(target);
  if (!lost.empty()) throwLockLost(target, lost);
  return failure;
}

// The text with every `from` in it written as `to`.
std::string replacedAll(std::string text, const std::string& from, const std::string& to) {
  if (from.empty()) return text;
  for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
  return text;
}

// Caddy's verdict on the Caddyfile at `path` with the text `text`, checked as a copy beside it, or
// in a private folder where its folder may not be written; the copy's name in Caddy's output is
// the file's.
CaddyfileCheck validateTextAt(const std::string& path, const std::string& text) {
  CaddyfileCheck check;
  std::string copy;
  try {
    base::StagedFile staged(path, text, 0600, base::WriteOptions{.fsync = false});
    copy = staged.tempPath();
    check = validateCaddyfile(copy, path);
  } catch (const std::exception&) {
    try {
      const CheckFolder dir;
      copy = dir.path() + "/Caddyfile";
      base::atomicWrite(copy, text, 0600, {.fsync = false});
      check = validateCaddyfile(copy, path);
    } catch (const std::exception& e) {
      check = {true, e.what(), ""};  // not known to be refused
    }
  }
  check.Output = replacedAll(check.Output, copy, path);
  return check;
}

// The refusal of a writer's text checked as `copy`, told as a refusal of the owner's file as it
// stands where Caddy refuses that too (its text `current`, else the live file's): one more check,
// made only for a refused text.
CaddyfileRefused refusedText(const std::string& path, const std::string& copy, const CaddyfileRefused& e,
                             const std::string* current) {
  std::optional<std::string> owner;
  try {
    owner = current ? std::optional<std::string>(*current) : base::readFileIfExists(path);
  } catch (const std::exception&) {
  }
  if (owner && !owner->empty()) {
    if (const CaddyfileCheck check = validateTextAt(path, *owner); !check.Accepted) {
      return CaddyfileRefused(fmt::format("Caddy refuses the Caddyfile {} as it stands: {} (nothing changed) — mend "
                                          "what Caddy names there, then run this command again",
                                          path, caddyErrorLine(check.Output)),
                              true);
    }
  }
  return CaddyfileRefused(replacedAll(e.what(), copy, path));
}

// One checked write of `text` (see writeCheckedCaddyfile); with `expected`, only while the live
// file still holds it: false when it no longer does (nothing written).
bool putCheckedCaddyfile(const std::string& path, const std::string& text, const std::string* expected,
                         const CaddyfileReachCheck& reach) {
  const std::string target = caddyfileRealPath(path);
  std::optional<base::StagedFile> staged;
  try {
    staged.emplace(path, text, 0644, base::WriteOptions{.keepExistingMode = true});
  } catch (...) {
    // Only a folder we may not write (the system Caddyfile) is worked around; a full disk or any
    // other failure leaves the live file as it is and is the write's error.
    if (!folderNotWritable(std::current_exception())) wrapError("write Caddyfile", std::current_exception());
  }
  if (staged) {
    // A refused text is never renamed: its temporary file goes with `staged`.
    try {
      requireAccepted(staged->tempPath(), path, reach);
    } catch (const CaddyfileRefused& e) {
      throw refusedText(path, staged->tempPath(), e, expected);
    }
    if (expected && !liveHolds(path, *expected)) return false;
    commitStaged(*staged);
    return true;
  }

  // Under the lock, what killed writers left in the folder goes first (through sudo here); the
  // private folders of killed writers in $TMPDIR go as this writer makes its own.
  removeLeftoverCaddyfileTemporaries(target, true);
  // The text is checked as a copy in a private folder of its own, then put in place through sudo.
  CaddyfileCheck check;
  bool copied = false;
  std::string copy;
  try {
    const CheckFolder dir;
    copy = dir.path() + "/Caddyfile";
    base::atomicWrite(copy, text, 0600, {.fsync = false});
    copied = true;
    check = reach ? checkCaddyfile(copy, path) : validateCaddyfile(copy, path);
  } catch (const std::exception& e) {
    check.Output = e.what();
  }
  if (!copied) throw Error("write Caddyfile: " + check.Output);
  try {
    requireAccepted(check, reach);
  } catch (const CaddyfileRefused& e) {
    throw refusedText(path, copy, e, expected);
  }
  bool changed = false;
  if (std::string failure = sudoReplace(target, text, expected, changed); !failure.empty()) {
    throw Error(fmt::format("write Caddyfile: {} is not writable and sudo failed: {}", path, failure));
  }
  return !changed;
}

// How often a write starts over on a live file that changed under it before it gives up.
constexpr int kCaddyfileWriteRounds = 5;

}  // namespace

namespace {

// How often the lock is taken again when the folder at the path changed while it was awaited.
constexpr int kLockRounds = 5;

// The helper that holds a folder's flock for this process through sudo: a shell that opens the
// folder, waits for its flock, says which object it locked and then holds it until its standard
// input ends, which is when this holder goes or this process ends, however it ends. Each line it
// reads meanwhile asks whether it still holds the lock; it answers on its standard output. Its
// standard input and output are one end of a socket pair whose other end this holder keeps.
class SudoFolderLock : public base::FileLock::Holder {
 public:
  SudoFolderLock(pid_t pid, base::UniqueFd channel) : pid_(pid), channel_(std::move(channel)) {}
  ~SudoFolderLock() override {
    forget();
    channel_.reset();
    // The lock is free once the helper has ended.
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
  }

  int channel() const { return channel_.get(); }

  // From now on the helper holds the flock of `object`: the writes of the Caddyfile in that
  // folder ask it (lostFor) before they replace the file.
  void holds(std::pair<dev_t, ino_t> object) {
    object_ = object;
    const std::lock_guard guard(mutex());
    held().push_back(this);
  }

  // Why the lock of the folder `object` that a helper of this process took is no longer held, or
  // empty while it is (or when no helper of this process took it: the lock is then this process's
  // own descriptor, which nothing takes away).
  static std::string lostFor(std::pair<dev_t, ino_t> object) {
    SudoFolderLock* holder = nullptr;
    {
      const std::lock_guard guard(mutex());
      for (SudoFolderLock* h : held()) {
        if (h->object_ == object) holder = h;
      }
    }
    return holder ? holder->lost() : "";
  }

 private:
  // How long the helper may take to answer whether it still holds the lock.
  static constexpr int kAnswerMillis = 30000;

  static std::mutex& mutex() {
    static std::mutex m;
    return m;
  }
  static std::vector<SudoFolderLock*>& held() {
    static std::vector<SudoFolderLock*> v;
    return v;
  }
  void forget() {
    const std::lock_guard guard(mutex());
    std::erase(held(), this);
  }

  // Asks the helper; empty when it answers that it holds the flock of this folder.
  std::string lost() {
    static constexpr std::string_view kAsk = "?\n";
    static constexpr const char* kEnded = "the helper that held it through sudo has ended";
    if (::send(channel_.get(), kAsk.data(), kAsk.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(kAsk.size())) {
      return kEnded;
    }
    std::string said;
    char buf[256];
    for (;;) {
      for (std::size_t nl = said.find('\n'); nl != std::string::npos; nl = said.find('\n')) {
        const std::string line = said.substr(0, nl);
        said.erase(0, nl + 1);
        unsigned long long dev = 0, ino = 0;
        char tail = 0;
        if (std::sscanf(line.c_str(), "held %llu %llu%c", &dev, &ino, &tail) == 2) {
          if (std::pair<dev_t, ino_t>{static_cast<dev_t>(dev), static_cast<ino_t>(ino)} == object_) return "";
          return "the helper holds another folder's lock";
        }
        if (line == "lost") return "the helper no longer holds it";
      }
      pollfd p{channel_.get(), POLLIN, 0};
      const int ready = ::poll(&p, 1, kAnswerMillis);
      if (ready < 0 && errno == EINTR) continue;
      if (ready == 0) return "the helper that holds it through sudo did not answer";
      const ssize_t n = ready < 0 ? -1 : ::read(channel_.get(), buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return kEnded;
      said.append(buf, static_cast<std::size_t>(n));
    }
  }

  pid_t pid_;
  base::UniqueFd channel_;
  std::pair<dev_t, ino_t> object_{};
};

// The flock of `folder` taken through sudo, for an account that may not open the folder itself.
// Throws vandu::Error with why it could not be taken.
base::FileLock lockFolderThroughSudo(const std::string& folder) {
  // The folder goes in as "$1", never into the script. Asked whether it still holds the lock, the
  // helper takes it again without waiting (which only succeeds for the holder itself) and says
  // which object it holds.
  static constexpr const char* kHold =
      "exec 9<\"$1\" || exit 1\n"
      "flock -x 9 || exit 1\n"
      "stat -L -c 'locked %d %i' /proc/self/fd/9 || exit 1\n"
      "while read -r _; do\n"
      "  flock -n -x 9 && stat -L -c 'held %d %i' /proc/self/fd/9 || echo lost\n"
      "done\n";
  int pair[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) base::throwSystemError("socketpair", folder, errno);
  base::UniqueFd ours(pair[0]), theirs(pair[1]);
  const pid_t pid = base::spawnProcess({.argv = {"sudo", "sh", "-c", kHold, "vandu-caddyfile-lock", folder},
                                        .searchPath = true,
                                        .outFd = theirs.get(),
                                        .fds = {{theirs.get(), STDIN_FILENO}}});
  theirs.reset();
  auto holder = std::make_unique<SudoFolderLock>(pid, std::move(ours));
  // A line says which object it locked once it holds the lock; what it said before that line, or
  // instead of it, is why it failed (sudo's own words).
  std::string said;
  unsigned long long dev = 0, ino = 0;
  bool locked = false;
  std::size_t lineStart = 0;
  char buf[256];
  while (!locked && said.size() < 16384) {
    const ssize_t n = ::read(holder->channel(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    said.append(buf, static_cast<std::size_t>(n));
    for (std::size_t end = said.find('\n', lineStart); end != std::string::npos && !locked;
         lineStart = end + 1, end = said.find('\n', lineStart)) {
      char tail = 0;
      const std::string line = said.substr(lineStart, end - lineStart);
      locked = std::sscanf(line.c_str(), "locked %llu %llu%c", &dev, &ino, &tail) == 2;
      if (locked) said.erase(lineStart);
    }
  }
  if (!locked) {
    std::string why(trimSpace(said));
    throw Error("sudo could not lock it" + (why.empty() ? std::string() : ": " + why));
  }
  const std::pair<dev_t, ino_t> object{static_cast<dev_t>(dev), static_cast<ino_t>(ino)};
  holder->holds(object);
  return base::FileLock::heldBy(folder, object, std::move(holder));
}

// The flock of `folder`: opened read-only here, or through sudo where this account may not open it.
base::FileLock lockFolder(const std::string& folder) {
  try {
    return base::FileLock::onFolder(folder);
  } catch (const base::SystemError& e) {
    if (e.code() != EACCES) throw;
    try {
      return lockFolderThroughSudo(folder);
    } catch (const std::exception& viaSudo) {
      throw Error(fmt::format("{}; {}", e.what(), viaSudo.what()));
    }
  }
}

// The folder of the real Caddyfile at `path`, and that folder's device and inode ((0, 0) when it
// cannot be looked at).
std::pair<std::string, std::pair<dev_t, ino_t>> caddyfileFolder(const std::string& path) {
  std::string folder = std::filesystem::path(caddyfileRealPath(path)).parent_path().string();
  if (folder.empty()) folder = ".";
  struct stat st {};
  if (::stat(folder.c_str(), &st) != 0) return {folder, {}};
  return {folder, {st.st_dev, st.st_ino}};
}

std::string caddyfileLockLost(const std::string& target) {
  const std::string folder = std::filesystem::path(target).parent_path().string();
  struct stat st {};
  if (::stat(folder.empty() ? "." : folder.c_str(), &st) != 0) return "";
  return SudoFolderLock::lostFor({st.st_dev, st.st_ino});
}

}  // namespace

CheckFolder::CheckFolder() {
  // Those of killed writers go first.
  removeLeftoverCheckFolders();
  const std::string parent = checkFoldersParent();
  parentFd_.reset(::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!parentFd_.valid()) base::throwSystemError("open", parent, errno);
  for (int attempt = 0; attempt < 5; ++attempt) {
    std::string made = parent + "/" + std::string(kCheckFolderPrefix) + "XXXXXX";
    if (::mkdtemp(made.data()) == nullptr) base::throwSystemError("mkdtemp", made, errno);
    name_ = std::filesystem::path(made).filename().string();
    fd_.reset(::openat(parentFd_.get(), name_.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (fd_.valid() && ::flock(fd_.get(), LOCK_EX) == 0 && stillThere()) {
      path_ = std::move(made);
      return;
    }
    // A sweep took the folder between its making and its lock: another one.
    fd_.reset();
  }
  throw Error("make a private folder in " + parent + ": it kept vanishing");
}

CheckFolder::~CheckFolder() {
  if (fd_.valid()) removeCheckFolder(parentFd_.get(), name_, fd_.get());
}

bool CheckFolder::stillThere() const {
  struct stat held {}, named {};
  return ::fstat(fd_.get(), &held) == 0 && held.st_nlink > 0 &&
         ::fstatat(parentFd_.get(), name_.c_str(), &named, AT_SYMLINK_NOFOLLOW) == 0 && named.st_dev == held.st_dev &&
         named.st_ino == held.st_ino;
}

base::FileLock lockCaddyfile(const std::string& path) {
  try {
    for (int round = 0; round < kLockRounds; ++round) {
      const std::string folder = caddyfileFolder(path).first;
      base::FileLock lock = lockFolder(folder);
      // The folder may have been replaced (or the path led elsewhere) while this writer waited:
      // the lock of a folder no longer at the path keeps no writer of the file out.
      const auto [now, object] = caddyfileFolder(path);
      if (now != folder || object != lock.lockedObject() || object == std::pair<dev_t, ino_t>{}) continue;
      // The lock's holder is the one writer now: what killed writers left beside the file goes.
      removeLeftoverCaddyfileTemporaries(caddyfileRealPath(path), false);
      return lock;
    }
    throw Error("its folder kept changing while the lock was taken");
  } catch (...) {
    wrapError(fmt::format("lock Caddyfile {}", path), std::current_exception());
  }
}

void commitAcceptedCaddyfile(base::StagedFile& staged) {
  // A refused text is never renamed: its temporary file goes with the caller's StagedFile.
  requireAccepted(staged.tempPath(), staged.target(), nullptr);
  commitStaged(staged);
}

bool commitAcceptedCaddyfile(base::StagedFile& staged, const std::string& path, const std::string& expected) {
  requireAccepted(staged.tempPath(), staged.target(), nullptr);
  if (!liveHolds(path, expected)) return false;
  commitStaged(staged);
  return true;
}

void writeCheckedCaddyfile(const std::string& path, const std::string& text, const CaddyfileReachCheck& reach) {
  putCheckedCaddyfile(path, text, nullptr, reach);
}

bool writeCheckedCaddyfile(const std::string& path, const std::string& current, const std::string& text,
                           const CaddyfileEdit& redo, const CaddyfileReachCheck& reach) {
  std::string base = current;
  std::string next = text;
  for (int round = 0; round < kCaddyfileWriteRounds; ++round) {
    if (putCheckedCaddyfile(path, next, &base, reach)) return true;
    // Changed meanwhile: the edit is made again on what the file holds now.
    std::optional<std::string> live;
    try {
      live = base::readFileIfExists(path);
    } catch (...) {
      wrapError("write Caddyfile: read it again", std::current_exception());
    }
    base = live.value_or("");
    std::optional<std::string> again = redo(base);
    if (!again) return false;
    next = std::move(*again);
  }
  throw Error(fmt::format("write Caddyfile: {} kept changing while it was written; left it as it stands", path));
}

// ---- The system Caddy ----------------------------------------------------------------------------

chatSetupStep resolveSystemCaddyConflict(const std::string& home) {
  chatSetupStep step{"system_caddy_check", "ok", ""};
  if (!base::pathExists(home + "/.config/systemd/user/caddy.service")) {
    step.Detail = "no user Caddy configured";
    return step;
  }
  auto systemActive = [] {
    base::RunOutcome r = base::runOutcome(host::systemctlSystemArgv({"is-active", "caddy.service"}));
    return r.ok && trimSpace(r.output) == "active";
  };
  if (!systemActive()) {
    step.Detail = "no system Caddy conflict";
    return step;
  }
  base::runIgnoringFailure(host::sudoSystemctlArgv({"stop", "caddy"}));
  base::runIgnoringFailure(host::sudoSystemctlArgv({"disable", "caddy"}));
  if (systemActive()) {
    step.Status = "error";
    step.Detail = "could not stop system Caddy (port 2019 conflict)";
  } else {
    step.Status = "fixed";
    step.Detail = "stopped system Caddy (was blocking port 2019)";
  }
  return step;
}

// ---- Reload ----------------------------------------------------------------------------------------

bool adminEndpointOff(std::string_view caddyfile) {
  // Read as Caddy reads it: an option of the global block ("{ admin off }" on one line too),
  // never a comment or an "admin off" inside a site. Caddy takes an option's words by their
  // value, quoted or not.
  const CaddyfileDoc doc{std::string(caddyfile)};
  const auto& t = doc.tokens();
  for (const CaddyDirective& d : doc.globalOptions()) {
    if (d.last == d.first + 1 && t[d.first].text == "admin" && t[d.first + 1].text == "off") return true;
  }
  return false;
}

bool caddyfileRestartable(const std::string& caddyfilePath, std::string* why) {
  const CaddyfileCheck check = validateCaddyfile(caddyfilePath);
  if (!check.Accepted && why) *why = check.Output;
  return check.Accepted;
}

namespace {

// A restart makes Caddy read the file from scratch: one it refuses would take every site down.
bool restartable(const std::string& path, const WarnFunc& warn) {
  std::string why;
  if (caddyfileRestartable(path, &why)) return true;
  if (warn) warn(fmt::format("Caddy refuses {}, so it was not restarted: {}", path, why));
  return false;
}

}  // namespace

bool reloadCaddy(const std::string& caddyfilePath, const WarnFunc& warn) {
  const std::optional<std::string> text = base::tryReadFile(caddyfilePath);
  base::RunOutcome r;
  if (!(text && adminEndpointOff(*text))) {
    r = reloadThroughAdmin(caddyfilePath, text.value_or(""));
    if (r.ok) return true;
    if (warn) {
      warn(fmt::format("caddy reload via admin API failed ({}); restarting caddy service instead", trimSpace(r.output)));
    }
    if (!restartable(caddyfilePath, warn)) return false;
    r = base::runOutcome(host::systemctlUserArgv({"restart", "caddy.service"}), base::combinedOutput());
    if (r.ok) return true;
    if (warn) warn(fmt::format("caddy restart also failed: {} {}", r.failure, trimSpace(r.output)));
    return false;
  }
  if (!restartable(caddyfilePath, warn)) return false;
  r = base::runOutcome(host::systemctlUserArgv({"restart", "caddy.service"}), base::combinedOutput());
  if (r.ok) return true;
  if (warn) warn(fmt::format("caddy restart failed: {} {}", r.failure, trimSpace(r.output)));
  return false;
}

// ---- App units -------------------------------------------------------------------------------------

}  // namespace vandu::caddy
