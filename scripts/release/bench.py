#!/usr/bin/env python3
"""Compares executables (the release and the development build): file size, start-up time of
`--help` and peak memory, each the best of N runs (default 20). Then pairs each executable's
start-up with plain programs measured in the same run, and prints the ratios (lower is better):
`vandu version` against `true` (goal: at most 3x) and `vandu --help` against `gh --version`
(goal: at most 0.3x; skipped, with a note, when gh is not installed).

    scripts/release/bench.py [--runs N] [EXECUTABLE...]

With no executable named, the release executable build-release/vandu-linux-amd64 is measured
(built by `make release`); the script says so and stops when it is not there.
"""
import argparse
import os
import shutil
import subprocess
import sys
import time

RELEASE_EXE = os.path.join("build-release", "vandu-linux-amd64")

# (vandu's arguments, the peer's command, the goal for the ratio vandu / peer)
PAIRS = [
    (["version"], ["true"], 3.0),
    (["--help"], ["gh", "--version"], 0.3),
]


def one_run(argv):
    start = time.perf_counter()
    proc = subprocess.Popen(argv, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    _, status, usage = os.wait4(proc.pid, 0)
    elapsed = time.perf_counter() - start
    code = os.waitstatus_to_exitcode(status)
    if code != 0:
        raise SystemExit(f"{' '.join(argv)} exited with {code}")
    return elapsed, usage.ru_maxrss


def best_time(argv, runs):
    return min(one_run(argv)[0] for _ in range(runs))


def release_exe():
    """The release executable, looked for from the working directory and from the repository."""
    repo = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
    for candidate in (RELEASE_EXE, os.path.join(repo, RELEASE_EXE)):
        if os.path.isfile(candidate) and os.access(candidate, os.X_OK):
            return candidate
    return None


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--runs", type=int, default=20)
    ap.add_argument("executables", nargs="*")
    args = ap.parse_args()
    executables = args.executables
    if not executables:
        exe = release_exe()
        if exe is None:
            sys.exit(f"bench.py: the release executable {RELEASE_EXE} is not built (run `make release` "
                     "first), and no executable was named")
        executables = [exe]
    elif release_exe() is None:
        print(f"note: the release executable {RELEASE_EXE} is not built (`make release`); "
              "measuring only the executables named")

    missing = [exe for exe in executables if not (os.path.isfile(exe) and os.access(exe, os.X_OK))]
    if missing:
        sys.exit(f"bench.py: no executable at {', '.join(missing)}")

    load = os.getloadavg()
    print(f"load average: {load[0]:.2f} {load[1]:.2f} {load[2]:.2f}")
    print(f"{'executable':<40} {'size':>10} {'--help (best)':>14} {'peak RSS (best)':>16}")
    for exe in executables:
        runs = [one_run([exe, "--help"]) for _ in range(args.runs)]
        size = os.path.getsize(exe)
        best = min(t for t, _ in runs)
        best_rss = min(r for _, r in runs)
        print(f"{exe:<40} {size / 1e6:>8.1f} MB {best * 1000:>11.1f} ms {best_rss / 1024:>13.1f} MB")

    # Each pairing runs the peer in the same run, so both see the same load.
    print()
    print(f"{'start-up against a plain peer (best)':<60} {'vandu':>9} {'peer':>9} {'ratio':>6} {'goal':>6}")
    for vandu_args, peer, goal in PAIRS:
        peer_path = shutil.which(peer[0])
        label_peer = " ".join(peer)
        if peer_path is None:
            print(f"{label_peer}: {peer[0]} is not installed; pairing with `vandu {' '.join(vandu_args)}` skipped")
            continue
        peer_time = best_time([peer_path] + peer[1:], args.runs)
        for exe in executables:
            t = best_time([exe] + vandu_args, args.runs)
            label = f"{os.path.basename(exe)} {' '.join(vandu_args)} / {label_peer}"
            ratio = t / peer_time
            verdict = "ok" if ratio <= goal else "over"
            print(f"{label:<60} {t * 1000:>6.2f} ms {peer_time * 1000:>6.2f} ms {ratio:>6.2f} "
                  f"{'<=' + format(goal, 'g'):>6} {verdict}")


if __name__ == "__main__":
    main()
