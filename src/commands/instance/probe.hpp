// Multi-part remote probes: one shell command that prints a marker line ("---NAME---") before
// each part, sent through the remote-exec endpoint, and the parser that splits its standard
// output back into named sections.
//
//   std::string cmd = buildProbeCommand({{"MEMORY", "free -m | grep Mem"},
//                                        {"LOAD", "cat /proc/loadavg"}});
//   Sections s = runProbe(ctx, id, cmd, 30, "Inspecting instance", "failed to inspect instance");
//   std::string mem = sectionText(s, "MEMORY");   // "" when the section is missing
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/text.hpp"
#include "commands/context.hpp"

namespace vandu::commands {

// Section name → section text (outer white space trimmed).
using Sections = std::map<std::string, std::string>;

// Splits sectioned output. Lines are split on "\n" only (a carriage return stays in its line).
// A marker is a line, tested untrimmed, of at least three characters that begins and ends with
// "---"; it closes the current section and opens one named by the marker without its leading
// and trailing hyphens. Text before the first marker and the lines after a nameless marker are
// dropped; a repeated name keeps its last section; a marker followed by nothing gives an empty
// section. Never fails.
Sections parseSSHSections(std::string_view raw);

// The text of section `name`, or "" when the output had no such section.
std::string sectionText(const Sections& sections, const std::string& name);

// One step of a probe: its marker name and the shell command that prints its part.
struct ProbeStep {
  std::string name;
  std::string command;
};

// "echo '---NAME---' && <command>" for every step, joined by " && ", followed by
// " && echo '---END---'". Names are fixed words of the views, never outside input.
std::string buildProbeCommand(const std::vector<ProbeStep>& steps);

// Sends `command` to instance `id` through the remote-exec endpoint with the remote time-out
// `timeoutSeconds`, under a spinner with `spinnerMessage` (none under -o json, so that standard
// output carries the JSON document alone), and returns the standard output as
// it came. An error is thrown wrapped as "<errorContext>: <error>", keeping the original error
// (and so its exit code) as the cause.
std::string runProbeRaw(const RunContext& ctx, const std::string& id, const std::string& command,
                        int timeoutSeconds, std::string_view spinnerMessage, std::string_view errorContext);

// runProbeRaw followed by parseSSHSections.
Sections runProbe(const RunContext& ctx, const std::string& id, const std::string& command, int timeoutSeconds,
                  std::string_view spinnerMessage, std::string_view errorContext);

// Small text helpers of the probe views (base/lines).
using base::splitFields;
using base::splitLines;

}  // namespace vandu::commands
