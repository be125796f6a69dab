// The Caddyfile helpers; see caddy.hpp.
#include "caddy/caddy.hpp"

#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cstdlib>
#include <charconv>
#include <filesystem>
#include <optional>

#include "base/error.hpp"
#include "base/fs.hpp"
#include "base/proc.hpp"
#include "base/text.hpp"
#include "caddy/caddyfile_editor.hpp"
#include "caddy/caddyfile_syntax.hpp"
#include "host/systemd.hpp"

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
      if (!path.empty() && base::pathExists(path)) return {path, "user"};
      break;  // only the first such line counts
    }
  }
  for (const char* rel : {"/Caddyfile", "/.openclaw/Caddyfile", "/.config/caddy/Caddyfile"}) {
    std::string path = home + rel;
    if (base::pathExists(path)) return {path, "user"};
  }
  if (base::pathExists(std::string(kSystemCaddyfile))) return {std::string(kSystemCaddyfile), "system"};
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

chatSetupStep patchCaddyfile(const std::string& path, int port) {
  std::optional<base::FileLock> lock;
  try {
    lock.emplace(base::FileLock::forFile(path));
  } catch (const std::exception&) {
    // A folder we may not write (the system Caddyfile): edit without the lock.
  }
  return patchCaddyfileLocked(path, port);
}

VanduchatPatch patchCaddyfileText(const std::string& content, int port) {
  VanduchatPatch p{{"patch_caddyfile", "", ""}, content};
  if (base::contains(content, "vanduchat")) {
    p.Step.Status = "skip";
    bool samePort = base::contains(content, fmt::format("localhost:{}", port)) ||
                    base::contains(content, fmt::format("127.0.0.1:{}", port));
    p.Step.Detail = samePort ? "vanduchat route already present"
                             : "vanduchat route present (port may differ — check manually)";
    return p;
  }

  const CaddyfileDoc doc(content);
  CaddyRoutePlace place;
  try {
    place = frontRoutePlace(doc);
  } catch (const CaddyfileNoPlace& e) {
    p.Step.Status = "error";
    // The block to paste, in four-space indentation whatever the file uses.
    std::vector<std::string> manual = buildVanduchatRouteBlock("    ", "    ", port);
    manual.pop_back();
    p.Step.Detail = fmt::format("Could not find insertion point in Caddyfile ({}) — add this manually:\n{}", e.what(),
                                joinLines(manual));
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
      step.Status = "skip";
      step.Detail = fmt::format(
          "Caddyfile not present yet at {} (first-time install) — will patch on next run when caddy writes it", path);
    } else {
      step.Status = "error";
      step.Detail = fmt::format("read Caddyfile: {}", e.what());
    }
    return step;
  }

  VanduchatPatch patch = patchCaddyfileText(content, port);
  if (patch.Step.Status != "fixed") return patch.Step;
  try {
    writeCheckedCaddyfile(path, patch.Content);
  } catch (const CaddyfileRefused& e) {
    step.Status = "error";
    step.Detail = fmt::format("Caddy refused the Caddyfile with the vanduchat route, left it as it was: {}", e.what());
    return step;
  } catch (const std::exception& e) {
    step.Status = "error";
    step.Detail = e.what();
    return step;
  }
  return patch.Step;
}

// ---- Caddy's own check -------------------------------------------------------------------------------

CaddyfileCheck validateCaddyfile(const std::string& path) {
  CaddyfileCheck check;
  try {
    base::RunOptions o;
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

void commitAcceptedCaddyfile(base::StagedFile& staged) {
  CaddyfileCheck check = validateCaddyfile(staged.tempPath());
  // A refused text is never renamed: its temporary file goes with the caller's StagedFile.
  if (!check.Accepted) throw CaddyfileRefused(check.Output);
  try {
    staged.commit();
  } catch (...) {
    wrapError("write Caddyfile", std::current_exception());
  }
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

// Puts an accepted text in place through sudo the way atomicWrite does: a new temporary file
// beside the live one gets the text, the live file's mode and owner, and is then renamed over it;
// the live file is never opened for writing. Empty, or why it failed (the live file unchanged).
std::string sudoReplace(const std::string& path, const std::string& text) {
  std::error_code ec;
  std::string target = std::filesystem::weakly_canonical(path, ec).string();
  if (ec || target.empty()) target = path;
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
  if (failure.empty()) failure = sudoStep({"mv", "-f", "--", temp, target});
  if (!failure.empty()) {
    sudoStep({"rm", "-f", "--", temp});
    return failure;
  }
  return "";
}

}  // namespace

void writeCheckedCaddyfile(const std::string& path, const std::string& text) {
  std::optional<base::StagedFile> staged;
  try {
    staged.emplace(path, text, 0644, base::WriteOptions{.keepExistingMode = true});
  } catch (...) {
    // Only a folder we may not write (the system Caddyfile) is worked around; a full disk or any
    // other failure leaves the live file as it is and is the write's error.
    if (!folderNotWritable(std::current_exception())) wrapError("write Caddyfile", std::current_exception());
  }
  if (staged) {
    commitAcceptedCaddyfile(*staged);
    return;
  }

  // The text is checked as a copy in a private folder of its own, then put in place through sudo.
  const char* tmp = std::getenv("TMPDIR");
  std::string dir = std::string(tmp && *tmp ? tmp : "/tmp") + "/vandu-caddyfile-XXXXXX";
  if (::mkdtemp(dir.data()) == nullptr) throw Error(fmt::format("write Caddyfile: {}", base::errnoText(errno)));
  const std::string copy = dir + "/Caddyfile";
  CaddyfileCheck check;
  bool staged2 = false;
  try {
    base::atomicWrite(copy, text, 0600, {.fsync = false});
    staged2 = true;
    check = validateCaddyfile(copy);
  } catch (const std::exception& e) {
    check.Output = e.what();
  }
  ::unlink(copy.c_str());
  ::rmdir(dir.c_str());
  if (!staged2) throw Error("write Caddyfile: " + check.Output);
  if (!check.Accepted) throw CaddyfileRefused(check.Output);
  if (std::string failure = sudoReplace(path, text); !failure.empty()) {
    throw Error(fmt::format("write Caddyfile: {} is not writable and sudo failed: {}", path, failure));
  }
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
    r = base::runOutcome({"caddy", "reload", "--config", caddyfilePath, "--force"}, base::combinedOutput());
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
