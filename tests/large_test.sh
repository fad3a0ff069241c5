#!/bin/sh
# large_test.sh ZARVIK WORK_DIR: rewrites a sparse input just over 2 GiB,
# which a 32-bit byte count would cut short, and checks the output's length
# and its marked head and tail. Skips (77) where the disk has no room.
set -eu
zarvik=$1
work=$2/large-test
size=$((2 * 1024 * 1024 * 1024 + 4099))

rm -rf "$work"
mkdir -p "$work"
trap 'rm -rf "$work"' EXIT
cd "$work"

free_kib=$(df -Pk . | awk 'NR == 2 { print $4 }')
if [ "$free_kib" -lt $((3 * 1024 * 1024)) ]; then
    echo "skipped: a 2 GiB output needs 3 GiB free here, and $free_kib KiB are"
    exit 77
fi

dd if=/dev/null of=in.var bs=1 seek="$size" status=none
printf 'HEAD-MARK!oldfoldr%-40s' 'the old description' | dd of=in.var conv=notrunc status=none
printf 'TAIL-MARK' | dd of=in.var bs=1 seek=$((size - 9)) conv=notrunc status=none

"$zarvik" in.var out.var GAMES

actual=$(wc -c <out.var)
[ "$actual" -eq "$size" ] || { echo "output is $actual bytes, expected $size"; exit 1; }
head -c 58 out.var >head.bin
printf 'HEAD-MARK!GAMES\000\000\000%-40s' 'the old description' >expected.bin
cmp head.bin expected.bin || { echo "header: $(od -c head.bin)"; exit 1; }
[ "$(tail -c 9 out.var)" = TAIL-MARK ] || { echo "the tail mark is missing"; exit 1; }
echo "rewrote $size bytes"
