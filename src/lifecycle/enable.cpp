/*
 * Runs a fixed list of shell scripts one after another through execBash and turns each outcome
 * into an EnableStep. A script that throws costs the run its OK flag but does not stop the loop,
 * so the result has an entry for every script. After the list comes a polled HTTP probe, whose
 * last answer becomes the final entry. The unit text exists both as a C++ string and inside an
 * installer script that the list runs before its restart step.
 */
#include "lifecycle/enable.hpp"

#include <fmt/format.h>

#include "base/error.hpp"
#include "base/json.hpp"
#include "base/proc.hpp"
#include "base/text.hpp"
#include "host/systemd.hpp"

namespace vandu::lifecycle {

VANDU_JSON_CODEC(EnableStep)
VANDU_JSON_CODEC(EnableResult)

std::string vanduAPIUnit(const std::string& nodePath) {
  return "[Unit]\n"
         "Description=Vandu Dashboard API (api-server.js)\n"
         "After=network.target\n"
         "\n"
         "[Service]\n"
         "Type=simple\n"
         "WorkingDirectory=/home/openclaw\n"
         "ExecStart=" +
         nodePath +
         " /home/openclaw/api-server.js\n"
         "Restart=always\n"
         "RestartSec=3\n"
         "Environment=NODE_ENV=production\n"
         "Environment=HOME=/home/openclaw\n"
         "Environment=PATH=/home/openclaw/.local/bin:/home/openclaw/.npm-global/bin:/usr/local/bin:/usr/bin:/bin\n"
         "\n"
         "[Install]\n"
         "WantedBy=default.target\n";
}

// The unit text above, written by the shell with node's path filled in from the search path.
std::string vanduAPIUnitInstaller() {
  // An existing unit is kept when its ExecStart line mentions api-server.js; otherwise it is
  // written anew. The `|| true` after `command -v node` stops `set -e` from ending the script
  // before the message about the missing binary is printed. The UNIT here-document is unquoted, so
  // the shell fills in $node_bin. A failure to enable the unit is tolerated by the last `|| true`.
  return R"SH(set -e
unit="$HOME/.config/systemd/user/vandu-api.service"
if [ -f "$unit" ] && grep -q '^ExecStart=.*api-server\.js' "$unit"; then
  echo "vandu-api.service already present"
  exit 0
fi
node_bin="$(command -v node || true)"
if [ -z "$node_bin" ]; then
  echo "node binary not found in PATH — cannot install vandu-api unit" >&2
  exit 1
fi
mkdir -p "$HOME/.config/systemd/user"
cat > "$unit" <<UNIT
[Unit]
Description=Vandu Dashboard API (api-server.js)
After=network.target

[Service]
Type=simple
WorkingDirectory=/home/openclaw
ExecStart=$node_bin /home/openclaw/api-server.js
Restart=always
RestartSec=3
Environment=NODE_ENV=production
Environment=HOME=/home/openclaw
Environment=PATH=/home/openclaw/.local/bin:/home/openclaw/.npm-global/bin:/usr/local/bin:/usr/bin:/bin

[Install]
WantedBy=default.target
UNIT
)SH" + host::systemctlUserShell({"daemon-reload"}) + "\n" +
         host::systemctlUserShell({"enable", "vandu-api.service"}) + R"SH( || true
echo "installed vandu-api.service"
)SH";
}

std::string execBash(const std::string& command, std::chrono::milliseconds timeout, const std::vector<std::string>& args,
                     std::string* output) {
  base::RunOptions o;
  o.combineOutput = true;
  o.timeout = timeout;
  base::RunResult r = base::runBash(command, args, o);
  // Copied out before the status check, so that the caller still has the text when the next line
  // throws.
  if (output) *output = r.out;
  if (!r.ok()) throw Error(r.statusText());
  return r.out;
}

std::string vanduBinary() {
  try {
    return base::selfExecutable();
  } catch (const std::exception&) {
    return "vandu";
  }
}

std::string enableBundlesAdvice() {
  return "Some steps failed. Re-run after fixing the failing step, or contact support (see "
         "docs/operators/upgrading-older-instances.md)";
}

EnableResult runEnableBundles(const EnableEnv& env) {
  EnableResult result;
  const std::string bin = env.vanduBinary.empty() ? vanduBinary() : env.vanduBinary;
  // The executable goes in as "$1": its path is never pasted into the script text.
  struct Spec {
    const char* name;
    std::string script;
    std::vector<std::string> args;
  };
  // The unit must be installed before the restart step, which names vandu-api. The names are only
  // labels for the result; what runs is the script beside them.
  const std::vector<Spec> steps = {
      {"vandu update --auto", R"("$1" update --auto)", {bin}},
      {"vandu magic-fix", R"("$1" magic-fix)", {bin}},
      {"vandu init", R"("$1" init)", {bin}},
      {"install vandu-api unit", vanduAPIUnitInstaller(), {}},
      {"systemctl restart",
       host::systemctlUserShell({"daemon-reload"}) + " && " +
           host::systemctlUserShell({"restart", "vandu-api", "caddy"}),
       {}},
  };
  for (const auto& s : steps) {
    // Declared outside the try block so that the handler can add whatever the failed script
    // printed to the error text.
    std::string out;
    try {
      execBash(s.script, env.stepTimeout, s.args, &out);
      result.Steps.push_back({s.name, true, std::string(base::trimSpace(out))});
    } catch (const std::exception& e) {
      result.Steps.push_back({s.name, false, fmt::format("error: {} — {}", e.what(), base::trimSpace(out))});
      result.OK = false;
    }
  }

  EnableStep probe{"health: /api/pinned-apps", false, ""};
  // Each attempt waits first, which also gives the services just restarted time to come up. With
  // the default timeouts, five failing attempts take at most about 5 × (1.5 + 10) = 57.5 seconds.
  for (int attempt = 0; attempt < 5 && !probe.OK; ++attempt) {
    env.clock.sleep(std::chrono::milliseconds(1500));
    try {
      // curl discards the body and prints only the status code. Without -f it exits with zero on
      // an HTTP error, so a 500 gives "HTTP 500" here, while a refused connection exits non-zero
      // and lands in the handler.
      const std::string code = std::string(base::trimSpace(
          execBash(R"(curl -s -o /dev/null -w '%{http_code}' -- "$1")", env.probeTimeout, {env.probeURL})));
      probe.Detail = "HTTP " + code;
      // A 401 also proves that the server is up and answering; it merely wants a login.
      if (code == "200" || code == "401") probe.OK = true;
    } catch (const std::exception& e) {
      probe.Detail = e.what();
    }
  }
  if (!probe.OK) result.OK = false;
  result.Steps.push_back(probe);
  if (!result.OK) result.Detail = enableBundlesAdvice();
  return result;
}

}  // namespace vandu::lifecycle
