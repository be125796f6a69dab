// `instance config`: the probe text sent, the summary, the JSON and raw views, the redaction of
// secrets also in sections that are not JSON, and the failure paths.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "commands/instance/instance_config.hpp"
#include "output/output.hpp"
#include "probe_view_fixtures.hpp"

namespace vandu::commands {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using probetest::kInstanceID;
using probetest::kRule;
using probetest::ProbeBench;

// A probe answer with every section; secrets sit in JSON and in the service file.
const std::string kFullOutput = R"(---OPENCLAW_JSON---
{"provider":"anthropic","model":"sonnet-4","gateway":{"port":3001,"bind":"loopback","trustedProxies":["127.0.0.1",5,"::1"],"auth":{"token":"gw-secret-1"}},"channels":{"telegram":{"enabled":true,"dmPolicy":"pairing","allowFrom":["111","222"],"botToken":"123:BOTSECRET"}}}
---MODELS_JSON---
[{"name":"Sonnet"},{"id":"opus-id"},{"name":""},7]
---AUTH_PROFILES---
{"profiles":{"anthropic:default":{"apiKey":"sk-live-SECRET","mode":"api_key"}}}
---SERVICE_FILE---
ExecStart=/usr/bin/node /opt/openclaw/gateway.js --port 3001 --token SVCSECRET
ExecStartPost=/bin/true
---LOCAL_CADDYFILE---
present
---CLAUDE_CREDS---
absent
---TELEGRAM_ENV---
1
---END---
)";

// The marker lines in the probe become the section names used by the JSON and raw views, so
// renaming a marker changes the output keys as well as the text checked here. The comparison is on
// the exact string: quoting, spacing and section order all count.
TEST(InstanceConfig, SendsTheProbeTextWithA30SecondTimeOut) {
  ProbeBench b(kFullOutput);
  auto r = b.cli.run({"instance", "config", kInstanceID, "--no-color"});
  ASSERT_EQ(r.exitCode, 0) << r;
  nlohmann::json sent = b.sentExec();
  EXPECT_EQ(sent["timeout"], 30);
  // In the shell, && and || have equal precedence and group from the left, so when cat fails on a
  // missing file, echo '{}' fills the section and the chain goes on to the next marker. The later
  // sections need their parentheses to keep a pipe or test and its fallback together. grep -c
  // prints 0 and also exits 1 when nothing matches, so a missing token yields two lines, "0" and
  // then the fallback "0".
  EXPECT_EQ(sent["command"],
            "echo '---OPENCLAW_JSON---' && cat ~/.openclaw/openclaw.json 2>/dev/null || echo '{}' && "
            "echo '---MODELS_JSON---' && cat ~/.openclaw/models.json 2>/dev/null || echo '{}' && "
            "echo '---AUTH_PROFILES---' && cat ~/.openclaw/auth-profiles.json 2>/dev/null || echo '{}' && "
            "echo '---SERVICE_FILE---' && (cat ~/.config/systemd/user/openclaw-gateway.service "
            "2>/dev/null | grep ExecStart || echo 'not found') && "
            "echo '---LOCAL_CADDYFILE---' && (test -f ~/Caddyfile && echo 'present' || echo 'absent') && "
            "echo '---CLAUDE_CREDS---' && (test -f ~/.claude/.credentials.json && echo 'present' || "
            "echo 'absent') && "
            "echo '---TELEGRAM_ENV---' && (cat ~/.openclaw/.env 2>/dev/null | grep -c "
            "TELEGRAM_BOT_TOKEN || echo '0') && "
            "echo '---END---'");
}

