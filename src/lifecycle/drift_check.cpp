/*
 * Compares the machine with what a set-up instance should have, and reports the result as JSON and
 * as log events. runReconcile calls six checks in a fixed order; each returns a status, a detail
 * for the reader and an error text. The file readers turn exceptions into a "drifted" outcome, so
 * one missing file does not keep the later checks from running. Only the gateway check can alter
 * anything, and only in fix mode.
 */
#include "host/systemd.hpp"
#include "lifecycle/drift_check.hpp"

#include <sys/stat.h>

#include <chrono>
#include <functional>
#include <optional>

#include <fmt/format.h>
#include <openssl/evp.h>

#include "base/fs.hpp"
#include "base/json.hpp"
#include "base/proc.hpp"
#include "base/text.hpp"
#include "buildinfo.hpp"
#include "identity/files.hpp"
#include "identity/home.hpp"
#include "lifecycle/phase_log.hpp"
#include "openclaw/config_file.hpp"

namespace vandu::lifecycle {

VANDU_JSON_CODEC(driftCheck)
VANDU_JSON_CODEC(reconcileResult)

namespace {

using nlohmann::json;
using Steady = std::chrono::steady_clock;

// The steady clock keeps durations right when the system time is adjusted during a run.
std::int64_t millisSince(Steady::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Steady::now() - start).count();
}

// What one check found; `error` goes to the phase log only.
struct checkOutcome {
  // One of "ok", "drifted", "fixed" or "error"; runReconcile counts by these exact words.
  std::string status;
  std::string detail;
  std::string error;
};

// The file's bytes, or the read error's text.
struct readResult {
  // Empty only when the read failed; a file without content still gives an empty string, so
  // callers can tell the two apart.
  std::optional<std::string> bytes;
  std::string error;
};

readResult readIdentity(const std::string& home, const char* name) {
  try {
    return {identity::readIdentityFileBytesAt(home, name), ""};
  } catch (const std::exception& e) {
    return {std::nullopt, e.what()};
  }
}

checkOutcome checkDomain(const std::string& home) {
  readResult r = readIdentity(home, identity::kDomainFile);
  if (!r.bytes) return {"drifted", "missing or unreadable", r.error};
  // A file with nothing but white space counts as empty.
  std::string value(base::trimSpace(*r.bytes));
  if (value.empty()) return {"drifted", "empty", ""};
  return {"ok", value, ""};
}

// An api-key or gateway-token file: ok when the trimmed value begins with the service's prefix.
checkOutcome checkSecret(const std::string& home, const char* name, const std::string& what) {
  readResult r = readIdentity(home, name);
  if (!r.bytes) return {"drifted", "missing", r.error};
  std::string value(base::trimSpace(*r.bytes));
  const std::string prefix = buildinfo::APIKeyPrefix;
  // An empty prefix is refused explicitly, since each value would otherwise begin with it and
  // pass. The length test keeps a shorter value out before the comparison.
  if (prefix.empty() || value.size() < prefix.size() || value.compare(0, prefix.size(), prefix) != 0) {
    return {"drifted", "doesn't look like " + what, ""};
  }
  // Only the prefix and the length are reported, because the detail goes both to the output and to
  // the log; the secret itself must stay out of it.
  return {"ok", fmt::format("prefix={} length={}", prefix, value.size()), ""};
}

checkOutcome checkOpenclawJSON(const std::string& home) {
  readResult r;
  try {
    r.bytes = openclaw::readOpenclawJsonText(home);
  } catch (const std::exception& e) {
    r.error = e.what();
  }
  if (!r.bytes) return {"drifted", "missing", r.error};
  if (!base::tryParseJSON(*r.bytes)) return {"drifted", "doesn't parse as JSON", ""};
  return {"ok", fmt::format("bytes={}", r.bytes->size()), ""};
}

// The printed state decides, not the exit status, because systemctl is-active exits with an error
// for a stopped unit while still printing a state such as "inactive" or "failed". A unit that is
// still "activating" is not "active" either. After a start, success rests on the outcome of the
// start command; the state is not asked again.
checkOutcome checkGateway(bool fix) {
  base::RunOptions quiet;
  quiet.err = base::Stdio::Null;
  std::string state(base::trimSpace(base::runOutcome(host::systemctlUserArgv({"is-active", "openclaw-gateway.service"}), quiet).output));
  if (state == "active") return {"ok", "active", ""};
  if (!fix) return {"drifted", "gateway is " + state + " (use --fix to start it)", ""};

  base::RunOutcome r = base::runOutcome(host::systemctlUserArgv({"start", "openclaw-gateway.service"}), base::combinedOutput());
  if (r.ok) return {"fixed", "started openclaw-gateway", ""};
  return {"error", "start failed: " + std::string(base::trimSpace(r.output)), r.failure};
}

checkOutcome checkSentinel(const std::string& home) {
  struct stat st {};
  // A failure of stat for whatever reason is reported as missing.
  if (::stat(identity::vanduPath(home, ".bootstrapped").c_str(), &st) == 0) return {"ok", "present", ""};
  return {"drifted", "missing - VM was never bootstrapped via `vandu bootstrap`", ""};
}

std::string sha256Hex12(const std::string& bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(bytes.data(), bytes.size(), digest, &len, EVP_sha256(), nullptr);
  std::string hex;
  // Two digits per byte, so the loop ends after six bytes with the twelve digits wanted.
  for (unsigned int i = 0; i < len && hex.size() < 12; ++i) hex += fmt::format("{:02x}", digest[i]);
  return hex.substr(0, 12);
}

}  // namespace

