// The web-chat channel's files on an instance: the VanduChat plugin in
// ~/.openclaw/extensions/vanduchat/ and the chat-relay hook in ~/.openclaw/hooks/chat-relay/, each
// taken byte for byte from the copies embedded in the executable. Here are the two file tables,
// the link from the plugin to OpenClaw's installed package, the read-only check that the disk
// holds the embedded bytes (`setup verify-chat`), the refresh of the update run, and the check
// that the running gateway has the plugin listening. Nothing here prints: `setup chat` and the
// commands print what these return.
#pragma once

#include <functional>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/clock.hpp"
#include "base/json_record.hpp"
#include "caddy/caddy.hpp"

namespace vandu::chat {

// File name (relative to its folder) → embedded bytes.
using EmbeddedFileTable = std::map<std::string, std::string_view>;

// The six plugin files (index.ts, client.ts, table-merge.ts, package.json, openclaw.plugin.json,
// dist/index.js) and the two hook files (handler.ts, HOOK.md).
const EmbeddedFileTable& vanduchatPluginFiles();
const EmbeddedFileTable& chatRelayHookFiles();
// The files whose drift fails the check and whose change restarts the gateway: the ones OpenClaw
// loads (dist/index.js, client.ts, handler.ts).
const std::set<std::string>& vanduchatRuntimeFiles();

std::string vanduchatPluginDir(const std::string& home);  // <home>/.openclaw/extensions/vanduchat
std::string chatRelayHookDir(const std::string& home);    // <home>/.openclaw/hooks/chat-relay

// ---- The link to OpenClaw's package --------------------------------------------------------------

// package.json in `dir` can be read and names the package "openclaw".
bool pkgIsOpenclaw(const std::string& dir);
// The first of ~/.npm-global/lib/node_modules/openclaw and /usr/local/lib/node_modules/openclaw
// that is OpenClaw's package, else the folder of `openclaw` on PATH with every link resolved when
// it is. Error: "no openclaw install found (checked ~/.npm-global, /usr/local, $PATH)".
std::string locateOpenclawInstall(const std::string& home);
// Makes <pluginDir>/node_modules/openclaw a link to the located package unless it already is one
// with exactly that target. Errors: the locator's, "mkdir node_modules: …", "symlink L -> T: …".
void ensureOpenclawSymlink(const std::string& pluginDir, const std::string& home);

// ---- The listener check --------------------------------------------------------------------------

// Step "verify_plugin": up to 30 runs of `fuser <port>/tcp`, 3 s apart on `clock`; the first that
// succeeds with output gives "ok". After the last failure the step is "error" with the gateway's
// last 20 journal lines appended.
caddy::chatSetupStep verifyVanduchatPort(int port, const base::Clock& clock);

// ---- The check against the embedded copies -------------------------------------------------------

struct verifyChatFile {
  std::string Name;
  std::string Path;
  bool Runtime = false;
  std::string DiskMD5;
  std::string EmbeddedMD5;
  std::string Status;  // "ok", "mismatch", "missing"
};

struct verifyChatResult {
  bool Success = false;
  std::string Fingerprint;
  std::vector<verifyChatFile> Files;
};

VANDU_JSON_RECORD(verifyChatFile,
                  field(&verifyChatFile::Name, "name"),
                  field(&verifyChatFile::Path, "path"),
                  field(&verifyChatFile::Runtime, "runtime"),
                  field(&verifyChatFile::DiskMD5, "disk_md5"),
                  field(&verifyChatFile::EmbeddedMD5, "embedded_md5"),
                  field(&verifyChatFile::Status, "status"));
VANDU_JSON_RECORD(verifyChatResult,
                  field(&verifyChatResult::Success, "success"),
                  field(&verifyChatResult::Fingerprint, "fingerprint"),
                  field(&verifyChatResult::Files, "files"));

std::string md5Bytes(std::string_view bytes);
// The MD5 of a file and whether it could be read.
std::pair<std::string, bool> md5File(const std::string& path);
// Appends one record per table entry for the files under `dir`.
std::vector<verifyChatFile> appendVerifyChat(std::vector<verifyChatFile> list, const std::string& dir,
                                             const EmbeddedFileTable& files, const std::set<std::string>& runtime);
// MD5 over "name:embedded_md5\n" of every record in the given (name) order; depends only on the
// embedded bytes.
std::string aggregateChatFingerprint(const std::vector<verifyChatFile>& files);
// All eight files checked, sorted by name, with the fingerprint; Success unless a run-time file
// is not "ok".
verifyChatResult verifyChatFiles(const std::string& home);

// ---- The refresh of the update run ---------------------------------------------------------------

struct RefreshLog {
  std::function<void(const std::string&)> warn;     // shown in manual mode only
  std::function<void(const std::string&)> success;  // shown in manual mode only
  std::function<void(const std::string&)> log;      // the update log, always
};

// Rewrites the plugin files (and the hook files when their folder exists) that differ from the
// embedded bytes, renews the package link, and tells whether a run-time file was rewritten. The
// plugin counts as not installed (nothing done, false) when its index.ts does not exist. Never
// fails; in automatic mode the warnings are dropped.
bool updateVanduchatFiles(const std::string& home, bool autoMode, const RefreshLog& log);

}  // namespace vandu::chat
