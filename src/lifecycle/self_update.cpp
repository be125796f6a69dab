// The self-update of the executable: the version query, the download over HTTPS, the checks of the
// new file (a body shorter than its declared length is refused by the transfer itself; an x86-64
// executable; a run of `version` that names the served version) and the swap by one rename beside
// the resolved target, so a starting process sees the old file or the new one whole and a symbolic
// link to the executable stays in place. One update runs at a time, under a lock beside the
// executable.
#include "lifecycle/self_update.hpp"

#include <elf.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>

#include "api/client.hpp"
#include "auth/credentials.hpp"
#include "base/error.hpp"
#include "base/fs.hpp"
#include "base/http_get.hpp"
#include "base/proc.hpp"
#include "base/text.hpp"
#include "base/url.hpp"
#include "version/compare.hpp"

namespace vandu::lifecycle {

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

// The new executable runs once from its temporary path, with a clean environment (no key, so it
// asks nothing of the service) and a time limit; it must name the version it was served as.
void checkRunsAsVersion(const std::string& path, const std::string& version) {
  char folder[] = "/tmp/vandu-update-check-XXXXXX";
  if (!::mkdtemp(folder)) base::throwSystemError("mkdtemp", folder, errno);
  struct RemoveFolder {
    std::string path;
    ~RemoveFolder() {
      std::error_code ec;
      std::filesystem::remove_all(path, ec);
    }
  } cleanup{folder};
  base::RunOptions o;
  o.clearEnv = true;
  o.env = {{"HOME", folder}, {"PATH", "/usr/local/bin:/usr/bin:/bin"}, {"NO_COLOR", "1"}};
  o.combineOutput = true;
  o.timeout = std::chrono::seconds(30);
  base::RunResult r;
  try {
    r = base::run({path, "version"}, o);
  } catch (...) {
    wrapError("new executable does not run", std::current_exception());
  }
  if (!r.ok()) {
    throw Error(fmt::format("new executable does not run ({}): {}", r.statusText(), base::trimSpace(r.out)));
  }
  std::string_view first = base::trimSpace(r.out);
  first = first.substr(0, first.find('\n'));
  for (std::string_view rest = first; !rest.empty();) {
    const std::size_t space = rest.find(' ');
    const std::string_view word = rest.substr(0, space);
    if (word == version || (word.size() == version.size() + 1 && word[0] == 'v' && word.substr(1) == version)) return;
    if (space == std::string_view::npos) break;
    rest.remove_prefix(space + 1);
  }
  throw Error(fmt::format("new executable reports {} instead of {}", base::quote(std::string(first)), version));
}

}  // namespace

std::string selfUpdateAssetName() { return fmt::format("vandu-{}-{}", "linux", "amd64"); }

SelfUpdateResult selfUpdate(const SelfUpdateParams& params, const SelfUpdateProgressFunc& progress) {
  SelfUpdateResult result;
  const std::string& running = params.running;
  result.Running = running;
  const std::string baseURL = auth::LoadAPIURL();
  result.APIURL = baseURL;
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
  result.Latest = latest;
  if (latest.empty()) {
    result.Outcome = SelfUpdateOutcome::NoVersionReported;
    return result;
  }
  if (running == "dev") {
    result.Outcome = SelfUpdateOutcome::DevBuild;
    return result;
  }
  if (!version::IsNewer(latest, running)) {
    result.Outcome = SelfUpdateOutcome::UpToDate;
    return result;
  }
  if (progress) progress({SelfUpdateProgress::Downloading, running, latest, ""});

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
      result.Served = served;
      if (!version::IsNewer(served, running)) {
        result.Outcome = SelfUpdateOutcome::ServedNotNewer;
        return result;
      }
      if (progress) progress({SelfUpdateProgress::InstallingServed, running, latest, served});
      installed = served;
    }
  }

  std::string exe = params.executable;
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

  // One self-update at a time (the nightly run and magic-fix may start one together): the lock is
  // a side file beside the executable, held from the write to the swap.
  std::optional<base::FileLock> lock;
  try {
    lock.emplace(base::FileLock::forFile(target));
  } catch (...) {
    wrapError("cannot lock the executable for the update", std::current_exception());
  }
  // The new file waits under a name of its own beside the target (made exclusively, so nothing
  // planted there is followed) and replaces it by one rename only after it ran as the served
  // version; on any failure it is removed and the old file stays.
  std::optional<base::StagedFile> staged;
  try {
    staged.emplace(target, r.body, 0755, base::WriteOptions{.keepExistingMode = false, .fsync = true});
  } catch (...) {
    wrapError("download write failed", std::current_exception());
  }
  (void)::chmod(staged->tempPath().c_str(), 0755);  // whatever the umask: the tool stays runnable by all
  try {
    checkRunsAsVersion(staged->tempPath(), installed);
  } catch (...) {
    wrapError("download failed", std::current_exception());
  }
  try {
    staged->commit();
  } catch (...) {
    wrapError("cannot replace binary", std::current_exception());
  }
  lock.reset();
  result.Outcome = SelfUpdateOutcome::Updated;
  result.Installed = installed;
  return result;
}

}  // namespace vandu::lifecycle
