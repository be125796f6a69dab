#include "browser/e2e_plan.hpp"

#include <yaml-cpp/yaml.h>

#include <cerrno>
#include <charconv>
#include <cmath>
#include <exception>
#include <limits>

#include <fmt/format.h>

#include "base/error.hpp"
#include "base/fs.hpp"
#include "base/text.hpp"

namespace vandu::browser {

namespace {

// A value that does not fit the plan's record: the reader's message names the line, the YAML
// kind found and the kind wanted, as "line 4: cannot unmarshal !!str `soon` into int".
class TypeMismatch : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The YAML kind of a value as the reader names it in a mismatch.
std::string yamlKind(const YAML::Node& n) {
  switch (n.Type()) {
    case YAML::NodeType::Sequence: return "!!seq";
    case YAML::NodeType::Map: return "!!map";
    case YAML::NodeType::Scalar: {
      if (n.Tag() == "!") return "!!str";
      const std::string& s = n.Scalar();
      if (s == "true" || s == "false" || s == "True" || s == "False" || s == "TRUE" || s == "FALSE") return "!!bool";
      char* end = nullptr;
      std::strtod(s.c_str(), &end);
      if (!s.empty() && end == s.c_str() + s.size()) return "!!float";
      return "!!str";
    }
    default: return "!!null";
  }
}

[[noreturn]] void mismatch(const YAML::Node& n, const std::string& want) {
  std::string found = yamlKind(n);
  if (n.IsScalar()) found += " `" + n.Scalar() + "`";
  throw TypeMismatch(fmt::format("line {}: cannot unmarshal {} into {}", n.Mark().line + 1, found, want));
}

bool absent(const YAML::Node& n) { return !n || n.IsNull(); }

// Any scalar is taken as its text; null is empty.
std::string textValue(const YAML::Node& n) {
  if (absent(n)) return "";
  if (!n.IsScalar()) mismatch(n, "string");
  return n.Scalar();
}

// A decimal, hexadecimal (0x) or octal (0o) integer, with an optional sign; a number written with
// a fraction or exponent counts when it is whole. A quoted scalar is text, not a number.
std::int64_t intValue(const YAML::Node& n) {
  if (absent(n)) return 0;
  if (!n.IsScalar() || n.Tag() == "!") mismatch(n, "int");
  std::string s = n.Scalar();
  std::string digits = s;
  bool negative = false;
  if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) {
    negative = digits[0] == '-';
    digits.erase(0, 1);
  }
  int base = 10;
  if (digits.size() > 2 && digits[0] == '0' && (digits[1] == 'x' || digits[1] == 'X')) base = 16;
  else if (digits.size() > 2 && digits[0] == '0' && digits[1] == 'o') base = 8;
  if (base != 10) digits.erase(0, 2);
  std::uint64_t magnitude = 0;
  if (!digits.empty()) {
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), magnitude, base);
    if (ec == std::errc() && end == digits.data() + digits.size()) {
      if (!negative && magnitude <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
        return static_cast<std::int64_t>(magnitude);
      }
      if (negative && magnitude <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) + 1) {
        return static_cast<std::int64_t>(0 - magnitude);
      }
      mismatch(n, "int");
    }
  }
  // A whole floating-point number (1e3, 250.0).
  char* end = nullptr;
  errno = 0;
  double d = std::strtod(s.c_str(), &end);
  if (!s.empty() && end == s.c_str() + s.size() && errno == 0 && std::isfinite(d) && d == std::trunc(d) &&
      std::fabs(d) < 9.2e18 && s.find_first_of("xXoO") == std::string::npos) {
    return static_cast<std::int64_t>(d);
  }
  mismatch(n, "int");
}

// Calls `onKey` for every key of a mapping that is a scalar; null gives nothing.
template <class F>
void eachKey(const YAML::Node& n, const std::string& want, F onKey) {
  if (absent(n)) return;
  if (!n.IsMap()) mismatch(n, want);
  for (const auto& kv : n) {
    if (!kv.first.IsScalar()) continue;
    onKey(kv.first.Scalar(), kv.second);
  }
}

template <class T, class F>
std::vector<T> listValue(const YAML::Node& n, const std::string& want, F decode) {
  std::vector<T> out;
  if (absent(n)) return out;
  if (!n.IsSequence()) mismatch(n, want);
  for (const auto& item : n) out.push_back(decode(item));
  return out;
}

e2eStep decodeStep(const YAML::Node& n) {
  e2eStep s;
  eachKey(n, "e2eStep", [&](const std::string& key, const YAML::Node& v) {
    if (key == "visit") s.visit = textValue(v);
    else if (key == "click") s.click = textValue(v);
    else if (key == "click_text") s.clickText = textValue(v);
    else if (key == "expect_text") s.expectText = textValue(v);
    else if (key == "expect_visible") s.expectVisible = textValue(v);
    else if (key == "wait_ms") s.waitMs = intValue(v);
    else if (key == "fill") {
      if (absent(v)) {
        s.fill.reset();
        return;
      }
      fillStep f;
      eachKey(v, "fillStep", [&](const std::string& k, const YAML::Node& x) {
        if (k == "test") f.test = textValue(x);
        else if (k == "value") f.value = textValue(x);
      });
      s.fill = f;
    } else if (key == "fill_label") {
      if (absent(v)) {
        s.fillByLabel.reset();
        return;
      }
      fillLabel f;
      eachKey(v, "fillLabel", [&](const std::string& k, const YAML::Node& x) {
        if (k == "label") f.label = textValue(x);
        else if (k == "value") f.value = textValue(x);
      });
      s.fillByLabel = f;
    }
  });
  return s;
}

