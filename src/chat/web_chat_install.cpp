/*
 * Installs the web chat in ten numbered steps, recording each as a chatSetupStep in one result and
 * reporting progress to an observer. The helpers do the work of single steps and turn their
 * failures into a step's status and detail; installWebChat alone decides whether a failure ends
 * the run. Failed plugin files, channel configuration or Caddyfile patching end it, while a failed
 * hook, Caddy reload or listener check lets it continue. The order matters: files are written
 * before the configuration that uses them, and the Caddyfile is located and patched before Caddy
 * is reloaded. A run that reaches the end is also written to the event log.
 */
#include "chat/web_chat_install.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <iterator>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/fs.hpp"
#include "base/proc.hpp"
#include "base/text.hpp"
#include "base/time.hpp"
#include "chat/local_webhook.hpp"
#include "chat/web_chat_files.hpp"
#include "host/event_log.hpp"
#include "host/systemd.hpp"
#include "identity/files.hpp"
#include "identity/home.hpp"
#include "openclaw/config.hpp"
#include "openclaw/config_writer.hpp"

namespace vandu::chat {

namespace {

namespace fs = std::filesystem;
using caddy::chatSetupStep;

// Written only when missing: an existing file (whatever it holds) belongs to its owner.
constexpr std::string_view kHooksPackageJSON = R"({"type":"module"})";
// The order the plugin files are written in.
const char* const kPluginFileOrder[] = {"index.ts",     "client.ts",           "table-merge.ts",
                                        "package.json", "openclaw.plugin.json", "dist/index.js"};
// Each name here must also be a key of the embedded hook table: files.at throws for an unknown
// one, which turns the step into an error.
const char* const kHookFileOrder[] = {"handler.ts", "HOOK.md"};

// True for whatever stat can reach, so a folder counts too, while a link with a missing target
// does not.
bool isFile(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

// A step's outcome: the step, the run's error when it ends the run, and a side warning.
struct StepOutcome {
  // The three outcomes are independent: `fatal` is empty unless the run must stop, and `warning`
  // may accompany an "ok" step.
  chatSetupStep step;
  std::string fatal;
  std::string warning;
  bool errorAsWarning = false;  // an "error" shown as a warning line
};

chatSetupStep ensureDomainStep(const std::string& home) {
  chatSetupStep step{"ensure_domain", "", ""};
  auto current = identity::tryReadIdentityFileBytesAt(home, identity::kDomainFile);
  // A file holding only white space counts as absent and is rewritten; any other content is kept
  // as it is, even if it differs from what would be determined now.
  if (current && !base::trimSpace(*current).empty()) {
    step.Status = "ok";
    step.Detail = fmt::format("domain file OK ({})", base::trimSpace(*current));
    return step;
  }
  std::string domain = identity::determineDomain(home);
  try {
    identity::ensureVanduDir(home);
  } catch (const std::exception&) {
    // the write below reports it
  }
  try {
    identity::writeIdentityFileAt(home, identity::kDomainFile, domain + "\n", 0644);
  } catch (const std::exception& e) {
    step.Status = "error";
    step.Detail = fmt::format("failed to write domain file: {}", e.what());
    return step;
  }
  step.Status = "fixed";
  step.Detail = fmt::format("wrote ~/.vandu/domain ({}) — from hostname fallback", domain);
  return step;
}

// Step 3; an error ends the run.
StepOutcome writePluginFiles(const std::string& home) {
  StepOutcome o{{"write_plugin_files", "", ""}, "", "", false};
  chatSetupStep& step = o.step;
  const std::string dir = vanduchatPluginDir(home);
  try {
    base::ensureDir(dir, 0755);
  } catch (const std::exception& e) {
    step.Status = "error";
    step.Detail = fmt::format("mkdir failed: {}", e.what());
    o.fatal = fmt::format("create plugin dir: {}", e.what());
    return o;
  }
  std::error_code ec;
  // Has to come before the writes, or it would delete an embedded file whose name lies under src/.
  fs::remove_all(dir + "/src", ec);  // modules of an older build; failures ignored
  const auto& files = vanduchatPluginFiles();
  // The runtime files first, in their fixed order, then the plugin's other sources (its modules,
  // type settings and lockfile) by name, so the folder holds the whole embedded set, as the
  // background refresh and verify-chat expect.
  std::vector<std::string> names(std::begin(kPluginFileOrder), std::end(kPluginFileOrder));
  for (const auto& entry : files) {
    if (std::find(names.begin(), names.end(), entry.first) == names.end()) names.push_back(entry.first);
  }
  // Sorts only the tail: the fixed names fill the first six places, so sorting starts at index 6
  // and leaves their order alone.
  std::sort(names.begin() + std::size(kPluginFileOrder), names.end());
  for (const std::string& name : names) {
    const std::string path = dir + "/" + name;
    try {
      base::ensureDir(base::dirName(path), 0755);
    } catch (const std::exception& e) {
      step.Status = "error";
      step.Detail = fmt::format("mkdir for {}: {}", name, e.what());
      o.fatal = step.Detail;
      return o;
    }
    try {
      // A name from the fixed list that the embedded table lacks makes files.at throw inside this
      // try, so it ends the run like a failed write. Files written before the failure stay on
      // disk.
      base::atomicWrite(path, files.at(name), 0644);
    } catch (const std::exception& e) {
      step.Status = "error";
      step.Detail = fmt::format("write {}: {}", name, e.what());
      o.fatal = step.Detail;
      return o;
    }
  }
  step.Status = "ok";
  step.Detail = fmt::format("{} files written to {}", names.size(), dir);
  // The step is already "ok" here and remains so: a missing package link costs one feature, not
  // the install, and travels as a warning.
  try {
    ensureOpenclawSymlink(dir, home);
  } catch (const std::exception& e) {
    o.warning = fmt::format("openclaw symlink: {} (truncation detection will be disabled)", e.what());
  }
  return o;
}

// Step 4; its failures are reported and the run goes on.
StepOutcome writeHookFiles(const std::string& home) {
  StepOutcome o{{"write_hook_files", "", ""}, "", "", false};
  chatSetupStep& step = o.step;
  const std::string dir = chatRelayHookDir(home);
  try {
    base::ensureDir(dir, 0755);
  } catch (const std::exception& e) {
    step.Status = "error";
    step.Detail = fmt::format("mkdir failed: {}", e.what());
    // Set for a folder that cannot be created; a failed file write below is shown by its "error"
    // status instead. Neither sets `fatal`.
    o.errorAsWarning = true;
    return o;
  }
  const std::string pkg = home + "/.openclaw/hooks/package.json";
  struct stat st {};
  // lstat does not follow links, so even a link with a missing target counts as existing and is
  // left alone. An error other than ENOENT also prevents the write.
  if (::lstat(pkg.c_str(), &st) != 0 && errno == ENOENT) {
    try {
      base::atomicWrite(pkg, kHooksPackageJSON, 0644);
    } catch (const std::exception&) {
      // the hook files below show whether the folder takes writes
    }
  }
  const auto& files = chatRelayHookFiles();
  for (const char* name : kHookFileOrder) {
    try {
      base::atomicWrite(dir + "/" + name, files.at(name), 0644);
    } catch (const std::exception& e) {
      step.Status = "error";
      step.Detail = fmt::format("write {}: {}", name, e.what());
      break;
    }
  }
  // An empty status means that no write failed, since the loop sets it only on an error and then
  // stops.
  if (step.Status.empty()) {
    step.Status = "ok";
    step.Detail = fmt::format("{} files written to {}", std::size(kHookFileOrder), dir);
  }
  return o;
}

chatSetupStep configureChannelStep(const std::string& home) {
  chatSetupStep step{"configure_channel", "", ""};
  openclaw::OpenclawConfigParams params;
  try {
    // Reading comes first and has its own message; if it fails the writer is not called, so the
    // configuration is not written from incomplete parameters.
    params = openclaw::ReadOpenclawConfigParams(home);
  } catch (const std::exception& e) {
    step.Status = "error";
    step.Detail = fmt::format("read config params: {}", e.what());
    return step;
  }
  try {
    openclaw::WriteOpenclawConfigIfChanged(home, params);
  } catch (const std::exception& e) {
    step.Status = "error";
    step.Detail = fmt::format("write config: {}", e.what());
    return step;
  }
  step.Status = "fixed";
  step.Detail = "openclaw.json regenerated with VanduChat channel + hooks";
  return step;
}

chatSetupStep reloadCaddyStep(const std::string& kind) {
  chatSetupStep step{"reload_caddy", "", ""};
  // Only the exact kind "system" goes through sudo and asks for a reload; every other value, an
  // empty one included, restarts the user's own service.
  std::vector<std::string> argv = kind == "system" ? host::sudoSystemctlArgv({"reload", "caddy"})
                                                   : host::systemctlUserArgv({"restart", "caddy.service"});
  base::RunOptions o;
  o.combineOutput = true;
  std::string failure;
  // Kept outside the try so the detail can quote the command's output beside its status; it stays
  // empty when the command could not be run.
  std::string output;
  try {
    base::RunResult r = base::run(argv, o);
    output = std::string(base::trimSpace(r.out));
    if (!r.ok()) failure = r.statusText();
  } catch (const std::exception& e) {
    failure = e.what();
  }
  if (failure.empty()) {
    step.Status = "ok";
    step.Detail = "caddy.service restarted";
  } else {
    step.Status = "error";
    step.Detail = fmt::format("restart failed: {} — {}", failure, output);
  }
  return step;
}

// Writes one entry per recorded step, such as "chat_setup_ensure_domain", then a closing one for
// the whole run. Only "error" raises the level; "fixed" and "skip" are logged as info.
void logSteps(const chatSetupResult& result, const WebChatInstallEnv& env) {
  auto write = [&](const std::string& event, const std::string& level, nlohmann::json data) {
    host::logEntry e;
    e.Timestamp = host::logTimestamp(base::fromTimePoint(env.clock.wallNow()));
    e.Event = event;
    e.Level = level;
    e.Data = std::move(data);
    // Caught per entry, so one failed write does not keep the following entries from being tried.
    try {
      host::writeLogEntryTo(env.eventLogDir, "setup-events", e);
    } catch (const std::exception&) {
      // the event log is a trace only
    }
  };
  for (const auto& s : result.Steps) {
    write("chat_setup_" + s.Name, s.Status == "error" ? "error" : "info",
          nlohmann::json{{"status", s.Status}, {"detail", s.Detail}});
  }
  write("chat_setup_complete", result.Success ? "info" : "error",
        nlohmann::json{{"success", result.Success}, {"step_count", kChatSetupSteps}});
}

}  // namespace

chatSetupResult installWebChat(const WebChatInstallEnv& env, const WebChatInstallObserver& observer) {
  const std::string& home = env.home;
  chatSetupResult result;
  auto done = [&](chatSetupStep step, StepMark mark) {
    // The observer is called first because the next line moves the step away.
    if (observer.done) observer.done(step, mark);
    result.Steps.push_back(std::move(step));
  };
  // Records the failing step and returns a copy of the result, so the caller has to return it at
  // once. observer.done is not called for this step. Error gets the step's detail, AbortError the
  // text that names the failed stage.
  auto abort = [&](chatSetupStep step, const std::string& error) {
    result.Success = false;
    result.Error = step.Detail;
    result.AbortError = error;
    result.Steps.push_back(std::move(step));
    return result;
  };
  auto begin = [&](int n, const std::string& title) {
    if (observer.begin) observer.begin(n, title);
  };
  auto warn = [&](const std::string& text) {
    if (observer.warn && !text.empty()) observer.warn(text);
  };

  begin(1, "Checking for Caddy conflicts");
  done(caddy::resolveSystemCaddyConflict(home), StepMark::Status);

  begin(2, "Checking domain file");
  done(ensureDomainStep(home), StepMark::Status);

  begin(3, "Writing plugin files");
  StepOutcome plugin = writePluginFiles(home);
  if (!plugin.fatal.empty()) return abort(plugin.step, plugin.fatal);
  done(plugin.step, StepMark::Success);
  warn(plugin.warning);

  begin(4, "Writing chat-relay hook");
  StepOutcome hook = writeHookFiles(home);
  // The observer is told of a hook failure but the run goes on, and result.Success is not touched
  // here.
  done(hook.step, hook.errorAsWarning ? StepMark::Warn : StepMark::Status);

  begin(5, "Configuring openclaw.json");
  chatSetupStep channel = configureChannelStep(home);
  if (channel.Status == "error") return abort(channel, "configure channel: " + channel.Detail);
  done(channel, StepMark::Status);

  begin(6, "Patching Caddyfile");
  // Declared outside the try because two steps use it: Path for the patch here, Kind for choosing
  // the reload command in step 7.
  caddy::CaddyfileLocation caddyfile;
  try {
    caddyfile = caddy::detectCaddyfile(home);
  } catch (const caddy::CaddyfileUnexamined& e) {
    // Not a missing file (first install): the file in use may be the one that could not be examined.
    chatSetupStep unknown{"patch_caddyfile", "error", e.reason("setup chat")};
    // Stopping here means that no Caddyfile is patched while it is unclear which one is in use.
    return abort(unknown, "patch Caddyfile: " + unknown.Detail);
  }
  chatSetupStep patch = caddy::patchCaddyfile(caddyfile.Path, caddy::kWebChatPort);
  if (patch.Status == "error") return abort(patch, "patch Caddyfile: " + patch.Detail);
  done(patch, StepMark::Status);

  begin(7, "Reloading Caddy");
  chatSetupStep reload = reloadCaddyStep(caddyfile.Kind);
  done(reload, reload.Status == "ok" ? StepMark::Success : StepMark::Warn);

  begin(8, "Restart gateway");
  // Nothing is restarted here; the step is recorded so that the numbering stays complete. Step 9
  // therefore checks whichever gateway is running by then.
  done({"restart_gateway", "ok", "skipped — claim apply / ensure_gateway_running owns this transition"},
       StepMark::Success);

  begin(9, fmt::format("Verifying VanduChat on port {}", kVanduChatPort));
  chatSetupStep verify = verifyVanduchatPort(kVanduChatPort, env.clock);
  // Unlike abort, this marks the run as failed but lets the hook check and the event log follow,
  // and it leaves AbortError alone.
  if (verify.Status == "error") {
    result.Success = false;
    result.Error = verify.Detail;
  }
  done(verify, StepMark::Status);

  begin(10, "Verifying chat-relay hook");
  // Looks only for the presence of handler.ts; its content is not compared with the embedded copy,
  // and absence gives "skip", not an error.
  if (isFile(chatRelayHookDir(home) + "/handler.ts")) {
    done({"verify_hook", "ok", "chat-relay hook installed"}, StepMark::Status);
  } else {
    done({"verify_hook", "skip", "hook not installed (messages will still work via plugin)"}, StepMark::Status);
  }

  // Comes after the last step, so that Success is settled and every step is recorded; the abort
  // paths return before it.
  logSteps(result, env);
  return result;
}

}  // namespace vandu::chat
