// `vandu ssh`: keys added with a TTL or for good, re-added, removed, listed and reaped, with real
// ssh-keygen keys and fingerprints, and fake systemctl, sudo, ufw and curl.
#include <sys/stat.h>

#include <ctime>
#include <thread>

#include "base/re.hpp"
#include "base/text.hpp"
#include "support/bench.hpp"

namespace vandu::bench {
namespace {

using ::testing::HasSubstr;

// The unit text is compared byte for byte with the file that a timed add writes. In a systemd unit
// "$$" stands for a single "$", so bash and not systemd resolves the command substitution, and %h
// is the user's home folder. The PATH line has to name the folders where vandu may live, because
// "command -v" searches only there at each run.
const std::string kReaperService =
    "[Unit]\n"
    "Description=Reap expired vandu-managed SSH keys\n"
    "\n"
    "[Service]\n"
    "Type=oneshot\n"
    "ExecStart=/bin/bash -c 'exec \"$$(command -v vandu)\" ssh reap --silent'\n"
    "Environment=PATH=%h/.local/bin:%h/.npm-global/bin:/usr/local/bin:/usr/bin:/bin\n"
    "\n"
    "[Install]\n"
    "WantedBy=default.target\n";
// The timer names no unit, so systemd starts the service with the same base name; the two file
// names must stay in step. A bare 60 means seconds: first run one minute after boot, then one
// minute after the last start.
const std::string kReaperTimer =
    "[Unit]\n"
    "Description=Reap expired vandu-managed SSH keys every minute\n"
    "\n"
    "[Timer]\n"
    "OnBootSec=60\n"
    "OnUnitActiveSec=60\n"
    "\n"
    "[Install]\n"
    "WantedBy=timers.target\n";

using Calls = std::vector<std::vector<std::string>>;

// Each test gets a new fixture, and so its own home folder, fake programs and key folder. Tests
// put lines into authorized_keys or let a run do it, then compare the file, the output and the
// recorded calls of the fakes.
class SSHCommands : public ::testing::Test {
 protected:
  // ufw and sudo are left out here, so a test sees "ufw not installed" until it adds them itself.
  // The curl answer is the address that the "Connect:" line of the text form must show.
  void SetUp() override {
    cli_.bin().add("systemctl");
    cli_.bin().add("curl", {.out = "203.0.113.7\n"});
  }
  // A fresh ssh-keygen key: its public line (without line break) and its fingerprint.
  std::pair<std::string, std::string> key(const std::string& comment) {
    // The counter gives each key a file of its own (k1, k2, ...), since ssh-keygen asks before it
    // overwrites one. Two keys with the same comment therefore still differ.
    const std::string path = keys_.path("k" + std::to_string(++n_));
    RunResult gen = runProgram("ssh-keygen", {"-q", "-t", "ed25519", "-N", "", "-C", comment, "-f", path});
    if (gen.exitCode != 0) throw std::runtime_error(gen.describe());
    std::string line = readFile(path + ".pub");
    // ssh-keygen ends the .pub file with a line break; without this cut the tests could not append
    // a marker to the line.
    line.pop_back();
    RunResult fp = runProgram("ssh-keygen", {"-lf", path + ".pub"});
    std::vector<std::string> f;
    std::istringstream in(fp.out);
    for (std::string w; in >> w;) f.push_back(w);
    // "ssh-keygen -lf" prints the bit count, the fingerprint, the comment and the type, so word 1
    // is the fingerprint. at() throws if the program printed too little.
    return {line, f.at(1)};
  }
  // getline splits at the line feed alone: a blank line inside the file shows up as "", the final
  // line break adds no entry, and a carriage return left in the file would stay visible in the
  // result.
  std::vector<std::string> lines() {
    std::vector<std::string> out;
    std::istringstream in(cli_.home().read(".ssh/authorized_keys"));
    for (std::string l; std::getline(in, l);) out.push_back(l);
    return out;
  }
  RunResult run(const std::vector<std::string>& args) { return cli_.run(args); }
  // "ssh-ed25519 " is 12 characters long, so the blob starts at index 12 and runs up to the space
  // before the comment. This fits ed25519 lines only, the one type key() makes.
  static std::string blobOf(const std::string& line) { return line.substr(12, line.find(' ', 12) - 12); }

