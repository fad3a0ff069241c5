#!/bin/sh
# Measures zarvik against its speed and memory targets, side by side in one
# run, and prints the ratios of the median times.
#
#   bench/run.sh            (needs hyperfine and /usr/bin/time: apt-get install hyperfine time)
#
# Targets: a 256 MiB rewrite within 2 times `cat in > out`; at least 8 times
# faster than a plain fgetc/fputc loop on 64 MiB; a 4 KiB rewrite no slower
# than `cp`; the same peak memory, under 8 MiB, at 4 KiB and at 256 MiB.
set -eu
root=$(cd "$(dirname "$0")/.." && pwd)
runs=${RUNS:-15}

cmake --workflow --preset release >/dev/null
zarvik=$root/build/release/zarvik
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cc -O2 -o "$work/plain_loop" "$root/bench/plain_loop.c"

cd "$work"
head -c $((256 * 1024 * 1024)) /dev/urandom >in256.var
head -c $((64 * 1024 * 1024)) in256.var >in64.var
head -c 4096 in256.var >in4k.var
cat in256.var in64.var in4k.var >/dev/null # into the page cache

median() { # file.json: the median of each command, in order, in seconds
    python3 -c 'import json, sys; print(" ".join(str(r["median"]) for r in json.load(open(sys.argv[1]))["results"]))' "$1"
}
ratio() { python3 -c "import sys; print(f'{float(sys.argv[1]) / float(sys.argv[2]):.2f}')" "$1" "$2"; }
ms() { python3 -c "import sys; print(f'{float(sys.argv[1]) * 1000:.1f} ms')" "$1"; }

hyperfine -N --style none -w 3 -r "$runs" --export-json big.json \
    "sh -c 'cat in256.var > out-cat.var'" "$zarvik in256.var out-z.var GAMES" >/dev/null
set -- $(median big.json)
cat_time=$1 big_time=$2

hyperfine -N --style none -w 2 -r "$((runs / 3 + 2))" --export-json loop.json \
    "./plain_loop in64.var out-loop.var GAMES" "$zarvik in64.var out-z.var GAMES" >/dev/null
set -- $(median loop.json)
loop_time=$1 loop_z_time=$2

hyperfine -N --style none -w 20 -r "$((runs * 20))" --export-json small.json \
    "cp in4k.var out-cp.var" "$zarvik in4k.var out-z.var GAMES" >/dev/null
set -- $(median small.json)
cp_time=$1 small_time=$2

peak() { /usr/bin/time -f %M "$zarvik" "$1" out-z.var GAMES 2>&1 >/dev/null | tail -1; }
rss_small=$(peak in4k.var)
rss_big=$(peak in256.var)

echo "256 MiB: zarvik $(ms "$big_time"), cat $(ms "$cat_time"): $(ratio "$big_time" "$cat_time") times cat (target: 2 at most)"
echo "64 MiB: plain loop $(ms "$loop_time"), zarvik $(ms "$loop_z_time"): $(ratio "$loop_time" "$loop_z_time") times faster (target: 8 at least)"
echo "4 KiB: zarvik $(ms "$small_time"), cp $(ms "$cp_time"): $(ratio "$small_time" "$cp_time") times cp (target: 1 at most)"
echo "peak resident memory: $rss_small KiB at 4 KiB, $rss_big KiB at 256 MiB (target: equal within 1 MiB, under 8 MiB)"
