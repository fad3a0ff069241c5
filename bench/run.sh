#!/bin/sh
# Measures zarvik against its targets, side by side in one run, and prints
# the ratios of the median times. The yardstick is bench/yardstick.c: the
# same job with the same guarantees (two passes, an unnamed file, a flush
# to the disk, then its name) as a static C program.
#
#   bench/run.sh     (needs hyperfine and /usr/bin/time: apt-get install hyperfine time;
#                     the libc++ figure needs the libcxx preset's packages)
#
# Targets: a shell loop over 2,000 files of 8 KiB within 1.15 times the
# yardstick; a single 4 KiB run within 1.2 times it; a 256 MiB rewrite
# within 1.5 times `cat in > out` followed by `sync out`, under libstdc++
# and under libc++; the same peak memory, under 4 MiB, at 4 KiB and 256 MiB.
set -eu
root=$(cd "$(dirname "$0")/.." && pwd)
runs=${RUNS:-15}

cmake --workflow --preset release >/dev/null
zarvik=$root/build/release/zarvik
zarvik_libcxx=
if cmake --preset libcxx >/dev/null 2>&1 && cmake --build --preset libcxx --target zarvik >/dev/null 2>&1; then
    zarvik_libcxx=$root/build/libcxx/zarvik
fi
work=$(mktemp -d "${TMPDIR:-/tmp}/zarvik-bench.XXXXXX")
trap 'rm -rf "$work"' EXIT
cc -O2 -static -o "$work/yardstick" "$root/bench/yardstick.c"

cd "$work"
head -c $((256 * 1024 * 1024)) /dev/urandom >in256.var
head -c 4096 in256.var >in4k.var
mkdir files out-z out-y
i=0
while [ "$i" -lt 2000 ]; do
    head -c 8192 in256.var >"files/$i.var"
    i=$((i + 1))
done
cat in256.var files/* >/dev/null # into the page cache

median() { # file.json: the median of each command, in order, in seconds
    python3 -c 'import json, sys; print(" ".join(str(r["median"]) for r in json.load(open(sys.argv[1]))["results"]))' "$1"
}
ratio() { python3 -c "import sys; print(f'{float(sys.argv[1]) / float(sys.argv[2]):.2f}')" "$1" "$2"; }
ms() { python3 -c "import sys; print(f'{float(sys.argv[1]) * 1000:.2f} ms')" "$1"; }
loop() { echo "for f in files/*.var; do $1 \"\$f\" $2/\${f#files/} GAMES; done"; }

hyperfine -N --style none -w 1 -r "$((runs / 3 + 2))" --export-json loop.json \
    "sh -c '$(loop ./yardstick out-y)'" "sh -c '$(loop "$zarvik" out-z)'" >/dev/null
set -- $(median loop.json)
loop_y=$1 loop_z=$2

hyperfine -N --style none -w 20 -r "$((runs * 20))" --export-json small.json \
    "./yardstick in4k.var y4k.var GAMES" "$zarvik in4k.var z4k.var GAMES" \
    "./yardstick in4k.var y4k.var GAMES nosync" >/dev/null
set -- $(median small.json)
small_y=$1 small_z=$2 small_nosync=$3

big="sh -c 'cat in256.var > out-cat.var && sync out-cat.var'"
if [ -n "$zarvik_libcxx" ]; then
    hyperfine -N --style none -w 2 -r "$runs" --export-json big.json \
        "$big" "$zarvik in256.var out-z.var GAMES" "$zarvik_libcxx in256.var out-c.var GAMES" \
        "./yardstick in256.var y256.var GAMES" "./yardstick in256.var y256.var GAMES nosync" >/dev/null
    set -- $(median big.json)
    cat_time=$1 big_z=$2 big_c=$3 big_y=$4 big_nosync=$5
else
    hyperfine -N --style none -w 2 -r "$runs" --export-json big.json \
        "$big" "$zarvik in256.var out-z.var GAMES" \
        "./yardstick in256.var y256.var GAMES" "./yardstick in256.var y256.var GAMES nosync" >/dev/null
    set -- $(median big.json)
    cat_time=$1 big_z=$2 big_y=$3 big_nosync=$4 big_c=
fi

peak() { /usr/bin/time -f %M "$zarvik" "$1" peak.var GAMES 2>&1 >/dev/null | tail -1; }
rss_small=$(peak in4k.var)
rss_big=$(peak in256.var)

echo "2,000 files of 8 KiB: zarvik $(ms "$loop_z"), yardstick $(ms "$loop_y"): $(ratio "$loop_z" "$loop_y") times (target: 1.15 at most)"
echo "4 KiB: zarvik $(ms "$small_z"), yardstick $(ms "$small_y"): $(ratio "$small_z" "$small_y") times (target: 1.2 at most)"
echo "256 MiB: zarvik $(ms "$big_z"), cat and sync $(ms "$cat_time"): $(ratio "$big_z" "$cat_time") times (target: 1.5 at most)"
if [ -n "$big_c" ]; then
    echo "256 MiB under libc++: zarvik $(ms "$big_c"): $(ratio "$big_c" "$cat_time") times cat and sync (target: 1.5 at most)"
fi
echo "the flush to the disk, in the yardstick: $(ms "$small_y") against $(ms "$small_nosync") without it at 4 KiB, $(ms "$big_y") against $(ms "$big_nosync") at 256 MiB"
echo "peak resident memory: $rss_small KiB at 4 KiB, $rss_big KiB at 256 MiB (target: equal within 1 MiB, under 4 MiB)"
