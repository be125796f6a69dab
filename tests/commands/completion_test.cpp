// Shell completion: the hidden request command and its protocol, and the generated scripts
// sourced into real bash, zsh and fish. Completion needs no API key and no network: the fake
// API must see nothing.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <sstream>

#include "support/bench.hpp"

namespace vandu::bench {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

const char* kConfig =
    "current-profile: main\n"
    "profiles:\n"
    "    main:\n"
    "        api-key: main-key-0123456789\n"
    "    support:\n"
    "        api-key: support-key-0123456789\n";

// A runner with two profiles, no key in the environment, the built program on PATH as `vandu`,
// and a fake API that answers every identity lookup (so any request would be visible).
class CompletionBench {
 public:
  CompletionBench() : cli_(api_) {
    api_.on("GET", "/api/v1/me", 200, R"({"user":{"role":"user"},"api_key":{"permission":"read","scopes":[]}})");
    cli_.options().unset.push_back("VANDU_API_KEY");
    cli_.options().env["TERM"] = "xterm";
    cli_.home().write(".config/vandu/config.yaml", kConfig, 0600);
    std::string link = cli_.bin().dir() + "/vandu";
    if (symlink(VANDU_BIN, link.c_str()) != 0) throw std::runtime_error("symlink " + link);
  }
  CliRunner& cli() { return cli_; }
  FakeAPI& api() { return api_; }
  // Writes `vandu completion <shell>` into the home and returns its path.
  std::string script(const std::string& shell) {
    RunResult r = cli_.run({"completion", shell});
    if (r.exitCode != 0) throw std::runtime_error(r.describe());
    std::string path = cli_.home().path("completion." + shell);
    writeFile(path, r.out);
    return path;
  }
  RunResult shell(const std::string& program, const std::vector<std::string>& args) {
    RunOptions o = cli_.options();
    o.home = cli_.home().path();
    o.pathFirst = {cli_.bin().dir()};
    return runProgram(program, args, o);
  }

 private:
  FakeAPI api_;
  CliRunner cli_;
};

std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) out.push_back(line);
  return out;
}

