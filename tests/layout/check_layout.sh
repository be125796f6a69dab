#!/usr/bin/env bash
# Checks the shape of the tree under src/ (the embedded file sets excepted):
# - the direction of dependencies between modules, read from the includes: nothing below the
#   commands includes commands/ or cli/, base/ includes no other module, api/ knows nothing of the
#   output helpers or the approval gate, and only the commands, the framework, the output helpers
#   themselves and the approval gate include output/ (domain modules never print);
# - one owner per concept: identity files and the ~/.vandu folder only in identity/, paths of
#   openclaw.json only in openclaw/, "systemctl"/"journalctl" only in host/systemd, posix_spawn
#   only in base/proc;
# - light headers: no header outside base/ includes the whole nlohmann/json.hpp.
# Comment lines and trailing comments are not read; texts written with a tilde ("~/.vandu/domain
# missing") are messages, not paths. Every offence is printed as "<file>:<line>: <text> (<rule>)";
# the exit status is 1 when there is one.
set -euo pipefail
src="${1:?usage: check_layout.sh <src folder>}"
cd "$src"

# The top-level folders, so that an include of "<folder>/…" is known to name a module.
modules=$(find . -mindepth 1 -maxdepth 1 -type d -printf '%f ')

find . \( -name '*.cpp' -o -name '*.hpp' \) ! -path './embedded/*' -print0 | sort -z |
  xargs -0 -r awk -v modules="$modules" '
    BEGIN {
      n = split(modules, m, " ")
      for (i = 1; i <= n; i++) isModule[m[i]] = 1
      idPath = "\"([^\"~]*/)?\\.vandu(/|\")|\"/(domain|api-key|gateway-token|sso-secret|api-url)\"|[ \t]/[ \t]*\"(domain|api-key|gateway-token|sso-secret|api-url)\""
      clawJSON = "\"([^\"~]*/)?openclaw\\.json\""
      bad = 0
    }
    # The line up to a // comment that stands outside string and character literals.
    function code(s,   i, c, q, n) {
      q = ""
      n = length(s)
      for (i = 1; i <= n; i++) {
        c = substr(s, i, 1)
        if (q != "") {
          if (c == "\\") i++
          else if (c == q) q = ""
        } else if (c == "\"" || c == "\047") {
          q = c
        } else if (c == "/" && substr(s, i + 1, 1) == "/") {
          return substr(s, 1, i - 1)
        }
      }
      return s
    }
    function report(rule,   text) {
      text = $0
      sub(/^[ \t]+/, "", text)
      sub(/[ \t]+$/, "", text)
      printf "%s:%d: %s (%s)\n", path, FNR, text, rule
      bad = 1
    }
    FNR == 1 {
      path = FILENAME
      sub(/^\.\//, "", path)
      module = path
      sub(/\/.*/, "", module)
      header = (path ~ /\.hpp$/)
    }
    {
      # Whole-line comments are skipped and a trailing // comment is cut.
      if ($0 ~ /^[ \t]*(\/\/|\/\*|\*)/) next
      if (index($0, "//")) $0 = code($0)

      if ($0 ~ /^[ \t]*#[ \t]*include[ \t]*"/) {
        inc = $0
        sub(/^[ \t]*#[ \t]*include[ \t]*"/, "", inc)
        sub(/".*/, "", inc)
        target = inc
        sub(/\/.*/, "", target)
        if (module != "commands" && module != "cli" && module != "main.cpp" &&
            (target == "commands" || target == "cli"))
          report("only the commands and the framework may use commands/ and cli/")
        if (module == "base" && (target in isModule) && target != "base")
          report("base/ knows nothing of vandu")
        if (module == "api" && (target == "output" || target == "gate"))
          report("api/ knows nothing of output or the approval gate")
        if (target == "output" && module != "commands" && module != "cli" && module != "output" &&
            module != "gate" && module != "main.cpp" && module != "api")
          report("domain modules never print: output/ is for the commands")
      }
      if (header && module != "base" && $0 ~ /^[ \t]*#[ \t]*include[ \t]*[<"]nlohmann\/json\.hpp[>"]/)
        report("headers outside base/ include nlohmann/json_fwd.hpp")
      if (module != "identity" && $0 ~ idPath)
        report("identity files and ~/.vandu belong to identity/")
      if (module != "openclaw" && $0 ~ clawJSON)
        report("openclaw.json belongs to openclaw/")
      if (path != "host/systemd.cpp" && path != "host/systemd.hpp" && $0 ~ /"(systemctl|journalctl)"/)
        report("systemctl and journalctl belong to host/systemd")
      if (path != "base/proc.cpp" && path != "base/proc.hpp" && $0 ~ /posix_spawn/)
        report("child processes are started by base/proc")
    }
    END { exit bad }
  ' || exit 1
