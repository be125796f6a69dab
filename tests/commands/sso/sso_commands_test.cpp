// `vandu sso`: tickets minted and verified by the real binary, tickets crafted independently in
// Python, replay under concurrency, the sweep, the secret and the preflight. Every run happens
// in a sandbox, so /tmp/sso.log is the sandbox's own.
#include <sys/stat.h>

#include <fcntl.h>

#include <atomic>
#include <ctime>
#include <filesystem>
#include <functional>
#include <thread>

#include "base/re.hpp"
#include "buildinfo.hpp"
#include "support/bench.hpp"

namespace vandu::bench {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

// The letter a is also a hex digit, so this text can serve as a key in two ways: 64 bytes as
// written, or 32 bytes when decoded. The tests rely on the two giving different signatures.
const std::string kSecret(64, 'a');
// SetUp writes this name to .vandu/domain, which makes it the host that the commands accept as
// their own.
const std::string kHost = "box.example.test";

// Signs a ticket with Python's hmac module: `alg` HS256 or HS512, `key` the key text (or
// "hex:<digits>" for the bytes the digits encode).
std::string pythonTicket(const std::string& header, const std::string& claims, const std::string& key,
                         const std::string& alg = "HS256") {
  // The header and claims are signed exactly as passed in, so a test can leave out or distort a
  // claim and still have a valid signature. Base64 padding is stripped, as the JWT format
  // requires, and end="" keeps a newline out of the token.
  const char* script = R"(
import base64, hashlib, hmac, sys
alg, key, header, claims = sys.argv[1:5]
b = lambda x: base64.urlsafe_b64encode(x).rstrip(b"=").decode()
h, p = b(header.encode()), b(claims.encode())
k = bytes.fromhex(key[4:]) if key.startswith("hex:") else key.encode()
d = {"HS256": hashlib.sha256, "HS512": hashlib.sha512}[alg]
print(h + "." + p + "." + b(hmac.new(k, (h + "." + p).encode(), d).digest()), end="")
)";
  RunResult r = runProgram("python3", {"-c", script, alg, key, header, claims});
  if (r.exitCode != 0) throw std::runtime_error(r.describe());
  return r.out;
}

// The values are pasted in without JSON escaping, so they must not need any. A non-empty `extra`
// has to start with its own comma, as in ,"iat":1000. An empty jti still produces the claim, with
// an empty value.
std::string claimsJSON(std::int64_t exp, const std::string& jti, const std::string& aud = kHost,
                       const std::string& extra = "") {
  return "{\"iid\":\"inst-1\",\"sub\":\"user-9\",\"username\":\"ada\",\"iss\":\"" + std::string(buildinfo::WebDomain) +
         "\",\"aud\":[\"" + aud + "\"],\"exp\":" + std::to_string(exp) + ",\"jti\":\"" + jti + "\"" + extra + "}";
}

