// `vandu ssh`: SSH access to the instance this runs on. Keys go into ~/.ssh/authorized_keys
// with an expiry marker, port 22 is opened through ufw, and a systemd user timer reaps expired
// keys. Runs locally, without the service API or approvals.
#include <fmt/format.h>

#include <memory>

#include "base/error.hpp"
#include "base/json.hpp"
#include "base/text.hpp"
#include "commands/commands.hpp"
#include "commands/context.hpp"
#include "host/ssh_keys.hpp"
#include "output/output.hpp"

namespace vandu::commands {

namespace {

// Flag values of add-key. The flag set writes into this object by address when the command line is
// parsed, and the run action reads it afterwards, so both work on one shared instance. `ttl` stays
// plain text here and goes to host::addAuthorizedKey as typed.
struct AddKeyOptions {
  std::string ttl;
  bool permanent = false;
  bool jsonOut = false;
};

struct RemoveKeyOptions {
  bool allManaged = false;
  bool jsonOut = false;
};

// Result of `remove-key --json`. runSSHRemoveKey sets the status to "ok" even when nothing
// matched, so a script has to read `removed` to tell a removal from a miss.
struct RemovedJSON {
  int Removed = 0;
  std::string Status = "ok";
};
// The quoted names are the keys callers see, so renaming a member leaves the output as it is,
// while changing a string here breaks its readers.
VANDU_JSON_RECORD(RemovedJSON, field(&RemovedJSON::Removed, "removed"), field(&RemovedJSON::Status, "status"))
VANDU_JSON_CODEC(RemovedJSON)

struct StatusJSON {
  std::vector<host::sshKeyInfo> Keys;
  std::string Port22;
};
VANDU_JSON_RECORD(StatusJSON, field(&StatusJSON::Keys, "keys"), field(&StatusJSON::Port22, "port_22"))
VANDU_JSON_CODEC(StatusJSON)

cli::CommandPtr newSSHAddKeyCmd();
cli::CommandPtr newSSHRemoveKeyCmd();
cli::CommandPtr newSSHStatusCmd();
cli::CommandPtr newSSHReapCmd();
void runSSHAddKey(const RunContext& ctx, const std::string& rawKey, const std::string& ttl, bool permanent,
                  bool jsonOut);
void runSSHRemoveKey(const RunContext& ctx, const std::string& match, bool allManaged, bool jsonOut);
void runSSHStatus(const RunContext& ctx, bool jsonOut);
void runSSHReap(const RunContext& ctx, bool silent);
host::WarnFunc warner(const RunContext& ctx, bool jsonOut);
// Takes the time from the context's clock, so that adding, listing and reaping measure expiry
// against one source. Each call reads the clock anew.
base::Time wallNow(const RunContext& ctx) { return base::fromTimePoint(ctx.clock.wallNow()); }
std::string timeLeft(const base::Time& expiry, const base::Time& now);

}  // namespace

// The group has no action of its own; the work is in the four subcommands. Their constructors are
// declared in the unnamed namespace above so that they can be called here before they are defined.
cli::CommandPtr newSSHCmd() {
  auto cmd = cli::Command::make({
      .use = "ssh",
      .short_ = "Manage SSH access to this VM (add/remove authorized keys, open port 22)",
      .long_ = "Manage SSH access to the VM this runs on. Runs locally (no API, no approval).\n\n"
               "Adds and removes entries in ~/.ssh/authorized_keys and opens port 22 via ufw. Keys added\n"
               "with a TTL are removed by a systemd reaper timer once they expire.\n\n"
               "Designed to be driven by the agent through the exec allow-list, which would block raw\n"
               "sudo or ufw calls.",
  });
  cmd->addCommands({newSSHAddKeyCmd(), newSSHRemoveKeyCmd(), newSSHStatusCmd(), newSSHReapCmd()});
  return cmd;
}

namespace {

cli::CommandPtr newSSHAddKeyCmd() {
  // Held by shared_ptr because this function returns before the command line is parsed: the flags
  // below keep raw pointers into the object, and the lambda's copy of the pointer keeps it alive
  // until the action has run.
  auto opts = std::make_shared<AddKeyOptions>();
  auto cmd = cli::Command::make({
      .use = "add-key <public-key>",
      .short_ = "Authorize an SSH public key and open port 22",
      .long_ = "Append an SSH public key to ~/.ssh/authorized_keys and open port 22.\n\n"
               "The key is temporary by default: it is removed after the TTL (default 60m). Use\n"
               "--permanent to keep it indefinitely.\n\n"
               "The key must be a full single-line OpenSSH public key, \"ssh-ed25519 AAAA... user@host\",\n"
               "without options such as from= or command= in front of it.",
      .example = "  vandu ssh add-key \"$(cat ~/.ssh/id_ed25519.pub)\"\n"
                 "  vandu ssh add-key \"ssh-ed25519 AAAA... me@laptop\" --ttl 2h\n"
                 "  vandu ssh add-key \"ssh-ed25519 AAAA... me@laptop\" --permanent",
      .args = cli::ExactArgs(1),
      .run = [opts](cli::Command&, const cli::Args& args) {
        runSSHAddKey(runContext(), args[0], opts->ttl, opts->permanent, opts->jsonOut);
      },
  });
  cmd->flags().stringVar(&opts->ttl, "ttl", "", "60m",
                         "How long the key stays authorized (e.g. 30m, 2h). Ignored with --permanent");
  cmd->flags().boolVar(&opts->permanent, "permanent", "", false, "Keep the key indefinitely (no auto-removal)");
  cmd->flags().boolVar(&opts->jsonOut, "json", "", false, "Output result as JSON");
  return cmd;
}

void runSSHAddKey(const RunContext& ctx, const std::string& rawKey, const std::string& ttl, bool permanent,
                  bool jsonOut) {
  // One warning function serves both the host call and the reaper message below, so all of them
  // follow the same rule for where warnings go.
  const host::WarnFunc warn = warner(ctx, jsonOut);
  host::AddKeyResult r = host::addAuthorizedKey(rawKey, ttl, permanent, wallNow(ctx), warn);
  // A timer that could not be installed does not fail the command: the key is authorized by then,
  // so the report still follows. The JSON object has no field for this, which leaves the warning
  // on standard error as its only sign under --json.
  if (r.reaperError) {
    warn(fmt::format("Key authorized but reaper timer not installed ({}) — key will NOT auto-expire. "
                     "Remove with: vandu ssh remove-key {}",
                     *r.reaperError, base::quote(r.blob.substr(0, 16))));
  }
  // Must come before the general report, which goes by the `permanent` argument. The requested
  // lifetime has no effect on such a line: `--ttl 2h` for a key found here still reports
  // "permanent".
  if (r.ownerLine) {
    // The key is already on a permanent line of the owner's, kept as it is (with its options).
    if (jsonOut) {
      // Same set of keys as the object of the general report below, so a reader can parse both
      // alike and tell them apart by `action`. Keep the two in step.
      output::PrintJSON(ctx.io, nlohmann::json{
          {"action", "already-authorized"},
          {"expires_at", "permanent"},
          {"fingerprint", r.fingerprint},
          {"key_type", r.keyType},
          {"permanent", true},
          {"status", "ok"},
          {"ufw", r.ufw},
      });
      return;
    }
    output::Success(ctx.io, fmt::format("Already authorized {} key ({}) on a permanent line, kept as it is", r.keyType,
                                r.fingerprint));
    output::KeyValue(ctx.io, "Expires", "never (permanent line not managed by vandu)");
    output::KeyValue(ctx.io, "Port 22", r.ufw);
    output::KeyValue(ctx.io, "Connect", "ssh openclaw@" + host::bestHostHint());
    return;
  }
  // One string for both forms: the text output prints "Re-authorized", the JSON output lower-cases
  // it to "re-authorized".
  const std::string action = r.replaced ? "Re-authorized" : "Authorized";
  if (jsonOut) {
    // `expires_at` holds either an RFC 3339 time or the word "permanent", depending on whether the
    // host returned an expiry, so a reader has to check for the word before parsing a time.
    output::PrintJSON(ctx.io, nlohmann::json{
        {"action", base::toLower(action)},
        {"expires_at", r.expiry ? base::formatRFC3339(base::inLocal(*r.expiry)) : "permanent"},
        {"fingerprint", r.fingerprint},
        {"key_type", r.keyType},
        {"permanent", permanent},
        {"status", "ok"},
        {"ufw", r.ufw},
    });
    return;
  }
  output::Success(ctx.io, fmt::format("{} {} key ({})", action, r.keyType, r.fingerprint));
  // The clock is read a second time here, after the key was added, so slightly less than the full
  // lifetime is left. Rounding in timeLeft hides that: 2h less 3 s is 1h59m57s and prints as
  // 2h0m0s.
  output::KeyValue(ctx.io, "Expires", r.expiry ? fmt::format("{} (in {})", base::formatRFC3339(base::inLocal(*r.expiry)),
                                                     timeLeft(*r.expiry, wallNow(ctx)))
                                       : "never (--permanent)");
  output::KeyValue(ctx.io, "Port 22", r.ufw);
  output::KeyValue(ctx.io, "Connect", "ssh openclaw@" + host::bestHostHint());
}

cli::CommandPtr newSSHRemoveKeyCmd() {
  auto opts = std::make_shared<RemoveKeyOptions>();
  auto cmd = cli::Command::make({
      .use = "remove-key [match]",
      .short_ = "Remove an authorized key by fingerprint, comment, or substring",
      .long_ = "Remove authorized keys.\n\n"
               "[match] is matched against each vandu-managed key's fingerprint, key blob and comment.\n"
               "A key that was not added by vandu is removed only by its exact SHA256: fingerprint\n"
               "(as `ssh-keygen -lf` prints it). --all-managed removes every vandu-managed key\n"
               "regardless of match.",
      .example = "  vandu ssh remove-key me@laptop\n"
                 "  vandu ssh remove-key SHA256:AbCdEf...\n"
                 "  vandu ssh remove-key --all-managed",
      .args = cli::MaximumNArgs(1),
      .run = [opts](cli::Command&, const cli::Args& args) {
        // The argument is optional. Without it an empty match is passed on, also beside
        // --all-managed, which works regardless of the match.
        runSSHRemoveKey(runContext(), args.empty() ? "" : args[0], opts->allManaged, opts->jsonOut);
      },
  });
  cmd->flags().boolVar(&opts->allManaged, "all-managed", "", false, "Remove all vandu-managed keys");
  cmd->flags().boolVar(&opts->jsonOut, "json", "", false, "Output result as JSON");
  return cmd;
}

// Finding nothing is a normal outcome and not an error: the text form warns, the JSON form reports
// `removed` as 0, and both return normally.
void runSSHRemoveKey(const RunContext& ctx, const std::string& match, bool allManaged, bool jsonOut) {
  const int removed = host::removeAuthorizedKeys(match, allManaged);
  if (jsonOut) {
    output::PrintJSON(ctx.io, RemovedJSON{removed, "ok"});
    return;
  }
  if (removed > 0) {
    output::Success(ctx.io, fmt::format("Removed {} key(s)", removed));
  } else {
    output::Warn(ctx.io, "No matching key found — nothing removed");
  }
}

cli::CommandPtr newSSHStatusCmd() {
  // A shared cell for the single flag, for the same lifetime reason as the option structs: it is
  // bound now, filled at parsing and read when the action runs.
  auto jsonOut = std::make_shared<bool>(false);
  auto cmd = cli::Command::make({
      .use = "status",
      .short_ = "List authorized keys and port 22 status",
      .args = cli::NoArgs(),
      .run = [jsonOut](cli::Command&, const cli::Args&) { runSSHStatus(runContext(), *jsonOut); },
  });
  cmd->flags().boolVar(jsonOut.get(), "json", "", false, "Output result as JSON");
  return cmd;
}

void runSSHStatus(const RunContext& ctx, bool jsonOut) {
  std::vector<host::sshKeyInfo> rows = host::listAuthorizedKeys(wallNow(ctx));
  const std::string port = host::port22Status();
  if (jsonOut) {
    // `rows` is moved from here, so this branch has to return before the table code reads it. The
    // JSON form also gets fingerprints and comments uncut.
    output::PrintJSON(ctx.io, StatusJSON{std::move(rows), port});
    return;
  }
  output::KeyValue(ctx.io, "Port 22", port);
  if (rows.empty()) {
    output::Warn(ctx.io, "No authorized keys");
    return;
  }
  // Shortens by bytes, and only above `limit`. Both calls pass a limit three above `keep`, the
  // room for the dots, so a cell never exceeds the limit: a 26-byte fingerprint stays whole, a
  // 27-byte one becomes 23 bytes plus "...".
  const auto cut = [](const std::string& s, std::size_t keep, std::size_t limit) {
    return s.size() > limit ? std::string(base::cutBytes(s, keep)) + "..." : s;
  };
  output::Table table(ctx.io, {"TYPE", "FINGERPRINT", "COMMENT", "MANAGED", "EXPIRES"});
  for (const auto& row : rows) {
    std::string expires = "-";
    // Keys not managed by vandu keep the "-". For managed ones "permanent" is tested first, then
    // "EXPIRED", which marks a key past its time that is still listed, and only then is the expiry
    // time shown.
    if (row.Managed) expires = row.Permanent ? "permanent" : row.Expired ? "EXPIRED" : row.ExpiresAt;
    table.append({row.Type, cut(row.Fingerprint, 23, 26), cut(row.Comment, 25, 28), row.Managed ? "yes" : "no",
                  expires});
  }
  table.render();
}

cli::CommandPtr newSSHReapCmd() {
  auto silent = std::make_shared<bool>(false);
  auto cmd = cli::Command::make({
      .use = "reap",
      .short_ = "Remove expired vandu-managed SSH keys (run by the reaper timer)",
      .hidden = true,
      .args = cli::NoArgs(),
      .run = [silent](cli::Command&, const cli::Args&) { runSSHReap(runContext(), *silent); },
  });
  cmd->flags().boolVar(silent.get(), "silent", "", false, "Suppress output (for systemd)");
  return cmd;
}

void runSSHReap(const RunContext& ctx, bool silent) {
  // `silent` is not consulted for warnings, so those from the host are still printed under
  // --silent; the flag drops only the summary below. The text form is used because reap has no
  // JSON output.
  host::ReapResult r = host::reapExpiredKeys(wallNow(ctx), warner(ctx, false));
  if (!r.ran || silent) return;
  output::Success(ctx.io, fmt::format("Reaped {} expired key(s); {} managed key(s) remain", r.removed, r.remaining));
}

// Warnings go with the text output; under --json they go to standard error, so standard output
// stays one JSON document.
host::WarnFunc warner(const RunContext& ctx, bool jsonOut) {
  // Both lambdas hold a reference to the context's io, so the returned function must not outlive
  // it. The callers here use it only within their own call.
  if (!jsonOut) return [&io = ctx.io](const std::string& m) { output::Warn(io, m); };
  return [&io = ctx.io](const std::string& m) { io.err() << "! " << m << '\n' << std::flush; };
}

// The time until `expiry`, rounded to whole minutes: "1h0m0s", "30m0s".
std::string timeLeft(const base::Time& expiry, const base::Time& now) {
  const auto left = base::sub(expiry, now);
  const std::int64_t minute = std::chrono::nanoseconds(std::chrono::minutes(1)).count();
  std::int64_t ns = left.count();
  const std::int64_t half = minute / 2;
  // Integer division cuts toward zero, so half a minute is added first, and negative values are
  // mirrored to round the same way. 59m40s is 3580 s; plus 30 gives 3610, divided by 60 gives 60,
  // so 1h0m0s. An expiry 40 s in the past gives -1m, one 20 s ahead gives zero.
  std::int64_t rounded = ns >= 0 ? ((ns + half) / minute) * minute : -((-ns + half) / minute) * minute;
  return base::formatDuration(std::chrono::nanoseconds(rounded));
}

}  // namespace

}  // namespace vandu::commands
