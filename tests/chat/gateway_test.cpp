// The web-chat plugin inside the real, pinned OpenClaw: `openclaw gateway --port 3000`, offline in
// a sandbox (private network and /tmp), loads the plugin from ~/.openclaw/extensions/vanduchat/
// with the generated openclaw.json, starts the account, subscribes to the diagnostic events
// through the node_modules/openclaw link, and the webhook answers on 127.0.0.1:42000.
#include <filesystem>
#include <string>

#include "embedded/fileset.hpp"
#include "openclaw/config.hpp"
#include "support/bench.hpp"
#include "support/openclaw_install.hpp"

namespace vandu::chat {
namespace {

namespace fs = std::filesystem;
using namespace vandu::bench;
using ::testing::HasSubstr;

void writeSet(const embedded::FileSet& set, const std::string& prefix, const std::string& dir) {
  for (const auto& f : set.files()) {
    const std::string path = dir + "/" + std::string(f.path).substr(prefix.size());
    makeDirs(fs::path(path).parent_path().string());
    writeFile(path, f.data);
  }
}

TEST(RealGateway, LoadsThePluginAndTheWebhookAnswers) {
  VANDU_REQUIRE_SANDBOX();
  VANDU_REQUIRE_OPENCLAW(oc);
  TempDir home("gw-home");
  const std::string token = "gwtok-0123456789abcdef";
  openclaw::OpenclawConfigParams params;
  params.Domain = "box.example.test";
  params.GatewayToken = token;
  params.APIKey = "key-123";
  writeFile(home.path(".openclaw/openclaw.json"), openclaw::GenerateOpenclawConfig(params), 0600);
  const std::string ext = home.path(".openclaw/extensions/vanduchat");
  writeSet(embedded::vanduchatPluginFS(), "files/vanduchat/", ext);
  makeDirs(ext + "/node_modules");
  fs::create_symlink(fs::path(oc.openclawMjs).parent_path(), ext + "/node_modules/openclaw");
  writeSet(embedded::chatRelayHookFS(), "files/chat-relay-hook/", home.path(".openclaw/hooks/chat-relay"));
  writeFile(home.path(".openclaw/hooks/package.json"), "{\"type\":\"module\"}\n");

  // Inside the sandbox: start the gateway, wait for the webhook (300 s times the slowdown
  // factor), ask it three questions, stop the gateway.
  const std::string script = R"sh(
node "$OPENCLAW_MJS" gateway --port 3000 > "$HOME/gateway.log" 2>&1 &
gw=$!
up=no
for i in $(seq 1 "$UP_WAIT"); do
  if [ "$(curl -s -o /dev/null -w '%{http_code}' -X OPTIONS http://127.0.0.1:42000/)" = 204 ]; then up=yes; break; fi
  kill -0 $gw 2>/dev/null || break
  sleep 1
done
echo "up=$up"
echo "accepted=$(curl -s -X POST -H "Authorization: Bearer $TOKEN" -d '{"message":"hello"}' http://127.0.0.1:42000/webhook/vanduchat)"
echo "refused=$(curl -s -X POST -H 'Authorization: Bearer wrong' -d '{"message":"hello"}' http://127.0.0.1:42000/x)"
echo "badkey=$(curl -s -X POST -H "Authorization: Bearer $TOKEN" -d '{"message":"x","session_key":"p_../../etc"}' http://127.0.0.1:42000/)"
sleep 1
kill $gw; wait $gw 2>/dev/null
exit 0
)sh";
  RunOptions o;
  o.sandbox = true;
  o.home = home.path();
  o.pathFirst = {fs::path(oc.node).parent_path().string()};
  o.env["OPENCLAW_MJS"] = oc.openclawMjs;
  o.env["TOKEN"] = token;
  o.env["UP_WAIT"] = std::to_string(std::chrono::duration_cast<std::chrono::seconds>(scaled(std::chrono::seconds(300))).count());
  o.timeout = std::chrono::minutes(7);
  RunResult r = runProgram("bash", {"-c", script}, o);
  const std::string log = fileExists(home.path("gateway.log")) ? readFile(home.path("gateway.log")) : "";
  ASSERT_EQ(r.exitCode, 0) << r << "\ngateway log:\n" << log;
  EXPECT_THAT(r.out, HasSubstr("up=yes\n")) << log;
  EXPECT_THAT(r.out, ::testing::ContainsRegex(R"(accepted=\{"status":"accepted","trace_id":"[0-9a-f]{8}"\})")) << log;
  EXPECT_THAT(r.out, HasSubstr("refused={\"error\":\"Unauthorized\"}\n"));
  EXPECT_THAT(r.out, HasSubstr("badkey={\"error\":\"Invalid session_key\"}\n"));
  EXPECT_THAT(log, HasSubstr("Starting VanduChat on port 42000"));
  EXPECT_THAT(log, HasSubstr("subscribed to harness diagnostic events")) << "the diagnostic module resolves through the link";
  EXPECT_THAT(log, HasSubstr("listening on http://127.0.0.1:42000"));
  EXPECT_THAT(log, ::testing::Not(HasSubstr(token))) << "the webhook token is never logged";
}

// A stand-in for the service on the sandbox's loopback: the OpenAI-compatible chat completions of
// the AI proxy (streamed or not) answering every turn with one fixed sentence, and the chat
// webhook, whose posts it logs one JSON line each.
constexpr const char* kStandIn = R"py(
import json, sys, http.server
LOG = sys.argv[1]
REPLY = "Hello from the stand-in model."
class H(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    def log_message(self, *a): pass
    def answer(self, status, body, ctype="application/json"):
        data = body.encode()
        self.send_response(status)
        self.send_header("Content-Type", ctype)
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)
    def do_GET(self):
        self.answer(200, json.dumps({"role": "user", "permission": "all"}) if self.path.startswith("/api/v1/me") else "{}")
    def do_POST(self):
        raw = self.rfile.read(int(self.headers.get("Content-Length") or 0)).decode()
        with open(LOG, "a") as f:
            f.write(json.dumps({"path": self.path, "event": self.headers.get("X-Vandu-Event"), "body": raw}) + "\n")
        if self.path.endswith("/chat/completions"):
            req = json.loads(raw or "{}")
            usage = {"prompt_tokens": 12, "completion_tokens": 7, "total_tokens": 19}
            if req.get("stream"):
                chunks = [
                    {"id": "c1", "object": "chat.completion.chunk", "created": 1, "model": req.get("model"),
                     "choices": [{"index": 0, "delta": {"role": "assistant", "content": REPLY}, "finish_reason": None}]},
                    {"id": "c1", "object": "chat.completion.chunk", "created": 1, "model": req.get("model"),
                     "choices": [{"index": 0, "delta": {}, "finish_reason": "stop"}], "usage": usage},
                ]
                body = "".join("data: " + json.dumps(c) + "\n\n" for c in chunks) + "data: [DONE]\n\n"
                self.answer(200, body, "text/event-stream")
            else:
                self.answer(200, json.dumps({"id": "c1", "object": "chat.completion", "created": 1, "model": req.get("model"),
                    "choices": [{"index": 0, "message": {"role": "assistant", "content": REPLY}, "finish_reason": "stop"}],
                    "usage": usage}))
            return
        self.answer(200, json.dumps({"status": "queued", "id": "0123456789abcdef"}))
http.server.ThreadingHTTPServer(("127.0.0.1", 8787), H).serve_forever()
)py";

