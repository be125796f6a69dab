/*
 * Turns what a user types, a name, part of a name or an id, into an instance id, and checks each
 * way there against a fake API and a temporary home. An id is returned as it is; a name is looked
 * up in the instance list, which comes from the cache file while that is fresh and from the API
 * otherwise. The tests tell the two sources apart by counting requests, and they age, spoil or
 * remove the cache file to force a new fetch. The last ones cover lists of several pages, failed
 * fetches and a user without a home.
 */
#include "resolve/resolver.hpp"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "base/time.hpp"
#include "support/fake_api.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_home.hpp"

namespace vandu::resolve {
namespace {

using bench::FakeAPI;
using bench::Reply;

// An answer registered for the bare path also serves requests with a query, unless a test
// registers one for a certain page.
const char* kList = "/api/v1/instances";

// Three of the five entries are usable; an empty id and a numeric id are dropped. "web" is also
// part of "web-staging", which gives the exact and the ambiguous match something to decide.
nlohmann::json fixtures() {
  return nlohmann::json::array({
      {{"id", "aaaaaaaa-1111-2222-3333-444444444444"}, {"name", "web"}, {"status", "running"}},
      {{"id", "bbbbbbbb-1111-2222-3333-444444444444"}, {"name", "web-staging"}},
      {{"id", "cccccccc-1111-2222-3333-444444444444"}, {"name", "Alpha-Prod"}},
      {{"id", ""}, {"name", "no id"}},
      {{"id", 7}, {"name", "number id"}},
  });
}

class ResolverTest : public ::testing::Test {
 protected:
  ResolverTest() { api.on("GET", kList, 200, fixtures()); }
  std::string cacheFile() const { return u.home.cacheDir() + "/vandu/instances.json"; }
  std::string errorOf(const std::string& arg) {
    try {
      r.Resolve(arg);
    } catch (const std::exception& e) {
      return e.what();
    }
    return "(no error)";
  }

  // The order counts: the user environment comes first, and r is built from the URL of api, so api
  // must exist before it.
  bench::UserEnv u;
  FakeAPI api;
  Resolver r{api::NewClient(api.url(), "k")};
};

TEST_F(ResolverTest, MatchesNamesCaseBlind) {
  EXPECT_EQ(r.Resolve("web"), "aaaaaaaa-1111-2222-3333-444444444444") << "exact beats partial";
  EXPECT_EQ(r.Resolve("WEB"), "aaaaaaaa-1111-2222-3333-444444444444");
  EXPECT_EQ(r.Resolve("alpha-prod"), "cccccccc-1111-2222-3333-444444444444");
  EXPECT_EQ(r.Resolve("ALPHA"), "cccccccc-1111-2222-3333-444444444444");
  EXPECT_EQ(r.Resolve("prod"), "cccccccc-1111-2222-3333-444444444444");
  EXPECT_EQ(r.Resolve("staging"), "bbbbbbbb-1111-2222-3333-444444444444");
  // Each match is listed with the first eight characters of its id. In the next check the argument
  // comes back in lower case, because it is folded before the search.
  EXPECT_EQ(errorOf("we"),
            "ambiguous name \"we\" matches 2 instances:\n"
            "  web (aaaaaaaa)\n"
            "  web-staging (bbbbbbbb)");
  EXPECT_EQ(errorOf("ABC"), "no instance found matching \"abc\"");
  EXPECT_EQ(errorOf("no id"), "no instance found matching \"no id\"") << "entries without id are skipped";
  // Nine lookups, three of them failing, share the one request.
  EXPECT_EQ(api.count("GET", kList), 1u) << "one fetch, then the cache";
}

TEST_F(ResolverTest, IdsPassThroughWithoutAnyRequest) {
  // Has the shape of an id, 36 characters with four dashes, but no hex digits. The shape alone
  // decides, and the capitals come back untouched.
  const std::string notHex = "zzzzzzzz-zzzz-zzzz-zzzz-ZZZZZZZZZZZZ";
  EXPECT_EQ(r.Resolve(notHex), notHex);
  EXPECT_TRUE(api.requests().empty());
  EXPECT_FALSE(bench::fileExists(cacheFile()));
  // 36 characters with three dashes is a name.
  EXPECT_EQ(errorOf("zzzzzzzzz-zzzzzzzz-zzzz-zzzzzzzzzzzz"),
            "no instance found matching \"zzzzzzzzz-zzzzzzzz-zzzz-zzzzzzzzzzzz\"");
}

TEST_F(ResolverTest, CacheIsPrivateAndReusedForFiveMinutes) {
  r.Resolve("web");
  EXPECT_EQ(bench::fileMode(cacheFile()), 0600);
  EXPECT_EQ(bench::fileMode(u.home.cacheDir() + "/vandu"), 0700);
  auto cached = nlohmann::json::parse(bench::readFile(cacheFile()));
  ASSERT_EQ(cached["instances"].size(), 3u);
  // Compared whole: only id and name are stored, so the status of "web" does not reach the file
  // either.
  EXPECT_EQ(cached["instances"][2], (nlohmann::json{{"id", "cccccccc-1111-2222-3333-444444444444"},
                                                    {"name", "Alpha-Prod"}}));
  EXPECT_TRUE(base::tryParseRFC3339(cached["fetched_at"].get<std::string>()));

  // Another resolver (another process) uses the same file.
  Resolver again(api::NewClient(api.url(), "k"));
  again.Resolve("alpha");
  EXPECT_EQ(api.count("GET", kList), 1u);

  // Older than five minutes: fetched again. In the future: fresh.
  auto stamp = [&](std::chrono::seconds ago) {
    // A positive age moves the stamp into the past, a negative one into the future.
    cached["fetched_at"] = base::formatRFC3339Nano(
        base::inLocal(base::add(base::now(), -std::chrono::duration_cast<std::chrono::nanoseconds>(ago))));
    bench::writeFile(cacheFile(), cached.dump(), 0600);
  };
  // 290 s is inside the limit of 300 s, with 10 s to spare for a slow machine; 301 s below is just
  // past it. The same resolver notices each new stamp, so it reads the file at every lookup.
  stamp(std::chrono::seconds(4 * 60 + 50));
  again.Resolve("alpha");
  EXPECT_EQ(api.count("GET", kList), 1u);
  stamp(std::chrono::seconds(-3600));
  again.Resolve("alpha");
  EXPECT_EQ(api.count("GET", kList), 1u);
  stamp(std::chrono::seconds(5 * 60 + 1));
  again.Resolve("alpha");
  EXPECT_EQ(api.count("GET", kList), 2u);

  // A cache that cannot be parsed counts as no cache: the list is fetched again and no error
  // reaches the caller.
  bench::writeFile(cacheFile(), "not json", 0600);
  again.Resolve("alpha");
  EXPECT_EQ(api.count("GET", kList), 3u);

  again.InvalidateCache();
  EXPECT_FALSE(bench::fileExists(cacheFile()));
}

TEST_F(ResolverTest, PagesPastOneHundred) {
  nlohmann::json page1 = nlohmann::json::array();
  for (int i = 0; i < 100; ++i) {
    page1.push_back({{"id", fmt::format("id-{:03}", i)}, {"name", fmt::format("box-{:03}", i)}});
  }
  // 100 entries fill a page of per_page=100, so the resolver has to ask for page 2, where the
  // wanted name is.
  api.on("GET", "/api/v1/instances?page=1", 200, page1);
  api.on("GET", "/api/v1/instances?page=2", 200,
         nlohmann::json::array({{{"id", "id-last"}, {"name", "the-last-one"}}}));
  EXPECT_EQ(r.Resolve("last-one"), "id-last");
  auto reqs = api.requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].query, "per_page=100&page=1");
  EXPECT_EQ(reqs[1].query, "per_page=100&page=2");

