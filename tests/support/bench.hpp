// The test bench: one include for command tests and everything else that runs programs.
//
//   #include "support/bench.hpp"
//
// brings in
//   TempDir, TempHome, writeFile/readFile/fileMode   temporary folders and files   (temp_home.hpp)
//   runProgram, runVandu, CliRunner, RunOptions      running programs              (run.hpp)
//   FakeAPI, Reply, RecordedRequest                  the fake service API          (fake_api.hpp)
//   FakeBin, FakeAnswer                              fake outside programs on PATH (fake_bin.hpp)
//   Sandbox, VANDU_REQUIRE_SANDBOX()                 private /tmp and network      (sandbox.hpp)
//   httpRequest                                      an HTTP(S) client             (http_client.hpp)
//   makeTestCertificates                             a test CA for HTTPS           (test_tls.hpp)
//   FakeClock                                        a clock that moves by sleeping (fake_clock.hpp)
//   freeLoopbackPort, holdLoopbackPort               a free port, a port held      (ports.hpp)
//   leaveTimeWaits, timeWaitsOn                      connections closed a moment ago (ports.hpp)
//   scaled, slowdown                                 budgets that grow on a slow machine (slowdown.hpp)
//   pollUntil, LockedText                            waiting for a state, text written by threads (poll.hpp)
// all in namespace vandu::bench, plus GoogleTest and GoogleMock.
//
// A command test runs the built `vandu` as a child process with a fresh HOME (XDG_CONFIG_HOME and
// XDG_CACHE_HOME inside it), VANDU_API_URL/VANDU_API_KEY pointing at the fake API, and the fake
// bin folder first on PATH. It then asserts on exit code, output, the requests the fake API got
// and the calls the fake programs got (command names and texts here only illustrate):
//
//   using namespace vandu::bench;
//   using ::testing::HasSubstr;
//
//   TEST(InstanceStop, AsksThenStops) {
//     FakeAPI api;
//     api.on("GET", "/api/v1/me", 200, R"({"role":"admin","permission":"all"})");
//     api.on("GET", "/api/v1/instances", 200, {{"instances", {{{"id", "i-1"}, {"name", "box"}}}}});
//     api.onSequence("POST", "/api/v1/instances/*/stop",
//                    {Reply::json(403, {{"error", "approval required"}}), Reply::json(200, {{"ok", true}})});
//
//     CliRunner cli(api);                       // VANDU_API_KEY is "test-key"
//     cli.bin().add("systemctl", {.out = "active\n"});
//     cli.home().write(".vandu/domain", "box.example\n", 0600);
//
//     RunResult r = cli.runWithInput({"instance", "stop", "box"}, "y\n");
//     ASSERT_EQ(r.exitCode, 0) << r;            // prints exit code, stdout and stderr on failure
//     EXPECT_THAT(r.err, HasSubstr("stopped"));
//
//     RecordedRequest sent = api.last("POST", "/api/v1/instances/i-1/stop");
//     EXPECT_EQ(sent.header("authorization"), "Bearer test-key");
//     EXPECT_EQ(sent.json()["reason"], "manual");
//     EXPECT_EQ(api.find("GET", "/api/v1/instances?page=1").size(), 1u);
//     EXPECT_EQ(cli.bin().calls("systemctl"),
//               (std::vector<std::vector<std::string>>{{"--user", "stop", "openclaw"}}));
//   }
//
// Other options per run: cli.run(args, [&](RunOptions& o) { o.timeout = 2s; o.env["NO_COLOR"] = "1";
// o.unset.push_back("VANDU_API_KEY"); o.closeStdin = true; o.cwd = dir.path(); }).
//
// Code that uses fixed paths or ports (/tmp/openclaw, port 3080) runs in a sandbox: a private
// /tmp (tmpfs) and a private network with only loopback. Start the test with
// VANDU_REQUIRE_SANDBOX(), then either `o.sandbox = true` for one run, or a `Sandbox box;` shared
// by several runs (`o.inSandbox = &box`), whose files the test reaches at box.path("/tmp/…") and
// whose loopback a FakeAPI can listen on: FakeAPI api({.sandbox = &box}).
//
// HTTPS: FakeAPI api({.https = true}); then give the child SSL_CERT_FILE = api.caFile().
#pragma once

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/fake_api.hpp"
#include "support/fake_bin.hpp"
#include "support/fake_clock.hpp"
#include "support/fake_telegram.hpp"
#include "support/http_client.hpp"
#include "support/poll.hpp"
#include "support/ports.hpp"
#include "support/run.hpp"
#include "support/sandbox.hpp"
#include "support/slowdown.hpp"
#include "support/temp_home.hpp"
#include "support/test_tls.hpp"
