#!/usr/bin/env bash
# Checks the shape of the tree under src/ (the embedded file sets excepted) against the module
# lines of the top-level CMakeLists.txt (`vandu_module(<name> <libraries…>)` and
# `target_link_libraries(vandu_<name> …)`), whose order is the module order:
# - the module graph has no cycle: a module's line names only modules declared above it, and a
#   module includes only modules declared above it and named on its line; a module named on a
#   line is one whose headers the folder includes;
# - the direction of dependencies between modules, read from the includes: nothing below the
#   commands includes commands/ or cli/, base/ includes no other module, api/ knows nothing of the
#   output helpers or the approval gate, and only the commands, the framework, the output helpers
#   themselves and the approval gate include output/ (domain modules never print);
# - one owner per concept: identity files and the ~/.vandu folder only in identity/, paths of
#   openclaw.json only in openclaw/, "systemctl"/"journalctl" only in host/systemd, posix_spawn
#   only in base/proc; below the commands, no literal (raw strings included) holds a shell command
#   of systemctl or journalctl: snippets take that text from host/systemd (the command files keep
#   help texts and command lines of their own);
# - light headers: no header outside base/ includes the whole nlohmann/json.hpp.
# Comment lines and trailing comments are not read; texts written with a tilde ("~/.vandu/domain
# missing") are messages, not paths. Every offence is printed as "<file>:<line>: <text> (<rule>)";
# the exit status is 1 when there is one.
set -euo pipefail
src="${1:?usage: check_layout.sh <src folder> [<CMakeLists.txt>]}"
cmake="${2:-$src/../CMakeLists.txt}"
cmake="$(cd "$(dirname "$cmake")" && pwd)/$(basename "$cmake")"
cd "$src"

# The top-level folders, so that an include of "<folder>/…" is known to name a module.
modules=$(find . -mindepth 1 -maxdepth 1 -type d -printf '%f ')

