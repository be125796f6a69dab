// Status marks, key-value lines and the small text helpers every command prints with.
//
// Text that reaches a terminal through these helpers loses its control characters other than
// newline, tab and the colour sequences (SGR) of our own styles, so a message, URL or value from
// the service cannot move the cursor, clear the screen, hide text or retitle the window. Output to
// a pipe or file is left byte for byte as given.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "output/style.hpp"

namespace vandu::base {
class IO;
}

namespace vandu::output {

using base::IO;

// Every helper that prints takes the IO to print to: a command passes its run context's ctx.io,
// the entry point and the approval gate pass the process-wide one (output::io()).

// Standard output: "✓ " (green) and the message, then a line break.
void Success(const IO& io, std::string_view message);
// Standard output: "! " (yellow) and the message, then a line break.
void Warn(const IO& io, std::string_view message);
// Standard error: "✗ " (red) and the message, then a line break.
void Error(const IO& io, std::string_view message);

// Standard output, format "%-20s %s\n": the key and ":" (bold unless NoColor), padded on the
// right to 20 characters (escape sequences counted as characters, as Go's %-20s does), a blank
// and the value.
void KeyValue(const IO& io, std::string_view key, std::string_view value);

// The style of an instance status: "error" red and bold; "pending", "configuring",
// "provisioning" yellow; "running" green; "stopped", "decommissioned" red; anything else gray.
Style StatusColor(std::string_view status);

// The status with its icon in the status's style: StatusIcon("running") is "● Running" in
// green when `color` is on; the text is in English title case. With NoColor the status
// unchanged, without icon.
std::string StatusIcon(std::string_view status, bool color);

// s when it has at most maxLen bytes; otherwise its first maxLen-3 bytes and "...". The cut never
// splits a UTF-8 character, so a cut result may be up to three bytes shorter than maxLen.
std::string Truncate(std::string_view s, std::size_t maxLen);

// The first 8 bytes of an id, or the whole id when it is shorter.
std::string ShortID(std::string_view id);

// "[step/total]", cyan when `color` is on, unless NoColor.
std::string StepPrefix(int step, int total, bool color);

// Text made safe for a terminal while keeping our own colour: control characters other than
// newline and tab are removed, except whole SGR sequences of the forms our styles write (ESC [,
// then "0" or an optional "1", an optional "2" and one foreground colour 30-37, 90-97 or 38;5;n,
// then m), which stay. Any other SGR (backgrounds, reverse, blink, concealed text) loses its ESC
// like every other control. Invalid UTF-8 becomes U+FFFD. For text that may hold our own styles
// (a table cell with a StatusIcon); text from outside goes through OutsideText, which keeps no
// escape at all.
std::string terminalSafe(std::string_view text);

// Text from outside (the service, remote output, files written by others) as it may be printed on
// standard output, or on standard error for the Err form: with every control character other than
// newline and tab removed when that stream of the current IO is a terminal, so it cannot recolour
// or rewrite the screen; unchanged when the stream is a pipe or file. The one place such text is
// cleaned.
std::string OutsideText(const IO& io, std::string_view text);
std::string OutsideTextErr(const IO& io, std::string_view text);

// OutsideText applied to every string of a decoded answer (object keys included), in place, for
// views that print parts of a free-form answer on standard output. Numbers, booleans and the
// shape stay; nothing changes when standard output is a pipe or file.
void OutsideTextIn(const IO& io, nlohmann::json& tree);

}  // namespace vandu::output