// `vandu setup chat` installs the channel for the real gateway (fake systemctl and sudo; the
// listener check with the real fuser on the second run, once the gateway is up); OpenClaw accepts
// the configuration; `vandu chat-dispatch` hands a message to the running plugin, whose turn runs
// against the stand-in model and posts the reply through `chat-relay`; a stale token is refused.
TEST(RealGateway, SetUpByVanduDispatchesATurnEndToEnd) {
  VANDU_REQUIRE_SANDBOX();
  VANDU_REQUIRE_OPENCLAW(oc);
  TempDir home("gw-e2e");
  const std::string token = "gwtok-e2e-0123456789abcdef";
  writeFile(home.path(".vandu/domain"), "box.example.test\n");
  writeFile(home.path(".vandu/api-key"), "key-123\n", 0600);
  writeFile(home.path(".vandu/gateway-token"), token + "\n", 0600);
  writeFile(home.path(".vandu/api-url"), "http://127.0.0.1:8787\n");
  writeFile(home.path("Caddyfile"), ":3080 {\n\thandle {\n\t\trespond \"home\"\n\t}\n}\n");
  makeDirs(home.path(".npm-global/lib/node_modules"));
  fs::create_symlink(fs::path(oc.openclawMjs).parent_path(), home.path(".npm-global/lib/node_modules/openclaw"));
  writeFile(home.path("standin.py"), kStandIn);
  // A second home whose openclaw.json holds a token the running plugin did not load.
  writeFile(home.path("stale/.openclaw/openclaw.json"), R"({"channels":{"vanduchat":{"webhookToken":"stale-token"}}})");
  FakeBin bin;
  bin.add("systemctl");
  bin.add("sudo");
  bin.addScript("fuser", "printf '42000/tcp:' >&2; printf '  4242'");

  // Another account's link planted at the relay log's name in the shared /tmp: the plugin's
  // writes (and vandu's) never go through it.
  const std::string script = R"sh(
ln -s /tmp/relay-leak /tmp/chat-relay.log
/usr/bin/python3 "$HOME/standin.py" "$HOME/standin.jsonl" & sp=$!
vandu setup chat > "$HOME/setup1.out" 2>&1; echo "setup1=$?"
rm -f "$FAKEBIN/fuser"
node "$OPENCLAW_MJS" config validate --json > "$HOME/validate.out" 2>&1; echo "validate=$?"
node "$OPENCLAW_MJS" gateway --port 3000 > "$HOME/gateway.log" 2>&1 & gw=$!
up=no
for i in $(seq 1 "$UP_WAIT"); do
  if [ "$(curl -s -o /dev/null -w '%{http_code}' -X OPTIONS http://127.0.0.1:42000/)" = 204 ]; then up=yes; break; fi
  kill -0 $gw 2>/dev/null || break
  sleep 1
done
echo "up=$up"
vandu setup chat > "$HOME/setup2.out" 2>&1; echo "setup2=$?"
notice='^WARNING: API URL is not HTTPS'
echo "dispatch=$(vandu chat-dispatch --content '  Say hello  ' 2>&1 | grep -v "$notice")"
echo "stale=$(HOME="$HOME/stale" vandu chat-dispatch --content 'hi' 2>&1 | grep -v "$notice")"
for i in $(seq 1 "$TURN_WAIT"); do
  grep -q 'stand-in model' "$HOME/standin.jsonl" 2>/dev/null && grep -q 'dispatch_end' "$HOME/standin.jsonl" 2>/dev/null && break
  sleep 1
done
kill $gw; wait $gw 2>/dev/null
kill $sp
echo "relay-link=$(test -L /tmp/chat-relay.log && echo kept)"
echo "relay-leak=$(cat /tmp/relay-leak 2>&1)"
exit 0
)sh";
  RunOptions o;
  o.sandbox = true;
  o.home = home.path();
  o.pathFirst = {bin.dir(), fs::path(VANDU_BIN).parent_path().string(), fs::path(oc.node).parent_path().string()};
  o.env["OPENCLAW_MJS"] = oc.openclawMjs;
  o.env["FAKEBIN"] = bin.dir();
  o.env["VANDU_API_KEY"] = "key-123";
  o.env["VANDU_API_URL"] = "http://127.0.0.1:8787";
  // Seconds to wait for the gateway to answer and for the turn to end, scaled with the machine.
  o.env["UP_WAIT"] = std::to_string(std::chrono::duration_cast<std::chrono::seconds>(scaled(std::chrono::seconds(300))).count());
  o.env["TURN_WAIT"] = std::to_string(std::chrono::duration_cast<std::chrono::seconds>(scaled(std::chrono::seconds(180))).count());
  o.timeout = std::chrono::minutes(10);
  RunResult r = runProgram("bash", {"-c", script}, o);
  auto file = [&](const char* rel) { return fileExists(home.path(rel)) ? readFile(home.path(rel)) : std::string(); };
  const std::string log = file("gateway.log");
  ASSERT_EQ(r.exitCode, 0) << r << "\ngateway log:\n" << log;
  EXPECT_THAT(r.out, HasSubstr("setup1=0\n")) << file("setup1.out");
  EXPECT_THAT(r.out, HasSubstr("validate=0\n")) << file("validate.out");
  ASSERT_THAT(r.out, HasSubstr("up=yes\n")) << log;
  EXPECT_THAT(r.out, HasSubstr("setup2=0\n")) << file("setup2.out");
  // The real fuser's combined output: the port label and the gateway's pid (and, in a sandbox,
  // its complaints about processes it may not look at).
  const std::string setup2 = file("setup2.out");
  EXPECT_THAT(setup2, HasSubstr("[9/10] Verifying VanduChat on port 42000... ✓ VanduChat listening on port 42000 (pid "));
  EXPECT_THAT(setup2, ::testing::ContainsRegex("42000/tcp: +[0-9]+")) << setup2;
  EXPECT_THAT(r.out, HasSubstr("dispatch=Dispatched to session=vanduchat. Use `vandu chat-tail` to read the AI's reply once it arrives.\n"));
  EXPECT_THAT(r.out, HasSubstr("stale=dispatch webhook returned HTTP 401: {\"error\":\"Unauthorized\"}\n"));
  EXPECT_THAT(log, HasSubstr("Inbound (session=vanduchat")) << log;

  // The turn: the model got the message, the reply left through chat-relay, then dispatch_end.
  const std::string standIn = file("standin.jsonl");
  EXPECT_THAT(standIn, HasSubstr("Say hello")) << "the model was asked\n" << standIn << "\ngateway log:\n" << log;
  EXPECT_THAT(standIn, ::testing::ContainsRegex("\"path\": \"/api/v1/my/chat_webhook\".*Hello from the stand-in model"))
      << standIn << "\ngateway log:\n" << log;
  EXPECT_THAT(standIn, HasSubstr("\"event\": \"dispatch_end\"")) << standIn;
  EXPECT_THAT(r.out, HasSubstr("relay-link=kept\n"));
  EXPECT_THAT(r.out, HasSubstr("relay-leak=cat: /tmp/relay-leak: No such file or directory\n"));
  EXPECT_THAT(log, ::testing::Not(HasSubstr(token))) << "the webhook token is never logged";
}

}  // namespace
}  // namespace vandu::chat
