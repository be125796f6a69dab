/*
 * Turns flag text into typed values, keeps the flags of a command in definition order, and lays
 * out their help lines. Each definition method builds a flag around two closures over the caller's
 * variable, one that parses into it and one that prints it, then hands the flag to the set.
 * Setting a flag runs the first closure and rewraps whatever parsing error it throws as a
 * ParseError naming the flag. The closures hold the bare pointer they were given, so the bound
 * variable must live as long as its flag can be set or read.
 */
#include "cli/flags.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <charconv>
#include <climits>
#include <cstdint>
#include <stdexcept>

#include "base/json_writer.hpp"
#include "base/text.hpp"
#include "base/time.hpp"

namespace vandu::cli {

namespace {

using base::quote;

// Only these twelve spellings are accepted, compared exactly: "yes", "tRUE" and the empty string
// all throw. An explicit "--all=0" therefore works the same as "--all=false".
bool parseBool(const std::string& s) {
  static const char* const yes[] = {"1", "t", "T", "TRUE", "true", "True"};
  static const char* const no[] = {"0", "f", "F", "FALSE", "false", "False"};
  for (const char* y : yes) {
    if (s == y) return true;
  }
  for (const char* n : no) {
    if (s == n) return false;
  }
  throw std::invalid_argument(fmt::format("parsing {}: invalid syntax", quote(s)));
}

// Parses into a long long first, so a number that is merely too big for an int can be told apart
// from text that is no number: "2147483648" parses, then fails the INT_MAX test as out of range.
int parseInt(const std::string& s) {
  std::string_view v = s;
  // std::from_chars takes a leading minus but no plus, so a plus is dropped here to let "+5"
  // through.
  if (!v.empty() && v.front() == '+') v.remove_prefix(1);
  long long n = 0;
  auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
  // The end pointer must reach the end of the text, otherwise "12x" would pass as 12. Digits too
  // many even for a long long are still consumed whole, so they fall through to the range message
  // below.
  if (v.empty() || ec == std::errc::invalid_argument || end != v.data() + v.size()) {
    throw std::invalid_argument(fmt::format("parsing {}: invalid syntax", quote(s)));
  }
  if (ec == std::errc::result_out_of_range || n < INT_MIN || n > INT_MAX) {
    throw std::invalid_argument(fmt::format("parsing {}: value out of range", quote(s)));
  }
  return static_cast<int>(n);
}

// Same steps as parseInt, but the target already has the final width, so the error code of
// from_chars is the whole range check.
std::int64_t parseInt64(const std::string& s) {
  std::string_view v = s;
  if (!v.empty() && v.front() == '+') v.remove_prefix(1);
  std::int64_t n = 0;
  auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
  if (v.empty() || ec == std::errc::invalid_argument || end != v.data() + v.size()) {
    throw std::invalid_argument(fmt::format("parsing {}: invalid syntax", quote(s)));
  }
  if (ec == std::errc::result_out_of_range) {
    throw std::invalid_argument(fmt::format("parsing {}: value out of range", quote(s)));
  }
  return n;
}

// strtod reports a range error only through errno and never clears it, hence the reset before the
// call.
double parseFloat64(const std::string& s) {
  const char* begin = s.c_str();
  char* end = nullptr;
  errno = 0;
  // strtod would skip leading blanks, so " 1" is turned away here. When the call is skipped, end
  // stays null, and the next line reports both this case and empty text as a syntax error.
  double v = s.empty() || std::isspace(static_cast<unsigned char>(s[0])) ? 0 : std::strtod(begin, &end);
  if (end == nullptr || end != begin + s.size()) throw std::invalid_argument(fmt::format("parsing {}: invalid syntax", quote(s)));
  // Text such as "1e999" is consumed whole yet does not fit a double, so it gets past the syntax
  // check and is caught here.
  if (errno == ERANGE) throw std::invalid_argument(fmt::format("parsing {}: value out of range", quote(s)));
  return v;
}

// Comma-separated values; a value may be quoted ("a,b",c) like a CSV field.
std::vector<std::string> splitCSV(const std::string& s) {
  std::vector<std::string> out;
  // Empty text means no values at all, not one empty value, so "--name=" gives an empty list.
  if (s.empty()) return out;
  std::string cur;
  bool inQuotes = false;
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (inQuotes) {
      // Inside quotes a doubled quote stands for one literal quote; the extra increment skips its
      // second half. This test must come before the closing-quote test, which would otherwise end
      // the value at the first of the two.
      if (c == '"' && i + 1 < s.size() && s[i + 1] == '"') {
        cur += '"';
        ++i;
      } else if (c == '"') {
        inQuotes = false;
      } else {
        cur += c;
      }
    } else if (c == '"' && cur.empty()) {
      // A quote opens a quoted value only while the current value is still empty; in a"b it is an
      // ordinary character.
      inQuotes = true;
    } else if (c == ',') {
      out.push_back(std::move(cur));
      // A moved-from string has an unspecified content, so it is cleared before it collects the
      // next value.
      cur.clear();
    } else {
      cur += c;
    }
  }
  if (inQuotes) throw std::invalid_argument("extraneous or missing \" in quoted-field");
  // The last value has no comma after it and is added here. "a," therefore yields two values, "a"
  // and an empty one.
  out.push_back(std::move(cur));
  return out;
}

// An empty list gives "[]", the exact text that defaultIsZeroValue compares list defaults with, so
// the two must change together.
std::string sliceText(const std::vector<std::string>& v) {
  std::string out = "[";
  for (size_t i = 0; i < v.size(); ++i) {
    if (i) out += ",";
    out += v[i];
  }
  return out + "]";
}

// The type name shown in a flag's help line, or a back-quoted word of the usage text, which
// then loses its quotes ("Write to `file`" shows "--out file   Write to file").
std::pair<std::string, std::string> unquoteUsage(const Flag& f) {
  const std::string& usage = f.usage;
  auto i = usage.find('`');
  if (i != std::string::npos) {
    auto j = usage.find('`', i + 1);
    // A single back-quote without a partner is left in the text, and the type name is used
    // instead.
    if (j != std::string::npos) {
      std::string name = usage.substr(i + 1, j - i - 1);
      return {name, usage.substr(0, i) + name + usage.substr(j + 1)};
    }
  }
  std::string name = f.type();
  // An empty name makes flagUsages print no value word, since a bool flag is normally given alone.
  if (name == "bool") name.clear();
  if (name == "stringSlice") name = "strings";
  return {name, usage};
}

}  // namespace

