// File sets compiled into the executable (see cmake/embed.cmake): read-only trees of files with
// "/"-separated paths, listed and read like a small file system.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace vandu::embedded {

struct EmbeddedFile {
  std::string_view path;  // "files/apptmpl/server.js.tmpl"
  std::string_view data;
};

struct DirEntry {
  std::string name;  // the last path element
  bool isDir = false;
};

class FileSet {
 public:
  explicit FileSet(std::vector<EmbeddedFile> files);

  // The entries directly inside `dir`, sorted by name. Throws vandu::Error
  // "open <dir>: file does not exist" for a folder the set does not have.
  std::vector<DirEntry> readDir(std::string_view dir) const;
  // The bytes of a file. Throws vandu::Error "open <path>: file does not exist".
  std::string_view readFile(std::string_view path) const;
  const std::vector<EmbeddedFile>& files() const { return files_; }

 private:
  std::vector<EmbeddedFile> files_;
};

// The customer-app template (files/apptmpl/).
const FileSet& appTmplFS();
// The home dashboard (files/dashboard/): its server, pages and browser libraries.
const FileSet& dashboardFS();

// The bundled skills (files/skills/): the files laid down and kept current by the skill set-ups.
const FileSet& skillsFS();
// The workspace skills (files/workspace-skills/): the shared material under _lib that the
// workspace skills refer to.
const FileSet& workspaceSkillsFS();

// The pinned OpenClaw release: package.json and package-lock.json (files/openclaw_pin/).
const FileSet& openclawPinFS();
// The web-chat channel plugin as written to ~/.openclaw/extensions/vanduchat/ (files/vanduchat/:
// package.json, openclaw.plugin.json, the TypeScript sources and their bundle dist/index.js).
const FileSet& vanduchatPluginFS();

// The chat-relay hook as written to ~/.openclaw/hooks/chat-relay/ (files/chat-relay-hook/:
// HOOK.md and handler.ts).
const FileSet& chatRelayHookFS();

}  // namespace vandu::embedded
