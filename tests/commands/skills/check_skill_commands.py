#!/usr/bin/env python3
"""Checks that every `vandu ...` command line in skill texts names a real command and, for
commands that have flags of their own, only flags that command has.

Usage: check_skill_commands.py HELP_JSON ROOT_HELP FILE...
       check_skill_commands.py --list FILE...

HELP_JSON is the output of `vandu help-json`, ROOT_HELP that of `vandu --help` (for the global
flags every command takes). Command lines are read from fenced code blocks and inline code spans of
Markdown files, and from whole shell scripts. A command without flags of its own in help-json is
either not built yet or takes none: its flags are listed as unchecked, not as faults.
Exit status 1 with one line per fault; 0 otherwise.

With --list, prints every command line found as one JSON object per line, {"file", "line",
"args"}: the words after `vandu` up to the first shell operator, a placeholder such as <name>
replaced by a sample word, so that the line can be run.
"""
import json
import re
import shlex
import sys


def load_commands(help_json):
    doc = json.load(open(help_json))
    commands = {}
    for c in doc["commands"]:
        flags = set()
        for f in c.get("flags") or []:
            flags.add(f["name"])
            if f.get("shorthand"):
                flags.add(f["shorthand"])
        commands[c["name"]] = flags
        for alias in c.get("aliases") or []:
            commands[alias] = flags
    prefixes = set()
    for name in commands:
        words = name.split()
        for i in range(1, len(words)):
            prefixes.add(" ".join(words[:i]))
    return commands, prefixes


def global_flags(root_help):
    flags = {"--help", "-h"}
    for line in open(root_help):
        m = re.match(r"^\s+(?:(-[A-Za-z]), )?(--[a-z0-9-]+)", line)
        if m:
            flags.add(m.group(2))
            if m.group(1):
                flags.add(m.group(1))
    return flags


def code_texts(path, text):
    """The code of a file: whole shell scripts, else fenced blocks and inline spans."""
    if path.endswith(".sh"):
        return [text]
    out, fence = [], None
    for line in text.split("\n"):
        if line.strip().startswith("```"):
            if fence is None:
                fence = []
            else:
                out.append("\n".join(fence))
                fence = None
            continue
        if fence is not None:
            fence.append(line)
        else:
            out.extend(m.group(1) for m in re.finditer(r"`([^`]+)`", line))
    return out


def command_lines(code):
    code = code.replace("\\\n", " ")
    for line in code.split("\n"):
        for m in re.finditer(r"(?:^|(?<=[\s(\"'=/]))vandu\s+(\S.*)$", line):
            yield m.group(1)


def tokens(rest):
    # Placeholders such as <name> and a trailing comment are no shell syntax here.
    rest = re.sub(r"<[^<>\s]+>", "PLACEHOLDER", rest)
    rest = re.sub(r"\s#.*$", "", rest)
    lex = shlex.shlex(rest, posix=True, punctuation_chars=True)
    lex.whitespace_split = True
    lex.commenters = ""
    try:
        return list(lex)
    except ValueError:  # an unbalanced quote: the line is cut in prose
        return rest.split()


def list_lines(paths):
    seen = set()
    for path in paths:
        text = open(path, encoding="utf-8").read()
        for code in code_texts(path, text):
            for rest in command_lines(code):
                words = []
                for w in tokens(rest):
                    if re.match(r"^[;&|()<>]+$", w):
                        break
                    words.append(w.replace("PLACEHOLDER", "sample"))
                if not words or words[0].startswith("-") or words[0] in ("sample", "…", "..."):
                    continue
                key = (path, tuple(words))
                if key in seen:
                    continue
                seen.add(key)
                print(json.dumps({"file": path, "line": "vandu " + rest, "args": words}, ensure_ascii=False))
    return 0


def main():
    if sys.argv[1] == "--list":
        return list_lines(sys.argv[2:])
    commands, prefixes = load_commands(sys.argv[1])
    globals_ = global_flags(sys.argv[2])
    faults, unchecked, seen = [], set(), 0
    for path in sys.argv[3:]:
        text = open(path, encoding="utf-8").read()
        for code in code_texts(path, text):
            for rest in command_lines(code):
                words = tokens(rest)
                if not words or words[0].startswith("-") or words[0] in ("PLACEHOLDER", "…", "..."):
                    continue  # `vandu --help`, `vandu <command>`: no command named
                path_words, i = [], 0
                while i < len(words) and " ".join(path_words + [words[i]]) in commands.keys() | prefixes:
                    path_words.append(words[i])
                    i += 1
                name = " ".join(path_words)
                if not path_words:
                    faults.append(f"{path}: unknown command `vandu {words[0]}` in: vandu {rest}")
                    continue
                seen += 1
                if name in prefixes:
                    # A group named alone is fine; a group with more words names a missing child.
                    if i < len(words) and re.match(r"^[a-z][a-z-]*$", words[i]):
                        faults.append(f"{path}: unknown command `vandu {name} {words[i]}` in: vandu {rest}")
                    continue
                own = commands[name]
                for w in words[i:]:
                    if re.match(r"^[;&|()<>]+$", w):
                        break
                    flag = w.split("=", 1)[0]
                    if not re.match(r"^(--[a-z0-9][a-z0-9-]*|-[A-Za-z])$", flag) or flag in globals_:
                        continue
                    if not own:
                        unchecked.add(f"vandu {name} {flag}")
                    elif flag not in own:
                        faults.append(f"{path}: `vandu {name}` has no flag {flag} in: vandu {rest}")
    for u in sorted(unchecked):
        print(f"unchecked (no flags of its own yet): {u}")
    for f in faults:
        print(f"FAULT {f}")
    print(f"{seen} command line(s) checked")
    return 1 if faults or seen == 0 else 0


if __name__ == "__main__":
    sys.exit(main())