// ---- Flag -------------------------------------------------------------------------------------

void Flag::set(const std::string& text) {
  try {
    // The second argument tells list flags whether this is the first value given; they replace
    // their default then and append afterwards.
    set_(text, !changed);
  } catch (const std::exception& e) {
    std::string who = shorthand.empty() ? "--" + name : "-" + shorthand + ", --" + name;
    throw ParseError(fmt::format("invalid argument {} for {} flag: {}", quote(text), quote(who), e.what()));
  }
  // Reached only when parsing succeeded, so a rejected value leaves the flag unmarked and the next
  // one still counts as the first.
  changed = true;
}

// Compares text, not values, so each branch must match what the definition methods write into
// defValue. "int64" and "float64" have no branch of their own and are settled by the last line.
bool Flag::defaultIsZeroValue() const {
  if (type_ == "bool") return defValue == "false";
  if (type_ == "duration") return defValue == "0" || defValue == "0s";
  if (type_ == "int") return defValue == "0";
  if (type_ == "string") return defValue.empty();
  if (type_ == "stringSlice" || type_ == "stringArray") return defValue == "[]";
  return defValue.empty() || defValue == "false" || defValue == "0";
}

// ---- FlagSet ----------------------------------------------------------------------------------

Flag& FlagSet::add(std::shared_ptr<Flag> f) {
  // These checks run before the flag is stored, so a rejected definition leaves the set as it was,
  // although the bound variable already holds the new default.
  if (f->name.empty()) throw std::logic_error("flag without a name");
  if (lookup(f->name)) throw std::logic_error("flag redefined: " + f->name);
  if (f->shorthand.size() > 1) throw std::logic_error("shorthand is more than one character: " + f->shorthand);
  if (!f->shorthand.empty() && shorthandLookup(f->shorthand)) {
    throw std::logic_error("shorthand redefined: " + f->shorthand + " for " + f->name);
  }
  // The vector holds shared pointers, so the returned reference and the pointers from lookup and
  // all stay valid when later definitions make it grow.
  flags_.push_back(std::move(f));
  return *flags_.back();
}

