// The tmux session "cl" that hosts Claude Code: the tmux calls, the launch, the walk through
// Claude Code's first-run screens, the capture of the sign-in address, the restart and the wait
// for the Telegram plugin's server. Every wait goes through the given clock.
#include <unistd.h>

#include <sstream>

#include "base/error.hpp"
#include "base/proc.hpp"
#include "base/text.hpp"
#include "claude_code/claude_code.hpp"

namespace vandu::claude_code {

using namespace std::chrono_literals;

// This text runs in a shell inside the tmux pane. The inherited TELEGRAM_BOT_TOKEN is dropped
// first, so the only token Claude Code can see is one from the channel's .env file. "set -a"
// exports what that file assigns, and without it the sourced values would stay in the shell. The
// added directories go in front of PATH, so they win when claude is looked up.
const char* const kClLaunchText =
    "unset TELEGRAM_BOT_TOKEN && if [ -f $HOME/.claude/channels/telegram/.env ]; then set -a; . "
    "$HOME/.claude/channels/telegram/.env; set +a; fi && export "
    "PATH=$HOME/.bun/bin:$HOME/.local/bin:$HOME/.npm-global/bin:$PATH && exec claude --channels "
    "plugin:telegram@claude-plugins-official --dangerously-skip-permissions";

namespace {

std::vector<std::string> tmuxArgv(const std::vector<std::string>& args) {
  std::vector<std::string> argv{"tmux"};
  argv.insert(argv.end(), args.begin(), args.end());
  return argv;
}

base::RunOptions quiet() {
  base::RunOptions o;
  o.out = base::Stdio::Null;
  o.err = base::Stdio::Null;
  return o;
}

std::string rtrimBlanks(std::string s) {
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.pop_back();
  return s;
}

// A failed capture becomes an empty screen. That matches no marker in walkToReady, which simply
// polls again.
std::string captureScreen() {
  try {
    return runTmuxOut({"capture-pane", "-t", std::string(kClSession), "-p"});
  } catch (const std::exception&) {
    return "";
  }
}

bool contains(const std::string& s, std::string_view part) { return s.find(part) != std::string::npos; }

}  // namespace

// Tests only that the credentials file exists; its content and expiry are not read.
bool claudeCodeLoggedIn(const std::string& home) {
  return ::access((home + "/.claude/.credentials.json").c_str(), F_OK) == 0;
}

void runTmux(const std::vector<std::string>& args) {
  // tmux missing: the checks that follow show the outcome.
  base::runIgnoringFailure(tmuxArgv(args), quiet());
}

std::string runTmuxOut(const std::vector<std::string>& args) {
  return base::runChecked(tmuxArgv(args), base::combinedOutput()).out;
}

bool tmuxHasSession(const std::string& name) {
  return base::runSucceeds(tmuxArgv({"has-session", "-t", name}), quiet());
}

void tmuxSendKey(const std::string& key) { runTmux({"send-keys", "-t", std::string(kClSession), key}); }

// The text and "Enter" are separate arguments: tmux types the first and presses the second as a
// key.
void tmuxSendLine(const std::string& text) {
  runTmux({"send-keys", "-t", std::string(kClSession), text, "Enter"});
}

// "--" ends the options, so text that begins with a dash is still stored as content.
void tmuxSetBuffer(const std::string& text) { runTmuxOut({"set-buffer", "--", text}); }

// "-d" creates the session detached, so no terminal is needed. The launch text is passed as one
// argument because it needs a shell to run its conditions and expand $HOME.
void launchSession(const std::string& home) {
  runTmuxOut({"new-session", "-d", "-s", std::string(kClSession), "-c", home, kClLaunchText});
}

// Handles at most one screen per pass and returns "oauth", "ready", or an empty string after 60
// seconds. The time is checked only between passes, so the last pass can run over the limit.
std::string walkToReady(const base::Clock& clock) {
  const auto start = clock.now();
  while (clock.now() - start < 60s) {
    std::string screen = base::toLower(captureScreen());
    // Both phrases are required, which keeps this dialog apart from the "bypass permissions on"
    // text that counts as ready below.
    if (contains(screen, "bypass permissions mode") && contains(screen, "yes, i accept")) {
      // The dialog's default answer declines running without permission prompts.
      tmuxSendKey("Down");
      clock.sleep(500ms);
      tmuxSendKey("Enter");
      clock.sleep(2s);
    } else if (contains(screen, "text style") || contains(screen, "choose the text")) {
      tmuxSendKey("Enter");
      clock.sleep(1s);
    } else if (contains(screen, "login method") || contains(screen, "subscription")) {
      tmuxSendKey("Enter");
      clock.sleep(1s);
    } else if (contains(screen, "https://") || contains(screen, "use the url below")) {
      return "oauth";
    } else if (contains(screen, "listening for channel") || contains(screen, "bypass permissions on") ||
               contains(screen, "how can i help")) {
      return "ready";
    }
    // This also follows a handled dialog, so accepting the permissions dialog takes 0.5 + 2 + 1 =
    // 3.5 seconds before the next capture.
    clock.sleep(1s);
  }
  return "";
}

std::string captureOAuthURL(const base::Clock& clock) {
  // The sign-in screen copies its address into tmux's paste buffer on "c".
  tmuxSendKey("c");
  clock.sleep(1s);
  try {
    std::string buffer = runTmuxOut({"show-buffer"});
    std::istringstream in(buffer);
    std::string word;
    while (in >> word) {
      if (word.rfind("https://", 0) == 0) return std::string(base::trimSpace(word));
    }
    return "";
  } catch (const std::exception&) {
  }
  try {
    return dewrapURL(runTmuxOut({"capture-pane", "-t", std::string(kClSession), "-p"}));
  } catch (const std::exception&) {
    return "";
  }
}

std::string dewrapURL(std::string_view screen) {
  std::vector<std::string> lines;
  std::string cur;
  for (char c : screen) {
    if (c == '\n') {
      lines.push_back(cur);
      cur.clear();
    } else {
      cur += c;
    }
  }
  // Keeps a last row that has no newline after it.
  lines.push_back(cur);
  size_t i = 0;
  std::string url;
  for (; i < lines.size(); ++i) {
    auto pos = lines[i].find("https://");
    if (pos != std::string::npos) {
      url = rtrimBlanks(lines[i].substr(pos));
      break;
    }
  }
  if (i == lines.size()) return "";
  for (++i; i < lines.size(); ++i) {
    std::string line = rtrimBlanks(lines[i]);
    if (line.empty() || line.find_first_of(" \t") != std::string::npos || !isURLChars(line)) break;
    url += line;
  }
  return url;
}

// Empty text passes, which is why dewrapURL tests for an empty row itself. Bytes above 127 fail,
// so a row with box-drawing characters ends the address.
bool isURLChars(std::string_view text) {
  static constexpr std::string_view kExtra = "%&=?+/_.:-~#@!$,;()[]*'";
  for (unsigned char c : text) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              kExtra.find(static_cast<char>(c)) != std::string_view::npos;
    if (!ok) return false;
  }
  return true;
}

