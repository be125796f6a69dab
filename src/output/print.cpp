/*
 * Formats marks, labels, statuses and service data for the user's screen. Text passes one of two
 * filters: terminalSafe keeps the escape sequences that Style writes and hands the rest to
 * base::sanitizeTerminal, while the OutsideText functions keep no escape. The printing helpers and
 * the OutsideText functions filter only when the target stream is a terminal, so a pipe gets the
 * bytes unchanged. In the helpers that add colour, the global NoColor is tested first and picks
 * the plain form whatever the IO's colour decision is.
 */
#include "output/print.hpp"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include <ostream>
#include <vector>

#include "base/text.hpp"
#include "output/io.hpp"

namespace vandu::output {

namespace {

// Whether the parameters of an SGR sequence are ones our own styles write (Style::sequence and
// the reset): "0", or an optional "1" (bold), an optional "2" (faint) and at most one foreground
// colour (30-37, 90-97 or 38;5;n), in that order. Backgrounds, reverse, blink, concealed text and
// the rest never come from a style of ours.
bool ownStyleParameters(std::string_view params) {
  // The reset is accepted only alone: "0;31" matches nothing below and is refused.
  if (params == "0") return true;
  std::vector<std::string_view> parts;
  for (std::size_t start = 0;;) {
    const std::size_t semi = params.find(';', start);
    // Empty parts are kept, so "1;;32" and an empty parameter list both fail the checks below.
    parts.push_back(params.substr(start, semi == std::string_view::npos ? std::string_view::npos : semi - start));
    if (semi == std::string_view::npos) break;
    start = semi + 1;
  }
  // i moves past each part that fits the fixed order: "1;32" ends at 2, while "2;1" stops at 1 and
  // is refused.
  std::size_t i = 0;
  if (i < parts.size() && parts[i] == "1") ++i;
  if (i < parts.size() && parts[i] == "2") ++i;
  const auto twoDigits = [](std::string_view p, char tens) {
    return p.size() == 2 && p[0] == tens && p[1] >= '0' && p[1] <= '7';
  };
  if (i < parts.size() && (twoDigits(parts[i], '3') || twoDigits(parts[i], '9'))) {
    ++i;
  } else if (i + 2 < parts.size() && parts[i] == "38" && parts[i + 1] == "5") {
    const std::string_view n = parts[i + 2];
    // The limit of three digits is tested before std::stoi, so the conversion cannot overflow. A
    // leading zero ("007") is refused because Style never writes one.
    const bool number = !n.empty() && n.size() <= 3 && (n.size() == 1 || n[0] != '0') &&
                        n.find_first_not_of("0123456789") == std::string_view::npos && std::stoi(std::string(n)) <= 255;
    if (!number) return false;
    i += 3;
  }
  // One part left over refuses the whole sequence: "1;32;7" stops at 2 of 3.
  return i > 0 && i == parts.size();
}

// Length of the SGR sequence at s[pos] (ESC [ digits/semicolons m) when it is one our own styles
// write, or 0.
std::size_t ownSgrLength(std::string_view s, std::size_t pos) {
  if (pos + 2 >= s.size() || s[pos] != '\x1b' || s[pos + 1] != '[') return 0;
  for (std::size_t i = pos + 2; i < s.size(); ++i) {
    const char c = s[i];
    // The length counts ESC through m: for "\x1b[92m" at pos 0 the m is at 4, which gives 5.
    if (c == 'm') return ownStyleParameters(s.substr(pos + 2, i - pos - 2)) ? i + 1 - pos : 0;
    if (!((c >= '0' && c <= '9') || c == ';')) return 0;
  }
  // The text ended before an m, so the ESC is treated as an ordinary control character.
  return 0;
}

std::string forStream(std::string_view text, bool terminal) {
  return terminal ? terminalSafe(text) : std::string(text);
}

// Only the message is filtered, since the symbol and style come from this file. The flush shows
// the line at once, even when slow work follows.
void mark(std::ostream& os, bool terminal, bool color, std::string_view symbol, const Style& style,
          std::string_view message) {
  const std::string shown = forStream(message, terminal);
  if (NoColor) {
    os << symbol << ' ' << shown << '\n';
  } else {
    os << style.render(symbol, color) << ' ' << shown << '\n';
  }
  os.flush();
}

}  // namespace

// Tests for an own sequence at each character, so styled parts survive between foreign text. A
// foreign "\x1b[7m" loses only its ESC and stays visible as "[7m".
std::string terminalSafe(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    if (const std::size_t n = ownSgrLength(text, i); n > 0) {
      out.append(text.substr(i, n));
      i += n;
      continue;
    }
    // Everything else goes through the plain sanitiser one character at a time.
    const base::Rune r = base::decodeRune(text, i);
    // A whole character is passed, not a byte, because the bytes of a multi-byte character would
    // each look like invalid UTF-8.
    out += base::sanitizeTerminal(text.substr(i, r.size));
    i += r.size;
  }
  return out;
}

