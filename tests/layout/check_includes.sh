#!/usr/bin/env bash
# Checks the direction of dependencies between the modules under src/: nothing below the
# commands includes commands/ or cli/, base/ includes no other module, and api/ knows nothing of
# the commands or the output helpers. Prints every offending include and fails when there is one.
set -euo pipefail
src="${1:?usage: check_includes.sh <src folder>}"
cd "$src"

bad=0
report() {
  echo "$1: includes $2 ($3)"
  bad=1
}

while IFS= read -r -d '' file; do
  module="${file#./}"
  module="${module%%/*}"
  while IFS= read -r inc; do
    target="${inc%%/*}"
    case "$module" in
      commands|cli|main.cpp) ;;
      *)
        if [ "$target" = commands ] || [ "$target" = cli ]; then
          report "$file" "$inc" "only the commands and the framework may use commands/ and cli/"
        fi
        ;;
    esac
    if [ "$module" = base ] && [ -d "$target" ] && [ "$target" != base ]; then
      report "$file" "$inc" "base/ knows nothing of vandu"
    fi
    if [ "$module" = api ] && { [ "$target" = output ] || [ "$target" = gate ]; }; then
      report "$file" "$inc" "api/ knows nothing of output or the approval gate"
    fi
  done < <(sed -n 's/^[[:space:]]*#[[:space:]]*include[[:space:]]*"\([^"]*\)".*/\1/p' "$file")
done < <(find . \( -name '*.cpp' -o -name '*.hpp' \) -print0)

exit "$bad"
