// `instance config`: OpenClaw's configuration and its neighbouring facts, fetched from an instance
// with one sectioned probe, shown as a short summary, as JSON, or as re-indented raw JSON. Values
// under secret-named keys never leave this command in the clear, also when a section is not JSON.
#include "commands/instance/instance_config.hpp"

#include <fmt/format.h>

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/json.hpp"
#include "base/json_tree.hpp"
#include "base/text.hpp"
#include "gate/approval.hpp"
#include "commands/context.hpp"
#include "commands/instance/instance.hpp"
#include "commands/instance/probe.hpp"
#include "base/redact.hpp"
#include "commands/root.hpp"
#include "commands/instance/view_blocks.hpp"
#include "output/output.hpp"

namespace vandu::commands {

namespace {

// Fetches an instance's OpenClaw files and a few presence facts with one remote probe and shows
// them in one of three views. The table of probe steps becomes a single shell command, and its
// output comes back as a map from section name to text, which each view reads by the same names.
// The summary picks single fields out of the decoded sections, while the JSON and raw views both
// go through one redacted document. Text that does not decode as JSON, and the service's command
// line in the summary, is redacted word by word instead.
struct configOptions {
  bool raw = false;
  std::string section;
};

// The names are the keys under which the views look the sections up, so a renamed step must be
// renamed there too. A file that is absent yields '{}', which decodes as an empty object, so the
// views need no separate case for it. For the last two steps only a presence word or a count of
// matching lines is sent back, never the file's contents.
constexpr std::pair<std::string_view, std::string_view> kConfigProbeSteps[] = {
    {"OPENCLAW_JSON", "cat ~/.openclaw/openclaw.json 2>/dev/null || echo '{}'"},
    {"MODELS_JSON", "cat ~/.openclaw/models.json 2>/dev/null || echo '{}'"},
    {"AUTH_PROFILES", "cat ~/.openclaw/auth-profiles.json 2>/dev/null || echo '{}'"},
    {"SERVICE_FILE",
     "(cat ~/.config/systemd/user/openclaw-gateway.service 2>/dev/null | grep ExecStart || echo "
     "'not found')"},
    {"LOCAL_CADDYFILE", "(test -f ~/Caddyfile && echo 'present' || echo 'absent')"},
    {"CLAUDE_CREDS", "(test -f ~/.claude/.credentials.json && echo 'present' || echo 'absent')"},
    {"TELEGRAM_ENV",
     "(cat ~/.openclaw/.env 2>/dev/null | grep -c TELEGRAM_BOT_TOKEN || echo '0')"},
};

// Two blanks, the label padded to 20 and one more blank put every value after 23 characters, as
// long as the label is no longer than 20.
void printValueLine(const base::IO& io, std::string_view label, std::string_view value) {
  io.out() << "  " << base::padRight(label, 20) << " " << value << "\n";
}

// Elements that are not strings are skipped without leaving a separator behind: ["a", 3, "b"]
// gives "a, b".
std::string joinTexts(const nlohmann::json& list) {
  std::string out;
  for (const auto& el : list) {
    if (!el.is_string()) continue;
    if (!out.empty()) out += ", ";
    out += el.get<std::string>();
  }
  return out;
}

// The key part of a word such as `"botToken":`, `--token`, `TOKEN=x` or `{"apiKey":"x"`: the
// text before the first ":" or "=", without quotes, brackets, commas and leading dashes.
std::string wordKey(std::string_view word) {
  // Without a separator this is npos, and substr then takes the whole word, which is how `--token`
  // still yields a key. In `{"apiKey":"x"` the separator is at 9, so `{"apiKey"` is kept and
  // stripped to `apiKey`.
  std::size_t sep = word.find_first_of(":=");
  std::string_view key = word.substr(0, sep);
  std::string out;
  for (char c : key) {
    if (c == '"' || c == '\'' || c == '{' || c == '[' || c == ',' || c == '}' || c == ']') continue;
    out += c;
  }
  // Only leading dashes go, so `--api-key` becomes `api-key`; a word made of dashes alone gives an
  // empty key, which the caller ignores.
  std::size_t b = out.find_first_not_of('-');
  return b == std::string::npos ? std::string() : out.substr(b);
}

}  // namespace

// Handles one line at a time and carries a single piece of state, redactNext, from one line to the
// next. In a line the words are tried from left to right, and the first hit cuts everything after
// it, so later keys on that line need no look of their own.
std::string redactSecretLines(std::string_view text) {
  std::string result;
  bool redactNext = false;  // a secret key ended the previous line; its value is on this one
  std::vector<std::string> lines = splitLines(text);
  for (std::size_t i = 0; i < lines.size(); ++i) {
    std::string line = lines[i];
    // Blank lines leave the flag set, so a value that follows after a gap is still caught. The
    // whole line is replaced and not searched: `"botToken":` followed by `  "abc"` becomes
    // `"botToken":` and `[REDACTED]`.
    if (redactNext && !base::trimSpace(line).empty()) {
      line = "[REDACTED]";
      redactNext = false;
    } else {
      // Walk the blank-separated words; the first secret one decides where the line is cut.
      std::size_t pos = 0;
      while (pos < line.size()) {
        std::size_t start = line.find_first_not_of(" \t\r", pos);
        if (start == std::string::npos) break;
        std::size_t end = line.find_first_of(" \t\r", start);
        if (end == std::string::npos) end = line.size();
        std::string_view word(line.data() + start, end - start);
        std::string key = wordKey(word);
        if (!key.empty() && base::isSecretKey(key)) {
          std::size_t sep = word.find_first_of(":=");
          // The value is joined to the key. For `TOKEN=x` the separator is at 5, so six characters
          // are kept and the line becomes `TOKEN=[REDACTED]`.
          if (sep != std::string_view::npos && sep + 1 < word.size()) {
            line = line.substr(0, start + sep + 1) + "[REDACTED]";
          } else if (!base::trimSpace(std::string_view(line).substr(end)).empty()) {
            // The value is a later word, as in `"botToken": "x"` or `--token x`; the key stays
            // readable and all the text behind it goes, which also covers values with blanks in
            // them.
            line = line.substr(0, end) + " [REDACTED]";
          } else {
            redactNext = true;
          }
          // Leaving the loop is required, not just quicker: `word` is a view into `line`, whose
          // text may just have been replaced.
          break;
        }
        if (base::isSecretKey(word)) {
          line = line.substr(0, start) + "[REDACTED]";
          break;
        }
        pos = end;
      }
    }
    // Newlines go between lines only, so the result has as many lines as splitLines returned and
    // no newline at its end.
    if (i > 0) result += '\n';
    result += line;
  }
  return result;
}

std::string configProbeCommand() {
  std::vector<ProbeStep> steps;
  for (const auto& [name, command] : kConfigProbeSteps) {
    steps.push_back({std::string(name), std::string(command)});
  }
  return buildProbeCommand(steps);
}

// Both machine-readable views take their values from here, so this is the one place where their
// redaction happens. A word such as `present` is not JSON and becomes a string, while a bare count
// such as 1 decodes to a number.
nlohmann::json configSectionsJSON(const Sections& sections) {
  nlohmann::json doc = nlohmann::json::object();
  for (const auto& [name, text] : sections) {
    if (auto decoded = base::tryParseJSON(text)) {
      // Redacting must come before the move into the document, since nothing later goes over the
      // values again.
      base::redactSecrets(*decoded);
      doc[name] = std::move(*decoded);
    } else {
      doc[name] = redactSecretLines(base::trimSpace(text));
    }
  }
  return doc;
}

void renderConfig(const base::IO& io, const Sections& sections, const std::string& filterSection) {
  auto& out = io.out();
  nlohmann::json cfg = nlohmann::json::object();
  if (auto it = sections.find("OPENCLAW_JSON"); it != sections.end()) {
    auto decoded = base::tryParseJSON(it->second);
    // A missing section, broken JSON or a value that is not an object leaves cfg as an empty
    // object, so the lookups below find nothing and their lines are left out or show the fallback.
    if (decoded && decoded->is_object()) cfg = std::move(*decoded);
  }
  // Stays empty when the section is missing or is not JSON, and the Models block is then left out
  // altogether.
  std::optional<nlohmann::json> models;
  if (auto it = sections.find("MODELS_JSON"); it != sections.end()) {
    models = base::tryParseJSON(it->second);
  }
  // The files' texts are printed: escapes inside their JSON strings are cleaned like the rest.
  output::OutsideTextIn(io, cfg);
  if (models) output::OutsideTextIn(io, *models);

  if (filterSection.empty() || filterSection == "gateway") {
    printBlockTitle(io, "OpenClaw Config");
    if (auto v = base::textAt(cfg, "provider")) printValueLine(io, "Provider:", *v);
    if (auto v = base::textAt(cfg, "model")) printValueLine(io, "Model:", *v);
    if (const nlohmann::json* gw = base::objectAt(cfg, "gateway")) {
      if (auto p = base::numberAt(*gw, "port")) {
        std::string value = fmt::format("{:.0f}", *p);
        // 3000 is the port shown without a mark; 8080 would read "8080 (non-standard)".
        if (*p != 3000) value += output::Yellow.render(" (non-standard)", io.color());
        printValueLine(io, "Gateway port:", value);
      }
      if (auto v = base::textAt(*gw, "bind")) printValueLine(io, "Gateway bind:", *v);
      if (const nlohmann::json* proxies = base::listAt(*gw, "trustedProxies")) {
        printValueLine(io, "Trusted proxies:", joinTexts(*proxies));
      }
    }
  }

  if (filterSection.empty() || filterSection == "telegram") {
    printBlockTitle(io, "Telegram");
    if (const nlohmann::json* tg = base::jsonObject(base::jsonFind(cfg, "channels.telegram"))) {
      // A channel without an `enabled` flag counts as disabled; "not configured" is kept for a
      // config with no telegram object.
      if (base::boolAt(*tg, "enabled").value_or(false)) {
        printValueLine(io, "Status:", output::Green.render("enabled", io.color()) + " (" +
                                      base::textAt(*tg, "dmPolicy").value_or("") + ")");
      } else {
        printValueLine(io, "Status:", output::Red.render("disabled", io.color()));
      }
      if (const nlohmann::json* allow = base::listAt(*tg, "allowFrom"); allow && !allow->empty()) {
        printValueLine(io, "Allow from:", joinTexts(*allow));
      }
    } else {
      printValueLine(io, "Status:", output::Gray.render("not configured", io.color()));
    }
    bool token = base::trimSpace(sectionText(sections, "TELEGRAM_ENV")) == "1";
    printValueLine(io, "Bot token:",
                   token ? output::Green.render("present", io.color()) : output::Red.render("absent", io.color()));
  }

  if ((filterSection.empty() || filterSection == "models") && models && !models->is_null()) {
    printBlockTitle(io, "Models");
    // Two layouts are accepted: an object lists its keys, and an array lists each entry's name, or
    // its id when the name is missing or empty. Array entries with neither are passed over.
    if (models->is_object()) {
      for (auto it = models->begin(); it != models->end(); ++it) out << "  " << it.key() << "\n";
    } else if (models->is_array()) {
      for (const auto& el : *models) {
        if (!el.is_object()) continue;
        auto name = base::textAt(el, "name");
        auto id = base::textAt(el, "id");
        if (name && !name->empty()) {
          out << "  " << *name << "\n";
        } else if (id && !id->empty()) {
          out << "  " << *id << "\n";
        }
      }
    }
  }

  if (filterSection.empty()) {
    printBlockTitle(io, "Service & Routing");
    std::string service(base::trimSpace(sectionText(sections, "SERVICE_FILE")));
    // This is the fallback text that the SERVICE_FILE step echoes, so the two strings must stay
    // the same.
    if (service == "not found") {
      printValueLine(io, "Service file:", output::Red.render("not found", io.color()));
    } else {
      std::string_view shown = service;
      // "ExecStart=" is 10 characters long; only the command after it is of interest.
      if (shown.substr(0, 10) == "ExecStart=") shown.remove_prefix(10);
      // The start command can carry secrets as arguments, so `gateway --token abc` is shown as
      // `gateway --token [REDACTED]`.
      printValueLine(io, "Service file:", redactSecretLines(shown));
    }
    bool caddy = base::trimSpace(sectionText(sections, "LOCAL_CADDYFILE")) == "present";
    printValueLine(io, "Local Caddyfile:",
                   caddy ? output::Green.render("present", io.color()) : output::Yellow.render("absent", io.color()));
    bool creds = base::trimSpace(sectionText(sections, "CLAUDE_CREDS")) == "present";
    printValueLine(io, "Claude creds:",
                   creds ? output::Green.render("present", io.color()) : output::Red.render("absent", io.color()));
  }
  out << "\n";
}

void fetchAndRenderConfig(const RunContext& ctx, const std::string& id, bool raw, const std::string& section) {
  Sections sections =
      runProbe(ctx, id, configProbeCommand(), 30, "Fetching config", "failed to fetch config");
  bool json = ctx.json;
  // The summary needs neither flag set; when both are set, JSON output wins over --raw because it
  // is tested first below.
  if (!raw && !json) {
    renderConfig(ctx.io, sections, section);
    return;
  }
  nlohmann::json doc = configSectionsJSON(sections);
  if (json) {
    output::PrintJSON(ctx.io, doc);
    return;
  }
  auto& out = ctx.io.out();
  for (const char* name : {"OPENCLAW_JSON", "MODELS_JSON", "AUTH_PROFILES"}) {
    auto it = sections.find(name);
    // The original text is parsed again only to see whether it is JSON, since doc holds a plain
    // string for a section that is not. What is printed must come from doc, as the text in
    // `sections` is not redacted.
    if (it == sections.end() || !base::tryParseJSON(it->second)) continue;
    out << "\n" << output::Bold.render(name, ctx.io.color()) << "\n"
        << base::toJSONText(doc[name], base::JsonStyle{.indent = true}) << "\n";
  }
}

// The flags write through pointers into opts and the run callback reads it later, so the
// callback's shared pointer keeps it alive after this function returns.
cli::CommandPtr newInstanceConfigCmd() {
  auto opts = std::make_shared<configOptions>();
  auto cmd = cli::Command::make({
      .use = "config <name-or-id>",
      .short_ = "Show OpenClaw configuration for an instance",
      .groupID = "debug",
      .args = cli::ExactArgs(1),
      .run =
          [opts](cli::Command&, const cli::Args& args) {
            const RunContext ctx = runContext();
            std::string id = resolveInstance(ctx, args[0]);
            gate::withConfirmation(ctx.client, [&] {
              fetchAndRenderConfig(ctx, id, opts->raw, opts->section);
              // Everything has been printed by now, so the gate gets an empty reply and its result
              // is dropped.
              return std::string();
            }, ctx.clock);
          },
  });
  cmd->flags().boolVar(&opts->raw, "raw", "", false, "Dump raw JSON config");
  cmd->flags().stringVar(&opts->section, "section", "", "",
                         "Show specific section (gateway, telegram, models, auth)");
  return cmd;
}

}  // namespace vandu::commands