// The old session must be gone before the name can be used again. Errors from the trust flag and
// the launch are swallowed, but one from ensureClaudeCodeTelegram leaves before the launch. The
// result of walkToReady is dropped: ensurePluginReady judges the restart by the plugin's server.
void restartSession(const std::string& home, const base::Clock& clock) {
  runTmux({"kill-session", "-t", std::string(kClSession)});
  clock.sleep(2s);
  try {
    setTrustFlag(home);
  } catch (const std::exception&) {
  }
  ensureClaudeCodeTelegram(home);
  try {
    launchSession(home);
  } catch (const std::exception&) {
  }
  walkToReady(clock);
}

// Checks before looking at the limit, so a limit of zero still gets one check. With a limit of 3
// seconds the checks fall at about 0, 2 and 4 seconds, and the last one gives up.
bool waitPluginAlive(std::chrono::milliseconds limit, const base::Clock& clock) {
  const auto start = clock.now();
  for (;;) {
    if (claudeChannelServerHosted()) return true;
    if (clock.now() - start >= limit) return false;
    clock.sleep(2s);
  }
}

// Restarts at most once, and only after the first wait has failed, because a restart kills the
// running session. Without a bot token there is no server to wait for, hence "skipped".
std::string ensurePluginReady(const std::string& home, std::chrono::milliseconds firstLimit,
                              const base::Clock& clock) {
  if (readClBotToken(home).empty()) return "skipped";
  if (waitPluginAlive(firstLimit, clock)) return "ok";
  restartSession(home, clock);
  return waitPluginAlive(45s, clock) ? "recovered" : "dead";
}

}  // namespace vandu::claude_code
