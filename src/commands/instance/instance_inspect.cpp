// `instance inspect` and `instance test-api`: two quick views of a running instance, each made
// of one shell probe sent through the remote-exec endpoint.
#include "base/json.hpp"
#include "commands/instance/instance_inspect.hpp"

#include <fmt/format.h>

#include <charconv>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/re.hpp"
#include "base/text.hpp"
#include "buildinfo.hpp"
#include "gate/approval.hpp"
#include "commands/instance/instance.hpp"
#include "commands/root.hpp"
#include "host/systemd.hpp"
#include "output/status_icons.hpp"
#include "commands/instance/view_blocks.hpp"
#include "output/output.hpp"

namespace vandu::commands {

// Codecs of the records declared in instance_inspect.hpp.
VANDU_JSON_CODEC(testResult)

namespace {

// The basename of a path: the text after its last "/".
std::string_view lastPathPart(std::string_view path) {
  std::size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

}  // namespace

// ---- inspect ----------------------------------------------------------------------------------

std::string inspectProbeCommand() {
  auto unit = [](std::string_view label, std::string_view service) {
    return fmt::format("echo \"{} $({} || echo unknown)\"", label,
                       host::systemctlUserShell({"is-active", std::string(service)}));
  };
  return buildProbeCommand({
      {"MEMORY", "free -m | grep Mem"},
      {"DISK", "df -h / | tail -1"},
      {"LOAD", "cat /proc/loadavg"},
      {"UPTIME", "(uptime -p 2>/dev/null || uptime)"},
      {"SERVICES", unit("gateway:", "openclaw-gateway.service") + " && " +
                       unit("caddy:", "caddy.service") + " && " +
                       unit("dashboard:", "vandu-api.service")},
      {"PORTS", "(ss -tlnp 2>/dev/null | grep LISTEN || true)"},
      {"OPENCLAW_VERSION", "(openclaw --version 2>/dev/null || echo 'unknown')"},
      {"SESSIONS", "(du -sh ~/.openclaw/sessions/*.jsonl 2>/dev/null || echo 'no sessions')"},
  });
}

void renderInspect(const base::IO& io, const Sections& sections) {
  auto& out = io.out();
  auto text = [&](const char* name) { return std::string(base::trimSpace(sectionText(sections, name))); };

  printBlockTitle(io, "Resources");
  std::vector<std::string> mem = splitFields(text("MEMORY"));
  if (mem.size() >= 3) {
    // free's line: label, total, used, free, shared, buff/cache, available. A short line has no
    // available column: the free column stands in for it, and "?" when that is missing too.
    std::string available = mem.size() >= 7 ? mem[6] : mem.size() >= 4 ? mem[3] : "?";
    out << fmt::format("  {} {}M / {}M used ({}M available)\n", base::padRight("Memory:", 14),
                       mem[2], mem[1], available);
  }
  std::vector<std::string> disk = splitFields(text("DISK"));
  if (disk.size() >= 5) {
    out << fmt::format("  {} {} / {} ({})\n", base::padRight("Disk:", 14), disk[2], disk[1],
                       disk[4]);
  }
  std::vector<std::string> load = splitFields(text("LOAD"));
  if (load.size() >= 3) {
    out << fmt::format("  {} {}, {}, {}\n", base::padRight("Load:", 14), load[0], load[1],
                       load[2]);
  }
  if (std::string uptime = text("UPTIME"); !uptime.empty()) {
    out << fmt::format("  {} {}\n", base::padRight("Uptime:", 14), uptime);
  }
  if (std::string version = text("OPENCLAW_VERSION"); !version.empty() && version != "unknown") {
    out << fmt::format("  {} {}\n", base::padRight("OpenClaw:", 14), version);
  }

  printBlockTitle(io, "Services");
  for (const std::string& line : splitLines(text("SERVICES"))) {
    std::size_t colon = line.find(':');
    if (colon == std::string::npos) continue;
    std::string name = line.substr(0, colon);
    std::string state(base::trimSpace(std::string_view(line).substr(colon + 1)));
    out << fmt::format("  {} {} {}\n", base::padRight(name + ":", 14), output::statusIcon(state, io.color()), state);
  }

  printBlockTitle(io, "Ports");
  std::string ports = text("PORTS");
  if (ports.empty()) {
    out << "  " << output::Gray.render("no listening ports detected", io.color()) << "\n";
  } else {
    static const base::Regex kPort(R"(:(\d+)\s)");
    static const base::Regex kProcess(R"(users:\(\("([^"]*)\")");
    for (const std::string& line : splitLines(ports)) {
      if (base::trimSpace(line).empty()) continue;
      std::vector<std::string> pm = kPort.findSubmatch(line);
      std::string port = pm.empty() ? "?" : pm[1];
      std::vector<std::string> proc = kProcess.findSubmatch(line);
      if (!proc.empty() && !proc[1].empty()) {
        out << fmt::format("  {} {}\n", base::padRight(port, 8), proc[1]);
      } else {
        out << fmt::format("  {}\n", port);
      }
    }
  }

  std::string sessions = text("SESSIONS");
  if (!sessions.empty() && sessions != "no sessions") {
    printBlockTitle(io, "Sessions");
    for (const std::string& line : splitLines(sessions)) {
      std::vector<std::string> f = splitFields(line);
      if (f.size() < 2) continue;
      out << fmt::format("  {} {}\n", base::padRight(f[0], 10), lastPathPart(f[1]));
    }
  }
  out << "\n";
}

void inspectInstance(const RunContext& ctx, const std::string& id) {
  Sections sections =
      runProbe(ctx, id, inspectProbeCommand(), 30, "Inspecting instance", "failed to inspect instance");
  if (ctx.json) {
    std::map<std::string, std::string> doc;
    for (auto [key, name] : {std::pair{"memory", "MEMORY"}, {"disk", "DISK"}, {"load", "LOAD"},
                             {"uptime", "UPTIME"}, {"services", "SERVICES"}, {"ports", "PORTS"},
                             {"version", "OPENCLAW_VERSION"}, {"sessions", "SESSIONS"}}) {
      doc[key] = std::string(base::trimSpace(sectionText(sections, name)));
    }
    output::PrintJSON(ctx.io, doc);
    return;
  }
  renderInspect(ctx.io, sections);
}

cli::CommandPtr newInstanceInspectCmd() {
  return cli::Command::make({
      .use = "inspect <name-or-id>",
      .short_ = "Quick health snapshot of an instance",
      .groupID = "debug",
      .args = cli::ExactArgs(1),
      .run =
          [](cli::Command&, const cli::Args& args) {
            const RunContext ctx = runContext();
            std::string id = resolveInstance(ctx, args[0]);
            gate::withConfirmation(ctx.client, [&] {
              inspectInstance(ctx, id);
              return std::string();
            }, ctx.clock);
          },
  });
}

// ---- test-api ---------------------------------------------------------------------------------

namespace {

// curl's part of an HTTP test: status code and total time, then the outcome word.
std::string curlTest(std::string_view curlArgs) {
  return fmt::format(
      "(curl -s -o /dev/null -w '%{{http_code}}|%{{time_total}}|' {} && echo 'ok' || echo "
      "'failed')",
      curlArgs);
}

std::string resultLabel(std::string_view name) {
  static const std::map<std::string_view, std::string_view> kLabels = {
      {"anthropic", "Anthropic API"}, {"telegram", "Telegram API"}, {"gateway", "Gateway (3000)"},
      {"caddy", "Caddy (3080)"},      {"dns", "DNS resolution"},
  };
  auto it = kLabels.find(name);
  return std::string(it == kLabels.end() ? name : it->second);
}

}  // namespace

std::string testAPIProbeCommand() {
  const std::string anthropicHost = buildinfo::AnthropicAPIHost;
  const std::string telegramHost = buildinfo::TelegramAPIHost;
  std::vector<std::string> tests = {
      "printf 'anthropic|' && " +
          curlTest(fmt::format("--max-time 10 -X POST https://{}/v1/messages -H 'x-api-key: "
                               "sk-ant-dummy' -H 'anthropic-version: 2023-06-01' -H "
                               "'content-type: application/json' -d '{{}}'",
                               anthropicHost)),
      // The bot token stays out of every command line on the instance: curl reads the URL from
      // a config on its standard input, written by the shell's built-in printf.
      "printf 'telegram|' && (TG_TOKEN=$(grep TELEGRAM_BOT_TOKEN ~/.openclaw/.env 2>/dev/null | "
      "cut -d= -f2); if [ -n \"$TG_TOKEN\" ]; then printf 'url = \"https://" +
          telegramHost +
          "/bot%s/getMe\"\\n' \"$TG_TOKEN\" | " + curlTest("--max-time 10 -K -") +
          "; else echo 'skip|0|no_token'; fi)",
      "printf 'gateway|' && " + curlTest("--max-time 5 http://localhost:3000"),
      "printf 'caddy|' && " + curlTest("--max-time 5 http://localhost:3080"),
      fmt::format("printf 'dns|' && (if dig +short {0} A 2>/dev/null | head -1 | grep -q "
                  "'[0-9]'; then echo '200|0|ok'; elif nslookup {0} >/dev/null 2>&1; then echo "
                  "'200|0|ok'; else echo '0|0|failed'; fi)",
                  anthropicHost),
  };
  std::string out;
  for (const std::string& t : tests) {
    if (!out.empty()) out += " && ";
    out += t;
  }
  return out;
}

std::vector<testResult> parseTestResults(std::string_view raw) {
  std::vector<testResult> results;
  for (const std::string& rawLine : splitLines(raw)) {
    std::string_view line = base::trimSpace(rawLine);
    if (line.empty()) continue;
    // At most four parts: the fourth keeps any further "|".
    std::vector<std::string> parts;
    std::size_t start = 0;
    while (parts.size() < 3) {
      std::size_t bar = line.find('|', start);
      if (bar == std::string_view::npos) break;
      parts.emplace_back(line.substr(start, bar - start));
      start = bar + 1;
    }
    parts.emplace_back(line.substr(start));
    if (parts.size() < 3) continue;

    testResult r;
    r.Name = parts[0];
    r.Time = parts[2];
    if (parts[1] == "skip") {
      r.Skipped = true;
      if (parts.size() > 3) r.Error = parts[3];
    } else {
      std::int64_t status = 0;
      const std::string& s = parts[1];
      std::size_t from = (!s.empty() && s[0] == '+') ? 1 : 0;
      auto [end, ec] = std::from_chars(s.data() + from, s.data() + s.size(), status);
      if (ec != std::errc() || end != s.data() + s.size() || from == s.size()) status = 0;
      r.Status = status;
      r.Ok = status > 0;
      if (parts.size() > 3 && parts[3] == "failed") {
        r.Ok = false;
        r.Error = "connection failed";
      }
    }
    results.push_back(std::move(r));
  }
  return results;
}

void renderTestResults(const base::IO& io, const std::vector<testResult>& results) {
  auto& out = io.out();
  printBlockTitle(io, "Connectivity");
  for (const testResult& r : results) {
    std::string label = base::padRight(resultLabel(r.Name) + ":", 18);
    if (r.Skipped) {
      std::string reason = r.Error == "no_token" ? "no bot token" : r.Error;
      out << fmt::format("  {} {} {}\n", label, output::Gray.render("-", io.color()),
                         output::Gray.render("(" + reason + ")", io.color()));
    } else if (r.Ok) {
      std::string status = r.Status > 0 ? output::Gray.render(fmt::format(" {}", r.Status), io.color()) : "";
      std::string time =
          (r.Time.empty() || r.Time == "0") ? "" : output::Gray.render(fmt::format(" ({}s)", r.Time), io.color());
      out << fmt::format("  {} {}{}{}\n", label, output::Green.render("ok", io.color()), status, time);
    } else {
      out << fmt::format("  {} {} {}\n", label, output::Red.render("fail", io.color()),
                         output::Red.render(r.Error.empty() ? "unreachable" : r.Error, io.color()));
    }
  }
  out << "\n";
}

namespace {

void runInstanceTestAPI(const RunContext& ctx, const std::string& arg, const std::string& service) {
  std::string id = resolveInstance(ctx, arg);
  std::string raw = runProbeRaw(ctx, id, testAPIProbeCommand(), 60, "Testing connectivity",
                                "failed to test connectivity");
  std::vector<testResult> results = parseTestResults(raw);
  bool filtered = !service.empty();
  if (filtered) {
    std::vector<testResult> kept;
    for (testResult& r : results) {
      if (base::toLower(r.Name) == base::toLower(service)) kept.push_back(std::move(r));
    }
    results = std::move(kept);
  }
  if (ctx.json) {
    // Nothing parsed prints as null; a filter that matched nothing prints as an empty list.
    if (!filtered && results.empty()) {
      output::PrintJSON(ctx.io, std::optional<std::vector<testResult>>());
    } else {
      output::PrintJSON(ctx.io, results);
    }
    return;
  }
  renderTestResults(ctx.io, results);
}

}  // namespace

cli::CommandPtr newInstanceTestAPICmd() {
  auto service = std::make_shared<std::string>();
  auto cmd = cli::Command::make({
      .use = "test-api <name-or-id>",
      .short_ = "Test API connectivity from inside an instance",
      .groupID = "debug",
      .args = cli::ExactArgs(1),
      .run = [service](cli::Command&, const cli::Args& args) { runInstanceTestAPI(runContext(), args[0], *service); },
  });
  cmd->flags().stringVar(service.get(), "service", "", "",
                         "Test only one service (anthropic, telegram, gateway, caddy, dns)");
  return cmd;
}

}  // namespace vandu::commands
