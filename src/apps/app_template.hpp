// The customer-app template: the embedded file set files/apptmpl/ rendered for one app into a
// map of output path (relative to the app folder) to file content.
#pragma once

#include <map>
#include <string>
#include <string_view>

namespace vandu::apps {

struct AppTemplateData {
  std::string Name;   // the app name
  std::string Title;  // the display title
  int Port = 0;       // the app's port
  int TestPort = 0;   // the port the tests assign (Port + 100)
  // The local database role's password, for the app's own .env (0600) only.
  std::string DBPassword;
};

// Renders every file of the set. Errors: "read apptmpl dir: …", "read <name>: …",
// "parse template <name>: …", "execute template <name>: …".
std::map<std::string, std::string> AppTemplateFiles(const AppTemplateData& data);

// The output path of a stored template name ("dot-env.tmpl" → ".env", "app.js" → "public/app.js").
std::string appTemplateOutputPath(std::string_view storedName);

// Fills the {{.Field}} placeholders of `text` (no HTML escaping). Throws vandu::Error
// "parse template <name>: …" for an action that is not a field reference and
// "execute template <name>: …" for an unknown field.
std::string renderAppTemplate(std::string_view name, std::string_view text, const AppTemplateData& data);

}  // namespace vandu::apps
