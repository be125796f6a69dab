#!/usr/bin/env bash
# The layout checker refuses a planted offence of each kind, naming its file and line, and lets
# the allowed forms through (owners, tilde messages, comments). Each case is one small tree with
# module lines of its own, in the order base, identity, output, api, host, openclaw, chat, gate,
# commands.
set -euo pipefail
checker="$(cd "$(dirname "$0")" && pwd)/check_layout.sh"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failed=0

# plant <case> <file> <text>: writes the file of a fresh tree for the case (a blank first line,
# so the offence sits on line 2) and the folders every tree has.
tree() {
  rm -rf "$work/src"
  mkdir -p "$work/src"/{base,commands,host,identity,openclaw,output,api,gate,chat}
  cat >"$work/CMakeLists.txt" <<'CMAKE'
vandu_module(base fmt::fmt)
vandu_module(identity)
vandu_module(output)
vandu_module(api)
vandu_module(host)
vandu_module(openclaw)
vandu_module(chat)
vandu_module(gate vandu_output)
vandu_module(commands vandu_output
             vandu_host)
CMAKE
}
plant() {
  mkdir -p "$(dirname "$work/src/$1")"
  printf '\n%s\n' "$2" >"$work/src/$1"
}

# Offences: file, planted line, the rule's words the report must carry.
offences=(
  'host/agent.cpp|auto d = base::readFile(home + "/.vandu/domain");|identity files and ~/.vandu belong to identity/'
  'chat/hook.cpp|std::filesystem::create_directories(home / ".vandu");|identity files and ~/.vandu belong to identity/'
  'host/sso.cpp|return dir + "/sso-secret";|identity files and ~/.vandu belong to identity/'
  'host/sso2.cpp|auto p = vandu / "api-key";|identity files and ~/.vandu belong to identity/'
  'chat/webhook.cpp|auto p = home + "/.openclaw/openclaw.json";|openclaw.json belongs to openclaw/'
  'host/repair.cpp|if (name == "openclaw.json") keep();|openclaw.json belongs to openclaw/'
  'chat/restart.cpp|base::run({"systemctl", "--user", "restart", unit});|systemctl and journalctl belong to host/systemd'
  'host/logs.cpp|base::run({"journalctl", "--user", "-u", unit});|systemctl and journalctl belong to host/systemd'
  'chat/spawn.cpp|int rc = posix_spawnp(&pid, argv[0], nullptr, nullptr, argv, environ);|child processes are started by base/proc'
  'openclaw/config.hpp|#include <nlohmann/json.hpp>|headers outside base/ include nlohmann/json_fwd.hpp'
  'chat/relay.cpp|#include "output/print.hpp"|domain modules never print: output/ is for the commands'
  'host/up.cpp|#include "commands/root.hpp"|only the commands and the framework may use commands/ and cli/'
  'base/text.cpp|#include "host/systemd.hpp"|base/ knows nothing of vandu'
  'api/users.cpp|#include "gate/approval.hpp"|api/ knows nothing of output or the approval gate'
  'host/agent.cpp|#include "openclaw/config_file.hpp"|a module includes only modules declared before it'
  'chat/relay.cpp|#include "identity/files.hpp"|a module includes only modules named on its CMake line'
  'chat/heal.cpp|runLocal("systemctl --user restart caddy.service 2>&1");|shell commands of systemctl and journalctl come from host/systemd'
  'host/logs2.cpp|auto out = runLocal("tail -n 5 x.log; journalctl -u caddy -n 10 --no-pager");|shell commands of systemctl and journalctl come from host/systemd'
  'openclaw/reload.cpp|std::string c = cond ? "sudo systemctl reload caddy 2>&1" : other;|shell commands of systemctl and journalctl come from host/systemd'
  'chat/check.cpp|const std::string check = "systemctl is-active caddy.service 2>/dev/null";|shell commands of systemctl and journalctl come from host/systemd'
  'host/probe.cpp|return "echo \"a=$(systemctl --user is-active x.service 2>/dev/null)\"";|shell commands of systemctl and journalctl come from host/systemd'
)
for entry in "${offences[@]}"; do
  IFS='|' read -r file text rule <<<"$entry"
  tree
  plant "$file" "$text"
  if out=$(bash "$checker" "$work/src" 2>&1); then
    echo "FAIL: the checker passed a tree with: $file: $text"
    failed=1
  elif [ "$out" != "$file:2: $text ($rule)" ]; then
    echo "FAIL: for $file: $text"
    echo "  expected: $file:2: $text ($rule)"
    echo "  got:      $out"
    failed=1
  fi
