// Rendering the app template. The templates use only field references ({{.Name}}, {{.Title}},
// {{.Port}}, {{.TestPort}}, {{.DBPassword}}), so a small renderer of exactly that form does the
// job; anything else inside {{ }} is refused as a parse error.
#include "apps/app_template.hpp"

#include <fmt/format.h>

#include "base/error.hpp"
#include "base/text.hpp"
#include "embedded/fileset.hpp"

namespace vandu::apps {

namespace {

// The length test runs first, so the subtraction cannot wrap around when `s` is shorter than the
// suffix.
bool endsWith(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.compare(s.size() - suffix.size(), suffix.size(), suffix) == 0;
}

// Text without `from` is left as it is.
void replaceFirst(std::string& s, std::string_view from, std::string_view to) {
  if (auto pos = s.find(from); pos != std::string::npos) s.replace(pos, from.size(), to);
}

}  // namespace

// One pass from left to right: literal text and field values are appended to `out`, and `pos` only
// moves forward. Inserted values are not scanned again, so a title that itself holds "{{" comes
// out unchanged.
std::string renderAppTemplate(std::string_view name, std::string_view text, const AppTemplateData& data) {
  std::string out;
  size_t pos = 0;
  for (;;) {
    auto open = text.find("{{", pos);
    if (open == std::string_view::npos) {
      out.append(text.substr(pos));
      return out;
    }
    out.append(text.substr(pos, open - pos));
    auto close = text.find("}}", open + 2);
    if (close == std::string_view::npos) {
      throw Error(fmt::format("parse template {}: template: {}:{}: unclosed action", name, name, base::lineAt(text, open)));
    }
    // For "{{.Port}}" at offset 0, `close` is 7, so the 5 characters ".Port" are taken. Trimming
    // lets "{{ .Port }}" mean the same.
    std::string_view action = base::trimSpace(text.substr(open + 2, close - open - 2));
    // The search starts at index 1 to pass over the leading dot. An empty action, a lone ".", a
    // chain such as ".A.B" and anything with inner spaces are refused here.
    if (action.size() < 2 || action[0] != '.' || action.find_first_of(" \t\n{}.", 1) != std::string_view::npos) {
      throw Error(fmt::format("parse template {}: template: {}:{}: unsupported action {}", name, name,
                              base::lineAt(text, open), base::quote(action)));
    }
    std::string_view field = action.substr(1);
    if (field == "Name") out += data.Name;
    else if (field == "Title") out += data.Title;
    else if (field == "Port") out += std::to_string(data.Port);
    else if (field == "TestPort") out += std::to_string(data.TestPort);
    else if (field == "DBPassword") out += data.DBPassword;
    else {
      throw Error(fmt::format("execute template {}: template: {}:{}: can't evaluate field {} in type AppTemplateData",
                              name, name, base::lineAt(text, open), field));
    }
    pos = close + 2;
  }
}

// The order matters: ".tmpl" goes first so that the later comparisons see the bare name, and
// "dot-env-example" is replaced before its own prefix "dot-env", which would otherwise turn it
// into ".env-example".
std::string appTemplateOutputPath(std::string_view storedName) {
  std::string name(storedName);
  if (endsWith(name, ".tmpl")) name.resize(name.size() - 5);
  replaceFirst(name, "dot-env-example", ".env.example");
  replaceFirst(name, "dot-env", ".env");
  replaceFirst(name, "dot-gitignore", ".gitignore");
  if (endsWith(name, ".test.js")) return "tests/" + name;
  // Only a whole-name match moves a file to public/, so "app.js.tmpl" becomes "public/app.js"
  // while other scripts stay at the top.
  for (const char* pub : {"index.html", "app.js", "router.js", "favicon.svg", "og-image.png"}) {
    if (name == pub) return "public/" + name;
  }
  return name;
}

std::map<std::string, std::string> AppTemplateFiles(const AppTemplateData& data) {
  const auto& fs = embedded::appTmplFS();
  std::vector<embedded::DirEntry> entries;
  try {
    entries = fs.readDir("files/apptmpl");
  } catch (...) {
    wrapError("read apptmpl dir", std::current_exception());
  }
  std::map<std::string, std::string> out;
  for (const auto& e : entries) {
    // Subfolders are skipped, not descended into.
    if (e.isDir) continue;
    std::string_view content;
    try {
      content = fs.readFile("files/apptmpl/" + e.name);
    } catch (...) {
      wrapError("read " + e.name, std::current_exception());
    }
    std::string path = appTemplateOutputPath(e.name);
    // Only names ending in ".tmpl" are rendered; other files are copied byte for byte, braces
    // included. Two stored names with the same output path would leave the later one in the map.
    out[path] = endsWith(e.name, ".tmpl") ? renderAppTemplate(e.name, content, data) : std::string(content);
  }
  return out;
}

}  // namespace vandu::apps
