// The probe helpers: asset extraction and expectations, the port of a unit, and probeURL on the
// wire (head time without the body, a body cut by a dropped connection, Location resolved).
#include "apps/probe.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

#include "base/error.hpp"
#include "support/bench.hpp"

namespace vandu::apps {
namespace {

using bench::TempHome;

// Scripts are listed before stylesheets, both in page order, and duplicates are dropped across the
// two groups: /shared/lib.js stands as a script and as a stylesheet but comes out once, among the
// scripts. The icon link is passed over because its rel is not stylesheet, and the inline script
// has no src to give. Tag case, attribute order and quote style do not matter. In mixed.js the
// value opens with a double quote and ends at the single one.
TEST(ProbeAssets, ExtractsScriptsThenStylesheetsOnceEach) {
  const std::string page = R"(<html><head>
<link rel="stylesheet" href="css/site.css">
<LINK HREF='print.css' media="print" REL='stylesheet'>
<link rel="icon" href="favicon.ico">
<script type="module" src="js/app.js"></script>
<SCRIPT SRC='/shared/lib.js'></SCRIPT>
<script src="js/app.js"></script>
<script>inline()</script>
<script src="mixed.js'></script>
<link rel="stylesheet" href="/shared/lib.js">
</head></html>)";
  EXPECT_EQ(extractAssetURLs(page), (std::vector<std::string>{"js/app.js", "/shared/lib.js", "mixed.js", "css/site.css",
                                                              "print.css"}));
  EXPECT_TRUE(extractAssetURLs("<p>no assets</p>").empty());
}

TEST(ProbeAssets, ExpectedContentTypeByExtension) {
  // The query and the fragment are cut off before the extension is read, so site.css?x=a.js counts
  // as css despite its .js ending. The extension has to match whole, in either case: app.jsx
  // expects nothing, and mod.MJS expects javascript. An empty string means that no type is
  // expected.
  const std::pair<const char*, const char*> cases[] = {
      {"https://d/apps/x/app.js", "javascript"},  {"https://d/apps/x/app.js?v=3", "javascript"},
      {"https://d/apps/x/mod.MJS", "javascript"}, {"https://d/apps/x/site.CSS#top", "css"},
      {"https://d/apps/x/site.css?x=a.js", "css"}, {"https://d/apps/x/logo.png", ""},
      {"https://d/apps/x/app.jsx", ""},            {"https://d/apps/x/", ""},
  };
  for (const auto& [url, want] : cases) EXPECT_EQ(expectedMIME(url), want) << url;
}

TEST(ProbePort, FirstExactPortLineOfTheUnit) {
  TempHome home;
  std::string unit = home.path(".config/systemd/user/shop.service");
  struct UnitCase {
    std::string text;
    std::int64_t port;  // 0: an error is expected
    std::string error;
  };
  // The line must start with Environment=PORT= and hold digits up to its end, apart from trailing
  // blanks, tabs or a carriage return. Indentation, quotes around the assignment or a comment
  // after the number make it no match. Twenty digits do match but exceed 64 bits, so that case
  // reports the conversion error and not a missing directive.
  const UnitCase cases[] = {
      {"[Service]\nEnvironment=PORT=3085   \nRestart=always\n", 3085, ""},
      {"[Service]\nEnvironment=PORT=3085\t\r\n", 3085, ""},
      {"Environment=PORT=3086\nEnvironment=PORT=3087\n", 3086, ""},
      {"  Environment=PORT=3085\n", 0, "no PORT directive found in " + unit},
      {"Environment=\"PORT=3085\"\n", 0, "no PORT directive found in " + unit},
      {"Environment=PORT=3085 # app\n", 0, "no PORT directive found in " + unit},
      {"Environment=PORT=99999999999999999999\n", 0,
       "strconv.Atoi: parsing \"99999999999999999999\": value out of range"},
  };
  // Each case overwrites the same unit file, so the path built into the expected errors above
  // holds for the whole table.
  for (const auto& c : cases) {
    home.write(".config/systemd/user/shop.service", c.text);
    if (c.port != 0) {
      EXPECT_EQ(resolveAppPort(home.path(), "shop"), c.port) << c.text;
      continue;
    }
    try {
      resolveAppPort(home.path(), "shop");
      // ADD_FAILURE records the miss and lets the loop go on to the remaining cases, where FAIL
      // would leave the test.
      ADD_FAILURE() << "no error for " << c.text;
    } catch (const Error& e) {
      EXPECT_EQ(e.what(), c.error);
    }
  }
  try {
    resolveAppPort(home.path(), "gone");
    ADD_FAILURE() << "no error for a missing unit";
  } catch (const Error& e) {
    std::string path = home.path(".config/systemd/user/gone.service");
    EXPECT_EQ(e.what(), "read unit " + path + ": open " + path + ": no such file or directory");
  }
}

// Serves one connection on 127.0.0.1: reads the request head, then writes each piece after its
// pause and closes.
class RawServer {
 public:
  using Piece = std::pair<std::chrono::milliseconds, std::string>;
  // The port is left at zero, so the kernel picks a free one and getsockname reads it back. The
  // socket is listening before the thread starts, so a client may connect as soon as the
  // constructor returns. The thread owns the pieces but reaches the members through this, so the
  // object must stay where it is.
  explicit RawServer(std::vector<Piece> pieces) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd_, 1);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this, pieces = std::move(pieces)] {
      int c = ::accept(fd_, nullptr, nullptr);
      if (c < 0) return;
      std::string got;
      char buf[1024];
      // The head may arrive in several reads, so the blank line is looked for in everything
      // gathered so far, which also finds it when it is split between two reads.
      while (got.find("\r\n\r\n") == std::string::npos) {
        ssize_t n = ::read(c, buf, sizeof buf);
        if (n <= 0) break;
        got.append(buf, static_cast<size_t>(n));
      }
      request_ = got;
      for (const auto& [pause, text] : pieces) {
        std::this_thread::sleep_for(pause);
        if (::write(c, text.data(), text.size()) < 0) break;
      }
      ::close(c);
    });
  }
  // The shutdown wakes an accept that no client ever reached, so that the join can end. A
  // connection already being served runs through its remaining pauses first. The descriptor is
  // closed after the join, so its number cannot be reused while the thread still needs it.
  ~RawServer() {
    ::shutdown(fd_, SHUT_RDWR);
    thread_.join();
    ::close(fd_);
  }
  int port() const { return port_; }
  std::string request() const { return request_; }

 private:
  int fd_ = -1;
  int port_ = 0;
  std::string request_;
  std::thread thread_;
};

