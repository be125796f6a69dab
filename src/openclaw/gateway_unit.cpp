// The gateway unit fixes and auto-update guards (see gateway_unit.hpp).
#include "host/systemd.hpp"
#include "openclaw/gateway_unit.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <cmath>
#include <filesystem>
#include <optional>

#include <fmt/format.h>

#include "base/error.hpp"
#include "base/fs.hpp"
#include "base/json.hpp"
#include "base/json_tree.hpp"
#include "base/proc.hpp"
#include "base/text.hpp"
#include "identity/home.hpp"
#include "openclaw/config_file.hpp"
#include "version/compare.hpp"

namespace vandu::openclaw {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

constexpr std::string_view kDropin =
    "# Managed by vandu \xE2\x80\x94 do not edit.\n"
    "# Disables OpenClaw's native auto-updater so the gateway can only ever run the\n"
    "# vandu-managed fork tarball. Without this, the startup auto-updater can\n"
    "# `npm i -g openclaw@latest` (UPSTREAM npm), which stamps\n"
    "# meta.lastTouchedVersion with a newer version and crash-loops the pinned fork.\n"
    "[Service]\n"
    "Environment=OPENCLAW_NO_AUTO_UPDATE=1\n";

bool startsWith(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }

std::vector<std::string> splitLines(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (true) {
    std::size_t nl = text.find('\n', start);
    if (nl == std::string::npos) {
      lines.push_back(text.substr(start));
      return lines;
    }
    lines.push_back(text.substr(start, nl - start));
    start = nl + 1;
  }
}

// Replaces `path` with `bytes` whole (temporary file and rename: a full disk or a kill leaves the
// old unit, never a cut one); a new file gets mode 0644, an existing one keeps its mode.
void writeWhole(const std::string& path, std::string_view bytes) {
  base::atomicWrite(path, bytes, 0644, {.keepExistingMode = true});
}

}  // namespace

void logLine(const LogFunc& log, const std::string& line) {
  if (log) log(line);
}

std::string gatewayUnitPath(const std::string& home) {
  return home + "/.config/systemd/user/openclaw-gateway.service";
}

std::string gatewayDropinDir(const std::string& home) {
  return home + "/.config/systemd/user/openclaw-gateway.service.d";
}

std::string_view noAutoUpdateDropin() { return kDropin; }

int readGatewayPort(const std::string& home) {
  auto text = tryReadOpenclawJsonText(home);
  if (!text) return 3000;
  auto doc = base::tryParseJSON(*text, base::JsonNumbers::Exact);
  if (!doc || !doc->is_object()) return 3000;
  const json* gw = base::objectAt(*doc, "gateway");
  if (!gw) return 3000;
  const json* port = base::jsonMember(*gw, "port");
  if (!port) return 3000;
  const auto v = base::jsonNumberValue(*port);
  if (!v || !(*v >= 1) || *v > 2147483647.0 || std::floor(*v) != *v) return 3000;
  return static_cast<int>(*v);
}

std::string readVersion(const std::string& bin) {
  try {
    base::RunOptions o;
    o.err = base::Stdio::Null;
    base::RunResult r = base::run({bin, "--version"}, o);
    if (!r.ok()) return "";
    return std::string(base::trimSpace(r.out));
  } catch (const std::exception&) {
    return "";
  }
}

std::string extractVersionNumber(std::string_view text) {
  std::size_t i = 0;
  auto isSpace = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
  while (i < text.size()) {
    while (i < text.size() && isSpace(text[i])) ++i;
    std::size_t start = i;
    while (i < text.size() && !isSpace(text[i])) ++i;
    std::string_view field = text.substr(start, i - start);
    if (!field.empty() && field[0] >= '0' && field[0] <= '9') {
      std::size_t b = 0, e = field.size();
      while (b < e && (field[b] == '(' || field[b] == ')')) ++b;
      while (e > b && (field[e - 1] == '(' || field[e - 1] == ')')) --e;
      return std::string(field.substr(b, e - b));
    }
  }
  return "";
}

std::string normalizeOpenclawVersion(std::string_view text) {
  std::string_view v = base::trimSpace(text);
  if (startsWith(v, "OpenClaw ")) v.remove_prefix(9);
  if (startsWith(v, "openclaw ")) v.remove_prefix(9);
  if (startsWith(v, "v")) v.remove_prefix(1);
  std::size_t cut = v.find_first_of(" \t");
  if (cut != std::string_view::npos) v = v.substr(0, cut);
  if (v == "unknown") return "";
  return std::string(v);
}

bool EnsureUnitExecStart(const std::string& installDir, int port, const std::string& version) {
  const std::string home = identity::requireHomeDir();
  const std::string unit = gatewayUnitPath(home);
  std::string text;
  try {
    text = base::readFile(unit);
  } catch (...) {
    wrapError("read " + unit, std::current_exception());
  }
  const std::string wantExec = fmt::format("ExecStart=/usr/bin/node {} gateway --port {}", installDir + "/dist/index.js", port);
  const std::string number = extractVersionNumber(version);
  const std::string wantDesc = "Description=OpenClaw Gateway (v" + number + ")";

  std::vector<std::string> lines = splitLines(text);
  bool changed = false;
  for (std::string& line : lines) {
    std::string_view trimmed = base::trimSpace(line);
    if (startsWith(trimmed, "ExecStart=")) {
      if (line != wantExec) {
        line = wantExec;
        changed = true;
      }
    } else if (startsWith(trimmed, "Description=") && !number.empty()) {
      if (line != wantDesc) {
        line = wantDesc;
        changed = true;
      }
    }
  }
  if (!changed) return false;
  std::string out;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i) out += '\n';
    out += lines[i];
  }
  try {
    writeWhole(unit, out);
  } catch (...) {
    wrapError("write " + unit, std::current_exception());
  }
  return true;
}

