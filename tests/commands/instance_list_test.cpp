// `instance list` and `instance show` against the fake API: the table, the paging footer, --all
// in pages of 100, the local server filter, JSON output, and the key-value details.
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "instance_fixtures.hpp"

namespace vandu::instancetest {
namespace {

using bench::CliRunner;
using bench::FakeAPI;
using bench::RecordedRequest;
using bench::Reply;
using bench::RunResult;
using ::testing::HasSubstr;

using InstanceList = AdminBench;

// Scripts replies on the shared api object, runs the command line through cli, then checks the
// exit code, the text on the output streams and the requests the fake service recorded.
// Registering a route again replaces its answer, so one test can move through several scenarios.
// Requests from successive runs pile up in one record, so counts cover the runs made so far, and
// last() has to be read before the next run.
TEST_F(InstanceList, TableWithFooterOfThePage) {
  api.on("GET", "/api/v1/instances", 200, twoInstances());
  RunResult r = cli.run({"instance", "list", "--no-color"});
  ASSERT_EQ(r.exitCode, 0) << r;
  // Columns are as wide as their longest cell plus two spaces, and the last one is padded too, so
  // the lines end in blanks: DOMAIN takes 15 characters, 13 for alpha.example and 2 more. The
  // table shows the first eight characters of an id, where JSON output has the whole one.
  EXPECT_EQ(r.out,
            "ID        NAME   STATUS   SERVER  DOMAIN         \n"
            "aaaaaaaa  alpha  running  host-1  alpha.example  \n"
            "bbbbbbbb  bravo  stopped  HOST-2  bravo.example  \n"
            "\n"
            "2 instance(s) (page 1 — use --page N or --all for more)\n");
  RecordedRequest sent = api.last("GET", "/api/v1/instances");
  EXPECT_EQ(sent.query, "");

  // The alias, a page number and a status filter go into the query; the footer names the page.
  RunResult p = cli.run({"i", "ls", "--no-color", "--page", "2", "--status", "running"});
  ASSERT_EQ(p.exitCode, 0) << p;
  // An exact match, so page has to come before status. The reply still holds bravo, which is
  // stopped, and the footer still counts 2: the status filter is left to the service and not
  // applied again to the reply.
  EXPECT_EQ(api.last("GET", "/api/v1/instances").query, "page=2&status=running");
  EXPECT_THAT(p.out, HasSubstr("\n2 instance(s) (page 2 — use --page N or --all for more)\n"));
}

TEST_F(InstanceList, ServerFilterIsLocalAndIgnoresCase) {
  api.on("GET", "/api/v1/instances", 200, twoInstances());
  RunResult r = cli.run({"instance", "list", "--no-color", "--server", "host-2"});
  ASSERT_EQ(r.exitCode, 0) << r;
  EXPECT_EQ(r.out,
            "ID        NAME   STATUS   SERVER  DOMAIN         \n"
            "bbbbbbbb  bravo  stopped  HOST-2  bravo.example  \n"
            "\n"
            "1 instance(s) (page 1 — use --page N or --all for more)\n");
  EXPECT_FALSE(api.last("GET", "/api/v1/instances").hasParam("server"));

  // A filter that matches nothing is a success, with a notice in place of the table and footer.
  // Under JSON the same result is an empty array, so a script still gets a document it can parse.
  RunResult none = cli.run({"instance", "list", "--no-color", "--server", "elsewhere"});
  ASSERT_EQ(none.exitCode, 0) << none;
  EXPECT_EQ(none.out, "! No instances found\n");

  RunResult json = cli.run({"instance", "list", "--server", "elsewhere", "-o", "json"});
  ASSERT_EQ(json.exitCode, 0) << json;
  EXPECT_EQ(json.out, "[]\n");
}

TEST_F(InstanceList, JsonReencodesTheKnownFields) {
  nlohmann::json list = twoInstances();
  list[0]["name"] = "a<b>&c";
  api.on("GET", "/api/v1/instances", 200, list);
  RunResult r = cli.run({"instance", "list", "-o", "json"});
  ASSERT_EQ(r.exitCode, 0) << r;
  ASSERT_TRUE(jqParses(r.out)) << r.out;
  EXPECT_THAT(r.out, HasSubstr(R"("name": "a\u003cb\u003e\u0026c")"));
  // The fields come in the fixed order id, name, status, owner. That is not alphabetical, so
  // printing a plain nlohmann::json object, which sorts its keys, would fail here.
  EXPECT_THAT(r.out, ::testing::StartsWith("[\n  {\n    \"id\": \"aaaaaaaa-1111-2222-3333-444444444444\",\n"
                                           "    \"name\": \"a\\u003cb\\u003e\\u0026c\",\n"
                                           "    \"status\": \"running\",\n    \"owner\": \"\",\n"));
  nlohmann::json parsed = r.json();
  ASSERT_EQ(parsed.size(), 2u);
  EXPECT_FALSE(parsed[1].contains("extra_key"));
  EXPECT_FALSE(parsed[0].contains("openclaw_config"));
  EXPECT_TRUE(parsed[0]["messages_today"].is_null());
  EXPECT_EQ(r.err, "WARNING: API URL is not HTTPS — credentials will be sent in plaintext\n");
}

TEST_F(InstanceList, AllFetchesPagesOfOneHundredUntilAShortPage) {
  // Page 1 gives records 0 to 99, page 2 gives 100 to 199, and page 3 stops at min(250, 300) with
  // 50 records, the short page that ends the listing. std::stoi throws on a missing number, so the
  // handler relies on page being sent with each request.
  api.on("GET", "/api/v1/instances", [](const RecordedRequest& req) {
    int page = std::stoi(req.param("page"));
    nlohmann::json items = nlohmann::json::array();
    for (int i = (page - 1) * 100; i < std::min(250, page * 100); ++i) {
      items.push_back({{"id", fmt::format("{:08d}-0000-0000-0000-000000000000", i)},
                       {"name", fmt::format("box-{}", i)},
                       {"status", "running"}});
    }
    return Reply::json(200, items);
  });
  // --page is ignored with --all.
  RunResult r = cli.run({"instance", "list", "--all", "--page", "3", "-o", "json"});
  ASSERT_EQ(r.exitCode, 0) << r;
  ASSERT_TRUE(jqParses(r.out));
  nlohmann::json parsed = r.json();
  ASSERT_EQ(parsed.size(), 250u);
  EXPECT_EQ(parsed[249]["name"], "box-249");
  // Taken before the table run below, which adds its own requests to the same record and would
  // break the count of 3.
  auto pages = api.find("GET", "/api/v1/instances");
  ASSERT_EQ(pages.size(), 3u);
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(pages[i].param("page"), std::to_string(i + 1));
    EXPECT_EQ(pages[i].param("per_page"), "100");
  }

