#!/usr/bin/env python3
"""Lists the tests a CTest run skipped, each with the reason it gave, from CTest's JUnit file.

    scripts/skipped-tests.py BUILD_DIR/ctest-results.xml

A skipped test must say why (GoogleTest: the message of GTEST_SKIP; other tests: what they
printed before exiting with their skip code). A skip without a reason is reported as such and
makes the exit status 1, so no test is skipped silently.
"""
import sys
import xml.etree.ElementTree as ET


def reason(output: str) -> str:
    lines = [l.rstrip() for l in output.splitlines()]
    # GoogleTest: "file:line: Skipped", the message, then "[  SKIPPED ] Name".
    for i, line in enumerate(lines):
        if line.endswith(": Skipped"):
            message = []
            for l in lines[i + 1:]:
                if l.startswith("[  SKIPPED ]") or l.startswith("[       OK ]"):
                    break
                message.append(l)
            return " ".join(m for m in message if m).strip()
    text = [l for l in lines if l and not l.startswith("[") and not l.startswith("Running main()")
            and not l.startswith("Note: Google Test filter")]
    return " ".join(text[-3:]).strip()


def main() -> int:
    if len(sys.argv) != 2:
        print(__doc__.strip(), file=sys.stderr)
        return 2
    try:
        root = ET.parse(sys.argv[1]).getroot()
    except (OSError, ET.ParseError) as e:
        print(f"skipped tests: cannot read {sys.argv[1]}: {e}", file=sys.stderr)
        return 1
    silent = 0
    skipped = []
    for case in root.iter("testcase"):
        if case.find("skipped") is None:
            continue
        out = case.findtext("system-out") or ""
        why = reason(out)
        if not why:
            silent += 1
            why = "(skipped without saying why)"
        skipped.append((case.get("name"), why))
    if skipped:
        print(f"\n{len(skipped)} test(s) skipped:")
        for name, why in skipped:
            print(f"  {name}: {why}")
    if silent:
        print(f"{silent} test(s) skipped without saying why: give GTEST_SKIP() a reason", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
