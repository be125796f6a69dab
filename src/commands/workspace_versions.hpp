// The workspace template versions that the instance has taken over: the versions file
// ~/.openclaw/workspace/.workspace-versions.json, or, when it is missing or broken, hashes of
// the workspace's own .md files.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

namespace vandu::api {
class Client;
}

namespace vandu::commands {

// ~/.openclaw/workspace ("" when the home folder is unknown).
std::string workspaceDir();
std::string workspaceVersionsPath();

// File name → version; never fails. See the file comment for the fallback.
std::map<std::string, std::string> loadWorkspaceVersions();

// The versions file's map, or nothing when it is missing or not valid JSON for the record.
std::optional<std::map<std::string, std::string>> tryLoadWorkspaceVersionsFile();

// Writes {"versions": {name: version}} with two-space indentation to workspaceVersionsPath():
// the workspace folder is created (0700) when missing, the file replaced atomically with mode
// 0600 (an existing looser file is tightened). Throws the write's own error, unwrapped.
void saveWorkspaceVersions(const std::map<std::string, std::string>& versions);

// Seeds the versions file from the service: nothing (false) without a client; otherwise, when
// the file is missing, unparsable or holds no versions, GET /api/v1/workspace/updates and write
// the versions through saveWorkspaceVersions. True only when it wrote the file; a
// failed request or write gives false.
bool ensureWorkspaceVersionsFile(api::Client* client);

// Lower-case hexadecimal SHA-256 of the text.
std::string HashContent(const std::string& content);

// One template file as the service lists it.
struct workspaceTemplate {
  std::string name;
  std::string version;
};

// Number of templates whose name is missing locally or whose version differs.
int countPendingTemplates(const std::vector<workspaceTemplate>& files,
                          const std::map<std::string, std::string>& local);

}  // namespace vandu::commands