void Success(const IO& io, std::string_view message) {
  mark(io.out(), io.outIsTerminal(), io.color(), "\xe2\x9c\x93", Green, message);
}

void Warn(const IO& io, std::string_view message) {
  mark(io.out(), io.outIsTerminal(), io.color(), "!", Yellow, message);
}

void Error(const IO& io, std::string_view message) {
  mark(io.err(), io.errIsTerminal(), io.color(), "\xe2\x9c\x97", Red, message);
}

void KeyValue(const IO& io, std::string_view key, std::string_view value) {
  const bool terminal = io.outIsTerminal();
  // The label is styled before it is padded, so escapes use up width: a bold "ID:" has 3 + 8 = 11
  // characters, gets 9 blanks and looks 12 wide.
  std::string label = forStream(key, terminal) + ":";
  if (!NoColor) label = Bold.render(label, io.color());
  io.out() << base::padRight(label, 20) << ' ' << forStream(value, terminal) << '\n';
}


Style StatusColor(std::string_view status) {
  if (status == "error") return Red.bold();
  if (status == "pending" || status == "configuring" || status == "provisioning") return Yellow;
  if (status == "running") return Green;
  if (status == "stopped" || status == "decommissioned") return Red;
  return Gray;
}

std::string StatusIcon(std::string_view status, bool color) {
  if (NoColor) return std::string(status);
  // This icon serves "running" and unknown statuses alike; only the colour, green or gray, tells
  // them apart.
  std::string_view icon = "\xe2\x97\x8f";  // ●
  if (status == "error") {
    icon = "\xe2\x9c\x97";  // ✗
  } else if (status == "pending" || status == "configuring" || status == "provisioning") {
    icon = "\xe2\x97\x90";  // ◐
  } else if (status == "stopped" || status == "decommissioned") {
    icon = "\xe2\x97\x8b";  // ○
  }
  // The status is cleaned before styling, so the only escapes in the result are those render adds,
  // which terminalSafe lets through.
  return StatusColor(status).render(std::string(icon) + " " + base::titleCase(base::sanitizeTerminal(status)), color);
}

std::string Truncate(std::string_view s, std::size_t maxLen) {
  if (s.size() <= maxLen) return std::string(s);
  // Guards the unsigned maxLen - 3 below, which would wrap round to a huge number; such short
  // limits get no dots. With maxLen 10, a 12-byte ASCII text keeps 7 bytes and the dots.
  if (maxLen < 3) return std::string(base::cutBytes(s, maxLen));
  return std::string(base::cutBytes(s, maxLen - 3)) + "...";
}

std::string ShortID(std::string_view id) { return std::string(base::cutBytes(id, 8)); }

std::string StepPrefix(int step, int total, bool color) {
  const std::string text = fmt::format("[{}/{}]", step, total);
  return NoColor ? text : Cyan.render(text, color);
}

std::string OutsideText(const IO& io, std::string_view text) {
  return io.outIsTerminal() ? base::sanitizeTerminal(text) : std::string(text);
}

std::string OutsideTextErr(const IO& io, std::string_view text) {
  return io.errIsTerminal() ? base::sanitizeTerminal(text) : std::string(text);
}


namespace {

void cleanTree(nlohmann::json& v) {
  if (v.is_string()) {
    v = base::sanitizeTerminal(v.get_ref<const std::string&>());
  } else if (v.is_array()) {
    for (auto& item : v) cleanTree(item);
  } else if (v.is_object()) {
    // Keys cannot be changed in place, so the object is rebuilt. If two keys become equal once
    // cleaned, the one visited later replaces the other.
    nlohmann::json cleaned = nlohmann::json::object();
    for (auto& [key, item] : v.items()) {
      cleanTree(item);
      cleaned[base::sanitizeTerminal(key)] = std::move(item);
    }
    v = std::move(cleaned);
  }
}

}  // namespace

void OutsideTextIn(const IO& io, nlohmann::json& tree) {
  if (io.outIsTerminal()) cleanTree(tree);
}


}  // namespace vandu::output
