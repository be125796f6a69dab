// The single-sign-on state under ~/.vandu: the secret, spent-ticket markers, short links, the
// sweeps, the own names of the instance, and the verify and mint flows around the token.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fcntl.h>

#include <chrono>
#include <filesystem>
#include <string>

#include "base/error.hpp"
#include "base/json.hpp"
#include "base/re.hpp"
#include "sso/sso.hpp"
#include "sso/sso_ticket.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_home.hpp"

namespace vandu::sso {
namespace {

using ::testing::HasSubstr;

// Returns the text of the exception that fn throws, or "" when it returns normally. Any result of
// fn is dropped, and something thrown that is not a std::exception passes through.
std::string errorOf(const std::function<void()>& fn) {
  try {
    fn();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "";
}

// Sets a file's modification time to `unixSeconds`.
void setMtime(const std::string& path, std::int64_t unixSeconds) {
  // Access and modification time get the same value. The no-follow flag makes a link's own times
  // change rather than its target's. A failing ASSERT leaves only this helper, and the calling
  // test goes on.
  struct timespec times[2] = {{unixSeconds, 0}, {unixSeconds, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << path;
}

// A home with a domain and a log file of its own, so nothing reaches the real /tmp.
struct SSOEnv {
  bench::UserEnv user;
  // Initialised before the constructor body runs, so it holds the path from before the
  // redirection. The destructor restores it before the members, and with them the temporary home,
  // are destroyed.
  std::string savedLog = ssoLogPath;
  SSOEnv() {
    user.home.write(".vandu/domain", "box.example.test\n");
    ssoLogPath = user.home.path("sso.log");
  }
  ~SSOEnv() { ssoLogPath = savedLog; }
  // Gives "" while nothing has been logged, so a test can search the log without first checking
  // that the file exists.
  std::string log() const { return user.home.exists("sso.log") ? user.home.read("sso.log") : ""; }
};

TEST(SSOState, ReturnPaths) {
  struct Case {
    const char* path;
    bool safe;
  };
  // A path must begin with exactly one slash; a double slash further in, as in "/a//b", is
  // accepted. Backslashes are refused anywhere, because browsers read them as slashes in web
  // addresses: "/\evil.test" would lead to another host just as "//evil.test" does.
  const Case cases[] = {
      {"/", true},          {"/apps/notes/", true}, {"/a//b", true},  {"/a b&c", true},
      {"", false},          {"apps", false},        {"//evil.test", false}, {"/\\evil.test", false},
      {"/a\\b", false},     {"https://x/", false},
  };
  for (const auto& c : cases) EXPECT_EQ(isSafeReturnPath(c.path), c.safe) << c.path;
}

TEST(SSOState, SecretIsReadTrimmedAndItsFaultsNamed) {
  SSOEnv env;
  // The environment writes a domain but no secret, so this first read fails when opening the file.
  EXPECT_THAT(errorOf([] { readSSOSecret(); }), ::testing::StartsWith("read sso-secret: open "));
  // Trimming leaves nothing of this content, and that is reported as an empty file rather than
  // returned as an empty secret.
  env.user.home.write(".vandu/sso-secret", "  \n", 0600);
  EXPECT_EQ(errorOf([] { readSSOSecret(); }), "sso-secret file is empty");
  env.user.home.write(".vandu/sso-secret", "  abc123 \n", 0600);
  EXPECT_EQ(readSSOSecret(), "abc123");

  // The writer ends the file with a newline and the reader trims it, so a secret comes back
  // unchanged from a round trip.
  writeSSOSecret(std::string(40, 'f'));
  EXPECT_EQ(env.user.home.read(".vandu/sso-secret"), std::string(40, 'f') + "\n");
  EXPECT_EQ(bench::fileMode(env.user.home.path(".vandu/sso-secret")), 0600u);
  // The log names the length of the secret; the next line makes sure that the secret itself is not
  // there.
  EXPECT_THAT(env.log(), HasSubstr("[info] secret written: len=40\n"));
  EXPECT_THAT(env.log(), ::testing::Not(HasSubstr(std::string(40, 'f'))));
  // No temporary file is left beside it.
  for (const auto& e : std::filesystem::directory_iterator(env.user.home.path(".vandu"))) {
    EXPECT_THAT(e.path().filename().string(), ::testing::Not(HasSubstr(".sso-secret.")));
  }
}

TEST(SSOState, RandomIdsComeFromTheReplaceableSource) {
  // The random source is a replaceable global. The real one is kept here, because the test swaps
  // it twice and other tests need it back.
  auto saved = cryptoRandRead;
  // Byte i becomes 0xa0 + i, so the 16 bytes of an id run from a0 to af and the expected 32 hex
  // digits can be written down.
  cryptoRandRead = [](unsigned char* buf, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) buf[i] = static_cast<unsigned char>(0xa0 + i);
  };
  EXPECT_EQ(randomJTI(), "a0a1a2a3a4a5a6a7a8a9aaabacadaeaf");
  cryptoRandRead = [](unsigned char*, std::size_t) { throw Error("entropy gone"); };
  SSOEnv env;
  // With a secret in place and the audience equal to the environment's domain, minting gets as far
  // as generating the id, where the source throws.
  env.user.home.write(".vandu/sso-secret", std::string(64, 'a'), 0600);
  EXPECT_EQ(errorOf([] { mintSSOTicket({.audience = "box.example.test"}, base::now()); }),
            "generate jti: entropy gone");
  // The real source has to be back before the next line, as the replacement throws on every call.
  cryptoRandRead = saved;
  const std::string a = randomJTI(), b = randomJTI();
  EXPECT_NE(a, b);
  EXPECT_TRUE(base::Regex("^[0-9a-f]{32}$").matches(a)) << a;
}

TEST(SSOState, NonceMarkersAreMadeOnceAndRecordTheExpiry) {
  SSOEnv env;
  // The first claim also creates the folder, with mode 0700. The marker's existence is what makes
  // the second claim fail, and its content is the expiry that the sweep reads later.
  claimNonce("abcdefgh", 1900000000);
  const std::string marker = env.user.home.path(".vandu/sso-nonces/abcdefgh");
  EXPECT_EQ(bench::readFile(marker), "1900000000\n");
  EXPECT_EQ(bench::fileMode(marker), 0600u);
  EXPECT_EQ(bench::fileMode(env.user.home.path(".vandu/sso-nonces")), 0700u);
  EXPECT_EQ(errorOf([] { claimNonce("abcdefgh", 1900000000); }), "replay detected");
  // A symbolic link planted at the name counts as taken, and is never followed.
  ASSERT_EQ(::symlink(env.user.home.path("elsewhere").c_str(), env.user.home.path(".vandu/sso-nonces/ijklmnop").c_str()), 0);
  EXPECT_EQ(errorOf([] { claimNonce("ijklmnop", 1); }), "replay detected");
  // The link's target does not exist, so a claim that followed the link would have created it.
  EXPECT_FALSE(env.user.home.exists("elsewhere"));
}

TEST(SSOState, SweepsKeepMarkersOfTicketsStillValid) {
  SSOEnv env;
  // The sweeps take the current time as an argument, so ages and expiries are set against this
  // fixed second and not the clock.
  const std::int64_t now = 1900000000;
  const std::string dir = env.user.home.path(".vandu/sso-nonces");
  struct Marker {
    const char* name;
    std::string content;
    std::int64_t ageSeconds;
    bool kept;
  };
  // With a limit of one hour, the recent markers stay. An older one stays only while its ticket
  // could still be accepted: for "old-in-leeway" the expiry is now - 3, and now - 3 + 5 is still 2
  // seconds ahead. For "old-expired", now - 100 + 5 is long past. Content that is empty or no
  // number gives no expiry, so age alone decides.
  const Marker markers[] = {
      {"fresh-empty", "", 60, true},
      {"old-empty", "", 3601, false},                                   // made before markers held the expiry
      {"old-expired", std::to_string(now - 100) + "\n", 7200, false},
      {"old-in-leeway", std::to_string(now - 3) + "\n", 7200, true},    // exp + 5 s not yet passed
      {"old-still-valid", std::to_string(now + 3600) + "\n", 7200, true},
      {"old-garbage", "soon\n", 7200, false},
      {"fresh-valid", std::to_string(now + 60) + "\n", 10, true},
  };
  for (const auto& m : markers) {
    // The content is written first, since writing would reset the modification time set on the
    // next line.
    bench::writeFile(dir + "/" + m.name, m.content, 0600);
    setMtime(dir + "/" + m.name, now - m.ageSeconds);
  }
  // A folder past the age limit is neither removed nor counted.
  bench::makeDirs(dir + "/old-folder");
  setMtime(dir + "/old-folder", now - 7200);

  // The three are old-empty, old-expired and old-garbage.
  EXPECT_EQ(sweepSSONonces(std::chrono::hours(1), base::Time{now, 0, 0}), 3);
  for (const auto& m : markers) EXPECT_EQ(bench::fileExists(dir + "/" + m.name), m.kept) << m.name;
  EXPECT_TRUE(bench::fileExists(dir + "/old-folder"));

  // Short links go by age alone.
  const std::string links = env.user.home.path(".vandu/sso-shortlinks");
  // The expiry inside this link is far in the future, yet the link goes, because its file is 3601
  // seconds old and the limit is 3600.
  bench::writeFile(links + "/old", R"({"t":"x","return":"/","exp":99999999999})", 0600);
  setMtime(links + "/old", now - 3601);
  bench::writeFile(links + "/new", "{}", 0600);
  setMtime(links + "/new", now - 10);
  EXPECT_EQ(sweepSSOShortlinks(std::chrono::hours(1), base::Time{now, 0, 0}), 1);
  EXPECT_TRUE(bench::fileExists(links + "/new"));

  // Missing folders sweep nothing and are no error.
  bench::UserEnv bare;
  EXPECT_EQ(sweepSSONonces(std::chrono::hours(1), base::Time{now, 0, 0}), 0);
  EXPECT_EQ(sweepSSOShortlinks(std::chrono::hours(1), base::Time{now, 0, 0}), 0);
}

TEST(SSOState, OwnNamesAreTheDomainAndTheRegisteredCustomDomains) {
  SSOEnv env;
  env.user.home.write(".vandu/custom-domains.json",
                      R"([{"domain":"shop.example.org","app_slug":"shop","port":4100,"public":true,"include_www":false},
                          {"domain":"blog.example.net","app_slug":"","port":3081,"public":false,"include_www":true}])");
  struct Case {
    const char* audience;
    bool own;
  };
  // Names are compared without regard to case. A custom domain also owns its www name, even for
  // the shop entry, whose include_www is false; the instance's own domain does not. Only whole
  // names count, so a longer name that starts with the domain is refused.
  const Case cases[] = {
      {"box.example.test", true},      {"BOX.Example.TEST", true},   {"shop.example.org", true},
      {"www.shop.example.org", true},  {"www.blog.example.net", true}, {"Blog.Example.Net", true},
      {"www.box.example.test", false}, {"evil.test", false},          {"box.example.test.evil.test", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(isOwnAudience(c.audience), c.own) << c.audience;

  // A broken registry adds nothing, and the instance's domain still counts.
  env.user.home.write(".vandu/custom-domains.json", "{not json");
  EXPECT_TRUE(isOwnAudience("box.example.test"));
  // The same name was accepted before the file was overwritten, so the registry is read anew and
  // no earlier list is kept.
  EXPECT_FALSE(isOwnAudience("shop.example.org"));
}

TEST(SSOState, VerifySpendsAValidTicketOnceAndLogsEveryOutcome) {
  SSOEnv env;
  const std::string secret(64, 'a');
  // The file ends with a newline while the ticket is signed with the bare text. Verification
  // succeeds only because the secret is trimmed when read.
  env.user.home.write(".vandu/sso-secret", secret + "\n", 0600);
  const base::Time now{1900000000, 0, 0};
  ssoClaims c;
  c.InstanceID = "i-1";
  c.Subject = "u-2";
  c.Username = "ada";
  c.Issuer = ssoTicketIssuer();
  c.Audience = {"box.example.test"};
  c.ExpiresAt = now.unixSeconds + 7200;
  c.IssuedAt = now.unixSeconds;
  c.ID = "jti-valid-1";
  // Signed directly instead of minted, so that the id and the times are known and can be compared
  // below.
  const std::string token = signSSOTicket(c, secret);

  SSOIdentity id = verifySSOTicket(token, "box.example.test", now);
  EXPECT_EQ(base::toJSONText(id), R"({"instance_id":"i-1","user_id":"u-2","username":"ada"})");
  // The marker takes over the ticket's own expiry, here 1900007200, which lets the sweep keep it
  // for as long as the ticket could be presented again.
  EXPECT_EQ(env.user.home.read(".vandu/sso-nonces/jti-valid-1"), std::to_string(now.unixSeconds + 7200) + "\n");
  // Nothing but the marker has changed since the first call: the token, host and time are the
  // same.
  EXPECT_EQ(errorOf([&] { verifySSOTicket(token, "box.example.test", now); }), "replay detected");
  EXPECT_THAT(env.log(), HasSubstr("[info] verified: iid=i-1 sub=u-2 aud=box.example.test jti=jti-valid-1\n"));
  EXPECT_THAT(env.log(), HasSubstr("[warn] replay blocked: jti=jti-valid-1\n"));

  // A valid ticket presented under a host name that is not this instance's.
  c.ID = "jti-valid-2";
  // The audience matches the host presented, so the token's own audience check has nothing to
  // object to and the refusal comes from the list of own names. The new id rules out a replay as
  // the cause.
  c.Audience = {"evil.test"};
  EXPECT_EQ(errorOf([&] { verifySSOTicket(signSSOTicket(c, secret), "evil.test", now); }),
            "ticket audience \"evil.test\" is not this instance");
  // A refused ticket is not spent: the host name is judged before the marker is made.
  EXPECT_FALSE(env.user.home.exists(".vandu/sso-nonces/jti-valid-2"));

  // Log lines begin with the UTC time with its fraction.
  EXPECT_TRUE(base::Regex(R"(^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d+)?Z \[)").matches(env.log())) << env.log();
}

TEST(SSOState, MintRefusesBeforeTouchingTheSecret) {
  SSOEnv env;  // no secret at all
  struct Case {
    SSOMintOptions opts;
    std::string error;
  };
  // The home has no secret, so reading it too early would turn the first four messages into the
  // last one. Only the final row, whose options are all acceptable, gets as far as the secret.
  const Case cases[] = {
      {{.audience = ""}, "--audience is required (the instance hostname)"},
      {{.audience = "box.example.test", .returnPath = "//evil.test"},
       "--return must start with / and not contain // or backslashes (got \"//evil.test\")"},
      {{.audience = "box.example.test", .bare = true, .shortLink = true}, "--bare and --short are mutually exclusive"},
      {{.audience = "evil.test"}, "ticket audience \"evil.test\" is not this instance"},
      {{.audience = "box.example.test"}, "read sso-secret: open "},
  };
  for (const auto& c : cases) {
    // Compared by prefix, because the last message goes on after "open " with details of the
    // failed read.
    EXPECT_THAT(errorOf([&] { mintSSOTicket(c.opts, base::now()); }), ::testing::StartsWith(c.error));
  }
}

}  // namespace
}  // namespace vandu::sso