find . \( -name '*.cpp' -o -name '*.hpp' \) ! -path './embedded/*' -print0 | sort -z |
  xargs -0 -r awk -v modules="$modules" -v cmake="$cmake" '
    BEGIN {
      n = split(modules, m, " ")
      for (i = 1; i <= n; i++) isModule[m[i]] = 1
      readModuleLines()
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
      reported = 1
    }
    # True when a literal runs systemctl or journalctl as a shell command: at its start, after a
    # shell operator or an escaped line break, `sudo systemctl …`, `systemctl`/`journalctl`
    # followed by an option (`--user`, `-u`), or `systemctl <verb> <unit>.service|.timer`. Texts
    # that name the program for people ("Run: systemctl --user restart …", "systemctl restart:
    # <error>", a step called "systemctl daemon-reload") are not commands.
    function shellSystemd(text) {
      return text ~ /(^|&&|\|\||[;|]|\$\(|\\n)[ \t]*(sudo[ \t]+systemctl[ \t]|(systemctl|journalctl)[ \t]+-|systemctl[ \t]+[a-z-]+[ \t]+[^ \t]*\.(service|timer))/
    }
    function literalText(text) {
      if (shellScope && !reported && shellSystemd(text))
        report("shell commands of systemctl and journalctl come from host/systemd")
    }
    # Walks the line: the rest of a raw string begun on an earlier line, then each "…" and
    # R"delim(…)delim" literal, up to a // comment outside them. A raw string left open goes on
    # in rawEnd.
    function scanLiterals(s,   i, n, c, j, t, d, k) {
      if (rawEnd != "") {
        k = index(s, rawEnd)
        if (!k) { literalText(s); return }
        literalText(substr(s, 1, k - 1))
        s = substr(s, k + length(rawEnd))
        rawEnd = ""
      }
      n = length(s)
      for (i = 1; i <= n; i++) {
        c = substr(s, i, 1)
        if (c == "/" && substr(s, i + 1, 1) == "/") return
        if (c == "\047") {
          for (i++; i <= n && substr(s, i, 1) != "\047"; i++) if (substr(s, i, 1) == "\\") i++
          continue
        }
        if (c != "\"") continue
        if (i > 1 && substr(s, i - 1, 1) == "R" && (j = index(substr(s, i + 1), "(")) > 0) {
          d = substr(s, i + 1, j - 1)
          t = substr(s, i + j + 1)
          k = index(t, ")" d "\"")
          if (!k) { literalText(t); rawEnd = ")" d "\""; return }
          literalText(substr(t, 1, k - 1))
          i = i + j + k + length(d) + 1
          continue
        }
        t = ""
        for (i++; i <= n; i++) {
          c = substr(s, i, 1)
          if (c == "\\") { t = t c substr(s, i + 1, 1); i++; continue }
          if (c == "\"") break
          t = t c
        }
        literalText(t)
      }
    }
    # The module lines of CMakeLists.txt: order[m] is the place of `vandu_module(m …)`, and
    # dep[m, d] the line of a statement that links vandu_<m> to vandu_<d> (depText[m, d] its first
    # line). A statement may run over several lines, up to its ")".
    function readModuleLines(   line, ln, stmt, start, first, n) {
      n = 0
      stmt = ""
      while ((getline line < cmake) > 0) {
        ln++
        sub(/#.*/, "", line)
        if (stmt == "" && line ~ /^[ \t]*(vandu_module|target_link_libraries)[ \t]*\(/) {
          stmt = line
          start = ln
          first = line
        } else if (stmt != "") {
          stmt = stmt " " line
        }
        if (stmt != "" && index(stmt, ")")) {
          n = moduleStatement(stmt, start, first, n)
          stmt = ""
        }
      }
      close(cmake)
    }
    function moduleStatement(stmt, start, first, n,   f, k, i, name, d) {
      sub(/^[^(]*\(/, "", stmt)
      sub(/\).*/, "", stmt)
      k = split(stmt, f, /[ \t]+/)
      i = 1
      while (i <= k && f[i] == "") i++
      if (first ~ /^[ \t]*vandu_module/) {
        name = f[i]
        if (!(name in order)) order[name] = ++n
      } else {
        if (f[i] !~ /^vandu_/) return n
        name = substr(f[i], 7)
        if (!(name in order)) return n
      }
      sub(/^[ \t]+/, "", first)
      sub(/[ \t]+$/, "", first)
      for (i++; i <= k; i++) {
        if (f[i] !~ /^vandu_/) continue
        d = substr(f[i], 7)
        dep[name, d] = start
        depText[name, d] = first
      }
      return n
    }
    FNR == 1 {
      path = FILENAME
      sub(/^\.\//, "", path)
      module = path
      sub(/\/.*/, "", module)
      hasFiles[module] = 1
      header = (path ~ /\.hpp$/)
      rawEnd = ""
      shellScope = module != "commands" && path != "host/systemd.cpp" && path != "host/systemd.hpp"
    }
    {
      # The string literals of the line (raw strings over several lines too) against the shell
      # text rule; this pass reads the line as it stands and changes nothing for the rules below.
      reported = 0
      if (rawEnd != "" || $0 !~ /^[ \t]*(\/\/|\/\*|\*)/) scanLiterals($0)

      # Whole-line comments are skipped and a trailing // comment is cut.
      if ($0 ~ /^[ \t]*(\/\/|\/\*|\*)/) next
      if (index($0, "//")) $0 = code($0)

      if ($0 ~ /^[ \t]*#[ \t]*include[ \t]*"/) {
        reported = 0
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
        # The general rule of the module order, where no rule above named the include.
        if (!reported && (target in order) && (module in order) && target != module) {
          used[module, target] = 1
          if (order[target] > order[module])
            report("a module includes only modules declared before it")
          else if (!((module, target) in dep))
            report("a module includes only modules named on its CMake line")
        }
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
    END {
      # The CMake lines: no module links one declared after it (or itself), and none names a
      # module whose headers its folder never includes.
      for (key in dep) {
        split(key, pair, SUBSEP)
        if (!(pair[2] in order)) continue
        if (order[pair[2]] >= order[pair[1]])
          line[dep[key] " " key] = sprintf("%s:%d: %s (a module depends only on modules declared before it)", "CMakeLists.txt", dep[key], depText[key])
        else if ((pair[1] in hasFiles) && !(key in used))
          line[dep[key] " " key] = sprintf("%s:%d: %s (vandu_%s names vandu_%s, whose headers it never includes)", "CMakeLists.txt", dep[key], depText[key], pair[1], pair[2])
      }
      n = 0
      for (k in line) keys[++n] = k
      # The reports in line order (a plain insertion sort: there are few).
      for (i = 2; i <= n; i++) {
        v = keys[i]
        for (j = i - 1; j >= 1 && (keys[j] + 0 > v + 0 || (keys[j] + 0 == v + 0 && keys[j] > v)); j--) keys[j + 1] = keys[j]
        keys[j + 1] = v
      }
      for (i = 1; i <= n; i++) { print line[keys[i]]; bad = 1 }
      exit bad
    }
  ' || exit 1
