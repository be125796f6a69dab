#include "browser/e2e_plan.hpp"

#include <yaml.h>

#include <cerrno>
#include <charconv>
#include <cmath>
#include <exception>
#include <limits>
#include <map>
#include <optional>
#include <stdexcept>

#include <fmt/format.h>

#include "base/error.hpp"
#include "base/fs.hpp"
#include "base/text.hpp"

namespace vandu::browser {

namespace {

// Bounds of a plan, whatever its text: libyaml reads in time linear in the file, and the tree
// built from its events is refused past these.
constexpr std::size_t kMaxPlanBytes = std::size_t{4} << 20;
// Every node counts, and a node reached through an alias counts again at every place it is used.
constexpr std::uint64_t kMaxPlanNodes = 100000;
constexpr std::size_t kMaxPlanDepth = 100;

// One node of the plan's first YAML document. Nodes live in one array and name their children by
// index, so that an alias is the index of its anchored node and nothing is copied or recursed.
struct PlanNode {
  enum Kind { Scalar, Sequence, Mapping } kind = Scalar;
  std::string text{};  // a scalar's text
  bool plain = true;   // a scalar written without quotes or block style, and without a tag
  std::size_t line = 0;
  std::vector<std::size_t> items{};  // a sequence's entries; a mapping's keys and values in turn
  std::uint64_t size = 1;            // nodes counted with everything below, aliases expanded
  bool done = false;
};

struct PlanTree {
  std::vector<PlanNode> nodes;
  std::optional<std::size_t> root;
};

// A problem of the YAML text itself, worded as "line <n>: <problem>".
class SyntaxProblem : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A bound of the tree was passed; the message is the whole error after the path.
class PlanTooBig : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct ParserHandle {
  yaml_parser_t parser;
  ParserHandle() { yaml_parser_initialize(&parser); }
  ~ParserHandle() { yaml_parser_delete(&parser); }
};

struct EventHandle {
  yaml_event_t event;
  ~EventHandle() { yaml_event_delete(&event); }
};

std::string charText(const yaml_char_t* s) { return s ? reinterpret_cast<const char*>(s) : ""; }

[[noreturn]] void parserFailure(const yaml_parser_t& p) {
  std::size_t line = 0;
  if (p.context_mark.line != 0) line = p.context_mark.line;
  else if (p.problem_mark.line != 0) line = p.problem_mark.line;
  if (line != 0 && p.error == YAML_SCANNER_ERROR) ++line;
  std::string where = line != 0 ? fmt::format("line {}: ", line) : "";
  std::string problem = p.problem ? p.problem : "unknown problem parsing YAML content";
  throw SyntaxProblem(where + problem);
}

// Reads the whole stream (a later document's syntax errors count too) and builds the first
// document's nodes.
PlanTree parseYAML(std::string_view text) {
  ParserHandle h;
  yaml_parser_set_input_string(&h.parser, reinterpret_cast<const unsigned char*>(text.data()), text.size());
  PlanTree tree;
  std::vector<std::size_t> open;  // the collections being read, outermost first
  std::map<std::string, std::size_t> anchors;
  int documents = 0;
  bool building = false;

  const auto tooMany = [] {
    return PlanTooBig(fmt::format("the plan holds more than {} nodes once its aliases are expanded", kMaxPlanNodes));
  };
  auto grow = [&](std::uint64_t& size, std::uint64_t by) {
    size = std::min(size + by, kMaxPlanNodes + 1);
    if (size > kMaxPlanNodes) throw tooMany();
  };
  // Places a finished node (or an alias's target) in its collection, or makes it the root.
  auto place = [&](std::size_t idx) {
    if (open.empty()) {
      tree.root = idx;
      return;
    }
    PlanNode& parent = tree.nodes[open.back()];
    parent.items.push_back(idx);
    grow(parent.size, tree.nodes[idx].size);
  };
  auto start = [&](PlanNode::Kind kind, const yaml_event_t& ev, const yaml_char_t* anchor) {
    if (tree.nodes.size() >= kMaxPlanNodes) throw tooMany();
    PlanNode n;
    n.kind = kind;
    n.line = ev.start_mark.line;
    tree.nodes.push_back(std::move(n));
    std::size_t idx = tree.nodes.size() - 1;
    if (anchor) anchors[charText(anchor)] = idx;
    return idx;
  };

  for (;;) {
    EventHandle e;
    if (!yaml_parser_parse(&h.parser, &e.event)) parserFailure(h.parser);
    const yaml_event_t& ev = e.event;
    switch (ev.type) {
      case YAML_STREAM_END_EVENT:
        return tree;
      case YAML_DOCUMENT_START_EVENT:
        building = ++documents == 1;
        break;
      case YAML_DOCUMENT_END_EVENT:
        building = false;
        break;
      case YAML_ALIAS_EVENT: {
        if (!building) break;
        std::string name = charText(ev.data.alias.anchor);
        auto it = anchors.find(name);
        if (it == anchors.end()) {
          throw SyntaxProblem(fmt::format("line {}: unknown anchor '{}' referenced", ev.start_mark.line + 1, name));
        }
        if (!tree.nodes[it->second].done) {
          throw SyntaxProblem(fmt::format("line {}: anchor '{}' value contains itself", ev.start_mark.line + 1, name));
        }
        place(it->second);
        break;
      }
      case YAML_SCALAR_EVENT: {
        if (!building) break;
        std::size_t idx = start(PlanNode::Scalar, ev, ev.data.scalar.anchor);
        PlanNode& n = tree.nodes[idx];
        n.text.assign(reinterpret_cast<const char*>(ev.data.scalar.value), ev.data.scalar.length);
        n.plain = ev.data.scalar.style == YAML_PLAIN_SCALAR_STYLE && ev.data.scalar.tag == nullptr;
        n.done = true;
        place(idx);
        break;
      }
      case YAML_SEQUENCE_START_EVENT:
      case YAML_MAPPING_START_EVENT: {
        if (!building) break;
        if (open.size() >= kMaxPlanDepth) {
          throw PlanTooBig(fmt::format("the plan is nested too deeply (more than {} levels)", kMaxPlanDepth));
        }
        bool seq = ev.type == YAML_SEQUENCE_START_EVENT;
        std::size_t idx = start(seq ? PlanNode::Sequence : PlanNode::Mapping, ev,
                                seq ? ev.data.sequence_start.anchor : ev.data.mapping_start.anchor);
        open.push_back(idx);
        break;
      }
      case YAML_SEQUENCE_END_EVENT:
      case YAML_MAPPING_END_EVENT: {
        if (!building) break;
        std::size_t idx = open.back();
        open.pop_back();
        tree.nodes[idx].done = true;
        place(idx);
        break;
      }
      default:
        break;
    }
  }
}

// A value that does not fit the plan's record: the reader's message names the line, the YAML
// kind found and the kind wanted, as "line 4: cannot unmarshal !!str `soon` into int".
class TypeMismatch : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A node of the tree, or none (a key that is not there).
struct Node {
  const PlanTree* tree = nullptr;
  const PlanNode* n = nullptr;

