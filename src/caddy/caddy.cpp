// The Caddyfile helpers; see caddy.hpp.
#include "caddy/caddy.hpp"

#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cstdlib>
#include <charconv>
#include <optional>

#include "base/error.hpp"
#include "base/fs.hpp"
#include "base/proc.hpp"
#include "base/text.hpp"
#include "caddy/caddyfile_syntax.hpp"
#include "host/systemd.hpp"

namespace vandu::caddy {

namespace {

using base::trimSpace;

std::string_view leadingBlanks(std::string_view line) {
  std::size_t n = 0;
  while (n < line.size() && (line[n] == ' ' || line[n] == '\t')) ++n;
  return line.substr(0, n);
}

std::string toLowerASCII(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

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

InsertionPoint findCaddyInsertionPoint(const std::vector<std::string>& lines, std::string_view indentUnit) {
  // Only a place inside a site's block will do: before a line of the global options block, a
  // snippet, a site written without braces or a quoted text, the new block would be read as
  // something else (Caddy refuses "handle_path" as a global option).
  const CaddyLayout layout = readCaddyLayout(joinLines(lines));
  auto fits = [&](std::size_t i) { return insideSiteAt(layout, i); };
  auto at = [&](std::size_t i) { return InsertionPoint{static_cast<int>(i), std::string(leadingBlanks(lines[i]))}; };

  // 1. An existing catch-all handle block.
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (trimSpace(lines[i]) == "handle {" && fits(i)) return at(i);
  }
  // 2. A comment announcing the fallback.
  for (std::size_t i = 0; i < lines.size(); ++i) {
    std::string t = toLowerASCII(trimSpace(lines[i]));
    if (t.starts_with("#") && (base::contains(t, "fallback") || base::contains(t, "catch-all") || base::contains(t, "catch all")) &&
        fits(i)) {
      return at(i);
    }
  }
  // 3. A proxy directly inside the last top-level block, found going up from the end.
  int depth = 0;
  for (std::size_t i = lines.size(); i-- > 0;) {
    std::string_view t = trimSpace(lines[i]);
    if (t == "}") {
      ++depth;
    } else if (t.ends_with("{")) {
      --depth;
    }
    if (depth == 1 && t.starts_with("reverse_proxy ") && fits(i)) return at(i);
  }
  // 4. The gate of a route block, outside any handle nested in it.
  std::vector<std::string> open;  // first word of each open block, outermost first
  for (std::size_t i = 0; i < lines.size(); ++i) {
    std::string_view t = trimSpace(lines[i]);
    if (t.starts_with("forward_auth ")) {
      int route = -1;
      for (std::size_t k = 0; k < open.size(); ++k) {
        if (open[k].starts_with("route")) route = static_cast<int>(k);
      }
      bool nestedHandle = false;
      for (std::size_t k = route + 1; route >= 0 && k < open.size(); ++k) {
        if (open[k] == "handle" || open[k] == "handle_path") nestedHandle = true;
      }
      if (route >= 0 && !nestedHandle && fits(i)) return at(i);
    }
    if (t == "}") {
      if (!open.empty()) open.pop_back();
    } else if (t.ends_with("{")) {
      std::string_view word = t.substr(0, t.find_first_of(" \t{"));
      // A route block is one whose first line begins with "route"; handle blocks are named
      // by their directive.
      open.emplace_back(t.starts_with("route") ? std::string(t) : std::string(word));
    }
  }
  // 5. Before the last closing brace of a site.
  for (std::size_t i = lines.size(); i-- > 0;) {
    if (trimSpace(lines[i]) != "}" || !fits(i)) continue;
    std::string indent(indentUnit);
    for (std::size_t k = i; k-- > 0;) {
      std::string_view t = trimSpace(lines[k]);
      if (t.empty() || t == "}") continue;
      indent = std::string(leadingBlanks(lines[k]));
      break;
    }
    return {static_cast<int>(i), indent};
  }
  return {};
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

  std::vector<std::string> lines = splitLines(content);
  std::string unit = caddyIndentUnit(lines);
  InsertionPoint point = findCaddyInsertionPoint(lines, unit);
  if (point.Index < 0) {
    p.Step.Status = "error";
    // The block to paste, in four-space indentation whatever the file uses.
    std::vector<std::string> manual = buildVanduchatRouteBlock("    ", "    ", port);
    manual.pop_back();
    p.Step.Detail = "Could not find insertion point in Caddyfile — add this manually:\n" + joinLines(manual);
    return p;
  }
  std::vector<std::string> block = buildVanduchatRouteBlock(point.Indent, unit, port);
  lines.insert(lines.begin() + point.Index, block.begin(), block.end());
  p.Content = joinLines(lines);
  p.Step.Status = "fixed";
  p.Step.Detail = fmt::format("added /vanduchat route (port {})", port);
  return p;
}

namespace {

// Writes the text over the file (its mode kept, 0644 when new); when that is refused, `sudo tee
// <path>` gets the text on its standard input. Empty, or why neither worked.
std::string writeCaddyfileOrSudo(const std::string& path, const std::string& text) {
  try {
    base::atomicWrite(path, text, 0644, {.keepExistingMode = true});
    return "";
  } catch (const std::exception& writeErr) {
    base::RunOptions o;
    o.input = text;
    o.out = base::Stdio::Null;
    std::string sudoErr = base::runOutcome({"sudo", "tee", path}, o).failure;
    if (!sudoErr.empty()) return fmt::format("write: {} (sudo also failed: {})", writeErr.what(), sudoErr);
    return "";
  }
}

}  // namespace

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
  if (std::string failure = writeCaddyfileOrSudo(path, patch.Content); !failure.empty()) {
    step.Status = "error";
    step.Detail = failure;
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

void writeCheckedCaddyfile(const std::string& path, const std::string& text) {
  std::optional<base::StagedFile> staged;
  try {
    staged.emplace(path, text, 0644, base::WriteOptions{.keepExistingMode = true});
  } catch (const std::exception&) {
    // A folder we may not write (the system Caddyfile): the text is checked in a private folder
    // of its own instead and then written the way that folder allows.
  }
  if (staged) {
    commitAcceptedCaddyfile(*staged);
    return;
  }

  const char* tmp = std::getenv("TMPDIR");
  std::string dir = std::string(tmp && *tmp ? tmp : "/tmp") + "/vandu-caddyfile-XXXXXX";
  if (::mkdtemp(dir.data()) == nullptr) throw Error(fmt::format("write Caddyfile: {}", base::errnoText(errno)));
  const std::string copy = dir + "/Caddyfile";
  CaddyfileCheck check;
  try {
    base::atomicWrite(copy, text, 0600, {.fsync = false});
    check = validateCaddyfile(copy);
  } catch (const std::exception& e) {
    check.Output = e.what();
  }
  ::unlink(copy.c_str());
  ::rmdir(dir.c_str());
  if (!check.Accepted) throw CaddyfileRefused(check.Output);
  if (std::string failure = writeCaddyfileOrSudo(path, text); !failure.empty()) {
    throw Error("write Caddyfile: " + failure);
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
  int depth = 0;
  bool inGlobal = false;
  for (const std::string& raw : base::splitLines(caddyfile)) {
    std::string_view line = trimSpace(raw);
    if (const std::size_t hash = line.find('#'); hash != std::string_view::npos) line = trimSpace(line.substr(0, hash));
    if (line.empty()) continue;
    if (!inGlobal) {
      // Only a block that opens the file is the global options block; a site comes first otherwise.
      if (line != "{") return false;
      inGlobal = true;
      depth = 1;
      continue;
    }
    if (depth == 1) {
      const std::vector<std::string> words = base::splitFields(line);
      if (words.size() == 2 && words[0] == "admin" && words[1] == "off") return true;
    }
    for (char c : line) depth += c == '{' ? 1 : c == '}' ? -1 : 0;
    if (depth <= 0) return false;
  }
  return false;
}

bool reloadCaddy(const std::string& caddyfilePath, const WarnFunc& warn) {
  const std::optional<std::string> text = base::tryReadFile(caddyfilePath);
  base::RunOutcome r;
  if (!(text && adminEndpointOff(*text))) {
    r = base::runOutcome({"caddy", "reload", "--config", caddyfilePath, "--force"}, base::combinedOutput());
    if (r.ok) return true;
    if (warn) {
      warn(fmt::format("caddy reload via admin API failed ({}); restarting caddy service instead", trimSpace(r.output)));
    }
    r = base::runOutcome(host::systemctlUserArgv({"restart", "caddy.service"}), base::combinedOutput());
    if (r.ok) return true;
    if (warn) warn(fmt::format("caddy restart also failed: {} {}", r.failure, trimSpace(r.output)));
    return false;
  }
  r = base::runOutcome(host::systemctlUserArgv({"restart", "caddy.service"}), base::combinedOutput());
  if (r.ok) return true;
  if (warn) warn(fmt::format("caddy restart failed: {} {}", r.failure, trimSpace(r.output)));
  return false;
}

// ---- App units -------------------------------------------------------------------------------------

}  // namespace vandu::caddy
