// The fake systemd's scripts; see fake_systemd.hpp.
#include "support/fake_systemd.hpp"

#include <algorithm>
#include <set>
#include <sstream>

#include <fmt/format.h>

namespace vandu::bench {

namespace {

// The body of the fake systemctl (run after FakeBin has logged the call). $1… are the arguments.
// Records the XDG_RUNTIME_DIR of every call, also of calls that a rule answers.
constexpr const char* kSystemctlPrelude = R"bash(
{ flock 8; if [[ -v XDG_RUNTIME_DIR ]]; then printf '1%s\0' "$XDG_RUNTIME_DIR"; else printf '0\0'; fi >> @STATE@/env.log; } 8>>@STATE@/env.lock
)bash";

// The first word without a dash is the verb, later ones are units, and unknown options are
// ignored. Lock 9 is held until exit, so take() reads and shortens a sequence as one step. With
// "activating" and "active" in the file, the first call prints "activating" and leaves "active";
// the next finds no rest, leaves the file alone and so repeats "active" from then on.
constexpr const char* kSystemctlBody = R"bash(
__state=@STATE@
scope=system; quiet=0; now=0; cmd=""; units=()
for a in "$@"; do
  case "$a" in
    --user) scope=user ;;
    --system) scope=system ;;
    -q|--quiet) quiet=1 ;;
    --now) now=1 ;;
    -*) ;;
    *) if [[ -z $cmd ]]; then cmd=$a; else units+=("$a"); fi ;;
  esac
done
dir="$__state/$scope"
mkdir -p "$dir"
norm() {
  case "$1" in
    *.service|*.timer|*.socket|*.target|*.path|*.mount|*.scope|*.slice|*.device|*.swap|*.automount) printf '%s' "$1" ;;
    *) printf '%s.service' "$1" ;;
  esac
}
# The next value of a sequence file (one value per line); the last value sticks.
take() {
  local f=$1 def=$2 first rest
  if [[ ! -s $f ]]; then printf '%s' "$def"; return; fi
  IFS= read -r first < "$f"
  rest=$(tail -n +2 "$f")
  if [[ -n $rest ]]; then printf '%s\n' "$rest" > "$f"; fi
  printf '%s' "$first"
}
put() { printf '%s\n' "$2" > "$1"; }
exec 9>>"$__state/state.lock"
flock 9
rc=0
case "$cmd" in
  is-active)
    rc=3
    for u in "${units[@]}"; do
      v=$(take "$dir/$(norm "$u").active" inactive)
      (( quiet )) || printf '%s\n' "$v"
      if [[ $v == active || $v == reloading ]]; then rc=0; fi
    done ;;
  is-enabled)
    rc=1
    for u in "${units[@]}"; do
      v=$(take "$dir/$(norm "$u").enabled" disabled)
      (( quiet )) || printf '%s\n' "$v"
      case "$v" in enabled|enabled-runtime|static|alias|indirect|generated|transient) rc=0 ;; esac
    done ;;
  start|restart|reload-or-restart|try-restart)
    for u in "${units[@]}"; do put "$dir/$(norm "$u").active" active; done ;;
  stop)
    for u in "${units[@]}"; do put "$dir/$(norm "$u").active" inactive; done ;;
  enable)
    for u in "${units[@]}"; do
      put "$dir/$(norm "$u").enabled" enabled
      if (( now )); then put "$dir/$(norm "$u").active" active; fi
    done ;;
  disable)
    for u in "${units[@]}"; do
      put "$dir/$(norm "$u").enabled" disabled
      if (( now )); then put "$dir/$(norm "$u").active" inactive; fi
    done ;;
esac
exit $rc
)bash";

}  // namespace

// Both scope folders are made here because setActive() and setEnabled() may write state files
// before the fake systemctl has run once. The FakeBin is held by reference and must outlive this
// object.
FakeSystemd::FakeSystemd(FakeBin& bin) : bin_(bin), state_("systemd") {
  makeDirs(state_.path("user"), 0755);
  makeDirs(state_.path("system"), 0755);
  writeFile(state_.path("env.log"), "", 0666);
  auto fill = [&](std::string text) {
    for (auto pos = text.find("@STATE@"); pos != std::string::npos; pos = text.find("@STATE@")) {
      // The path goes in as a quoted word, and bash joins it to what follows, as in
      // '/tmp/x'/env.log. 7 is the length of the placeholder.
      text.replace(pos, 7, shellQuote(state_.path()));
    }
    return text;
  };
  bin_.addScript("systemctl", fill(kSystemctlBody)).prelude(fill(kSystemctlPrelude));
  bin_.add("systemd-run");
}

