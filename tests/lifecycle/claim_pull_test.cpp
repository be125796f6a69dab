// `claim pull` in this process against the fake API: the conditional request, each answer, the
// time limit, and the hardened write of the fetched manifest.
#include "lifecycle/claim_pull.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <sstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/claim_tokens.hpp"
#include "support/fake_api.hpp"
#include "support/fake_bin.hpp"
#include "support/fake_clock.hpp"
#include "support/fake_systemd.hpp"
#include "support/scoped_env.hpp"

namespace vandu::lifecycle {
namespace {

using namespace vandu::bench;
using nlohmann::json;
using ::testing::HasSubstr;

// Member order matters: sd is built from bin, and env holds a pointer to out and a lambda that
// reads api, so those have to exist first. Each test gets a new fixture, hence a home without an
// applied hash.
struct PullTest : ::testing::Test {
  UserEnv user;
  FakeBin bin;
  FakeSystemd sd{bin};
  FakeAPI api;
  FakeClock fake;
  std::ostringstream out;
  ClaimEnv env;
  ClaimPullOptions options;
  TempDir tmp{"pull"};

  PullTest() {
    // The fake programs come first in PATH, so they shadow real ones of the same name.
    user.env.set("PATH", bin.dir() + ":/usr/bin:/bin");
    bin.add("ss", {.out = "LISTEN\n"});
    user.home.write(".vandu/manifest-signing-key", kClaimSigningKey, 0600);
    user.home.write(".openclaw/openclaw.json", "{}", 0600);
    env.home = user.home.path();
    env.out = &out;
    env.clock = fake.clock();
    // The trailing slash is deliberate: the tests expect requests at "/api/v1/..." with a single
    // slash, so the join has to cope with it. The URL is read when the pull asks for it.
    env.loadAPIURL = [this] { return api.url() + "/"; };
    env.loadAPIKey = [] { return std::string("instance-key"); };
    env.warn = [](const std::string&) {};
    options.noCallback = true;
    options.manifestPath = tmp.path("claim-manifest.jwt");
  }

