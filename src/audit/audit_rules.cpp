/*
 * Builds the shell commands that inspect an instance, turns their text answers into an
 * auditResult, and judges that result against the expected setup. parseAuditSections looks
 * sections up by the names auditProbeParts gives them, so a name changed on one side alone reads
 * as an empty section. Most commands hide their own failure and print a placeholder such as "not
 * set" or "not found", and the parser compares against those exact words, so both sides must
 * change together. buildAuditChecks works from the auditResult alone. The parser leaves
 * SupportedOpenClawVersion empty, so it has to be filled in between the two steps for the version
 * check to compare anything.
 */
#include "audit/audit_rules.hpp"

#include <fmt/format.h>

#include <string>
#include <string_view>
#include <vector>

#include "base/json.hpp"
#include "base/re.hpp"
#include "base/text.hpp"
#include "host/systemd.hpp"
#include "version/compare.hpp"

namespace vandu::audit {

// Codecs of the records declared in audit_rules.hpp.
VANDU_JSON_CODEC(auditResult)

namespace {

// Reads gateway.port and gateway.bind from openclaw.json.
constexpr std::string_view kConfigPy =
    "import json,os; c=json.load(open(os.path.expanduser('~/.openclaw/openclaw.json'))); "
    "g=c.get('gateway') or {}; "
    "print('port='+('' if g.get('port') is None else str(g.get('port')))); "
    "print('bind='+('' if g.get('bind') is None else str(g.get('bind'))))";

// Prints gateway.port from openclaw.json (3000 when absent), a whole number written with a
// fraction (18790.0) as the port it is.
constexpr std::string_view kPortPy =
    "import json,os; c=json.load(open(os.path.expanduser('~/.openclaw/openclaw.json'))); "
    "p=(c.get('gateway') or {}).get('port') or 3000; "
    "print(int(p) if isinstance(p, float) and p.is_integer() else p)";

// Prints the transcription settings as key=value lines with Python's True and False.
constexpr std::string_view kTranscriptionPy =
    "import json,os\n"
    "p=os.path.expanduser('~/.openclaw/openclaw.json')\n"
    "if os.path.exists(p):\n"
    "    c=json.load(open(p))\n"
    "    a=((c.get('tools') or {}).get('media') or {}).get('audio') or {}\n"
    "    print('enabled='+str(a.get('enabled',False)))\n"
    "    print('echoTranscript='+str(a.get('echoTranscript',False)))\n"
    "    m=a.get('models') or []\n"
    "    if m: print('model='+str(m[0].get('model','')))\n"
    "else:\n"
    "    print('enabled=False')\n"
    "ap=os.path.expanduser('~/.openclaw/agents/main/agent/auth-profiles.json')\n"
    "h=False\n"
    "if os.path.exists(ap):\n"
    "    h='openai:vandu-transcription' in (json.load(open(ap)).get('profiles') or {})\n"
    "print('hasAuthProfile='+str(h))";

// curl's HTTP status for GET / on a local port given as a shell expression; "000" without an
// answer.
std::string healthCurl(std::string_view portExpr) {
  // The doubled braces are fmt escapes, so curl receives %{http_code}. The URL stands in double
  // quotes so that the shell still expands a port such as $GWPORT.
  return fmt::format(
      "$(curl -s -o /dev/null -w '%{{http_code}}' --max-time 3 \"http://127.0.0.1:{}/\" "
      "2>/dev/null)",
      portExpr);
}

// The line must start with `key`, which callers test with hasPrefix first; substr throws when the
// key is longer than the line. "port=3000" with "port=" gives "3000", and a bare "port=" gives "".
std::string lineValue(std::string_view line, std::string_view key) {
  return std::string(line.substr(key.size()));
}

// substr clamps the length, so a line shorter than the prefix compares unequal instead of failing.
bool hasPrefix(std::string_view s, std::string_view prefix) {
  return s.substr(0, prefix.size()) == prefix;
}

// Every "key=value" line of `text`, trimmed, handed to `set` with the line.
template <class Fn>
void eachLine(const std::string& text, Fn&& fn) {
  // The view is good just for the duration of the call, so a callback must copy what it keeps, as
  // lineValue does. Blank lines are passed on too.
  for (const std::string& raw : base::splitLines(text)) fn(std::string_view(base::trimSpace(raw)));
}

}  // namespace

std::vector<ProbePart> auditProbeParts() {
  const std::string gatewayHealth =
      "(GWPORT=$(python3 -c \"" + std::string(kPortPy) +
      "\" 2>/dev/null || echo 3000); [ -n \"$GWPORT\" ] || GWPORT=3000; CODE=" +
      healthCurl("$GWPORT") +
      "; [ -n \"$CODE\" ] || CODE=000; echo \"http_code=$CODE\"; "
      "if [ \"$CODE\" = \"000\" ] || [ \"$CODE\" = \"502\" ]; then "
      "ACTUAL=$(ss -tlnp 2>/dev/null | grep 'openclaw-gatewa' | head -1 | grep -oP ':\\K[0-9]+' "
      "| head -1); "
      "if [ -n \"$ACTUAL\" ] && [ \"$ACTUAL\" != \"$GWPORT\" ]; then FCODE=" +
      healthCurl("$ACTUAL") +
      "; [ -n \"$FCODE\" ] || FCODE=000; echo \"fallback_port=$ACTUAL\"; "
      "echo \"fallback_code=$FCODE\"; fi; fi)";
  // The Python scripts are pasted between double quotes in the shell, so they must stay free of
  // double quotes, dollar signs and backticks. The `||` branches keep a failed tool, or a grep
  // without a match, from ending a command with an error. DOCTOR's export stands outside the
  // parentheses, so it lasts for the rest of the shell that runs it.
  return {
      {"OPENCLAW_VERSION",
       "(export PATH=\"$HOME/.npm-global/bin:$HOME/.local/bin:$PATH\"; openclaw --version "
       "2>/dev/null || echo 'unknown')"},
      {"CONFIG",
       "(python3 -c \"" + std::string(kConfigPy) + "\" 2>/dev/null || echo 'error=cannot read config')"},
      {"PORTS", "(ss -tlnp 2>/dev/null | grep LISTEN || true)"},
      {"GATEWAY_PID",
       "(ps -eo pid,comm,args 2>/dev/null | grep 'openclaw' | grep -v grep || echo 'no gateway "
       "process')"},
      {"SERVICE_FILE",
       "(grep -oP '(?<=--port )[0-9]+' ~/.config/systemd/user/openclaw-gateway.service "
       "2>/dev/null || echo 'not set')"},
      {"GATEWAY_HEALTH", gatewayHealth},
      {"CADDYFILE", "(cat ~/Caddyfile 2>/dev/null || echo 'not found')"},
      {"WORKSPACE_CADDYFILE",
       "(cat ~/.openclaw/workspace/caddy/Caddyfile 2>/dev/null || echo 'not found')"},
      {"DOCTOR",
       "export PATH=\"$HOME/.npm-global/bin:$HOME/.local/bin:$HOME/.openclaw/bin:$PATH\" && "
       "(openclaw doctor 2>&1 || true)"},
      {"SERVICE",
       "echo \"active=$(" + host::systemctlUserShell({"is-active", "openclaw-gateway.service"}) +
           " 2>/dev/null || echo unknown)\" && (SUB=$(" +
           host::systemctlUserShell({"show", "openclaw-gateway.service", "--property=SubState"}) +
           " 2>/dev/null) && echo \"sub=${SUB#SubState=}\" || echo 'sub=unknown')"},
      {"TRANSCRIPTION",
       "(python3 -c \"" + std::string(kTranscriptionPy) +
           "\" 2>/dev/null || echo 'enabled=unknown')"},
  };
}

auditResult parseAuditSections(const std::map<std::string, std::string>& sections) {
  auditResult r;
  auto text = [&](const char* name) {
    auto it = sections.find(name);
    return it == sections.end() ? std::string() : it->second;
  };

  r.OpenClawVersion = version::normalizeVersion(text("OPENCLAW_VERSION"));
  // buildAuditChecks takes the word "unknown" as its sign that no version was detected.
  if (r.OpenClawVersion.empty()) r.OpenClawVersion = "unknown";

  eachLine(text("CONFIG"), [&](std::string_view line) {
    if (hasPrefix(line, "port=")) r.ConfigPort = lineValue(line, "port=");
    if (hasPrefix(line, "bind=")) r.ConfigBind = lineValue(line, "bind=");
    if (hasPrefix(line, "error=")) r.ConfigError = lineValue(line, "error=");
  });
  // An unset port (printed as "port=") and an unreadable file both end up as "unknown" here;
  // ConfigError is what tells them apart later.
  if (r.ConfigPort.empty()) r.ConfigPort = "unknown";

  static const base::Regex kPort(R"(:(\d+)\s)");
  static const base::Regex kOwner(R"re(users:\(\("([^"]*)",pid=(\d+))re");
  eachLine(text("PORTS"), [&](std::string_view line) {
    if (line.empty()) return;
    std::vector<std::string> port = kPort.findSubmatch(line);
    if (port.empty()) return;
    std::vector<std::string> owner = kOwner.findSubmatch(line);
    // The sample line above is stored as "3000" → "node (pid 42)". Without a users part, as when
    // ss may not see the process, the owner is "unknown". Several listeners on one port share an
    // entry, and the last line wins.
    r.PortOwners[port[1]] =
        owner.empty() ? std::string("unknown") : owner[1] + " (pid " + owner[2] + ")";
  });

  std::string pids(base::trimSpace(text("GATEWAY_PID")));
  if (!pids.empty() && pids != "no gateway process") {
    // The first line with any fields is used and the rest are ignored. "812 node node
    // /opt/openclaw run" gives PID 812 and the arguments "node /opt/openclaw run": field 1 is the
    // short command name and is skipped, and runs of spaces shrink to one.
    for (const std::string& line : base::splitLines(pids)) {
      std::vector<std::string> f = base::splitFields(line);
      if (f.empty()) continue;
      r.GatewayPID = f[0];
      if (f.size() >= 3) {
        for (std::size_t i = 2; i < f.size(); ++i) {
          if (i > 2) r.GatewayArgs += ' ';
          r.GatewayArgs += f[i];
        }
      }
      break;
    }
  }

  std::string servicePort(base::trimSpace(text("SERVICE_FILE")));
  // "not set" leaves the field empty, which keeps it out of both the JSON form and the port
  // consistency check.
  if (!servicePort.empty() && servicePort != "not set") r.ServiceFilePort = servicePort;

  eachLine(text("GATEWAY_HEALTH"), [&](std::string_view line) {
    if (hasPrefix(line, "http_code=")) r.HealthCode = lineValue(line, "http_code=");
    if (hasPrefix(line, "fallback_port=")) r.FallbackPort = lineValue(line, "fallback_port=");
    if (hasPrefix(line, "fallback_code=")) r.FallbackCode = lineValue(line, "fallback_code=");
  });
  // A missing section thus reads like a gateway that gave no answer. The fallback fields have no
  // default, since empty means that the probe found no other port to try.
  if (r.HealthCode.empty()) r.HealthCode = "000";

  // systemctl is-active prints the state and also exits non-zero for a stopped unit, so the probe
  // may answer "active=inactive" followed by a line "unknown". The second line has no key and is
  // dropped, which keeps the real state.
  eachLine(text("SERVICE"), [&](std::string_view line) {
    if (hasPrefix(line, "active=")) r.ServiceActive = lineValue(line, "active=");
    if (hasPrefix(line, "sub=")) r.ServiceSub = lineValue(line, "sub=");
  });
  if (r.ServiceActive.empty()) r.ServiceActive = "unknown";

  static const base::Regex kRoute(R"(reverse_proxy\s+[^\n]+)");
  // Order matters: the home directory's Caddyfile wins, and the workspace one is read just when
  // the first is absent or empty. Routes from the two are never mixed, because the loop stops at
  // the first file it accepts.
  for (const char* name : {"CADDYFILE", "WORKSPACE_CADDYFILE"}) {
    std::string caddy = text(name);
    if (caddy.empty() || caddy == "not found") continue;
    r.HasCaddyfile = true;
    r.RawCaddyfile = caddy;
    for (const std::string& m : kRoute.findAll(caddy)) {
      r.CaddyRoutes.emplace_back(base::trimSpace(m));
    }
    break;
  }

  // "unknown" is set first so that a key the probe did not print stays distinct from Python's
  // "False".
  r.TranscriptionEnabled = r.TranscriptionEcho = r.TranscriptionAuth = "unknown";
  // A later line replaces an earlier one with the same key. If the script fails after printing its
  // settings, the appended enabled=unknown therefore overrides the value already printed.
  eachLine(text("TRANSCRIPTION"), [&](std::string_view line) {
    if (hasPrefix(line, "enabled=")) r.TranscriptionEnabled = lineValue(line, "enabled=");
    if (hasPrefix(line, "echoTranscript=")) r.TranscriptionEcho = lineValue(line, "echoTranscript=");
    if (hasPrefix(line, "model=")) r.TranscriptionModel = lineValue(line, "model=");
    if (hasPrefix(line, "hasAuthProfile=")) r.TranscriptionAuth = lineValue(line, "hasAuthProfile=");
  });

  r.DoctorOutput = text("DOCTOR");
  // Empty output counts as not valid, so a doctor run that produced nothing cannot pass. Otherwise
  // any one of the three phrases is enough to fail it.
  r.DoctorValid = !r.DoctorOutput.empty() && !base::contains(r.DoctorOutput, "Config invalid") &&
                  !base::contains(r.DoctorOutput, "Unrecognized key") &&
                  !base::contains(r.DoctorOutput, "Doctor changes");
  return r;
}

// Each braced list fills auditCheck by position: label, expected, actual, OK, fix. Four of the
// five are strings, so a swapped pair would still compile.
std::vector<auditCheck> buildAuditChecks(const auditResult& r) {
  std::vector<auditCheck> checks;
  bool detected = r.OpenClawVersion != "unknown";
  // Without a supported version there is nothing to compare with, and the row passes as soon as
  // some installed version was detected.
  if (!r.SupportedOpenClawVersion.empty()) {
    checks.push_back({"OpenClaw version", r.SupportedOpenClawVersion,
                      detected ? r.OpenClawVersion : "unknown (could not detect)",
                      detected && version::normalizeVersion(r.OpenClawVersion) ==
                                      version::normalizeVersion(r.SupportedOpenClawVersion),
                      "Run: vandu instance update-openclaw <name>  (installs the supported version)"});
  } else {
    checks.push_back({"OpenClaw version", "(could not fetch)", r.OpenClawVersion, detected,
                      "Check API connectivity; run: vandu instance update-openclaw <name>"});
  }

  std::string portActual = r.ConfigPort;
  // The error is tested first because an unreadable config also leaves ConfigPort at "unknown" and
  // would otherwise be shown as "not set".
  if (!r.ConfigError.empty()) {
    portActual = "error (" + r.ConfigError + ")";
  } else if (r.ConfigPort == "unknown") {
    portActual = "not set";
  }
  checks.push_back({"Gateway port", "3000", portActual,
                    r.ConfigPort == "3000" && r.ConfigError.empty(),
                    "Run: vandu instance magic-fix <name>  (sets port to 3000)"});

  // "not listening" and "unknown" contain neither "node" nor "openclaw", so a free port and a
  // hidden owner both fail the row below.
  auto owner = r.PortOwners.find("3000");
  std::string ownerText = owner == r.PortOwners.end() ? "not listening" : owner->second;
  checks.push_back({"Port 3000 owner", "openclaw-gateway", ownerText,
                    base::contains(ownerText, "node") || base::contains(ownerText, "openclaw"),
                    "Stop the process using port 3000, then: systemctl --user restart "
                    "openclaw-gateway.service"});

  // Collects positive evidence of a different port. An unknown config port, an absent service port
  // and a Caddyfile without routes add nothing, so this row can pass while the gateway port row
  // fails. One route mentioning 3000 is enough for the Caddyfile.
  std::vector<std::string> mismatches;
  if (r.ConfigPort != "3000" && r.ConfigPort != "unknown") mismatches.push_back("config:" + r.ConfigPort);
  if (!r.ServiceFilePort.empty() && r.ServiceFilePort != "3000") {
    mismatches.push_back("service:" + r.ServiceFilePort);
  }
  if (r.HasCaddyfile && !r.CaddyRoutes.empty()) {
    bool routes3000 = false;
    for (const std::string& route : r.CaddyRoutes) routes3000 = routes3000 || base::contains(route, "3000");
    if (!routes3000) mismatches.push_back("Caddyfile: no route to :3000");
  }
  std::string consistency;
  // A config port of 18790 and a service port of 18789 read "config:18790, service:18789".
  for (const std::string& m : mismatches) consistency += (consistency.empty() ? "" : ", ") + m;
  checks.push_back({"Port consistency", "all 3000", mismatches.empty() ? "all 3000" : consistency,
                    mismatches.empty(),
                    "Run: vandu instance magic-fix <name>  (aligns config, service file, and "
                    "Caddyfile to port 3000)"});

  checks.push_back({"Gateway service", "active", r.ServiceActive, r.ServiceActive == "active",
                    "Run: systemctl --user restart openclaw-gateway.service"});

  std::string health = r.HealthCode;
  // A fallback that answers 200 changes the wording alone; the row still needs 200 from the first
  // request. Any other code, such as 502, is shown as it is.
  if (r.HealthCode == "000") {
    health = (!r.FallbackPort.empty() && r.FallbackCode == "200")
                 ? "unreachable on :3000 (ok on :" + r.FallbackPort + ")"
                 : "unreachable";
  }
  checks.push_back({"Gateway health", "200", health, r.HealthCode == "200",
                    "Run: systemctl --user restart openclaw-gateway.service  (if port conflict, "
                    "fix that first)"});

  checks.push_back({"Config validation", "valid", r.DoctorValid ? "valid" : "errors found",
                    r.DoctorValid, "Run: openclaw doctor --fix"});

  // Values are the words Python prints: "True" gives the yes text and "unknown" stays, while
  // anything else, an empty value included, gives the no text.
  auto word = [](const std::string& v, const char* yes, const char* no) {
    return v == "True" ? std::string(yes) : v == "unknown" ? std::string("unknown") : std::string(no);
  };
  checks.push_back({"Voice transcription", "enabled",
                    word(r.TranscriptionEnabled, "enabled", "disabled"),
                    r.TranscriptionEnabled == "True",
                    "Run: vandu setup transcription enable <name>"});
  checks.push_back({"Transcription auth", "present", word(r.TranscriptionAuth, "present", "missing"),
                    r.TranscriptionAuth == "True",
                    "Run: vandu setup transcription enable <name>  (re-creates auth profile)"});
  return checks;
}

}  // namespace vandu::audit
