// Session keys of commands run by the agent; see session_key.hpp.
#include "chat/session_key.hpp"

#include <unistd.h>

#include <cstdlib>
#include <filesystem>

#include "base/re.hpp"
#include "base/text.hpp"

namespace vandu::chat {

namespace {

// The anchors demand the whole folder name: "workspace-p_shop1" captures "shop1", while
// "workspace-p_My-App" does not match and the walk goes on upwards.
const base::Regex& workspaceProjectDirRe() {
  static const base::Regex re("^workspace-p_([a-z0-9]+)$");
  return re;
}

}  // namespace

std::string resolveVanduChatSession(std::string_view explicitKey) {
  std::string_view t = base::trimSpace(explicitKey);
  if (!t.empty()) return std::string(t);
  if (const char* env = std::getenv("VANDU_SESSION_KEY")) {
    std::string_view e = base::trimSpace(env);
    if (!e.empty()) return std::string(e);
  }
  return sessionFromWorkspaceCwd();
}

std::string sessionFromWorkspaceCwd() {
  // With an error code, current_path reports a deleted or unreadable working folder here instead
  // of throwing.
  std::error_code ec;
  std::filesystem::path cwd = std::filesystem::current_path(ec);
  if (ec) return "";
  return sessionFromWorkspaceDir(cwd.string());
}

std::string sessionFromWorkspaceDir(const std::string& dir) {
  std::filesystem::path p = std::filesystem::path(dir).lexically_normal();
  // A trailing separator leaves an empty last element; drop it.
  if (!p.has_filename() && p.has_parent_path() && p != p.root_path()) p = p.parent_path();
  // Climbs one folder per turn. From "/home/u/.openclaw/workspace-p_shop1/src" the name "src"
  // fails, then its parent matches and gives "p_shop1".
  while (true) {
    std::string name = p.filename().string();
    auto m = workspaceProjectDirRe().findSubmatch(name);
    if (!m.empty()) return "p_" + m[1];
    if (name == "workspace") return "";
    std::filesystem::path parent = p.parent_path();
    // The root is its own parent and a one-element relative path has an empty one; without these
    // tests the loop would not end.
    if (parent == p || p == p.root_path() || parent.empty()) return "";
    p = parent;
  }
}

}  // namespace vandu::chat
