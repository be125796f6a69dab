// `vandu setup chat` installs the web-chat channel in one idempotent run of ten steps: domain file,
// VanduChat plugin and chat-relay hook from the embedded copies, openclaw.json, the Caddy route,
// a Caddy restart, and the checks that the plugin listens and the hook is in place. Callers
// (`setup instance`, the OpenClaw update, magic-fix) rely on its exit status and its last lines
// ("setup complete"). `setup verify-chat` checks the installed files against the embedded bytes.
#include "commands/setup/setup_chat.hpp"

#include <algorithm>
#include <sys/stat.h>

#include <filesystem>
#include <memory>

#include <fmt/format.h>

#include "base/error.hpp"
#include "base/fs.hpp"
#include "base/json.hpp"
#include "base/proc.hpp"
#include "base/text.hpp"
#include "base/time.hpp"
#include "chat/local_webhook.hpp"
#include "chat/web_chat_files.hpp"
#include "commands/context.hpp"
#include "commands/setup/setup.hpp"
#include "host/agent_files.hpp"
#include "host/caddy.hpp"
#include "host/event_log.hpp"
#include "host/systemd.hpp"
#include "identity/home.hpp"
#include "openclaw/config.hpp"
#include "openclaw/config_writer.hpp"
#include "output/io.hpp"
#include "output/print.hpp"

