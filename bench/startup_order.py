#!/usr/bin/env python3
"""Makes cmake/startup-order.txt again: the functions and the data that a
small run of zarvik touches, in the order in which it first touches them.
Linked in that order (lld's --symbol-ordering-file), what start-up needs
lies in a few pages at the front of each section instead of across the
whole executable, and a run takes that many fewer page faults.

usage: bench/startup_order.py BINARY...

Each BINARY is a zarvik built with its symbols (any build: the order is
made of names, not addresses), for example build/release/zarvik and
build/bench-libcxx/zarvik; the order of the first comes first, and each
adds the names the others lack, so that one file serves both standard
libraries. Each is run twice on a file of 4 KiB, once writing a new
output and once replacing it, as a loop run a second time does.

The code is followed natively, one instruction at a time (ptrace, on
x86-64 Linux), because the run must take the paths that it takes outside
any tool: the C library picks its string functions by the processor, and
sets up the system's own call page, which valgrind does not give. The
data are found with valgrind's lackey tool, where it is installed; without
it the order lists code only. Needs nm and readelf too.

Run it again after a change that moves start-up work from one function to
another: a stale order only costs speed, never correctness, as names that
are missing are skipped.
"""
import bisect
import ctypes
import os
import subprocess
import sys
import tempfile

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
ORDER = os.path.join(ROOT, "cmake", "startup-order.txt")
RUNS = ("new", "replacing")

PTRACE_TRACEME, PTRACE_GETREGS, PTRACE_SINGLESTEP = 0, 12, 9
RIP = 16  # in struct user_regs_struct on x86-64


def symbols(binary):
    """(start, end, name, is_code) of each defined symbol with a place in
    memory, sorted by address."""
    out = subprocess.run(["nm", "-S", "--defined-only", binary], check=True, capture_output=True,
                         text=True).stdout
    found = []
    for line in out.splitlines():
        fields = line.split()
        # Functions and objects, weak ones too (the instances of templates).
        if len(fields) != 4 or fields[2].lower() not in "tdbrwv":
            continue
        start, size = int(fields[0], 16), int(fields[1], 16)
        if size > 0:
            found.append((start, start + size, fields[3], fields[2].lower() in "tw"))
    found.sort()
    return found


def entry_point(binary):
    out = subprocess.run(["readelf", "-h", binary], check=True, capture_output=True, text=True).stdout
    for line in out.splitlines():
        if "Entry point address" in line:
            return int(line.split()[-1], 16)
    sys.exit(f"startup_order.py: no entry point in {binary}")


def sample(work):
    with open(os.path.join(work, "in.var"), "wb") as f:
        f.write(bytes(range(256)) * 16)


def native_code(binary):
    """The address of every instruction that the runs execute in the
    executable itself, in order, relative to where it was loaded."""
    libc = ctypes.CDLL(None, use_errno=True)
    libc.ptrace.restype = ctypes.c_long
    libc.ptrace.argtypes = [ctypes.c_long, ctypes.c_int, ctypes.c_void_p, ctypes.c_void_p]
    regs = (ctypes.c_ulonglong * 27)()
    addresses = []
    with tempfile.TemporaryDirectory() as work:
        sample(work)
        for _ in RUNS:
            pid = os.fork()
            if pid == 0:
                os.chdir(work)
                devnull = os.open(os.devnull, os.O_RDWR)
                os.dup2(devnull, 1)
                libc.ptrace(PTRACE_TRACEME, 0, None, None)
                os.execv(binary, [binary, "in.var", "out.var", "GAMES"])
            os.waitpid(pid, 0)  # stopped at the start of the new program
            real = os.path.realpath(binary)
            with open(f"/proc/{pid}/maps") as f:
                mapped = [line.split() for line in f]
            base = min(int(m[0].split("-")[0], 16) for m in mapped if m[-1] == real)
            end = max(int(m[0].split("-")[1], 16) for m in mapped if m[-1] == real)
            while True:
                if libc.ptrace(PTRACE_GETREGS, pid, None, ctypes.byref(regs)) == 0:
                    rip = regs[RIP]
                    if base <= rip < end:
                        addresses.append(rip - base)
                libc.ptrace(PTRACE_SINGLESTEP, pid, None, None)
                _, status = os.waitpid(pid, 0)
                if os.WIFEXITED(status) or os.WIFSIGNALED(status):
                    break
            if not os.WIFEXITED(status) or os.WEXITSTATUS(status) != 0:
                sys.exit(f"startup_order.py: {binary} failed under the tracer ({status})")
    return addresses


def valgrind_data(binary):
    """The addresses that the runs read and write, in order, relative to
    the executable's own addresses; none where valgrind is missing."""
    if subprocess.run(["sh", "-c", "command -v valgrind"], capture_output=True).returncode != 0:
        print("startup_order.py: no valgrind here, so the order lists code only")
        return []
    addresses = []
    with tempfile.TemporaryDirectory() as work:
        sample(work)
        for run in RUNS:
            log = os.path.join(work, f"trace-{run}")
            subprocess.run(["valgrind", "--tool=lackey", "--trace-mem=yes", f"--log-file={log}", binary,
                            "in.var", "out.var", "GAMES"], cwd=work, check=True, stdout=subprocess.DEVNULL)
            first, touched = None, []
            with open(log) as f:
                for line in f:
                    kind, _, rest = line.strip().partition(" ")
                    if kind not in ("I", "L", "S", "M"):
                        continue
                    address = int(rest.strip().split(",")[0], 16)
                    if first is None:
                        first = address
                    if kind != "I":
                        touched.append(address)
            # The first instruction is the entry point: that gives where
            # valgrind loaded a position-independent executable.
            base = first - entry_point(binary)
            addresses += [a - base for a in touched]
    return addresses


def names_touched(table, addresses, code):
    starts = [s[0] for s in table]
    seen, names = set(), []
    for address in addresses:
        i = bisect.bisect_right(starts, address) - 1
        if i < 0 or address >= table[i][1] or table[i][3] != code:
            continue
        name = table[i][2]
        if name not in seen:
            seen.add(name)
            names.append(name)
    return names


def order_of(binary):
    table = symbols(binary)
    return names_touched(table, native_code(binary), True) + names_touched(table, valgrind_data(binary), False)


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