TEST(ProbeURL, HeadTimeExcludesTheBodyAndADroppedBodyKeepsWhatCame) {
  using std::chrono::milliseconds;
  // The body's second piece comes this long after the head; the pause and the bound on the
  // head's time both grow on a slow machine, which may take longer to deliver the head.
  const milliseconds pause = bench::scaled(milliseconds(600));
  // The head promises 100 bytes, but 12 are sent before the close: 6 along with the head and 6
  // after the pause.
  RawServer server({{milliseconds(0),
                     "HTTP/1.1 302 Found\r\nContent-Type: text/plain\r\nLocation: ../login?next=%2Fx\r\n"
                     "Content-Length: 100\r\n\r\nfirst "},
                    {pause, "second"}});
  std::string url = "http://127.0.0.1:" + std::to_string(server.port()) + "/app/page";
  auto start = std::chrono::steady_clock::now();
  ProbeResult r = probeURL(url, 4096);
  auto whole = std::chrono::duration_cast<milliseconds>(std::chrono::steady_clock::now() - start).count();
  ASSERT_TRUE(r.answered) << r.error;
  EXPECT_EQ(r.status, 302);
  // The connection closed 89 bytes short: the body ends where it stopped, not as a failure.
  EXPECT_EQ(r.body, "first second");
  // The relative Location is resolved against /app/page: the two dots step out of /app/, which
  // leaves /login, and the query keeps its escape. The redirect is reported, not followed.
  EXPECT_EQ(r.location, "http://127.0.0.1:" + std::to_string(server.port()) + "/login?next=%2Fx");
  EXPECT_EQ(r.contentType, "text/plain");
  // The call lasted at least the pause, so the second piece was waited for. With the unscaled 600
  // ms, the head's own time must stay below 450 ms, which it could not if the body were counted.
  EXPECT_GE(whole, pause.count());
  EXPECT_LT(r.timeMs, pause.count() * 3 / 4) << "the head came at once; the body's pause does not count";
  EXPECT_EQ(r.url, url);
  EXPECT_THAT(server.request(), ::testing::StartsWith("GET /app/page HTTP/1.1\r\n"));
}

TEST(ProbeURL, CapStopsReadingAndFailuresStayInTheResult) {
  // The cap ends the transfer: the server's remaining seconds of body are never waited for.
  RawServer slow({{std::chrono::milliseconds(0), "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nabcdef"},
                  {bench::scaled(std::chrono::milliseconds(3000)), "ghij"}});
  auto start = std::chrono::steady_clock::now();
  ProbeResult r = probeURL("http://127.0.0.1:" + std::to_string(slow.port()) + "/", 3);
  // The bound and the server's pause are scaled alike, so 2500 stays below 3000 on a slow machine
  // too. It is checked here because the server's destructor still waits out that pause.
  EXPECT_LT(std::chrono::steady_clock::now() - start, bench::scaled(std::chrono::milliseconds(2500)));
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "abc");
  EXPECT_EQ(r.location, "");

  ProbeResult closed = probeURL("http://127.0.0.1:" + std::to_string(bench::freeLoopbackPort()) + "/", 10);
  EXPECT_FALSE(closed.answered);
  EXPECT_THAT(closed.error, ::testing::StartsWith("Get \"http://127.0.0.1:"));
  // Three slashes leave the host empty. Like the failed connection above, this comes back in the
  // error field with answered false; an exception would fail the test, as nothing here catches
  // one.
  ProbeResult noHost = probeURL("https:///apps/shop/", 10);
  EXPECT_FALSE(noHost.answered);
  EXPECT_EQ(noHost.error, "Get \"https:///apps/shop/\": http: no Host in request URL");
}

}  // namespace
}  // namespace vandu::apps
