// `vandu help-json`: the whole command tree as one JSON document, for language-model agents that
// run the tool through their exec tool.
#pragma once

#include <string>
#include <vector>

#include "base/json_record.hpp"
#include "cli/command.hpp"

namespace vandu::commands {

struct helpJSONFlag {
  std::string Name{};         // "--name"
  std::string Shorthand{};    // "-n", or empty
  std::string Type{};         // "string", "bool", "int", "duration", "stringSlice"
  std::string Default{};      // the default as text; empty for "", "false" and "0"
  std::string Description{};  // the help text
};
VANDU_JSON_RECORD(helpJSONFlag, field(&helpJSONFlag::Name, "name"),
                  field(&helpJSONFlag::Shorthand, "shorthand", omitEmpty), field(&helpJSONFlag::Type, "type"),
                  field(&helpJSONFlag::Default, "default", omitEmpty),
                  field(&helpJSONFlag::Description, "description"))

// One leaf command, or one group that has a Long text.
struct helpJSONCommand {
  std::string Name{};                   // the full path without the root: "instance list"
  std::string Description{};            // Short
  std::string Long{};                   // Long
  std::vector<std::string> Aliases{};   // leaves: each alias as a full path ("auth ls")
  std::string Args{};                   // leaves: the words of Use after the name
  std::vector<helpJSONFlag> Flags{};    // leaves: own flags (not inherited), sorted by name
  std::vector<std::string> Examples{};  // Example lines, trimmed, empty ones dropped
  std::string RequiresRole{};           // leaves: "admin" or "support" by the leaf's own name
};
VANDU_JSON_RECORD(helpJSONCommand, field(&helpJSONCommand::Name, "name"),
                  field(&helpJSONCommand::Description, "description"),
                  field(&helpJSONCommand::Long, "long", omitEmpty),
                  field(&helpJSONCommand::Aliases, "aliases", omitEmpty),
                  field(&helpJSONCommand::Args, "args", omitEmpty),
                  field(&helpJSONCommand::Flags, "flags", omitEmpty),
                  field(&helpJSONCommand::Examples, "examples", omitEmpty),
                  field(&helpJSONCommand::RequiresRole, "requires_role", omitEmpty))

struct helpJSONOutput {
  std::string Name{};                       // "vandu"
  std::string Version{};                    // the build's version
  std::string Description{};                // the root's Short
  std::vector<helpJSONCommand> Commands{};  // the flattened tree
};
VANDU_JSON_RECORD(helpJSONOutput, field(&helpJSONOutput::Name, "name"), field(&helpJSONOutput::Version, "version"),
                  field(&helpJSONOutput::Description, "description"),
                  field(&helpJSONOutput::Commands, "commands"))

// The entries below `command`, depth first in name order: a group's entry (when it has a Long
// text), then its descendants, then its next sibling. Commands named help or completion are
// left out at any depth; hidden commands are not. `prefix` is the path of `command` without the
// root ("" for the root itself).
std::vector<helpJSONCommand> walkCommands(const cli::Command& command, const std::string& prefix);

}  // namespace vandu::commands
