// Typed command-line flags bound to variables, and the flag sets that hold them.
//
// The syntax is the POSIX/GNU long-option style: "--name value", "--name=value", "-n value",
// "-nvalue", "-n=value", bool flags alone ("--all", "-a") or with an explicit value
// ("--all=false"), several bool shorthands in one word ("-ay"), and "--" to end the flags.
// The value types and their type names (as help-json and completion show them) are "string",
// "bool", "int", "int64", "float64", "duration" (Go duration syntax: "90s", "1h30m"), "stringSlice" (comma
// separated, repeatable) and "stringArray" (repeatable, each use one value taken as written, commas included).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"

namespace vandu::cli {

// An error of the parser itself: unknown command or flag, bad flag value, wrong argument count,
// missing required flag. Execution returns it like any other error.
class ParseError : public Error {
 public:
  using Error::Error;
};

class Flag {
 public:
  std::string name;         // long name, without "--"
  std::string shorthand;    // one character, or empty
  std::string usage;        // help text
  std::string defValue;     // the default as text ("table", "false", "0", "5m0s", "[]", "[a,b]")
  std::string noOptDefVal;  // value taken when the flag is given without one ("true" for bools)
  bool hidden = false;      // left out of help and completion
  bool required = false;    // execution fails when the flag was not given
  bool changed = false;     // set on the command line (or through set())

  // The value type as the parser names it: "string", "bool", "int", "int64", "float64", "duration",
  // "stringSlice", "stringArray".
  const std::string& type() const { return type_; }
  // The current value as text, in the same form as defValue.
  std::string value() const { return get_(); }
  // Parses `text` into the bound variable and marks the flag changed. Throws ParseError
  // ("invalid argument \"x\" for \"--name\" flag: …") when the text is not a valid value.
  void set(const std::string& text);
  // True when defValue is the zero value of the type (help then shows no "(default …)").
  bool defaultIsZeroValue() const;

  // Dynamic completion candidates for the flag's value (used by shell completion).
  std::function<std::vector<std::string>(const std::string& toComplete)> completion;

 private:
  friend class FlagSet;
  std::string type_;
  std::function<void(const std::string&, bool first)> set_;  // throws on a bad value
  std::function<std::string()> get_;
};

// A set of flags. Definitions write the default into the bound variable at once; redefining a
// name or shorthand in the same set is a programming error (std::logic_error).
class FlagSet {
 public:
  Flag& stringVar(std::string* p, std::string name, std::string shorthand, std::string def,
                  std::string usage);
  Flag& boolVar(bool* p, std::string name, std::string shorthand, bool def, std::string usage);
  Flag& intVar(int* p, std::string name, std::string shorthand, int def, std::string usage);
  Flag& int64Var(std::int64_t* p, std::string name, std::string shorthand, std::int64_t def, std::string usage);
  Flag& float64Var(double* p, std::string name, std::string shorthand, double def, std::string usage);
  Flag& durationVar(std::chrono::nanoseconds* p, std::string name, std::string shorthand,
                    std::chrono::nanoseconds def, std::string usage);
  Flag& stringSliceVar(std::vector<std::string>* p, std::string name, std::string shorthand,
                       std::vector<std::string> def, std::string usage);
  // A repeatable list flag whose every use adds exactly one value, unsplit ("--exclude 'a,b'" adds
  // "a,b"); the first use replaces the default.
  Flag& stringArrayVar(std::vector<std::string>* p, std::string name, std::string shorthand,
                       std::vector<std::string> def, std::string usage);

  Flag* lookup(std::string_view name) const;
  Flag* shorthandLookup(std::string_view shorthand) const;
  // Flags in the order they were defined.
  std::vector<Flag*> all() const;
  bool empty() const { return flags_.empty(); }
  // True when the flag exists and was set.
  bool changed(std::string_view name) const;

 private:
  Flag& add(std::shared_ptr<Flag> f);
  std::vector<std::shared_ptr<Flag>> flags_;
};

// The flag lines of a help text, sorted by name, hidden flags left out, laid out in two
// columns: "  -o, --output string   Output format (default \"table\")".
std::string flagUsages(std::vector<Flag*> flags);

}  // namespace vandu::cli
