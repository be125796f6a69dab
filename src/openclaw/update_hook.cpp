// The pre-daemon-install hook and its helpers (see update_hook.hpp).
#include "openclaw/update_hook.hpp"

#include <fmt/format.h>

#include "base/error.hpp"
#include "base/fs.hpp"
#include "base/json.hpp"
#include "base/json_tree.hpp"
#include "base/proc.hpp"
#include "base/text.hpp"
#include "identity/home.hpp"
#include "openclaw/config_file.hpp"
#include "openclaw/persona_backfill.hpp"

namespace vandu::openclaw {

using nlohmann::json;

namespace {

std::string joinComma(const std::vector<std::string>& items) {
  std::string out;
  for (const auto& s : items) {
    if (!out.empty()) out += ", ";
    out += s;
  }
  return out;
}

// The two fields are independent: a doctor that exits non-zero can still have printed removed
// keys, and the hook reports both.
struct DoctorRun {
  std::string output;
  std::string failure;  // empty when it succeeded
};

// Turns both kinds of failure, an exception from the launch and a non-zero exit, into text in
// `failure`, so the hook can log a warning and go on. The output is stored before the exit status
// is checked, so it survives a failed run.
DoctorRun runDoctor(const std::string& binLink) {
  DoctorRun d;
  try {
    base::RunOptions o;
    o.combineOutput = true;
    base::RunResult r = base::run({binLink, "doctor", "--fix"}, o);
    d.output = r.out;
    if (!r.ok()) d.failure = r.statusText();
  } catch (const std::exception& e) {
    d.failure = e.what();
  }
  return d;
}

// A file that cannot be read, text that is not JSON and a top level other than an object all give
// nullopt, which preserveChannels treats as having no channels to protect.
std::optional<json> readObject(const std::string& path) {
  auto text = base::tryReadFile(path);
  if (!text) return std::nullopt;
  auto doc = base::tryParseJSON(*text, base::JsonNumbers::Exact);
  if (!doc || !doc->is_object()) return std::nullopt;
  return doc;
}

}  // namespace

std::vector<std::string> extractDoctorKeys(std::string_view doctorOutput) {
  std::vector<std::string> keys;
  std::size_t start = 0;
  while (start < doctorOutput.size()) {
    std::size_t nl = doctorOutput.find('\n', start);
    std::size_t end = nl == std::string_view::npos ? doctorOutput.size() : nl;
    std::string_view line = doctorOutput.substr(start, end - start);
    // The length is checked before trimming, so indentation and a carriage return count too. Keys
    // gathered from earlier lines are still returned.
    if (line.size() > 64 * 1024) break;  // a line too long for the scanner ends the reading
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    line = base::trimSpace(line);
    // The dot tells a key path from an ordinary bullet: "  - channels.foo" gives "channels.foo",
    // while "- done" gives nothing.
    if (line.size() > 2 && line.substr(0, 2) == "- ") {
      std::string_view key = line.substr(2);
      if (key.find('.') != std::string_view::npos) keys.emplace_back(key);
    }
    if (nl == std::string_view::npos) break;
    start = nl + 1;
  }
  return keys;
}

// Calls `doctorFn` once on either path and lets its exceptions through. The doctor's result is
// read back only when there were channels before the run.
bool preserveChannels(const std::string& configPath, const std::function<void()>& doctorFn) {
  std::optional<json> before = readObject(configPath);
  const json* kept = before ? base::jsonMember(*before, "channels") : nullptr;
  if (!kept) {
    doctorFn();
    return false;
  }
  // Taken before the doctor rewrites the file, this copy is both what the new channels are
  // compared with and what is written back.
  const json channels = *kept;
  doctorFn();

  std::string text;
  try {
    text = base::readFile(configPath);
  } catch (...) {
    wrapError("could not read config after doctor", std::current_exception());
  }
  json after;
  try {
    after = base::parseJSON(text, base::JsonNumbers::Exact);
    // Thrown inside the try so that it gets the same prefix as a syntax error: a top-level array
    // ends as "could not parse config after doctor: json: cannot unmarshal array into an object".
    if (!after.is_object()) throw Error("json: cannot unmarshal " + std::string(after.type_name()) + " into an object");
  } catch (...) {
    wrapError("could not parse config after doctor", std::current_exception());
  }
  // Equal channels leave the file untouched. A missing member gives a null pointer and so falls
  // through to the restore.
  if (const json* now = base::jsonMember(after, "channels"); now && base::jsonEqual(*now, channels)) return false;

  bool restored = false;
  try {
    updateOpenclawJson(configPath, [&](const std::optional<std::string>& current) -> std::optional<std::string> {
      // Re-read under the lock: the doctor's file, with the channels put back.
      json doc = after;
      // `after` is only the fallback for when the current text is absent or not an object;
      // otherwise changes made since the read above are kept.
      if (current) {
        if (auto d = base::tryParseJSON(*current, base::JsonNumbers::Exact); d && d->is_object()) doc = *d;
      }
      doc["channels"] = channels;
      std::string out;
      try {
        out = base::toJSONText(doc, {.indent = true});
      } catch (...) {
        wrapError("could not marshal restored config", std::current_exception());
      }
      // Set once the new text is ready. If the write then fails, the exception leaves the function
      // and this value is never returned.
      restored = true;
      return out;
    });
  } catch (const Error& e) {
    // An encoding error from the callback already carries its own prefix, so it is recognised by
    // its text and passed on instead of being labelled a write error as well.
    if (std::string_view(e.what()).rfind("could not marshal", 0) == 0) throw;
    wrapError("could not write restored config", std::current_exception());
  }
  return restored;
}

std::string lastNonEmptyLine(std::string_view s) {
  std::string last;
  std::size_t start = 0;
  // With no further line break, `nl` becomes s.size() and `start` moves one past it, which ends
  // the loop. "a\n b \n\n" gives "b"; empty input makes one pass and gives "".
  while (start <= s.size()) {
    std::size_t nl = s.find('\n', start);
    if (nl == std::string_view::npos) nl = s.size();
    std::string_view line = base::trimSpace(s.substr(start, nl - start));
    if (!line.empty()) last = std::string(line);
    start = nl + 1;
  }
  return last;
}

PreDaemonInstall openclawUpdatePreDaemonInstall(const LogFunc& log, const MigrationOutput& out) {
  // `log` and `out` are captured by copy because the hook is called after this function has
  // returned.
  return [log, out](const std::string& installDir, const std::string& binLink) {
    std::string home;
    try {
      home = identity::requireHomeDir();
    } catch (const std::exception& e) {
      logLine(log, std::string("Warning: cannot resolve home dir: ") + e.what());
      return;
    }

    DoctorRun doctor;
    bool restored = false;
    std::string preserveError;
    try {
      // `doctor` is filled through the reference capture, so its output and failure can still be
      // reported when preserveChannels throws after the run.
      restored = preserveChannels(openclawJsonPath(home), [&] { doctor = runDoctor(binLink); });
    } catch (const std::exception& e) {
      preserveError = e.what();
    }
    if (!doctor.failure.empty()) logLine(log, "Warning: openclaw doctor --fix exit error: " + doctor.failure);
    const std::vector<std::string> keys = extractDoctorKeys(doctor.output);
    // A restore takes precedence over the key list: when channels were put back, the removed keys
    // are not logged.
    if (restored) {
      logLine(log, "Doctor ran; restored channel config it would have stripped.");
    } else if (!keys.empty()) {
      logLine(log, "Doctor removed unsupported keys: " + joinComma(keys));
    } else {
      logLine(log, "Config validation passed (doctor --fix).");
    }
    if (!preserveError.empty()) logLine(log, "Warning: channel preservation error: " + preserveError);

    // The migrations follow the first doctor run, so they work on the configuration it left
    // behind.
    MigrationEnv env{.home = home};
    if (applyConfigMigrations(env, out, true)) logLine(log, "Applied vandu-side config migrations.");
    if (applyExecApprovalsMigrations(env, out, true)) logLine(log, "Applied vandu-side exec-approvals migrations.");
    if (backfillProjectPersona(home, true, out)) logLine(log, "Repaired project agent personas (SOUL.md symlink).");

    EnsureGatewayPointsAtFork(installDir, binLink, log);

    // The plugin rebuild needs this program's own path. Without it the hook ends here, which skips
    // the second doctor run too.
    std::string self;
    try {
      self = base::selfExecutable();
    } catch (const std::exception& e) {
      logLine(log, std::string("Warning: cannot resolve vandu bin for setup chat: ") + e.what());
      return;
    }
    logLine(log, "Rebuilding VanduChat plugin (vandu setup chat)...");
    try {
      base::RunOptions o;
      // Standard output is discarded, while standard error supplies the reason in the failure
      // message below.
      o.out = base::Stdio::Null;
      base::RunResult r = base::run({self, "setup", "chat"}, o);
      if (r.ok()) {
        logLine(log, "VanduChat plugin rebuilt.");
      } else {
        std::string tail = lastNonEmptyLine(r.err);
        logLine(log, tail.empty() ? fmt::format("Warning: vandu setup chat failed: {} (gateway install will continue)",
                                                r.statusText())
                                  : fmt::format("Warning: vandu setup chat failed: {} — {} (gateway install will continue)",
                                                r.statusText(), tail));
      }
    } catch (const std::exception& e) {
      logLine(log, fmt::format("Warning: vandu setup chat failed: {} (gateway install will continue)", e.what()));
    }

    // Runs whether or not the rebuild succeeded. It is called directly, not through
    // preserveChannels, so its channel changes stand.
    DoctorRun second = runDoctor(binLink);
    if (!second.failure.empty()) logLine(log, "Warning: post-regen openclaw doctor --fix exit error: " + second.failure);
    if (auto k = extractDoctorKeys(second.output); !k.empty()) logLine(log, "Post-regen doctor stripped: " + joinComma(k));
  };
}

}  // namespace vandu::openclaw
