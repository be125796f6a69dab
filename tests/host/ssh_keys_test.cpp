// SSH key lines, the authorized_keys file, the checks on a key given to add-key, the removal
// rule, TTLs, and the user manager's runner.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

#include "base/error.hpp"
#include "base/fs.hpp"
#include "base/text.hpp"
#include "host/ssh_keys.hpp"
#include "host/systemd.hpp"
#include "support/fake_bin.hpp"
#include "support/run.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_home.hpp"

namespace vandu::host {
namespace {

using ::testing::HasSubstr;

// The tables put this one blob behind several key types, and parsing accepts them all. The line
// parser therefore does not check that the blob belongs to the type named before it.
const std::string kBlob = "AAAAC3NzaC1lZDI1NTE5AAAAIOnF8pGJXhq0Yw6qC0c5mUe3r2bUu8m0gk4s0mQm8qAb";

// Returns the message of what fn throws, or an empty string when it throws nothing. A refusal case
// with an expected message thus fails if the call is accepted.
std::string errorOf(const std::function<void()>& fn) {
  try {
    fn();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "";
}

// A fresh Ed25519 key made by ssh-keygen: its public line and the fingerprint ssh-keygen prints.
struct RealKey {
  std::string line;
  std::string fingerprint;
};
// Leaves the private key at name and the public one at name.pub inside dir. The empty -N
// passphrase keeps ssh-keygen from prompting, and a failed generation throws so that no test goes
// on without a key.
RealKey makeKey(const bench::TempDir& dir, const std::string& name, const std::string& comment) {
  const std::string path = dir.path(name);
  auto gen = bench::runProgram("ssh-keygen", {"-q", "-t", "ed25519", "-N", "", "-C", comment, "-f", path});
  if (gen.exitCode != 0) throw std::runtime_error(gen.describe());
  auto fp = bench::runProgram("ssh-keygen", {"-lf", path + ".pub"});
  std::string line = bench::readFile(path + ".pub");
  while (!line.empty() && line.back() == '\n') line.pop_back();
  // Takes the second word of the ssh-keygen -lf output. For "256 SHA256:xyz me (ED25519)" the
  // blanks are at 3 and 14, so it cuts 14 - 3 - 1 = 10 characters from position 4, giving
  // "SHA256:xyz".
  return {line, fp.out.substr(fp.out.find(' ') + 1, fp.out.find(' ', fp.out.find(' ') + 1) - fp.out.find(' ') - 1)};
}

TEST(SSHKeyLines, ParseFindsTypeAndBlob) {
  struct Case {
    std::string line;
    std::string type;   // "" when refused
    std::string error;  // the refusal
    // Index of the key type among the fields of the line. An option such as from= ahead of it
    // moves it from 0 to 1.
    std::size_t field = 0;
  };
  // Type names are matched by case, so SSH-ED25519 is refused, and a tab separates fields as well
  // as a blank does. A blob is refused when it is too short or has a character such as "-" that
  // standard base64 lacks.
  const Case cases[] = {
      {"ssh-ed25519 " + kBlob + " me@host", "ssh-ed25519", "", 0},
      {"from=\"10.0.0.1\" ssh-rsa " + kBlob, "ssh-rsa", "", 1},
      {"ecdsa-sha2-nistp521 " + kBlob, "ecdsa-sha2-nistp521", "", 0},
      {"sk-ssh-ed25519@openssh.com " + kBlob, "sk-ssh-ed25519@openssh.com", "", 0},
      {"sk-ecdsa-sha2-nistp256@openssh.com " + kBlob, "sk-ecdsa-sha2-nistp256@openssh.com", "", 0},
      {"ssh-dss\t" + kBlob, "ssh-dss", "", 0},
      {"ssh-ed25519", "", "not a valid SSH public key (expected at least '<type> <base64>')"},
      {"SSH-ED25519 " + kBlob, "", "unrecognized SSH key type (want ssh-rsa, ssh-ed25519, ecdsa-*)"},
      {kBlob + " ssh-ed25519", "", "unrecognized SSH key type (want ssh-rsa, ssh-ed25519, ecdsa-*)"},
      {"ssh-ed25519 AAAAC3NzaC1lZDI1NTE", "", "SSH key blob looks malformed"},
      {"ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAA-x", "", "SSH key blob looks malformed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    // An empty type marks a refusal, which leaves no parsed key to compare.
    if (c.type.empty()) {
      EXPECT_EQ(errorOf([&] { parsePublicKey(c.line); }), c.error);
      continue;
    }
    PublicKey k = parsePublicKey(c.line);
    EXPECT_EQ(k.type, c.type);
    EXPECT_EQ(k.blob, kBlob);
    EXPECT_EQ(k.typeField, c.field);
  }
}

TEST(SSHKeyLines, MarkersAndComments) {
  struct Case {
    std::string line;
    bool managed;
    // No value covers an unmanaged key, a permanent one and a mark whose time cannot be read, so
    // expiry has to be read together with managed.
    std::optional<std::int64_t> expiry;
    std::string comment;
  };
  // A mark that is no number, or overflows 64 bits as the twenty nines do, still makes the key
  // managed but gives no expiry. Of two marks the first counts, so 10 wins over permanent. A
  // commented-out line is read for its mark too, and negative times are kept.
  const Case cases[] = {
      {"ssh-ed25519 " + kBlob + " me@host", false, std::nullopt, "me@host"},
      {"ssh-ed25519 " + kBlob + " me@host vandu-managed=1700000000", true, 1700000000, "me@host"},
      {"ssh-ed25519 " + kBlob + " vandu-managed=permanent", true, std::nullopt, ""},
      {"ssh-ed25519 " + kBlob + " a b vandu-managed=-5", true, -5, "a b"},
      {"ssh-ed25519 " + kBlob + " vandu-managed=+42", true, 42, ""},
      {"ssh-ed25519 " + kBlob + " vandu-managed=soon", true, std::nullopt, ""},
      {"ssh-ed25519 " + kBlob + " vandu-managed=99999999999999999999", true, std::nullopt, ""},
      {"ssh-ed25519 " + kBlob + " vandu-managed=10 vandu-managed=permanent", true, 10, ""},
      {"# ssh-ed25519 " + kBlob + " vandu-managed=10", true, 10, ""},
      {"not a key at all", false, std::nullopt, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    ManagedMark m = managedExpiry(c.line);
    EXPECT_EQ(m.managed, c.managed);
    EXPECT_EQ(m.expiry, c.expiry);
    EXPECT_EQ(keyComment(c.line), c.comment);
  }
}

// A key for add-key is one line with the type first; the written line is rebuilt from its parts.
TEST(SSHKeyLines, NewKeysAreCheckedAndRebuilt) {
  struct Case {
    std::string raw;
    std::string line;   // written with expiry 100; "" when refused
    std::string error;
  };
  // Shared by several cases, because a line break, a tab, an escape or a delete character all lead
  // to the same refusal.
  const std::string control = "SSH public key must be a single line without control characters";
  const std::string options = "SSH key options before the key type (such as from= or command=) are not accepted";
  // Blanks and the newline around the key are trimmed and inner runs shrink to one blank. A tab
  // between type and blob is refused here, although parsePublicKey takes it. A mark already in the
  // comment is dropped and replaced by the new one, so permanent becomes 100 and the line never
  // carries two.
  const Case cases[] = {
      {"  ssh-ed25519 " + kBlob + "   me@host  \n", "ssh-ed25519 " + kBlob + " me@host vandu-managed=100", ""},
      {"ssh-ed25519 " + kBlob, "ssh-ed25519 " + kBlob + " vandu-managed=100", ""},
      {"ssh-ed25519 " + kBlob + " me vandu-managed=permanent", "ssh-ed25519 " + kBlob + " me vandu-managed=100", ""},
      {"ssh-ed25519 " + kBlob + " me\nssh-rsa " + kBlob + " evil", "", control},
      {"ssh-ed25519 " + kBlob + " me\rx", "", control},
      {"ssh-ed25519\t" + kBlob + " me", "", control},
      {"ssh-ed25519 " + kBlob + " \x1b[2Jme", "", control},
      {"ssh-ed25519 " + kBlob + " me\x7f", "", control},
      {"command=\"/bin/sh\" ssh-ed25519 " + kBlob, "", options},
      {"from=\"*\" ssh-ed25519 " + kBlob + " me", "", options},
      {"ssh-ed25519 short", "", "SSH key blob looks malformed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.raw);
    if (c.line.empty()) {
      EXPECT_EQ(errorOf([&] { parseNewKey(c.raw); }), c.error);
      continue;
    }
    EXPECT_EQ(managedKeyLine(parseNewKey(c.raw), 100), c.line);
  }
  // Without an expiry the mark is written as permanent, the word managedExpiry reads back as
  // managed with no end.
  EXPECT_EQ(managedKeyLine(parseNewKey("ssh-rsa " + kBlob + " x"), std::nullopt),
            "ssh-rsa " + kBlob + " x vandu-managed=permanent");
}

TEST(SSHKeyLines, FingerprintsComeFromSSHKeygen) {
  bench::TempDir dir;
  RealKey key = makeKey(dir, "k", "me@laptop");
  ASSERT_THAT(key.fingerprint, ::testing::StartsWith("SHA256:"));
  EXPECT_EQ(fingerprint(key.line), key.fingerprint);
  // The fingerprint depends on the key blob alone, so adding the mark to a line does not change
  // it.
  EXPECT_EQ(fingerprint(key.line + " vandu-managed=5"), key.fingerprint);
  EXPECT_EQ(fingerprint("garbage"), "");
  // A well-formed line whose blob is no real key: ssh-keygen refuses it.
  const std::string noKey = "AAAAAAAAAAAAAAAAAAAAAAAAAAAA";
  // The fallback is the first 16 characters of the blob and an ellipsis, so such a key can still
  // be shown. A line that does not parse at all gives an empty string instead.
  EXPECT_EQ(fingerprint("ssh-ed25519 " + noKey), noKey.substr(0, 16) + "…");
}

// Substrings remove only managed keys; a key added by other means needs its exact fingerprint.
TEST(SSHKeyLines, RemovalRule) {
  bench::TempDir dir;
  RealKey key = makeKey(dir, "k", "ops@admin");
  // Lowercased to show the difference in strictness: a managed key matches its fingerprint in any
  // case, while an unmanaged one needs the exact spelling.
  const std::string lowerFp = base::toLower(key.fingerprint);
  struct Case {
    bool managed;
    std::string match;
    bool removed;
  };
  // A managed key goes when the text occurs in its comment, blob or fingerprint; the 15 characters
  // are "SHA256:" and the first eight of the hash. For an unmanaged key the same partial matches
  // remove nothing, and neither does an empty one.
  const Case cases[] = {
      {true, "ops@admin", true},
      {true, "AAAA", true},
      {true, key.fingerprint, true},
      {true, lowerFp, true},
      {true, key.fingerprint.substr(0, 15), true},
      {true, "nobody", false},
      {false, "ops@admin", false},
      {false, "AAAA", false},
      {false, key.fingerprint.substr(0, 15), false},
      {false, lowerFp, false},
      {false, key.fingerprint, true},
      {false, "", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(keyLineRemovable(key.line, c.managed, c.match), c.removed) << c.managed << " " << c.match;
  }
}

TEST(SSHKeysFile, ReadsLinesAndWritesThemBack) {
  bench::TempDir dir;
  const std::string path = dir.path("ssh/authorized_keys");
  // Mixes CRLF and LF endings, a blank line, a comment and a last line without a newline. Reading
  // drops the carriage return but keeps the blank line and the comment, so a rewrite loses no
  // entry.
  bench::writeFile(path, "a\r\nb\n\n# c\r\nlast");
  EXPECT_EQ(readLines(path), (std::vector<std::string>{"a", "b", "", "# c", "last"}));
  writeAuthorizedKeys(path, readLines(path));
  EXPECT_EQ(bench::readFile(path), "a\nb\n\n# c\nlast\n");
  // The file must end up readable by its owner alone and its folder closed to others, as sshd in
  // its strict mode rejects keys whose file or folder others can write to.
  EXPECT_EQ(bench::fileMode(path), 0600u);
  EXPECT_EQ(bench::fileMode(dir.path("ssh")), 0700u);
  writeAuthorizedKeys(path, {});
  EXPECT_EQ(bench::readFile(path), "");
  // A single blank line gives an empty file, just like an empty list, so removing the last key
  // leaves no stray newline.
  writeAuthorizedKeys(path, {""});
  EXPECT_EQ(bench::readFile(path), "");

  // One byte over the limit of 1048576. The read fails as a whole and does not hand back the short
  // line before it, which a later write could otherwise take for the full file.
  bench::writeFile(path, "x\n" + std::string(1024 * 1024 + 1, 'y') + "\n");
  EXPECT_THAT(errorOf([&] { readLines(path); }), HasSubstr("line longer than 1 MiB"));
  // A missing file is an error here, not an empty list.
  EXPECT_THAT(errorOf([&] { readLines(dir.path("missing")); }), HasSubstr("no such file or directory"));
}

TEST(SSHKeyTTL, ParsesDurations) {
  struct Case {
    std::string ttl;
    std::chrono::nanoseconds want;
    std::string error;
  };
  using namespace std::chrono;
  // An empty TTL means one hour. "0" is accepted without a unit and then refused as not positive,
  // whereas "10" fails earlier for lacking one. Days are no known unit, so a day has to be given
  // as 24h.
  const Case cases[] = {
      {"", hours(1), ""},
      {"30m", minutes(30), ""},
      {"1h30m", minutes(90), ""},
      {"90s", seconds(90), ""},
      {"0", {}, "--ttl must be positive, got \"0\""},
      {"-5m", {}, "--ttl must be positive, got \"-5m\""},
      {"1d", {}, "invalid --ttl \"1d\": time: unknown unit \"d\" in duration \"1d\" (use forms like 30m, 2h)"},
      {"10", {}, "invalid --ttl \"10\": time: missing unit in duration \"10\" (use forms like 30m, 2h)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.ttl);
    if (!c.error.empty()) {
      EXPECT_EQ(errorOf([&] { parseKeyTTL(c.ttl); }), c.error);
    } else {
      EXPECT_EQ(parseKeyTTL(c.ttl), c.want);
    }
  }
}

TEST(UserSystemd, RuntimeFolderIsFilledInOnlyWhenMissing) {
  // Stands in for the file system, so the result does not depend on the machine's real /run/user
  // folders.
  const auto exists = [](const std::string& p) { return p == "/run/user/1000"; };
  EXPECT_EQ(userRuntimeDirFor(nullptr, 1000, exists), std::optional<std::string>("/run/user/1000"));
  // A runtime folder that is already set is left alone; no value means there is nothing to fill
  // in.
  EXPECT_EQ(userRuntimeDirFor("/custom", 1000, exists), std::nullopt);
  EXPECT_EQ(userRuntimeDirFor(nullptr, 0, exists), std::nullopt);
  // The folder for uid 1001 does not exist, and a path that is not there is never suggested.
  EXPECT_EQ(userRuntimeDirFor(nullptr, 1001, exists), std::nullopt);
}

// A systemctl call that fails or cannot be started reaches the caller through warn and does not
// throw, so the steps after it still run.
TEST(UserSystemd, FailuresBecomeWarnings) {
  bench::FakeBin bin;
  bin.add("systemctl").on("--user enable *", {.out = "Failed to connect to bus\n", .exitCode = 1});
  bench::ScopedEnv env;
  // The fake's folder comes first, so it is found ahead of a real systemctl.
  env.set("PATH", bin.dir() + ":/usr/bin:/bin");
  std::vector<std::string> warnings;
  const WarnFunc warn = [&](const std::string& m) { warnings.push_back(m); };
  systemctlUserCmd({"daemon-reload"}, warn);
  systemctlUserCmd({"enable", "--now", "x.timer"}, warn);
  EXPECT_EQ(bin.calls("systemctl"), (std::vector<std::vector<std::string>>{{"--user", "daemon-reload"},
                                                                           {"--user", "enable", "--now", "x.timer"}}));
  // One warning for two calls: daemon-reload succeeded and stays silent. The text joins the
  // command, the exit status and the program's output without its trailing newline.
  EXPECT_EQ(warnings, (std::vector<std::string>{
                          "systemctl --user enable --now x.timer failed: exit status 1 — Failed to connect to bus"}));
  env.set("PATH", "/nonexistent");
  // Emptied so that the count below covers the next call alone.
  warnings.clear();
  systemctlUserCmd({"daemon-reload"}, warn);
  // Stops the test here if nothing was reported, because the next line reads the first element.
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_THAT(warnings[0], HasSubstr("systemctl --user daemon-reload failed: exec: \"systemctl\""));
}

}  // namespace
}  // namespace vandu::host