TEST(CompletionRequest, CandidatesThenDirectiveWithoutKeyOrNetwork) {
  CompletionBench b;
  struct Case {
    std::vector<std::string> words;
    std::string out;
  };
  const Case cases[] = {
      {{"ins"}, "instance\tManage instances\n:4\n"},
      {{"auth", "switch", ""}, "main\nsupport\n:4\n"},
      {{"auth", "switch", "s"}, "support\n:4\n"},
      {{"auth", "switch", "main", ""}, ":4\n"},
      {{"completion", ""}, "bash\nzsh\nfish\npowershell\n:4\n"},
      // A candidate without a description has no tab.
      {{"gateway", ""}, "restart\tRestart the gateway with chat notification\n:4\n"},
      {{"instance", "fi"}, "fix-log\tShow logs from the last Magic Fix repair run\n"
                           "fix-telegram\tDiagnose and fix Telegram issues on an instance\n:4\n"},
      {{"__"}, ":4\n"},
      {{"login", "--k"}, "--key\tAPI key (interactive prompt if omitted)\n:4\n"},
      {{"-o", "json", "hel"}, "help\tHelp about any command\n"
                              "help-json\tOutput all commands as structured JSON (for LLM agents)\n:4\n"},
      // An ordinary leaf leaves its arguments to the shell (file names).
      {{"send-file", ""}, ":0\n"},
      {{"bogus", ""}, ":0\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.words));
    std::vector<std::string> args = {"__complete"};
    args.insert(args.end(), c.words.begin(), c.words.end());
    RunResult r = b.cli().run(args);
    ASSERT_EQ(r.exitCode, 0) << r;
    EXPECT_EQ(r.out, c.out);
    EXPECT_THAT(r.err, ::testing::StartsWith("Completion ended with directive: "));
  }

  RunResult noDesc = b.cli().run({"__completeNoDesc", "instance", "fi"});
  EXPECT_EQ(noDesc.out, "fix-log\nfix-telegram\n:4\n");
  EXPECT_EQ(noDesc.err, "Completion ended with directive: ShellCompDirectiveNoFileComp\n");

  // Even with a key at hand, completing asks the service nothing.
  RunResult withKey = b.cli().run({"__complete", "instance", ""}, [](RunOptions& o) { o.env["VANDU_API_KEY"] = "k"; });
  ASSERT_EQ(withKey.exitCode, 0) << withKey;
  EXPECT_THAT(withKey.out, HasSubstr("create\tCreate a new instance\n"));
  EXPECT_TRUE(b.api().requests().empty());
}

// Each shell completes: "vandu ins" to instance, "vandu auth switch " to the profile names, and
// never offers a hidden command ("instance fix", "gateway post-restart-notify", "__complete").
TEST(CompletionScripts, BashFirstGeneration) {
  CompletionBench b;
  std::string script = b.script("bash");
  std::string text = readFile(script);
  EXPECT_THAT(text, HasSubstr("__start_vandu()"));
  EXPECT_THAT(text, HasSubstr("complete -o default -F __start_vandu vandu"));
  EXPECT_THAT(text, Not(HasSubstr("post-restart-notify")));

  std::string driver = b.cli().home().path("drive.bash");
  writeFile(driver,
            "source '" + script + "'\n" +
                R"BASH(
comp() {
    COMP_LINE=$1
    COMP_POINT=${#COMP_LINE}
    COMP_WORDS=()
    read -r -a COMP_WORDS <<< "$1"
    if [[ $1 == *" " ]]; then COMP_WORDS+=(""); fi
    COMP_CWORD=$(( ${#COMP_WORDS[@]} - 1 ))
    COMPREPLY=()
    __start_vandu
    printf '%s\n' "${COMPREPLY[@]}" | sort | paste -sd' '
}
complete -p vandu
comp "vandu ins"
comp "vandu auth switch "
comp "vandu auth switch s"
comp "vandu auth switch main "
comp "vandu instance fi"
comp "vandu gateway "
comp "vandu __"
comp "vandu i l"
comp "vandu -o json ins"
comp "vandu completion "
comp "vandu login --k"
)BASH");
  RunResult r = b.shell("bash", {"--norc", "--noprofile", driver});
  ASSERT_EQ(r.exitCode, 0) << r;
  EXPECT_THAT(lines(r.out), ::testing::ElementsAre("complete -o default -F __start_vandu vandu",
                                                    "instance",
                                                    "main support",
                                                    "support",
                                                    "",
                                                    "fix-log fix-telegram",
                                                    "restart",
                                                    "",
                                                    "list logs",
                                                    "instance",
                                                    "bash fish powershell zsh",
                                                    "--key="));
  EXPECT_TRUE(b.api().requests().empty());
}

// Drives an interactive zsh through a pseudo-terminal. Arguments: the script, then pairs of a
// line to type (a TAB is added) and a text to wait for. Prints "=====CASE n=====" and what the
// terminal showed for each line, then clears the line for the next one.
const char* kZshDriver = R"ZSH(
zmodload zsh/zpty
zpty -b z zsh -f -i
zpty -w z 'PROMPT="%% "; RPROMPT=""'
zpty -w z 'autoload -Uz compinit && compinit -u -D'
zpty -w z "source ${(q)1}"
zpty -w z 'echo READY-$((6*7))'
out=""
# Reads the terminal until its output holds $1 (at most 30 s times the bench's slowdown factor).
waitfor() {
    integer i=0 tries=$(( 300 * ${VANDU_TEST_SLOWDOWN:-1} ))
    while (( i++ < tries )); do
        while zpty -r -t z chunk; do out+=$chunk; done
        [[ $out == *"$1"* ]] && return 0
        sleep 0.1
    done
    return 1
}
waitfor READY-42 || { print -r -- "no prompt: $out"; exit 1 }
shift
n=0
while (( $# >= 2 )); do
    n=$((n+1))
    out=""
    zpty -n -w z "$1"$'\t'
    waitfor "$2"
    sleep 0.3
    while zpty -r -t z chunk; do out+=$chunk; done
    print -r -- "=====CASE $n====="
    print -r -- "$out"
    # Kill the line, then wait for a fresh prompt.
    zpty -n -w z $'\x15'
    zpty -w z "echo DONE-\$(( $n * 1000 ))"
    out=""
    waitfor "DONE-$((n*1000))" || { print -r -- "stuck: $out"; exit 1 }
    shift 2
done
zpty -d z
)ZSH";

TEST(CompletionScripts, ZshInAPseudoTerminal) {
  CompletionBench b;
  std::string script = b.script("zsh");
  RunResult syntax = b.shell("zsh", {"-n", script});
  ASSERT_EQ(syntax.exitCode, 0) << syntax;
  std::string driver = b.cli().home().path("drive.zsh");
  writeFile(driver, kZshDriver);

  struct Case {
    std::string line;
    std::vector<std::string> shown;  // the last one is waited for
    std::vector<std::string> notShown;
  };
  const std::vector<Case> cases = {
      {"vandu ins", {"vandu instance"}, {}},
      {"vandu auth switch ", {"main", "support"}, {}},
      {"vandu instance fix-", {"fix-log", "fix-telegram"}, {}},
      {"vandu gateway ", {"vandu gateway restart"}, {"post-restart-notify", "report-started"}},
  };
  std::vector<std::string> args = {"-f", driver, script};
  for (const auto& c : cases) {
    args.push_back(c.line);
    args.push_back(c.shown.back());
  }
  RunResult r = b.shell("zsh", args);
  ASSERT_EQ(r.exitCode, 0) << r;
  for (size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].line);
    std::string marker = "=====CASE " + std::to_string(i + 1) + "=====\n";
    auto from = r.out.find(marker);
    ASSERT_NE(from, std::string::npos) << r;
    auto to = r.out.find("=====CASE ", from + marker.size());
    std::string shown = r.out.substr(from, to == std::string::npos ? std::string::npos : to - from);
    for (const auto& s : cases[i].shown) EXPECT_THAT(shown, HasSubstr(s));
    for (const auto& s : cases[i].notShown) EXPECT_THAT(shown, Not(HasSubstr(s)));
  }
  EXPECT_TRUE(b.api().requests().empty());
}

TEST(CompletionScripts, FishWithDescriptions) {
  CompletionBench b;
  std::string script = b.script("fish");
  RunResult syntax = b.shell("fish", {"--no-config", "-n", script});
  ASSERT_EQ(syntax.exitCode, 0) << syntax;

  struct Case {
    std::string line;
    std::string out;
  };
  const Case cases[] = {
      {"vandu ins", "instance\tManage instances\n"},
      {"vandu auth switch ", "main\nsupport\n"},
      {"vandu auth switch main ", ""},
      {"vandu instance fi", "fix-log\tShow logs from the last Magic Fix repair run\n"
                            "fix-telegram\tDiagnose and fix Telegram issues on an instance\n"},
      {"vandu gateway ", "restart\tRestart the gateway with chat notification\n"},
      {"vandu __", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    RunResult r = b.shell("fish", {"--no-config", "-c", "source " + script + "; complete -C '" + c.line + "'"});
    ASSERT_EQ(r.exitCode, 0) << r;
    EXPECT_EQ(r.out, c.out);
  }
  EXPECT_TRUE(b.api().requests().empty());
}

// PowerShell is not on this machine: the script is checked as text (it registers a native
// completer for vandu, calls back into __complete, and its brackets balance outside strings).
TEST(CompletionScripts, PowerShellScriptIsWellFormed) {
  CompletionBench b;
  std::string text = readFile(b.script("powershell"));
  EXPECT_THAT(text, HasSubstr("Register-ArgumentCompleter -Native -CommandName 'vandu' -ScriptBlock ${__vanduCompleterBlock}"));
  EXPECT_THAT(text, HasSubstr("& $Program __complete @Arguments"));
  EXPECT_THAT(text, HasSubstr("[System.Management.Automation.CompletionResult]::new("));

  std::string stack;
  bool inSingle = false, inDouble = false, inComment = false;
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (inComment) {
      inComment = c != '\n';
      continue;
    }
    if (c == '`' && !inSingle) {  // PowerShell's escape character
      ++i;
      continue;
    }
    if (inSingle) {
      inSingle = c != '\'';
      continue;
    }
    if (inDouble) {
      inDouble = c != '"';
      continue;
    }
    if (c == '#') inComment = true;
    if (c == '\'') inSingle = true;
    if (c == '"') inDouble = true;
    if (c == '{' || c == '(' || c == '[') stack.push_back(c);
    if (c == '}' || c == ')' || c == ']') {
      char open = c == '}' ? '{' : c == ')' ? '(' : '[';
      ASSERT_FALSE(stack.empty()) << "unbalanced " << c << " at " << i;
      ASSERT_EQ(stack.back(), open) << "mismatched " << c << " at " << i;
      stack.pop_back();
    }
  }
  EXPECT_TRUE(stack.empty()) << stack;
  EXPECT_FALSE(inSingle || inDouble);
}

}  // namespace
}  // namespace vandu::bench