// Sets the access and modification times together, to whole seconds. The ASSERT inside returns
// only from this helper: a failure is reported, but the calling test runs on.
void setMtime(const std::string& path, std::int64_t unixSeconds) {
  struct timespec times[2] = {{unixSeconds, 0}, {unixSeconds, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0) << path;
}

class SSOCommands : public ::testing::Test {
 protected:
  void SetUp() override {
    VANDU_REQUIRE_SANDBOX();
    box_ = std::make_unique<Sandbox>();
    cli_.options().inSandbox = box_.get();
    cli_.home().write(".vandu/domain", kHost + "\n");
  }
  RunResult run(const std::vector<std::string>& args) { return cli_.run(args); }
  RunResult verify(const std::string& token, const std::string& aud = kHost) {
    return run({"sso", "verify", "--token", token, "--audience", aud});
  }
  void writeSecret(const std::string& s = kSecret) { cli_.home().write(".vandu/sso-secret", s + "\n", 0600); }
  // A log that does not exist reads as an empty string, so a test can compare with "" to show that
  // nothing was logged.
  std::string log() { return fileExists(box_->path("/tmp/sso.log")) ? readFile(box_->path("/tmp/sso.log")) : ""; }
  // The marker file is named after the jti itself, which is why the jti's characters matter: a
  // slash in it would lead to another folder.
  std::string marker(const std::string& jti) { return cli_.home().path(".vandu/sso-nonces/" + jti); }

  // cli_ keeps a plain pointer to the sandbox. Members are destroyed in reverse order, so
  // declaring box_ first keeps the sandbox alive until cli_ is gone.
  std::unique_ptr<Sandbox> box_;
  CliRunner cli_;
};

TEST_F(SSOCommands, SecretIsWrittenFromAnArgumentOrStandardInput) {
  // 31 characters is one below the limit. The refusal must also leave no file behind.
  RunResult r = run({"sso", "set-secret", std::string(31, 'f')});
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_EQ(r.err, "secret too short (expected at least 32 hex chars)\n");
  EXPECT_FALSE(cli_.home().exists(".vandu/sso-secret"));

  // 32 characters that are not hexadecimal are accepted as they are.
  r = run({"sso", "set-secret", std::string(32, 'z')});
  ASSERT_EQ(r.exitCode, 0) << r;
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(cli_.home().read(".vandu/sso-secret"), std::string(32, 'z') + "\n");
  EXPECT_EQ(fileMode(cli_.home().path(".vandu/sso-secret")), 0600u);

  // The input has spaces in front and a newline behind. The file must hold the bare secret with
  // one newline, and the logged length of 64 shows that the trimming came first.
  r = cli_.run({"sso", "set-secret", "-"}, [&](RunOptions& o) { o.input = "  " + kSecret + "\n"; });
  ASSERT_EQ(r.exitCode, 0) << r;
  EXPECT_EQ(cli_.home().read(".vandu/sso-secret"), kSecret + "\n");
  EXPECT_THAT(log(), HasSubstr("[info] secret written: len=64\n"));
  // The log is readable by other users, as its mode below shows, so it may carry the length of the
  // secret but not the secret.
  EXPECT_THAT(log(), ::testing::Not(HasSubstr(kSecret)));
  EXPECT_EQ(fileMode(box_->path("/tmp/sso.log")), 0644u);

  r = run({"sso", "set-secret"});
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_THAT(r.err, HasSubstr("accepts 1 arg(s), received 0"));
}

TEST_F(SSOCommands, MintedTicketVerifiesOnceThenIsAReplay) {
  writeSecret();
  RunResult minted = run({"sso", "mint", "--audience", kHost, "--bare"});
  ASSERT_EQ(minted.exitCode, 0) << minted;
  // Drops the newline that ends the output; the next line confirms that the removed character was
  // one.
  const std::string token = minted.out.substr(0, minted.out.size() - 1);
  ASSERT_EQ(minted.out.back(), '\n');
  EXPECT_EQ(log(), "");  // --bare logs nothing

  // Python recomputes the signature with the secret's text as key and reads the claims.
  const char* check = R"(
import base64, hashlib, hmac, json, sys
h, p, s = sys.argv[1].split(".")
pad = lambda x: x + "=" * (-len(x) % 4)
ok = hmac.compare_digest(base64.urlsafe_b64encode(hmac.new(sys.argv[2].encode(), (h + "." + p).encode(), hashlib.sha256).digest()).rstrip(b"=").decode(), s)
c = json.loads(base64.urlsafe_b64decode(pad(p)))
print(ok, list(c), c["aud"], c["username"], c["exp"] - c["iat"], c["iss"], len(c["jti"]))
)";
  RunResult py = runProgram("python3", {"-c", check, token, kSecret});
  EXPECT_EQ(py.out, "True ['iid', 'username', 'iss', 'aud', 'exp', 'iat', 'jti'] ['" + kHost +
                        "'] vandu-user 600 " + buildinfo::WebDomain + " 32\n")
      << py;
  // The jti is random to the test, so it is read from the token to find the marker file and the
  // log lines that belong to it.
  const std::string jti = runProgram("python3", {"-c",
                                                 "import base64,json,sys; p=sys.argv[1].split('.')[1]; "
                                                 "print(json.loads(base64.urlsafe_b64decode(p+'='*(-len(p)%4)))['jti'],end='')",
                                                 token})
                              .out;

  RunResult first = verify(token);
  ASSERT_EQ(first.exitCode, 0) << first;
  // A minted ticket names no instance or user, so both ids come out as empty strings and are not
  // left out of the JSON.
  EXPECT_EQ(first.out, "{\"instance_id\":\"\",\"user_id\":\"\",\"username\":\"vandu-user\"}\n");
  EXPECT_EQ(first.err, "");
  // The first successful verify creates the marker. Its presence is what turns the second verify
  // into a replay.
  EXPECT_EQ(fileMode(marker(jti)), 0600u);
  EXPECT_EQ(fileMode(cli_.home().path(".vandu/sso-nonces")), 0700u);

  RunResult second = verify(token);
  EXPECT_EQ(second.exitCode, 1);
  EXPECT_EQ(second.out, "");
  EXPECT_EQ(second.err, "replay detected\n");
  EXPECT_THAT(log(), HasSubstr("[info] verified: iid= sub= aud=" + kHost + " jti=" + jti + "\n"));
  EXPECT_THAT(log(), HasSubstr("[warn] replay blocked: jti=" + jti + "\n"));
}

