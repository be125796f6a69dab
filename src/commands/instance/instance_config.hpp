// `instance config`: the configuration probe and its three views (summary, JSON, raw JSON).
#pragma once

#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "base/io.hpp"
#include "commands/instance/probe.hpp"

namespace vandu::commands {

// The probe sent by `instance config` (sectioned output, closed by ---END---).
std::string configProbeCommand();

// Text that is not JSON made safe to show: in every line, the value after the first key whose
// name passes isSecretKey (`"botToken": "x"`, `TOKEN=x`, `--token x`) becomes "[REDACTED]" up
// to the end of the line, a word that merely contains a secret word is replaced from there on,
// and a secret key that ends its line takes the next non-empty line with it.
std::string redactSecretLines(std::string_view text);

// Every section as a JSON value: decoded when it is JSON (then passed through redactSecrets),
// else the trimmed text as a string passed through redactSecretLines.
nlohmann::json configSectionsJSON(const Sections& sections);

// The human summary; `filterSection` is "", "gateway", "telegram" or "models".
void renderConfig(const base::IO& io, const Sections& sections, const std::string& filterSection);

// Runs the probe on instance `id` and prints the view chosen by --raw, --section and -o.
void fetchAndRenderConfig(const RunContext& ctx, const std::string& id, bool raw, const std::string& section);

}  // namespace vandu::commands
