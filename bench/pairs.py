#!/usr/bin/env python3
"""Times commands as whole processes, in turn, so that a machine whose
speed drifts during the measurement shifts them all alike. Each round runs
every command once, in an order shuffled afresh for the round (from a fixed
seed): a process leaves work behind it for the system (freeing its memory,
writing its files back), which slows the next one, and in a fixed order the
same command would always pay for the same neighbour.

usage: pairs.py RUNS WARMUP BASELINE OTHER...

Each command is one string, split as a shell splits words and run without
a shell. Prints, on one line: the baseline's median seconds, then for each
other command its median seconds and the median of its run-by-run ratios
to the baseline.
"""
import os
import random
import shlex
import shutil
import statistics
import sys
import time


def run_once(argv):
    program = argv[0] if "/" in argv[0] else shutil.which(argv[0])
    actions = [(os.POSIX_SPAWN_OPEN, 0, "/dev/null", os.O_RDONLY, 0),
               (os.POSIX_SPAWN_OPEN, 1, "/dev/null", os.O_WRONLY, 0)]
    start = time.perf_counter()
    pid = os.posix_spawn(program, argv, os.environ, file_actions=actions)
    _, status = os.waitpid(pid, 0)
    elapsed = time.perf_counter() - start
    if status != 0:
        sys.exit(f"pairs.py: {' '.join(argv)} failed ({status})")
    return elapsed


def main():
    runs, warmup = int(sys.argv[1]), int(sys.argv[2])
    commands = [shlex.split(c) for c in sys.argv[3:]]
    times = [[] for _ in commands]
    order = list(range(len(commands)))
    shuffle = random.Random(24).shuffle
    for round_number in range(warmup + runs):
        shuffle(order)
        for i in order:
            elapsed = run_once(commands[i])
            if round_number >= warmup:
                times[i].append(elapsed)
    fields = [f"{statistics.median(times[0]):.6f}"]
    for other in times[1:]:
        ratios = [o / b for o, b in zip(other, times[0])]
        fields += [f"{statistics.median(other):.6f}", f"{statistics.median(ratios):.3f}"]
    print(" ".join(fields))


if __name__ == "__main__":
    main()