  RunResult table = cli.run({"instance", "list", "--all", "--no-color"});
  ASSERT_EQ(table.exitCode, 0) << table;
  EXPECT_THAT(table.out, ::testing::EndsWith("\n250 instance(s) (all pages)\n"));
}

// --all under -o json prints, byte for byte, what one page holding the same records prints, with
// and without the server filter; every record once, in page order.
TEST_F(InstanceList, AllAsJsonHasTheBytesOfOneListInPageOrder) {
  nlohmann::json all = nlohmann::json::array();
  for (int i = 0; i < 230; ++i) {
    // Zero-padding the id to eight digits makes text order equal number order, which the loop at
    // the end relies on. The remainders of i mix present, null and differently spelled values, and
    // the name carries a control character and HTML characters, so differences in encoding between
    // the two forms would show.
    all.push_back({{"id", fmt::format("{:08d}-0000-0000-0000-000000000000", i)},
                   {"name", fmt::format("box-{} <\x1b&>", i)},
                   {"status", i % 3 ? "running" : "stopped"},
                   {"server_name", i % 4 ? "host-a" : "HOST-B"},
                   {"web_port", 3000 + i},
                   {"cpu_usage", i / 8.0},
                   {"messages_today", i % 5 ? nlohmann::json(i) : nlohmann::json()},
                   {"connected_channels", i % 2 ? nlohmann::json::array({"web"}) : nlohmann::json()},
                   {"unknown", {{"x", 1}}}});
  }
  api.on("GET", "/api/v1/instances", [all](const RecordedRequest& req) {
    // The plain command sends no page parameter and gets the 230 records at once; with --all the
    // same data is cut into pages of 100, 100 and 30.
    if (!req.hasParam("page")) return Reply::json(200, all);  // one page with everything
    const int page = std::stoi(req.param("page"));
    nlohmann::json items = nlohmann::json::array();
    for (int i = (page - 1) * 100; i < std::min<int>(all.size(), page * 100); ++i) items.push_back(all[i]);
    return Reply::json(200, items);
  });
  for (const std::vector<std::string>& filter : {std::vector<std::string>{}, {"--server", "host-b"}}) {
    std::vector<std::string> paged = {"instance", "list", "--all", "-o", "json"};
    std::vector<std::string> whole = {"instance", "list", "-o", "json"};
    paged.insert(paged.end(), filter.begin(), filter.end());
    whole.insert(whole.end(), filter.begin(), filter.end());
    RunResult p = cli.run(paged);
    RunResult w = cli.run(whole);
    ASSERT_EQ(p.exitCode, 0) << p;
    ASSERT_EQ(w.exitCode, 0) << w;
    // Text is compared, not parsed trees, because a wrong indent where two pages meet or a changed
    // field order would vanish in parsing.
    EXPECT_EQ(p.out, w.out);
    const nlohmann::json parsed = p.json();
    // HOST-B goes to the records whose index divides by 4: 0, 4, up to 228, which makes 228 / 4 +
    // 1 = 58.
    ASSERT_EQ(parsed.size(), filter.empty() ? 230u : 58u);
    for (std::size_t k = 1; k < parsed.size(); ++k) {
      ASSERT_LT(parsed[k - 1]["id"].get<std::string>(), parsed[k]["id"].get<std::string>());
    }
  }
}

// A fleet of any size is listed whole: 150,000 instances are 1,500 full pages and a short one,
// far past the 1,000 pages a cap once allowed. A service that ignores the page number and sends
// page 1 again ends the listing with an error that says so, printing nothing.
TEST_F(InstanceList, AllListsAFleetOfAnySizeAndRefusesARepeatedPage) {
  static constexpr int kFleet = 150000;
  // Builds the body as text, without a JSON tree per page. For page 1501 the loop would start at
  // 150000, so it runs zero times and the reply is an empty array.
  const auto pageOf = [](int page) {
    std::string body = "[";
    for (int i = (page - 1) * 100; i < std::min(kFleet, page * 100); ++i) {
      if (body.size() > 1) body += ",";
      body += fmt::format(R"({{"id":"{:08d}-0000-0000-0000-000000000000","name":"box-{}","status":"running"}})", i, i);
    }
    return body + "]";
  };
  api.on("GET", "/api/v1/instances", [&](const RecordedRequest& req) {
    return Reply::text(200, pageOf(std::stoi(req.param("page"))), "application/json");
  });
  RunResult r = cli.run({"instance", "list", "--all", "-o", "json"});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  // Every record once, in order (counted in the text: a tree of 150,000 records costs more than
  // the listing itself).
  std::size_t records = 0;
  for (std::size_t at = r.out.find("\"name\": \"box-"); at != std::string::npos;
       at = r.out.find("\"name\": \"box-", at + 1)) {
    ++records;
  }
  EXPECT_EQ(records, static_cast<std::size_t>(kFleet));
  const std::size_t last = r.out.find("\"name\": \"box-149999\"");
  ASSERT_NE(last, std::string::npos);
  EXPECT_LT(r.out.find("\"name\": \"box-149998\""), last);
  EXPECT_TRUE(r.out.ends_with("}\n]\n")) << r.out.substr(r.out.size() - 200);
  // 150,000 divides evenly by 100, so page 1500 is still full and one more request is needed to
  // learn that nothing follows.
  EXPECT_EQ(api.find("GET", "/api/v1/instances").size(), 1501u);

  // The page sent here is full each time, so the short-page rule cannot end the loop; noticing
  // that page 2 equals page 1 is what stops it.
  api.on("GET", "/api/v1/instances", [&](const RecordedRequest&) {
    return Reply::text(200, pageOf(1), "application/json");
  });
  RunResult repeated = cli.run({"instance", "list", "--all", "-o", "json"});
  EXPECT_EQ(repeated.exitCode, 1) << repeated;
  EXPECT_EQ(repeated.out, "");
  EXPECT_THAT(repeated.err,
              HasSubstr("list all instances: page 2 repeats page 1: the service keeps sending the same page"));
}

// A page that fails in the middle of --all ends the command with its error and prints nothing.
TEST_F(InstanceList, AllFailsOnAPageInTheMiddleWithoutOutput) {
  api.on("GET", "/api/v1/instances", [](const RecordedRequest& req) {
    if (req.param("page") == "2") return Reply::json(500, {{"error", "db down"}});
    nlohmann::json items = nlohmann::json::array();
    // Page 1 has to be full: with fewer than 100 records the listing would end there and the
    // failing page would not be asked for.
    for (int i = 0; i < 100; ++i) items.push_back({{"id", fmt::format("id-{}", i)}});
    return Reply::json(200, items);
  });
  for (const std::vector<std::string>& args : {std::vector<std::string>{"instance", "list", "--all", "-o", "json"},
                                              {"instance", "list", "--all", "--no-color"}}) {
    RunResult r = cli.run(args);
    EXPECT_EQ(r.exitCode, 1) << r;
    EXPECT_EQ(r.out, "");
    EXPECT_THAT(r.err, HasSubstr("HTTP 500: db down"));
  }
  const auto pages = api.find("GET", "/api/v1/instances");
  ASSERT_EQ(pages.size(), 4u);  // pages 1 and 2 of each run, nothing after the failing page
  EXPECT_EQ(pages[1].param("page"), "2");
  EXPECT_EQ(pages[3].param("page"), "2");
}

TEST_F(InstanceList, ApiErrorsKeepTheirExitCode) {
  api.on("GET", "/api/v1/instances", 401, R"({"error":"bad key"})");
  RunResult r = cli.run({"instance", "list"});
  // A rejected key has its own exit code, 2, while the server error in the test above ends with 1.
  EXPECT_EQ(r.exitCode, 2) << r;
  EXPECT_EQ(r.out, "");
}

// Derived to give the show tests a suite name of their own: InstanceList is an alias of
// AdminBench, and googletest names a suite after the fixture written in TEST_F.
class InstanceShow : public InstanceList {};

TEST_F(InstanceShow, KeyValueDetailsInOrder) {
  // The values pick out fallbacks and omitted rows. An empty server_name gives way to server, so
  // host-1 is shown. The empty description, the zero lines_of_code and the null messages_today
  // print no row, and messages_7d being 9 does not bring the Messages row back. A disk usage of 0
  // is still printed.
  api.on("GET", fmt::format("/api/v1/instances/{}", kID), 200, R"({
    "id": "aaaaaaaa-1111-2222-3333-444444444444", "name": "alpha", "status": "running",
    "owner": "olga", "description": "", "public_ipv4": "203.0.113.5", "ipv6_address": "2001:db8::1",
    "web_port": 3080, "domain": "alpha.example", "server_name": "", "server": "host-1",
    "ssh_command": "ssh openclaw@alpha", "cpu_cores": 2, "memory_mb": 4096, "disk_gb": 40,
    "cpu_usage": 12.5, "memory_usage": 40.4, "disk_usage": 0, "lines_of_code": 0,
    "messages_today": null, "messages_7d": 9, "openclaw_version": "2026.1.2",
    "metrics_pushed_at": "2026-01-02T03:04:05Z", "metrics_push_version": "2.1.0",
    "created_at": "2025-12-01T00:00:00Z"})");
  RunResult r = cli.run({"instance", "show", kID, "--no-color"});
  ASSERT_EQ(r.exitCode, 0) << r;
  // Values start at column 22, after labels padded to 21 characters. Percentages come out as whole
  // numbers: 12.5 as 12, not 13, and 40.4 as 40.
  EXPECT_EQ(r.out,
            "ID:                  aaaaaaaa-1111-2222-3333-444444444444\n"
            "Name:                alpha\n"
            "Status:              running\n"
            "Server:              host-1\n"
            "Domain:              alpha.example\n"
            "Public IP:           203.0.113.5\n"
            "IPv6:                2001:db8::1\n"
            "Web Port:            3080\n"
            "Owner:               olga\n"
            "SSH:                 ssh openclaw@alpha\n"
            "Resources:           2 cores, 4096 MB RAM, 40 GB disk\n"
            "Usage:               CPU 12%, RAM 40%, Disk 0%\n"
            "OpenClaw:            2026.1.2\n"
            "Metrics Pushed:      2026-01-02T03:04:05Z (CLI 2.1.0)\n"
            "Created:             2025-12-01T00:00:00Z\n");
  EXPECT_FALSE(api.last("GET", "/api/v1/instances/*").hasParam("include_config"));