  // Exactly 100: page 2 comes back empty and the walk stops.
  r.InvalidateCache();
  // Forgets the recorded requests but keeps the answers, so page 1 still holds box-042 and the
  // count starts from zero.
  api.clear();
  api.on("GET", "/api/v1/instances?page=2", 200, nlohmann::json::array());
  EXPECT_EQ(r.Resolve("box-042"), "id-042");
  EXPECT_EQ(api.requests().size(), 2u);
}

TEST_F(ResolverTest, FetchFailuresKeepTheAPIError) {
  api.on("GET", kList, 401, R"({"error":"bad key"})");
  try {
    r.Resolve("web");
    FAIL();
  } catch (const Error& e) {
    EXPECT_THAT(e.what(), ::testing::StartsWith("fetch instances for name resolution: HTTP 401: bad key"));
    // Finds the API error inside the wrapping one, so callers can still read the status code. The
    // local api hides the fixture's member only within this block.
    const auto* api = findError<api::APIError>(std::current_exception());
    ASSERT_NE(api, nullptr);
    EXPECT_EQ(api->StatusCode, 401);
  }
  // Valid JSON of the wrong shape, an object here and an array of strings next, is a parse error,
  // not an empty list.
  api.on("GET", kList, 200, R"({"instances":[]})");
  EXPECT_THAT(errorOf("web"), ::testing::StartsWith("parse instances: "));
  api.on("GET", kList, 200, R"(["a"])");
  EXPECT_THAT(errorOf("web"), ::testing::StartsWith("parse instances: "));
  EXPECT_FALSE(bench::fileExists(cacheFile())) << "failures are not cached";
}

TEST_F(ResolverTest, WithoutHomeTheCacheIsSkipped) {
  bench::TempDir cwd;
  char old[4096];
  ASSERT_NE(::getcwd(old, sizeof old), nullptr);
  // Moves into an empty folder, so that a cache path built relative to the working directory would
  // show up there as .cache.
  ASSERT_EQ(::chdir(cwd.path().c_str()), 0);
  u.env.unset("HOME");
  u.env.unset("XDG_CACHE_HOME");
  EXPECT_EQ(cachePath(), "");
  EXPECT_EQ(r.Resolve("web"), "aaaaaaaa-1111-2222-3333-444444444444");
  EXPECT_EQ(r.Resolve("web"), "aaaaaaaa-1111-2222-3333-444444444444");
  // Without a file nothing is remembered between lookups, so each one fetches.
  EXPECT_EQ(api.count("GET", kList), 2u);
  EXPECT_FALSE(bench::fileExists(cwd.path(".cache")));
  // Goes back before the temporary folder is removed, as the working directory belongs to the
  // whole process.
  ASSERT_EQ(::chdir(old), 0);
}

}  // namespace
}  // namespace vandu::resolve
