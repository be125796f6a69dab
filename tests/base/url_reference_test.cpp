// Reference resolution as a page's hrefs and an answer's Location are read: RFC 3986 merging and
// dot removal, Go's printing of the result, and Go's parse errors.
#include "base/url_reference.hpp"

#include <gtest/gtest.h>

#include "base/error.hpp"

namespace vandu::base {
namespace {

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

}  // namespace
}  // namespace vandu::base