  // Messages print when messages_today is set, a null neighbour as 0; --include-config asks.
  api.on("GET", fmt::format("/api/v1/instances/{}", kID), 200,
         R"({"id":"aaaaaaaa-1111-2222-3333-444444444444","messages_today":3,"sessions_total":null,
             "lines_of_code":120,"code_files_count":4,"openclaw_config":{"b":1,"a":2}})");
  RunResult m = cli.run({"instance", "show", kID, "--no-color", "--include-config"});
  ASSERT_EQ(m.exitCode, 0) << m;
  EXPECT_THAT(m.out, HasSubstr("Lines of Code:       120 (4 files)\n"));
  // Two ways of having no value end up the same: sessions_total is null and messages_7d is missing
  // from the reply, and both print as 0.
  EXPECT_THAT(m.out, HasSubstr("Messages:            today: 3, 7d: 0, sessions: 0\n"));
  EXPECT_EQ(api.last("GET", "/api/v1/instances/*").query, "include_config=true");

  RunResult j = cli.run({"instance", "show", kID, "--include-config", "-o", "json"});
  ASSERT_EQ(j.exitCode, 0) << j;
  ASSERT_TRUE(jqParses(j.out));
  EXPECT_EQ(j.json()["openclaw_config"]["a"], 2);
  EXPECT_EQ(j.json()["messages_today"], 3);
}

TEST_F(InstanceShow, ResolvesANameFirstAndFailsOnAnUnknownOne) {
  api.on("GET", "/api/v1/instances", 200, twoInstances());
  api.on("GET", fmt::format("/api/v1/instances/{}", kID2), 200,
         nlohmann::json{{"id", kID2}, {"name", "bravo"}});
  RunResult r = cli.run({"instance", "show", "BRAVO", "-o", "json"});
  ASSERT_EQ(r.exitCode, 0) << r;
  EXPECT_EQ(r.json()["name"], "bravo");

  RunResult missing = cli.run({"instance", "show", "zulu"});
  EXPECT_EQ(missing.exitCode, 1) << missing;
  EXPECT_THAT(missing.err, HasSubstr("no instance found matching \"zulu\"\n"));
  // The one details request is bravo's: an unknown name stops after the list and does not reach
  // the route of a single instance.
  EXPECT_EQ(api.count("GET", "/api/v1/instances/*"), 1u);
}

}  // namespace
}  // namespace vandu::instancetest