TEST(InstanceConfig, HumanSummaryGolden) {
  ProbeBench b(kFullOutput);
  auto r = b.cli.run({"instance", "config", kInstanceID, "--no-color"});
  ASSERT_EQ(r.exitCode, 0) << r;
  // Several rows show filtering. Port 3001 gets the suffix "(non-standard)", which 3000 does not
  // get in a later test. The number 5 drops out of the trusted proxies because it is not a string.
  // A model is listed by name, else by id, so {"name":""} and the bare 7 leave no row. The service
  // file loses its leading "ExecStart=", while the second line is printed as it came, with its own
  // key and no indent.
  EXPECT_EQ(r.out, "Fetching config...\n"
                   "\nOpenClaw Config\n" + kRule + "\n"
                   "  Provider:            anthropic\n"
                   "  Model:               sonnet-4\n"
                   "  Gateway port:        3001 (non-standard)\n"
                   "  Gateway bind:        loopback\n"
                   "  Trusted proxies:     127.0.0.1, ::1\n"
                   "\nTelegram\n" + kRule + "\n"
                   "  Status:              enabled (pairing)\n"
                   "  Allow from:          111, 222\n"
                   "  Bot token:           present\n"
                   "\nModels\n" + kRule + "\n"
                   "  Sonnet\n"
                   "  opus-id\n"
                   "\nService & Routing\n" + kRule + "\n"
                   "  Service file:        /usr/bin/node /opt/openclaw/gateway.js --port 3001 --token [REDACTED]\n"
                   "ExecStartPost=/bin/true\n"
                   "  Local Caddyfile:     present\n"
                   "  Claude creds:        absent\n"
                   "\n");
}

// Section names are matched with case, and an unmatched one is no error: "Gateway" exits 0 and
// prints no block, just as "auth" does, which has no block in the summary. "Service & Routing" is
// expected for none of these values.
TEST(InstanceConfig, SectionFilterPicksOneBlock) {
  struct Case {
    const char* section;
    std::vector<std::string> titles;
  };
  const Case cases[] = {
      {"gateway", {"OpenClaw Config"}},
      {"telegram", {"Telegram"}},
      {"models", {"Models"}},
      {"auth", {}},
      {"Gateway", {}},
  };
  // One bench serves the whole loop, since its canned answer can be fetched again by each run.
  ProbeBench b(kFullOutput);
  for (const Case& c : cases) {
    auto r = b.cli.run({"instance", "config", kInstanceID, "--no-color", "--section", c.section});
    ASSERT_EQ(r.exitCode, 0) << r;
    for (const char* title : {"OpenClaw Config", "Telegram", "Models", "Service & Routing"}) {
      bool want = std::find(c.titles.begin(), c.titles.end(), title) != c.titles.end();
      // The newlines on both sides make a title count only as a complete line, so the same word
      // inside a row or a message cannot pass for a heading.
      EXPECT_EQ(r.out.find(std::string("\n") + title + "\n") != std::string::npos, want)
          << c.section << " / " << title << "\n" << r.out;
    }
    if (c.titles.empty()) {
      // With no block selected, the progress line and the closing blank line are still printed.
      EXPECT_EQ(r.out, "Fetching config...\n\n") << c.section;
    }
  }
}

TEST(InstanceConfig, SummaryOfAnUnconfiguredInstance) {
  // Missing files come back as fallbacks; a config that is not JSON shows as not configured;
  // the port given as a string prints no port line; "{}" models print the title alone.
  ProbeBench b("---OPENCLAW_JSON---\n{\"gateway\":{\"port\":\"3000\"},}\n---MODELS_JSON---\n{}\n"
               "---AUTH_PROFILES---\n{}\n---SERVICE_FILE---\nnot found\n---LOCAL_CADDYFILE---\nabsent\n"
               "---CLAUDE_CREDS---\npresent\n---TELEGRAM_ENV---\n0\n0\n---END---\n");
  auto r = b.cli.run({"instance", "config", kInstanceID, "--no-color"});
  ASSERT_EQ(r.exitCode, 0) << r;
  // The "0\n0" in the Telegram section is what grep -c followed by its fallback really produces
  // for no match, and it has to read as an absent token. The "{}" under MODELS_JSON still gives a
  // Models heading, unlike a section that never arrived.
  EXPECT_EQ(r.out, "Fetching config...\n"
                   "\nOpenClaw Config\n" + kRule + "\n"
                   "\nTelegram\n" + kRule + "\n"
                   "  Status:              not configured\n"
                   "  Bot token:           absent\n"
                   "\nModels\n" + kRule + "\n"
                   "\nService & Routing\n" + kRule + "\n"
                   "  Service file:        not found\n"
                   "  Local Caddyfile:     absent\n"
                   "  Claude creds:        present\n"
                   "\n");
}

