// Sectioned probe output: building the probe command, running it remotely, splitting the answer.
#include "commands/instance/probe.hpp"

#include <exception>

#include "base/error.hpp"
#include "base/text.hpp"
#include "commands/instance/remote_exec.hpp"
#include "output/print.hpp"
#include "output/spinner.hpp"

namespace vandu::commands {

namespace {

bool isMarker(std::string_view line) {
  return line.size() >= 3 && line.substr(0, 3) == "---" && line.substr(line.size() - 3) == "---";
}

std::string markerName(std::string_view line) {
  std::size_t b = line.find_first_not_of('-');
  if (b == std::string_view::npos) return "";
  std::size_t e = line.find_last_not_of('-');
  return std::string(line.substr(b, e - b + 1));
}

std::string joinTrimmed(const std::vector<std::string_view>& lines) {
  std::string joined;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i > 0) joined += '\n';
    joined += lines[i];
  }
  return std::string(base::trimSpace(joined));
}

}  // namespace

Sections parseSSHSections(std::string_view raw) {
  Sections sections;
  std::string current;
  std::vector<std::string_view> collected;
  auto store = [&] {
    if (!current.empty()) sections[current] = joinTrimmed(collected);
  };
  std::size_t start = 0;
  while (true) {
    std::size_t nl = raw.find('\n', start);
    std::string_view line =
        raw.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start);
    if (isMarker(line)) {
      store();
      current = markerName(line);
      collected.clear();
    } else {
      collected.push_back(line);
    }
    if (nl == std::string_view::npos) break;
    start = nl + 1;
  }
  store();
  return sections;
}

std::string sectionText(const Sections& sections, const std::string& name) {
  auto it = sections.find(name);
  return it == sections.end() ? std::string() : it->second;
}

std::string buildProbeCommand(const std::vector<ProbeStep>& steps) {
  std::string out;
  for (const ProbeStep& step : steps) {
    if (!out.empty()) out += " && ";
    out += "echo '---" + step.name + "---' && " + step.command;
  }
  if (!out.empty()) out += " && ";
  out += "echo '---END---'";
  return out;
}

std::string runProbeRaw(const RunContext& ctx, const std::string& id, const std::string& command,
                        int timeoutSeconds, std::string_view spinnerMessage, std::string_view errorContext) {
  try {
    // Under -o json standard output holds the document alone: no spinner line before it (the
    // plain spinner of --no-color would print its message there).
    if (ctx.json) return execAndGetStdout(ctx, id, command, timeoutSeconds);
    // The text views print parts of the VM's output: it loses its control characters here, once,
    // when standard output is a terminal.
    return output::OutsideText(ctx.io, 
        output::SpinWhile(ctx.io, spinnerMessage, [&] { return execAndGetStdout(ctx, id, command, timeoutSeconds); }));
  } catch (...) {
    wrapError(errorContext, std::current_exception());
  }
}

Sections runProbe(const RunContext& ctx, const std::string& id, const std::string& command, int timeoutSeconds,
                  std::string_view spinnerMessage, std::string_view errorContext) {
  return parseSSHSections(runProbeRaw(ctx, id, command, timeoutSeconds, spinnerMessage, errorContext));
}

}  // namespace vandu::commands
