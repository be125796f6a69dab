#include "lifecycle/openclaw_tree.hpp"

#include <exception>
#include <optional>

#include <nlohmann/json.hpp>

#include "base/error.hpp"
#include "base/fs.hpp"
#include "base/json.hpp"
#include "openclaw/config_file.hpp"

namespace vandu::lifecycle {

namespace {

const char* goKind(const nlohmann::json& v) {
  if (v.is_array()) return "array";
  if (v.is_string()) return "string";
  if (v.is_boolean()) return "bool";
  if (v.is_null()) return "null";
  return "number";
}

// Throws "read <label>: <why the file cannot be read>".
[[noreturn]] void throwUnreadable(const std::string& path, const std::string& label) {
  try {
    (void)base::readFile(path);
    throw Error("open " + path + ": cannot be read");
  } catch (...) {
    wrapError("read " + label, std::current_exception());
  }
}

}  // namespace

bool editOpenclawTree(const std::string& path, const std::string& label,
                      const std::function<bool(nlohmann::json& tree)>& mutator) {
  // A missing file is refused before the writer takes its lock (whose side file lives beside it).
  if (!base::tryReadFile(path)) throwUnreadable(path, label);
  // Errors thrown inside the edit reach the caller as they are.
  return openclaw::updateOpenclawJson(path, [&](const std::optional<std::string>& current) -> std::optional<std::string> {
    if (!current) throwUnreadable(path, label);
    nlohmann::json tree;
    try {
      tree = base::parseJSON(*current);
      if (!tree.is_object()) {
        throw Error(std::string("json: cannot unmarshal ") + goKind(tree) +
                    " into Go value of type map[string]interface {}");
      }
    } catch (...) {
      wrapError("parse " + label, std::current_exception());
    }
    if (!mutator(tree)) return std::nullopt;
    return base::toJSONText(tree, base::JsonStyle{.indent = true}) + "\n";
  });
}

}  // namespace vandu::lifecycle