TEST_F(SSOCommands, OfEightParallelVerifiesExactlyOneSucceeds) {
  writeSecret();
  RunResult minted = run({"sso", "mint", "--audience", kHost, "--bare"});
  ASSERT_EQ(minted.exitCode, 0) << minted;
  const std::string token = minted.out.substr(0, minted.out.size() - 1);
  // All slots exist before a thread starts, so the vector does not grow and the references stay
  // valid. Each thread writes its own slot, and the results are read only after every join, so no
  // lock is needed.
  std::vector<RunResult> results(8);
  std::vector<std::thread> threads;
  for (auto& slot : results) threads.emplace_back([&, token] { slot = verify(token); });
  for (auto& t : threads) t.join();
  int ok = 0;
  for (const auto& r : results) {
    if (r.exitCode == 0) {
      ++ok;
      EXPECT_THAT(r.out, HasSubstr("\"username\":\"vandu-user\""));
    } else {
      // A loser must fail as a replay and for no other reason; a different error would mean that
      // the runs disturbed each other.
      EXPECT_EQ(r.err, "replay detected\n") << r;
      EXPECT_EQ(r.out, "");
    }
  }
  // More than one success would mean that checking for the marker and creating it are not a single
  // step. None would mean that the ticket was spent without letting anybody in.
  EXPECT_EQ(ok, 1);
}

