// The completion request command and the four completion scripts. The script texts are our own;
// they follow the conventions that shells' users know from other command-line programs (a
// `__start_<prog>` entry point for bash, `_<prog>` for zsh, a `complete -c` rule for fish and an
// argument completer for PowerShell), all calling back into `<prog> __complete`.
#include "cli/completion.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <string>
#include <utility>

namespace vandu::cli {

namespace {

// When s is shorter than prefix, substr yields just what is there, so the comparison fails instead
// of reading past the end. An empty prefix matches everything, which is how an empty word to
// complete brings up the full candidate list.
bool startsWith(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }

// The flag a word like "--name", "-n" or "-abn" refers to (for a cluster, its last letter).
Flag* flagOfWord(const Command& cmd, std::string_view word) {
  // The double dash is tested first because "--name" would also pass the single-dash test below
  // and be looked up by its last letter. A lone "-" passes neither test and gives null, so callers
  // check the result before using it.
  if (startsWith(word, "--")) return cmd.flag(word.substr(2));
  if (word.size() >= 2 && word[0] == '-') return cmd.shorthandFlag(word.substr(word.size() - 1));
  return nullptr;
}

// Appends f to out in the "value, tab, description" form that printable() later splits. The result
// depends on what was typed: for a flag "out" with shorthand "o", "--o" yields just "--out", while
// "-" yields both "--out" and "-o".
void addFlagNames(const Flag& f, const std::string& toComplete, std::vector<std::string>& out) {
  if (f.hidden) return;
  // A flag given once already is offered again only when it can be repeated.
  if (f.changed && f.type().find("Slice") == std::string::npos && f.type().find("Array") == std::string::npos) return;
  std::string long_ = "--" + f.name;
  if (startsWith(long_, toComplete)) out.push_back(long_ + "\t" + f.usage);
  // Short names are offered for a bare "-" only. Once a letter follows the dash, neither this test
  // nor the long-name prefix test can match.
  if (toComplete == "-" && !f.shorthand.empty()) out.push_back("-" + f.shorthand + "\t" + f.usage);
}

// A candidate as printed by the request command: without descriptions only the value; with
// them the value, a tab and the first line of the description.
std::string printable(const std::string& candidate, bool withDescriptions) {
  // Everything before the first tab is the value. If there is no tab, find returns npos and
  // substr(0, npos) keeps the whole candidate, so both early returns work without a special case.
  auto tab = candidate.find('\t');
  if (!withDescriptions || tab == std::string::npos) return candidate.substr(0, tab);
  std::string desc = candidate.substr(tab + 1);
  // The reply holds one candidate per line, so a line break in a description would make its
  // remainder look like a further candidate. "a\tfirst \nsecond" therefore becomes "a\tfirst",
  // with the trailing blank trimmed by the loop below.
  desc = desc.substr(0, desc.find('\n'));
  while (!desc.empty() && (desc.back() == ' ' || desc.back() == '\t' || desc.back() == '\r')) desc.pop_back();
  // A description that was blank, or began with a line break, leaves nothing to show; the tab is
  // dropped as well so that the scripts see a plain value.
  if (desc.empty()) return candidate.substr(0, tab);
  return candidate.substr(0, tab) + "\t" + desc;
}

// Replaces each occurrence from left to right. The pattern must not be empty, since an empty one
// is found at every position and the loop would not end.
std::string replaceAll(std::string text, std::string_view from, std::string_view to) {
  size_t pos = 0;
  while ((pos = text.find(from, pos)) != std::string::npos) {
    text.replace(pos, from.size(), to);
    // Continues after the inserted text, so a replacement that itself contains the pattern is not
    // expanded again.
    pos += to.size();
  }
  return text;
}

// Text inside bash double quotes.
std::string bashQuoted(std::string_view s) {
  std::string out = "\"";
  for (char c : s) {
    // These four characters keep a special meaning between double quotes in bash, so each gets a
    // backslash: a$b is written as "a\$b" and reaches the list as the literal text.
    if (c == '"' || c == '\\' || c == '$' || c == '`') out += '\\';
    out += c;
  }
  return out + "\"";
}

// Commands offered by the scripts: not hidden and with something to run (the help command too).
std::vector<const Command*> offeredChildren(const Command& cmd) {
  // complete() and writeBashCommand() both take their children from here, so the subcommands a
  // running program offers and those written into the bash script follow the same rule. A change
  // to the filter affects both.
  std::vector<const Command*> out;
  for (const Command* c : cmd.commands()) {
    if (c->isAvailable() || (c->name() == "help" && !c->hidden)) out.push_back(c);
  }
  return out;
}

}  // namespace

// ---- The request command ----------------------------------------------------------------------

bool isCompletionRequest(const Args& args) {
  // Looks at the first argument alone, so the request name counts as a request only when it
  // directly follows the program name. The emptiness test comes first to protect args[0].
  return !args.empty() && (args[0] == kCompRequestCmd || args[0] == kCompNoDescRequestCmd);
}

void initCompleteCmd(Command& root, const Args& args) {
  // The command is added only when it is being called, so ordinary runs do not carry it. The
  // findChild test makes a second call harmless; the choice about descriptions made by the first
  // call then stays in force. Passing isCompletionRequest also guarantees that args[0] exists on
  // the next line.
  if (!isCompletionRequest(args) || root.findChild(kCompRequestCmd)) return;
  // Both request names lead to the same command, the second one as an alias, so the handler cannot
  // tell them apart from its own words. The choice is made here from args[0] and captured by the
  // lambda.
  const bool withDescriptions = args[0] == kCompRequestCmd;
  auto noop = [](Command&, const Args&) {};
  root.addCommand(Command::make({
      .use = std::string(kCompRequestCmd) + " [command-line]",
      .short_ = "Request shell completion choices for the specified command-line",
      .long_ = "Request shell completion choices for the specified command-line: the words after " +
               root.name() + ", the last one being the word to complete.",
      .aliases = {std::string(kCompNoDescRequestCmd)},
      .hidden = true,
      .run =
          [withDescriptions](Command& cmd, const Args& words) {
            // The search starts again at the root because the words describe a whole command line
            // of the program, not arguments of this command. Flag parsing is disabled for this
            // command so that words such as "--name" arrive here untouched.
            Completions result = complete(cmd.root(), words);
            std::string text;
            for (const auto& c : result.candidates) text += printable(c, withDescriptions) + "\n";
            // The directive must be the last line on standard output, written as a colon and a
            // decimal number, because the scripts cut it off there. One candidate with directive 4
            // is sent as "alpha\tFirst\n:4\n". Anything else printed to standard output after it
            // would break that parsing.
            text += fmt::format(":{}\n", result.directive);
            cmd.out() << text;
            cmd.out().flush();
            // This summary goes to the error stream, which the scripts throw away; it is visible
            // when the request command is run by hand. On standard output it would be taken for
            // part of the reply.
            cmd.err() << "Completion ended with directive: " << directiveNames(result.directive) << "\n";
          },
      // Completion works without credentials or network: none of the root's hooks run.
      .persistentPreRun = noop,
      .persistentPostRun = noop,
      .disableFlagParsing = true,
  }));
}

// Splits the words into the one being completed and those before it, finds the command, then tries
// in turn a flag value, a flag name and positional arguments. For "get --out js", toComplete is
// "js", and if "get" is a command whose flag "out" needs a value, the values of that flag are
// completed. Unknown commands and flags that do not parse give an empty result rather than an
// error.
Completions complete(Command& root, const Args& words) {
  Completions res;
  Args trimmed = words;
  std::string toComplete;
  if (!trimmed.empty()) {
    toComplete = trimmed.back();
    trimmed.pop_back();
  }

  // Has to come before find(), so that the help command is part of the tree both when the words
  // are resolved and when the children are listed.
  root.initDefaultHelpCmd();
  Command* cmd = nullptr;
  Args rest;
  try {
    std::tie(cmd, rest) = root.find(trimmed);
  } catch (const ParseError&) {
    return res;  // no such command: leave it to the shell's default (file names)
  }

  // After a "--" words are positional even if they begin with a dash. flagsParsed then turns off
  // both the value and the flag-name branches, and a word such as "-x" is completed as an ordinary
  // argument.
  const bool afterDashDash = std::find(rest.begin(), rest.end(), "--") != rest.end();
  const bool flagsParsed = !cmd->disableFlagParsing && !afterDashDash;

  // The value of a flag: "--name=val" or "-n=val" in the word itself, or the word after a flag
  // that takes a value.
  Flag* valueFlag = nullptr;
  if (flagsParsed) {
    auto eq = toComplete.find('=');
    if (toComplete.size() > 1 && toComplete[0] == '-' && eq != std::string::npos) {
      // Only the part before "=" names the flag, and only the part after it is completed:
      // "--out=js" finds the flag "out" and leaves "js". Candidates are therefore bare values, and
      // the scripts put "--out=" back in front where their shell needs it. For an unknown flag the
      // word stays whole.
      if (Flag* f = flagOfWord(*cmd, std::string_view(toComplete).substr(0, eq))) {
        valueFlag = f;
        toComplete = toComplete.substr(eq + 1);
      }
    } else if (!rest.empty()) {
      const std::string& last = rest.back();
      // Excludes words that cannot be waiting for a value: a lone "-", the "--" separator, and a
      // flag that already carries its value after "=".
      if (last.size() > 1 && last[0] == '-' && last != "--" && last.find('=') == std::string::npos) {
        Flag* f = flagOfWord(*cmd, last);
        // A non-empty noOptDefVal means the flag may stand without a value, so the next word is
        // not its value. Only a flag that requires one claims the word being completed.
        if (f && f->noOptDefVal.empty()) {
          valueFlag = f;
          // The flag is taken off because its value is the unfinished word, which is not in rest.
          // Left in place, parseFlags() would meet a flag that lacks its required value, and the
          // catch below would return no candidates.
          rest.pop_back();
        }
      }
    }
  }

  Args positional;
  if (cmd->disableFlagParsing) {
    // A command that does its own flag parsing gets its words unchanged, dashes included, as
    // positional arguments.
    positional = rest;
  } else {
    try {
      // The words are parsed even when a flag value is being completed, so an error in an earlier
      // flag ends the request with no candidates in that case too.
      positional = cmd->parseFlags(rest);
    } catch (const ParseError&) {
      return res;
    }
  }

  if (valueFlag) {
    // With a completion function, its values are filtered by the typed prefix and file names are
    // switched off, even if nothing matches. Without one the directive is left as it was, so that
    // the shell can offer file names for the value. Either way the function returns here, because
    // a flag value must not be mixed with subcommands or arguments.
    if (valueFlag->completion) {
      for (const auto& v : valueFlag->completion(toComplete)) {
        if (startsWith(v, toComplete)) res.candidates.push_back(v);
      }
      res.directive = CompNoFileComp;
    }
    return res;
  }

  if (flagsParsed && !toComplete.empty() && toComplete[0] == '-') {
    // Local and inherited flags are fetched separately, since a subcommand also accepts those of
    // its ancestors. A word starting with a dash ends here, with file names off, even if no flag
    // matches.
    for (const Flag* f : cmd->localFlags()) addFlagNames(*f, toComplete, res.candidates);
    for (const Flag* f : cmd->inheritedFlags()) addFlagNames(*f, toComplete, res.candidates);
    res.directive = CompNoFileComp;
    return res;
  }

  // Fixed arguments take precedence over subcommands: a command with validArgs does not list its
  // children. They are offered for the first positional argument only, and if none matches the
  // directive is untouched, so file names remain possible.
  if (!cmd->validArgs.empty()) {
    if (positional.empty()) {
      for (const auto& v : cmd->validArgs) {
        if (startsWith(v, toComplete)) res.candidates.push_back(v);
      }
      if (!res.candidates.empty()) res.directive = CompNoFileComp;
    }
  } else if (positional.empty()) {
    for (const Command* sub : offeredChildren(*cmd)) {
      if (startsWith(sub->name(), toComplete)) res.candidates.push_back(sub->name() + "\t" + sub->short_);
      // Set once the command has any child to offer, whether or not its name matches. A mistyped
      // subcommand thus gives an empty list instead of file names, while a command without
      // children keeps the default.
      res.directive = CompNoFileComp;
    }
  }

  if (cmd->validArgsFunction) {
    // Dynamic candidates are added to the static ones, but the function's directive replaces the
    // one chosen above. A function that wants file names kept out has to say so itself. Its
    // candidates are not filtered by prefix here.
    Completions more = cmd->validArgsFunction(*cmd, positional, toComplete);
    res.candidates.insert(res.candidates.end(), more.candidates.begin(), more.candidates.end());
    res.directive = more.directive;
  }
  return res;
}

// Turns the bit set into readable text for the error stream. In the numbering used by the scripts,
// 6 is 2 + 4 and reads "ShellCompDirectiveNoSpace, ShellCompDirectiveNoFileComp". Bits not in the
// table are skipped, and if no name is found the default name is returned.
std::string directiveNames(unsigned directive) {
  static const std::pair<unsigned, const char*> names[] = {
      {CompError, "ShellCompDirectiveError"},
      {CompNoSpace, "ShellCompDirectiveNoSpace"},
      {CompNoFileComp, "ShellCompDirectiveNoFileComp"},
      {CompFilterFileExt, "ShellCompDirectiveFilterFileExt"},
      {CompFilterDirs, "ShellCompDirectiveFilterDirs"},
      {CompKeepOrder, "ShellCompDirectiveKeepOrder"},
  };
  std::string out;
  for (const auto& [bit, name] : names) {
    if (directive & bit) out += (out.empty() ? "" : ", ") + std::string(name);
  }
  return out.empty() ? "ShellCompDirectiveDefault" : out;
}

// ---- bash (first generation) -----------------------------------------------------------------

namespace {

// Fixed first part of the bash script. It walks the typed words using lists that the generated
// functions fill, and runs the program only for flag values and dynamic arguments. In "prog get
// --out js", "get" loads the lists of _prog_get; "--out", found in two_word_flags right before the
// cursor, sets flag_value_pending, so the program is asked. Command and flag names come from the
// lists, so the script has to be generated again when they change.
constexpr std::string_view kBashHead = R"BASH(# bash completion for @PROG@                               -*- shell-script -*-
#
# Load it into the running shell with:  source <(@PROG@ completion bash)

__@PROG@_debug()
{
    if [[ -n ${BASH_COMP_DEBUG_FILE-} ]]; then
        echo "$*" >> "${BASH_COMP_DEBUG_FILE}"
    fi
}

# Sets cur, prev, words and cword for the line up to the cursor, keeping "=" and ":" inside
# words (bash itself breaks words there). Uses the bash-completion package when it is loaded.
__@PROG@_init_completion()
{
    COMPREPLY=()
    if declare -F _get_comp_words_by_ref >/dev/null 2>&1; then
        _get_comp_words_by_ref -n "=:" cur prev words cword
        return 0
    fi
    local line=${COMP_LINE:0:COMP_POINT}
    read -r -a words <<< "${line}"
    if [[ ${#words[@]} -eq 0 || ${line} =~ [[:space:]]$ ]]; then
        words+=("")
    fi
    cword=$(( ${#words[@]} - 1 ))
    cur=${words[cword]}
    prev=
    if [[ ${cword} -gt 0 ]]; then
        prev=${words[cword-1]}
    fi
}

__@PROG@_contains_word()
{
    local w word=$1
    shift
    for w in "$@"; do
        [[ ${w} = "${word}" ]] && return 0
    done
    return 1
}

# Adds to COMPREPLY every line of $1 that starts with $2.
__@PROG@_add_matches()
{
    local comp
    while IFS='' read -r comp; do
        [[ -n ${comp} && ${comp} == "$2"* ]] && COMPREPLY+=("${comp}")
    done <<< "$1"
}

# Asks the program for the candidates of the line (arguments with dynamic candidates, or the
# value of a flag), then fills COMPREPLY as the directive on the last line says.
__@PROG@_handle_go_custom_completion()
{
    local shellCompDirectiveError=1
    local shellCompDirectiveNoSpace=2
    local shellCompDirectiveNoFileComp=4
    local shellCompDirectiveFilterFileExt=8
    local shellCompDirectiveFilterDirs=16

    local prog=${words[0]} out directive comp match=${cur}
    if [[ ${prog} == "~/"* ]]; then
        prog=${HOME}/${prog#"~/"}
    fi
    # The words are passed as they are, never evaluated.
    out=$("${prog}" __completeNoDesc "${words[@]:1:cword}" 2>/dev/null)
    directive=${out##*:}
    out=${out%:*}
    if [[ ${directive} = "${out}" || ! ${directive} =~ ^[0-9]+$ ]]; then
        directive=0
    fi
    __@PROG@_debug "completion directive: ${directive}"

    if (( directive & shellCompDirectiveError )); then
        return
    fi
    if (( directive & shellCompDirectiveNoSpace )); then
        compopt -o nospace 2>/dev/null
    fi
    if (( directive & shellCompDirectiveNoFileComp )); then
        compopt +o default 2>/dev/null
    fi
    # A value written after "=" is matched on its own.
    if [[ ${cur} == -*=* ]]; then
        match=${cur#*=}
    fi

    if (( directive & shellCompDirectiveFilterFileExt )); then
        local ext
        while IFS='' read -r ext; do
            [[ -z ${ext} ]] && continue
            while IFS='' read -r comp; do
                COMPREPLY+=("${comp}")
            done < <(compgen -f -X "!*.${ext}" -- "${match}")
        done <<< "${out}"
        while IFS='' read -r comp; do
            COMPREPLY+=("${comp}")
        done < <(compgen -d -- "${match}")
    elif (( directive & shellCompDirectiveFilterDirs )); then
        local dir=${out%%$'\n'*}
        if [[ -n ${dir} ]]; then
            while IFS='' read -r comp; do
                COMPREPLY+=("${comp#"${dir}/"}")
            done < <(compgen -d -- "${dir}/${match}")
        else
            while IFS='' read -r comp; do
                COMPREPLY+=("${comp}")
            done < <(compgen -d -- "${match}")
        fi
    else
        __@PROG@_add_matches "${out}" "${match}"
    fi
}

__@PROG@_handle_reply()
{
    local comp
    if [[ -n ${flag_value_pending} || ( -z ${after_double_dash} && ${cur} == -*=* ) ]]; then
        __@PROG@_handle_go_custom_completion
        return
    fi
    if [[ -z ${after_double_dash} && ${cur} == -* ]]; then
        for comp in "${flags[@]}"; do
            [[ ${comp} == "${cur}"* ]] && COMPREPLY+=("${comp}")
        done
        if [[ ${#COMPREPLY[@]} -eq 1 && ${COMPREPLY[0]} == *= ]]; then
            compopt -o nospace 2>/dev/null
        fi
        compopt +o default 2>/dev/null
        return
    fi
    if [[ -n ${has_completion_function} ]]; then
        __@PROG@_handle_go_custom_completion
        return
    fi
    if [[ ${#nouns[@]} -eq 0 && ( ${#commands[@]} -gt 0 || ${#must_have_one_noun[@]} -gt 0 ) ]]; then
        for comp in "${commands[@]}" "${must_have_one_noun[@]}"; do
            [[ ${comp} == "${cur}"* ]] && COMPREPLY+=("${comp}")
        done
        compopt +o default 2>/dev/null
    fi
}

# Sets alias_target to the command an alias of the current command stands for.
__@PROG@_alias_target()
{
    local i
    for i in "${!command_aliases[@]}"; do
        if [[ ${command_aliases[i]} = "$1" ]]; then
            alias_target=${alias_targets[i]}
            return 0
        fi
    done
    return 1
}

__@PROG@_handle_command()
{
    local next_command="_${last_command}_$1"
    nouns=()
    if declare -F "${next_command}" >/dev/null; then
        "${next_command}"
    fi
}

# Walks the words before the cursor: flags (and the values of flags that take one), command
# names (each switches to that command's lists), and positional words.
__@PROG@_handle_words()
{
    local word
    while [[ ${c} -lt ${cword} ]]; do
        word=${words[c]}
        c=$((c+1))
        if [[ -n ${after_double_dash} ]]; then
            nouns+=("${word}")
        elif [[ ${word} == -- ]]; then
            after_double_dash=1
        elif [[ ${word} == -* ]]; then
            if [[ ${word} != *=* ]] && __@PROG@_contains_word "${word}" "${two_word_flags[@]}"; then
                if [[ ${c} -eq ${cword} ]]; then
                    flag_value_pending=1
                else
                    c=$((c+1))
                fi
            fi
        elif [[ ${#nouns[@]} -eq 0 ]] && __@PROG@_contains_word "${word}" "${commands[@]}"; then
            __@PROG@_handle_command "${word}"
        elif [[ ${#nouns[@]} -eq 0 ]] && __@PROG@_alias_target "${word}"; then
            __@PROG@_handle_command "${alias_target}"
        else
            nouns+=("${word}")
        fi
    done
    __@PROG@_handle_reply
}

)BASH";

// The entry point declares the lists and state as locals; bash lets called functions see and
// change them, so nothing leaks into the user's shell. The root function must run before the word
// walk, which needs its lists, and c starts at 1 to skip the program name. "-o default" gives file
// names when there is no match, which the head turns off through compopt. Without compopt the
// trailing space cannot be controlled per reply, so it is disabled at registration.
constexpr std::string_view kBashTail = R"BASH(__start_@PROG@()
{
    local cur prev words cword
    __@PROG@_init_completion

    local c=1
    local last_command=
    local commands=() command_aliases=() alias_targets=() flags=() two_word_flags=()
    local must_have_one_noun=() nouns=()
    local has_completion_function= after_double_dash= flag_value_pending= alias_target=

    _@PROG@_root_command
    __@PROG@_handle_words
}

if [[ $(type -t compopt) = "builtin" ]]; then
    complete -o default -F __start_@PROG@ @PROG@
else
    complete -o default -o nospace -F __start_@PROG@ @PROG@
fi

# ex: ts=4 sw=4 et filetype=sh
)BASH";

// Writes the list entries for one flag. For a flag "out" with shorthand "o" that needs a value,
// flags gets "--out=" and "-o", and two_word_flags gets "--out" and "-o". The word walk uses the
// second list to skip the value that follows.
void writeBashFlag(const Flag& f, std::string& out) {
  if (f.hidden) return;
  bool takesValue = f.noOptDefVal.empty();
  if (takesValue) {
    // The "=" at the end is a signal as well as text: when this is the single match, the reply
    // function suppresses the space so that the value can be typed directly after it.
    out += "    flags+=(" + bashQuoted("--" + f.name + "=") + ")\n";
    out += "    two_word_flags+=(" + bashQuoted("--" + f.name) + ")\n";
  } else {
    out += "    flags+=(" + bashQuoted("--" + f.name) + ")\n";
  }
  if (!f.shorthand.empty()) {
    out += "    flags+=(" + bashQuoted("-" + f.shorthand) + ")\n";
    if (takesValue) out += "    two_word_flags+=(" + bashQuoted("-" + f.shorthand) + ")\n";
  }
}

// The name must agree with what the script computes at run time, "_" plus last_command plus "_"
// plus the typed command. With last_command "prog" and the word "get" that is _prog_get, which the
// path "prog get" also gives here. The root has its own form because the tail calls it by that
// name.
std::string bashFunctionName(const Command& cmd) {
  if (!cmd.parent()) return "_" + cmd.name() + "_root_command";
  return "_" + replaceAll(cmd.commandPath(), " ", "_");
}

// Writes one bash function per offered command, children before their parent. Commands that are
// not offered are left out together with everything below them.
void writeBashCommand(const Command& cmd, std::string& out) {
  std::vector<const Command*> children = offeredChildren(cmd);
  for (const Command* c : children) writeBashCommand(*c, out);

  out += bashFunctionName(cmd) + "()\n{\n";
  out += "    last_command=" + bashQuoted(replaceAll(cmd.commandPath(), " ", "_")) + "\n\n";
  // Each function empties the lists before filling them. Otherwise, entering a subcommand would
  // keep offering the commands, flags and arguments of its parent. Inherited flags are written
  // again below for the same reason.
  out += "    commands=()\n    command_aliases=()\n    alias_targets=()\n    flags=()\n    two_word_flags=()\n";
  out += "    must_have_one_noun=()\n    has_completion_function=\n\n";
  for (const Command* c : children) {
    out += "    commands+=(" + bashQuoted(c->name()) + ")\n";
    for (const auto& a : c->aliases) {
      out += "    command_aliases+=(" + bashQuoted(a) + ")\n";
      // command_aliases and alias_targets are parallel arrays that the script reads with one
      // index, so both need an entry for each alias, in the same order. An alias is accepted while
      // walking the words but is not offered as a candidate.
      out += "    alias_targets+=(" + bashQuoted(c->name()) + ")\n";
    }
  }
  // Every command knows -h/--help (unless it uses those names for flags of its own).
  if (!cmd.flag("help")) {
    out += "    flags+=(\"--help\")\n";
    // "-h" is added only if no flag already uses that letter. When the command does have a "help"
    // flag, this block is skipped and the entry comes from the flag loops below, which avoids
    // listing it twice.
    if (!cmd.shorthandFlag("h")) out += "    flags+=(\"-h\")\n";
  }
  for (const Flag* f : cmd.localFlags()) writeBashFlag(*f, out);
  for (const Flag* f : cmd.inheritedFlags()) writeBashFlag(*f, out);
  // Static arguments are written into the script, while for a validArgsFunction only a marker is
  // set, because its results are known only at run time. With the marker the script asks the
  // program for arguments, and complete() then returns the static ones as well.
  for (const auto& v : cmd.validArgs) out += "    must_have_one_noun+=(" + bashQuoted(v) + ")\n";
  if (cmd.validArgsFunction) out += "    has_completion_function=1\n";
  out += "}\n\n";
}

}  // namespace

void genBashCompletion(const Command& root, std::ostream& out) {
  // The placeholder is replaced in the fixed parts only; the text from writeBashCommand() already
  // holds real names. The tail goes last because it registers the entry point built on the
  // functions above it.
  std::string text = replaceAll(std::string(kBashHead), "@PROG@", root.name());
  writeBashCommand(root, text);
  text += replaceAll(std::string(kBashTail), "@PROG@", root.name());
  out << text;
}

// ---- zsh --------------------------------------------------------------------------------------

namespace {

// The "#compdef" tag must stay the very first line, since compinit reads it there when the file is
// loaded from a folder in $fpath. Unlike the bash script this one asks the program for every
// completion. Colons are escaped before the tab is turned into one, so "a:b\tText" becomes
// "a\:b:Text" and only the separator is left bare. For "--out=js" the part "--out=" is passed as a
// prefix and the bare values are matched.
constexpr std::string_view kZsh = R"ZSH(#compdef @PROG@
compdef _@PROG@ @PROG@

# zsh completion for @PROG@                                -*- shell-script -*-
#
# Load it into the running shell with:  source <(@PROG@ completion zsh)
# (compinit must have run before), or save it as "_@PROG@" in a folder of $fpath.

__@PROG@_debug()
{
    local file="$BASH_COMP_DEBUG_FILE"
    if [[ -n ${file} ]]; then
        echo "$*" >> "${file}"
    fi
}

_@PROG@()
{
    local shellCompDirectiveError=1
    local shellCompDirectiveNoSpace=2
    local shellCompDirectiveNoFileComp=4
    local shellCompDirectiveFilterFileExt=8
    local shellCompDirectiveFilterDirs=16
    local shellCompDirectiveKeepOrder=32

    local lastParam out directive comp tab=$'\t'
    local -a completions args flagPrefix noSpace keepOrder globs

    # The words after the program up to the one under the cursor (which may be empty).
    args=("${(@)words[2,CURRENT]}")
    lastParam=${words[CURRENT]}

    # For a flag written with "=", only the value is completed; the flag stays in front.
    if [[ ${lastParam} == -*=* ]]; then
        flagPrefix=(-P "${lastParam%%=*}=")
    fi

    # The words are passed as they are, never evaluated.
    out=$("${words[1]}" __complete "${args[@]}" 2>/dev/null)
    directive=${out##*:}
    out=${out%:*}
    if [[ ${directive} == "${out}" || ! ${directive} =~ ^[0-9]+$ ]]; then
        directive=0
    fi
    __@PROG@_debug "completion directive: ${directive}"

    if [ $((directive & shellCompDirectiveError)) -ne 0 ]; then
        return 1
    fi

    for comp in "${(@f)out}"; do
        [[ -z ${comp} ]] && continue
        # _describe takes "value:description"; a colon inside the value is escaped.
        comp=${comp//:/\\:}
        comp=${comp/${tab}/:}
        completions+=("${comp}")
    done

    if [ $((directive & shellCompDirectiveNoSpace)) -ne 0 ]; then
        noSpace=(-S '')
    fi
    if [ $((directive & shellCompDirectiveKeepOrder)) -ne 0 ]; then
        keepOrder=(-V)
    fi

    if [ $((directive & shellCompDirectiveFilterFileExt)) -ne 0 ]; then
        for comp in "${(@f)out}"; do
            [[ -z ${comp} ]] && continue
            if [[ ${comp[1]} == '*' ]]; then
                globs+=(-g "${comp}")
            else
                globs+=(-g "*.${comp}")
            fi
        done
        _files "${globs[@]}" "${flagPrefix[@]}"
        return
    elif [ $((directive & shellCompDirectiveFilterDirs)) -ne 0 ]; then
        local dir=${${(@f)out}[1]}
        if [[ -n ${dir} ]]; then
            _files -W "${dir}" -/ "${flagPrefix[@]}"
        else
            _files -/ "${flagPrefix[@]}"
        fi
        return
    fi

    if _describe "${keepOrder[@]}" "completions" completions "${flagPrefix[@]}" "${noSpace[@]}"; then
        return 0
    fi
    if [ $((directive & shellCompDirectiveNoFileComp)) -ne 0 ]; then
        # Nothing matched and file names are not wanted: let zsh try its other matchers.
        return 1
    fi
    _arguments '*:filename:_files' "${flagPrefix[@]}"
}

# When the file is loaded through fpath, its body is the function: run it.
if [ "${funcstack[1]}" = "_@PROG@" ]; then
    _@PROG@ "$@"
fi
)ZSH";

// The condition given with "-n" does the work: it runs the program and stores the candidates in a
// global variable, which "-a" then reads. When it fails, the rule does not apply and fish
// completes file names; after an error it succeeds with an empty list, so nothing is offered. Tabs
// are left in, as fish itself splits value and description there. The text contains a parenthesis
// followed by a quote, so the raw string needs its named delimiter.
constexpr std::string_view kFish = R"FISH(# fish completion for @PROG@                               -*- shell-script -*-
#
# Load it into the running shell with:  @PROG@ completion fish | source

function __@PROG@_debug
    set -l file "$BASH_COMP_DEBUG_FILE"
    if test -n "$file"
        echo "$argv" >> $file
    end
end

# Asks the program for the candidates of the line up to the cursor: one per line, the
# directive last. The words are passed as they are, never evaluated.
function __@PROG@_perform_completion
    set -l args (commandline -opc)
    set -l lastArg (commandline -ct)
    if test (count $args) -eq 0
        return
    end
    $args[1] __complete $args[2..-1] "$lastArg" 2>/dev/null
end

# Puts the candidates into __@PROG@_comp_results. Fails when fish should complete file names
# instead.
function __@PROG@_prepare_completions
    set --erase __@PROG@_comp_results
    set -l results (__@PROG@_perform_completion)
    if test (count $results) -eq 0
        return 1
    end
    set -l directive (string replace -r '^:' '' -- $results[-1])
    if not string match -qr '^[0-9]+$' -- "$directive"
        set directive 0
    end
    __@PROG@_debug "completion directive: $directive"
    set -l comps $results[1..-2]

    if test (math "bitand($directive, 1)") -ne 0
        set -g __@PROG@_comp_results
        return 0
    end
    if test (math "bitand($directive, 8)") -ne 0; or test (math "bitand($directive, 16)") -ne 0
        return 1
    end
    set -g __@PROG@_comp_results $comps
    if test (count $comps) -eq 0; and test (math "bitand($directive, 4)") -eq 0
        return 1
    end
    return 0
end

# All completions of @PROG@ come from the program itself.
complete -c @PROG@ -e
complete -c @PROG@ -n '__@PROG@_prepare_completions' -f -a '$__@PROG@_comp_results'
)FISH";

// The words are cut at the cursor, so text after it does not influence the request. Since
// complete() returns bare values for "--out=js", the script splits off "--out=" as a prefix,
// matches against "js" and joins them again in the result. A last line that is not a directive
// counts as a candidate, with directive 0. The script sorts unless told to keep the order, and
// adds the trailing space itself unless the directive forbids it.
constexpr std::string_view kPowerShell = R"PS(# powershell completion for @PROG@                         -*- shell-script -*-
#
# Load it into the running shell with:  @PROG@ completion powershell | Out-String | Invoke-Expression

function __@PROG@_debug {
    if ($env:BASH_COMP_DEBUG_FILE) {
        "$args" | Out-File -Append -FilePath "$env:BASH_COMP_DEBUG_FILE"
    }
}

[scriptblock]${__@PROG@CompleterBlock} = {
    param(
        $WordToComplete,
        $CommandAst,
        $CursorPosition
    )

    $ShellCompDirectiveError = 1
    $ShellCompDirectiveNoSpace = 2
    $ShellCompDirectiveNoFileComp = 4
    $ShellCompDirectiveFilterFileExt = 8
    $ShellCompDirectiveFilterDirs = 16
    $ShellCompDirectiveKeepOrder = 32

    # The words of the line before the cursor; the first one is the program.
    $Words = @()
    foreach ($Element in $CommandAst.CommandElements) {
        if ($Element.Extent.StartOffset -ge $CursorPosition) { break }
        $Text = $Element.Extent.Text
        if ($Element.Extent.EndOffset -gt $CursorPosition) {
            $Text = $Text.Substring(0, $CursorPosition - $Element.Extent.StartOffset)
        }
        $Words += $Text
    }
    $Program = $Words[0]
    $Arguments = @()
    if ($Words.Count -gt 1) { $Arguments = $Words[1..($Words.Count - 1)] }

    # After a blank the word to complete is empty: pass it as an empty argument. Windows
    # PowerShell and PowerShell before 7.3 drop a plain empty string, so it is quoted there.
    $IsEqualFlag = $WordToComplete -like '--*=*'
    if ($WordToComplete -eq '' -and -not $IsEqualFlag) {
        if ($PSVersionTable.PSVersion -lt [version]'7.3.0' -or $PSNativeCommandArgumentPassing -eq 'Legacy') {
            $Arguments += '""'
        } else {
            $Arguments += ''
        }
    }
    __@PROG@_debug "Request: $Program __complete $Arguments"

    $Out = @(& $Program __complete @Arguments 2>$null)
    if ($Out.Count -eq 0) { return }

    $Directive = 0
    $Last = $Out[-1]
    if ($Last -match '^:(\d+)$') {
        $Directive = [int]$Matches[1]
        if ($Out.Count -gt 1) { $Out = $Out[0..($Out.Count - 2)] } else { $Out = @() }
    }
    __@PROG@_debug "Directive: $Directive"

    if (($Directive -band $ShellCompDirectiveError) -ne 0) {
        return
    }

    $Prefix = ''
    $Match = $WordToComplete
    if ($IsEqualFlag) {
        $Prefix = $WordToComplete.Substring(0, $WordToComplete.IndexOf('=') + 1)
        $Match = $WordToComplete.Substring($Prefix.Length)
    }

    $Candidates = @()
    foreach ($Line in $Out) {
        if ($Line -eq '') { continue }
        $Name, $Description = $Line.Split("`t", 2)
        if (-not $Description) { $Description = ' ' }
        if (-not $Name.StartsWith($Match)) { continue }
        $Candidates += [pscustomobject]@{ Name = $Name; Description = $Description }
    }

    if ((($Directive -band $ShellCompDirectiveFilterFileExt) -ne 0) -or
        (($Directive -band $ShellCompDirectiveFilterDirs) -ne 0)) {
        # Left to PowerShell's own path completion.
        return
    }

    if ($Candidates.Count -eq 0) {
        if (($Directive -band $ShellCompDirectiveNoFileComp) -ne 0) {
            # Suppress PowerShell's file name completion.
            return ''
        }
        return
    }

    if (($Directive -band $ShellCompDirectiveKeepOrder) -eq 0) {
        $Candidates = $Candidates | Sort-Object -Property Name
    }

    $Space = ' '
    if (($Directive -band $ShellCompDirectiveNoSpace) -ne 0) { $Space = '' }

    foreach ($Candidate in $Candidates) {
        $Completion = $Prefix + $Candidate.Name
        [System.Management.Automation.CompletionResult]::new(
            $Completion + $Space,
            $Candidate.Name,
            'ParameterValue',
            $Candidate.Description)
    }
}

Register-ArgumentCompleter -Native -CommandName '@PROG@' -ScriptBlock ${__@PROG@CompleterBlock}
)PS";

}  // namespace

// Only the root's name goes into the text. Commands and flags are asked for at completion time, so
// this script, like the fish and PowerShell ones, stays valid when they change.
void genZshCompletion(const Command& root, std::ostream& out) {
  out << replaceAll(std::string(kZsh), "@PROG@", root.name());
}

// Each placeholder gets the root's name, including those inside function and variable names, so
// scripts of differently named programs can be loaded in one shell.
void genFishCompletion(const Command& root, std::ostream& out) {
  out << replaceAll(std::string(kFish), "@PROG@", root.name());
}

// The name is inserted without quoting or escaping, also between the single quotes of the
// registration line, so it has to be a plain command name.
void genPowerShellCompletion(const Command& root, std::ostream& out) {
  out << replaceAll(std::string(kPowerShell), "@PROG@", root.name());
}

}  // namespace vandu::cli