void EnsureGatewayPointsAtFork(const std::string& installDir, const std::string& binLink, const LogFunc& log) {
  std::string home;
  try {
    home = identity::requireHomeDir();
  } catch (const std::exception& e) {
    logLine(log, fmt::format("Warning: cannot resolve home dir for gateway unit check: {}", e.what()));
    return;
  }
  try {
    if (EnsureUnitExecStart(installDir, readGatewayPort(home), readVersion(binLink))) {
      logLine(log, "Rewrote gateway unit ExecStart to point at the new fork (pre-setup-chat).");
      base::RunOptions o;
      o.out = base::Stdio::Null;
      o.err = base::Stdio::Null;
      try {
        base::RunResult r = host::systemctlUser({"daemon-reload"}, o);
        if (!r.ok()) logLine(log, "Warning: daemon-reload after ExecStart rewrite failed: " + r.statusText());
      } catch (const std::exception& e) {
        logLine(log, std::string("Warning: daemon-reload after ExecStart rewrite failed: ") + e.what());
      }
    }
  } catch (const std::exception& e) {
    logLine(log, std::string("Warning: could not verify gateway unit ExecStart pre-setup-chat: ") + e.what());
  }
  try {
    RemoveStaleUpstreamOpenclaw(log);
  } catch (const std::exception&) {
    // Already logged as a warning; the rewritten unit runs the pinned install regardless.
  }
}

bool RemoveStaleUpstreamOpenclaw(const LogFunc& log, const std::string& dir) {
  struct stat st {};
  if (::lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return false;
  logLine(log, "Removing stale upstream openclaw install at " + dir + "...");
  std::error_code ec;
  fs::remove_all(dir, ec);
  if (!ec) return true;
  // A system-wide install usually belongs to root. sudo runs with -n: these guards run from
  // timers and hooks, where a password prompt would hang.
  std::string failure;
  try {
    base::RunOptions o;
    o.combineOutput = true;
    base::RunResult r = base::run({"sudo", "-n", "rm", "-rf", dir}, o);
    if (r.ok()) return true;
    failure = r.statusText();
  } catch (const std::exception& e) {
    failure = e.what();
  }
  logLine(log, fmt::format("Warning: could not remove {}: {} (gateway will still run the fork via the rewritten ExecStart)",
                           dir, failure));
  throw Error(fmt::format("remove {}: {}", dir, failure));
}

bool EnsureNoAutoUpdateDropin(const std::string& home, const LogFunc& log) {
  const std::string dir = gatewayDropinDir(home);
  const std::string path = dir + "/vandu-no-auto-update.conf";
  if (auto cur = base::tryReadFile(path); cur && *cur == kDropin) return false;
  try {
    base::ensureDir(dir, 0755);
  } catch (...) {
    wrapError("mkdir drop-in dir", std::current_exception());
  }
  try {
    writeWhole(path, kDropin);
  } catch (...) {
    wrapError("write drop-in", std::current_exception());
  }
  logLine(log,
          "installed systemd drop-in OPENCLAW_NO_AUTO_UPDATE=1 (disables OpenClaw's native auto-updater; only the "
          "vandu fork tarball is allowed)");
  return true;
}

bool ResetFutureConfigStamp(const std::string& configPath, const std::string& installedVersion, const LogFunc& log) {
  const std::string installed = normalizeOpenclawVersion(installedVersion);
  if (installed.empty()) return false;
  try {
    if (!base::readFileIfExists(configPath)) return false;
  } catch (...) {
    wrapError("read config", std::current_exception());
  }
  std::string stamp;
  bool reset = false;
  try {
    updateOpenclawJson(configPath, [&](const std::optional<std::string>& current) -> std::optional<std::string> {
      if (!current) return std::nullopt;  // gone since the check above
      json doc;
      try {
        doc = base::parseJSON(*current, base::JsonNumbers::Exact);
        if (!doc.is_object()) throw Error("json: cannot unmarshal " + std::string(doc.type_name()) + " into an object");
      } catch (...) {
        wrapError("parse config", std::current_exception());
      }
      json* meta = base::jsonMember(doc, "meta");
      if (!meta || !meta->is_object()) return std::nullopt;
      const json* st = base::jsonMember(*meta, "lastTouchedVersion");
      if (!st || !st->is_string()) return std::nullopt;
      stamp = st->get<std::string>();
      const std::string normStamp = normalizeOpenclawVersion(stamp);
      if (normStamp.empty() || !version::IsNewer(normStamp, installed)) return std::nullopt;
      meta->erase("lastTouchedVersion");
      meta->erase("lastTouchedAt");
      if (meta->empty()) doc.erase("meta");
      std::string out;
      try {
        out = base::toJSONText(doc, {.indent = true});
      } catch (...) {
        wrapError("re-marshal config", std::current_exception());
      }
      reset = true;
      return out;
    });
  } catch (const Error& e) {
    const std::string what = e.what();
    if (startsWith(what, "parse config") || startsWith(what, "re-marshal config")) throw;
    wrapError("write config", std::current_exception());
  }
  if (!reset) return false;
  logLine(log, fmt::format("reset poisoned config stamp: meta.lastTouchedVersion was {}, installed binary is {} — cleared so "
                           "the pinned fork can boot",
                           stamp, installed));
  return true;
}

}  // namespace vandu::openclaw