  explicit operator bool() const { return n != nullptr; }
  bool isScalar() const { return n && n->kind == PlanNode::Scalar; }
  bool isNull() const {
    if (!isScalar() || !n->plain) return false;
    const std::string& s = n->text;
    return s.empty() || s == "~" || s == "null" || s == "Null" || s == "NULL";
  }
  bool isMap() const { return n && n->kind == PlanNode::Mapping; }
  bool isSequence() const { return n && n->kind == PlanNode::Sequence; }
  const std::string& scalar() const { return n->text; }
  Node at(std::size_t i) const { return {tree, &tree->nodes[n->items[i]]}; }
};

// The YAML kind of a value as the reader names it in a mismatch.
std::string yamlKind(const Node& n) {
  if (n.isSequence()) return "!!seq";
  if (n.isMap()) return "!!map";
  if (n.isNull()) return "!!null";
  if (!n.n->plain) return "!!str";
  const std::string& s = n.scalar();
  if (s == "true" || s == "false" || s == "True" || s == "False" || s == "TRUE" || s == "FALSE") return "!!bool";
  char* end = nullptr;
  std::strtod(s.c_str(), &end);
  if (!s.empty() && end == s.c_str() + s.size()) return "!!float";
  return "!!str";
}

[[noreturn]] void mismatch(const Node& n, const std::string& want) {
  std::string found = yamlKind(n);
  if (n.isScalar()) found += " `" + n.scalar() + "`";
  throw TypeMismatch(fmt::format("line {}: cannot unmarshal {} into {}", n.n->line + 1, found, want));
}

bool absent(const Node& n) { return !n || n.isNull(); }

// Any scalar is taken as its text; null is empty.
std::string textValue(const Node& n) {
  if (absent(n)) return "";
  if (!n.isScalar()) mismatch(n, "string");
  return n.scalar();
}

// A decimal, hexadecimal (0x) or octal (0o) integer, with an optional sign; a number written with
// a fraction or exponent counts when it is whole. A quoted scalar is text, not a number.
std::int64_t intValue(const Node& n) {
  if (absent(n)) return 0;
  if (!n.isScalar() || !n.n->plain) mismatch(n, "int");
  std::string s = n.scalar();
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
void eachKey(const Node& n, const std::string& want, F onKey) {
  if (absent(n)) return;
  if (!n.isMap()) mismatch(n, want);
  for (std::size_t i = 0; i + 1 < n.n->items.size(); i += 2) {
    Node key = n.at(i);
    if (!key.isScalar()) continue;
    onKey(key.scalar(), n.at(i + 1));
  }
}

template <class T, class F>
std::vector<T> listValue(const Node& n, const std::string& want, F decode) {
  std::vector<T> out;
  if (absent(n)) return out;
  if (!n.isSequence()) mismatch(n, want);
  for (std::size_t i = 0; i < n.n->items.size(); ++i) out.push_back(decode(n.at(i)));
  return out;
}

e2eStep decodeStep(const Node& n) {
  e2eStep s;
  eachKey(n, "e2eStep", [&](const std::string& key, const Node& v) {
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
      eachKey(v, "fillStep", [&](const std::string& k, const Node& x) {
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
      eachKey(v, "fillLabel", [&](const std::string& k, const Node& x) {
        if (k == "label") f.label = textValue(x);
        else if (k == "value") f.value = textValue(x);
      });
      s.fillByLabel = f;
    }
  });
  return s;
}

e2eScenario decodeScenario(const Node& n) {
  e2eScenario sc;
  eachKey(n, "e2eScenario", [&](const std::string& key, const Node& v) {
    if (key == "name") sc.name = textValue(v);
    else if (key == "steps") sc.steps = listValue<e2eStep>(v, "[]e2eStep", decodeStep);
  });
  return sc;
}

e2ePlan decodePlan(const Node& n) {
  e2ePlan p;
  eachKey(n, "e2ePlan", [&](const std::string& key, const Node& v) {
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
  if (text.size() > kMaxPlanBytes) {
    throw Error(fmt::format("read plan {}: larger than {} MiB", path, kMaxPlanBytes >> 20));
  }
  return parsePlan(text, path);
}

e2ePlan parsePlan(std::string_view text, const std::string& path) {
  e2ePlan plan;
  try {
    // An empty file (or one holding only comments) is an empty plan.
    PlanTree tree = parseYAML(text);
    if (tree.root) plan = decodePlan(Node{&tree, &tree.nodes[*tree.root]});
  } catch (const TypeMismatch& e) {
    throw Error(fmt::format("parse {}: yaml: unmarshal errors:\n  {}", path, e.what()));
  } catch (const SyntaxProblem& e) {
    throw Error(fmt::format("parse {}: yaml: {}", path, e.what()));
  } catch (const PlanTooBig& e) {
    throw Error(fmt::format("parse {}: {}", path, e.what()));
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
