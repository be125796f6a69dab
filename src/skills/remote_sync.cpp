/*
 * Brings the skill folders up to a published release: a JSON manifest lists each skill with its
 * tree hash, and a gzipped tarball carries the files. SyncRemoteSkills calls RemoteSyncer::Sync,
 * which checks the manifest, takes the skills' lock, returns early when disk and record already
 * match, and otherwise downloads, verifies, unpacks and swaps folders one by one. No folder is
 * replaced until the tarball's SHA-256 and the hashes of all staged skills agree with the
 * manifest. Errors are sorted into hardFailError for a release that must not be accepted,
 * LocalFileError for trouble on this machine, and plain soft errors.
 */
#include "skills/remote_sync.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <curl/curl.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>

#include "base/crypto.hpp"
#include "base/fs.hpp"
#include "base/http_get.hpp"
#include "base/json.hpp"
#include "base/text.hpp"
#include "skills/skill_folder.hpp"
#include "skills/skill_tree.hpp"

namespace vandu::skills {

namespace fs = std::filesystem;

// Does not return: code after a call relies on the condition that was just tested.
void hardFail(const std::string& text) { throw hardFailError(text); }

namespace {

using Clock = std::chrono::steady_clock;

// Owns one libcurl URL handle. Pass it by reference, since a copy would clean up the same handle a
// second time.
struct CurlUrl {
  CURLU* h = curl_url();
  ~CurlUrl() { curl_url_cleanup(h); }
  std::string get(CURLUPart part) const {
    char* out = nullptr;
    // A part the URL lacks and a failed call both read as "", so callers cannot tell them apart.
    if (curl_url_get(h, part, &out, 0) != CURLUE_OK || !out) return "";
    std::string s(out);
    curl_free(out);
    return s;
  }
};

void parseInto(CurlUrl& u, const std::string& text) {
  // The flag lets schemes through that libcurl itself cannot fetch, so which schemes are
  // acceptable is decided by the check in Sync. On a fresh handle a text without any scheme is
  // refused.
  CURLUcode rc = curl_url_set(u.h, CURLUPART_URL, text.c_str(), CURLU_NON_SUPPORT_SCHEME);
  if (rc != CURLUE_OK) throw Error(curl_url_strerror(rc));
}


// Skills keep the manifest's order, which is also the order of the results. fetchManifest
// guarantees a non-empty list with valid names and non-empty hashes; the schema number is left for
// Sync to judge.
struct Manifest {
  int64_t schema = 0;
  std::string version, tarball, tarballSHA;
  std::vector<std::pair<std::string, std::string>> skills;  // name, sha256
};

// A budget shared by the requests of one sync.
struct Deadline {
  Clock::time_point end;
  std::chrono::milliseconds perRequest;
  std::chrono::milliseconds next() const {
    // With 3 s left and 10 s per request this gives 3 s; with 20 s left it gives 10 s. A spent
    // budget gives 1 ms instead of zero or a negative time.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now());
    if (left <= std::chrono::milliseconds(0)) left = std::chrono::milliseconds(1);
    return std::min(left, perRequest);
  }
};

// The timeout is fixed when the options are built, so build them right before the request they
// serve.
base::HttpGetOptions getOptions(const Deadline& d) {
  base::HttpGetOptions o;
  o.timeout = d.next();
  o.followRedirects = true;
  o.headers = {"User-Agent: vandu-cli"};
  return o;
}

// Transport errors, a 404 without earlier syncs and other statuses than 200 are soft. A 404 after
// earlier syncs, unreadable JSON and missing or invalid fields are hard.
Manifest fetchManifest(const Deadline& d, const std::string& url, bool hasPriorSyncs, bool httpsOnly) {
  base::HttpGetOptions o = getOptions(d);
  // A manifest asked for over HTTPS is never taken from a redirect to plain HTTP.
  o.httpsOnly = httpsOnly;
  std::string body;
  o.sink = [&](std::string_view chunk) {
    // Bytes past the cap are dropped without an error here; a body cut in the middle of its JSON
    // then fails below as a parse error.
    if (body.size() < kManifestReadCap) body.append(chunk.substr(0, kManifestReadCap - body.size()));
  };
  base::HttpResponse r;
  try {
    r = base::httpGet(url, o);
  } catch (...) {
    wrapError("fetch manifest " + url, std::current_exception());
  }
  if (r.status == 404) {
    if (hasPriorSyncs) {
      hardFail(fmt::format("manifest 404 at {} but skills were previously synced — refusing to fall back to "
                           "embedded; check that the server is serving public/skills/manifest.json",
                           url));
    }
    throw Error(fmt::format("manifest 404 at {} (no prior syncs; falling back to embedded)", url));
  }
  if (r.status != 200) throw Error(fmt::format("manifest HTTP {} at {}", r.status, url));
  nlohmann::json tree;
  try {
    tree = base::parseJSON(body);
    // An array or a bare number is valid JSON but has no members to look up. Thrown inside the
    // try, it becomes the same hard failure as broken JSON.
    if (!tree.is_object()) throw Error("json: cannot unmarshal " + std::string(tree.type_name()) + " into Go value of type embedded.RemoteManifest");
  } catch (const std::exception& e) {
    hardFail(fmt::format("parse manifest at {}: {}", url, e.what()));
  }
  Manifest m;
  try {
    // As a strict decoder reads the record: a present, non-null member of the wrong type fails.
    auto text = [](const nlohmann::json& obj, const char* key) -> std::string {
      auto it = obj.find(key);
      // An absent or null member reads as "" and is left to the checks after parsing, while
      // "version": 3 throws at once.
      if (it == obj.end() || it->is_null()) return "";
      if (!it->is_string()) throw Error(std::string("json: cannot unmarshal ") + it->type_name() + " into field " + key + " of type string");
      return it->get<std::string>();
    };
    if (auto it = tree.find("schema"); it != tree.end() && !it->is_null()) {
      // A value such as 1.0 is a floating-point number in JSON terms here and is refused. An
      // absent schema stays 0, which Sync then rejects because it is not 1.
      if (!it->is_number_integer() && !it->is_number_unsigned()) throw Error("json: cannot unmarshal schema into an integer");
      m.schema = it->get<int64_t>();
    }
    m.version = text(tree, "version");
    m.tarball = text(tree, "tarball");
    m.tarballSHA = text(tree, "tarball_sha256");
    if (auto it = tree.find("skills"); it != tree.end() && !it->is_null()) {
      if (!it->is_array()) throw Error(std::string("json: cannot unmarshal ") + it->type_name() + " into field skills");
      for (const auto& s : *it) {
        if (s.is_null()) {
          // A null entry is kept as a pair of empty strings rather than skipped, so the check
          // below refuses the whole manifest.
          m.skills.emplace_back("", "");
          continue;
        }
        if (!s.is_object()) throw Error(std::string("json: cannot unmarshal ") + s.type_name() + " into a skill entry");
        m.skills.emplace_back(text(s, "name"), text(s, "sha256"));
      }
    }
  } catch (const std::exception& e) {
    hardFail(fmt::format("parse manifest at {}: {}", url, e.what()));
  }
  // The empty list must be refused too: with no skills to compare, the shortcut in Sync would find
  // nothing out of date and report success.
  if (m.version.empty() || m.tarballSHA.empty() || m.skills.empty()) {
    hardFail("manifest missing required fields (version, tarball_sha256, skills)");
  }
  for (const auto& [name, sha] : m.skills) {
    if (name.empty() || sha.empty()) hardFail(fmt::format("manifest entry missing name or sha256: {{Name:{} SHA256:{}}}", name, sha));
  }
  for (const auto& [name, sha] : m.skills) {
    // Refused before any path is built, so one bad name such as "../x" rejects the release as a
    // whole and not halfway through an install.
    if (!isSkillName(name)) {
      hardFail(fmt::format("manifest entry {{Name:{} SHA256:{}}} has an invalid skill name (one path component of "
                           "letters, digits, \".\", \"_\" and \"-\", not starting with \".\")",
                           name, sha));
    }
  }
  return m;
}

// The folder of a manifest skill below `root`. Every loop that turns a manifest name into a path
// goes through here, so a name that is not one path component can never reach the file system.
std::string skillDir(const std::string& root, const std::string& name) {
  if (!isSkillName(name)) hardFail(fmt::format("invalid skill name {} in manifest", base::quote(name)));
  return root + "/" + name;
}

// Runs `step`, a step that writes on this machine; a soft failure of it is marked LocalFileError
// (hard failures pass unchanged).
template <class Step>
void localFail(Step step) {
  try {
    step();
  } catch (const hardFailError&) {
    throw;
  } catch (...) {
    const auto e = std::current_exception();
    // A hard failure can also sit inside an outer error that added text to it; it must keep its
    // kind and not turn into a local one.
    if (findError<hardFailError>(e)) throw;
    throw LocalFileError(errorText(e), e);
  }
}

// Whether a parsed URL's host is the machine itself (localhost, 127.0.0.0/8, ::1).
bool loopbackHost(std::string host) {
  host = base::toLower(host);
  if (host == "localhost" || host == "[::1]" || host == "::1") return true;
  return host.rfind("127.", 0) == 0 && host.find_first_not_of("0123456789.") == std::string::npos;
}

// Thrown by the download's sink to stop the transfer; a type of its own lets the handler tell an
// oversized tarball from a network error.
struct TooBig {};

// Downloads the tarball into the file `tarball` (removed when this returns) and unpacks it into
// `stageDir`.
void downloadAndExtract(const Deadline& d, const std::string& url, const std::string& wantSHA,
                        const std::string& tarball, const std::string& stageDir) {
  const std::string tmpl = tarball;
  // O_EXCL makes the open fail if the path already exists, so nothing is written over or through
  // an existing entry.
  base::UniqueFd fd(::open(tmpl.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!fd.valid()) localFail([&] { base::throwSystemError("open", tmpl, errno); });
  // Declared only after the open succeeded, so a failed open removes nothing; from here on the
  // file goes on every way out, thrown errors included.
  struct Unlink {
    std::string p;
    ~Unlink() { ::unlink(p.c_str()); }
  } unlinkLater{tmpl};

  base::Sha256Stream sha;
  std::uint64_t copied = 0;
  // Remembers that the disk and not the network failed, so the handler below can mark the error as
  // a local one.
  int writeErr = 0;
  base::HttpGetOptions o = getOptions(d);
  o.sink = [&](std::string_view chunk) {
    // One byte past the cap is let in to tell "exactly full" from "too big". With 10 bytes of
    // room, a chunk of 100 is cut to 11 and trips the test below, while a chunk of 10 fits. The
    // subtraction cannot wrap, because passing the cap ends the transfer.
    if (copied + chunk.size() > kTarballCap + 1) chunk = chunk.substr(0, kTarballCap + 1 - copied);
    if (int err = base::writeAll(fd.get(), chunk)) {
      writeErr = err;
      throw base::SystemError("write " + tmpl + ": " + base::errnoText(err), err);
    }
    sha.update(chunk);
    copied += chunk.size();
    if (copied > kTarballCap) throw TooBig{};
  };
  base::HttpResponse r;
  bool tooBig = false;
  try {
    r = base::httpGet(url, o);
  } catch (const TooBig&) {
    tooBig = true;
    // The request threw, so r was never filled in; 200 carries it past the status test to the size
    // failure.
    r.status = 200;
  } catch (...) {
    if (writeErr) localFail([] { wrapError("tarball write", std::current_exception()); });
    wrapError("tarball download", std::current_exception());
  }
  // Tested before the hash: an error page also went through the sink, and it should count as a
  // soft HTTP failure, not as a hard mismatch.
  if (r.status != 200) throw Error(fmt::format("tarball HTTP {}", r.status));
  if (tooBig) hardFail(fmt::format("tarball exceeds {} bytes (compressed cap)", kTarballCap));
  const std::string got = sha.hexDigest();
  // Covers the compressed bytes as received and comes before unpacking, so a tarball other than
  // the one the manifest names is never opened as an archive.
  if (base::toLower(got) != base::toLower(wantSHA)) {
    hardFail(fmt::format("tarball sha256 mismatch: want={} got={}", wantSHA, got));
  }
  localFail([&] { extractTarGz(tmpl, stageDir); });
}

}  // namespace

// Appends to the base's path instead of resolving against it: a base path of "/app/" and
// "/skills/manifest.json" give "/app/skills/manifest.json", where resolveURL would drop "/app".
std::string joinURL(const std::string& base, const std::string& path) {
  CurlUrl u;
  parseInto(u, base);
  std::string p = u.get(CURLUPART_PATH);
  while (!p.empty() && p.back() == '/') p.pop_back();
  std::string rest = path;
  while (!rest.empty() && rest.front() == '/') rest.erase(0, 1);
  const std::string joined = p + "/" + rest;
  if (CURLUcode rc = curl_url_set(u.h, CURLUPART_PATH, joined.c_str(), 0); rc != CURLUE_OK) {
    throw Error(curl_url_strerror(rc));
  }
  return u.get(CURLUPART_URL);
}

std::string resolveURL(const std::string& base, const std::string& ref) {
  CurlUrl u;
  parseInto(u, base);
  if (ref.empty()) return u.get(CURLUPART_URL);
  // The handle already holds the base, so libcurl resolves a relative reference against it. From
  // "/skills/manifest.json", "r.tgz" becomes "/skills/r.tgz" and "/r.tgz" stays at the root; an
  // absolute URL replaces everything, host included.
  CURLUcode rc = curl_url_set(u.h, CURLUPART_URL, ref.c_str(), CURLU_NON_SUPPORT_SCHEME);
  if (rc != CURLUE_OK) throw Error(curl_url_strerror(rc));
  return u.get(CURLUPART_URL);
}

// libarchive's message for the last failure, which may be a NULL pointer.
std::string tarError(struct archive* a) {
  const char* text = archive_error_string(a);
  return text && *text ? text : "damaged or unreadable archive data";
}

// Accepts regular files and folders only. The path check works on text and does not look at the
// disk, so destDir must be the caller's own folder without links in it; refusing link entries
// keeps it that way during unpacking. On failure the part already unpacked stays for the caller to
// drop.
void extractTarGz(const std::string& path, const std::string& destDir) {
  base::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) base::throwSystemError("open", path, errno);
  // Declared after fd so that it is freed first, while the descriptor it reads from is still open.
  std::unique_ptr<struct archive, decltype(&archive_read_free)> a(archive_read_new(), archive_read_free);
  archive_read_support_filter_gzip(a.get());
  archive_read_support_format_tar(a.get());
  if (archive_read_open_fd(a.get(), fd.get(), 65536) != ARCHIVE_OK) {
    throw Error("gzip: " + tarError(a.get()));
  }
  const fs::path stage = fs::path(destDir).lexically_normal();
  const std::string stageText = stage.string();
  std::uint64_t total = 0;
  for (;;) {
    struct archive_entry* e = nullptr;
    int rc = archive_read_next_header(a.get(), &e);
    if (rc == ARCHIVE_EOF) break;
    // A mere warning still delivers a usable entry, so only worse codes stop the unpacking.
    if (rc < ARCHIVE_WARN) throw Error("tar read: " + tarError(a.get()));
    const std::string stored = archive_entry_pathname(e) ? archive_entry_pathname(e) : "";
    std::string name = stored;
    if (name.rfind("./", 0) == 0) name.erase(0, 2);
    // The archive's own root entry, "./" or ".", ends up here, as does an entry without a name.
    if (name.empty() || name == ".") continue;
    // Normalised before the test so that ".." parts are resolved. With a stage of /s/tree,
    // "a/../../x" becomes /s/x and is refused; "../tree-b/f" becomes /s/tree-b/f, which only the
    // slash added to the prefix catches. An absolute name lands below the stage.
    const fs::path target = fs::path(stageText + "/" + name).lexically_normal();
    std::string t = target.string();
    while (t.size() > 1 && t.back() == '/') t.pop_back();
    if (t != stageText && t.rfind(stageText + "/", 0) != 0) hardFail("tar path escapes staging dir: " + stored);
    // Tested ahead of the type, because a hard link can be reported as a regular file.
    if (archive_entry_hardlink(e)) hardFail("tar entry " + name + " is a symlink/hardlink — not allowed in skill bundles");
    const mode_t type = archive_entry_filetype(e);
    if (type == AE_IFREG) {
      // A negative size turns into a huge unsigned number and is caught by the per-file cap.
      const std::uint64_t size = static_cast<std::uint64_t>(archive_entry_size(e));
      if (size > kTarFileCap) {
        hardFail(fmt::format("tar entry {} exceeds per-file cap ({} bytes > {})", name, size, kTarFileCap));
      }
      // Both caps are checked from the header before anything is written. As size is already
      // bounded, the sum cannot overflow.
      if (total + size > kTarTotalCap) hardFail(fmt::format("tar bundle exceeds total decompressed cap ({} bytes)", kTarTotalCap));
      total += size;
      // An archive need not list a folder before the files in it.
      base::ensureDir(base::dirName(t), 0755);
      base::UniqueFd out(::open(t.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644));
      if (!out.valid()) base::throwSystemError("open", t, errno);
      std::uint64_t copied = 0;
      char buf[65536];
      for (;;) {
        la_ssize_t n = archive_read_data(a.get(), buf, sizeof buf);
        if (n < 0) throw Error(fmt::format("tar write {}: {}", name, tarError(a.get())));
        if (n == 0) break;
        if (int err = base::writeAll(out.get(), std::string_view(buf, static_cast<size_t>(n)))) {
          throw Error(fmt::format("tar write {}: {}", name, base::errnoText(err)));
        }
        copied += static_cast<std::uint64_t>(n);
      }
      if (copied < size) throw Error(fmt::format("tar write {}: unexpected EOF", name));
      if (copied != size) hardFail(fmt::format("tar entry {} size mismatch: header={} copied={}", name, size, copied));
    } else if (type == AE_IFLNK) {
      hardFail("tar entry " + name + " is a symlink/hardlink — not allowed in skill bundles");
    } else if (type == AE_IFDIR) {
      base::ensureDir(t, 0755);
    } else {
      // The flag is an int, so the message shows the character's code: a character device prints
      // as 51, not 3.
      int flag = type == AE_IFCHR ? '3' : type == AE_IFBLK ? '4' : type == AE_IFIFO ? '6' : type == AE_IFSOCK ? 0 : 0;
      hardFail(fmt::format("tar entry {} has unsupported type {}", name, flag));
    }
  }
}

// The budget limits the two requests only; waiting for the lock and hashing are not cut short, but
// they use up time the tarball request would have had. When a later folder fails, those already in
// place stay and are listed in the error.
std::vector<SkillSyncResult> RemoteSyncer::Sync(std::chrono::milliseconds budget, const std::string& homeDir,
                                                const std::string& destDir) const {
  std::vector<SkillSyncResult> results;
  auto failWith = [&](std::exception_ptr e) -> void {
    throw SkillSyncError(errorText(e), results, e);
  };
  try {
    if (BaseURL.empty()) throw Error("remote sync: BaseURL is empty (no API URL configured)");
    const Deadline deadline{Clock::now() + budget, RequestTimeout};
    const std::string versionsPath = skillVersionsPath(homeDir);
    skillVersions versions = loadSkillVersions(versionsPath);
    // Read without the lock and used only to judge a 404. The built-in skills sync writes the same
    // record, so its folders count as prior syncs too.
    const bool prior = !versions.skills.empty();
    std::string manifestURL;
    try {
      manifestURL = joinURL(BaseURL, "/skills/manifest.json");
    } catch (const std::exception& e) {
      hardFail(fmt::format("invalid base URL {}: {}", base::quote(BaseURL), e.what()));
    }
    // The release carries scripts the agent runs, and its hashes are only as good as the
    // manifest's transport: HTTPS, or plain HTTP to this machine only. Anything else is a soft
    // failure, so the caller falls back to the skills built into the executable.
    bool https = false;
    {
      CurlUrl u;
      parseInto(u, manifestURL);
      const std::string scheme = base::toLower(u.get(CURLUPART_SCHEME));
      https = scheme == "https";
      if (!https && !(scheme == "http" && loopbackHost(u.get(CURLUPART_HOST)))) {
        throw Error(fmt::format("refusing plain-HTTP skills release from {}", BaseURL));
      }
    }
    Manifest m = fetchManifest(deadline, manifestURL, prior, https);
    if (m.schema != 1) {
      hardFail(fmt::format("manifest schema {} not supported by this CLI (expected 1) — upgrade vandu", m.schema));
    }
    // First change on disk; a refused manifest leaves the skills folder untouched.
    base::ensureDir(destDir, 0755);
    // From here to the last save the sync holds the skills' lock, so the record read now is the
    // one it rewrites; staging folders of a killed sync are swept first.
    const auto lock = lockSync(versionsPath);
    sweepStages(destDir);
    versions = loadSkillVersions(versionsPath);

    // Shortcut: every skill recorded at the release's hash and still that on disk.
    bool current = true;
    for (const auto& [name, sha] : m.skills) {
      auto it = versions.skills.find(name);
      if (it == versions.skills.end() || it->second != sha) {
        current = false;
        break;
      }
      const std::string dir = skillDir(destDir, name);
      std::string local;
      try {
        // The release's files are not downloaded yet, so the fixed list of set-up entries is used
        // here; the full path below derives the list from each skill's files.
        local = hashInstalledSkill(dir, kSetupEntries);
      } catch (...) {
        // Not reported here: the full path hashes the folder again and raises the error with the
        // skill's name.
        current = false;
        break;
      }
      if (local != sha) {
        current = false;
        break;
      }
    }
    if (current) {
      // Recorded as the release's trees (a record an older executable wrote lacks that mark), so
      // that the built-in sync leaves them to this one.
      bool marked = true;
      for (const auto& [name, sha] : m.skills) {
        // A skill without a mark yields "" here, which never equals the non-empty hash, so the
        // record is saved only when a mark was missing or stale.
        if (versions.release[name] != sha) marked = false;
        versions.release[name] = sha;
      }
      if (!marked) {
        localFail([&] {
          try {
            saveSkillVersions(versionsPath, versions);
          } catch (...) {
            wrapError("save skill versions", std::current_exception());
          }
        });
      }
      for (const auto& [name, sha] : m.skills) results.push_back({name, "up-to-date", "", sha, sha});
      return results;
    }

    std::string tarballURL;
    try {
      tarballURL = resolveURL(manifestURL, m.tarball);
    } catch (const std::exception& e) {
      hardFail(fmt::format("manifest.tarball {} is not a valid URL/path: {}", base::quote(m.tarball), e.what()));
    }
    // Everything from here on writes on this machine, under the skills folder: the staging
    // folder holding the tarball and its unpacked tree sits beside the skill folders, so each
    // skill goes in place by a rename on one file system. A failure of this part is a local
    // one (LocalFileError): the release was reached, and the bundle built into the executable is
    // no better a source for it.
    std::optional<StageFolder> stage;
    // Optional, so that it can be built inside the try and still live until Sync ends. The
    // wrapping must happen within this handler, since it reads the exception being handled.
    try {
      stage.emplace(destDir);
    } catch (...) {
      localFail([] { wrapError("staging dir", std::current_exception()); });
    }
    const std::string tree = stage->at("tree");
    localFail([&] { base::ensureDir(tree, 0755); });
    // Not wrapped in localFail as a whole, because a network failure must stay soft; the function
    // marks its own local steps.
    downloadAndExtract(deadline, tarballURL, m.tarballSHA, stage->at("release.tgz"), tree);

    // All skills are verified before the first is put in place, so one bad skill leaves every
    // installed folder as it was. Folders in the tarball that the manifest does not name are never
    // installed.
    localFail([&] {
      for (const auto& [name, sha] : m.skills) {
        const std::string staged = skillDir(tree, name);
        struct stat st {};
        if (::lstat(staged.c_str(), &st) != 0) hardFail(fmt::format("manifest references {} but it's missing from tarball", base::quote(name)));
        std::string got;
        try {
          got = hashOnDiskSkill(staged);
        } catch (...) {
          wrapError("hash staged " + name, std::current_exception());
        }
        // Compared as exact text, unlike the tarball's hash, which is compared case blind.
        if (got != sha) hardFail(fmt::format("hash mismatch for skill {}: manifest={} got={}", name, sha, got));
      }
    });

    // Saved after each folder, not once at the end: a folder replaced but not recorded would look
    // like a local edit to a sync against a later release.
    auto save = [&] {
      try {
        saveSkillVersions(versionsPath, versions);
      } catch (...) {
        wrapError("save skill versions", std::current_exception());
      }
    };
    localFail([&] {
      for (const auto& [name, sha] : m.skills) {
        const std::string dir = skillDir(destDir, name);
        const std::string staged = skillDir(tree, name);
        SourceFiles files;
        try {
          // Must come before the swap below, which moves the staged folder away.
          files = readSourceFiles(staged);
        } catch (...) {
          wrapError("hash staged " + name, std::current_exception());
        }
        const std::vector<std::string> setup = setupEntries(files);
        std::string local;
        try {
          local = hashInstalledSkill(dir, setup);
        } catch (...) {
          wrapError("hash local " + name, std::current_exception());
        }
        auto rec = versions.skills.find(name);
        const std::string recorded = rec == versions.skills.end() ? "" : rec->second;
        FolderReview review;
        // Only a tree that is neither the release's nor the recorded one needs a closer look, to
        // tell a broken install from an edit.
        if (!local.empty() && local != sha && local != recorded) {
          try {
            review = reviewFolder(dir, files, setup);
          } catch (...) {
            wrapError("hash local " + name, std::current_exception());
          }
        }
        // With A recorded and B released: B on disk is up to date, A is updated, no folder is
        // installed, and any other tree is repaired or left as edited. The release mark is set
        // along with the hash so that the built-in sync can leave the folder alone.
        if (local == sha) {
          versions.skills[name] = sha;
          versions.release[name] = sha;
          save();
          results.push_back({name, "up-to-date", "", sha, local});
        } else if (local.empty() || (local != recorded && review.repair)) {
          // Missing, or a broken or cut-short install an older sync left: installed whole, the
          // old folder kept aside when it holds anything of its own.
          std::string kept;
          try {
            if (local.empty()) putFolder(staged, dir);
            else kept = replaceFolder(*stage, staged, dir, setup, review.ownFiles);
          } catch (...) {
            wrapError("install " + name, std::current_exception());
          }
          versions.skills[name] = sha;
          versions.release[name] = sha;
          save();
          results.push_back({name, "installed", "", sha, local, kept});
        } else if (local == recorded) {
          try {
            replaceFolder(*stage, staged, dir, setup, false);  // the old tree goes with the staging folder
          } catch (...) {
            wrapError("update " + name, std::current_exception());
          }
          versions.skills[name] = sha;
          versions.release[name] = sha;
          save();
          results.push_back({name, "updated", recorded, sha, local});
        } else {
          // The record stays as it was, so a folder put back to its recorded tree is updated again
          // by a later sync.
          results.push_back({name, "skipped-locally-edited", recorded, sha, local});
        }
      }
    });
    // Recorded skills that the manifest no longer names are not visited here; their folders and
    // records stay.
    return results;
  } catch (...) {
    failWith(std::current_exception());
  }
  // failWith always throws, but its return type is void, so the function still needs a return at
  // its end.
  return results;
}

// Runs one sync with the request timeout RemoteSyncer has by default.
std::vector<SkillSyncResult> SyncRemoteSkills(std::chrono::milliseconds budget, const std::string& baseURL,
                                              const std::string& homeDir, const std::string& destDir) {
  RemoteSyncer s;
  s.BaseURL = baseURL;
  return s.Sync(budget, homeDir, destDir);
}

}  // namespace vandu::skills
