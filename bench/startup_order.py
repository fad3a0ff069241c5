#!/usr/bin/env python3
"""Makes cmake/startup-order.txt again: the functions and the data that a
small run of zarvik touches, in the order in which it first touches them.
Linked in that order (lld's --symbol-ordering-file), what start-up needs
lies in a few pages at the front of each section instead of across the
whole executable, and a run takes that many fewer page faults.

usage: bench/startup_order.py BINARY...

Each BINARY is a zarvik built with its symbols (any build: the order is
made of names, not addresses), for example build/release/zarvik and
build/libcxx/zarvik; the order of the first comes first, and each adds
the names the others lack, so that one file serves both standard
libraries. Needs valgrind (its lackey tool traces every instruction and
access) and nm. Run it again after a change that moves start-up work
from one function to another; a stale order only costs speed, never
correctness, as names that are missing are skipped.
"""
import bisect
import os
import subprocess
import sys
import tempfile

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
ORDER = os.path.join(ROOT, "cmake", "startup-order.txt")


def symbols(binary):
    """(start, end, name) of each defined symbol with a place in memory."""
    out = subprocess.run(["nm", "-S", "--defined-only", binary], check=True, capture_output=True,
                         text=True).stdout
    found = []
    for line in out.splitlines():
        fields = line.split()
        if len(fields) != 4 or fields[2].lower() not in "tdbr":
            continue
        start, size = int(fields[0], 16), int(fields[1], 16)
        if size > 0:
            found.append((start, start + size, fields[3]))
    found.sort()
    return found


def entry_point(binary):
    out = subprocess.run(["readelf", "-h", binary], check=True, capture_output=True, text=True).stdout
    for line in out.splitlines():
        if "Entry point address" in line:
            return int(line.split()[-1], 16)
    sys.exit(f"startup_order.py: no entry point in {binary}")


def trace(binary):
    """Addresses that runs of 4 KiB touch, in the order of first use,
    relative to the executable's own addresses: one that writes a new
    output, then one that replaces it, as a loop run a second time does."""
    addresses = []
    with tempfile.TemporaryDirectory() as work:
        with open(os.path.join(work, "in.var"), "wb") as f:
            f.write(bytes(range(256)) * 16)
        for run in ("new", "replacing"):
            log = os.path.join(work, f"trace-{run}")
            subprocess.run(["valgrind", "--tool=lackey", "--trace-mem=yes", f"--log-file={log}", binary,
                            "in.var", "out.var", "GAMES"], cwd=work, check=True, stdout=subprocess.DEVNULL)
            touched = []
            with open(log) as f:
                for line in f:
                    if line.startswith("=="):
                        continue
                    kind, _, rest = line.strip().partition(" ")
                    if kind in ("I", "L", "S", "M"):
                        touched.append(int(rest.strip().split(",")[0], 16))
            # The first instruction is the entry point: that gives where
            # valgrind loaded a position-independent executable.
            base = touched[0] - entry_point(binary)
            addresses += [a - base for a in touched]
    return addresses


def order_of(binary):
    table = symbols(binary)
    starts = [s[0] for s in table]
    seen, names = set(), []
    for address in trace(binary):
        i = bisect.bisect_right(starts, address) - 1
        if i < 0 or address >= table[i][1]:
            continue
        name = table[i][2]
        if name not in seen:
            seen.add(name)
            names.append(name)
    return names


def main():
    if len(sys.argv) < 2:
        sys.exit(__doc__)
    seen, names = set(), []
    for binary in (os.path.abspath(b) for b in sys.argv[1:]):
        for name in order_of(binary):
            if name not in seen:
                seen.add(name)
                names.append(name)
    with open(ORDER, "w") as f:
        f.write("# What a small run touches, in the order it first touches it; made by\n"
                "# bench/startup_order.py, never by hand.\n")
        f.writelines(name + "\n" for name in names)
    print(f"{ORDER}: {len(names)} symbols")


if __name__ == "__main__":
    main()
