#!/bin/sh
# test.sh: builds everything with warnings on and runs every test,
# installing what they need when missing; then names each test that was
# skipped, with its reason.
set -eu
cd "$(dirname "$0")/.."
sh scripts/need.sh cmake ninja-build g++ libgtest-dev gzip groff-base mandoc file binutils git python3 \
    build-essential dpkg-dev debhelper lintian devscripts strace
status=0
cmake --workflow --preset dev || status=$?
# The test preset writes what each test printed (CMakePresets.json); a
# skipped test's reason is its first line that is not the test runner's own.
results=build/dev/test-results.xml
if [ -f "$results" ]; then
    python3 - "$results" <<'PY'
import sys
import xml.etree.ElementTree as tree

for case in tree.parse(sys.argv[1]).getroot().iter("testcase"):
    if case.get("status") != "notrun":
        continue
    lines = [line.strip() for line in (case.findtext("system-out") or "").splitlines()]
    reasons = [line for line in lines if line and not line.startswith(("[", "Running main()", "Note:"))
               and not line.endswith(": Skipped")]
    print(f"skipped {case.get('name')}: {reasons[0] if reasons else 'no reason given'}")
PY
fi
exit "$status"