TEST(InstanceConfig, MissingSectionsAfterAFailedStep) {
  // Only the first section came back: no Models block, an empty service file, everything absent.
  ProbeBench b("---OPENCLAW_JSON---\n{\"gateway\":{\"port\":3000},\"channels\":{\"telegram\":{\"enabled\":false}}}\n");
  auto r = b.cli.run({"instance", "config", kInstanceID, "--no-color"});
  ASSERT_EQ(r.exitCode, 0) << r;
  // The answer stops before the END marker and is still accepted with exit code 0. Here
  // "enabled":false gives "disabled", whereas a config without a readable telegram entry gives
  // "not configured". The Service file row keeps its label and padding with nothing after it, so
  // the trailing spaces in the expected text matter.
  EXPECT_EQ(r.out, "Fetching config...\n"
                   "\nOpenClaw Config\n" + kRule + "\n"
                   "  Gateway port:        3000\n"
                   "\nTelegram\n" + kRule + "\n"
                   "  Status:              disabled\n"
                   "  Bot token:           absent\n"
                   "\nService & Routing\n" + kRule + "\n"
                   "  Service file:        \n"
                   "  Local Caddyfile:     absent\n"
                   "  Claude creds:        absent\n"
                   "\n");
}

// The gateway filter is passed on purpose: the JSON view ignores it and still carries the other
// sections.
TEST(InstanceConfig, JSONViewHasEverySectionRedacted) {
  ProbeBench b(kFullOutput);
  // --no-color would make a spinner print its message: under -o json nothing precedes the JSON.
  auto r = b.cli.run({"instance", "config", kInstanceID, "-o", "json", "--section", "gateway", "--no-color"});
  ASSERT_EQ(r.exitCode, 0) << r;
  using probetest::jq;
  // Starting with a brace and a newline shows both that no progress text came first and that the
  // JSON is indented.
  ASSERT_EQ(r.out.substr(0, 2), "{\n");
  // keys_unsorted reports keys in document order, so this pins the alphabetical order of the
  // output itself; plain keys would sort them and hide a change. The END marker counts as a
  // section too.
  EXPECT_EQ(jq(r.out, {"-c", "keys_unsorted"}),
            R"(["AUTH_PROFILES","CLAUDE_CREDS","END","LOCAL_CADDYFILE","MODELS_JSON","OPENCLAW_JSON","SERVICE_FILE","TELEGRAM_ENV"])");
  // Redaction replaces the token's value and keeps its key. The number 5 stays in trustedProxies
  // here, though the summary leaves it out.
  EXPECT_EQ(jq(r.out, {"-c", ".OPENCLAW_JSON.gateway"}),
            R"({"auth":{"token":"[REDACTED]"},"bind":"loopback","port":3001,"trustedProxies":["127.0.0.1",5,"::1"]})");
  EXPECT_EQ(jq(r.out, {"-r", ".OPENCLAW_JSON.channels.telegram.botToken"}), "[REDACTED]");
  EXPECT_EQ(jq(r.out, {"-r", ".AUTH_PROFILES.profiles[\"anthropic:default\"].apiKey"}), "[REDACTED]");
  // Section text that parses as JSON is stored as its value, so "1" becomes the number 1. The word
  // present does not parse and stays a string, and END has no text after it, which gives an empty
  // string.
  EXPECT_EQ(jq(r.out, {"-c", "[.TELEGRAM_ENV, .LOCAL_CADDYFILE, .END]"}), R"([1,"present",""])");
  EXPECT_EQ(jq(r.out, {"-r", ".SERVICE_FILE"}),
            "ExecStart=/usr/bin/node /opt/openclaw/gateway.js --port 3001 --token [REDACTED]\n"
            "ExecStartPost=/bin/true");
  // Standard error is searched as well, because a secret printed in a message there would leak
  // just the same.
  for (const char* secret : {"gw-secret-1", "BOTSECRET", "sk-live-SECRET", "SVCSECRET"}) {
    EXPECT_THAT(r.out, Not(HasSubstr(secret)));
    EXPECT_THAT(r.err, Not(HasSubstr(secret)));
  }
}