  // Returns the error text, or "" on success. The output is cleared first, so out holds only what
  // the latest pull printed.
  std::string pull() {
    out.str("");
    try {
      runClaimPull(env, options);
    } catch (const std::exception& e) {
      return e.what();
    }
    return "";
  }
};

TEST_F(PullTest, AppliesANewManifestThenAsksConditionally) {
  // The token is minted once and served twice, so both pulls see the same bytes and the same hash.
  const std::string token = mintClaimToken(claimManifest());
  api.on("GET", "/api/v1/instances/me/manifest", Reply{.status = 200, .body = token, .contentType = "application/jwt"});
  ASSERT_EQ(pull(), "");
  auto first = api.last("GET", "/api/v1/instances/me/manifest");
  EXPECT_EQ(first.header("authorization"), "Bearer instance-key");
  EXPECT_EQ(first.header("accept"), "application/jwt");
  // Nothing has been applied in this home yet, so there is no hash to make the request conditional
  // on.
  EXPECT_FALSE(first.hasHeader("if-none-match"));
  EXPECT_EQ(json::parse(out.str())["applied"], true);
  EXPECT_EQ(readFile(options.manifestPath), token);
  EXPECT_EQ(fileMode(options.manifestPath), 0600u);
  // The first pull left this file behind; the next request has to send its content as the entity
  // tag, wrapped in the double quotes that HTTP requires. The exact comparison also means the file
  // holds no newline.
  const std::string hash = user.home.read(".vandu/.claim-applied-hash");

  // The same manifest again is the claim's no-op.
  ASSERT_EQ(pull(), "");
  EXPECT_EQ(api.last("GET", "/api/v1/instances/me/manifest").header("if-none-match"), "\"" + hash + "\"");
  EXPECT_EQ(json::parse(out.str())["reason"], "manifest hash matches last applied (no-op)");

  // 304: the not-modified result, nothing written.
  api.on("GET", "/api/v1/instances/me/manifest", Reply{.status = 304, .body = ""});
  // The file still holds the token from the earlier pulls. Different text makes a rewrite visible.
  writeFile(options.manifestPath, "old", 0600);
  ASSERT_EQ(pull(), "");
  EXPECT_EQ(out.str(), "{\n  \"applied\": false,\n  \"reason\": \"etag_match\"\n}\n");
  EXPECT_EQ(readFile(options.manifestPath), "old");
}

TEST_F(PullTest, Failures) {
  writeFile(options.manifestPath, "untouched", 0600);
  struct Case {
    std::string name;
    Reply reply;
    std::string error;
  };
  // The 401 body has a leading space and a final newline, and the expected error shows both
  // trimmed. Keep "not a token" last: its body may reach the manifest file, which the cases before
  // it require to be untouched.
  const std::vector<Case> cases = {
      {"empty body", Reply{.status = 200, .body = ""}, "manifest pull returned empty body"},
      {"401", Reply{.status = 401, .body = " {\"error\":\"bad key\"}\n"}, "manifest pull failed: HTTP 401: {\"error\":\"bad key\"}"},
      {"not a token", Reply{.status = 200, .body = "{\"version\":1}"},
       "manifest at " + options.manifestPath +
           " is not a JWT (expected base64url header starting with 'eyJ'). Rails-issued manifests are now "
           "JWT-signed; plain JSON is no longer accepted."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    api.on("GET", "/api/v1/instances/me/manifest", c.reply);
    EXPECT_EQ(pull(), c.error);
    EXPECT_EQ(out.str(), "");
    // The error of the excepted case is about the file at the manifest path, so this check cannot
    // ask for the old content there.
    if (c.name != "not a token") {
      EXPECT_EQ(readFile(options.manifestPath), "untouched");
    }
  }
  // No failed pull got as far as recording a domain.
  EXPECT_FALSE(user.home.exists(".vandu/domain"));
}

TEST_F(PullTest, TimeLimitAndMissingCredentials) {
  // The reply takes 5 s against a limit of 300 ms. If the limit were ignored, the 304 would count
  // as success and pull() would return "".
  options.timeout = std::chrono::milliseconds(300);
  api.on("GET", "/api/v1/instances/me/manifest", Reply{.status = 304, .delay = std::chrono::seconds(5)});
  const std::string error = pull();
  // Only the prefix is fixed; the rest is the transport's own wording.
  EXPECT_EQ(error.rfind("manifest pull request failed: Get \"" + api.url() + "/api/v1/instances/me/manifest\": ", 0),
            0u)
      << error;

  api.clear();
  // With an empty key the pull has to stop before it contacts the API. The clear above makes the
  // empty request list speak for this pull alone.
  env.loadAPIKey = [] { return std::string(); };
  EXPECT_EQ(pull(), "no api credentials on VM (set VANDU_API_KEY or run vandu login)");
  EXPECT_TRUE(api.requests().empty());
}

// The step that needs root comes last because GTEST_SKIP returns from the test; the first two have
// then already run.
TEST(PulledManifestFile, RefusesLinksAndOtherUsersFiles) {
  TempDir dir("jwt");
  const std::string path = dir.path("claim-manifest.jwt");

  // A link planted at the name is not followed.
  writeFile(dir.path("target"), "keep", 0644);
  ASSERT_EQ(::symlink(dir.path("target").c_str(), path.c_str()), 0);
  try {
    writePulledManifest(path, "token");
    ADD_FAILURE() << "a link was followed";
  } catch (const std::exception& e) {
    // The system's reason for the failed open follows this text and is not pinned down.
    EXPECT_THAT(e.what(), HasSubstr("write pulled manifest to " + path + ": open " + path));
  }
  EXPECT_EQ(readFile(dir.path("target")), "keep");
  ::unlink(path.c_str());

  // A loose file of ours is truncated and made private.
  writeFile(path, "a much longer old content", 0644);
  writePulledManifest(path, "token");
  // "token" is shorter than the old content, so exact equality shows that no old tail remains.
  EXPECT_EQ(readFile(path), "token");
  EXPECT_EQ(fileMode(path), 0600u);

  // Another user's file is refused and left as it is.
  if (::geteuid() != 0) GTEST_SKIP() << "making a file of another user needs root";
  // Root can write this file whatever its mode, so the refusal can come only from the check of the
  // owner.
  writeFile(path, "theirs", 0666);
  ASSERT_EQ(::chown(path.c_str(), 65534, 65534), 0);
  try {
    writePulledManifest(path, "token");
    ADD_FAILURE() << "another user's file was written";
  } catch (const std::exception& e) {
    EXPECT_EQ(std::string(e.what()),
              "write pulled manifest to " + path + ": open " + path + ": file is owned by another user");
  }
  EXPECT_EQ(readFile(path), "theirs");
}

}  // namespace
}  // namespace vandu::lifecycle
