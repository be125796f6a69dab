// The persistent pre-run's rules for the commands of the instance lifecycle, chat and apps: which
// build the process-wide client (and so need a stored API key) and which start the background
// checks.
#include <gtest/gtest.h>

#include "commands/root.hpp"
#include "support/bench.hpp"

namespace vandu::commands {
namespace {

// Looks up each word list in a freshly built command tree and asks three skip predicates about the
// command found, without running it. The second test runs two commands as child processes and
// shows the client rule from outside: without a key they stop before doing any work. One `checks`
// flag stands for both background checks, so the table expects them to be skipped or run together.
TEST(PreRunRules, InstanceCommands) {
  struct Case {
    std::vector<std::string> words;
    bool client;
    bool checks;  // the update and workspace checks
  };
  // Parents and children have rows of their own because the answer can differ between them:
  // `enable` expects true for both flags, `enable sso` false.
  std::vector<Case> cases = {
      {{"init"}, true, true},
      {{"bootstrap"}, true, true},
      {{"bootstrap", "install"}, true, true},
      {{"reconcile"}, true, true},
      {{"claim", "apply"}, true, true},
      {{"claim", "pull"}, true, true},
      {{"enable"}, true, true},
      {{"enable", "bundles"}, true, true},
      {{"enable", "sso"}, false, false},
      {{"update"}, false, false},
      {{"chat-relay"}, true, true},
      {{"chat-dispatch"}, true, true},
      {{"compact"}, true, true},
      {{"session", "clear"}, true, true},
      {{"send-file"}, true, true},
      {{"send-image"}, true, true},
      {{"send-voice"}, true, true},
      {{"stt"}, true, true},
      {{"tts"}, true, true},
      {{"confirm", "request"}, true, true},
      {{"confirm", "status"}, true, true},
      {{"app", "create"}, true, true},
      {{"app", "ai", "generate"}, true, true},
      {{"app", "db", "query"}, true, true},
      {{"app", "probe", "internal"}, true, true},
      // A command named "browser" works without the API wherever it stands.
      {{"app", "probe", "browser"}, false, false},
  };
  for (const char* child : {"telegram", "telegram-channel", "transcription", "chat", "verify-chat", "instance"}) {
    cases.push_back({{"setup", child}, true, true});
  }
  for (const char* child : {"install", "start-session", "reset-session", "stop-session", "submit-oauth", "set-token",
                            "pair", "status", "doctor"}) {
    cases.push_back({{"claude-code", child}, false, false});
  }
  for (const char* child : {"ensure", "start", "status", "stop"}) cases.push_back({{"browser", child}, false, false});

  auto root = NewRootCmd();
  for (const auto& c : cases) {
    auto [cmd, rest] = root->find(c.words);
    SCOPED_TRACE(cmd->commandPath());
    // Leftover words would mean that the lookup stopped at a parent, and the predicates would then
    // judge the wrong command.
    ASSERT_TRUE(rest.empty());
    EXPECT_EQ(!skipsClientSetup(*cmd), c.client);
    EXPECT_EQ(!skipsBackgroundChecks(*cmd), c.checks);
    EXPECT_EQ(!skipsWorkspaceCheck(*cmd), c.checks);
  }
}

TEST(PreRunRules, CommandsThatNeedNoRequestStillNeedAKey) {
  for (std::vector<std::string> args : {std::vector<std::string>{"reconcile"}, {"bootstrap", "install"}}) {
    bench::CliRunner cli;
    bench::RunResult r = cli.run(args, [](bench::RunOptions& o) { o.unset.push_back("VANDU_API_KEY"); });
    EXPECT_EQ(r.exitCode, 1) << r;
    // A position of 0 means that the message opens standard error, with nothing printed before it.
    EXPECT_EQ(r.err.rfind("no API key found.", 0), 0u) << r;
    // The missing directory shows that the run ended before a phase log was opened.
    EXPECT_FALSE(cli.home().exists(".vandu/logs"));
  }
}

}  // namespace
}  // namespace vandu::commands
