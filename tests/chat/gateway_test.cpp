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

  // Inside the sandbox: start the gateway, wait for the webhook (up to 300 s on a loaded
  // machine), ask it three questions, stop the gateway.
  const std::string script = R"sh(
node "$OPENCLAW_MJS" gateway --port 3000 > "$HOME/gateway.log" 2>&1 &
gw=$!
up=no
for i in $(seq 1 300); do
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

}  // namespace
}  // namespace vandu::chat
