// The files of the Claude Code set-up: the skill's scripts, hooks, watchdog units and CLAUDE.md
// laid down under the home folder, the built-in copies they are compared with and restored from,
// the trust flag in ~/.claude.json, and the small routines the set-up shares.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "base/error.hpp"
#include "base/fs.hpp"
#include "base/json.hpp"
#include "base/proc.hpp"
#include "base/text.hpp"
#include "embedded/fileset.hpp"
#include "claude_code/claude_code.hpp"
#include "host/systemd.hpp"

namespace vandu::claude_code {

using host::systemctlUserCmd;
using host::warn;

namespace {

// Lays the set-up's files down under the home folder and later puts back launcher scripts and a
// watchdog unit that no longer match. There are two sources: dropBundledFiles copies from a folder
// the caller names, while the later checks compare with the embedded copies read through
// embeddedSkillFile. The list in clBundledBins drives installing, drift reporting and refreshing
// alike, so a script added there takes part in all three. setTrustFlag stands apart: it edits
// Claude Code's own state file and keeps what else is in it.
constexpr const char* kSkillFilesPrefix = "files/skills/vandu-claude-code/files/";

std::string hooksDir(const std::string& home) { return home + "/.local/share/vandu-claude-code/hooks"; }
std::string userUnitDir(const std::string& home) { return home + "/.config/systemd/user"; }

}  // namespace

const std::vector<std::string>& clBundledBins() {
  static const std::vector<std::string> names = {"cl", "cl-lib.sh", "cl-clear", "cl-watchdog", "transcribe"};
  return names;
}

const std::vector<std::string>& clHookFiles() {
  // cl-lib.sh goes beside the hooks too: the prompt hooks read it in from their own folder.
  static const std::vector<std::string> names = {"telegram-clear-hook.sh", "telegram-goal-hook.sh",
                                                 "telegram-loop-hook.sh",  "telegram-effort-hook.sh",
                                                 "telegram-model-hook.sh", "install-hooks.py",
                                                 "cl-lib.sh"};
  return names;
}

std::string outputExcerpt(std::string_view output) {
  std::string_view t = base::trimSpace(output);
  // The limit counts bytes after trimming: 300 come back whole, while 301 are cut to 300 plus the
  // ellipsis, which takes three more bytes in UTF-8.
  if (t.size() <= 300) return std::string(t);
  return std::string(t.substr(0, 300)) + "…";
}

void ccCopyFile(const std::string& src, const std::string& dst, unsigned mode) {
  std::string bytes = base::readFile(src);
  base::atomicWrite(dst, bytes, static_cast<mode_t>(mode), {.fsync = false});
  // A mode given at creation is normally reduced by the umask, so it is set again here; under
  // umask 077 a 0755 script could otherwise end up as 0700.
  if (::chmod(dst.c_str(), static_cast<mode_t>(mode)) != 0) base::throwSystemError("chmod", dst, errno);
}

std::string resolveClaudeBin(const std::string& home) {
  for (const std::string& p : {home + "/.npm-global/bin/claude", home + "/.local/bin/claude",
                               std::string("/usr/local/bin/claude")}) {
    // The fixed places are tried before PATH, so a caller started with a bare PATH still finds a
    // per-user install.
    if (base::isExecutable(p)) return p;
  }
  try {
    return base::lookPath("claude");
  } catch (const std::exception&) {
    return "";
  }
}

// Scripts, hooks and units are overwritten on each run, and a failed copy throws at once, leaving
// the files copied before it in place. CLAUDE.md is treated differently: it is written only when
// absent, and an existing one that differs is left alone and reported.
void dropBundledFiles(const std::string& filesDir, const std::string& home, const host::WarnFunc& warnFn) {
  const std::string binDir = home + "/.local/bin";
  for (const std::string& d : {binDir, hooksDir(home), userUnitDir(home), home + "/.claude"}) {
    base::ensureDir(d, 0755);
  }
  auto copy = [&](const std::string& name, const std::string& dst, unsigned mode) {
    try {
      ccCopyFile(filesDir + "/" + name, dst, mode);
    } catch (const std::exception& e) {
      wrapError("copy " + name, std::current_exception());
    }
  };
  for (const std::string& name : clBundledBins()) {
    const std::string dst = binDir + "/" + name;
    // A link would have the copy land wherever it points.
    if (base::isSymlink(dst)) ::unlink(dst.c_str());
    copy(name, dst, 0755);
  }
  for (const std::string& name : clHookFiles()) copy(name, hooksDir(home) + "/" + name, 0755);
  for (const std::string& name : {std::string("cl-watchdog.service"), std::string("cl-watchdog.timer")}) {
    copy(name, userUnitDir(home) + "/" + name, 0644);
  }
  const std::string claudeMD = home + "/.claude/CLAUDE.md";
  const std::string skillMD = filesDir + "/CLAUDE.md";
  struct stat st{};
  // lstat does not follow links, so even a dangling link counts as an existing CLAUDE.md and is
  // not written over.
  if (::lstat(claudeMD.c_str(), &st) != 0) {
    try {
      ccCopyFile(skillMD, claudeMD, 0644);
    } catch (const std::exception&) {
      wrapError("copy CLAUDE.md", std::current_exception());
    }
    return;
  }
  if (!base::filesEqual(claudeMD, skillMD)) {
    try {
      auto bytes = base::readFile(skillMD);
      // The name in /tmp is fixed, so a link may already sit there. Not following it makes the
      // open fail instead of truncating the link's target, and the catch below absorbs that
      // failure.
      auto fd = base::openNoFollow(std::string(kStagedClaudeMD), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      base::writeAll(fd.get(), bytes);
      ::fchmod(fd.get(), 0644);
    } catch (const std::exception&) {
      // Staging the bundled copy is a courtesy; the warning below still tells where it would be.
    }
    const std::string msg = "~/.claude/CLAUDE.md exists and differs — bundled version staged at " +
                            std::string(kStagedClaudeMD);
    if (warnFn) warnFn(msg);
    else warn(msg);
  }
}

std::string embeddedSkillFile(const std::string& name) {
  return std::string(embedded::skillsFS().readFile(kSkillFilesPrefix + name));
}

bool ensureWatchdogUnitCurrent(const std::string& home) {
  const std::string unit = embeddedSkillFile("cl-watchdog.service");
  const std::string path = userUnitDir(home) + "/cl-watchdog.service";
  bool rewritten = false;
  auto current = base::tryReadFile(path);
  // A missing or unreadable unit counts as different, so this also creates the file, unlike the
  // script refresh, which skips what it can't read.
  if (!current || *current != unit) {
    base::ensureDir(userUnitDir(home), 0755);
    base::atomicWrite(path, unit, 0644, {.fsync = false});
    // systemd goes on using the definition it has loaded until told to reload, so this comes
    // before the timer is enabled.
    systemctlUserCmd({"daemon-reload"});
    rewritten = true;
  }
  // Runs even when the unit already matched, so a timer that was stopped or disabled is turned on
  // again; the return value does not show that.
  systemctlUserCmd({"enable", "--now", "cl-watchdog.timer"});
  return rewritten;
}

// Makes the same comparison as ensureBundledScriptsCurrent but writes nothing. A script that is
// missing locally is not counted as drifted.
std::vector<std::string> driftedBundledScripts(const std::string& home) {
  std::vector<std::string> out;
  for (const std::string& name : clBundledBins()) {
    std::string builtIn;
    try {
      builtIn = embeddedSkillFile(name);
    } catch (const std::exception&) {
      // Without a built-in copy there is nothing to compare with, so the name is passed over.
      continue;
    }
    auto local = base::tryReadFile(home + "/.local/bin/" + name);
    if (local && *local != builtIn) out.push_back(name);
  }
  return out;
}

ScriptsRefresh ensureBundledScriptsCurrent(const std::string& home) {
  ScriptsRefresh r;
  for (const std::string& name : clBundledBins()) {
    std::string builtIn;
    try {
      builtIn = embeddedSkillFile(name);
    } catch (const std::exception&) {
      continue;
    }
    const std::string path = home + "/.local/bin/" + name;
    auto local = base::tryReadFile(path);
    // A missing script is left missing: this only updates what is installed, and dropBundledFiles
    // does the installing.
    if (!local || *local == builtIn) continue;
    try {
      base::atomicWrite(path, builtIn, 0755, {.fsync = false});
      if (::chmod(path.c_str(), 0755) != 0) base::throwSystemError("chmod", path, errno);
      r.refreshed.push_back(name);
    } catch (const std::exception& e) {
      // The failure is recorded and the loop goes on, so one unwritable script does not hold back
      // the rest.
      r.failures.push_back(name + ": " + e.what());
    }
  }
  return r;
}

void setTrustFlag(const std::string& home) {
  const std::string path = home + "/.claude.json";
  nlohmann::json tree = nlohmann::json::object();
  if (auto raw = base::readFileIfExists(path)) {
    auto parsed = base::tryParseJSON(*raw, base::JsonNumbers::Exact);
    // An unusable file is copied to .bak before the fresh one is written. If that copy fails, the
    // exception leaves here with the original still in place.
    if (parsed && parsed->is_object()) {
      tree = std::move(*parsed);
    } else {
      // Claude Code's state must not be lost: keep the unreadable bytes beside the fresh file.
      base::atomicWrite(path + ".bak", *raw, 0600, {.fsync = false});
    }
  }
  // Missing or wrongly typed levels become objects first, since nlohmann throws when a string or
  // an array is indexed by key. Other projects and other keys of this entry stay. For home /home/u
  // an empty tree ends as {"projects": {"/home/u": {"hasTrustDialogAccepted": true}}}.
  auto& projects = tree["projects"];
  if (!projects.is_object()) projects = nlohmann::json::object();
  auto& entry = projects[home];
  if (!entry.is_object()) entry = nlohmann::json::object();
  entry["hasTrustDialogAccepted"] = true;
  std::string text;
  try {
    text = base::toJSONText(tree, {.indent = true});
  } catch (const std::exception&) {
    wrapError("marshal .claude.json", std::current_exception());
  }
  base::atomicWrite(path, text, 0644, {.keepExistingMode = true, .fsync = false});
}

}  // namespace vandu::claude_code
