// Web addresses: parsing, reference resolution and the canonical text.
#include <gtest/gtest.h>

#include "base/web_url.hpp"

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

}  // namespace
}  // namespace vandu::base