TEST_F(SSOCommands, TicketsCraftedElsewhereAreJudged) {
  writeSecret();
  // Makes shop.example.org a second host of this instance, so that the "custom domain" row passes
  // where evil.test is refused.
  cli_.home().write(".vandu/custom-domains.json",
                    R"([{"domain":"shop.example.org","app_slug":"shop","port":4100,"public":true,"include_www":false}])");
  const std::string hs256 = R"({"alg":"HS256","typ":"JWT"})";
  // Each token is made from the clock just before it is verified; `suffix` makes the jti of a
  // repeated attempt new.
  using Maker = std::function<std::string(std::int64_t now, const std::string& suffix)>;
  // Builds a Maker from offsets to the clock: with now at 1000, an expIn of -7 gives exp 993 and
  // an iatIn of 3 gives iat 1003. An iatIn of 0 leaves the claim out. The inner lambda copies what
  // it captures, because it is called after these parameters are gone.
  const auto ticket = [&](std::int64_t expIn, std::string jti, std::string aud = kHost, std::int64_t iatIn = 0) -> Maker {
    return [=](std::int64_t now, const std::string& suffix) {
      std::string extra = iatIn ? ",\"iat\":" + std::to_string(now + iatIn) : "";
      return pythonTicket(hs256, claimsJSON(now + expIn, jti + suffix, aud, extra), kSecret);
    };
  };
  struct Case {
    std::string name;
    Maker token;
    std::string audience;
    std::string error;  // "" for success
    std::string jti;    // whose marker must exist exactly on success
    // The outcome holds only when the verify ran within three seconds of the ticket being made:
    // on a busy machine a slower attempt is repeated. (The exact edges of the leeway are tested
    // in-process on a fixed clock; here the command shows that it applies one.)
    bool clockEdge = false;
  };
  // The shortest and the longest jti that the rows expect to pass. The short one also covers the
  // underscore and the hyphen.
  const std::string jti8 = "abcd_-12", jti128(128, 'x');
  // Most refused tickets have a single defect, so the message shows which check caught it. The row
  // that is both expired and for the wrong audience fixes the order: expiry is reported first. In
  // the evil.test row the ticket and --audience agree, so only the check of the instance's own
  // hosts can refuse it.
  const Case cases[] = {
      {"valid", ticket(600, "valid-jti"), kHost, "", "valid-jti"},
      {"exp 1 s ago", ticket(-1, "recent-jti"), kHost, "", "recent-jti", true},
      {"exp 7 s ago", ticket(-7, "late-jti"), kHost, "ticket expired", "late-jti"},
      {"expired and wrong audience", ticket(-60, "late2-jti", "other.test"), kHost, "ticket expired", "late2-jti"},
      {"wrong audience", ticket(600, "aud-jti", "other.test"), kHost,
       "invalid ticket: token has invalid claims: token has invalid audience", "aud-jti"},
      {"host that is not this instance", ticket(600, "host-jti", "evil.test"), "evil.test",
       "ticket audience \"evil.test\" is not this instance", "host-jti"},
      {"custom domain", ticket(600, "shop-jti", "shop.example.org"), "shop.example.org", "", "shop-jti"},
      {"HS512",
       [&](std::int64_t now, const std::string&) {
         // The signature is correct for HS512 and made with the right secret, so the algorithm
         // alone is the ground for refusal.
         return pythonTicket(R"({"alg":"HS512","typ":"JWT"})", claimsJSON(now + 600, "hs512-jti"), kSecret, "HS512");
       },
       kHost, "invalid ticket: token signature is invalid: signing method is not the accepted HS256", "hs512-jti"},
      {"key from the decoded hex",
       [&](std::int64_t now, const std::string&) {
         // Signed with the 32 decoded bytes. The refusal shows that the command uses the text of
         // the secret as its key.
         return pythonTicket(hs256, claimsJSON(now + 600, "hexkey-jti"), "hex:" + kSecret);
       },
       kHost, "invalid ticket: token signature is invalid: signature is invalid", "hexkey-jti"},
      {"no exp",
       [&](std::int64_t, const std::string&) {
         // Written by hand because claimsJSON puts in an exp every time.
         return pythonTicket(hs256, R"({"iss":")" + std::string(buildinfo::WebDomain) + R"(","aud":")" + kHost +
                                        R"(","jti":"noexp-jti"})",
                             kSecret);
       },
       kHost, "invalid ticket: token has invalid claims: token is missing required claim: exp claim is required",
       "noexp-jti"},
      {"iat 3 s ahead", ticket(600, "iat3-jti", kHost, 3), kHost, "", "iat3-jti"},
      {"iat 60 s ahead", ticket(600, "iat60-jti", kHost, 60), kHost, "ticket issued in the future", "iat60-jti"},
      {"no jti", ticket(600, ""), kHost, "ticket missing jti", ""},
      {"jti of 7", ticket(600, "abcdefg"), kHost, "invalid jti format", "abcdefg"},
      {"jti with a slash", ticket(600, "../../x-abcdef"), kHost, "invalid jti format", "../../x-abcdef"},
      {"jti with a dot", ticket(600, "abcd.efgh"), kHost, "invalid jti format", "abcd.efgh"},
      {"jti of 8", ticket(600, jti8), kHost, "", jti8},
      {"jti of 128", ticket(600, jti128), kHost, "", jti128},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string suffix;
    RunResult r;
    // An ordinary row runs once. A clockEdge row is tried up to six times, with jti suffixes "",
    // "-1" to "-5". The suffix is needed because a slow attempt may have succeeded and spent its
    // jti, and the same one would then fail as a replay.
    for (int attempt = 0;; ++attempt) {
      suffix = attempt == 0 ? "" : "-" + std::to_string(attempt);
      const std::int64_t made = std::time(nullptr);
      r = verify(c.token(made, suffix), c.audience);
      if (!c.clockEdge || std::time(nullptr) - made <= 3 || attempt == 5) break;
    }
    if (c.error.empty()) {
      EXPECT_EQ(r.exitCode, 0) << r;
      EXPECT_EQ(r.out, "{\"instance_id\":\"inst-1\",\"user_id\":\"user-9\",\"username\":\"ada\"}\n");
    } else {
      EXPECT_EQ(r.exitCode, 1) << r;
      EXPECT_EQ(r.out, "");
      EXPECT_EQ(r.err, c.error + "\n");
    }
    // An empty jti would give the path of the marker folder itself, which exists after the first
    // success, so that row is left out.
    if (!c.jti.empty()) {
      // Works in both directions: success must leave a marker, and a refused ticket must not.
      EXPECT_EQ(fileExists(marker(c.jti + suffix)), c.error.empty());
    }
  }
  // Two levels up from .vandu/sso-nonces is the home folder, so this is where the jti
  // "../../x-abcdef" would have landed if it had been used as a path.
  EXPECT_FALSE(fileExists(cli_.home().path("x-abcdef")));
  EXPECT_THAT(log(), HasSubstr("[warn] unsafe jti: \"abcd.efgh\"\n"));
  EXPECT_THAT(log(), HasSubstr("[warn] missing jti\n"));
  EXPECT_THAT(log(), HasSubstr("[warn] iat in future: "));
  EXPECT_THAT(log(), HasSubstr("[warn] verify failed: token has invalid claims: token has expired"));
}

