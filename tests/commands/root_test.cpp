// The root command run in-process: help texts (golden), the registration table, parser errors
// before any hook, the pre-run's skip rules, the post-run notices, exit codes and the small
// shared helpers.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <sstream>

#include "api/api_error.hpp"
#include "base/error.hpp"
#include "buildinfo.hpp"
#include "cli/command.hpp"
#include "gate/approval_errors.hpp"
#include "commands/globals.hpp"
#include "commands/root.hpp"
#include "run_fixture.hpp"
#include "support/temp_home.hpp"

namespace vandu::commands {
namespace {

// Holds one run's exit code with its two output streams kept apart, so a test can require text on
// one and silence on the other. execute fills it by position, and out and err have the same type:
// swapping them would still compile and turn the stream checks around.
struct InProcessRun {
  int code;
  std::string out;
  std::string err;
};

// In-process runs read the configuration and may start the background checks: they get a
// temporary home, no key from the environment, and a base URL on a closed loopback port.
class IsolatedEnv {
 public:
  // home_ is already constructed when this body runs, so its paths can be used here. The key is
  // passed as nullopt, which removes the variable altogether; an empty string would leave it
  // present in the environment.
  IsolatedEnv() {
    set("HOME", home_.path());
    set("XDG_CONFIG_HOME", home_.configDir());
    set("XDG_CACHE_HOME", home_.cacheDir());
    set("VANDU_API_URL", "http://127.0.0.1:9");
    set("VANDU_API_KEY", std::nullopt);
  }
  // Walks the saved values backwards, so a name changed twice would end with its oldest value. The
  // body runs before the members are destroyed, which means the variables stop pointing into the
  // temporary home before home_ goes away.
  ~IsolatedEnv() {
    for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
      if (it->second) {
        setenv(it->first.c_str(), it->second->c_str(), 1);
      } else {
        // The variable did not exist before, and setting it to "" would not bring that state back:
        // getenv would then return an empty string instead of null.
        unsetenv(it->first.c_str());
      }
    }
  }