// Runs over unchanged identity files get the same ID, which ties their log events together; a
// change in the bytes of one file gives another. The bytes are joined untrimmed in this order, and
// a file that cannot be read adds nothing. Only when none can be read does a general invocation ID
// take over.
std::string reconcileInvocationID(const std::string& home) {
  std::string fed;
  bool any = false;
  for (const char* name : {identity::kDomainFile, identity::kAPIKeyFile, identity::kGatewayTokenFile}) {
    if (auto bytes = identity::tryReadIdentityFileBytesAt(home, name)) {
      fed += *bytes;
      any = true;
    }
  }
  return any ? sha256Hex12(fed) : invocationID();
}

void runReconcile(const std::string& home, bool fix, std::ostream& out) {
  const Steady::time_point start = Steady::now();
  claimLogger log(home, "reconcile", reconcileInvocationID(home));
  log.Event("reconcile_started", json{{"fix", fix}});

  const std::vector<std::pair<std::string, std::function<checkOutcome()>>> checks = {
      {"domain_file", [&] { return checkDomain(home); }},
      {"api_key_file", [&] { return checkSecret(home, identity::kAPIKeyFile, "an api-key"); }},
      {"gateway_token_file", [&] { return checkSecret(home, identity::kGatewayTokenFile, "a gateway-token"); }},
      {"openclaw_json_valid", [&] { return checkOpenclawJSON(home); }},
      {"gateway_service_active", [&] { return checkGateway(fix); }},
      {"bootstrap_sentinel", [&] { return checkSentinel(home); }},
  };

  reconcileResult result;
  result.fix_mode = fix;
  for (const auto& [name, run] : checks) {
    const Steady::time_point checkStart = Steady::now();
    checkOutcome o = run();
    driftCheck c{name, o.status, o.detail, o.status == "fixed"};
    json fields = {{"check", name}, {"status", o.status}, {"detail", o.detail}, {"duration_ms", millisSince(checkStart)}};
    if (!o.error.empty()) fields["error"] = o.error;
    log.Event("drift_check", fields);
    // An "error" counts as drift too, while a repaired check counts only as fixed. With a stopped
    // gateway and no sentinel, and the rest in order, a plain run gives drifted 2 and fixed 0; a
    // fix run whose start succeeds gives 1 and 1.
    if (o.status == "drifted" || o.status == "error") ++result.drifted;
    if (o.status == "fixed") ++result.fixed;
    result.checks.push_back(std::move(c));
  }
  result.duration_ms = millisSince(start);
  log.Event("reconcile_completed", json{{"total_checks", result.checks.size()},
                                        {"drifted", result.drifted},
                                        {"fixed", result.fixed},
                                        {"duration_ms", result.duration_ms}});
  try {
    emitJSON(out, result);
  } catch (...) {
    // A failure to close the log is swallowed here so that the caller gets the output error that
    // came first.
    try {
      log.Close();
    } catch (...) {
    }
    throw;
  }
  // The result is already printed, so a log that fails to close does not turn the finished run
  // into a failure.
  try {
    log.Close();
  } catch (...) {
  }
}

}  // namespace vandu::lifecycle
