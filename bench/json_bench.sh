#!/usr/bin/env bash
# Compares the JSON writer with `jq -S .`: writing 100,000 records of 20 fields as indented JSON
# against jq re-indenting (and key-sorting) the same document. Prints both times (best of three
# runs each) and their ratio. Not a test; run it by hand:  bench/json_bench.sh [BUILD_DIR]
set -euo pipefail

root="$(cd "$(dirname "$0")/.." && pwd)"
build="${1:-$root/build-bench}"
runs=3

command -v jq >/dev/null || { echo "json_bench: jq is not installed" >&2; exit 1; }
if [ ! -f "$build/build.ninja" ] && [ ! -f "$build/Makefile" ]; then
  cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
fi
cmake --build "$build" --target bench_json >/dev/null

work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
doc="$work/records.json"

out="$("$build/bench/bench_json" "$doc" "$runs")"
line="$(head -n 1 <<<"$out")"
writer="$(sed -n 's/.*seconds=\([0-9.]*\).*/\1/p' <<<"$line")"

jq_best=""
for _ in $(seq "$runs"); do
  start=$(date +%s%N)
  jq -S . "$doc" >/dev/null
  end=$(date +%s%N)
  t=$(awk -v a="$start" -v b="$end" 'BEGIN { printf "%.4f", (b - a) / 1e9 }')
  if [ -z "$jq_best" ] || awk -v x="$t" -v y="$jq_best" 'BEGIN { exit !(x < y) }'; then jq_best="$t"; fi
done

echo "document: $line"
echo "vandu writer (indented, write to file): ${writer} s"
echo "jq -S . (re-indent the same file):      ${jq_best} s"
tail -n +2 <<<"$out"
awk -v w="$writer" -v j="$jq_best" 'BEGIN {
  r = w / j
  printf "ratio writer/jq: %.3f (%s: must stay below 2)\n", r, (r < 2 ? "ok" : "TOO SLOW")
}'