TEST(InstanceConfig, SectionThatIsNotJSONIsRedactedLineByLineInEveryView) {
  // An openclaw.json with a trailing comma and a comment: not JSON, so it travels as text.
  const std::string broken =
      "---OPENCLAW_JSON---\n{\n  // bot\n  \"botToken\": \"123:BOTSECRET\",\n  \"port\": 3000,\n"
      "  \"nested\": {\"apiKey\": \"sk-NESTED\"},\n  \"password\":\n    \"two words SECRET\",\n}\n"
      "---MODELS_JSON---\n{\"m\":{\"token\":\"MODELSECRET\"}}\n---END---\n";
  ProbeBench b(broken);
  auto json = b.cli.run({"instance", "config", kInstanceID, "-o", "json"});
  ASSERT_EQ(json.exitCode, 0) << json;
  // On a line with a secret key, everything after the key goes, including closing punctuation: the
  // botToken line loses its comma and the nested line loses its "},". The password key has its
  // value on the following line, so that line is replaced whole, indent included. The port line
  // and the comment pass through unchanged.
  EXPECT_EQ(probetest::jq(json.out, {"-r", ".OPENCLAW_JSON"}),
            "{\n  // bot\n  \"botToken\": [REDACTED]\n  \"port\": 3000,\n  \"nested\": {\"apiKey\": [REDACTED]\n"
            "  \"password\":\n[REDACTED]\n}");
  auto raw = b.cli.run({"instance", "config", kInstanceID, "--raw", "--no-color"});
  ASSERT_EQ(raw.exitCode, 0) << raw;
  // The raw view skips the section that is not JSON and shows the others redacted.
  EXPECT_EQ(raw.out, "Fetching config...\n\nMODELS_JSON\n{\n  \"m\": {\n    \"token\": \"[REDACTED]\"\n  }\n}\n");
  auto human = b.cli.run({"instance", "config", kInstanceID, "--no-color"});
  ASSERT_EQ(human.exitCode, 0) << human;
  // The needle SECRET" with its closing quote catches the tail of "two words SECRET", which would
  // survive if redaction stopped at the first space of a value.
  for (const auto* r : {&json, &raw, &human}) {
    for (const char* secret : {"BOTSECRET", "sk-NESTED", "SECRET\"", "MODELSECRET"}) {
      EXPECT_THAT(r->out, Not(HasSubstr(secret)));
    }
  }
}

// The telegram filter has no effect on the raw view either. Of the sections in the answer, only
// the three JSON files are printed, so the service file, the present/absent flags and the token
// count do not appear.
TEST(InstanceConfig, RawViewReindentsTheThreeJSONFiles) {
  ProbeBench b(kFullOutput);
  auto r = b.cli.run({"instance", "config", kInstanceID, "--raw", "--no-color", "--section", "telegram"});
  ASSERT_EQ(r.exitCode, 0) << r;
  // Object keys come out sorted, while arrays keep their order and odd elements such as 7 and the
  // empty name. A blank line precedes each heading.
  EXPECT_EQ(r.out, R"(Fetching config...

OPENCLAW_JSON
{
  "channels": {
    "telegram": {
      "allowFrom": [
        "111",
        "222"
      ],
      "botToken": "[REDACTED]",
      "dmPolicy": "pairing",
      "enabled": true
    }
  },
  "gateway": {
    "auth": {
      "token": "[REDACTED]"
    },
    "bind": "loopback",
    "port": 3001,
    "trustedProxies": [
      "127.0.0.1",
      5,
      "::1"
    ]
  },
  "model": "sonnet-4",
  "provider": "anthropic"
}

MODELS_JSON
[
  {
    "name": "Sonnet"
  },
  {
    "id": "opus-id"
  },
  {
    "name": ""
  },
  7
]

AUTH_PROFILES
{
  "profiles": {
    "anthropic:default": {
      "apiKey": "[REDACTED]",
      "mode": "api_key"
    }
  }
}
)");
}