Flag& FlagSet::stringVar(std::string* p, std::string name, std::string shorthand, std::string def,
                         std::string usage) {
  auto f = std::make_shared<Flag>();
  f->name = std::move(name);
  f->shorthand = std::move(shorthand);
  f->usage = std::move(usage);
  // Copied rather than moved, because the default is moved into the bound variable just below.
  f->defValue = def;
  f->type_ = "string";
  *p = std::move(def);
  f->set_ = [p](const std::string& v, bool) { *p = v; };
  f->get_ = [p] { return *p; };
  return add(std::move(f));
}

Flag& FlagSet::boolVar(bool* p, std::string name, std::string shorthand, bool def, std::string usage) {
  auto f = std::make_shared<Flag>();
  f->name = std::move(name);
  f->shorthand = std::move(shorthand);
  f->usage = std::move(usage);
  f->defValue = def ? "true" : "false";
  f->noOptDefVal = "true";
  f->type_ = "bool";
  *p = def;
  // parseBool throws before the assignment happens, so a bad value leaves the variable untouched.
  // The numeric flags below work the same way.
  f->set_ = [p](const std::string& v, bool) { *p = parseBool(v); };
  f->get_ = [p] { return std::string(*p ? "true" : "false"); };
  return add(std::move(f));
}

Flag& FlagSet::intVar(int* p, std::string name, std::string shorthand, int def, std::string usage) {
  auto f = std::make_shared<Flag>();
  f->name = std::move(name);
  f->shorthand = std::move(shorthand);
  f->usage = std::move(usage);
  f->defValue = std::to_string(def);
  f->type_ = "int";
  *p = def;
  f->set_ = [p](const std::string& v, bool) { *p = parseInt(v); };
  f->get_ = [p] { return std::to_string(*p); };
  return add(std::move(f));
}

Flag& FlagSet::int64Var(std::int64_t* p, std::string name, std::string shorthand, std::int64_t def,
                         std::string usage) {
  auto f = std::make_shared<Flag>();
  f->name = std::move(name);
  f->shorthand = std::move(shorthand);
  f->usage = std::move(usage);
  f->defValue = std::to_string(def);
  f->type_ = "int64";
  *p = def;
  f->set_ = [p](const std::string& v, bool) { *p = parseInt64(v); };
  f->get_ = [p] { return std::to_string(*p); };
  return add(std::move(f));
}

Flag& FlagSet::float64Var(double* p, std::string name, std::string shorthand, double def, std::string usage) {
  auto f = std::make_shared<Flag>();
  f->name = std::move(name);
  f->shorthand = std::move(shorthand);
  f->usage = std::move(usage);
  f->defValue = base::formatFloat64(def);
  f->type_ = "float64";
  *p = def;
  f->set_ = [p](const std::string& v, bool) { *p = parseFloat64(v); };
  f->get_ = [p] { return base::formatFloat64(*p); };
  return add(std::move(f));
}

Flag& FlagSet::durationVar(std::chrono::nanoseconds* p, std::string name, std::string shorthand,
                           std::chrono::nanoseconds def, std::string usage) {
  auto f = std::make_shared<Flag>();
  f->name = std::move(name);
  f->shorthand = std::move(shorthand);
  f->usage = std::move(usage);
  f->defValue = base::formatDuration(def);
  f->type_ = "duration";
  *p = def;
  f->set_ = [p](const std::string& v, bool) { *p = base::parseDuration(v); };
  f->get_ = [p] { return base::formatDuration(*p); };
  return add(std::move(f));
}

Flag& FlagSet::stringSliceVar(std::vector<std::string>* p, std::string name, std::string shorthand,
                              std::vector<std::string> def, std::string usage) {
  auto f = std::make_shared<Flag>();
  f->name = std::move(name);
  f->shorthand = std::move(shorthand);
  f->usage = std::move(usage);
  // The text has to be taken before the default is moved into the variable.
  f->defValue = sliceText(def);
  f->type_ = "stringSlice";
  *p = std::move(def);
  // The first value given replaces the default; later ones append.
  f->set_ = [p](const std::string& v, bool first) {
    // Splitting comes first, so malformed quotes throw before the list is changed. With a default
    // of x, "--name a,b --name c" ends as a, b, c.
    auto parts = splitCSV(v);
    if (first) {
      *p = std::move(parts);
    } else {
      p->insert(p->end(), parts.begin(), parts.end());
    }
  };
  f->get_ = [p] { return sliceText(*p); };
  return add(std::move(f));
}