done

# A shell command inside a raw string is found on its own line.
tree
plant chat/script.cpp 'const char* kScript = R"SH(set -e
mkdir -p "$HOME/.config"
  systemctl --user daemon-reload
)SH";'
if out=$(bash "$checker" "$work/src" 2>&1); then
  echo "FAIL: the checker passed a raw-string script that runs systemctl"
  failed=1
elif [ "$out" != "chat/script.cpp:4: systemctl --user daemon-reload (shell commands of systemctl and journalctl come from host/systemd)" ]; then
  echo "FAIL: for the raw-string script"
  echo "  got: $out"
  failed=1
fi

# Offences on the module lines: the statement added at the end of the case's CMakeLists.txt, a file
# the case plants, and the rule's words.
cmake_offences=(
  'target_link_libraries(vandu_host PUBLIC vandu_openclaw)|host/agent.cpp|int port = 0;|a module depends only on modules declared before it'
  'target_link_libraries(vandu_chat PUBLIC vandu_host)|chat/relay.cpp|int port = 0;|vandu_chat names vandu_host, whose headers it never includes'
)
for entry in "${cmake_offences[@]}"; do
  IFS='|' read -r statement file text rule <<<"$entry"
  tree
  plant "$file" "$text"
  echo "$statement" >>"$work/CMakeLists.txt"
  line=$(wc -l <"$work/CMakeLists.txt")
  if out=$(bash "$checker" "$work/src" 2>&1); then
    echo "FAIL: the checker passed module lines with: $statement"
    failed=1
  elif [ "$out" != "CMakeLists.txt:$line: $statement ($rule)" ]; then
    echo "FAIL: for $statement"
    echo "  expected: CMakeLists.txt:$line: $statement ($rule)"
    echo "  got:      $out"
    failed=1
  fi
done

# Allowed forms: all in one tree, which must pass.
tree
plant identity/identity.cpp 'return home + "/.vandu/domain";'
plant openclaw/paths.cpp 'return home + "/.openclaw/openclaw.json";'
plant host/systemd.cpp 'base::run({"systemctl", "--user", "daemon-reload"});'
plant base/proc.cpp 'posix_spawn(&pid, path, &actions, nullptr, argv, envp);'
plant base/json.hpp '#include <nlohmann/json.hpp>'
plant openclaw/config.hpp '#include <nlohmann/json_fwd.hpp>'
plant gate/approval.cpp '#include "output/print.hpp"'
plant commands/status.cpp '#include "output/print.hpp"'
plant commands/restart.cpp '#include "host/systemd.hpp"'
plant host/files.cpp '#include "host/systemd.hpp"'
plant openclaw/config.cpp 'throw Error("missing ~/.vandu/domain");'
plant chat/notes.cpp '// reads "/.vandu/domain" through identity, and starts "systemctl" through host'
plant chat/notes2.cpp 'auto unit = unitName();  // the "systemctl" unit of the relay'
plant host/text.cpp 'std::string msg = "read ~/.openclaw/openclaw.json: " + cause;'
plant api/domains.cpp 'auto u = "/api/v1/instances/" + id + "/domains";'
plant chat/advice.cpp 'fix = "Run: systemctl --user restart openclaw-gateway.service";'
plant chat/errors.cpp 'throw Error(fmt::format("systemctl restart: {} ({})", failure, output));'
plant chat/steps.cpp 'runOrWarn(log, "systemctl daemon-reload", argv);'
plant chat/unit.cpp '"# `systemctl start` raced the first run\n"'
plant commands/help.cpp '.long_ = "  journalctl --user -u openclaw-gateway.service -n 50";'
plant host/systemd2.cpp 'return runLocal(host::systemctlUserShell({"restart", unit}) + " 2>&1");'
plant openclaw/spec.cpp 'const std::string text = R"md(# Steps
3. Restart the gateway: `systemctl --user restart openclaw-gateway`.
)md" + more;'
if ! out=$(bash "$checker" "$work/src" 2>&1); then
  echo "FAIL: the checker refused allowed forms:"
  echo "$out"
  failed=1
fi

exit "$failed"
