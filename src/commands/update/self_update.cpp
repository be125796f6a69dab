// The self-update of the executable: the version query, the download over HTTPS and the swap by
// one rename beside the resolved target, so a starting process sees the old file or the new one
// whole and a symbolic link to the executable stays in place.
#include <elf.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <climits>
#include <cstdlib>
#include <memory>

#include "api/client.hpp"
#include "api/instance_sync.hpp"
#include "auth/credentials.hpp"
#include "base/fs.hpp"
#include "base/http_get.hpp"
#include "base/io.hpp"
#include "base/json.hpp"
#include "base/proc.hpp"
#include "base/url.hpp"
#include "buildinfo.hpp"
#include "commands/update/update.hpp"
#include "commands/workspace_notice.hpp"
#include "commands/workspace_versions.hpp"
#include "output/output.hpp"
#include "version/compare.hpp"

namespace vandu::commands {

namespace {

// The download's own time limit: a whole executable over a slow link.
constexpr std::chrono::minutes kDownloadTimeout{10};

api::VersionResponse askVersion(const std::string& baseURL, const std::string& key) {
  api::Client client(baseURL, key);
  client.ProfileName = "default";
  return client.GetVersion();
}

// The bytes must be a whole 64-bit little-endian x86-64 ELF executable before they replace the
// tool: a truncated body or an error page served with 200 would otherwise brick every later run.
void checkExecutable(const std::string& bytes) {
  if (bytes.size() < sizeof(Elf64_Ehdr) || bytes.compare(0, SELFMAG, ELFMAG) != 0) {
    throw Error("downloaded file is not an ELF executable");
  }
  Elf64_Ehdr h;
  std::memcpy(&h, bytes.data(), sizeof h);
  if (h.e_ident[EI_CLASS] != ELFCLASS64 || h.e_ident[EI_DATA] != ELFDATA2LSB || h.e_machine != EM_X86_64 ||
      (h.e_type != ET_EXEC && h.e_type != ET_DYN)) {
    throw Error("downloaded file is not an x86-64 Linux executable");
  }
}

}  // namespace

std::string selfUpdateAssetName() { return fmt::format("vandu-{}-{}", "linux", "amd64"); }

void selfUpdate(bool autoMode, const UpdateEnv& env) {
  const std::string running = env.version.empty() ? std::string(buildinfo::Version) : env.version;
  const std::string baseURL = auth::LoadAPIURL();
  std::string key;
  try {
    key = auth::LoadAPIKey();
  } catch (const std::exception&) {
    key.clear();
  }

  std::optional<api::VersionResponse> answer;
  if (!key.empty()) {
    try {
      answer = askVersion(baseURL, key);
    } catch (const std::exception&) {
      answer.reset();  // asked again without the key below
    }
  }
  if (!answer) {
    try {
      answer = askVersion(baseURL, "");
    } catch (...) {
      wrapError("failed to check for updates", std::current_exception());
    }
  }
  const std::string latest = answer->CLIVersion;
  if (latest.empty()) {
    if (!autoMode) output::Warn("Server does not report CLI version. Cannot check for updates.");
    return;
  }
  if (running == "dev") {
    if (!autoMode) output::Warn("Running a dev build — use ldflags to set version, or download a release binary.");
    return;
  }
  if (!version::IsNewer(latest, running)) {
    if (!autoMode) output::Success(fmt::format("Already up to date ({})", running));
    return;
  }
  auto& out = output::io().out();
  if (!autoMode) {
    out << fmt::format("Current: {}\n", running) << fmt::format("Latest:  {}\n", latest) << "Downloading update...\n";
    out.flush();
  }

  if (base::urlScheme(baseURL) != "https") {
    throw Error("refusing to download the executable over " +
                (base::urlScheme(baseURL).empty() ? std::string("a non-HTTPS URL") : base::urlScheme(baseURL)) +
                ": updates are downloaded only over HTTPS");
  }
  const std::string asset = selfUpdateAssetName();
  std::string base = baseURL;
  while (!base.empty() && base.back() == '/') base.pop_back();
  const std::string url = fmt::format("{}/cli/{}", base, asset);
  base::HttpResponse r;
  try {
    r = base::httpGet(url, {.timeout = kDownloadTimeout, .followRedirects = true, .httpsOnly = true});
  } catch (...) {
    wrapError("download failed", std::current_exception());
  }
  if (r.status != 200) throw Error(fmt::format("download failed: HTTP {} (binary {} may not be available)", r.status, asset));

  std::string installed = latest;
  if (r.hasHeader("X-CLI-Version")) {
    const std::string served = r.header("X-CLI-Version");
    if (served != latest) {
      if (!version::IsNewer(served, running)) {
        if (!autoMode) {
          output::Warn(fmt::format("Server advertised {} but served {} (already installed) — release may not be "
                                   "published yet",
                                   latest, served));
        }
        return;
      }
      if (!autoMode) {
        out << fmt::format("Note: latest release is {} (advertised {}) — installing available version\n", served,
                           latest);
        out.flush();
      }
      installed = served;
    }
  }

  std::string exe = env.executable;
  if (exe.empty()) {
    try {
      exe = base::selfExecutable();
    } catch (...) {
      wrapError("cannot determine executable path", std::current_exception());
    }
  }
  std::string target;
  {
    char buf[PATH_MAX];
    if (!::realpath(exe.c_str(), buf)) {
      try {
        base::throwSystemError("lstat", exe, errno);
      } catch (...) {
        wrapError("cannot resolve executable path", std::current_exception());
      }
    }
    target = buf;
  }
  try {
    checkExecutable(r.body);
  } catch (...) {
    wrapError("download failed", std::current_exception());
  }

  // The temporary file is made exclusively beside the target: a file or link planted at that
  // name is never followed or written through.
  const std::string tmp = target + ".tmp";
  ::unlink(tmp.c_str());
  base::UniqueFd fd(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0755));
  if (!fd.valid()) {
    try {
      base::throwSystemError("open", tmp, errno);
    } catch (...) {
      wrapError("cannot create temp file", std::current_exception());
    }
  }
  int err = base::writeAll(fd.get(), r.body);
  if (err == 0 && ::fchmod(fd.get(), 0755) != 0) err = errno;
  if (err == 0 && ::fsync(fd.get()) != 0) err = errno;
  if (err == 0 && ::close(fd.release()) != 0) err = errno;
  if (err != 0) {
    ::unlink(tmp.c_str());
    try {
      base::throwSystemError("write", tmp, err);
    } catch (...) {
      wrapError("download write failed", std::current_exception());
    }
  }
  if (::rename(tmp.c_str(), target.c_str()) != 0) {
    const int e = errno;
    ::unlink(tmp.c_str());
    try {
      throw base::SystemError(fmt::format("rename {} {}: {}", tmp, target, base::errnoText(e)), e);
    } catch (...) {
      wrapError("cannot replace binary", std::current_exception());
    }
  }
  if (!autoMode) {
    output::Success(fmt::format("Updated to {}", installed));
    checkWorkspaceAfterUpdate(baseURL);
  }
}

void checkWorkspaceAfterUpdate(const std::string& apiURL) {
  std::string key;
  try {
    key = auth::LoadAPIKey();
  } catch (const std::exception&) {
    return;
  }
  if (key.empty()) return;
  api::WorkspaceUpdatesResponse updates;
  try {
    api::Client client(apiURL, key);
    client.ProfileName = "default";
    updates = api::GetWorkspaceUpdates(client);
  } catch (const std::exception&) {
    return;
  }
  std::vector<workspaceTemplate> files;
  if (updates.Files) {
    for (const auto& f : *updates.Files) files.push_back({f.Name, f.Version});
  }
  const int count = countPendingTemplates(files, loadWorkspaceVersions());
  saveWorkspaceCheckCache(count);
  if (count > 0) {
    auto& err = output::io().err();
    err << fmt::format("\n🔔 {} workspace file(s) have updates available. Run `vandu workspace update` to review.\n",
                       count);
    err.flush();
  }
}

}  // namespace vandu::commands