TEST(InstanceConfig, FailedExecIsWrappedAndKeepsItsExitCode) {
  struct Case {
    int status;
    int exitCode;
  };
  // The exit code follows the HTTP status: 404 gives 3, 403 gives 2 and 500 gives 1. Adding the
  // "failed to fetch config: " prefix must not flatten these to one general code. This 403 has no
  // confirmation_required error, so it is a plain refusal and starts no approval wait.
  for (const Case& c : {Case{404, 3}, Case{403, 2}, Case{500, 1}}) {
    ProbeBench b;
    b.api.on("POST", probetest::kExecPath, c.status, R"({"error":"boom"})");
    auto r = b.cli.run({"instance", "config", kInstanceID, "--no-color"});
    EXPECT_EQ(r.exitCode, c.exitCode) << r;
    EXPECT_THAT(r.err, HasSubstr("failed to fetch config: ")) << r;
    EXPECT_THAT(r.out, Not(HasSubstr("OpenClaw Config")));
  }
}

TEST(InstanceConfig, ApprovalRunsTheProbeAgain) {
  ProbeBench b(kFullOutput);
  // The first request meets a 403 that asks for confirmation c1, and the second gets the probe
  // output. In between, the status route reports the approval that lets the command go on.
  b.api.onSequence("POST", probetest::kExecPath,
                   {bench::Reply::json(403, {{"error", "confirmation_required"},
                                             {"confirmation_id", "c1"},
                                             {"confirmation_url", "https://x/c1"},
                                             {"message", "m"}}),
                    bench::Reply::json(200, probetest::execReply(kFullOutput))});
  b.api.on("GET", "/api/v1/confirmations/c1", 200, R"({"status":"approved"})");
  auto r = b.cli.run({"instance", "config", kInstanceID, "-o", "json"});
  ASSERT_EQ(r.exitCode, 0) << r;
  auto sent = b.api.find("POST", probetest::kExecPath);
  ASSERT_EQ(sent.size(), 2u);
  // The retry must name the confirmation from the 403 body and repeat the same command text.
  EXPECT_EQ(sent[1].header("X-Confirmation-Id"), "c1");
  EXPECT_EQ(sent[0].json()["command"], sent[1].json()["command"]);
  EXPECT_EQ(probetest::jq(r.out, {"-r", ".LOCAL_CADDYFILE"}), "present");
}

TEST(RedactSecretLines, KeysValuesAndFlags) {
  struct Case {
    std::string in;
    std::string want;
  };
  // Redaction prefers to lose too much: after a secret key or flag the rest of the line goes, so
  // "--verbose" and "port":1 vanish with the secret before them. The quoted Environment line is
  // replaced entirely, key included. With nothing after "password:", the next non-blank line is
  // replaced; blank lines in between are kept, and the "port: 1" line after it is untouched. Text
  // without a secret key, and empty text, come back unchanged.
  const Case cases[] = {
      {R"("botToken": "123:abc",)", R"("botToken": [REDACTED])"},
      {R"(  "port": 3000,)", R"(  "port": 3000,)"},
      {"TELEGRAM_BOT_TOKEN=123:abc", "TELEGRAM_BOT_TOKEN=[REDACTED]"},
      {"ExecStart=/bin/gw --port 3000 --token abc --verbose", "ExecStart=/bin/gw --port 3000 --token [REDACTED]"},
      {"ExecStart=/bin/gw --gateway-token=abc", "ExecStart=/bin/gw --gateway-token=[REDACTED]"},
      {R"(Environment="OPENCLAW_GATEWAY_TOKEN=abc")", "[REDACTED]"},
      {R"({"apiKey":"abc","port":1})", R"({"apiKey":[REDACTED])"},
      {"password:\n  hunter2\nport: 1", "password:\n[REDACTED]\nport: 1"},
      {"password:\n\n  hunter2", "password:\n\n[REDACTED]"},
      {"present", "present"},
      {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(redactSecretLines(c.in), c.want) << c.in;
}

}  // namespace
}  // namespace vandu::commands