TEST_F(SSOCommands, TheFutureIatWarningIsLoggedInUTCWhateverTheZone) {
  writeSecret();
  // POSIX reverses the sign in TZ: "-5:30" means five and a half hours east of UTC.
  cli_.options().tz = "IST-5:30";  // a zone far from UTC: a local time would read 5:30 later
  // Two hours ahead is far beyond any delay of the test machine, so the ticket is still in the
  // future when it is verified.
  const std::int64_t iat = std::time(nullptr) + 7200;
  const std::string token = pythonTicket(R"({"alg":"HS256","typ":"JWT"})",
                                         claimsJSON(iat + 600, "tz-jti", kHost, ",\"iat\":" + std::to_string(iat)),
                                         kSecret);
  RunResult r = verify(token);
  EXPECT_EQ(r.err, "ticket issued in the future\n") << r;
  const std::time_t t = iat;
  std::tm utc{};
  ::gmtime_r(&t, &utc);
  char want[32];
  std::strftime(want, sizeof want, "%Y-%m-%dT%H:%M:%SZ", &utc);
  EXPECT_THAT(log(), HasSubstr(std::string("[warn] iat in future: ") + want + "\n"));
}

TEST_F(SSOCommands, AFailedVerificationDoesNotSpendTheTicket) {
  // No secret has been written at this point, so the first verify fails whatever the ticket says.
  // The same ticket is used again below, where it has to pass.
  const std::int64_t now = std::time(nullptr);
  const std::string token = pythonTicket(R"({"alg":"HS256"})", claimsJSON(now + 600, "keep-jti"), kSecret);
  RunResult r = verify(token);
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_EQ(r.err, "sso secret not configured\n");
  EXPECT_THAT(log(), HasSubstr("[error] no secret: read sso-secret: open "));
  RunResult missing = run({"sso", "verify", "--audience", kHost});
  EXPECT_EQ(missing.err, "--token is required\n");
  EXPECT_EQ(run({"sso", "verify", "--token", token}).err, "--audience is required\n");

  writeSecret();
  // Passes only if the failed attempt above left no marker for keep-jti.
  r = verify(token);
  EXPECT_EQ(r.exitCode, 0) << r;
  EXPECT_EQ(verify(token).err, "replay detected\n");

  // "--token -" takes the ticket from standard input (the dashboard's way: argv is public).
  const std::string fresh = pythonTicket(R"({"alg":"HS256"})", claimsJSON(now + 600, "stdin-jti"), kSecret);
  r = cli_.run({"sso", "verify", "--token", "-", "--audience", kHost}, [&](RunOptions& o) { o.input = fresh + "\n"; });
  EXPECT_EQ(r.exitCode, 0) << r;
  EXPECT_THAT(r.out, HasSubstr("\"username\":\"ada\""));
  // The replay check does not depend on how the ticket arrives: one read from standard input is
  // spent like one given as an argument.
  r = cli_.run({"sso", "verify", "--token", "-", "--audience", kHost}, [&](RunOptions& o) { o.input = fresh + "\n"; });
  EXPECT_EQ(r.err, "replay detected\n");
  EXPECT_EQ(run({"sso", "verify", "--token", "-", "--audience", kHost}).err, "--token is required\n");
}