std::string FakeSystemd::unitName(const std::string& unit) {
  // This list must match the one in the script's norm(); otherwise the test and the fake would use
  // different files for one unit. "caddy" becomes "caddy.service", while "backup.timer" stays as
  // it is.
  static const char* const suffixes[] = {".service", ".timer", ".socket", ".target", ".path", ".mount",
                                         ".scope",   ".slice", ".device", ".swap",   ".automount"};
  for (const char* s : suffixes) {
    std::string_view suffix(s);
    // The size test comes first because the subtraction would wrap round for a name shorter than
    // the suffix.
    if (unit.size() > suffix.size() && unit.compare(unit.size() - suffix.size(), suffix.size(), suffix) == 0) {
      return unit;
    }
  }
  return unit + ".service";
}

// Builds the same path as the script does, for example user/caddy.service.active below the state
// folder.
std::string FakeSystemd::stateFile(const std::string& unit, Scope scope, const char* kind) const {
  return fmt::format("{}/{}/{}.{}", state_.path(), scope == Scope::User ? "user" : "system", unitName(unit), kind);
}

std::vector<std::string> FakeSystemd::readSequence(const std::string& path) const {
  std::vector<std::string> out;
  if (!fileExists(path)) return out;
  std::istringstream in(readFile(path));
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

namespace {
// An empty list gives an empty file, which the script and readSequence() both treat as no state
// set, so the unit falls back to its default.
std::string sequenceText(const std::vector<std::string>& states) {
  std::string text;
  for (const auto& s : states) text += s + "\n";
  return text;
}
}  // namespace

// Replaces the whole file, including values of an earlier sequence not yet answered.
void FakeSystemd::setActive(const std::string& unit, const std::vector<std::string>& states, Scope scope) {
  writeFile(stateFile(unit, scope, "active"), sequenceText(states), 0644);
}

void FakeSystemd::setEnabled(const std::string& unit, const std::vector<std::string>& states, Scope scope) {
  writeFile(stateFile(unit, scope, "enabled"), sequenceText(states), 0644);
}

std::string FakeSystemd::active(const std::string& unit, Scope scope) const {
  auto seq = readSequence(stateFile(unit, scope, "active"));
  // The front line is what take() would print next. The default here has to agree with the one the
  // script passes to take().
  return seq.empty() ? "inactive" : seq.front();
}

std::string FakeSystemd::enabled(const std::string& unit, Scope scope) const {
  auto seq = readSequence(stateFile(unit, scope, "enabled"));
  return seq.empty() ? "disabled" : seq.front();
}

std::vector<std::vector<std::string>> FakeSystemd::calls() const { return bin_.calls("systemctl"); }

std::vector<std::vector<std::string>> FakeSystemd::runCalls() const { return bin_.calls("systemd-run"); }

// The prelude writes one NUL-ended field per call: "1" plus the value, or "0" when unset. A
// variable set to nothing thus gives an empty string, not nullopt. FakeBin::clearCalls() does not
// empty this log, so afterwards its entries no longer line up with calls().
std::vector<std::optional<std::string>> FakeSystemd::runtimeDirs() const {
  std::vector<std::optional<std::string>> out;
  const std::string log = readFile(state_.path("env.log"));
  std::size_t pos = 0;
  while (pos < log.size()) {
    std::size_t end = log.find('\0', pos);
    if (end == std::string::npos) break;
    std::string field = log.substr(pos, end - pos);
    pos = end + 1;
    if (!field.empty() && field[0] == '1') out.emplace_back(field.substr(1));
    else out.emplace_back(std::nullopt);
  }
  return out;
}

// Rules added here exit before the state machine, so they leave unit states unchanged. Calling
// prelude() on this handle would replace the code that fills runtimeDirs().
FakeProgram FakeSystemd::systemctl() { return bin_.program("systemctl"); }

std::vector<std::vector<std::string>> unitActions(const std::vector<std::vector<std::string>>& calls) {
  static const std::set<std::string> queries = {"list-units", "list-unit-files", "show", "show-environment"};
  std::vector<std::vector<std::string>> out;
  for (const auto& argv : calls) {
    // The verb is found as in the script, skipping leading options: {"--user", "show", "x"} is
    // dropped and {"--user", "restart", "x"} kept. A call with options alone is kept, and so are
    // is-active and is-enabled.
    const auto verb = std::find_if(argv.begin(), argv.end(), [](const std::string& a) { return !a.starts_with("-"); });
    if (verb == argv.end() || !queries.contains(*verb)) out.push_back(argv);
  }
  return out;
}

}  // namespace vandu::bench
