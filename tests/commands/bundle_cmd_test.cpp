// `vandu bundle`: the requests each command sends, what it prints from the answers, the shared
// handling of an `error` key, the confirmation of remove, the terminal-only password of
// uninstall, and the catalogue's fallback hint (404 only).
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <optional>

#include "support/bench.hpp"

namespace vandu::commands {
namespace {

using bench::CliRunner;
using bench::FakeAPI;
using bench::RunResult;
using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::Not;

// Standard error without the plain-HTTP warning of every run against the fake API.
std::string bundleErr(const RunResult& r) {
  // Only a warning at the very start is cut off, and text without it comes back unchanged. The
  // comparison is byte for byte, so a change of the program's wording leaves the warning in and
  // breaks the exact checks.
  const std::string warning = "WARNING: API URL is not HTTPS — credentials will be sent in plaintext\n";
  return r.err.starts_with(warning) ? r.err.substr(warning.size()) : r.err;
}

// The requests to the bundle endpoints (the start-up's background checks send others).
std::vector<bench::RecordedRequest> bundleRequests(const FakeAPI& api) {
  // Keeps the order of arrival. The filter matches the catalogue path as well as the paths below
  // /my/bundles.
  std::vector<bench::RecordedRequest> out;
  for (auto& r : api.requests()) {
    if (r.path.find("/bundles") != std::string::npos) out.push_back(r);
  }
  return out;
}

TEST(BundleCmd, ListTableJsonAndFallbackOnlyOn404) {
  FakeAPI api;
  CliRunner cli(api);
  // The second entry has no name or version and its apps value is a string. Missing texts become
  // blank cells, and only an array is counted, so its APPS cell shows 0.
  api.on("GET", "/api/v1/bundles", 200,
         R"([{"slug":"crm","name":"CRM kit","version":"1.2.0","apps":["a","b"]},{"slug":"blog","apps":"x"}])");
  auto table = cli.run({"bundle", "list", "extra-ignored"});
  ASSERT_EQ(table.exitCode, 0) << table;
  // Each column, the last one included, is padded to its widest cell plus two spaces, hence the
  // trailing blanks: "CRM kit" has 7 characters, so NAME takes 9.
  EXPECT_EQ(table.out,
            "SLUG  NAME     VERSION  APPS  \n"
            "crm   CRM kit  1.2.0    2     \n"
            "blog                    0     \n");
  auto json = cli.run({"bundle", "list", "-o", "json"});
  ASSERT_EQ(json.exitCode, 0) << json;
  EXPECT_EQ(json.json()[0], (nlohmann::json{{"apps", {"a", "b"}}, {"name", "CRM kit"}, {"slug", "crm"}, {"version", "1.2.0"}}));
  EXPECT_THAT(json.out, ::testing::StartsWith("[\n  {\n    \"apps\": ["));  // keys sorted

  // Setting an answer again for the same method and path replaces the earlier one; the steps below
  // rely on that.
  api.on("GET", "/api/v1/bundles", 200, "[]");
  EXPECT_EQ(cli.run({"bundle", "list"}).out, "! No bundles found on the backend.\n");

  api.on("GET", "/api/v1/bundles", 404, R"({"error":"not found"})");
  // The missing endpoint is treated as a hint, not a failure: exit code 0, with the text on
  // standard output.
  auto hint = cli.run({"bundle", "list"});
  ASSERT_EQ(hint.exitCode, 0) << hint;
  EXPECT_EQ(hint.out,
            "! Bundle catalog endpoint not yet available. Try the per-bundle manifest:\n"
            "\n    curl https://vandu.example/bundles/<slug>/manifest.json\n\n");

  // Any other failure keeps its error and its exit code.
  struct Case {
    int status;
    int exit;
  };
  for (Case c : {Case{500, 1}, Case{401, 2}}) {
    api.on("GET", "/api/v1/bundles", c.status, R"({"error":"backend down"})");
    auto r = cli.run({"bundle", "list"});
    EXPECT_EQ(r.exitCode, c.exit) << r;
    // Only the beginning is compared, which leaves open whether more text follows the message.
    EXPECT_THAT(bundleErr(r), ::testing::StartsWith(fmt::format("list request failed: HTTP {}: backend down", c.status)));
    EXPECT_THAT(r.out, Not(HasSubstr("manifest")));
  }
}

TEST(BundleCmd, StatusTableAndRawJson) {
  FakeAPI api;
  CliRunner cli(api);
  // The second bundle tests the weak spots of the table: an empty mode and an absent installed
  // version show a dash, an absent latest version stays blank, and the string "yes" is not the
  // JSON value true, so UPDATE? says no.
  api.on("GET", "/api/v1/my/bundles/status", 200,
         R"({"bundles":[{"slug":"crm","mode":"clone","installed_version":"1.0","latest_version":"1.1","update_available":true},)"
         R"({"slug":"blog","mode":"","update_available":"yes"}]})");
  auto r = cli.run({"bundle", "status"});
  ASSERT_EQ(r.exitCode, 0) << r;
  // The dash takes three bytes in UTF-8 but is padded as one character, which keeps the columns
  // aligned.
  EXPECT_EQ(r.out,
            "SLUG  MODE   INSTALLED  LATEST  UPDATE?  \n"
            "crm   clone  1.0        1.1     YES      \n"
            "blog  —      —                  no       \n");
  EXPECT_EQ(api.last("GET", "/api/v1/my/bundles/status").header("authorization"), "Bearer test-key");

  // The JSON form prints the service's whole answer, so the unknown key z survives, sorted after
  // bundles. The table form looks only at the empty list.
  api.on("GET", "/api/v1/my/bundles/status", 200, R"({"z":1,"bundles":[]})");
  EXPECT_EQ(cli.run({"bundle", "status", "-o", "json"}).out, "{\n  \"bundles\": [],\n  \"z\": 1\n}\n");
  EXPECT_EQ(cli.run({"bundle", "status"}).out, "! No bundles installed on this instance.\n");

  api.on("GET", "/api/v1/my/bundles/status", 404, R"({"error":"no instance"})");
  auto missing = cli.run({"bundle", "status"});
  // Unlike the catalogue list, a 404 here is a real failure with its own exit code.
  EXPECT_EQ(missing.exitCode, 3);
  EXPECT_EQ(bundleErr(missing), "status request failed: HTTP 404: no instance\n");
}

// Runs each command against a fixed answer and checks both sides: the single request it sends and
// the line it prints.
TEST(BundleCmd, RequestsAndSuccessLines) {
  FakeAPI api;
  CliRunner cli(api);
  // The number 7 is no app name and is left out of both the count and the list, which gives "2
  // apps: [crm notes]".
  api.on("POST", "/api/v1/my/bundles/install", 200, R"({"apps_installed":["crm","notes",7]})");
  // The third check is a bare string instead of an object. It is still shown, as a failed row with
  // blank name and detail.
  api.on("POST", "/api/v1/my/bundles/doctor", 200,
         R"({"slug":"crm","ok":false,"checks":[{"name":"files","ok":true,"detail":"12 files"},)"
         R"({"name":"caddy_routes_present","ok":false,"detail":"missing /apps/crm"},"odd"]})");
  api.on("POST", "/api/v1/my/bundles/update", 200, R"({"no_op":true})");
  // The wildcard lets one answer serve any slug, including the escaped one below.
  api.on("DELETE", "/api/v1/my/bundles/*", 200, R"({"remaining_slugs":["blog"]})");

  struct Case {
    std::vector<std::string> args;
    std::string method, path;
    nlohmann::json body;  // null: no body expected
    int exit;
    // Left empty, the output is not compared; the doctor case with a slug uses this because its
    // report equals the one before it.
    std::string out;
  };
  // The bodies show which fields are optional: install sends track even when it is false, but
  // instance_name only with --on. Doctor without a slug sends an empty object, which differs from
  // sending no body. The update answer carries no version, so its line shows <nil>.
  const Case cases[] = {
      {{"bundle", "install", "crm"}, "POST", "/api/v1/my/bundles/install", {{"slug", "crm"}, {"track", false}}, 0,
       "✓ Installed crm (2 apps: [crm notes])\n"},
      {{"bundle", "install", "crm", "--on", "sandbox-1", "--track"}, "POST", "/api/v1/my/bundles/install",
       {{"instance_name", "sandbox-1"}, {"slug", "crm"}, {"track", true}}, 0, "✓ Installed crm (2 apps: [crm notes])\n"},
      {{"bundle", "doctor"}, "POST", "/api/v1/my/bundles/doctor", nlohmann::json::object(), 1,
       "Bundle doctor — crm\n\n"
       "  ✓  files                  12 files\n"
       "  ✗  caddy_routes_present   missing /apps/crm\n"
       "  ✗                         \n\n"},
      {{"bundle", "doctor", "crm"}, "POST", "/api/v1/my/bundles/doctor", {{"slug", "crm"}}, 1, ""},
      {{"bundle", "update", "crm"}, "POST", "/api/v1/my/bundles/update", {{"slug", "crm"}}, 0,
       "✓ Already on latest version (<nil>).\n"},
      {{"bundle", "remove", "crm", "--force"}, "DELETE", "/api/v1/my/bundles/crm", nullptr, 0,
       "✓ Removed crm. Remaining bundles: [blog]\n"},
      // A slug is one path segment, whatever it holds.
      {{"bundle", "remove", "../admin", "--force"}, "DELETE", "/api/v1/my/bundles/..%2Fadmin", nullptr, 0,
       "✓ Removed ../admin. Remaining bundles: [blog]\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    // Forgets the requests of the previous case, so that exactly one can be expected below. The
    // answers set above stay in force.
    api.clear();
    auto r = cli.run(c.args);
    EXPECT_EQ(r.exitCode, c.exit) << r;
    if (!c.out.empty()) {
      EXPECT_EQ(r.out, c.out);
    }
    auto sent = bundleRequests(api);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].method, c.method);
    // The recorded path is still escaped. With a plain slash, "../admin" would name a different
    // endpoint; as %2F it remains part of the last segment.
    EXPECT_EQ(sent[0].path, c.path);
    if (c.body.is_null()) {
      EXPECT_EQ(sent[0].body, "");
    } else {
      EXPECT_EQ(sent[0].json(), c.body);
    }
  }
  // The report goes to standard output and the verdict to standard error. No slug was given here,
  // so the name crm comes from the answer.
  auto failing = cli.run({"bundle", "doctor"});
  EXPECT_EQ(bundleErr(failing), "bundle crm has failing checks\n");