TEST_F(SSOCommands, MintPrintsConsumeURLsAndShortLinks) {
  // Refusals that come before the secret is needed.
  struct Refusal {
    std::vector<std::string> args;
    std::string error;
  };
  // The secret is not written until after this loop. Each of these messages therefore also proves
  // that the arguments are checked before the secret is read.
  const Refusal refusals[] = {
      {{"--bare", "--short", "--audience", kHost}, "--bare and --short are mutually exclusive"},
      {{}, "--audience is required (the instance hostname)"},
      {{"--audience", kHost, "--return", "//evil.test/x"},
       "--return must start with / and not contain // or backslashes (got \"//evil.test/x\")"},
      {{"--audience", kHost, "--return", "/a\\b"},
       "--return must start with / and not contain // or backslashes (got \"/a\\\\b\")"},
      {{"--audience", "evil.test"}, "ticket audience \"evil.test\" is not this instance"},
  };
  for (const auto& c : refusals) {
    std::vector<std::string> args{"sso", "mint"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    RunResult r = run(args);
    EXPECT_EQ(r.exitCode, 1) << r;
    EXPECT_EQ(r.err, c.error + "\n");
  }

  writeSecret();
  // The return path holds characters that would break the query string. Unescaped, the & would
  // start a new parameter and the # would cut off the rest. The pattern below expects %26 and %23
  // for them, while the slash stays as it is.
  RunResult url = run({"sso", "mint", "--audience", kHost, "--return", "/a b&c=d+e#f\"g"});
  ASSERT_EQ(url.exitCode, 0) << url;
  static const base::Regex consume(R"(^https://box\.example\.test/_sso/consume\?t=([A-Za-z0-9_-]+\.[A-Za-z0-9_-]+\.[A-Za-z0-9_-]+)&return=/a%20b%26c%3Dd%2Be%23f%22g\n$)");
  auto m = consume.findSubmatch(url.out);
  // Two entries are the whole match and the one captured group, which is the ticket.
  ASSERT_EQ(m.size(), 2u) << url.out;
  EXPECT_THAT(log(), HasSubstr("] minted: aud=" + kHost + " jti="));
  // The log shows the return path as it was typed, not in the escaped form of the URL.
  EXPECT_THAT(log(), HasSubstr(" ttl=600s return=/a b&c=d+e#f\"g\n"));
  EXPECT_EQ(verify(m[1]).exitCode, 0);

  // A double slash is accepted here because it is not at the start, where it was refused above: a
  // browser reads a leading // as the name of another host.
  EXPECT_EQ(run({"sso", "mint", "--audience", kHost, "--return", "/x//y"}).exitCode, 0);

  RunResult shortLink = run({"sso", "mint", "--audience", kHost, "--short", "--ttl", "120"});
  ASSERT_EQ(shortLink.exitCode, 0) << shortLink;
  static const base::Regex shortRe(R"(^https://box\.example\.test/_sso/s/([0-9a-f]{32})\n$)");
  auto s = shortRe.findSubmatch(shortLink.out);
  ASSERT_EQ(s.size(), 2u) << shortLink.out;
  // The link carries only a random id. The ticket itself stays in a file of that name, which the
  // owner alone can read.
  const std::string entryPath = cli_.home().path(".vandu/sso-shortlinks/" + s[1]);
  EXPECT_EQ(fileMode(entryPath), 0600u);
  EXPECT_EQ(fileMode(cli_.home().path(".vandu/sso-shortlinks")), 0700u);
  auto entry = nlohmann::json::parse(readFile(entryPath));
  EXPECT_EQ(entry["return"], "/");
  const std::int64_t now = std::time(nullptr);
  // The expected value is computed after the command has run, so the 30 seconds allow for a slow
  // machine.
  EXPECT_NEAR(entry["exp"].get<double>(), now + 120, 30);
  EXPECT_THAT(log(), HasSubstr("] minted short: aud=" + kHost + " jti="));
  EXPECT_THAT(log(), HasSubstr(" id=" + s[1] + " ttl=120s return=/\n"));
  // The stored ticket is an ordinary one and verifies without going through the link.
  EXPECT_EQ(verify(entry["t"].get<std::string>()).exitCode, 0);

  // A ticket that lived no time is refused once the leeway has passed.
  RunResult zero = run({"sso", "mint", "--audience", kHost, "--bare", "--ttl", "-6"});
  // With a ttl of -6 a ticket minted at 1000 expires at 994, so it is already too old when it is
  // verified.
  EXPECT_EQ(verify(zero.out.substr(0, zero.out.size() - 1)).err, "ticket expired\n");
}

TEST_F(SSOCommands, SweepKeepsMarkersOfLiveTicketsSoTheyStaySpent) {
  // Nothing has created the marker or link folders yet; the sweep must treat that as nothing to
  // remove and not as an error.
  RunResult empty = run({"sso", "sweep"});
  ASSERT_EQ(empty.exitCode, 0) << empty;
  EXPECT_EQ(empty.out, "removed 0 expired nonce(s), 0 expired short-link(s)\n");

  writeSecret();
  // The long lifetime keeps the ticket valid for two more hours, although its marker is made to
  // look two hours old below. A sweep that went by file age alone would delete the marker and make
  // the ticket usable again.
  RunResult minted = run({"sso", "mint", "--audience", kHost, "--bare", "--ttl", "7200"});
  const std::string token = minted.out.substr(0, minted.out.size() - 1);
  ASSERT_EQ(verify(token).exitCode, 0);
  const std::int64_t now = std::time(nullptr);
  const std::string nonces = cli_.home().path(".vandu/sso-nonces");
  // Age every marker by two hours: the live ticket's marker, and an empty one of an older build.
  writeFile(nonces + "/legacy-marker", "", 0600);
  for (const char* name : {"legacy-marker"}) setMtime(nonces + "/" + name, now - 7200);
  for (const auto& e : std::filesystem::directory_iterator(nonces)) setMtime(e.path().string(), now - 7200);
  // Made after the loop and aged on its own. It shows that the sweep passes over folders, however
  // old they are.
  makeDirs(nonces + "/a-folder");
  setMtime(nonces + "/a-folder", now - 7200);
  const std::string links = cli_.home().path(".vandu/sso-shortlinks");
  // Both links hold the same empty object, so only their file times tell them apart: 3700 seconds
  // is just over an hour, and the other was written a moment ago.
  writeFile(links + "/old", "{}", 0600);
  setMtime(links + "/old", now - 3700);
  writeFile(links + "/new", "{}", 0600);

  RunResult swept = run({"sso", "sweep"});
  ASSERT_EQ(swept.exitCode, 0) << swept;
  // The one nonce is the legacy marker. The live ticket's marker and the folder are as old but are
  // not counted.
  EXPECT_EQ(swept.out, "removed 1 expired nonce(s), 1 expired short-link(s)\n");
  EXPECT_FALSE(fileExists(nonces + "/legacy-marker"));
  EXPECT_TRUE(fileExists(nonces + "/a-folder"));
  EXPECT_TRUE(fileExists(links + "/new"));
  // The point of the test: the marker outlived the sweep, so the ticket is still spent.
  EXPECT_EQ(verify(token).err, "replay detected\n");
}

TEST_F(SSOCommands, PreflightWithTheDashboardDown) {
  // The mode is too open on purpose, to make the file check fail along with those that need the
  // dashboard. The file has no final newline.
  cli_.home().write(".vandu/sso-secret", kSecret, 0644);
  RunResult r = run({"sso", "test"});
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_EQ(r.err, "one or more checks failed\n");
  EXPECT_THAT(r.out, StartsWith("  ✗ sso_secret_file — perms 644 (expected 0600)\n"
                                "  ✗ auth_verify_route — connection error: "));
  EXPECT_THAT(r.out, HasSubstr("  ✗ sso_consume_route — connection error: "));
  EXPECT_THAT(r.out, ::testing::EndsWith("! One or more checks failed. Run `vandu enable sso` to repair.\n"));

  ::chmod(cli_.home().path(".vandu/sso-secret").c_str(), 0600);
  // With the mode corrected the first check passes, yet the run still exits with 1, since one
  // failed check is enough.
  RunResult j = run({"sso", "test", "--json"});
  EXPECT_EQ(j.exitCode, 1);
  nlohmann::json doc = j.json();
  EXPECT_EQ(doc["ok"], false);
  ASSERT_EQ(doc["checks"].size(), 4u);
  // The detail gives 64 bytes because the secret was written above without a newline.
  EXPECT_EQ(doc["checks"][0], nlohmann::json({{"name", "sso_secret_file"}, {"ok", true}, {"detail", "64 bytes, 0600"}}));
  for (const auto& c : doc["checks"]) EXPECT_TRUE(c.contains("detail")) << c;
}

}  // namespace
}  // namespace vandu::bench
