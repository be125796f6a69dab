#!/usr/bin/env python3
"""Compares executables (the release and the development build): file size, start-up time of
`--help` and peak memory, each the best of N runs (default 20).

    scripts/release/bench.py [--runs N] EXECUTABLE...
"""
import argparse
import os
import subprocess
import time


def one_run(exe):
    start = time.perf_counter()
    proc = subprocess.Popen([exe, "--help"], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    _, status, usage = os.wait4(proc.pid, 0)
    elapsed = time.perf_counter() - start
    proc.returncode = os.waitstatus_to_exitcode(status)
    if proc.returncode != 0:
        raise SystemExit(f"{exe} --help exited with {proc.returncode}")
    return elapsed, usage.ru_maxrss


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--runs", type=int, default=20)
    ap.add_argument("executables", nargs="+")
    args = ap.parse_args()
    print(f"{'executable':<40} {'size':>10} {'--help (best)':>14} {'peak RSS (best)':>16}")
    for exe in args.executables:
        runs = [one_run(exe) for _ in range(args.runs)]
        size = os.path.getsize(exe)
        best_time = min(t for t, _ in runs)
        best_rss = min(r for _, r in runs)
        print(f"{exe:<40} {size / 1e6:>8.1f} MB {best_time * 1000:>11.1f} ms {best_rss / 1024:>13.1f} MB")


if __name__ == "__main__":
    main()