 private:
  void set(const std::string& name, const std::optional<std::string>& value) {
    // getenv returns a pointer into the environment that a later setenv or unsetenv may
    // invalidate, so the old value is copied into saved_ before anything is changed. A null result
    // is stored as nullopt, which tells an absent variable from an empty one.
    const char* old = std::getenv(name.c_str());
    saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
    if (value) {
      setenv(name.c_str(), value->c_str(), 1);
    } else {
      unsetenv(name.c_str());
    }
  }
  bench::TempHome home_;
  // One entry per call of set, in call order; an empty optional marks a variable that has to be
  // removed again on the way out.
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

// Runs one command line against string streams and an empty stdin, so a command that reads input
// meets end of file at once. env lives until the result has been built, and after the return the
// caller is back in the real environment. Process-wide state that Execute leaves behind is not
// undone here; the output format test depends on reading it afterwards.
InProcessRun execute(const std::vector<std::string>& args) {
  IsolatedEnv env;
  std::ostringstream out, err;
  std::istringstream in;
  int code = Execute(args, base::IO(out, err, in));
  return {code, out.str(), err.str()};
}

// Expected help of the root. The origin comes from the build constant, and execute points
// VANDU_API_URL at a loopback port, so a match also shows that the printed default URL does not
// follow the environment. The commands stand in alphabetical order, not in the order of
// registration, and include help, which NewRootCmd does not register itself. The name column is 19
// wide: the 18 characters of engagement-metrics plus one space.
std::string rootHelp() {
  const std::string origin = buildinfo::ServiceOrigin;
  // Adjacent literals are joined by the compiler before any + is applied, so origin, a
  // std::string, is an operand of the first + and the whole expression is string concatenation.
  // Two literals with a + between them and no string to their left would not compile.
  return
      "Manage OpenClaw instances, users, and infrastructure from the command line.\n"
      "\n"
      "Privileged commands (for example instance exec/ssh and admin operations) prompt for\n"
      "browser approval the first time they are used in a session. Approving an instance\n"
      "maintenance action grants a 15-minute trusted window, so follow-up calls do not prompt\n"
      "again. Manage your active windows at " + origin + "/approval_sessions\n"
      "\n"
      "Usage:\n"
      "  vandu [command]\n"
      "\n"
      "Available Commands:\n"
      "  ai                 AI media helpers (generate images, assess images)\n"
      "  ai-costs           Show AI cost summaries (yours, or fleet-wide for admins)\n"
      "  ai-requests        List your AI requests (or fleet-wide, for admins)\n"
      "  ai-usage           Show your AI spending over time\n"
      "  alerts             Manage alerts\n"
      "  api-keys           Manage API keys (admin)\n"
      "  app                Manage apps on this instance\n"
      "  auth               Authentication and profile management\n"
      "  billing            Manage user billing & AI budget (admin only)\n"
      "  bootstrap          First-boot-only VM setup sentinel\n"
      "  brand              View brand assets, colors, fonts, and animations\n"
      "  browser            Manage the Chromium used for rendering and scraping\n"
      "  budget-analytics   Show budget analytics (admin/support)\n"
      "  bundle             List and manage vandu starter kits\n"
      "  chat-dispatch      Send a user message to the local VanduChat session and trigger AI dispatch\n"
      "  chat-relay         Relay a chat message to the vandu API\n"
      "  chat-search        Search your Vandu chat history (last 14 days by default)\n"
      "  chat-tail          Read the last N messages of your Vandu chat history\n"
      "  claim              Apply a claim manifest atomically on this VM (experimental)\n"
      "  claude-code        Bootstrap Anthropic Claude Code on this VM (allowlisted)\n"
      "  compact            Trigger conversation compaction for the active VanduChat session\n"
      "  completion         Generate shell completion scripts\n"
      "  config             Manage OpenClaw configuration\n"
      "  confirm            AI-agent safety brake: pause for human approval before risky actions\n"
      "  daily              Daily metrics digest — fleet, revenue, budget, servers\n"
      "  deck               Render a slide-deck HTML to a landscape slide PDF (Chromium)\n"
      "  doc                Read documents (extract their text)\n"
      "  docs               Show links to developer documentation\n"
      "  domain             Add your own domain (e.g. shop.example.com) to this vandu\n"
      "  enable             Self-heal opt-in features on this VM (bundles, SSO)\n"
      "  engagement-metrics Engagement metrics — retention, stickiness, value funnel, dormant subscribers\n"
      "  feedback           Manage feedback\n"
      "  find               Find users or instances by ID, name, or email\n"
      "  fleet              Fleet overview — all instances with status and health\n"
      "  gateway            Manage the OpenClaw gateway\n"
      "  gateway-check      Check gateway health across all running instances\n"
      "  geo                Generative Engine Optimization — make an app citable by AI answer engines\n"
      "  health             Check API health\n"
      "  help               Help about any command\n"
      "  help-json          Output all commands as structured JSON (for LLM agents)\n"
      "  hetzner            Hetzner fleet maintenance (operator only)\n"
      "  init               Initialize / re-converge this VM (dispatcher: bootstrap/claim/reconcile)\n"
      "  instance           Manage instances\n"
      "  lighthouse         Run a Lighthouse audit on a URL and write a JSON + HTML + PDF report\n"
      "  live-status        Live platform status — subscribers, instances, budget\n"
      "  llms-txt           Helpers for authoring a site's llms.txt\n"
      "  log                Chat and gateway event logging to /tmp/openclaw/\n"
      "  login              Authenticate with the Vandu API\n"
      "  logout             Remove stored credentials\n"
      "  magic-fix          Local magic fix — auto-diagnose and repair this instance\n"
      "  metrics            Instance metrics commands\n"
      "  openclaw           Manage the OpenClaw install on this VM\n"
      "  payments           Show recent Stripe charges (subscriptions + top-ups)\n"
      "  pdf                Render an HTML or Markdown document to a real PDF (Chromium)\n"
      "  projects           Manage Projects-mode on this VM\n"
      "  prompts            Manage prompt templates for the vandu prompt marketplace\n"
      "  provision          Create a test user + instance, configure, and wait for gateway\n"
      "  purchases          Show recent AI budget purchases (top-ups)\n"
      "  reconcile          Detect drift in this VM's state and optionally fix it\n"
      "  referral           Fetch your free trial-referral link (distinct from paid team invites)\n"
      "  revenue-history    Daily subscription + top-up revenue from pay_charges (NET)\n"
      "  screenshot         Capture a PNG screenshot of a URL (headless Chromium — no Node deps)\n"
      "  send-file          Upload a file and deliver it to the user as a downloadable attachment\n"
      "  send-image         Upload an image file and send it as an AI message\n"
      "  send-voice         Upload an audio file and send it as a voice message\n"
      "  session            Manage the OpenClaw agent session on this instance\n"
      "  setup              Set up integrations for your vandu\n"
      "  skills             Manage OpenClaw skills\n"
      "  ssh                Manage SSH access to this VM (add/remove authorized keys, open port 22)\n"
      "  sso                Dashboard single sign-on: verify tickets, manage the secret, sweep nonces\n"
      "  status             Show current instance status (VM shorthand)\n"
      "  stt                Transcribe an audio file to text\n"
      "  subs               Show recent subscription events (new subs, cancellations, top-ups, vouchers)\n"
      "  team               Manage your team — show summary, list members, invite, revoke, set caps\n"
      "  tts                Generate a voice message from text\n"
      "  update             Update the CLI to the latest version\n"
      "  users              Manage users (admin)\n"
      "  version            Show CLI and server version\n"
      "  waitlist           View the waitlist (admin)\n"
      "  workspace          Manage workspace template files\n"
      "  zip                Create a .zip archive from files and/or directories\n"
      "\n"
      "Flags:\n"
      "      --api-key string   API key (overrides config)\n"
      "      --api-url string   API base URL (default: " + origin + ")\n"
      "      --debug            Show HTTP requests\n"
      "  -h, --help             help for vandu\n"
      "      --no-color         Disable colors\n"
      "  -o, --output string    Output format: table, json (default \"table\")\n"
      "      --profile string   Use a specific auth profile for this command (see 'vandu auth list')\n"
      "\n"
      "Use \"vandu [command] --help\" for more information about a command.\n";
}

// Expected help of a group whose subcommands are sorted under headings; within a heading the names
// are alphabetical. It lists 32 subcommands (6 + 3 + 9 + 11 + 3), while the tree test counts 33
// children: the hidden fix command is the difference. The root's persistent flags appear here as
// global flags, and the group's own section has just the help flag.
std::string instanceHelp() {
  const std::string origin = buildinfo::ServiceOrigin;
  return
      "Manage instances\n"
      "\n"
      "Usage:\n"
      "  vandu instance [command]\n"
      "\n"
      "Aliases:\n"
      "  instance, instances, i\n"
      "\n"
      "Basic Commands:\n"
      "  list               List instances\n"
      "  restart            Restart an instance (full VM reboot)\n"
      "  restart-gateway    Restart the OpenClaw gateway service\n"
      "  show               Show instance details\n"
      "  start              Start an instance\n"
      "  stop               Stop an instance\n"
      "\n"
      "Remote Access (works on ANY instance, requires an approval via browser):\n"
      "  exec               Run a shell command on ANY instance (remote exec via Agent, bypasses VM isolation)\n"
      "  grant              Approve once for a trusted window across MULTIPLE instances\n"
      "  ssh                Open/close SSH port on ANY instance (for direct SSH from internet)\n"
      "\n"
      "Troubleshooting & Repair:\n"
      "  audit              Show expected vs actual port and gateway configuration\n"
      "  chat-reset         Reset chat session and clear AI context on an instance\n"
      "  configure          Configure an instance (Vandu AI + optional Telegram)\n"
      "  diagnose           Run diagnostics on an instance\n"
      "  fix-telegram       Diagnose and fix Telegram issues on an instance\n"
      "  magic-fix          Magic fix — auto-diagnose and repair common issues (chat, Telegram, gateway)\n"
      "  regenerate-caddy   Regenerate host Caddy config for an instance\n"
      "  sync-gateway-token Sync gateway auth token from VM to database\n"
      "  update-openclaw    Update OpenClaw on an instance\n"
      "\n"
      "Debugging & Logs:\n"
      "  activity           Show last activity and recent gateway messages for an instance\n"
      "  agent-state        Show the complete observable state of one instance's AI agent\n"
      "  chat-debug         Debug chat/gateway connectivity for an instance\n"
      "  chat-messages      Show chat messages stored in the database\n"
      "  chat-timeline      Show chronological timeline of chat events for debugging\n"
      "  config             Show OpenClaw configuration for an instance\n"
      "  fix-log            Show logs from the last Magic Fix repair run\n"
      "  gateway-logs       Show parsed gateway logs from an instance\n"
      "  inspect            Quick health snapshot of an instance\n"
      "  logs               Show instance logs\n"
      "  test-api           Test API connectivity from inside an instance\n"
      "\n"
      "Admin:\n"
      "  create             Create a new instance\n"
      "  force-status       Force-update instance status (admin)\n"
      "  rename             Rename an instance\n"
      "\n"
      "Flags:\n"
      "  -h, --help   help for instance\n"
      "\n"
      "Global Flags:\n"
      "      --api-key string   API key (overrides config)\n"
      "      --api-url string   API base URL (default: " + origin + ")\n"
      "      --debug            Show HTTP requests\n"
      "      --no-color         Disable colors\n"
      "  -o, --output string    Output format: table, json (default \"table\")\n"
      "      --profile string   Use a specific auth profile for this command (see 'vandu auth list')\n"
      "\n"
      "Use \"vandu instance [command] --help\" for more information about a command.\n";
}

// Giving no command counts as asking for help: the text goes to stdout with code 0, exactly as
// with the flag. The row with --no-color requires the same bytes, so the flag must not alter the
// help.
TEST(RootHelp, RootAloneAndWithHelpFlag) {
  for (const auto& args : std::vector<std::vector<std::string>>{{}, {"--help", "--no-color"}, {"-h"}}) {
    SCOPED_TRACE(::testing::PrintToString(args));
    InProcessRun r = execute(args);
    EXPECT_EQ(r.code, 0);
    EXPECT_EQ(r.out, rootHelp());
    EXPECT_EQ(r.err, "");
  }
}

// Five ways to reach the same text: full name, both aliases, the help flag and the help command.
// Unlike the root, which rejects an unknown word with code 1, this group answers an unknown word
// with its help and code 0.
TEST(RootHelp, InstanceGroup) {
  for (const auto& args : std::vector<std::vector<std::string>>{
           {"instance", "--help", "--no-color"}, {"instance"}, {"i"}, {"instances", "unknown-word"}, {"help", "instance"}}) {
    SCOPED_TRACE(::testing::PrintToString(args));
    InProcessRun r = execute(args);
    EXPECT_EQ(r.code, 0);
    EXPECT_EQ(r.out, instanceHelp());
    EXPECT_EQ(r.err, "");
  }
}

// Compares the children in registration order, which differs from the sorted order of the help. A
// new top-level command therefore has to be added here at its registered position, in the count
// below, and in the expected root help at its alphabetical place.
TEST(RootCommand, RegistersTheTopLevelCommandsInOrder) {
  const std::vector<std::string> want = {
      "login", "logout", "version", "auth", "instance", "users", "waitlist", "alerts", "confirm", "api-keys",
      "provision", "feedback", "prompts", "health", "status", "completion", "help-json", "update", "brand", "docs",
      "setup", "ai-requests", "ai-costs", "ai-usage", "budget-analytics", "fleet", "daily", "live-status",
      "engagement-metrics", "find", "billing", "team", "referral", "subs", "purchases", "payments",
      "revenue-history", "init", "metrics", "workspace", "gateway", "gateway-check", "chat-relay", "chat-search",
      "chat-tail", "chat-dispatch", "compact", "session", "tts", "stt", "ai", "send-voice", "send-image",
      "send-file", "magic-fix", "lighthouse", "llms-txt", "geo", "doc", "zip", "browser", "pdf", "deck",
      "openclaw", "log", "app", "domain", "screenshot", "bundle", "enable", "config", "sso", "ssh", "claude-code",
      "skills", "projects", "claim", "bootstrap", "reconcile", "hetzner"};
  auto root = NewRootCmd();
  std::vector<std::string> got;
  for (const auto& c : root->children()) {
    got.push_back(c->name());
    // A hidden or grouped command would change the shape of the root help, which is one flat list
    // showing these children.
    EXPECT_FALSE(c->hidden) << c->name();
    EXPECT_EQ(c->groupID, "") << c->name();
  }
  // The default help command is not among the 80, because it is attached separately by
  // initDefaultHelpCmd. The root help therefore shows 81 entries.
  EXPECT_EQ(got.size(), 80u);
  EXPECT_EQ(got, want);

  EXPECT_EQ(root->name(), "vandu");
  EXPECT_EQ(root->short_, "Vandu — OpenClaw instance manager");
  std::vector<std::string> flags;
  // The flags too are compared in registration order, api-url first, whereas the help sorts them
  // and starts with api-key. The help flag is missing from the list because it is not one of the
  // root's persistent flags.
  for (const cli::Flag* f : root->persistentFlags().all()) flags.push_back(f->name);
  EXPECT_EQ(flags, (std::vector<std::string>{"api-url", "api-key", "output", "no-color", "debug", "profile"}));
}

TEST(RootCommand, NamesAliasesAndHiddenMarksOfTheTree) {
  auto root = NewRootCmd();
  // Resolves typed words to a command the way the parser would. Words that match nothing come back
  // in rest, so the check on rest catches a lookup that stopped at a parent: without it, a
  // mistyped row could go on to compare the wrong command. The pointer returned refers into the
  // tree held by root, which stays alive for the whole test.
  auto at = [&](std::vector<std::string> words) {
    auto [cmd, rest] = root->find(words);
    EXPECT_TRUE(rest.empty()) << ::testing::PrintToString(words);
    return cmd;
  };
  struct Case {
    std::vector<std::string> typed;
    std::string path;
    bool hidden;
  };
  // Each row pairs typed words with the canonical path. For {"i", "ls"}, i resolves to instance
  // and ls to list, which gives "vandu instance list" with no words left over. The hidden rows
  // show that hiding a command takes it out of the help but leaves it runnable by name.
  const Case cases[] = {
      {{"i", "ls"}, "vandu instance list", false},
      {{"instances", "fix"}, "vandu instance fix", true},
      {{"gateway", "post-restart-notify"}, "vandu gateway post-restart-notify", true},
      {{"gateway", "report-started"}, "vandu gateway report-started", true},
      {{"ssh", "reap"}, "vandu ssh reap", true},
      {{"domain", "rm"}, "vandu domain remove", false},
      {{"domain", "delete"}, "vandu domain remove", false},
      {{"cc", "doctor"}, "vandu claude-code doctor", false},
      {{"search"}, "vandu find", false},
      {{"auth", "ls"}, "vandu auth list", false},
      {{"app", "probe", "browser"}, "vandu app probe browser", false},
      {{"enable", "sso"}, "vandu enable sso", false},
  };
  for (const auto& c : cases) {
    cli::Command* cmd = at(c.typed);
    EXPECT_EQ(cmd->commandPath(), c.path);
    EXPECT_EQ(cmd->hidden, c.hidden) << c.path;
  }
  // Counts hidden children as well, so this number is one higher than the subcommands shown in the
  // expected help of the group.
  EXPECT_EQ(at({"instance"})->children().size(), 33u);
  // The use field carries the argument synopsis too, while name() yields just its first word,
  // "completion", as the registration test expects.
  EXPECT_EQ(at({"completion"})->use, "completion [bash|zsh|fish|powershell]");
}

// A parser error prints its own text and a newline to stderr, with no prefix and no usage block,
// and leaves stdout empty. In the second row the search passes over the leading flag and reports
// the first unknown word alone, so "list" does not appear in the message.
TEST(RootErrors, UnknownCommandAndFlagExitOneWithTheTextAlone) {
  struct Case {
    std::vector<std::string> args;
    std::string err;
  };
  const Case cases[] = {
      {{"bogus"}, "unknown command \"bogus\" for \"vandu\"\n"},
      {{"--no-color", "bogus", "list"}, "unknown command \"bogus\" for \"vandu\"\n"},
      {{"instance", "list", "--bogus"}, "unknown flag: --bogus\n"},
      {{"completion"}, "accepts 1 arg(s), received 0\n"},
      {{"logout", "a", "b"}, "accepts at most 1 arg(s), received 2\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    InProcessRun r = execute(c.args);
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, c.err);
  }
}

TEST(RootErrors, WrongArgumentCountFailsBeforeThePreRun) {
  // With a plain-HTTP --api-url and a key, the pre-run would warn while it sets up the client;
  // an argument-count error must come before that.
  InProcessRun bad = execute({"--api-url", "http://127.0.0.1:1", "--api-key", "k", "instance", "show"});
  EXPECT_EQ(bad.code, 1);
  EXPECT_EQ(bad.err, "accepts 1 arg(s), received 0\n");
  EXPECT_EQ(bad.out, "");

  // The counterpart of the run above: the same flags with the missing argument supplied. The
  // warning does show up here, which proves that its absence in the first run comes from the early
  // argument check and not from flags that would have kept it silent anyway.
  InProcessRun good = execute({"--api-url", "http://127.0.0.1:1", "--api-key", "k", "instance", "show", "box"});
  // The command itself then fails to reach the closed port while it resolves the name.
  EXPECT_EQ(good.code, 1);
  // Only the beginning is compared, because the rest of the message is the connection error's own
  // text, which may differ between systems.
  EXPECT_THAT(good.err, ::testing::StartsWith("WARNING: API URL is not HTTPS — credentials will be sent in plaintext\n"
                                              "fetch instances for name resolution: request failed: "));
}

TEST(RootHooks, BrandRunsItsOwnPreRunInsteadOfTheRoots) {
  // The group's own pre-run builds the client (the request goes out) and warns once about the
  // plain-HTTP URL, as the root's would.
  InProcessRun r = execute({"--api-url", "http://127.0.0.1:1", "--api-key", "k", "brand", "colors"});
  // The URL in the message has port 1 from the flag, although execute sets port 9 through
  // VANDU_API_URL: the flag takes precedence over the environment. The request line also proves
  // that a client existed when the command ran.
  EXPECT_THAT(r.err, ::testing::StartsWith("WARNING: API URL is not HTTPS — credentials will be sent in plaintext\n"
                                           "request failed: Get \"http://127.0.0.1:1/api/v1/brand_assets\": "));
  // The first warning sits at offset 0, as the check above requires, so searching from offset 1
  // finds a second one or nothing. Two hits would mean that both the group's pre-run and the
  // root's had set up a client.
  EXPECT_EQ(r.err.find("WARNING", 1), std::string::npos);
}

TEST(RootHooks, SkipRules) {
  // The three columns say what should run, the reverse of the skips functions, which return true
  // for what is left out. They are independent: workspace check still looks for a new version and
  // gets a client, and leaves out just the workspace comparison.
  struct Case {
    std::vector<std::string> words;
    bool updateCheck;
    bool workspaceCheck;
    bool client;
  };
  // The rules depend on the place in the tree, not on the last word alone: magic-fix at the top
  // skips all three, while instance magic-fix skips none, and enable sso differs from enable
  // bundles in the same way. The brand row has no client because that group's own pre-run builds
  // it.
  const Case cases[] = {
      {{"instance", "list"}, true, true, true},
      {{"instance", "magic-fix"}, true, true, true},
      {{"magic-fix"}, false, false, false},
      {{"update"}, false, false, false},
      {{"workspace", "update"}, false, false, true},
      {{"workspace", "check"}, true, false, true},
      {{"bundle", "update"}, false, false, true},
      {{"openclaw", "update"}, false, false, true},
      {{"version"}, false, false, false},
      {{"help-json"}, false, false, false},
      {{"completion"}, false, false, false},
      {{"help"}, false, false, false},
      {{"docs"}, true, true, false},
      {{"login"}, true, true, false},
      {{"logout"}, true, true, false},
      {{"auth", "login"}, true, true, false},
      {{"auth", "list"}, true, true, false},
      {{"auth", "switch"}, true, true, false},
      {{"auth", "status"}, true, true, true},
      {{"health"}, true, true, true},
      {{"status"}, true, true, true},
      {{"log", "show"}, false, false, false},
      {{"sso", "verify"}, false, false, false},
      {{"enable", "sso"}, false, false, false},
      {{"enable", "bundles"}, true, true, true},
      {{"ssh", "add-key"}, false, false, false},
      {{"claude-code", "status"}, false, false, false},
      {{"skills", "sync"}, false, false, false},
      {{"doc", "extract"}, false, false, false},
      {{"geo", "enrich"}, false, false, false},
      {{"llms-txt", "scaffold"}, false, false, false},
      {{"browser", "start"}, false, false, false},
      {{"app", "probe", "browser"}, false, false, false},
      {{"app", "create"}, true, true, true},
      {{"pdf"}, false, false, false},
      {{"deck"}, false, false, false},
      {{"zip"}, false, false, false},
      {{"lighthouse"}, false, false, false},
      {{"screenshot"}, true, true, true},
      {{"gateway", "restart"}, true, true, true},
      {{"brand"}, true, true, false},
  };
  auto root = NewRootCmd();
  // NewRootCmd does not register the help command, so the {"help"} row can be resolved only after
  // this call.
  root->initDefaultHelpCmd();
  for (const auto& c : cases) {
    auto [cmd, rest] = root->find(c.words);
    SCOPED_TRACE(cmd->commandPath());
    EXPECT_TRUE(rest.empty());
    // Negated because the table states what runs. For workspace check the row is true, false,
    // true, so the three functions must return false, true, false.
    EXPECT_EQ(!skipsBackgroundChecks(*cmd), c.updateCheck);
    EXPECT_EQ(!skipsWorkspaceCheck(*cmd), c.workspaceCheck);
    EXPECT_EQ(!skipsClientSetup(*cmd), c.client);
  }
}

// Calls the hook directly with hand-filled slots, so no real check, network or timing is involved.
// The notices go to stderr, which keeps the command's own stdout free for its data.
TEST(RootHooks, PostRunPrintsReadyNoticesInTableModeOnly) {
  struct Case {
    std::string output;
    std::optional<std::string> version;
    std::optional<int> count;
    std::string err;
  };
  // An empty string and a zero mean a check that finished with nothing to report, while nullopt
  // leaves the slot empty. The notices are independent of each other: the second row has a version
  // and no count, and prints one. It also shows that "JSON" in capitals counts as table mode,
  // where "json" silences both.
  const Case cases[] = {
      {"table", "2.1.8", 3,
       "\nA new version of vandu is available (2.1.8). Run: vandu update\n"
       "\n🔔 Workspace updates available (3 file(s)). Run `vandu workspace update` to review.\n"},
      {"JSON", "2.1.8", std::nullopt, "\nA new version of vandu is available (2.1.8). Run: vandu update\n"},
      {"json", "2.1.8", 3, ""},
      {"table", "", 0, ""},
      {"table", std::nullopt, std::nullopt, ""},  // checks not finished yet: nothing, no waiting
  };
  testfix::ProcessStateReset fresh;
  for (const auto& c : cases) {
    // Clears what the previous row left in the globals. It has to come before the assignments
    // below, since a later reset would wipe the values of the row itself.
    resetGlobals();
    flagOutput = c.output;
    // Fresh slots for each row, so a value put by an earlier row cannot be read again. A slot that
    // gets no put below stands for a check still under way, and rootPostRun must return without
    // waiting for it.
    updateCh = std::make_shared<OneSlot<std::string>>();
    workspaceCh = std::make_shared<OneSlot<int>>();
    if (c.version) updateCh->put(*c.version);
    if (c.count) workspaceCh->put(*c.count);
    // A bare command is enough, as the hook needs something to carry the IO. Going through Execute
    // would also run the pre-run, which could replace the prepared slots.
    auto root = cli::Command::make({.use = "vandu"});
    std::ostringstream out, err;
    std::istringstream in;
    root->setIO(base::IO(out, err, in));
    rootPostRun(*root, {});
    EXPECT_EQ(err.str(), c.err);
    EXPECT_EQ(out.str(), "");
  }
}

// Runs a real command line and then reads the process-wide format, so it depends on the parsed
// flag surviving the return of Execute. Any value other than exactly "json" falls back to table,
// including "JSON" and "yaml". The docs command suits this because it needs no client.
TEST(SharedHelpers, OutputFormatIsJsonOnlyForTheExactValue) {
  struct Case {
    std::vector<std::string> args;
    std::string want;
  };
  const Case cases[] = {
      {{"-o", "json", "docs"}, "json"},
      {{"docs", "--output=json"}, "json"},
      {{"-o", "JSON", "docs"}, "table"},
      {{"-o", "yaml", "docs"}, "table"},
      {{"docs"}, "table"},
  };
  testfix::ProcessStateReset fresh;
  for (const auto& c : cases) {
    execute(c.args);
    EXPECT_EQ(outputFormat(), c.want) << ::testing::PrintToString(c.args);
  }
}

TEST(SharedHelpers, ValidateDateRange) {
  struct Case {
    std::string from, to, error;
  };
  // The rows fix the order of the checks: first that both ends are given or both missing, then
  // --from, then --to. With "bad" and "worse" just the first is reported. The form must be
  // zero-padded, which rules out "2026-1-5", and the day must exist: 2024-02-29 passes as a leap
  // day, while 2025-02-29 has the right form and still fails.
  const Case cases[] = {
      {"", "", ""},
      {"2026-01-05", "2026-02-28", ""},
      {"2024-02-29", "2024-03-01", ""},
      {"2026-01-05", "", "--from and --to must be used together"},
      {"", "2026-01-05", "--from and --to must be used together"},
      {"2026-1-5", "2026-02-01", "invalid --from date \"2026-1-5\" (expected YYYY-MM-DD)"},
      {"2026-02-30", "2026-03-01", "invalid --from date \"2026-02-30\" (expected YYYY-MM-DD)"},
      {"2025-02-29", "2025-03-01", "invalid --from date \"2025-02-29\" (expected YYYY-MM-DD)"},
      {"2026-01-05", "yesterday", "invalid --to date \"yesterday\" (expected YYYY-MM-DD)"},
      {"bad", "worse", "invalid --from date \"bad\" (expected YYYY-MM-DD)"},
      {"2026-13-01", "2026-01-01", "invalid --from date \"2026-13-01\" (expected YYYY-MM-DD)"},
      {"2026-01-01T00", "2026-01-02", "invalid --from date \"2026-01-01T00\" (expected YYYY-MM-DD)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.from + " / " + c.to);
    if (c.error.empty()) {
      EXPECT_NO_THROW(validateDateRange(c.from, c.to));
    } else {
      try {
        validateDateRange(c.from, c.to);
        // Reached when the call returns normally. ADD_FAILURE records the failure without
        // throwing, so the handler below is not entered. An exception of a type other than Error
        // is not caught here and fails the test by itself.
        ADD_FAILURE() << "no error";
      } catch (const Error& e) {
        EXPECT_EQ(std::string(e.what()), c.error);
      }
    }
  }
}

// `err` wrapped `levels` times in context errors, the way commands wrap what they call.
std::exception_ptr wrapped(std::exception_ptr err, int levels) {
  // Each pass throws a new exception around the current one and catches it as the input of the
  // next. With levels = 3 the result is level 2 around level 1 around level 0 around the original;
  // with 0 the original comes back unchanged.
  for (int i = 0; i < levels; ++i) {
    try {
      wrapError("level " + std::to_string(i), err);
    } catch (...) {
      // Capturing the exception as a pointer keeps it alive after the handler ends, along with the
      // nested error it carries. The catch takes all types because the helper needs no knowledge
      // of what wrapError throws.
      err = std::current_exception();
    }
  }
  return err;
}

TEST(ExitCodes, EveryKindThroughAnyWrapping) {
  // Builds API errors that differ in nothing but their status, so the status alone must decide the
  // exit code.
  auto api = [](int status) { return std::make_exception_ptr(api::APIError(status, "{}", "nope", "default")); };
  struct Case {
    const char* what;
    std::exception_ptr err;
    int code;
  };
  // The mapping in full: 6 for an approval that was denied, expired or timed out, 2 for 401 and
  // 403, 3 for 404, 4 for 422, and 1 for everything else, among them other API statuses, parser
  // errors and plain standard exceptions.
  const Case cases[] = {
      {"denied", std::make_exception_ptr(gate::ErrConfirmationDenied()), 6},
      {"expired", std::make_exception_ptr(gate::ErrConfirmationExpired()), 6},
      {"timeout", std::make_exception_ptr(gate::ErrConfirmationTimeout()), 6},
      {"401", api(401), 2},
      {"403", api(403), 2},
      {"404", api(404), 3},
      {"422", api(422), 4},
      {"500", api(500), 1},
      {"409", api(409), 1},
      {"plain error", std::make_exception_ptr(Error("network down")), 1},
      {"parser error", std::make_exception_ptr(cli::ParseError("unknown flag: --x")), 1},
      {"std exception", std::make_exception_ptr(std::runtime_error("disk full")), 1},
  };
  for (const auto& c : cases) {
    // Depth 1 alone would pass even if the lookup opened a single layer; depth 3 requires it to
    // follow the whole chain. Depth 0 covers the bare error. The same c.err serves all three, as
    // wrapped works on its own copy of the pointer.
    for (int levels : {0, 1, 3}) {
      SCOPED_TRACE(std::string(c.what) + " wrapped " + std::to_string(levels) + " times");
      EXPECT_EQ(exitCodeForError(wrapped(c.err, levels)), c.code);
    }
  }
  // A denied approval that carries a reason after a colon ("%w: %s").
  auto denied = std::make_exception_ptr(gate::ErrConfirmationDenied());
  // The outer object is a plain Error, which by itself would map to 1. The 6 has to come from the
  // nested denial, not from the wording of the message.
  EXPECT_EQ(exitCodeForError(std::make_exception_ptr(Error("confirmation denied: not today", denied))), 6);
}

TEST(ExitCodes, ExecutePrintsTheErrorTextOnceAndMapsIt) {
  // An action failing inside a command: the text alone on stderr, the mapped code.
  InProcessRun r = execute({"--api-key", "k", "--api-url", "https://127.0.0.1:9", "instance", "list"});
  // A refused connection has no HTTP status to map, so it falls to the general code 1. The URL is
  // HTTPS here, which is why the output starts with the error itself and not with the plaintext
  // warning.
  EXPECT_EQ(r.code, 1);
  EXPECT_THAT(r.err, ::testing::StartsWith("request failed: Get \"https://127.0.0.1:9/api/v1/instances\": "));
  // The first newline must also be the last character, so a second line or a repeated message
  // would fail. For "abc\n" the search gives 3 and size() - 1 is 3. On an empty string both sides
  // would equal npos, so it is the StartsWith check above that proves there is text.
  EXPECT_EQ(r.err.find('\n'), r.err.size() - 1) << "one line";
}

}  // namespace
}  // namespace vandu::commands
