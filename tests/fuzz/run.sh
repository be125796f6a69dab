#!/usr/bin/env bash
# The fuzz checks of CTest (tests/CMakeLists.txt):
#   run.sh build <build-dir> <generated-dir>   configure and build this project with clang
#   run.sh run <build-dir> <name> [seconds]    run fuzz_<name> over seeds/<name> and
#                                              regressions/<name> (every input there runs first),
#                                              then fuzz for a few seconds; a crash, leak, sanitizer
#                                              report, time-out or memory blow-up fails the check
# Without clang++ both skip (exit 77), saying why.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
mode=${1:?mode}
build=${2:?build folder}

if ! command -v clang++ >/dev/null 2>&1; then
  echo "clang++ is not installed: the fuzz targets are not built (test skipped)"
  exit 77
fi

case "$mode" in
  build)
    generated=${3:?generated folder}
    cmake -S "$here" -B "$build" -G Ninja -DCMAKE_CXX_COMPILER=clang++ -DVANDU_GENERATED_DIR="$generated" >/dev/null
    # Two jobs at the tests' own priority: CTest counts this check as one running test however
    # long it takes, so on a busy machine a build starved by a lower priority holds that slot
    # (and the time of the whole run) for half an hour.
    cmake --build "$build" -j "${VANDU_FUZZ_JOBS:-2}"
    ;;
  run)
    name=${3:?target name}
    seconds=${4:-5}
    exe="$build/fuzz_$name"
    [ -x "$exe" ] || { echo "$exe was not built (the Fuzz.Build check builds it)"; exit 1; }
    work=$(mktemp -d "${TMPDIR:-/tmp}/vandu-fuzz-$name.XXXXXX")
    trap 'rm -rf "$work"' EXIT
    mkdir "$work/corpus"
    dirs=("$work/corpus")
    for d in "$here/seeds/$name" "$here/regressions/$name"; do
      [ -d "$d" ] && dirs+=("$d")
    done
    cd "$work"
    ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1} UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1} \
      "$exe" -max_total_time="$seconds" -timeout=30 -error_exitcode=1 -rss_limit_mb=2048 -max_len=65536 \
      -artifact_prefix="$build/artifact-$name-" -print_final_stats=1 "${dirs[@]}"
    ;;
  *)
    echo "unknown mode $mode" >&2
    exit 2
    ;;
esac
