#!/bin/sh
# Measures zarvik against its targets, side by side in one run: the
# commands of each case take turns, and each ratio is the median of the
# run-by-run ratios (bench/pairs.py). The yardstick is bench/yardstick.c:
# the same job with the same guarantees (two passes, an unnamed file, a
# flush to the disk, then its name) as a static C program.
#
#   bench/run.sh     (needs a C compiler, Python 3 and /usr/bin/time: apt-get
#                     install gcc python3 time; the libc++ figure needs the
#                     libcxx preset's packages)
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
pairs="python3 $root/bench/pairs.py"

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

ms() { python3 -c "import sys; print(f'{float(sys.argv[1]) * 1000:.2f} ms')" "$1"; }
loop() { echo "for f in files/*.var; do $1 \"\$f\" $2/\${f#files/} GAMES; done"; }

set -- $($pairs "$((runs / 3 + 2))" 1 "sh -c '$(loop ./yardstick out-y)'" "sh -c '$(loop "$zarvik" out-z)'")
loop_y=$1 loop_z=$2 loop_ratio=$3

set -- $($pairs "$((runs * 20))" 20 "./yardstick in4k.var y4k.var GAMES" "$zarvik in4k.var z4k.var GAMES" \
    "./yardstick in4k.var y4k.var GAMES nosync")
small_y=$1 small_z=$2 small_ratio=$3 small_nosync=$4

big="sh -c 'cat in256.var > out-cat.var && sync out-cat.var'"
big_c=
if [ -n "$zarvik_libcxx" ]; then
    set -- $($pairs "$runs" 2 "$big" "$zarvik in256.var out-z.var GAMES" "$zarvik_libcxx in256.var out-c.var GAMES")
    cat_time=$1 big_z=$2 big_ratio=$3 big_c=$4 big_c_ratio=$5
else
    set -- $($pairs "$runs" 2 "$big" "$zarvik in256.var out-z.var GAMES")
    cat_time=$1 big_z=$2 big_ratio=$3
fi

set -- $($pairs "$runs" 1 "./yardstick in256.var y256.var GAMES nosync" "./yardstick in256.var y256.var GAMES")
big_nosync=$1 big_y=$2

# GNU time forks from a small process of its own, so its figure is the tool's.
peak() { /usr/bin/time -f %M "$zarvik" "$1" peak.var GAMES 2>&1 >/dev/null | tail -1; }
rss_small=$(peak in4k.var)
rss_big=$(peak in256.var)

echo "2,000 files of 8 KiB: zarvik $(ms "$loop_z"), yardstick $(ms "$loop_y"): $loop_ratio times (target: 1.15 at most)"
echo "4 KiB: zarvik $(ms "$small_z"), yardstick $(ms "$small_y"): $small_ratio times (target: 1.2 at most)"
echo "256 MiB: zarvik $(ms "$big_z"), cat and sync $(ms "$cat_time"): $big_ratio times (target: 1.5 at most)"
if [ -n "$big_c" ]; then
    echo "256 MiB under libc++: zarvik $(ms "$big_c"): $big_c_ratio times cat and sync (target: 1.5 at most)"
fi
echo "the flush to the disk, in the yardstick: $(ms "$small_y") against $(ms "$small_nosync") without it at 4 KiB, $(ms "$big_y") against $(ms "$big_nosync") at 256 MiB"
echo "peak resident memory: $rss_small KiB at 4 KiB, $rss_big KiB at 256 MiB (target: equal within 1 MiB, under 4 MiB)"