  // With ok true, an empty list of checks counts as passed.
  api.on("POST", "/api/v1/my/bundles/doctor", 200, R"({"slug":"crm","ok":true,"checks":[]})");
  EXPECT_EQ(cli.run({"bundle", "doctor"}).out, "Bundle doctor — crm\n\n\nAll checks passed for crm.\n");
  // A version may arrive as a number; 2 is printed without quotes or decimals.
  api.on("POST", "/api/v1/my/bundles/update", 200, R"({"slug":"crm","from_version":"1.0","to_version":2})");
  EXPECT_EQ(cli.run({"bundle", "update", "crm"}).out, "✓ Updated crm: 1.0 → 2\n");
  // Without remaining_slugs in the answer the list prints as empty brackets, and the removal still
  // counts as done.
  api.on("DELETE", "/api/v1/my/bundles/*", 200, R"({})");
  EXPECT_EQ(cli.run({"bundle", "remove", "crm", "--force"}).out, "✓ Removed crm. Remaining bundles: []\n");
}

TEST(BundleCmd, ErrorKeyWarnsAndFailsAndOtherAnswersPrintRaw) {
  FakeAPI api;
  CliRunner cli(api);
  // One wildcard answer covers the POST and DELETE commands alike. Its status is 200, so the
  // failure can only be recognised from the error key in the body.
  api.on("*", "/api/v1/my/bundles/*", 200, R"({"error":"kit is locked"})");
  struct Case {
    std::vector<std::string> args;
    // The warning line on standard output. Install alone puts "install failed: " before the
    // message; standard error carries the bare message for all four commands.
    std::string warning;
  };
  const Case cases[] = {
      {{"bundle", "install", "crm"}, "! install failed: kit is locked\n"},
      {{"bundle", "doctor"}, "! kit is locked\n"},
      {{"bundle", "update", "crm"}, "! kit is locked\n"},
      {{"bundle", "remove", "crm", "--force"}, "! kit is locked\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    auto r = cli.run(c.args);
    EXPECT_EQ(r.exitCode, 1) << r;
    EXPECT_EQ(r.out, c.warning);
    EXPECT_EQ(bundleErr(r), "kit is locked\n");
  }
  // An answer that is not an object is printed as it came (keys sorted) and the command succeeds.
  api.on("*", "/api/v1/my/bundles/*", 200, R"(["b",{"y":1,"x":2}])");
  auto raw = cli.run({"bundle", "update", "crm"});
  ASSERT_EQ(raw.exitCode, 0) << raw;
  EXPECT_EQ(raw.out, "[\n  \"b\",\n  {\n    \"x\": 2,\n    \"y\": 1\n  }\n]\n");
  // A failed request keeps the API error's exit code behind its context.
  api.on("*", "/api/v1/my/bundles/*", 422, R"({"error":"fork mode"})");
  auto refused = cli.run({"bundle", "update", "crm"});
  // Exit code 4 belongs to 422, beside 1 for 500, 2 for 401 and 3 for 404 in the tests above.
  EXPECT_EQ(refused.exitCode, 4);
  EXPECT_EQ(bundleErr(refused), "update request failed: HTTP 422: fork mode\n");
}

TEST(BundleCmd, RemoveAsksUnlessForced) {
  FakeAPI api;
  CliRunner cli(api);
  api.on("DELETE", "/api/v1/my/bundles/*", 200, R"({"remaining_slugs":[]})");
  // The question ends without a newline. Piped input is not echoed, so the result follows directly
  // on the same line.
  const std::string question =
      "Remove bundle \"crm\" from this instance? Apps and skills will be uninstalled.\nType 'yes' to confirm: ";
  struct Case {
    const char* name;
    std::optional<std::string> input;  // none: standard input closed
    bool sent;
  };
  // The match is case-sensitive, but words after "yes" do no harm. An empty line and the end of
  // input both count as no.
  const Case cases[] = {
      {"no", "no\n", false},          {"empty line", "\n", false}, {"closed stdin", std::nullopt, false},
      {"YES is not yes", "YES\n", false}, {"yes", "yes please\n", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    api.clear();
    // Asking for JSON changes neither the question nor the result line, and does not skip the
    // confirmation.
    auto r = cli.run({"bundle", "remove", "crm", "-o", "json"}, [&](bench::RunOptions& o) {
      if (c.input) o.input = *c.input;
      else o.closeStdin = true;
    });
    ASSERT_EQ(r.exitCode, 0) << r;
    // Cancelling also exits with 0, so the count of requests is what proves that nothing was
    // removed.
    EXPECT_EQ(api.count("DELETE", "/api/v1/my/bundles/crm"), c.sent ? 1u : 0u);
    EXPECT_EQ(r.out, question + (c.sent ? "✓ Removed crm. Remaining bundles: []\n" : "Cancelled.\n"));
  }
}

// Runs `vandu bundle uninstall crm` on a pseudo-terminal made by script(1), typing `typed` once
// the password prompt is shown (the echo is off by then).
RunResult uninstallOnTerminal(const FakeAPI& api, const std::string& typed) {
  CliRunner tty(api);
  tty.setProgram("/bin/bash");
  // The shell opens the named pipe on descriptor 3 and holds it, so script(1) sees no end of input
  // before the password is typed. The loop waits for the prompt because anything typed earlier
  // would be echoed. In script's options, -f flushes the typescript at once so that grep can find
  // the prompt, and -e passes on the command's exit code, which becomes the shell's own. The
  // typescript is printed last and so becomes the result's standard output.
  const std::string script = R"sh(
mkfifo "$HOME/in"
script -qfec "$VANDU uninstall-args" "$HOME/typescript" < "$HOME/in" > /dev/null &
pid=$!
exec 3> "$HOME/in"
for i in $(seq 1 "$PROMPT_TRIES"); do
  grep -q 'password to confirm' "$HOME/typescript" 2>/dev/null && break
  sleep 0.05
done
printf '%s\n' "$TYPED" >&3
wait $pid; rc=$?
exec 3>&-
cat "$HOME/typescript"
exit $rc
)sh";
  std::string cmd = std::string(VANDU_BIN) + " bundle uninstall crm";
  std::string body = script;
  // Puts the real command in place of the marker text before bash reads the script. If the marker
  // were missing, replace would throw std::out_of_range.
  body.replace(body.find("$VANDU uninstall-args"), std::string("$VANDU uninstall-args").size(), cmd);
  return tty.run({"-c", body}, [&](bench::RunOptions& o) {
    // Passing the text through the environment keeps its spaces and needs no quoting; printf adds
    // the newline that acts as Enter.
    o.env["TYPED"] = typed;
    // Looks for the prompt every 50 ms: twenty seconds on an idle machine.
    o.env["PROMPT_TRIES"] = std::to_string(bench::scaled(std::chrono::seconds(20)).count() / 50);
  });
}

TEST(BundleCmd, UninstallTakesThePasswordFromTheTerminalOnly) {
  FakeAPI api;
  api.on("POST", "/api/v1/my/bundles/crm/uninstall", 200, R"({"remaining_slugs":["blog"]})");

  // Not a terminal: refused before any request, even with a password on standard input.
  CliRunner cli(api);
  auto piped = cli.runWithInput({"bundle", "uninstall", "crm"}, "hunter22\n");
  EXPECT_EQ(piped.exitCode, 1) << piped;
  // This is the system's text for ENOTTY, the error of a terminal request made on something that
  // is no terminal.
  EXPECT_EQ(bundleErr(piped), "could not read password: inappropriate ioctl for device\n");
  EXPECT_EQ(api.count("POST", "/api/v1/my/bundles/crm/uninstall"), 0u);

  // Three spaces are trimmed to nothing, which cancels with exit code 0 instead of sending an
  // empty password.
  auto blank = uninstallOnTerminal(api, "   ");
  ASSERT_EQ(blank.exitCode, 0) << blank;
  EXPECT_THAT(blank.out, HasSubstr("! No password entered. Cancelled."));
  EXPECT_EQ(api.count("POST", "/api/v1/my/bundles/crm/uninstall"), 0u);

  // The spaces around the password are removed before it is sent, as the request body shows.
  auto typed = uninstallOnTerminal(api, " hunter22 ");
  ASSERT_EQ(typed.exitCode, 0) << typed;
  EXPECT_EQ(api.last("POST", "/api/v1/my/bundles/crm/uninstall").json(), (nlohmann::json{{"password", "hunter22"}}));
  // The terminal turns each newline into a carriage return and a newline, hence the \r\n in the
  // recorded text.
  EXPECT_THAT(typed.out, HasSubstr("Uninstall bundle \"crm\"? This deletes ALL data the kit installed (starter records, "
                                   "journal entries, photos).\r\nEnter your account password to confirm: "));
  EXPECT_THAT(typed.out, HasSubstr("✓ Removed crm. Remaining bundles: [blog]"));
  EXPECT_THAT(typed.out + typed.err, Not(HasSubstr("hunter22")));  // never echoed or printed
}

TEST(BundleCmd, ExportOnlyPrintsTheBackendTask) {
  FakeAPI api;
  CliRunner cli(api);
  auto r = cli.run({"bundle", "export", "crm", "--from", "sandbox-1", "--apps", "a,b"});
  ASSERT_EQ(r.exitCode, 0) << r;
  EXPECT_THAT(r.out, ::testing::StartsWith("! The `vandu bundle export` wrapper is not implemented yet.\n\n"));
  // The app list is appended as it was typed, so its commas make a and b separate arguments of the
  // printed task.
  EXPECT_THAT(r.out, HasSubstr("\n    bin/rails \"bundles:export[crm,sandbox-1,a,b]\"\n\n"));
  // Nothing is sent to the bundle endpoints: the command succeeds by printing alone.
  EXPECT_TRUE(bundleRequests(api).empty());
}

}  // namespace
}  // namespace vandu::commands
