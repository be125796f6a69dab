/*
 * Brings the machine in line with the optional parts of a claim manifest. applyV2Sections goes
 * through a fixed table of appliers and stops at the first that throws; what earlier ones wrote
 * stays. Three appliers edit openclaw.json through mergeJSONSubtree, whose mutator reports whether
 * the tree must be written, while the others compare a file with its wanted content, or a marker
 * with a hash, before writing. That makes a repeated claim with the same sections report no
 * change. The bundle applier also downloads, checks and unpacks an archive, and writes its marker
 * last.
 */
#include "lifecycle/claim_sections.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <exception>
#include <filesystem>
#include <memory>
#include <optional>

#include <nlohmann/json.hpp>

#include "base/crypto.hpp"
#include "base/fs.hpp"
#include "base/http_get.hpp"
#include "base/json.hpp"
#include "base/json_tree.hpp"
#include "base/proc.hpp"
#include "base/float_text.hpp"
#include "base/text.hpp"
#include "base/url.hpp"
#include "host/systemd.hpp"
#include "identity/files.hpp"
#include "identity/home.hpp"
#include "lifecycle/patterns.hpp"
#include "openclaw/config_file.hpp"

namespace vandu::lifecycle {

namespace {

using nlohmann::json;

// The longest a bundle download may take as a whole.
constexpr std::chrono::minutes kBundleDownloadTimeout{15};

using openclaw::openclawJsonPath;

// The object under `key` of `parent`, made (silently: not a change) when missing or not an
// object.
json& containerOf(json& parent, const char* key) {
  // Indexing adds a null under a missing key, so a missing slot and one of the wrong type meet the
  // same test. Whatever stood in a slot that is not an object is lost. The returned reference
  // points into the tree, so edits through it change the tree itself.
  json& slot = parent[key];
  if (!slot.is_object()) slot = json::object();
  return slot;
}

// Sets the boolean `key` when it differs from the current one (missing or not a boolean counts
// as false).
bool setBool(json& obj, const char* key, bool value) {
  // Asking for false where the key is missing therefore writes nothing and is no change; the key
  // stays absent. Asking for true there sets it.
  if (base::boolAt(obj, key).value_or(false) == value) return false;
  obj[key] = value;
  return true;
}

// Sets the text `key` to a non-empty `value` when it differs from the current text (missing or
// not a string counts as empty).
bool setNonEmptyText(json& obj, const char* key, const std::string& value) {
  // An empty value means "not given": it never clears a text that is already in the file.
  if (value.empty() || base::textOrEmpty(obj, key) == value) return false;
  obj[key] = value;
  return true;
}

// Go's %v of a value read from JSON.
std::string defaultText(const json& v) {
  // Strings come out without quotes, which is what lets the text "1" match the number 1 in
  // slicesEqual.
  if (v.is_string()) return v.get<std::string>();
  if (v.is_boolean()) return v.get<bool>() ? "true" : "false";
  if (v.is_null()) return std::string(base::kNilText);
  if (auto number = base::jsonNumberValue(v)) return base::formatFloatV(*number);
  std::string out;
  if (v.is_array()) {
    out = "[";
    bool first = true;
    for (const auto& e : v) {
      if (!first) out += ' ';
      first = false;
      out += defaultText(e);
    }
    return out + "]";
  }
  // Members come in the key order of the JSON object, which is sorted, so the order in the file
  // does not matter: {"b":"x","a":true} gives map[a:true b:x].
  out = "map[";
  bool first = true;
  for (const auto& [k, e] : v.items()) {
    if (!first) out += ' ';
    first = false;
    out += k + ":" + defaultText(e);
  }
  return out + "]";
}

// The mode is written in three places, but the allowlist only under "*"; the entry for "main"
// carries the mode alone. An entry's source is left out when empty, so the text compared by
// applyExecApprovals depends on the section alone.
std::string execApprovalsDocument(const ExecApprovalsSection& section) {
  const std::string& mode = section.SecurityMode;
  json shared = {{"security", mode}};
  if (!section.Allowlist.empty()) {
    json list = json::array();
    for (const auto& entry : section.Allowlist) {
      json item = {{"pattern", entry.Pattern}};
      if (!entry.Source.empty()) item["source"] = entry.Source;
      list.push_back(std::move(item));
    }
    shared["allowlist"] = std::move(list);
  }
  // The JSON library turns a braced list into an object when each element is a pair that starts
  // with a string. Adding an element of another shape at one of these levels would turn that level
  // into an array.
  json doc = {
      {"version", 1},
      {"defaults", {{"security", mode}}},
      {"agents", {{"*", std::move(shared)}, {"main", {{"security", mode}}}}},
  };
  return base::toJSONText(doc, base::JsonStyle{.indent = true}) + "\n";
}

// Writes `content` (mode `mode`, its folder made with `dirMode`) unless the file holds exactly
// that already. True when written.
bool writeWhenDifferent(const std::string& path, const std::string& content, mode_t mode, mode_t dirMode) {
  // A missing file differs from every content, even an empty one, and so gets written. A file with
  // equal bytes is left wholly alone, which means its mode is not adjusted either.
  if (base::tryReadFile(path) == content) return false;
  base::ensureDir(base::dirName(path), dirMode);
  base::atomicWrite(path, content, mode);
  return true;
}

}  // namespace

bool applyV2Sections(const ClaimManifest& m, const SectionEnv& env) {
  struct Handler {
    const char* name;
    bool skip;
    std::function<bool()> fn;
  };
  const std::string& home = env.home;
  // The lambdas dereference their section only when called, and the skip flag keeps an absent
  // section's lambda from being called. They hold references to m, home and env, so the table must
  // not outlive this call.
  const Handler handlers[] = {
      {"section_exec_approvals", !m.ExecApprovals, [&] { return applyExecApprovals(*m.ExecApprovals, home); }},
      {"section_telegram", !m.Telegram, [&] { return applyTelegram(*m.Telegram, home); }},
      {"section_vandu_ai", !m.VanduAI, [&] { return applyVanduAI(*m.VanduAI, home); }},
      {"section_transcription", !m.Transcription, [&] { return applyTranscription(*m.Transcription, home); }},
      {"section_dev_idp", !m.DevIDPDropIn, [&] { return applyDevIDP(*m.DevIDPDropIn, home); }},
      {"section_workspace", !m.Workspace, [&] { return applyWorkspace(*m.Workspace, home); }},
      {"section_bundle", !m.Bundle, [&] { return applyBundle(*m.Bundle, home, env.apiBaseURL); }},
  };
  bool anyChanged = false;
  for (const auto& h : handlers) {
    if (h.skip) continue;
    bool changed = false;
    try {
      changed = env.timedStep ? env.timedStep(h.name, h.fn) : h.fn();
    } catch (...) {
      // anyChanged covers only the sections before the failing one. If Telegram changed the file
      // and the model section then throws, the error carries true, and the caller can still act on
      // the Telegram change.
      throw SectionsError(errorText(std::current_exception()), std::current_exception(), anyChanged);
    }
    if (changed) {
      anyChanged = true;
      if (env.logEvent) env.logEvent("section_changed", h.name);
    }
  }
  return anyChanged;
}

// The comparison comes before the folder and the lock are touched, so an unchanged policy costs
// one read. The document is built from the section alone and replaces the file whole; nothing read
// before the lock is carried into the write.
bool applyExecApprovals(const ExecApprovalsSection& section, const std::string& home) {
  const std::string dir = home + "/.openclaw";
  const std::string path = dir + "/exec-approvals.json";
  const std::string content = execApprovalsDocument(section);
  if (base::tryReadFile(path) == content) return false;
  base::ensureDir(dir, 0700);
  // OpenClaw does not take this lock; it keeps this program's own writers of the file apart.
  base::FileLock lock = base::FileLock::forFile(path);
  base::atomicWrite(path, content, 0600);
  return true;
}

bool applyTelegram(const TelegramSection& section, const std::string& home) {
  return mergeJSONSubtree(openclawJsonPath(home), [&](json& tree) {
    json& telegram = containerOf(containerOf(tree, "channels"), "telegram");
    bool changed = setBool(telegram, "enabled", section.Enabled);
    // The setter stands on the left of || on purpose: with changed first, a change already made
    // would short-circuit the expression and the remaining fields would never be set.
    changed = setNonEmptyText(telegram, "bot_token", section.BotToken) || changed;
    changed = setNonEmptyText(telegram, "bot_id", section.BotID) || changed;
    return changed;
  });
}

bool applyVanduAI(const VanduAISection& section, const std::string& home) {
  if (section.ModelOverrides.empty()) return false;
  const auto override = [&](const char* key) {
    // A missing override and an empty one both become an empty string, and both leave the setting
    // in the file as it is.
    auto it = section.ModelOverrides.find(key);
    return it == section.ModelOverrides.end() ? std::string() : it->second;
  };
  return mergeJSONSubtree(openclawJsonPath(home), [&](json& tree) {
    json& defaults = containerOf(containerOf(tree, "agents"), "defaults");
    json& model = containerOf(defaults, "model");
    bool changed = setNonEmptyText(model, "primary", override("primary"));
    if (const std::string fallback = override("fallback"); !fallback.empty()) {
      // The fallback replaces the whole list. With fallback "a", a current ["a"] is no change,
      // while ["a","b"] or a plain string "a" is replaced by ["a"].
      const json wanted = json::array({fallback});
      const json* current = base::jsonMember(model, "fallbacks");
      if (!current || !slicesEqual(*current, wanted)) {
        model["fallbacks"] = wanted;
        changed = true;
      }
    }
    // The subagents container is asked for only inside this test, so the tree does not gain an
    // empty one when no such override was given.
    if (const std::string subAgent = override("sub_agent"); !subAgent.empty()) {
      changed = setNonEmptyText(containerOf(defaults, "subagents"), "model", subAgent) || changed;
    }
    return changed;
  });
}

bool applyTranscription(const TranscriptionSection& section, const std::string& home) {
  return mergeJSONSubtree(openclawJsonPath(home), [&](json& tree) {
    json& transcription = containerOf(tree, "transcription");
    bool changed = setBool(transcription, "enabled", section.Enabled);
    // A section without a key can still switch transcription on or off; the stored key then stays.
    changed = setNonEmptyText(transcription, "deepgram_key", section.DeepgramKey) || changed;
    return changed;
  });
}

bool applyDevIDP(const DevIDPSection& section, const std::string& home) {
  // A disabled section only skips the write; a drop-in from an earlier claim stays in place.
  if (!section.Enabled || section.APIBaseURL.empty()) return false;
  // The URL lands in a unit file: anything but an absolute http(s) address in one piece (a line
  // break would add a directive such as ExecStartPre=) refuses the section.
  const std::string& url = section.APIBaseURL;
  const std::string scheme = base::urlScheme(url);
  bool clean = !base::urlHostPort(url).empty() && (scheme == "http" || scheme == "https");
  // The character is taken as unsigned because a signed one would make bytes from 0x80 up
  // negative, and they would fail the test below as if they were control characters. The test
  // refuses 0 to 32, which includes line breaks and the space, and 127.
  for (unsigned char c : url) {
    if (c <= ' ' || c == 0x7f) clean = false;
  }
  if (!clean) {
    throw Error("dev_idp_drop_in: api_base_url must be an absolute http(s) URL without spaces or control characters: " +
                base::quote(url));
  }
  const std::string path = home + "/.config/systemd/user/vandu-api.service.d/dev-idp.conf";
  return writeWhenDifferent(path, "[Service]\n" + host::unitEnvironmentLine("VANDU_IDP_BASE", url) + "\n", 0644, 0755);
}

bool applyWorkspace(const WorkspaceSection& section, const std::string& home) {
  if (section.UserMD.empty()) return false;
  return writeWhenDifferent(home + "/.openclaw/workspace/USER.md", section.UserMD, 0644, 0755);
}

bool isValidBundleSlug(std::string_view slug) { return bundleSlugRe().matches(slug); }

// The slug is checked before any path is built from it. The marker is compared first and written
// last, so a run that fails in between leaves no matching marker behind and the next claim goes
// through the steps again.
bool applyBundle(const BundleSection& section, const std::string& home, const std::string& apiBaseURL) {
  if (section.Slug.empty()) return false;
  // The slug names a folder: nothing that could leave the bundles folder is accepted.
  if (!isValidBundleSlug(section.Slug)) throw Error("invalid bundle slug " + base::quote(section.Slug));
  const std::string bundleDir = identity::vanduPath(home, "bundles/" + section.Slug);
  const std::string marker = bundleDir + "/.installed";
  // The marker is trimmed because it is written with a final newline. When the section gives no
  // hash, the marker holds just that newline, which trims to an equal empty text, and the next
  // claim changes nothing.
  if (auto current = base::tryReadFile(marker); current && base::trimSpace(*current) == section.TarballSHA256) {
    return false;
  }

  std::error_code ec;
  if (!std::filesystem::exists(bundleDir, ec) && !section.TarballURL.empty()) {
    try {
      downloadAndExtractBundle(section, bundleDir, home, apiBaseURL);
    } catch (...) {
      // A folder left by a failed download would stop every later claim from trying again.
      std::filesystem::remove_all(bundleDir, ec);
      // The cleanup above reports through ec instead of throwing, so the error that goes on is the
      // one from the download.
      throw;
    }
  }

  // These folders are made here as well because the download, which makes them itself, may have
  // been skipped.
  identity::ensureVanduDir(home);
  base::ensureDir(bundleDir, 0755);
  base::UniqueFd fd(::open(marker.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
  // errno is read at once after a failed open. After a failed write the close below is skipped,
  // and fd closes the file when it goes out of scope.
  int err = fd.valid() ? base::writeAll(fd.get(), section.TarballSHA256 + "\n") : errno;
  if (!err && ::close(fd.release()) != 0) err = errno;
  if (err) base::throwSystemError("write", marker, err);
  return true;
}

void downloadAndExtractBundle(const BundleSection& section, const std::string& bundleDir, const std::string& home,
                              const std::string& apiBaseURL) {
  const std::string& url = section.TarballURL;
  if (base::urlScheme(url) != "https") throw Error("bundle " + section.Slug + ": tarball_url must be an https URL");
  identity::ensureVanduDir(home);
  base::ensureDir(bundleDir, 0755);

  base::HttpGetOptions options;
  options.timeout = kBundleDownloadTimeout;
  options.followRedirects = true;
  options.httpsOnly = true;
  // The instance's key goes only to the service itself, never to another host.
  const std::string apiHost = base::urlHostPort(apiBaseURL);
  // Without the test for an empty host, two addresses that yield no host would compare equal and
  // the key would be added.
  if (!apiHost.empty() && base::urlHostPort(url) == apiHost) {
    std::string key;
    try {
      key = std::string(base::trimSpace(identity::readIdentityFileBytesAt(home, identity::kAPIKeyFile)));
    } catch (...) {
      wrapError("read api-key", std::current_exception());
    }
    options.headers.push_back("Authorization: Bearer " + key);
  }

  const std::string staged = bundleDir + "/.staged.tgz";
  // Declared before the output descriptor, so it is destroyed after it and the file is already
  // closed when it is unlinked. It also runs after a successful extraction, which keeps the
  // archive from staying among the unpacked files.
  struct RemoveStaged {
    const std::string& path;
    ~RemoveStaged() { ::unlink(path.c_str()); }
  } removeStaged{staged};

  base::UniqueFd out(::open(staged.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644));
  if (!out.valid()) base::throwSystemError("open", staged, errno);
  base::Sha256Stream digest;
  // Each chunk is hashed and written as it arrives, so the digest covers the bytes handed to the
  // file without a second read and the archive need not be held in memory.
  options.sink = [&](std::string_view chunk) {
    digest.update(chunk);
    if (int err = base::writeAll(out.get(), chunk)) base::throwSystemError("write", staged, err);
  };
  base::HttpResponse response;
  try {
    response = base::httpGet(url, options);
  } catch (...) {
    wrapError("download " + url, std::current_exception());
  }
  if (response.status != 200) throw Error("download " + url + ": HTTP " + std::to_string(response.status));
  if (!section.TarballSHA256.empty() && digest.hexDigest() != section.TarballSHA256) {
    throw Error("bundle " + section.Slug + " sha256 mismatch");
  }
  // The file is closed before the archive is read back by path, and a write error that shows up
  // only at close still stops the extraction.
  if (::close(out.release()) != 0) base::throwSystemError("write", staged, errno);

  // A small archive can unpack to a disk-filling size: the headers are summed first.
  if (tarGzUnpackedSize(staged, kBundleUnpackedCap) > kBundleUnpackedCap) {
    throw Error("bundle " + section.Slug + " unpacks to more than " + std::to_string(kBundleUnpackedCap) + " bytes");
  }
  base::RunOptions tarOptions;
  tarOptions.combineOutput = true;
  // Stripping one component drops the archive's top folder: kit/docs/a.md lands as docs/a.md in
  // the bundle folder. Error output is combined with normal output so that tar's own message
  // reaches the exception text.
  auto tar = base::run({"tar", "xzf", staged, "-C", bundleDir, "--strip-components=1"}, tarOptions);
  if (!tar.ok()) {
    throw Error("extract bundle " + section.Slug + ": " + tar.statusText() + " (" +
                std::string(base::trimSpace(tar.out)) + ")");
  }
}

std::uint64_t tarGzUnpackedSize(const std::string& path, std::uint64_t cap) {
  std::unique_ptr<struct archive, decltype(&archive_read_free)> a(archive_read_new(), archive_read_free);
  archive_read_support_filter_gzip(a.get());
  archive_read_support_format_tar(a.get());
  if (archive_read_open_filename(a.get(), path.c_str(), 65536) != ARCHIVE_OK) {
    throw Error("read bundle archive: " + std::string(archive_error_string(a.get())));
  }
  std::uint64_t total = 0;
  for (;;) {
    struct archive_entry* e = nullptr;
    int rc = archive_read_next_header(a.get(), &e);
    if (rc == ARCHIVE_EOF) break;
    // Codes below ARCHIVE_WARN are failures; an entry that comes with a mere warning is still
    // counted.
    if (rc < ARCHIVE_WARN) throw Error("read bundle archive: " + std::string(archive_error_string(a.get())));
    const la_int64_t size = archive_entry_size(e);
    // A negative size is skipped, as the cast would turn it into a huge number.
    if (size > 0) total += static_cast<std::uint64_t>(size);
    // Tested after each entry, so the sum cannot wrap: at most 2^30 carried over plus one signed
    // 64-bit size stays below 2^64. With a cap of 100, entries of 60 and 50 return 110 without
    // reading further.
    if (total > cap) break;
  }
  return total;
}

bool mergeJSONSubtree(const std::string& path, const std::function<bool(json& tree)>& mutator) {
  return openclaw::editOpenclawJsonTree(path, path, mutator);
}

bool slicesEqual(const json& a, const json& b) {
  // Equal length is settled first, so the loop can index both lists. Order counts: ["a","b"]
  // differs from ["b","a"].
  if (!a.is_array() || !b.is_array() || a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (defaultText(a[i]) != defaultText(b[i])) return false;
  }
  return true;
}

}  // namespace vandu::lifecycle
