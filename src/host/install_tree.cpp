// Install-tree repairs; see install_tree.hpp.
#include "host/install_tree.hpp"

#include <fmt/format.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <vector>

#include "base/error.hpp"
#include "base/fs.hpp"
#include "base/proc.hpp"

namespace vandu::host {

namespace fs = std::filesystem;

namespace {

std::string installedDocs(const std::string& home) {
  return home + "/.npm-global/lib/node_modules/openclaw/docs";
}

// Begins with a slash because templatesReachable appends it straight to the directory name.
constexpr const char* kSentinel = "/reference/templates/AGENTS.md";

std::string join(const std::vector<std::string>& items, std::string_view sep) {
  std::string out;
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out += sep;
    out += items[i];
  }
  return out;
}

}  // namespace

bool templatesReachable(const std::string& dir) {
  struct stat st {};
  return ::stat((dir + kSentinel).c_str(), &st) == 0;
}

void replaceWithSymlink(const std::string& path, const std::string& target) {
  struct stat st {};
  // lstat looks at the link itself, so a dangling link is found and removed here; stat would
  // report ENOENT for it, and the symlink call below would then fail because the name is taken.
  if (::lstat(path.c_str(), &st) == 0) {
    std::error_code ec;
    if (S_ISDIR(st.st_mode)) {
      fs::directory_iterator it(path, ec);
      if (ec) throw Error(fmt::format("open {}: {}", path, base::errnoText(ec.value())));
      if (it != fs::directory_iterator()) {
        throw Error(fmt::format("path exists as a non-empty directory; refusing to replace: {}", path));
      }
    }
    // Unlinks a file or link and removes a folder only while it is empty, so content that arrives
    // after the check above makes this fail instead of being lost.
    if (::remove(path.c_str()) != 0) base::throwSystemError("remove", path, errno);
  } else if (errno != ENOENT) {
    base::throwSystemError("lstat", path, errno);
  }
  base::ensureDir(fs::path(path).parent_path().string(), 0755);
  if (::symlink(target.c_str(), path.c_str()) != 0) {
    throw Error(fmt::format("symlink {} {}: {}", target, path, base::errnoText(errno)));
  }
}

RepairStatus repairWorkspaceTemplates(const std::string& home) {
  const std::string docs = installedDocs(home);
  // The installed docs are checked before any target is touched: without the template there,
  // existing paths would be replaced by links that still do not reach it.
  if (!templatesReachable(docs)) {
    return {"skipped", "npm-global openclaw docs/ not found — skipping template repair"};
  }
  std::vector<std::string> fixed;
  for (const std::string& target : {home + "/docs", home + "/.openclaw/plugin-runtime-deps/docs"}) {
    // Links are followed, so a correct link from an earlier run, or a real folder that holds the
    // template, is left alone.
    if (templatesReachable(target)) continue;
    try {
      replaceWithSymlink(target, docs);
    } catch (const std::exception& e) {
      return {"error", fmt::format("failed to repair {}: {}", target, e.what())};
    }
    fixed.push_back(target);
  }
  if (fixed.empty()) return {"ok", "Workspace templates reachable"};
  return {"fixed", "Symlinked workspace templates: " + join(fixed, ", ")};
}

RepairStatus clearCorruptPluginRuntimeDeps(const std::string& home) {
  const std::string mirror = home + "/.openclaw/plugin-runtime-deps";
  std::vector<fs::directory_entry> entries;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(mirror, ec)) entries.push_back(e);
  // A missing or unreadable mirror sets ec and ends here as "skipped", just like an empty one.
  if (ec || entries.empty()) return {"skipped", "No plugin-runtime-deps mirror present"};
  std::sort(entries.begin(), entries.end(),
            [](const auto& a, const auto& b) { return a.path().filename() < b.path().filename(); });

  static constexpr const char* kCanaries[] = {"node_modules/ipaddr.js/lib/ipaddr.js",
                                              "node_modules/grammy/out/index.js", "node_modules/tslog/esm/index.js"};
  std::vector<std::string> reasons;
  for (const auto& entry : entries) {
    std::error_code sec;
    // is_directory follows links, so the docs link that repairWorkspaceTemplates puts into this
    // mirror would pass as a staged runtime without the is_symlink test.
    if (!entry.is_directory(sec) || entry.is_symlink(sec)) continue;
    for (const char* canary : kCanaries) {
      fs::path file = entry.path() / canary;
      // An absent canary is no sign of corruption; a runtime that has none of them counts as
      // healthy.
      if (!fs::exists(file, sec)) continue;
      bool ok = false;
      try {
        base::RunOptions o;
        o.out = base::Stdio::Null;
        o.err = base::Stdio::Null;
        ok = base::run({"node", "--check", file.string()}, o).ok();
      } catch (const std::exception&) {
        ok = false;  // no node: the canary cannot be vouched for
      }
      if (!ok) {
        reasons.push_back(fmt::format("{}: {} parse failed", entry.path().filename().string(), canary));
        // One failure condemns the whole mirror, so the runtime's other canaries need no check and
        // each runtime adds at most one reason.
        break;
      }
    }
  }
  if (reasons.empty()) return {"ok", "plugin-runtime-deps mirror healthy"};
  // This also deletes the mirror's docs link, but not the installed docs behind it; the link stays
  // gone until repairWorkspaceTemplates runs again.
  fs::remove_all(mirror, ec);
  if (ec) {
    return {"error", fmt::format("Detected corruption but removal failed: remove {}: {}", mirror,
                                 base::errnoText(ec.value()))};
  }
  return {"fixed", fmt::format("Cleared corrupt plugin-runtime-deps mirror ({}) — gateway will re-stage on next start",
                               join(reasons, "; "))};
}

}  // namespace vandu::host
