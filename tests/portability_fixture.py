#!/usr/bin/env python3
"""Runs the portability check on one fixture (a file or a folder) and requires a failing exit status
and exactly the findings its lines are marked with: each "expected finding: NAME" (a line may hold
several) must be reported as "FILE:LINE: NAME ...", and nothing else may be.

Usage: portability_fixture.py CHECK FIXTURE
"""

import os
import re
import subprocess
import sys

MARKER = re.compile(r"expected finding: (\S+)")
FINDING = re.compile(r"^(.*):(\d+): (\S+) ")


def fixture_files(fixture):
    if os.path.isfile(fixture):
        return [fixture]
    return [os.path.join(folder, name) for folder, _, names in os.walk(fixture) for name in names]


def main(check, fixture):
    expected = []
    for path in fixture_files(fixture):
        with open(path, encoding="utf-8") as source:
            for number, line in enumerate(source, 1):
                expected += ["%s:%d: %s" % (path, number, name) for name in MARKER.findall(line)]
    if not expected:
        print("the fixture has no line marked \"expected finding: NAME\"")
        return 1
    run = subprocess.run([sys.executable, check, fixture], capture_output=True, text=True)
    print(run.stdout + run.stderr, end="")
    found = []
    for line in run.stdout.splitlines():
        m = FINDING.match(line)
        if m:
            found.append("%s:%s: %s" % m.groups())
    failures = ["exit status %d, expected 1" % run.returncode] if run.returncode != 1 else []
    failures += ["not reported: " + f for f in sorted(set(expected) - set(found))]
    failures += ["reported, not marked: " + f for f in sorted(set(found) - set(expected))]
    failures += ["reported twice: " + f for f in sorted(set(f for f in found if found.count(f) > 1))]
    for failure in failures:
        print(failure)
    print("%s: %d findings expected, %d reported, %d failures" % (fixture, len(expected), len(found), len(failures)))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main(*sys.argv[1:]))
