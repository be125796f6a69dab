#!/usr/bin/env python3
"""Registers the given scripts as UserPromptSubmit hooks of Claude Code in ~/.claude/settings.json.

Command hooks whose script no longer exists, and hooks registered under another path with the same
file name as a given script, are removed first; every given path that is not registered yet is
added as an entry of its own. Prints one summary line.
"""
import json
import os
import sys


def label(path):
    name = os.path.basename(path)
    if name.startswith("telegram-") and name.endswith("-hook.sh"):
        return "!" + name[len("telegram-"):-len("-hook.sh")]
    return name


def command_path(hook):
    """The script path of a command hook (first word starting with / or ~), else None."""
    if not isinstance(hook, dict) or hook.get("type") != "command":
        return None
    command = hook.get("command")
    if not isinstance(command, str) or not command.split():
        return None
    first = command.split()[0]
    if not first.startswith(("/", "~")):
        return None
    return first


def main(argv):
    if not argv:
        print("usage: install-hooks.py <hook-path> [<hook-path> ...]", file=sys.stderr)
        return 2
    given = list(argv)
    given_names = {os.path.basename(p) for p in given}

    path = os.path.expanduser("~/.claude/settings.json")
    os.makedirs(os.path.dirname(path), exist_ok=True)
    if not os.path.exists(path):
        with open(path, "w") as f:
            f.write("{}\n")
    with open(path) as f:
        settings = json.load(f)
    if not isinstance(settings, dict):
        raise SystemExit("settings.json is not a JSON object")

    hooks = settings.get("hooks")
    if not isinstance(hooks, dict):
        hooks = {}
        settings["hooks"] = hooks
    entries = hooks.get("UserPromptSubmit")
    if not isinstance(entries, list):
        entries = []
        hooks["UserPromptSubmit"] = entries

    removed_missing = 0
    removed_dup = 0
    kept_entries = []
    for entry in entries:
        if not isinstance(entry, dict) or not isinstance(entry.get("hooks"), list):
            kept_entries.append(entry)
            continue
        kept = []
        for hook in entry["hooks"]:
            script = command_path(hook)
            if script is not None:
                expanded = os.path.expanduser(script)
                if not os.path.exists(expanded):
                    removed_missing += 1
                    continue
                if os.path.basename(expanded) in given_names and expanded not in given and script not in given:
                    removed_dup += 1
                    continue
            kept.append(hook)
        if kept:
            entry["hooks"] = kept
            kept_entries.append(entry)
    entries[:] = kept_entries

    registered = set()
    for entry in entries:
        if isinstance(entry, dict) and isinstance(entry.get("hooks"), list):
            for hook in entry["hooks"]:
                if isinstance(hook, dict) and hook.get("type") == "command" and isinstance(hook.get("command"), str):
                    registered.add(hook["command"])

    added = []
    for script in given:
        if script in registered:
            continue
        entries.append({"hooks": [{"type": "command", "command": script}]})
        registered.add(script)
        added.append(label(script))

    tmp = path + ".tmp"
    with open(tmp, "w") as f:
        json.dump(settings, f, indent=2)
    os.replace(tmp, path)

    parts = ["added: " + (", ".join(added) if added else "(nothing new)")]
    if removed_missing:
        parts.append("removed missing: %d" % removed_missing)
    if removed_dup:
        parts.append("removed dup: %d" % removed_dup)
    print(" | ".join(parts))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
