// The web-chat channel's files; see web_chat_files.hpp.
#include "chat/web_chat_files.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>

#include <fmt/format.h>

#include "base/crypto.hpp"
#include "base/error.hpp"
#include "base/fs.hpp"
#include "base/json.hpp"
#include "base/proc.hpp"
#include "base/text.hpp"
#include "embedded/fileset.hpp"
#include "host/systemd.hpp"

namespace vandu::chat {

VANDU_JSON_CODEC(verifyChatFile)
VANDU_JSON_CODEC(verifyChatResult)

namespace {

namespace fs = std::filesystem;

// Keeps the files whose path starts with `prefix` and strips it, so
// "files/vanduchat/dist/index.js" is stored as "dist/index.js". The table holds views, not copies,
// so the embedded bytes must outlive it.
EmbeddedFileTable tableOf(const embedded::FileSet& set, std::string_view prefix) {
  EmbeddedFileTable out;
  for (const auto& f : set.files()) {
    std::string_view p = f.path;
    if (p.starts_with(prefix)) out.emplace(std::string(p.substr(prefix.size())), f.data);
  }
  return out;
}

}  // namespace

const EmbeddedFileTable& vanduchatPluginFiles() {
  // Built on the first call and kept until the program ends, so callers may hold on to the
  // reference.
  static const EmbeddedFileTable t = tableOf(embedded::vanduchatPluginFS(), "files/vanduchat/");
  return t;
}

const EmbeddedFileTable& chatRelayHookFiles() {
  static const EmbeddedFileTable t = tableOf(embedded::chatRelayHookFS(), "files/chat-relay-hook/");
  return t;
}

const std::set<std::string>& vanduchatRuntimeFiles() {
  // One set serves both folders: names are looked up without their folder, so a file added to
  // either table under one of these names counts as run-time too.
  static const std::set<std::string> s = {"dist/index.js", "client.ts", "handler.ts"};
  return s;
}

std::string vanduchatPluginDir(const std::string& home) { return home + "/.openclaw/extensions/vanduchat"; }
std::string chatRelayHookDir(const std::string& home) { return home + "/.openclaw/hooks/chat-relay"; }

// ---- The link to OpenClaw's package --------------------------------------------------------------

bool pkgIsOpenclaw(const std::string& dir) {
  auto text = base::tryReadFile(dir + "/package.json");
  if (!text) return false;
  // A plain text search, not a JSON parse: it accepts one space or none after the colon. The
  // closing quote keeps out longer names such as "openclaw-tools".
  return text->find("\"name\": \"openclaw\"") != std::string::npos ||
         text->find("\"name\":\"openclaw\"") != std::string::npos;
}

std::string locateOpenclawInstall(const std::string& home) {
  for (const std::string& dir : {home + "/.npm-global/lib/node_modules/openclaw",
                                 std::string("/usr/local/lib/node_modules/openclaw")}) {
    if (pkgIsOpenclaw(dir)) return dir;
  }
  std::string bin;
  try {
    bin = base::lookPath("openclaw");
  } catch (const std::exception&) {
    // not on the search path
  }
  if (!bin.empty()) {
    std::error_code ec;
    // A global install usually puts a link on the search path; resolving it leads into the
    // package. Only the folder that directly holds the resolved program is checked, not the
    // folders above it.
    fs::path real = fs::canonical(bin, ec);
    if (!ec) {
      std::string dir = real.parent_path().string();
      if (pkgIsOpenclaw(dir)) return dir;
    }
  }
  throw Error("no openclaw install found (checked ~/.npm-global, /usr/local, $PATH)");
}

void ensureOpenclawSymlink(const std::string& pluginDir, const std::string& home) {
  const std::string target = locateOpenclawInstall(home);
  const std::string modules = pluginDir + "/node_modules";
  try {
    base::ensureDir(modules, 0755);
  } catch (...) {
    wrapError("mkdir node_modules", std::current_exception());
  }
  const std::string link = modules + "/openclaw";
  std::error_code ec;
  // symlink_status looks at the link itself, so a link whose target is gone is still read and
  // compared. The comparison is on the stored text: another spelling of the same folder counts as
  // different and the link is made anew.
  if (fs::is_symlink(fs::symlink_status(link, ec))) {
    fs::path current = fs::read_symlink(link, ec);
    if (!ec && current.string() == target) return;
  }
  // remove_all does not follow links, so an outdated link is deleted without touching the package
  // it points to.
  fs::remove_all(link, ec);  // whatever is there goes; a failure shows in the link below
  // This call resets ec, so an error left by the removal cannot cause the throw on its own.
  fs::create_symlink(target, link, ec);
  if (ec) throw Error(fmt::format("symlink {} -> {}: {}", link, target, ec.message()));
}

// ---- The listener check --------------------------------------------------------------------------

caddy::chatSetupStep verifyVanduchatPort(int port, const base::Clock& clock) {
  constexpr int kAttempts = 30;
  constexpr auto kPause = std::chrono::seconds(3);
  caddy::chatSetupStep step{"verify_plugin", "", ""};
  base::RunOptions combined;
  combined.combineOutput = true;
  for (int attempt = 0; attempt < kAttempts; ++attempt) {
    // The pause precedes every attempt but the first, so a listener that is already up is reported
    // at once and the last failure is not followed by a wait. 30 attempts make 29 pauses, 87 s,
    // plus the time the runs take.
    if (attempt > 0) clock.sleep(kPause);
    try {
      base::RunResult r = base::run({"fuser", fmt::format("{}/tcp", port)}, combined);
      std::string_view out = base::trimSpace(r.out);
      if (r.ok() && !out.empty()) {
        step.Status = "ok";
        step.Detail = fmt::format("VanduChat listening on port {} (pid {})", port, out);
        return step;
      }
    } catch (const std::exception&) {
      // fuser could not run: counts as a failed attempt
    }
  }
  // Best effort: if the journal cannot be fetched, this stays empty and the section is left out of
  // the detail.
  std::string journal;
  try {
    journal = std::string(base::trimSpace(
        host::journalctlUser({"-u", "openclaw-gateway.service", "-n", "20", "--no-pager"}, combined).out));
  } catch (const std::exception&) {
  }
  step.Status = "error";
  step.Detail = fmt::format("VanduChat not listening on port {} after 90s", port);
  if (!journal.empty()) step.Detail += "\n\nGateway journal (last 20 lines):\n" + journal;
  return step;
}

// ---- The check against the embedded copies -------------------------------------------------------

std::string md5Bytes(std::string_view bytes) { return base::md5Hex(bytes); }

std::pair<std::string, bool> md5File(const std::string& path) {
  auto bytes = base::tryReadFile(path);
  // The flag is needed because the caller must tell an unreadable file from an empty one, which
  // has an MD5 of its own.
  if (!bytes) return {"", false};
  return {md5Bytes(*bytes), true};
}

std::vector<verifyChatFile> appendVerifyChat(std::vector<verifyChatFile> list, const std::string& dir,
                                             const EmbeddedFileTable& files, const std::set<std::string>& runtime) {
  for (const auto& [name, bytes] : files) {
    verifyChatFile f;
    f.Name = name;
    f.Path = dir + "/" + name;
    f.Runtime = runtime.count(name) > 0;
    f.EmbeddedMD5 = md5Bytes(bytes);
    auto [disk, readable] = md5File(f.Path);
    f.DiskMD5 = disk;
    // Readability is tested first, as an unreadable file has an empty disk sum that would
    // otherwise count as "mismatch".
    f.Status = !readable ? "missing" : disk == f.EmbeddedMD5 ? "ok" : "mismatch";
    list.push_back(std::move(f));
  }
  return list;
}

std::string aggregateChatFingerprint(const std::vector<verifyChatFile>& files) {
  std::string all;
  for (const auto& f : files) all += f.Name + ":" + f.EmbeddedMD5 + "\n";
  return md5Bytes(all);
}

verifyChatResult verifyChatFiles(const std::string& home) {
  verifyChatResult result;
  result.Files = appendVerifyChat({}, vanduchatPluginDir(home), vanduchatPluginFiles(), vanduchatRuntimeFiles());
  result.Files = appendVerifyChat(std::move(result.Files), chatRelayHookDir(home), chatRelayHookFiles(),
                                  vanduchatRuntimeFiles());
  // The two tables were appended one after the other, each sorted by itself; this merges them into
  // one order by name. Being stable, it keeps a plugin file ahead of a hook file of the same name.
  std::stable_sort(result.Files.begin(), result.Files.end(),
                   [](const verifyChatFile& a, const verifyChatFile& b) { return a.Name < b.Name; });
  // Must follow the sort, because the fingerprint changes with the order of the records.
  result.Fingerprint = aggregateChatFingerprint(result.Files);
  result.Success = std::none_of(result.Files.begin(), result.Files.end(),
                                [](const verifyChatFile& f) { return f.Runtime && f.Status != "ok"; });
  return result;
}

// ---- The refresh of the update run ---------------------------------------------------------------

bool updateVanduchatFiles(const std::string& home, bool autoMode, const RefreshLog& log) {
  const std::string pluginDir = vanduchatPluginDir(home);
  {
    struct stat st {};
    // Only ENOENT means "not installed". After another error, such as a denied permission, the
    // refresh goes on and the writes below report their own trouble.
    if (::stat((pluginDir + "/index.ts").c_str(), &st) != 0 && errno == ENOENT) return false;
  }
  auto warn = [&](const std::string& m) {
    if (!autoMode && log.warn) log.warn(m);
  };
  std::vector<std::string> changed;
  std::vector<std::string> runtimeChanged;

  for (const auto& [name, bytes] : vanduchatPluginFiles()) {
    const std::string path = pluginDir + "/" + name;
    auto disk = base::tryReadFile(path);
    // Equal files are skipped, so a second run over an up-to-date folder rewrites nothing and
    // returns false.
    if (disk && *disk == bytes) continue;
    try {
      // Done per file because a name may contain a folder, as "dist/index.js" does.
      base::ensureDir(base::dirName(path), 0755);
    } catch (const std::exception& e) {
      warn(fmt::format("Could not create dir for {}: {}", name, e.what()));
      continue;
    }
    try {
      base::atomicWrite(path, bytes, 0644);
    } catch (const std::exception& e) {
      warn(fmt::format("Could not update {}: {}", name, e.what()));
      continue;
    }
    // Reached only after a successful write. A file that failed is in neither list, so it cannot
    // ask for a restart, and the loop still tries the remaining files.
    changed.push_back(name);
    if (vanduchatRuntimeFiles().count(name)) runtimeChanged.push_back(name);
  }

  const std::string hookDir = chatRelayHookDir(home);
  std::error_code ec;
  // The refresh does not create the hook folder: where it is absent, or cannot be examined, the
  // hook files are left out.
  if (fs::is_directory(hookDir, ec)) {
    for (const auto& [name, bytes] : chatRelayHookFiles()) {
      const std::string path = hookDir + "/" + name;
      auto disk = base::tryReadFile(path);
      if (disk && *disk == bytes) continue;
      try {
        base::atomicWrite(path, bytes, 0644);
      } catch (const std::exception& e) {
        warn(fmt::format("Could not update hook/{}: {}", name, e.what()));
        continue;
      }
      changed.push_back("hooks/chat-relay/" + name);
      // The lookup uses the bare name; the prefix only tells hook files from plugin files in the
      // log line.
      if (vanduchatRuntimeFiles().count(name)) runtimeChanged.push_back("hooks/chat-relay/" + name);
    }
  }

  if (!changed.empty()) {
    if (log.log) {
      log.log(fmt::format("VanduChat files updated count={} files=[{}] runtime_changed=[{}]", changed.size(),
                          fmt::join(changed, ","), fmt::join(runtimeChanged, ",")));
    }
    if (!autoMode && log.success) log.success(fmt::format("Updated {} VanduChat file(s)", changed.size()));
  }
  try {
    // Runs even when no file changed, since the package may have moved in the meantime. A failure
    // goes to the update log in both modes and does not affect the return value.
    ensureOpenclawSymlink(pluginDir, home);
  } catch (const std::exception& e) {
    if (log.log) log.log(fmt::format("openclaw symlink: {} — truncation detection disabled", e.what()));
  }
  return !runtimeChanged.empty();
}

}  // namespace vandu::chat
