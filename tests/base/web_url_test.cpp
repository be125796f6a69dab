// Web addresses: parsing, reference resolution and the canonical text; references as a page's
// hrefs and an answer's Location are read, with Go's parse errors.
#include "base/web_url.hpp"

#include <gtest/gtest.h>

#include "base/error.hpp"

namespace vandu::base {
namespace {

TEST(WebURL, ResolvesReferencesLikeABrowser) {
  struct Case {
    const char* base;
    const char* ref;
    const char* want;  // resolved, without fragment; nullptr: the reference does not parse
  };
  const Case cases[] = {
      {"https://x.test", "#top", "https://x.test"},
      {"https://x.test", "/", "https://x.test/"},
      {"https://x.test", "about", "https://x.test/about"},
      {"https://x.test/blog/", "post?id=1#c", "https://x.test/blog/post?id=1"},
      {"https://x.test/blog/a", "../b/./c", "https://x.test/b/c"},
      {"https://x.test/blog/a", "..", "https://x.test/"},
      {"https://x.test/a?q=1", "", "https://x.test/a?q=1"},
      {"https://x.test/a?q=1", "#f", "https://x.test/a?q=1"},
      {"https://x.test:8443/", "//other.test/x", "https://other.test/x"},
      {"https://x.test/", "HTTP://Y.test/Z", "http://Y.test/Z"},
      {"https://x.test/", "/a b", "https://x.test/a%20b"},
      {"https://x.test/", "/caf%C3%A9", "https://x.test/caf%C3%A9"},
      {"https://x.test/", "mailto:a@b", "mailto:a@b"},
      {"https://x.test/", "/bad%zz", nullptr},
      {"https://x.test/", "a:b/c", "a:b/c"},
      {"https://x.test/", "1a:b", nullptr},  // colon in the first segment of a relative path
      {"https://x.test/", "http://h:port/", nullptr},
      {"https://x.test/", "/tab\there", nullptr},
  };
  for (const auto& c : cases) {
    auto base = parseWebURL(c.base);
    ASSERT_TRUE(base) << c.base;
    auto ref = parseWebURL(c.ref);
    if (!c.want) {
      EXPECT_FALSE(ref) << c.ref;
      continue;
    }
    ASSERT_TRUE(ref) << c.ref;
    EXPECT_EQ(base->resolve(*ref).withoutFragment().text(), c.want) << c.base << " + " << c.ref;
  }
}

TEST(WebURL, CanonicalTextKeepsWhatWasWritten) {
  const char* same[] = {"https://x.test", "https://Example.COM:8080/a/../b?x=1#frag", "http://127.0.0.1:9/",
                        "https://user@x.test/p", "https://x.test?"};
  for (const char* s : same) {
    auto u = parseWebURL(s);
    ASSERT_TRUE(u) << s;
    EXPECT_EQ(u->text(), s);
  }
  auto u = parseWebURL("HTTPS://x.test");
  ASSERT_TRUE(u);
  EXPECT_EQ(u->text(), "https://x.test");
  EXPECT_EQ(u->host, "x.test");
  EXPECT_TRUE(parseWebURL("https://")->host.empty());
}

TEST(UrlReference, ResolvesAgainstTheBase) {
  struct RefCase {
    const char* base;
    const char* ref;
    const char* want;
  };
  const RefCase cases[] = {
      {"https://d/apps/x/", "app.js", "https://d/apps/x/app.js"},
      {"https://d/apps/x/", "./js/app.js?v=1#top", "https://d/apps/x/js/app.js?v=1#top"},
      {"https://d/apps/x/", "/static/s.css", "https://d/static/s.css"},
      {"https://d/apps/x/", "../y/a.js", "https://d/apps/y/a.js"},
      {"https://d/apps/x/", "../../../../a.js", "https://d/a.js"},
      {"https://d/apps/x/", "a/./b/../c.js", "https://d/apps/x/a/c.js"},
      {"https://d/apps/x/", "..", "https://d/apps/"},
      {"https://d/apps/x/", "//cdn.example/a.js", "https://cdn.example/a.js"},
      {"https://d/apps/x/", "HTTP://Other.example:8080/b/../b.js", "http://Other.example:8080/b.js"},
      {"https://d/apps/x/", "javascript:void(0)", "javascript:void(0)"},
      {"https://d/apps/x/", "my file.js", "https://d/apps/x/my%20file.js"},
      {"https://d/apps/x/", "a%20b.js", "https://d/apps/x/a%20b.js"},
      {"https://d/apps/x/", "?v=2", "https://d/apps/x/?v=2"},
      {"https://d/apps/x/?q=1", "", "https://d/apps/x/?q=1"},
      {"https://d/apps/x/?q=1", "#frag", "https://d/apps/x/?q=1#frag"},
      {"http://127.0.0.1:5/x", "/login", "http://127.0.0.1:5/login"},
      {"http://127.0.0.1:5/x/y", "login?next=%2Fx", "http://127.0.0.1:5/x/login?next=%2Fx"},
      {"http://127.0.0.1:5", "a.js", "http://127.0.0.1:5/a.js"},
      {"https://ann@d:8443/a/", "b", "https://ann@d:8443/a/b"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(resolveURLReference(c.base, c.ref), c.want) << c.base << " + " << c.ref;
  }
}

TEST(UrlReference, ParseErrorsAsGoWordsThem) {
  struct BadRef {
    const char* ref;
    const char* error;
  };
  const BadRef cases[] = {
      {"%zz.js", R"(parse "%zz.js": invalid URL escape "%zz")"},
      {"a.js%", R"(parse "a.js%": invalid URL escape "%")"},
      {"x.js#%zz", R"(parse "x.js#%zz": invalid URL escape "%zz")"},
      {"http://[::1/x.js", R"(parse "http://[::1/x.js": missing ']' in host)"},
      {"http://h:x/a.js", R"(parse "http://h:x/a.js": invalid port ":x" after host)"},
      {"http://a b/", R"(parse "http://a b/": invalid character " " in host name)"},
      {"1a:b.js", R"(parse "1a:b.js": first path segment in URL cannot contain colon)"},
      {":x", R"(parse ":x": missing protocol scheme)"},
      {"a\x01.js", R"(parse "a\x01.js": net/url: invalid control character in URL)"},
  };
  for (const auto& c : cases) {
    try {
      resolveURLReference("https://d/apps/x/", c.ref);
      ADD_FAILURE() << "no error for " << c.ref;
    } catch (const Error& e) {
      EXPECT_STREQ(e.what(), c.error);
    }
  }
  // A broken base is refused the same way.
  EXPECT_THROW(resolveURLReference("http://[::1/", "a.js"), Error);
}

TEST(WebURL, PrintsAndRefusesAsGoDoes) {
  struct PrintCase {
    const char* raw;
    const char* want;  // the canonical text; nullptr: not a URL
  };
  const PrintCase cases[] = {
      {"https://x.test/p#a b", "https://x.test/p#a%20b"},          // a fragment is escaped like a path
      {"https://x.test/p#%zz", nullptr},
      {"p#\x01", "p#%01"},                                         // control bytes count only before "#"
      {"https:/a", "https:/a"},                                     // no authority written, none added
      {"https://a%41:p!w@x.test/", "https://aA:p%21w@x.test/"},     // user information printed escaped
      {"https://a b@x.test/", nullptr},
      {"https://caf\xC3\xA9.test/", "https://caf%C3%A9.test/"},  // a host escapes bytes beyond ASCII
      {"https://caf%C3%A9.test/", "https://caf%C3%A9.test/"},
      {"https://a%41.test/", nullptr},                              // and only those
      {"http://[fe80::1%25en0]:8080/", "http://[fe80::1%25en0]:8080/"},
      {"http://[fe80::1%25en%200]/", "http://[fe80::1%25en%200]/"},  // a zone may escape a blank
      {"http://[fe80::1%20]/", nullptr},
  };
  for (const auto& c : cases) {
    auto u = parseWebURL(c.raw);
    if (!c.want) {
      EXPECT_FALSE(u) << c.raw;
      continue;
    }
    ASSERT_TRUE(u) << c.raw;
    EXPECT_EQ(u->text(), c.want) << c.raw;
  }
  // The host is held decoded, so the same site written two ways compares equal.
  EXPECT_EQ(parseWebURL("https://caf%C3%A9.test/")->host, parseWebURL("https://caf\xC3\xA9.test")->host);
  std::string error;
  EXPECT_FALSE(parseWebURL("https://a b@x.test/", &error));
  EXPECT_EQ(error, R"(parse "https://a b@x.test/": net/url: invalid userinfo)");
}

}  // namespace
}  // namespace vandu::base