Flag& FlagSet::stringArrayVar(std::vector<std::string>* p, std::string name, std::string shorthand,
                              std::vector<std::string> def, std::string usage) {
  auto f = std::make_shared<Flag>();
  f->name = std::move(name);
  f->shorthand = std::move(shorthand);
  f->usage = std::move(usage);
  f->defValue = sliceText(def);
  f->type_ = "stringArray";
  *p = std::move(def);
  f->set_ = [p](const std::string& v, bool first) {
    // Unlike a stringSlice, an empty text here still adds one value, the empty string.
    if (first) p->clear();
    p->push_back(v);
  };
  f->get_ = [p] { return sliceText(*p); };
  return add(std::move(f));
}

Flag* FlagSet::lookup(std::string_view name) const {
  for (const auto& f : flags_) {
    if (f->name == name) return f.get();
  }
  return nullptr;
}

Flag* FlagSet::shorthandLookup(std::string_view shorthand) const {
  // Flags without a shorthand store an empty one, so without this test an empty query would match
  // the first of them, and add would refuse a second flag that has none.
  if (shorthand.empty()) return nullptr;
  for (const auto& f : flags_) {
    if (f->shorthand == shorthand) return f.get();
  }
  return nullptr;
}

std::vector<Flag*> FlagSet::all() const {
  std::vector<Flag*> out;
  out.reserve(flags_.size());
  for (const auto& f : flags_) out.push_back(f.get());
  return out;
}

bool FlagSet::changed(std::string_view name) const {
  // An unknown name yields false rather than an error.
  const Flag* f = lookup(name);
  return f && f->changed;
}

// ---- Help lines -------------------------------------------------------------------------------

std::string flagUsages(std::vector<Flag*> flags) {
  // The vector was passed by value, so sorting does not disturb the caller's order.
  std::sort(flags.begin(), flags.end(), [](const Flag* a, const Flag* b) { return a->name < b->name; });
  struct Line {
    std::string left, right;
  };
  std::vector<Line> lines;
  size_t width = 0;
  for (const Flag* f : flags) {
    // Skipped before the width is measured, so a long hidden name cannot push the column to the
    // right.
    if (f->hidden) continue;
    // Six blanks take the place of "  -o, ", so long names line up whether or not there is a
    // shorthand.
    std::string left = f->shorthand.empty() ? "      --" + f->name : "  -" + f->shorthand + ", --" + f->name;
    // The usage text is a copy, so the default added below does not end up in the flag itself.
    auto [varname, usage] = unquoteUsage(*f);
    if (!varname.empty()) left += " " + varname;
    if (!f->noOptDefVal.empty()) {
      if (f->type() == "string") {
        left += "[=\"" + f->noOptDefVal + "\"]";
      } else if (f->type() != "bool" || f->noOptDefVal != "true") {
        left += "[=" + f->noOptDefVal + "]";
      }
    }
    width = std::max(width, left.size());
    if (!f->defaultIsZeroValue()) {
      usage += f->type() == "string" ? " (default " + quote(f->defValue) + ")" : " (default " + f->defValue + ")";
    }
    lines.push_back({std::move(left), std::move(usage)});
  }
  // The usage column starts three blanks after the longest left part; continuation lines of
  // a multi-line usage text are indented to the same column.
  std::string out;
  const std::string indent(width + 3, ' ');
  for (const auto& l : lines) {
    std::string right;
    for (char c : l.right) {
      right += c;
      if (c == '\n') right += indent;
    }
    // With "  -o, --output string" (21 characters) as the longest, "  -a, --all" (11) gets 21 - 11
    // + 3 = 13 blanks, and both texts start after 24 characters.
    out += l.left + std::string(width - l.left.size() + 3, ' ') + right + "\n";
  }
  return out;
}

}  // namespace vandu::cli
