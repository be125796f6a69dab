// Claude Code on the host: address de-wrapping, context readings, the Telegram channel's files
// and heal, tokens and getMe, the trust flag, the built-in scripts, and the process-tree test.
#include "claude_code/claude_code.hpp"

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <map>
#include <thread>

#include <nlohmann/json.hpp>

#include "base/error.hpp"
#include "host/host_bench.hpp"
#include "support/fake_api.hpp"
#include "support/fake_clock.hpp"
#include "support/fake_systemd.hpp"
#include "support/slowdown.hpp"

namespace vandu::claude_code {
namespace {

using namespace vandu::host::testing;
using nlohmann::json;

// ---- Address de-wrapping ---------------------------------------------------------------------------

TEST(ClaudeCodeOAuth, DewrapsAnAddressWrappedOverLines) {
  struct Case {
    const char* name;
    const char* screen;
    const char* want;
  };
  // In the first case "code=tr" and "ue&client_id" are joined without a blank, and the empty line
  // ends the address. In the second the blanks after "y=1" are dropped and "z=2&q" is joined;
  // "Paste code here" contains blanks and stops it, so "more" is not reached although it would
  // fit. In the third the line "2│" is left out as a whole, and the 3 after it as well.
  const Case cases[] = {
      {"three lines", "Browser didn't open? Use the url below:\n\nhttps://claude.ai/oauth/authorize?code=tr\nue&client_id=9d1c-250a&redirect_uri=https%3A%2F%2Fx\n%2Fcallback&state=abc\n\nPaste code here >",
       "https://claude.ai/oauth/authorize?code=true&client_id=9d1c-250a&redirect_uri=https%3A%2F%2Fx%2Fcallback&state=abc"},
      {"a following line with a blank ends it", "  https://a.example/x?y=1   \nz=2&q\nPaste code here\nmore", "https://a.example/x?y=1z=2&q"},
      {"a line with a character outside addresses ends it", "https://a.example/1\n2│\n3", "https://a.example/1"},
      {"no address", "Welcome to Claude Code\n", ""},
      {"the address alone", "https://a.example/only", "https://a.example/only"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(dewrapURL(c.screen), c.want);
  }
}

TEST(ClaudeCodeOAuth, URLCharacters) {
  EXPECT_TRUE(isURLChars("AZaz09%&=?+/_.:-~#@!$,;()[]*'"));
  // Each entry holds one character that ends an address. "é" is more than one byte in UTF-8, so
  // bytes outside ASCII have to be refused too.
  for (const char* bad : {"a b", "a\tb", "é", "a\"b", "<", "a|b", "{", "`"}) {
    EXPECT_FALSE(isURLChars(bad)) << bad;
  }
}

// ---- Context readings -----------------------------------------------------------------------------

TEST(ClaudeCodeContext, LimitsAndCommas) {
  // An empty or ordinary model name gets 200000. A million comes from the model itself, as with
  // Opus 4.8, or from the ending [1m] or -1m, and letter case does not matter.
  EXPECT_EQ(contextLimitForModel(""), 200000);
  EXPECT_EQ(contextLimitForModel("claude-sonnet-4-5"), 200000);
  EXPECT_EQ(contextLimitForModel("Claude-Opus-4-8"), 1000000);
  EXPECT_EQ(contextLimitForModel("claude-sonnet-4-5[1M]"), 1000000);
  EXPECT_EQ(contextLimitForModel("claude-sonnet-4-5-1m"), 1000000);
  // Commas are set from the right in groups of three: 25641 becomes 25,641. A negative number is
  // printed without any.
  const std::pair<long long, const char*> commas[] = {
      {0, "0"}, {999, "999"}, {1000, "1,000"}, {25641, "25,641"}, {200000, "200,000"}, {1000000, "1,000,000"},
      {-1234, "-1234"}};
  for (const auto& [n, want] : commas) EXPECT_EQ(ccCommaInt(n), want) << n;
}

// Sets the file's times by hand, so which transcript is the newest depends on the given seconds
// and not on how fast the test writes. The parent folders differ per call, as the search covers
// all projects.
void writeTranscript(HostEnv& env, const std::string& rel, const std::string& text, time_t mtime) {
  env.user.home.write(".claude/projects/" + rel, text);
  struct timespec times[2] = {{mtime, 0}, {mtime, 0}};
  ::utimensat(AT_FDCWD, env.path(".claude/projects/" + rel).c_str(), times, 0);
}

TEST(ClaudeCodeContext, ReadsTheLastUsageOfTheNewestTranscript) {
  HostEnv env;
  // A home without any transcripts is no error, just nothing found.
  EXPECT_FALSE(claudeCodeContextUsage(env.home()).found);

  // The last usage line counts (output tokens do not); the model of an earlier line stays when a
  // later one has none; lines that do not decode are skipped.
  writeTranscript(env, "p1/a.jsonl",
                  R"({"message":{"model":"claude-sonnet-4-5","usage":{"input_tokens":1,"output_tokens":5}}})"
                  "\n"
                  R"({"type":"user","text":"no usage here"})"
                  "\n"
                  R"({"usage":{"input_tokens":"bad"}})"
                  "\n"
                  R"({"usage":{"input_tokens":641,"cache_read_input_tokens":20000,"cache_creation_input_tokens":5000,"output_tokens":99}})"
                  "\n",
                  1000);
  auto u = claudeCodeContextUsage(env.home());
  ASSERT_TRUE(u.found);
  // 641 + 20000 + 5000 = 25641: fresh input, cache reads and cache creation are added up, while
  // the 99 output tokens are left out.
  EXPECT_EQ(u.tokens, 25641);
  EXPECT_EQ(u.limit, 200000);
  // The model comes from the first line, since the last usage line names none.
  EXPECT_EQ(u.model, "claude-sonnet-4-5");

  // A newer transcript decides, even with fewer lines; past the window the limit is a million.
  writeTranscript(env, "p2/b.jsonl", R"({"model":"claude-haiku","usage":{"input_tokens":250000}})" "\n", 2000);
  u = claudeCodeContextUsage(env.home());
  EXPECT_EQ(u.tokens, 250000);
  // 250000 tokens do not fit the 200000 that the model's name alone would give, so the larger
  // limit is reported.
  EXPECT_EQ(u.limit, 1000000);
  // Here model and usage stand at the top level, not inside message; both places are read.
  EXPECT_EQ(u.model, "claude-haiku");

  // A newest transcript without usage lines: not found.
  writeTranscript(env, "p3/c.jsonl", R"({"type":"user"})" "\n", 3000);
  // The search does not fall back to the older files, although two of them have usage lines.
  EXPECT_FALSE(claudeCodeContextUsage(env.home()).found);
}

// ---- Telegram channel files and heal ---------------------------------------------------------------

TEST(ClaudeCodeHeal, AccessJSONSchema) {
  struct Case {
    const char* allowFrom;
    bool changed;
    const char* want;  // allowFrom afterwards
  };
  // An object is replaced by its senderId, or by its chatId if the senderId is no string;
  // duplicates and objects without either are dropped. The first case thus shrinks from four
  // entries to "5" and "7". A bare number is dropped only when an object makes a rewrite
  // necessary: ["5",6] stays as it is, while the 6 beside an object goes.
  const Case cases[] = {
      {R"([{"senderId":"5"},"5",{"chatId":"7"},{}])", true, R"(["5","7"])"},
      {R"(["5",6])", false, R"(["5",6])"},
      {R"([{"senderId":"5"},6])", true, R"(["5"])"},
      {R"([{"senderId":5,"chatId":"8"}])", true, R"(["8"])"},
      {R"([])", false, R"([])"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.allowFrom);
    HostEnv env;
    env.user.home.write(".claude/channels/telegram/access.json",
                        std::string(R"({"pending":{},"allowFrom":)") + c.allowFrom + "}", 0600);
    // The result says whether the file was rewritten, so a list that needs no conversion must give
    // false.
    EXPECT_EQ(ensureAccessJSONSchema(env.home()), c.changed);
    json after = json::parse(env.user.home.read(".claude/channels/telegram/access.json"));
    EXPECT_EQ(after["allowFrom"], json::parse(c.want));
    // Holds for rewritten files too: the narrow mode must survive the replacement.
    EXPECT_EQ(fileMode(env.path(".claude/channels/telegram/access.json")), 0600u);
  }
  // A fresh home, in which access.json does not exist yet; that counts as nothing to do.
  HostEnv env;
  EXPECT_FALSE(ensureAccessJSONSchema(env.home()));  // no file
  env.user.home.write(".claude/channels/telegram/access.json", "{not json");
  // Content that does not parse is reported by throwing, and the next check makes sure the bytes
  // were not overwritten.
  EXPECT_THROW(ensureAccessJSONSchema(env.home()), vandu::Error);
  EXPECT_EQ(env.user.home.read(".claude/channels/telegram/access.json"), "{not json");
}

TEST(ClaudeCodeHeal, EnablesThePluginAndItsMarketplace) {
  HostEnv env;
  FakeSystemd sd(env.bin);
  // The text "true" is not the boolean true, so the plugin counts as disabled and the value has to
  // be replaced. The other plugin and the model are there to show that unrelated settings stay.
  env.user.home.write(".claude/settings.json",
                      R"({"enabledPlugins":{"telegram@claude-plugins-official":"true","other@x":false},"model":"opus"})");
  auto fix = ensureClaudeCodeTelegram(env.home());
  EXPECT_TRUE(fix.changed);
  EXPECT_EQ(fix.notes, (std::vector<std::string>{"enabled telegram plugin in settings.json"}));
  EXPECT_TRUE(fix.errors.empty());
  const std::string text = env.user.home.read(".claude/settings.json");
  EXPECT_EQ(text.back(), '}');  // no line end after the object
  json s = json::parse(text);
  EXPECT_EQ(s["enabledPlugins"]["telegram@claude-plugins-official"], true);
  EXPECT_EQ(s["enabledPlugins"]["other@x"], false);
  EXPECT_EQ(s["model"], "opus");
  // The marketplace entry is added along with the plugin, although the notes mention only the
  // plugin.
  EXPECT_EQ(s["extraKnownMarketplaces"]["claude-plugins-official"]["source"],
            (json{{"source", "github"}, {"repo", "anthropics/claude-plugins-official"}}));
  EXPECT_TRUE(settingsPluginEnabled(env.home()));

  // Idempotent: nothing more to change, nothing written.
  auto again = ensureClaudeCodeTelegram(env.home());
  EXPECT_FALSE(again.changed);
  EXPECT_TRUE(again.notes.empty());
  // Compares the exact text, so even a rewrite with other spacing would show.
  EXPECT_EQ(env.user.home.read(".claude/settings.json"), text);

  // A file that does not decode is reported and left alone.
  env.user.home.write(".claude/settings.json", "{oops");
  auto bad = ensureClaudeCodeTelegram(env.home());
  // Fatal, because the next line reads the first entry.
  ASSERT_EQ(bad.errors.size(), 1u);
  // Only the start is fixed; what follows is the JSON parser's own message.
  EXPECT_THAT(bad.errors[0], ::testing::StartsWith("enable-plugin: parse settings.json: "));
  EXPECT_EQ(env.user.home.read(".claude/settings.json"), "{oops");
  // For the plain query the same broken file just means not enabled.
  EXPECT_FALSE(settingsPluginEnabled(env.home()));
}

TEST(ClaudeCodeHeal, SettingsPluginEnabledNeedsBooleans) {
  HostEnv env;
  env.user.home.write(".claude/settings.json", R"({"enabledPlugins":{"telegram@claude-plugins-official":"true"}})");
  EXPECT_FALSE(settingsPluginEnabled(env.home()));
  // One value that is not a boolean, here 1 for x, makes the whole answer false, even though the
  // telegram entry itself is true.
  env.user.home.write(".claude/settings.json",
                      R"({"enabledPlugins":{"telegram@claude-plugins-official":true,"x":1}})");
  EXPECT_FALSE(settingsPluginEnabled(env.home()));
}

TEST(ClaudeCodeHeal, RemovesTheLegacyService) {
  HostEnv env;
  FakeSystemd sd(env.bin);
  // This home has no settings.json, so the heal also has to create one; that is why the plugin
  // note comes first below.
  env.user.home.write(".config/systemd/user/telegram-channel.service", "[Service]\n");
  env.user.home.write(".local/bin/telegram-channel-start", "#!/bin/sh\n");
  auto fix = ensureClaudeCodeTelegram(env.home());
  EXPECT_EQ(fix.notes, (std::vector<std::string>{"enabled telegram plugin in settings.json",
                                                 "removed legacy telegram-channel.service"}));
  EXPECT_FALSE(env.user.home.exists(".config/systemd/user/telegram-channel.service"));
  EXPECT_FALSE(env.user.home.exists(".local/bin/telegram-channel-start"));
  // The unit is stopped and disabled first, and daemon-reload comes last so that systemd forgets
  // the removed file.
  EXPECT_EQ(sd.calls(), (std::vector<std::vector<std::string>>{{"--user", "stop", "telegram-channel.service"},
                                                                {"--user", "disable", "telegram-channel.service"},
                                                                {"--user", "daemon-reload"}}));
  // Nothing is left to remove, so a second call reports no change.
  EXPECT_FALSE(ensureNoLegacyTelegramService(env.home()));
}

TEST(ClaudeCodeHeal, MaintenanceHealRestartsOnlyWhenItFixedSomething) {
  HostEnv env;
  FakeSystemd sd(env.bin);
  FakeClock clock;
  // A Claude Code box without a session: the fixes wait for the next start.
  env.bin.add("claude");
  // The program is put both on PATH and in the npm folder of the home, so the home looks like one
  // with Claude Code installed.
  env.user.home.write(".npm-global/bin/claude", "#!/bin/sh\n", 0755);
  env.user.home.write(".claude/channels/telegram/.env", "TELEGRAM_BOT_TOKEN=1:a\n", 0600);
  // Both the content and the mode differ from the built-in script; the checks below expect the
  // heal to correct both, with the mode going from 0700 to 0755.
  env.user.home.write(".local/bin/cl", "old bytes", 0700);
  // Without a private socket folder, a cl session of whoever runs the tests could be found, and
  // the heal would no longer take the path without a session.
  env.user.env.set("TMUX_TMPDIR", env.path("tmux"));
  makeDirs(env.path("tmux"), 0700);
  std::vector<std::string> lines;
  auto log = [&](const std::string& l) { lines.push_back(l); };
  healClaudeCodeTelegram(log, clock.clock());
  // The scripts are refreshed before the Telegram fixes are applied. The last line stands in for a
  // restart, as there is no session to restart.
  EXPECT_EQ(lines, (std::vector<std::string>{
                       "claude-code-scripts: refreshed [cl] from embedded",
                       "claude-code-telegram: applied fixes [enabled telegram plugin in settings.json]",
                       "claude-code-telegram: no cl session running — fixes take effect on next start"}));
  EXPECT_EQ(env.user.home.read(".local/bin/cl"), embeddedSkillFile("cl"));
  EXPECT_EQ(fileMode(env.path(".local/bin/cl")), 0755u);
  lines.clear();
  // Everything is already in order, so the second run must not log at all, not even the line about
  // the missing session.
  healClaudeCodeTelegram(log, clock.clock());
  // The message after << is evaluated only when the check fails, and then the list has at least
  // one entry, so lines[0] exists.
  EXPECT_TRUE(lines.empty()) << lines[0];
  // Neither run waited on the clock, which fits a heal that restarted nothing.
  EXPECT_TRUE(clock.sleeps.empty());
}

// ---- Tokens, pairing, getMe --------------------------------------------------------------------------

TEST(ClaudeCodeTokens, SessionAndGatewayTokens) {
  HostEnv env;
  // A missing file gives an empty token, not an error.
  EXPECT_EQ(readClBotToken(env.home()), "");
  // The first token line decides, even when it is empty.
  env.user.home.write(".claude/channels/telegram/.env", "# bot\n  TELEGRAM_BOT_TOKEN=   \nTELEGRAM_BOT_TOKEN=1:x\n");
  // The comment line is skipped, and the next line has only blanks after the equals sign. The
  // search ends there, so the 1:x below it is not used.
  EXPECT_EQ(readClBotToken(env.home()), "");
  env.user.home.write(".claude/channels/telegram/.env", " TELEGRAM_BOT_TOKEN= 1:x \n");
  // Blanks before the name and around the value are cut off.
  EXPECT_EQ(readClBotToken(env.home()), "1:x");
  // There is no gateway token yet, and a session token alone is no collision.
  EXPECT_FALSE(gatewayTokenCollision(env.home()));
  // The gateway files skip empty values and are read in order.
  env.user.home.write(".openclaw/.env", "OTHER=1\nTELEGRAM_BOT_TOKEN=\n");
  env.user.home.write(".openclaw/gateway.systemd.env", "TELEGRAM_BOT_TOKEN=1:x\n");
  // The empty value in the first file does not end the search, unlike in the session's own file,
  // so the second file supplies 1:x.
  EXPECT_EQ(readGatewayBotToken(env.home()), "1:x");
  EXPECT_TRUE(gatewayTokenCollision(env.home()));
  env.user.home.write(".openclaw/.env", "TELEGRAM_BOT_TOKEN=2:gw\n");
  EXPECT_EQ(readGatewayBotToken(env.home()), "2:gw");
  // The first file now has a value of its own and comes first: 2:gw against the session's 1:x, so
  // there is no collision, although the second file still holds 1:x.
  EXPECT_FALSE(gatewayTokenCollision(env.home()));
}

TEST(ClaudeCodeTokens, PendingCodesAndPairedUser) {
  HostEnv env;
  const std::string path = env.path("access.json");
  // Milliseconds since 1970, the same unit as expiresAt: 1600000000000 has expired, 1800000000000
  // is still ahead.
  const long long now = 1700000000000;
  // Starts at a value that no count can have. The counts expected below are 1, 0 and 2, so each
  // call has to set it anew.
  int count = -1;
  EXPECT_EQ(pendingPairingCode(path, now, &count), "");
  writeFile(path, R"({"pending":{"111111":{"expiresAt":1600000000000},"222222":{"expiresAt":1800000000000}},
                     "allowFrom":[]})");
  // The expired code is neither returned nor counted.
  EXPECT_EQ(pendingPairingCode(path, now, &count), "222222");
  EXPECT_EQ(count, 1);
  writeFile(path, R"({"pending":{"111111":{"expiresAt":1600000000000}}})");
  EXPECT_EQ(pendingPairingCode(path, now, &count), "");
  EXPECT_EQ(count, 0);
  writeFile(path, R"({"pending":{"1":{"expiresAt":1800000000000},"2":{"expiresAt":1800000000001}}})");
  // With two valid codes the test leaves open which one comes back; the count of 2 tells the
  // caller that the choice is not clear.
  EXPECT_NE(pendingPairingCode(path, now, &count), "");
  EXPECT_EQ(count, 2);

  // The file written last has no allowFrom at all, which reads as nobody paired.
  EXPECT_EQ(pairedUser(path), "");
  writeFile(path, R"({"allowFrom":["123","456"]})");
  EXPECT_EQ(pairedUser(path), "123");
  writeFile(path, R"({"allowFrom":[123]})");
  // A number is turned into text here, whereas ensureAccessJSONSchema() drops numbers when it
  // rewrites the list.
  EXPECT_EQ(pairedUser(path), "123");
}

TEST(ClaudeCodeTokens, GetMeAgainstTheConfiguredOrigin) {
  HostEnv env;
  FakeAPI tg;
  // Read from the environment, so the request goes to the fake server; it is changed again further
  // down within the same test.
  env.user.env.set("VANDU_TELEGRAM_API_BASE", tg.url());
  tg.on("GET", "/bot1:good/getMe", 200, json{{"ok", true}, {"result", {{"username", "cl_bot"}}}});
  tg.on("GET", "/bot1:bad/getMe", 401, json{{"ok", false}, {"description", "Unauthorized"}});
  // A reply that is no JSON at all, as a proxy in between might send it.
  tg.on("GET", "/bot1:html/getMe", Reply::text(502, "<html>bad gateway</html>"));
  EXPECT_EQ(telegramGetMe("1:good"), "cl_bot");
  EXPECT_EQ(tg.count("GET", "/bot1:good/getMe"), 1u);
  try {
    // Has to throw: if it returns, FAIL() ends the test at the next line.
    telegramGetMe("1:bad");
    FAIL();
  } catch (const vandu::Error& e) {
    // A rejected token has its own fixed message; the description sent by the server is not part
    // of it.
    EXPECT_STREQ(e.what(), "bad token (getMe ok=false)");
  }
  try {
    telegramGetMe("1:html");
    FAIL();
  } catch (const vandu::Error& e) {
    // The body is quoted in the message, which makes a proxy's page recognisable.
    EXPECT_STREQ(e.what(), "unexpected getMe response: <html>bad gateway</html>");
  }
  // A request that fails names no token.
  env.user.env.set("VANDU_TELEGRAM_API_BASE", "http://127.0.0.1:1");
  // The token is part of the request path, so an error text that quoted the address would carry it
  // into logs.
  try {
    telegramGetMe("9:secret");
    FAIL();
  } catch (const vandu::Error& e) {
    EXPECT_EQ(std::string(e.what()).find("9:secret"), std::string::npos) << e.what();
  }
}

// ---- Trust flag and built-in scripts ----------------------------------------------------------------

TEST(ClaudeCodeFiles, TrustFlag) {
  HostEnv env;
  const std::string home = env.home();
  setTrustFlag(home);
  json t = json::parse(env.user.home.read(".claude.json"));
  EXPECT_EQ(t["projects"][home]["hasTrustDialogAccepted"], true);
  // The file did not exist before; a new one gets mode 0644, while an existing one keeps its own,
  // as checked further down with 0600.
  EXPECT_EQ(fileMode(env.path(".claude.json")), 0644u);

  // A list under projects becomes an object holding only the home folder's entry; other keys stay.
  env.user.home.write(".claude.json", R"({"projects":[1,2],"numStartups":3})", 0600);
  setTrustFlag(home);
  t = json::parse(env.user.home.read(".claude.json"));
  // Compares the whole object, so nothing of the old list may remain under projects.
  EXPECT_EQ(t["projects"], (json{{home, {{"hasTrustDialogAccepted", true}}}}));
  EXPECT_EQ(t["numStartups"], 3);
  EXPECT_EQ(fileMode(env.path(".claude.json")), 0600u);

  // Unparsable state is kept beside the fresh file.
  env.user.home.write(".claude.json", "{\"oauthAccount\": {");
  setTrustFlag(home);
  // The backup holds the old bytes unchanged, so what could not be parsed, such as account data,
  // can still be recovered by hand.
  EXPECT_EQ(env.user.home.read(".claude.json.bak"), "{\"oauthAccount\": {");
  t = json::parse(env.user.home.read(".claude.json"));
  EXPECT_EQ(t["projects"][home]["hasTrustDialogAccepted"], true);
}

TEST(ClaudeCodeFiles, DriftedScriptsAndWatchdogUnit) {
  HostEnv env;
  FakeSystemd sd(env.bin);
  // Scripts that are not installed do not count as drifted; only files that exist are compared
  // with the built-in ones.
  EXPECT_TRUE(driftedBundledScripts(env.home()).empty());
  env.user.home.write(".local/bin/cl", embeddedSkillFile("cl"), 0755);
  env.user.home.write(".local/bin/cl-watchdog", "stale", 0755);
  // The copy of cl has the built-in content and is not listed; only the file with other content
  // is.
  EXPECT_EQ(driftedBundledScripts(env.home()), (std::vector<std::string>{"cl-watchdog"}));

  const std::string unit = embeddedSkillFile("cl-watchdog.service");
  // The built-in unit already has the line that the watchdog script adds to stale units, so a
  // freshly written unit needs no healing.
  EXPECT_NE(unit.find("\nKillMode=process\nExecStart=%h/.local/bin/cl-watchdog\n"), std::string::npos);
  EXPECT_TRUE(ensureWatchdogUnitCurrent(env.home()));
  EXPECT_EQ(env.user.home.read(".config/systemd/user/cl-watchdog.service"), unit);
  // The reload comes first so that systemd knows the new unit before its timer is enabled and
  // started.
  EXPECT_EQ(sd.calls(), (std::vector<std::vector<std::string>>{{"--user", "daemon-reload"},
                                                                {"--user", "enable", "--now", "cl-watchdog.timer"}}));
  // The file already has the wanted content, so no change is reported; enabling the timer is still
  // the last call to systemctl.
  EXPECT_FALSE(ensureWatchdogUnitCurrent(env.home()));
  EXPECT_EQ(sd.calls().back(), (std::vector<std::string>{"--user", "enable", "--now", "cl-watchdog.timer"}));
}

// ---- Process tree -------------------------------------------------------------------------------------

TEST(ClaudeCodeProcesses, ParentChainOfAtMostTwelveSteps) {
  // server 100 -> 101 -> … ; the claude process sits `depth` steps up.
  for (int depth : {1, 12, 13}) {
    SCOPED_TRACE(depth);
    std::map<int, int> parent;
    // For depth 12 this links 100 to 101 and so on up to 111 to 112, and 112 is the claude
    // process, twelve steps above the server.
    for (int i = 0; i < depth; ++i) parent[100 + i] = 101 + i;
    const int claude = 100 + depth;
    // count() is asked first because operator[] would insert an entry for an unknown pid. Such a
    // pid gets 1 as its parent, the top of a real process tree.
    auto parentOf = [&](int pid) { return parent.count(pid) ? parent[pid] : 1; };
    EXPECT_EQ(serverHostedBy({claude}, {100}, parentOf), depth <= 12);
  }
  // Without a claude process or without a server there is nothing to match. In the second call
  // each pid has 5 as its parent, so only the empty server list makes the answer false.
  EXPECT_FALSE(serverHostedBy({}, {100}, [](int) { return 1; }));
  EXPECT_FALSE(serverHostedBy({5}, {}, [](int) { return 5; }));
}

TEST(ClaudeCodeProcesses, RealProcessTree) {
  EXPECT_EQ(readPPID(::getpid()), ::getppid());
  // No such process exists: the number lies above the highest pid Linux gives out.
  EXPECT_EQ(readPPID(999999999), -1);
  // A parent that looks like Claude Code's channel process and a child that looks like the plugin's
  // bun server (a marker keeps this test's processes apart from others).
  // The marker comes from the environment: the shell's own command line, which both processes
  // carry until they exec, must not match either pattern.
  const std::string marker = "vandu-test-" + std::to_string(::getpid());
  // Parent and child both call setpgid, so the group exists whichever of them runs first. The kill
  // at the end addresses the whole group and so reaches the shell, the server and their sleeps
  // together.
  pid_t pid = ::fork();
  if (pid == 0) {
    ::setpgid(0, 0);
    ::setenv("M", marker.c_str(), 1);
    // The part in the background becomes the bun server. The shell then replaces itself with the
    // claude process, which keeps its pid and stays the server's parent. The wait after the sleep
    // keeps that bash alive under its name; with a single command bash could replace itself with
    // sleep and lose it.
    const std::string script =
        "(exec -a \"bun server.ts $M\" sleep 30) & exec -a \"claude --channels $M\" bash -c 'sleep 30; wait'";
    ::execlp("bash", "bash", "-c", script.c_str(), nullptr);
    ::_exit(127);
  }
  ::setpgid(pid, pid);
  std::vector<int> claude, bun;
  const auto deadline = std::chrono::steady_clock::now() + bench::scaled(std::chrono::seconds(2));
  // Both names appear only once each exec has happened, so the test polls until both are found or
  // the time is up.
  while ((claude.empty() || bun.empty()) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    claude = pgrepPids("claude --channels " + marker);
    bun = pgrepPids("bun server.ts " + marker);
  }
  ASSERT_EQ(claude.size(), 1u);
  ASSERT_EQ(bun.size(), 1u);
  // Holds because each exec keeps the pid that fork() returned.
  EXPECT_EQ(claude[0], pid);
  EXPECT_TRUE(serverHostedBy(claude, bun, readPPID));
  // The same server with a pid that is not among its ancestors: finding a server is not enough, it
  // has to belong to the given claude process.
  EXPECT_FALSE(serverHostedBy({pid + 100000}, bun, readPPID));
  ::kill(-pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
}

TEST(ClaudeCodeProcesses, RealChainOfTwelveCountsThirteenDoesNot) {
  for (int depth : {12, 13}) {
    SCOPED_TRACE(depth);
    // The depth is part of the marker, so processes left from the first round cannot match in the
    // second.
    const std::string marker = "vandu-chain-" + std::to_string(::getpid()) + "-" + std::to_string(depth);
    // Each level is a bash that waits for the next; the last level becomes the bun server.
    // The marker comes from the environment, so no level's own command line matches the server.
    const std::string level =
        "if [ \"$N\" -gt 0 ]; then N=$((N-1)) bash -c \"$S\" & wait; else exec -a \"bun server.ts $M\" sleep 30; fi";
    // N counts down by one per level. With N=12 the top process is the claude process, the levels
    // 11 to 1 are waiting shells, and the shell with N=0 turns into the server by exec, which adds
    // no process. The server is thus exactly N steps below the top.
    pid_t pid = ::fork();
    if (pid == 0) {
      ::setpgid(0, 0);
      ::setenv("S", level.c_str(), 1);
      ::setenv("N", std::to_string(depth).c_str(), 1);
      ::setenv("M", marker.c_str(), 1);
      // The marker may stand in this command line, unlike in the server's: the exec keeps the pid,
      // so pgrep finds the same single process before and after it.
      const std::string top = "exec -a 'claude --channels " + marker + "' bash -c \"$S\"";
      ::execlp("bash", "bash", "-c", top.c_str(), nullptr);
      ::_exit(127);
    }
    ::setpgid(pid, pid);
    std::vector<int> claude, bun;
    const auto deadline = std::chrono::steady_clock::now() + bench::scaled(std::chrono::seconds(4));
    // Waiting for the server is enough. It is the last link of the chain, so once it shows, every
    // level above it is running, and the claude process can be looked up afterwards.
    while (bun.empty() && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      bun = pgrepPids("bun server.ts " + marker);
    }
    claude = pgrepPids("claude --channels " + marker);
    ASSERT_EQ(claude.size(), 1u);
    ASSERT_EQ(bun.size(), 1u);
    // The same limit as in the test with made-up pids, here with parents read from the system by
    // readPPID.
    EXPECT_EQ(serverHostedBy(claude, bun, readPPID), depth == 12);
    ::kill(-pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
  }
}

}  // namespace
}  // namespace vandu::claude_code
