// Shell completion: the scripts for bash, zsh, fish and PowerShell, and the hidden request
// command they call back into.
//
// The scripts ask the program itself for candidates: `vandu __complete <words…> <word>` (or
// `__completeNoDesc`, without descriptions) prints one candidate a line ("name" or
// "name<TAB>description"), then ":<directive>" (a CompDirective bit set), and on standard error
// "Completion ended with directive: …". The bash script is of the first generation: it carries
// the command tree and the flags of every command, and calls back only for commands with dynamic
// candidates (a validArgsFunction) and for flag values. Hidden commands are never offered.
#pragma once

#include <ostream>
#include <string>
#include <string_view>

#include "cli/command.hpp"

namespace vandu::cli {

inline constexpr std::string_view kCompRequestCmd = "__complete";
inline constexpr std::string_view kCompNoDescRequestCmd = "__completeNoDesc";

// True when the command line (without the program name) is a completion request.
bool isCompletionRequest(const Args& args);

// Adds the hidden request command to `root` when the command line asks for it (and only then,
// so it never shows anywhere else). The request command runs with hooks of its own that do
// nothing: it needs no API key, no network and no identity.
void initCompleteCmd(Command& root, const Args& args);

// The candidates for a command line: `words` are the words after the program name, the last one
// being the word under completion (empty after a blank).
Completions complete(Command& root, const Args& words);

// "ShellCompDirectiveNoFileComp", or several names joined by ", "; "ShellCompDirectiveDefault"
// for 0.
std::string directiveNames(unsigned directive);

// The scripts, generated from `root` (the program name is the root's name).
void genBashCompletion(const Command& root, std::ostream& out);  // first generation, no descriptions
void genZshCompletion(const Command& root, std::ostream& out);   // with descriptions
void genFishCompletion(const Command& root, std::ostream& out);  // with descriptions
void genPowerShellCompletion(const Command& root, std::ostream& out);  // with descriptions

}  // namespace vandu::cli
