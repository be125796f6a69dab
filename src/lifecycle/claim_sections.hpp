// The optional sections of a claim manifest, applied after the merge into openclaw.json: the
// command-approval policy, the Telegram channel, model choices, transcription, a development
// identity provider for the dashboard service, the agent's USER.md and a starter kit. Each
// present section is applied by its own function, which writes only when something differs and
// reports whether it changed anything.
#pragma once

#include <functional>
#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "base/error.hpp"
#include "lifecycle/claim_manifest.hpp"

namespace vandu::lifecycle {

// Runs `action` as the claim's timed step `name` and returns what the action returned; an
// exception of the action passes through.
using TimedStep = std::function<bool(const std::string& name, const std::function<bool()>& action)>;

// Records a claim event with its `name` field ("section_changed").
using SectionEventLog = std::function<void(const std::string& event, const std::string& name)>;

struct SectionEnv {
  std::string home;
  // The service's API base URL. The bundle download sends the instance's key only to this host.
  std::string apiBaseURL;
  SectionEventLog logEvent;  // may be empty
  TimedStep timedStep;       // may be empty: the appliers then run untimed
};

// The first section that failed; the error text is the section's own, `anyChanged` tells
// whether a section before it changed something (its writes stay).
class SectionsError : public Error {
 public:
  SectionsError(const std::string& message, std::exception_ptr cause, bool anyChanged)
      : Error(message, std::move(cause)), anyChanged_(anyChanged) {}
  bool anyChanged() const noexcept { return anyChanged_; }

 private:
  bool anyChanged_;
};

// Runs the applier of every present section, in this order, as the timed steps
// "section_exec_approvals", "section_telegram", "section_vandu_ai", "section_transcription",
// "section_dev_idp", "section_workspace", "section_bundle"; logs "section_changed" with the
// step's name after each that changed something. Returns whether any did. The first failing
// section ends the run with SectionsError (later sections do not run).
bool applyV2Sections(const ClaimManifest& manifest, const SectionEnv& env);

// ~/.openclaw/exec-approvals.json rewritten whole from the section: {"version":1,
// "defaults":{"security":mode}, "agents":{"*":{"security":mode,"allowlist":[…]},
// "main":{"security":mode}}} (allowlist only when the section lists entries), two-space
// indentation, sorted keys, final newline, mode 0600 in a folder made 0700. Nothing is written
// when the file already holds exactly these bytes.
bool applyExecApprovals(const ExecApprovalsSection& section, const std::string& home);

// openclaw.json channels.telegram: enabled, and bot_token and bot_id when given. Creating the
// containers on the way is not a change.
bool applyTelegram(const TelegramSection& section, const std::string& home);

// openclaw.json agents.defaults: model.primary, model.fallbacks (a one-element list) and
// subagents.model from model_overrides "primary", "fallback" and "sub_agent" (non-empty ones
// only). No overrides: no change and the file is not read.
bool applyVanduAI(const VanduAISection& section, const std::string& home);

// openclaw.json transcription: enabled, and deepgram_key when given.
bool applyTranscription(const TranscriptionSection& section, const std::string& home);

// ~/.config/systemd/user/vandu-api.service.d/dev-idp.conf holding
// "[Service]\nEnvironment=VANDU_IDP_BASE=<api_base_url>\n" (0644, folder 0755), when enabled with
// a URL. Neither the user manager nor the service is reloaded.
bool applyDevIDP(const DevIDPSection& section, const std::string& home);

// ~/.openclaw/workspace/USER.md holding user_md exactly (0644, folder 0755), when user_md is not
// empty.
bool applyWorkspace(const WorkspaceSection& section, const std::string& home);

// A starter kit under ~/.vandu/bundles/<slug>: nothing when the slug is empty or the marker
// .installed already holds tarball_sha256; otherwise the archive is downloaded and extracted
// when the folder does not exist yet and a tarball_url is given, and the marker is written
// (tarball_sha256 + "\n", 0644). The slug must match ^[a-z0-9][a-z0-9-]{0,63}$ ("invalid bundle
// slug <quoted>").
bool applyBundle(const BundleSection& section, const std::string& home, const std::string& apiBaseURL);

// The bundle slug rule.
bool isValidBundleSlug(std::string_view slug);

// The most a bundle archive may unpack to, all files together.
inline constexpr std::uint64_t kBundleUnpackedCap = 1ULL << 30;

// The sum of the sizes of the entries of a gzip-compressed tar archive, read without extracting;
// stops (returning a value above `cap`) as soon as the sum passes `cap`. Throws on an archive
// that cannot be read.
std::uint64_t tarGzUnpackedSize(const std::string& path, std::uint64_t cap);

// Downloads tarball_url (https only; "Authorization: Bearer <instance key>" only when its host is
// that of `apiBaseURL`) into <bundleDir>/.staged.tgz, checks its SHA-256 against tarball_sha256
// when that is given, and extracts it with `tar xzf <archive> -C <bundleDir>
// --strip-components=1`. The staged archive is removed whatever happens. Errors: "bundle <slug>:
// tarball_url must be an https URL", "read api-key: <cause>", "download <url>: <cause>",
// "download <url>: HTTP <status>", "bundle <slug> sha256 mismatch", "extract bundle <slug>: <exit>
// (<output>)". An archive whose files add up to more than kBundleUnpackedCap is refused before
// anything is extracted: "bundle <slug> unpacks to more than <n> bytes".
void downloadAndExtractBundle(const BundleSection& section, const std::string& bundleDir, const std::string& home,
                              const std::string& apiBaseURL);

// One read-modify-write of openclaw.json (or another JSON object file at `path`) through the one
// writer of openclaw.json: the mutator edits the parsed top-level object and reports whether it
// changed anything; only then is the tree written (two-space indentation, sorted keys, final
// newline). Errors: "read <path>: <cause>", "parse <path>: <cause>", the writer's own.
bool mergeJSONSubtree(const std::string& path, const std::function<bool(nlohmann::json& tree)>& mutator);

// True when both lists have the same length and each pair of elements renders to the same text
// as Go's %v prints it (so the string "1" equals the number 1). A value that is not a list is
// never equal to anything.
bool slicesEqual(const nlohmann::json& a, const nlohmann::json& b);

}  // namespace vandu::lifecycle