  CliRunner cli_;
  TempDir keys_;
  int n_ = 0;
};

TEST_F(SSHCommands, AddWithTTLWritesTheMarkerAndInstallsTheReaper) {
  auto [line, fp] = key("me@laptop");
  // The run reads the clock somewhere between these two readings, so the expiry must lie between
  // before + 7200 and after + 7200 (2h). Comparing with one exact second would fail whenever the
  // clock ticks during the run.
  const std::int64_t before = std::time(nullptr);
  RunResult r = run({"ssh", "add-key", line, "--ttl", "2h", "--json"});
  const std::int64_t after = std::time(nullptr);
  ASSERT_EQ(r.exitCode, 0) << r;

  auto written = lines();
  ASSERT_EQ(written.size(), 1u);
  static const base::Regex marker(R"( vandu-managed=(\d+)$)");
  auto m = marker.findSubmatch(written[0]);
  // One entry for the whole match and one for the digits; this must hold before m[1] is read.
  ASSERT_EQ(m.size(), 2u) << written[0];
  const std::int64_t expiry = std::stoll(m[1]);
  EXPECT_GE(expiry, before + 7200);
  EXPECT_LE(expiry, after + 7200);
  EXPECT_EQ(written[0], line + " vandu-managed=" + m[1]);
  // sshd with its usual strict mode ignores the file when others can write to it or to its folder,
  // so the modes are part of the result.
  EXPECT_EQ(fileMode(cli_.home().path(".ssh/authorized_keys")), 0600u);
  EXPECT_EQ(fileMode(cli_.home().path(".ssh")), 0700u);

  nlohmann::json doc = r.json();
  // Keys in byte order, as the JSON of a generic object.
  EXPECT_THAT(r.out, ::testing::StartsWith("{\n  \"action\": \"authorized\",\n  \"expires_at\": "));
  EXPECT_EQ(doc["action"], "authorized");
  EXPECT_EQ(doc["fingerprint"], fp);
  EXPECT_EQ(doc["key_type"], "ssh-ed25519");
  EXPECT_EQ(doc["permanent"], false);
  EXPECT_EQ(doc["status"], "ok");
  EXPECT_EQ(doc["ufw"], "ufw not installed (skipped)");
  // date turns the marker's seconds into the same UTC form, as an independent check. The 20
  // characters end at the "Z" and leave out date's line break.
  EXPECT_EQ(doc["expires_at"], runProgram("date", {"-u", "-d", "@" + m[1], "+%Y-%m-%dT%H:%M:%SZ"}).out.substr(0, 20));

  EXPECT_EQ(cli_.home().read(".config/systemd/user/vandu-ssh-reaper.service"), kReaperService);
  EXPECT_EQ(cli_.home().read(".config/systemd/user/vandu-ssh-reaper.timer"), kReaperTimer);
  EXPECT_EQ(fileMode(cli_.home().path(".config/systemd/user/vandu-ssh-reaper.timer")), 0644u);
  // The reload has to come first: systemd must read the new unit files before it can enable the
  // timer.
  EXPECT_EQ(cli_.bin().calls("systemctl"),
            (Calls{{"--user", "daemon-reload"}, {"--user", "enable", "--now", "vandu-ssh-reaper.timer"}}));
  // The JSON form does not ask the metadata service.
  EXPECT_TRUE(cli_.bin().calls("curl").empty());
}

TEST_F(SSHCommands, ReAddReplacesTheLineAndPermanentLeavesTheTimerAlone) {
  auto [line, fp] = key("me@laptop");
  auto [other, otherFp] = key("ops@admin");
  // The file starts with CRLF line ends, a commented-out copy of the key and a blank line, to show
  // what a rewrite keeps.
  cli_.home().write(".ssh/authorized_keys", other + "\r\n# " + line + " old comment\r\n\r\n", 0600);
  ASSERT_EQ(run({"ssh", "add-key", line, "--ttl", "30m"}).exitCode, 0);
  // Forgets the systemctl calls of the timed add, so that the check for none below speaks of the
  // permanent add alone.
  cli_.bin().clearCalls();

  // --permanent wins over --ttl: the value "nonsense" would be refused if it were parsed, yet the
  // run succeeds.
  RunResult r = run({"ssh", "add-key", line, "--permanent", "--ttl", "nonsense"});
  ASSERT_EQ(r.exitCode, 0) << r;
  // The other key loses its carriage return, the blank line stays, the commented-out copy is gone,
  // and the new marker replaces the timed one instead of being added after it.
  EXPECT_EQ(lines(), (std::vector<std::string>{other, "", line + " vandu-managed=permanent"}));
  EXPECT_EQ(r.out, "✓ Re-authorized ssh-ed25519 key (" + fp + ")\n"
                   "Expires:             never (--permanent)\n"
                   "Port 22:             ufw not installed (skipped)\n"
                   "Connect:             ssh openclaw@203.0.113.7\n");
  EXPECT_TRUE(cli_.bin().calls("systemctl").empty());
  EXPECT_EQ(cli_.bin().calls("curl"),
            (Calls{{"-fsS", "--max-time", "2", "http://169.254.169.254/hetzner/v1/metadata/public-ipv4"}}));

  // Adding the same permanent key again still counts as a re-add, because the existing line
  // carries the tool's marker. An owner's line without one gives "already-authorized" instead.
  RunResult j = run({"ssh", "add-key", line, "--permanent", "--json"});
  EXPECT_EQ(j.json()["action"], "re-authorized");
  EXPECT_EQ(j.json()["expires_at"], "permanent");
}

TEST_F(SSHCommands, AKeyOnTheOwnersPermanentLineIsKeptWithItsOptions) {
  auto [line, fp] = key("owner@desk");
  auto [other, otherFp] = key("ops@admin");
  // A bare line, one with options before the key type, and one whose quoted option contains a
  // space. In the last, plain splitting at spaces would take "--server\",restrict" for a field of
  // its own.
  const std::string owners[] = {
      line,
      "from=\"10.0.0.0/8\",no-agent-forwarding " + line,
      "command=\"/usr/bin/rsync --server\",restrict " + line + " backups",
  };
  for (const std::string& owner : owners) {
    SCOPED_TRACE(owner);
    const std::string file = other + "\n" + owner + "\n";
    cli_.home().write(".ssh/authorized_keys", file, 0600);
    cli_.bin().clearCalls();
    RunResult r = run({"ssh", "add-key", line, "--ttl", "30m"});
    ASSERT_EQ(r.exitCode, 0) << r;
    // The requested 30 minutes are not applied. A marker on this line would hand the owner's key
    // to the reaper, which would remove it once the time was up.
    EXPECT_EQ(cli_.home().read(".ssh/authorized_keys"), file);  // byte for byte
    EXPECT_THAT(r.out, ::testing::StartsWith("✓ Already authorized ssh-ed25519 key (" + fp + ") on a permanent line"));
    EXPECT_THAT(r.out, HasSubstr("Expires:             never (permanent line not managed by vandu)\n"));
    EXPECT_TRUE(cli_.bin().calls("systemctl").empty()) << "no reaper for a key it does not manage";

    RunResult j = run({"ssh", "add-key", line, "--permanent", "--json"});
    ASSERT_EQ(j.exitCode, 0) << j;
    EXPECT_EQ(j.json()["action"], "already-authorized");
    EXPECT_EQ(j.json()["expires_at"], "permanent");
    EXPECT_EQ(cli_.home().read(".ssh/authorized_keys"), file);
    // A later reap finds nothing of its own to remove.
    ASSERT_EQ(run({"ssh", "reap", "--silent"}).exitCode, 0);
    EXPECT_EQ(cli_.home().read(".ssh/authorized_keys"), file);
  }
}

TEST_F(SSHCommands, TextFormShowsTheTimeLeft) {
  auto [line, fp] = key("me@laptop");
  // Without --ttl the key lasts one hour, which is what the "1h0m0s" in the pattern below shows.
  RunResult r = run({"ssh", "add-key", line});
  ASSERT_EQ(r.exitCode, 0) << r;
  EXPECT_THAT(r.out, HasSubstr("✓ Authorized ssh-ed25519 key (" + fp + ")\n"));
  static const base::Regex expires(R"(\nExpires:             \d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ \(in 1h0m0s\)\n)");
  EXPECT_TRUE(expires.matches(r.out)) << r.out;
  EXPECT_EQ(run({"ssh", "add-key", line, "--ttl", "30m"}).out.find("(in 30m0s)") != std::string::npos, true);
}

TEST_F(SSHCommands, BadKeysAndTTLsAreRefusedBeforeTheFileIsTouched) {
  auto [line, fp] = key("me@laptop");
  struct Case {
    std::vector<std::string> args;
    std::string error;
  };
  const std::string blob = blobOf(line);
  // The arguments follow "ssh add-key". The cases cover TTLs that are not positive or use an
  // unknown unit, then missing, unknown, cut-off or damaged key parts. A line break in the key
  // would otherwise put a second entry into the file, and options before the type are refused even
  // with a valid key behind them.
  const Case cases[] = {
      {{line, "--ttl", "0"}, "--ttl must be positive, got \"0\""},
      {{line, "--ttl", "-1h"}, "--ttl must be positive, got \"-1h\""},
      {{line, "--ttl", "1d"}, "invalid --ttl \"1d\": time: unknown unit \"d\" in duration \"1d\" (use forms like 30m, 2h)"},
      {{"ssh-ed25519"}, "not a valid SSH public key (expected at least '<type> <base64>')"},
      {{"ssh-foo " + blob}, "unrecognized SSH key type (want ssh-rsa, ssh-ed25519, ecdsa-*)"},
      {{"ssh-ed25519 AAAAC3NzaC1lZDI1"}, "SSH key blob looks malformed"},
      {{"ssh-ed25519 " + blob + "!x"}, "SSH key blob looks malformed"},
      {{line + "\nssh-ed25519 " + blob + " second"}, "SSH public key must be a single line without control characters"},
      {{"ssh-ed25519\t" + blob}, "SSH public key must be a single line without control characters"},
      {{"command=\"/bin/sh\" " + line},
       "SSH key options before the key type (such as from= or command=) are not accepted"},
      {{"from=\"0.0.0.0/0\" " + line},
       "SSH key options before the key type (such as from= or command=) are not accepted"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args{"ssh", "add-key"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    RunResult r = run(args);
    EXPECT_EQ(r.exitCode, 1) << r;
    EXPECT_EQ(r.err, c.error + "\n");
    // No case creates the file, so its mere existence would show a write before the checks were
    // done.
    EXPECT_FALSE(cli_.home().exists(".ssh/authorized_keys"));
  }
  EXPECT_TRUE(cli_.bin().calls("systemctl").empty());

  // A marker in the input is dropped: the key still expires.
  RunResult r = run({"ssh", "add-key", line + " vandu-managed=permanent", "--ttl", "5m"});
  ASSERT_EQ(r.exitCode, 0) << r;
  ASSERT_EQ(lines().size(), 1u);
  const std::string prefix = line + " vandu-managed=";
  ASSERT_EQ(lines()[0].substr(0, prefix.size()), prefix);
  // Digits up to the end of the line rule out both the "permanent" from the input and a second
  // marker behind the new one.
  EXPECT_TRUE(base::Regex("^\\d+$").matches(lines()[0].substr(prefix.size()))) << lines()[0];
}

TEST_F(SSHCommands, ReapRemovesExpiredKeysAndStopsTheTimerWhenNoneRemain) {
  auto [a, fpA] = key("a@x");
  auto [b, fpB] = key("b@x");
  const std::int64_t now = std::time(nullptr);
  // One key expired a second ago, one has no marker, and there is a note. Only the first goes; as
  // no managed key is left then, the timer is switched off.
  cli_.home().write(".ssh/authorized_keys",
                    a + " vandu-managed=" + std::to_string(now - 1) + "\n" + b + "\n# note\n", 0600);
  RunResult r = run({"ssh", "reap", "--silent"});
  ASSERT_EQ(r.exitCode, 0) << r;
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(lines(), (std::vector<std::string>{b, "# note"}));
  EXPECT_EQ(cli_.bin().calls("systemctl"), (Calls{{"--user", "disable", "--now", "vandu-ssh-reaper.timer"}}));

  // Only permanent managed keys left: nothing removed, file untouched, timer left running.
  cli_.bin().clearCalls();
  // One key marked permanent and one with ten minutes left. Both count as managed, hence the 2 in
  // the summary and the timer that keeps running.
  cli_.home().write(".ssh/authorized_keys",
                    a + " vandu-managed=permanent\n" + b + " vandu-managed=" + std::to_string(now + 600) + "\n", 0600);
  struct stat before {};
  ::stat(cli_.home().path(".ssh/authorized_keys").c_str(), &before);
  r = run({"ssh", "reap"});
  EXPECT_EQ(r.out, "✓ Reaped 0 expired key(s); 2 managed key(s) remain\n");
  struct stat after {};
  ::stat(cli_.home().path(".ssh/authorized_keys").c_str(), &after);
  // Replacing the file by renaming a new one over it would change the inode, so equal numbers show
  // that a reap with nothing to remove did not do that.
  EXPECT_EQ(before.st_ino, after.st_ino);
  EXPECT_TRUE(cli_.bin().calls("systemctl").empty());

  // A failed disable is still reported under --silent; a missing file ends quietly.
  cli_.bin().add("systemctl", {.out = "Unit not found\n", .exitCode = 5});
  // Nothing expires here, but no managed key exists either, so the reap still tries to stop the
  // timer. The failure becomes a warning and leaves the exit code at 0.
  cli_.home().write(".ssh/authorized_keys", b + "\n", 0600);
  r = run({"ssh", "reap", "--silent"});
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_EQ(r.out, "! systemctl --user disable --now vandu-ssh-reaper.timer failed: exit status 5 — Unit not found\n");
  ::unlink(cli_.home().path(".ssh/authorized_keys").c_str());
  cli_.bin().clearCalls();
  r = run({"ssh", "reap"});
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_EQ(r.out, "");
  EXPECT_TRUE(cli_.bin().calls("systemctl").empty());
}

// Loose matches remove only keys this tool added; the owner's own key goes only by its exact
// fingerprint.
TEST_F(SSHCommands, RemoveKeyProtectsKeysItDidNotAdd) {
  // The owner's key and the managed one share a comment, so only the marker tells them apart when
  // matching by "team@example". The "# team@example" note must survive as well.
  auto [owner, ownerFp] = key("team@example");
  auto [agentKey, agentFp] = key("team@example");
  auto [temp, tempFp] = key("other@x");
  const std::string initial = owner + "\n" + agentKey + " vandu-managed=permanent\n" + temp +
                              " vandu-managed=9999999999\n# team@example\n";
  cli_.home().write(".ssh/authorized_keys", initial, 0600);

  RunResult r = run({"ssh", "remove-key", "team@example", "--json"});
  ASSERT_EQ(r.exitCode, 0) << r;
  EXPECT_EQ(r.out, "{\n  \"removed\": 1,\n  \"status\": \"ok\"\n}\n");
  EXPECT_EQ(lines(), (std::vector<std::string>{owner, temp + " vandu-managed=9999999999", "# team@example"}));

  // The base64 of an SSH key blob starts with "AAAA", so this matches the owner's key too, yet
  // only the remaining managed key is removed.
  r = run({"ssh", "remove-key", "AAAA"});
  EXPECT_EQ(r.out, "✓ Removed 1 key(s)\n");
  // Fingerprints are case-sensitive, so the lower-case form is not an exact match and leaves the
  // owner's key in place.
  r = run({"ssh", "remove-key", base::toLower(ownerFp)});
  EXPECT_EQ(r.out, "! No matching key found — nothing removed\n");
  EXPECT_EQ(lines(), (std::vector<std::string>{owner, "# team@example"}));
  r = run({"ssh", "remove-key", ownerFp});
  EXPECT_EQ(r.out, "✓ Removed 1 key(s)\n");
  EXPECT_EQ(lines(), (std::vector<std::string>{"# team@example"}));

  // Starts again from the full file: --all-managed takes the permanent and the timed key, and
  // nothing without a marker.
  cli_.home().write(".ssh/authorized_keys", initial, 0600);
  r = run({"ssh", "remove-key", "--all-managed"});
  EXPECT_EQ(r.out, "✓ Removed 2 key(s)\n");
  EXPECT_EQ(lines(), (std::vector<std::string>{owner, "# team@example"}));

  r = run({"ssh", "remove-key"});
  EXPECT_EQ(r.err, "provide a [match] argument or --all-managed\n");
  ::unlink(cli_.home().path(".ssh/authorized_keys").c_str());
  r = run({"ssh", "remove-key", "x"});
  EXPECT_EQ(r.exitCode, 1);
  // A missing file is an error for remove-key, while reap ends quietly and status reports an empty
  // list.
  EXPECT_THAT(r.err, ::testing::StartsWith("read authorized_keys: open "));
}

TEST_F(SSHCommands, StatusListsKeysAndPort22) {
  RunResult empty = run({"ssh", "status", "--json"});
  ASSERT_EQ(empty.exitCode, 0) << empty;
  EXPECT_EQ(empty.out, "{\n  \"keys\": [],\n  \"port_22\": \"unknown (ufw not installed)\"\n}\n");
  RunResult emptyText = run({"ssh", "status"});
  EXPECT_EQ(emptyText.out, "Port 22:             unknown (ufw not installed)\n! No authorized keys\n");

  auto [a, fpA] = key("a-comment-that-is-rather-long-indeed@host");
  auto [b, fpB] = key("b@x");
  auto [c, fpC] = key("c@x");
  // Five lines of which three are keys; "not a key" and the note are left out of the list. The
  // marker 1000 is 16 minutes and 40 seconds after the epoch, hence the 00:16:40 below and the
  // expired state.
  cli_.home().write(".ssh/authorized_keys",
                    a + "\n" + b + " vandu-managed=permanent\n" + c + " vandu-managed=1000\nnot a key\n# x\n", 0600);
  cli_.bin().add("ufw");
  // The fake answers only "sudo -n <path of ufw> status", where $2 is the ufw found on the PATH
  // and $3 the word status. Other calls print nothing and succeed, so a different command would
  // not give "open".
  cli_.bin().addScript("sudo", "if [ \"$2\" = \"$(command -v ufw)\" ] && [ \"$3\" = status ]; then "
                               "printf 'Status: active\\n\\nTo  Action  From\\n22/tcp  ALLOW  Anywhere\\n'; fi");
  RunResult r = run({"ssh", "status", "--json"});
  ASSERT_EQ(r.exitCode, 0) << r;
  nlohmann::json doc = r.json();
  EXPECT_EQ(doc["port_22"], "open");
  ASSERT_EQ(doc["keys"].size(), 3u);
  // A key without a marker has no expires_at at all. The parsed document sorts its keys, so this
  // says nothing about the printed order; the check on r.out below does that.
  EXPECT_EQ(doc["keys"][0].dump(), nlohmann::json({{"type", "ssh-ed25519"}, {"fingerprint", fpA},
                                                   {"comment", "a-comment-that-is-rather-long-indeed@host"},
                                                   {"managed", false}, {"permanent", false}, {"expired", false}})
                                       .dump());
  EXPECT_EQ(doc["keys"][1]["permanent"], true);
  EXPECT_EQ(doc["keys"][2]["expires_at"], "1970-01-01T00:16:40Z");
  EXPECT_EQ(doc["keys"][2]["expired"], true);
  EXPECT_THAT(r.out, HasSubstr("\"managed\": true,\n      \"permanent\": false,\n      \"expires_at\": "));

  RunResult text = run({"ssh", "status"});
  EXPECT_THAT(text.out, ::testing::StartsWith("Port 22:             open\nTYPE"));
  // 23 characters are the "SHA256:" prefix and the first 16 of the hash.
  EXPECT_THAT(text.out, HasSubstr(fpA.substr(0, 23) + "..."));
  EXPECT_THAT(text.out, HasSubstr("a-comment-that-is-rather-"));
  EXPECT_THAT(text.out, HasSubstr("EXPIRED"));
  EXPECT_THAT(text.out, HasSubstr("permanent"));
}

TEST_F(SSHCommands, PortIsOpenedThroughSudoAndUfw) {
  auto [line, fp] = key("me@x");
  cli_.bin().add("ufw");
  // The pattern accepts ufw in any folder; the check of the recorded calls then pins the full
  // path. With -n sudo fails instead of waiting for a password.
  cli_.bin().add("sudo").on("-n */ufw allow 22/tcp", {.out = "Rule added\n"});
  RunResult r = run({"ssh", "add-key", line, "--json"});
  EXPECT_EQ(r.json()["ufw"], "open (ufw allow 22/tcp)");
  EXPECT_EQ(cli_.bin().calls("sudo"), (Calls{{"-n", cli_.bin().program("ufw").path(), "allow", "22/tcp"}}));

  // Now sudo refuses. The add still prints its JSON, with the exit status and sudo's own message
  // in the ufw field.
  cli_.bin().add("sudo", {.out = "sudo: a password is required\n", .exitCode = 1});
  r = run({"ssh", "add-key", line, "--json"});
  EXPECT_EQ(r.json()["ufw"], "could not open (exit status 1: sudo: a password is required)");
}

// Adds and reaps in parallel never lose each other's lines.
TEST_F(SSHCommands, ParallelChangesKeepEveryLine) {
  std::vector<std::string> keys;
  // The keys are made before any thread starts, because key() changes the counter without a lock.
  for (int i = 0; i < 8; ++i) keys.push_back(key("k" + std::to_string(i) + "@x").first);
  const std::int64_t now = std::time(nullptr);
  // One expired managed line, so that the reaps have something to remove while the adds write.
  cli_.home().write(".ssh/authorized_keys", "ssh-ed25519 " + blobOf(keys[0]) + " old vandu-managed=" +
                                                std::to_string(now - 10) + "\n", 0600);
  // Sized up front, so each thread writes to its own slot and the vector never moves; slot 0 stays
  // unused.
  std::vector<RunResult> results(12);
  std::vector<std::thread> threads;
  for (int i = 1; i < 8; ++i) {
    threads.emplace_back([&, i] { results[i] = run({"ssh", "add-key", keys[i], "--permanent", "--json"}); });
  }
  for (int i = 8; i < 12; ++i) threads.emplace_back([&, i] { results[i] = run({"ssh", "reap", "--silent"}); });
  for (auto& t : threads) t.join();
  for (int i = 1; i < 12; ++i) EXPECT_EQ(results[i].exitCode, 0) << results[i];
  auto written = lines();
  // Seven added keys and no expired one. Each run reads the file, changes it and writes it back;
  // if two overlapped, the later write would drop the other's line and the count or a lookup below
  // would fail.
  EXPECT_EQ(written.size(), 7u);
  for (int i = 1; i < 8; ++i) {
    EXPECT_NE(std::find(written.begin(), written.end(), keys[i] + " vandu-managed=permanent"), written.end()) << i;
  }
}

}  // namespace
}  // namespace vandu::bench
