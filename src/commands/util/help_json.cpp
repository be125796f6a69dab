/*
 * Flattens the command tree into a list of records and prints it as one indented JSON document.
 * The run handler climbs to the root of the command it was started from, walkCommands recurses
 * through the groups and gathers the entries, and the small text helpers turn flags, example text
 * and use lines into record fields. The document is serialized in full before the first byte is
 * written, so a failure there leaves no partial JSON on the output.
 */
#include "base/json.hpp"
#include "commands/util/help_json.hpp"

#include <algorithm>
#include <cctype>

#include "base/error.hpp"
#include "buildinfo.hpp"
#include "commands/commands.hpp"
#include "commands/context.hpp"
#include "commands/visibility.hpp"
#include "output/output.hpp"

namespace vandu::commands {

// Codecs of the records declared in help_json.hpp.
VANDU_JSON_CODEC(helpJSONFlag)
VANDU_JSON_CODEC(helpJSONCommand)
VANDU_JSON_CODEC(helpJSONOutput)

namespace {

std::string trimSpace(std::string_view s) {
  const char* ws = " \t\n\r\v\f";
  auto b = s.find_first_not_of(ws);
  // Text that is empty or all white space has no first character to keep; without this return,
  // substr would be called with npos and throw.
  if (b == std::string_view::npos) return "";
  auto e = s.find_last_not_of(ws);
  return std::string(s.substr(b, e - b + 1));
}

std::vector<std::string> splitWhite(std::string_view s) {
  std::vector<std::string> out;
  size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && std::isspace(static_cast<unsigned char>(s[i]))) ++i;
    size_t j = i;
    while (j < s.size() && !std::isspace(static_cast<unsigned char>(s[j]))) ++j;
    if (j > i) out.emplace_back(s.substr(i, j - i));
    i = j;
  }
  return out;
}

std::vector<std::string> exampleLines(const std::string& example) {
  std::vector<std::string> out;
  size_t start = 0;
  // The bound is inclusive, yet the loop ends: the last piece sets end to size(), so start becomes
  // size() + 1. For "a\n" the second round sees an empty piece at start 2, which is dropped.
  while (start <= example.size()) {
    size_t end = example.find('\n', start);
    if (end == std::string::npos) end = example.size();
    std::string line = trimSpace(std::string_view(example).substr(start, end - start));
    if (!line.empty()) out.push_back(std::move(line));
    start = end + 1;
  }
  return out;
}

std::vector<helpJSONFlag> ownFlags(const cli::Command& cmd) {
  std::vector<cli::Flag*> flags = cmd.localFlags();
  std::sort(flags.begin(), flags.end(), [](const cli::Flag* a, const cli::Flag* b) { return a->name < b->name; });
  std::vector<helpJSONFlag> out;
  for (const cli::Flag* f : flags) {
    const std::string& def = f->defValue;
    // A default of "false" or "0" becomes empty whatever the flag's type, and the record's
    // omitEmpty then leaves the key out.
    out.push_back({
        .Name = "--" + f->name,
        .Shorthand = f->shorthand.empty() ? "" : "-" + f->shorthand,
        .Type = f->type(),
        .Default = (def == "false" || def == "0") ? "" : def,
        .Description = f->usage,
    });
  }
  return out;
}

// Matches the leaf's name alone; the path of its group plays no part.
std::string requiredRole(const std::string& leafName) {
  if (adminOnlyInstanceCmds.contains(leafName)) return "admin";
  if (supportInstanceCmds.contains(leafName)) return "support";
  return "";
}

void runHelpJSON(const RunContext& ctx, cli::Command& cmd) {
  const cli::Command& root = cmd.root();
  helpJSONOutput doc{
      .Name = "vandu",
      .Version = buildinfo::Version,
      .Description = root.short_,
      .Commands = walkCommands(root, ""),
  };
  std::string text;
  try {
    text = base::toJSONText(doc, base::JsonStyle{.indent = true});
  } catch (const std::exception&) {
    wrapError("marshal help JSON", std::current_exception());
  }
  auto& out = ctx.io.out();
  out << text << "\n";
  out.flush();
}

}  // namespace

std::vector<helpJSONCommand> walkCommands(const cli::Command& command, const std::string& prefix) {
  std::vector<helpJSONCommand> out;
  for (const cli::Command* sub : command.commands()) {
    const std::string name = sub->name();
    // Skips the whole subtree, since the recursion below is not reached either.
    if (name == "help" || name == "completion") continue;
    const std::string fullName = prefix.empty() ? name : prefix + " " + name;

    if (sub->hasSubCommands()) {
      // A group without a long text gets no entry, but its descendants are still listed.
      if (!sub->long_.empty()) {
        out.push_back({
            .Name = fullName,
            .Description = sub->short_,
            .Long = sub->long_,
            .Examples = exampleLines(sub->example),
        });
      }
      auto below = walkCommands(*sub, fullName);
      out.insert(out.end(), std::make_move_iterator(below.begin()), std::make_move_iterator(below.end()));
      continue;
    }

    helpJSONCommand entry{
        .Name = fullName,
        .Description = sub->short_,
        .Long = sub->long_,
        .Flags = ownFlags(*sub),
        .Examples = exampleLines(sub->example),
        .RequiresRole = requiredRole(name),
    };
    for (const auto& alias : sub->aliases) entry.Aliases.push_back(prefix.empty() ? alias : prefix + " " + alias);
    auto words = splitWhite(sub->use);
    // Word 0 is the command's own name, so "invite <email>" gives "<email>". The separator starts
    // with the second argument, which avoids a leading space.
    for (size_t i = 1; i < words.size(); ++i) entry.Args += (i > 1 ? " " : "") + words[i];
    out.push_back(std::move(entry));
  }
  return out;
}

cli::CommandPtr newHelpJSONCmd() {
  return cli::Command::make({
      .use = "help-json",
      .short_ = "Output all commands as structured JSON (for LLM agents)",
      .run = [](cli::Command& cmd, const cli::Args&) { runHelpJSON(runContext(), cmd); },
  });
}

}  // namespace vandu::commands