e2eScenario decodeScenario(const YAML::Node& n) {
  e2eScenario sc;
  eachKey(n, "e2eScenario", [&](const std::string& key, const YAML::Node& v) {
    if (key == "name") sc.name = textValue(v);
    else if (key == "steps") sc.steps = listValue<e2eStep>(v, "[]e2eStep", decodeStep);
  });
  return sc;
}

e2ePlan decodePlan(const YAML::Node& n) {
  e2ePlan p;
  eachKey(n, "e2ePlan", [&](const std::string& key, const YAML::Node& v) {
    if (key == "version") p.version = intValue(v);
    else if (key == "scenarios") p.scenarios = listValue<e2eScenario>(v, "[]e2eScenario", decodeScenario);
  });
  return p;
}

std::string verbList(const std::vector<std::string>& verbs) {
  std::string out = "[";
  for (size_t i = 0; i < verbs.size(); ++i) {
    if (i > 0) out += ' ';
    out += verbs[i];
  }
  return out + "]";
}

}  // namespace

e2ePlan loadPlan(const std::string& path) {
  std::string text;
  try {
    text = base::readFile(path);
  } catch (...) {
    wrapError("read plan " + path, std::current_exception());
  }

  e2ePlan plan;
  try {
    // An empty file (or one holding only comments) is an empty plan.
    std::vector<YAML::Node> docs = YAML::LoadAll(text);
    if (!docs.empty()) plan = decodePlan(docs.front());
  } catch (const TypeMismatch& e) {
    throw Error(fmt::format("parse {}: yaml: unmarshal errors:\n  {}", path, e.what()));
  } catch (const YAML::Exception& e) {
    throw Error(fmt::format("parse {}: yaml: {}", path, e.what()));
  }

  if (plan.scenarios.empty()) throw Error(fmt::format("plan {}: no scenarios", path));
  for (size_t i = 0; i < plan.scenarios.size(); ++i) {
    const e2eScenario& sc = plan.scenarios[i];
    if (base::trimSpace(sc.name).empty()) throw Error(fmt::format("plan {}: scenario {} has no name", path, i + 1));
    if (sc.steps.empty()) throw Error(fmt::format("plan {}: scenario {} has no steps", path, base::quote(sc.name)));
    for (size_t j = 0; j < sc.steps.size(); ++j) {
      std::vector<std::string> verbs = populatedVerbs(sc.steps[j]);
      if (verbs.empty()) {
        throw Error(fmt::format(
            "plan {}: scenario {} step {} has no recognized action (typo? expected one of "
            "visit/click/click_text/fill/fill_label/expect_text/expect_visible/wait_ms)",
            path, base::quote(sc.name), j + 1));
      }
      if (verbs.size() > 1) {
        throw Error(fmt::format("plan {}: scenario {} step {} has multiple actions {} — only one verb per step", path,
                                base::quote(sc.name), j + 1, verbList(verbs)));
      }
    }
  }
  return plan;
}

std::vector<std::string> populatedVerbs(const e2eStep& step) {
  std::vector<std::string> verbs;
  if (!step.visit.empty()) verbs.push_back("visit");
  if (!step.click.empty()) verbs.push_back("click");
  if (!step.clickText.empty()) verbs.push_back("click_text");
  if (step.fill) verbs.push_back("fill");
  if (step.fillByLabel) verbs.push_back("fill_label");
  if (!step.expectText.empty()) verbs.push_back("expect_text");
  if (!step.expectVisible.empty()) verbs.push_back("expect_visible");
  if (step.waitMs > 0) verbs.push_back("wait_ms");
  return verbs;
}

std::pair<std::string, std::string> describe(const e2eStep& step) {
  if (!step.visit.empty()) return {"visit", step.visit};
  if (!step.click.empty()) return {"click", step.click};
  if (!step.clickText.empty()) return {"click_text", step.clickText};
  if (step.fill) return {"fill", step.fill->test + "=" + base::quote(step.fill->value)};
  if (step.fillByLabel) return {"fill_label", step.fillByLabel->label + "=" + base::quote(step.fillByLabel->value)};
  if (!step.expectText.empty()) return {"expect_text", step.expectText};
  if (!step.expectVisible.empty()) return {"expect_visible", step.expectVisible};
  if (step.waitMs > 0) return {"wait_ms", std::to_string(step.waitMs)};
  return {"noop", ""};
}

}  // namespace vandu::browser
