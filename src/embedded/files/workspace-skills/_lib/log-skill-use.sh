#!/usr/bin/env bash
# Records that a workspace skill was used: one line "<UTC time>Z <skill> invoked" appended to
# /tmp/skill-usage.log. Usage: log-skill-use.sh <skill-name>. Never fails the caller.
name="${1:-unknown}"
{ printf '%s %s invoked\n' "$(date -u +%Y-%m-%dT%H:%M:%SZ)" "$name" >> /tmp/skill-usage.log; } 2>/dev/null || true
exit 0
