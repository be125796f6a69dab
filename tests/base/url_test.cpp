#include "base/url.hpp"

#include <gtest/gtest.h>

#include "base/error.hpp"

namespace vandu::base {
namespace {

struct UrlEscapeCase {
  std::string input;
  std::string want;
};

TEST(UrlPathEscape, OneSegmentOnly) {
  const UrlEscapeCase cases[] = {
      {"3f2a9c1e-8b7d-4e6f-a5b4-c3d2e1f0a9b8", "3f2a9c1e-8b7d-4e6f-a5b4-c3d2e1f0a9b8"},
      {"abc-_.~XYZ019", "abc-_.~XYZ019"},
      {"user@example.com", "user@example.com"},
      {"$&+,:;=@", "$&+,:;=@"},
      {"a b", "a%20b"},
      {"../admin/x", "..%2Fadmin%2Fx"},
      {"a?b=c#d", "a%3Fb=c%23d"},
      {"50%", "50%25"},
      {"h\xc3\xa9", "h%C3%A9"},
      {"\"<>\\^`{|}", "%22%3C%3E%5C%5E%60%7B%7C%7D"},
      {".", "%2E"},
      {"..", "%2E%2E"},
      {"...", "..."},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(pathEscape(c.input), c.want) << c.input;
}

TEST(UrlQueryEscape, ComponentRules) {
  const UrlEscapeCase cases[] = {
      {"abc-_.~XYZ019", "abc-_.~XYZ019"},
      {"a b&c=d", "a+b%26c%3Dd"},
      {"x+y/z?*", "x%2By%2Fz%3F%2A"},
      {"user@example.com", "user%40example.com"},
      {"h\xc3\xa9", "h%C3%A9"},
      {"100%", "100%25"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(queryEscape(c.input), c.want) << c.input;
    EXPECT_EQ(queryUnescape(c.want), c.input);
  }
  EXPECT_THROW(queryUnescape("bad%zz"), Error);
  EXPECT_THROW(queryUnescape("cut%4"), Error);
}

TEST(UrlFormQuery, KeysInByteOrderValuesInGivenOrder) {
  EXPECT_EQ(encodeForm({}), "");
  EXPECT_EQ(encodeForm({{"per_page", {"100"}}, {"page", {"2"}}, {"a b", {"x&y"}}}), "a+b=x%26y&page=2&per_page=100");
  // Upper case sorts before lower case in byte order; several values keep their order.
  EXPECT_EQ(encodeForm({{"b", {"2", "1"}}, {"B", {""}}, {"a", {"z"}}}), "B=&a=z&b=2&b=1");
}

TEST(UrlRedact, PasswordReplacedEverythingElseKept) {
  const UrlEscapeCase cases[] = {
      {"https://ann:s3cret@api.example/v1/me?x=1", "https://ann:xxxxx@api.example/v1/me?x=1"},
      {"http://user:p%40ss@127.0.0.1:8080", "http://user:xxxxx@127.0.0.1:8080"},
      // A password holding "@" and ":" of its own: the user part ends at the last "@".
      {"http://u:a@b:c@host/p@q", "http://u:xxxxx@host/p@q"},
      {"http://u:@host", "http://u:xxxxx@host"},
      // No password: nothing to hide.
      {"https://ann@api.example", "https://ann@api.example"},
      {"https://api.example/a:b@c", "https://api.example/a:b@c"},
      {"https://api.example", "https://api.example"},
      {"not a url u:p@h", "not a url u:p@h"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(redactURL(c.input), c.want) << c.input;
}

}  // namespace
}  // namespace vandu::base