namespace vandu::commands {

namespace {

namespace fs = std::filesystem;
using host::chatSetupStep;

constexpr int kSteps = 10;
// Written only when missing: an existing file (whatever it holds) belongs to its owner.
constexpr std::string_view kHooksPackageJSON = R"({"type":"module"})";
// The order the plugin files are written in.
const char* const kPluginFileOrder[] = {"index.ts",     "client.ts",           "table-merge.ts",
                                        "package.json", "openclaw.plugin.json", "dist/index.js"};
const char* const kHookFileOrder[] = {"handler.ts", "HOOK.md"};

std::string homeOrFail() {
  try {
    return identity::requireHomeDir();
  } catch (...) {
    wrapError("get home dir", std::current_exception());
  }
}

std::ostream& out() { return output::io().out(); }

void prompt(const std::string& text) {
  out() << text;
  out().flush();
}

bool isFile(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

// An aborting step: the failure lines right after the step's prompt, no event-log entries.
[[noreturn]] void abortRun(chatSetupResult& result, chatSetupStep step, const std::string& error) {
  result.Success = false;
  result.Error = step.Detail;
  result.Steps.push_back(std::move(step));
  printResult(result);
  throw Error(error);
}

chatSetupStep ensureDomainStep(const std::string& home) {
  chatSetupStep step{"ensure_domain", "", ""};
  const std::string path = home + "/.vandu/domain";
  auto current = base::tryReadFile(path);
  if (current && !base::trimSpace(*current).empty()) {
    step.Status = "ok";
    step.Detail = fmt::format("domain file OK ({})", base::trimSpace(*current));
    return step;
  }
  std::string domain = host::determineDomain(home);
  try {
    base::ensureDir(home + "/.vandu", 0755);
  } catch (const std::exception&) {
    // the write below reports it
  }
  try {
    base::atomicWrite(path, domain + "\n", 0644);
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
void writePluginFiles(chatSetupResult& result, const std::string& home) {
  chatSetupStep step{"write_plugin_files", "", ""};
  const std::string dir = chat::vanduchatPluginDir(home);
  try {
    base::ensureDir(dir, 0755);
  } catch (const std::exception& e) {
    step.Status = "error";
    step.Detail = fmt::format("mkdir failed: {}", e.what());
    abortRun(result, step, fmt::format("create plugin dir: {}", e.what()));
  }
  std::error_code ec;
  fs::remove_all(dir + "/src", ec);  // modules of an older build; failures ignored
  const auto& files = chat::vanduchatPluginFiles();
  // The runtime files first, in their fixed order, then the plugin's other sources (its modules,
  // type settings and lockfile) by name, so the folder holds the whole embedded set, as the
  // background refresh and verify-chat expect.
  std::vector<std::string> names(std::begin(kPluginFileOrder), std::end(kPluginFileOrder));
  for (const auto& entry : files) {
    if (std::find(names.begin(), names.end(), entry.first) == names.end()) names.push_back(entry.first);
  }
  std::sort(names.begin() + std::size(kPluginFileOrder), names.end());
  for (const std::string& name : names) {
    const std::string path = dir + "/" + name;
    try {
      base::ensureDir(base::dirName(path), 0755);
    } catch (const std::exception& e) {
      step.Status = "error";
      step.Detail = fmt::format("mkdir for {}: {}", name, e.what());
      abortRun(result, step, step.Detail);
    }
    try {
      base::atomicWrite(path, files.at(name), 0644);
    } catch (const std::exception& e) {
      step.Status = "error";
      step.Detail = fmt::format("write {}: {}", name, e.what());
      abortRun(result, step, step.Detail);
    }
  }
  step.Status = "ok";
  step.Detail = fmt::format("{} files written to {}", names.size(), dir);
  output::Success(step.Detail);
  result.Steps.push_back(step);
  try {
    chat::ensureOpenclawSymlink(dir, home);
  } catch (const std::exception& e) {
    output::Warn(fmt::format("openclaw symlink: {} (truncation detection will be disabled)", e.what()));
  }
}

// Step 4; its failures are reported and the run goes on.
void writeHookFiles(chatSetupResult& result, const std::string& home) {
  chatSetupStep step{"write_hook_files", "", ""};
  const std::string dir = chat::chatRelayHookDir(home);
  try {
    base::ensureDir(dir, 0755);
  } catch (const std::exception& e) {
    step.Status = "error";
    step.Detail = fmt::format("mkdir failed: {}", e.what());
    output::Warn(step.Detail);
    result.Steps.push_back(step);
    return;
  }
  const std::string pkg = home + "/.openclaw/hooks/package.json";
  struct stat st {};
  if (::lstat(pkg.c_str(), &st) != 0 && errno == ENOENT) {
    try {
      base::atomicWrite(pkg, kHooksPackageJSON, 0644);
    } catch (const std::exception&) {
      // the hook files below show whether the folder takes writes
    }
  }
  const auto& files = chat::chatRelayHookFiles();
  for (const char* name : kHookFileOrder) {
    try {
      base::atomicWrite(dir + "/" + name, files.at(name), 0644);
    } catch (const std::exception& e) {
      step.Status = "error";
      step.Detail = fmt::format("write {}: {}", name, e.what());
      break;
    }
  }
  if (step.Status.empty()) {
    step.Status = "ok";
    step.Detail = fmt::format("{} files written to {}", std::size(kHookFileOrder), dir);
  }
  printStepStatus(step.Name, step.Status, step.Detail);
  result.Steps.push_back(step);
}

chatSetupStep configureChannelStep(const std::string& home) {
  chatSetupStep step{"configure_channel", "", ""};
  openclaw::OpenclawConfigParams params;
  try {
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
  std::vector<std::string> argv = kind == "system" ? host::sudoSystemctlArgv({"reload", "caddy"})
                                                   : host::systemctlUserArgv({"restart", "caddy.service"});
  base::RunOptions o;
  o.combineOutput = true;
  std::string failure;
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
    output::Success(step.Detail);
  } else {
    step.Status = "error";
    step.Detail = fmt::format("restart failed: {} — {}", failure, output);
    output::Warn(step.Detail);
  }
  return step;
}

void logSteps(const chatSetupResult& result, const SetupChatEnv& env) {
  auto write = [&](const std::string& event, const std::string& level, nlohmann::json data) {
    host::logEntry e;
    e.Timestamp = host::logTimestamp(base::fromTimePoint(env.clock.wallNow()));
    e.Event = event;
    e.Level = level;
    e.Data = std::move(data);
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
        nlohmann::json{{"success", result.Success}, {"step_count", kSteps}});
}

}  // namespace

void printStepStatus(const std::string&, const std::string& status, const std::string& detail) {
  if (status == "ok" || status == "fixed") {
    output::Success(detail);
  } else if (status == "skip") {
    out() << "skipped — " << detail << "\n";
  } else if (status == "error") {
    output::Error(detail);
  }
}

void printResult(const chatSetupResult& result) {
  if (result.Success) {
    output::Success("VanduChat setup complete");
    return;
  }
  output::Error("VanduChat setup failed: " + result.Error);
  out() << "\nIf this persists, ask your vandu to run:\n  vandu setup chat\n\nOr contact the vandu team for assistance.\n";
}

void runSetupChat(cli::Command&, const cli::Args&) {
  RunContext ctx = runContext();
  runSetupChatIn(ctx, SetupChatEnv{.home = homeOrFail()});
}

void runSetupChatIn(const RunContext&, const SetupChatEnv& env) {
  const std::string& home = env.home;
  chatSetupResult result;
  out() << "Setting up VanduChat messaging infrastructure...\n\n";

  auto reported = [&](chatSetupStep step) {
    printStepStatus(step.Name, step.Status, step.Detail);
    result.Steps.push_back(std::move(step));
  };

  prompt(fmt::format("  [1/{}] Checking for Caddy conflicts... ", kSteps));
  reported(host::resolveSystemCaddyConflict(home));

  prompt(fmt::format("  [2/{}] Checking domain file... ", kSteps));
  reported(ensureDomainStep(home));

  prompt(fmt::format("  [3/{}] Writing plugin files... ", kSteps));
  writePluginFiles(result, home);

  prompt(fmt::format("  [4/{}] Writing chat-relay hook... ", kSteps));
  writeHookFiles(result, home);

  prompt(fmt::format("  [5/{}] Configuring openclaw.json... ", kSteps));
  chatSetupStep channel = configureChannelStep(home);
  if (channel.Status == "error") abortRun(result, channel, "configure channel: " + channel.Detail);
  reported(channel);

  prompt(fmt::format("  [6/{}] Patching Caddyfile... ", kSteps));
  host::CaddyfileLocation caddyfile = host::detectCaddyfile(home);
  chatSetupStep patch = host::patchCaddyfile(caddyfile.Path, host::kWebChatPort);
  if (patch.Status == "error") abortRun(result, patch, "patch Caddyfile: " + patch.Detail);
  reported(patch);

  prompt(fmt::format("  [7/{}] Reloading Caddy... ", kSteps));
  result.Steps.push_back(reloadCaddyStep(caddyfile.Kind));

  prompt(fmt::format("  [8/{}] Restart gateway... ", kSteps));
  chatSetupStep gateway{"restart_gateway", "ok",
                        "skipped — claim apply / ensure_gateway_running owns this transition"};
  output::Success(gateway.Detail);
  result.Steps.push_back(gateway);

  prompt(fmt::format("  [9/{}] Verifying VanduChat on port {}... ", kSteps, chat::kVanduChatPort));
  chatSetupStep verify = chat::verifyVanduchatPort(chat::kVanduChatPort, env.clock);
  if (verify.Status == "error") {
    result.Success = false;
    result.Error = verify.Detail;
  }
  reported(verify);

  prompt(fmt::format("  [10/{}] Verifying chat-relay hook... ", kSteps));
  if (isFile(chat::chatRelayHookDir(home) + "/handler.ts")) {
    reported({"verify_hook", "ok", "chat-relay hook installed"});
  } else {
    reported({"verify_hook", "skip", "hook not installed (messages will still work via plugin)"});
  }

  out() << "\n";
  printResult(result);
  logSteps(result, env);
  if (!result.Success) throw Error("setup completed with errors");
}

// ---- setup verify-chat ---------------------------------------------------------------------------

namespace {

void runVerifyChat(bool asJSON) {
  const std::string home = homeOrFail();
  chat::verifyChatResult result = chat::verifyChatFiles(home);
  auto& o = out();
  if (asJSON) {
    o << base::toJSONText(result) << "\n";
  } else {
    o << fmt::format("[verify-chat] fingerprint={} files={}\n", result.Fingerprint, result.Files.size());
    for (const auto& f : result.Files) {
      std::string disk = f.DiskMD5.size() < 12 ? std::string(12, '-') : f.DiskMD5.substr(0, 12);
      o << fmt::format("[verify-chat] {} {:<22} disk={} embed={} {}\n", f.Runtime ? "*" : " ", f.Name, disk,
                       f.EmbeddedMD5.substr(0, 12), f.Status);
    }
    if (result.Success) {
      o << "[verify-chat] OK — runtime files match embedded bundle (* = runtime, gateway-loaded)\n";
    } else {
      o.flush();
      output::io().err() << "[verify-chat] FAIL — runtime (.ts) drift detected; run `vandu setup chat` to repair\n";
    }
  }
  o.flush();
  if (!result.Success) throw Error("verify-chat: runtime drift detected");
}

}  // namespace

cli::CommandPtr newSetupVerifyChatCmd() {
  auto asJSON = std::make_shared<bool>(false);
  auto cmd = cli::Command::make({
      .use = "verify-chat",
      .short_ = "Verify VanduChat plugin files on disk match this CLI's embedded copy",
      .long_ = "Hashes every VanduChat plugin and chat-relay hook file on disk with MD5 and compares it with the\n"
               "bytes embedded in this executable. Prints each file's hash and an aggregate fingerprint of the\n"
               "whole bundle.\n\n"
               "Pool preparation uses this to confirm that a freshly prepared machine ships the same VanduChat\n"
               "code as this executable.\n\n"
               "Exit code 0 means the check passed, 1 that it failed (repair with `vandu setup chat`).\n"
               "Output lines carry the prefix \"[verify-chat]\"; --json prints one structured object instead.",
      .args = cli::NoArgs(),
      .run = [asJSON](cli::Command&, const cli::Args&) { runVerifyChat(*asJSON); },
  });
  cmd->flags().boolVar(asJSON.get(), "json", "", false, "Emit a single JSON object on stdout");
  return cmd;
}

}  // namespace vandu::commands
