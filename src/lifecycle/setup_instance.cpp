/*
 * Takes an instance from a prepared image to a running one, skipping slow parts that its checks
 * find already done. The inputs come first, since the proxy and the parameters read from the home
 * folder feed openclaw.json and the auth profiles. Files are written before the services are
 * looked at, and whether openclaw.json changed then decides what is reported for a running
 * gateway. The verify step gathers what is not ready and prints it without throwing, and the
 * timings collected along the way close the output.
 */
#include "host/systemd.hpp"
#include "lifecycle/setup_instance.hpp"

#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <optional>

#include "apps/dashboard.hpp"
#include "base/error.hpp"
#include "base/fs.hpp"
#include "base/json.hpp"
#include "base/proc.hpp"
#include "base/text.hpp"
#include "caddy/caddy_repair.hpp"
#include "identity/home.hpp"
#include "lifecycle/auth_profiles.hpp"
#include "openclaw/config.hpp"
#include "openclaw/config_file.hpp"
#include "openclaw/config_writer.hpp"

namespace vandu::lifecycle {

namespace {

// The total shown in each step header. Step 1.5 is not counted in it and prints as [1.5/8].
constexpr int kSteps = 8;

// Returns the printed state and not the exit status, so callers can compare it with "active" and
// also show any other state in wait lines and warnings.
std::string isActive(const std::string& unit) {
  return base::runReport(host::systemctlUserArgv({"is-active", unit})).out;
}

std::string lastLine(const std::string& text) { return base::lastLines(text, 1); }

// A service the verify step found not running, and the unit whose log tells why.
struct notReadyService {
  std::string name;
  std::string unit;
};

}  // namespace

// runSetupInstance picks these by index, 0 to 10, so the order must follow its sections. The eight
// steps give eleven names because the inputs, step 1.5 and the port wait are timed on their own.
const std::vector<std::string>& setupTimingNames() {
  static const std::vector<std::string> names = {
      "init (read config + trusted-proxy)", "dashboard refresh", "package.json name fix", "write openclaw.json",
      "write auth profiles", "gateway daemon (install/check)", "setup chat (or skip)", "ensure vandu-api active",
      "verify services (is-active loop)", "wait vanduchat port :42000", "cleanup"};
  return names;
}

// All four traces must be present; if one is missing, the answer is false and step 5 runs the full
// chat setup. The two config files are searched as text and not parsed.
bool chatAlreadyConfigured(const std::string& home) {
  if (!base::pathExists(home + "/.openclaw/extensions/vanduchat/openclaw.plugin.json")) return false;
  if (!base::pathExists(home + "/.openclaw/hooks/chat-relay/handler.ts")) return false;
  auto caddy = base::tryReadFile(home + "/Caddyfile");
  if (!caddy || caddy->find("vanduchat") == std::string::npos) return false;
  auto cfg = openclaw::tryReadOpenclawJsonText(home);
  // The quotes are part of the search, so a longer name that merely starts with vanduchat does not
  // match.
  return cfg && cfg->find("\"vanduchat\"") != std::string::npos;
}

// Replaces the name in the text itself, so the rest of the file keeps its formatting and key
// order. Returns true only after a write; a missing file or no match gives false.
bool fixHomePackageJsonNameCollision(const std::string& home) {
  const std::string path = home + "/package.json";
  std::optional<std::string> text;
  try {
    text = base::readFileIfExists(path);
  } catch (...) {
    wrapError("read package.json", std::current_exception());
  }
  if (!text) return false;
  static const std::string from = "\"name\": \"openclaw\"";
  // Matches this exact spacing and only the first occurrence: "name":"openclaw" without the space
  // is left alone.
  const auto at = text->find(from);
  if (at == std::string::npos) return false;
  std::string next = *text;
  next.replace(at, from.size(), "\"name\": \"vandu-workspace-api\"");
  nlohmann::json doc;
  try {
    doc = base::parseJSON(next);
    if (!doc.is_object()) throw Error("json: cannot unmarshal " + std::string(doc.type_name()) + " into Go value of type map[string]interface {}");
  } catch (...) {
    wrapError("rewritten package.json failed json validation", std::current_exception());
  }
  // The first match may sit in a nested object. For {"author": {"name": "openclaw"}, "name": "x"}
  // the top-level name is still "x" after the replacement, so this check throws and the file stays
  // as it was.
  const std::string name = (doc.contains("name") && doc["name"].is_string() ? doc["name"].get<std::string>() : std::string());
  if (name != "vandu-workspace-api") throw Error("rewritten package.json has unexpected name: " + base::quote(name));
  try {
    base::atomicWrite(path, next, 0644, {.keepExistingMode = true, .fsync = true});
  } catch (...) {
    wrapError("write package.json", std::current_exception());
  }
  return true;
}

// Errors in the inputs and in steps 2 and 3 end the run by exception, and what was already written
// stays. Trouble in the other steps is reported as a warning and the run goes on.
void runSetupInstance(const std::string& trustedProxy, const SetupInstanceEnv& env, const SetupInstanceOutput& out) {
  const base::Clock& clock = env.clock;
  const auto started = clock.now();
  std::vector<stepTiming> timings;
  // Measures from the `t` that each section sets before its header, on the steady clock, so a
  // change of the system time does not distort it.
  auto timed = [&](const std::string& name, base::Clock::Steady::time_point since) {
    timings.push_back({name, clock.now() - since});
  };
  // A wait's progress: `what` while it lasts, "" once over (only after a wait was shown).
  bool waitShown = false;
  auto waitLine = [&](const std::string& what) {
    if (what.empty() && !waitShown) return;
    waitShown = !what.empty();
    if (out.waiting) out.waiting(what);
  };
  // Ends without a newline, so the step's result follows the header on the same line.
  auto header = [&](const std::string& number, const std::string& text) {
    out.print(fmt::format("  [{}/{}] {}... ", number, kSteps, text));
  };

  // 0. Inputs.
  auto t = clock.now();
  std::string home = env.home;
  if (home.empty()) {
    try {
      home = identity::requireHomeDir();
    } catch (...) {
      wrapError("get home dir", std::current_exception());
    }
  }
  out.print("Setting up vandu instance (fast path)...\n\n");
  openclaw::OpenclawConfigParams params = openclaw::ReadOpenclawConfigParams(home);
  // Must precede step 2: the argument replaces any proxy that was read from the home folder, and
  // step 2 writes these parameters.
  params.TrustedProxy = trustedProxy;
  try {
    identity::ensureVanduDir(home);
    base::atomicWrite(identity::vanduPath(home, "trusted-proxy"), trustedProxy, 0644, {.fsync = false});
  } catch (...) {
    wrapError("write trusted-proxy", std::current_exception());
  }
  // The local front trusts the same proxy on its dashboard route, so the dashboard counts each
  // visitor rather than the front; a running Caddy is restarted to read it.
  if (caddy::applyDashboardTrustedProxies(home)) {
    // try-restart leaves a stopped Caddy stopped. The result is not examined here; step 7 asks for
    // the state of caddy.service.
    base::runReport(host::systemctlUserArgv({"try-restart", "caddy.service"}));
  }
  timed(setupTimingNames()[0], t);

  // 1. Dashboard files.
  t = clock.now();
  header("1", "Refreshing dashboard files");
  try {
    apps::ExtractDashboard(home);
    out.success("~/www/ + ~/api-server.js extracted from CLI binary");
  } catch (const std::exception& e) {
    out.warn(fmt::format("dashboard refresh issue: {}", e.what()));
  }
  timed(setupTimingNames()[1], t);

  // 1.5 Legacy package name.
  t = clock.now();
  header("1.5", "Fixing legacy ~/package.json name");
  try {
    if (fixHomePackageJsonNameCollision(home)) {
      out.success("renamed ~/package.json: \"openclaw\" → \"vandu-workspace-api\"");
    } else {
      out.success("~/package.json name OK (no collision)");
    }
  } catch (const std::exception& e) {
    out.warn(fmt::format("package.json name fix issue: {}", e.what()));
  }
  timed(setupTimingNames()[2], t);

  // 2. openclaw.json.
  t = clock.now();
  header("2", "Writing openclaw.json");
  // Kept for step 4, which tells an active gateway with an unchanged file from one that has a new
  // file to pick up.
  bool configWritten = false;
  try {
    configWritten = openclaw::WriteOpenclawConfigIfChanged(home, params);
  } catch (const std::exception& e) {
    out.error(e.what());
    // The message is printed first to finish the open header line; then the error stops the run
    // before any gateway work.
    throw;
  }
  out.success(configWritten ? "gateway + AI provider + VanduChat configured"
                            : "unchanged (pool-baked config matches — no gateway restart needed)");
  timed(setupTimingNames()[3], t);

  // 3. Auth profiles.
  t = clock.now();
  header("3", "Writing auth profiles");
  try {
    writeAuthProfiles(home, params.APIKey);
  } catch (const std::exception& e) {
    out.error(e.what());
    throw;
  }
  out.success("Vandu AI auth profile written");
  timed(setupTimingNames()[4], t);

  // 4. Gateway daemon.
  t = clock.now();
  header("4", "Installing gateway daemon");
  {
    const std::string state = isActive("openclaw-gateway.service");
    const bool unitExists = base::pathExists(home + "/.config/systemd/user/openclaw-gateway.service");
    // Four cases: active with an unchanged file, active with a new file, not active without a unit
    // file, and not active with one. Neither active case restarts the gateway; the last two
    // install or start it.
    if (state == "active" && !configWritten) {
      out.success("already running with correct config — nothing to do");
    } else if (state == "active") {
      out.success("already running — gateway watcher will hot-reload (or self-restart) on config change");
    } else if (!unitExists) {
      // The home-local OpenClaw first, then the one on the search path; the program path goes in
      // as "$1", never into the script text.
      base::RunReport shell;
      try {
        // The second command runs only when the first exits non-zero, and 2>&1 keeps the error
        // text of both for the report.
        auto r = base::runBash(R"("$1" daemon install --port 3000 --force 2>&1 || openclaw daemon install --port 3000 --force 2>&1)",
                               {home + "/.npm-global/bin/openclaw"}, base::combinedOutput());
        shell = {r.ok(), std::string(base::trimSpace(r.out))};
      } catch (const std::exception& e) {
        shell = {false, e.what()};
      }
      base::RunReport last = shell;
      // Third try, without a shell. Its report replaces the shell's, so a warning shows the output
      // of this try alone.
      if (!shell.ok) last = base::runReport({home + "/.npm-global/bin/openclaw", "daemon", "install", "--port", "3000", "--force"});
      if (!last.ok) {
        out.warn(fmt::format("daemon install issue: {}", last.out));
      } else {
        out.success("openclaw-gateway.service installed (first-time, slow path)");
      }
    } else {
      // Clears a failed state and the start-limit counter, which could otherwise make systemd
      // refuse the start that follows.
      base::runReport(host::systemctlUserArgv({"reset-failed", "openclaw-gateway.service"}));
      base::RunReport start = base::runReport(host::systemctlUserArgv({"start", "openclaw-gateway.service"}));
      if (!start.ok) out.warn(fmt::format("systemctl start issue: {}", start.out));
      std::string last;
      bool active = false;
      // A failed start command does not skip this wait. 300 polls with 299 pauses of 100 ms give
      // 29.9 s, plus the time of the queries themselves.
      for (int i = 0; i < 300; ++i) {
        last = isActive("openclaw-gateway.service");
        if (last == "active") {
          active = true;
          break;
        }
        // No pause after the last poll, since no further check would follow it.
        if (i + 1 < 300) {
          waitLine(fmt::format("Waiting for openclaw-gateway.service to start ({})", last.empty() ? "no state" : last));
          clock.sleep(std::chrono::milliseconds(100));
        }
      }
      waitLine("");
      if (active) {
        out.success("started from pre-baked unit (~18s saved vs daemon install)");
      } else {
        out.warn(fmt::format("started but not active after 30s (state={})", last));
      }
    }
  }
  timed(setupTimingNames()[5], t);

  // 5. Web chat.
  t = clock.now();
  header("5", "Setting up VanduChat");
  if (chatAlreadyConfigured(home)) {
    out.success("already configured in snapshot — skipping setup chat (~15s saved)");
  } else {
    // The default is the binary in the home folder, by full path, so the search path plays no
    // part.
    const std::string bin = env.vanduBinary.empty() ? home + "/.local/bin/vandu" : env.vanduBinary;
    base::RunReport chat = base::runReport({bin, "setup", "chat"});
    if (!chat.ok) {
      out.warn(fmt::format("setup chat issue: {}", base::lastLines(chat.out, 3)));
    } else if (chat.out.find("setup complete") != std::string::npos) {
      out.success("VanduChat configured");
    } else {
      // The command succeeded without the expected phrase, so its own last line is shown as the
      // result.
      out.success(lastLine(chat.out));
    }
  }
  timed(setupTimingNames()[6], t);

  // 6. Dashboard server.
  t = clock.now();
  header("6", "Starting dashboard API");
  if (isActive("vandu-api.service") == "active") {
    out.success("vandu-api.service already active — no restart needed (~1s saved + gateway cascade avoided)");
  } else {
    // Makes systemd read the unit files again, so the restart uses the unit as it now is on disk.
    base::runReport(host::systemctlUserArgv({"daemon-reload"}));
    base::RunReport r = base::runReport(host::systemctlUserArgv({"restart", "vandu-api.service"}));
    if (!r.ok) {
      out.warn(fmt::format("vandu-api: {}", r.out));
    } else {
      out.success("vandu-api.service started");
    }
  }
  timed(setupTimingNames()[7], t);

  // 7. Verify.
  t = clock.now();
  header("7", "Verifying services");
  bool allActive = true;
  std::vector<notReadyService> notReady;
  // Each service has its own 50 polls, with 49 pauses of 100 ms: 4.9 s for one that stays down,
  // 14.7 s if all three do, plus query time.
  for (const std::string name : {"caddy", "vandu-api", "openclaw-gateway"}) {
    std::string last;
    bool active = false;
    for (int i = 0; i < 50; ++i) {
      last = env.verifyActive ? env.verifyActive(name + ".service") : isActive(name + ".service");
      if (last == "active") {
        active = true;
        break;
      }
      if (i + 1 < 50) {
        waitLine(fmt::format("Waiting for {}.service ({})", name, last.empty() ? "no state" : last));
        clock.sleep(std::chrono::milliseconds(100));
      }
    }
    waitLine("");
    if (!active) {
      allActive = false;
      notReady.push_back({name, name + ".service"});
      // Starts with a newline because the step header is still open on the current line.
      out.print(fmt::format("\n    {}: {}", name, last));
    }
  }
  timed(setupTimingNames()[8], t);
  t = clock.now();
  bool listening = false;
  // 360 polls with 359 pauses of 250 ms allow 89.75 s plus query time. The wait runs even when a
  // service above was not active.
  for (int i = 0; i < 360; ++i) {
    // fuser prints the processes that use the port, so empty output means nothing holds it yet.
    if (env.portInUse ? env.portInUse() : !base::runReport({"fuser", "42000/tcp"}).out.empty()) {
      listening = true;
      break;
    }
    if (i + 1 < 360) {
      waitLine("Waiting for VanduChat (openclaw-gateway.service) to listen on port 42000");
      clock.sleep(std::chrono::milliseconds(250));
    }
  }
  waitLine("");
  timed(setupTimingNames()[9], t);
  // A closed port is reported even when all three units are active, since an active gateway may
  // not have opened the chat port yet.
  if (!listening) {
    // The web-chat plugin runs inside the gateway: its log is the gateway's.
    notReady.push_back({"vanduchat", "openclaw-gateway.service"});
    out.print("\n    vanduchat: not listening on port 42000\n");
    out.warn("some services not ready — check logs");
  } else if (allActive) {
    out.success("all services active, VanduChat listening");
  } else {
    out.print("\n");
    out.warn("some services not ready — check logs");
  }
  // One unit can appear twice: a gateway that is down with the port closed is listed under
  // openclaw-gateway and again under vanduchat.
  for (const notReadyService& s : notReady) {
    out.print(fmt::format("    log of {}: {}\n", s.name,
                          host::journalctlUserShell({"-u", s.unit, "-n", "50", "--no-pager"})));
  }

  // 8. Cleanup.
  t = clock.now();
  // Comes last, so a run stopped by an exception leaves the marker in place. A marker that does
  // not exist is no error.
  header("8", "Cleanup");
  ::unlink(identity::vanduPath(home, "pre-warmed").c_str());
  out.success("pre-warmed marker removed");
  timed(setupTimingNames()[10], t);

  // Summary.
  out.print("\n");
  // Also reached after warnings; only an exception prevents the summary.
  out.success("Instance setup complete");
  out.print(fmt::format("  Domain: {}\n", params.Domain));
  out.print("  Gateway: http://0.0.0.0:3000\n");
  out.print("  Dashboard: http://127.0.0.1:3081\n");
  out.print("  VanduChat: http://127.0.0.1:42000\n");
  out.print("  Caddy: http://0.0.0.0:3080\n");
  out.print("\nStep timings:\n");
  auto line = [&](const std::string& name, std::chrono::nanoseconds d) {
    // Pads the name to 38 columns so the figures line up; 1.5 s prints as "  1.50s".
    out.print(fmt::format("  {:<38} {:6.2f}s\n", name, std::chrono::duration<double>(d).count()));
  };
  std::chrono::nanoseconds sum{0};
  for (const auto& s : timings) {
    line(s.name, s.elapsed);
    sum += s.elapsed;
  }
  line("(sum of tracked)", sum);
  // Runs from the start of the function, so it also holds the time between the timed sections and
  // can exceed the sum above.
  line("TOTAL setup_instance wall-clock", clock.now() - started);
}

}  // namespace vandu::lifecycle
