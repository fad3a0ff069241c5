#!/bin/sh
# try.sh: builds the tool (installing what it needs when missing), rewrites
# the shipped sample and shows the header before and after.
set -eu
cd "$(dirname "$0")/.."
sh scripts/need.sh cmake ninja-build g++ gzip
cmake --workflow --preset release >/dev/null
build/release/zarvik examples/sample.var build/renamed.var GAMES "Renamed by zarvik"
echo "examples/sample.var, the first 58 bytes:"
od -A d -c -N 58 examples/sample.var
echo "build/renamed.var, the same bytes after the rewrite:"
od -A d -c -N 58 build/renamed.var
# cmp counts from 1; the offsets above count from 0.
cmp -l examples/sample.var build/renamed.var |
    awk 'NR == 1 { low = $1 } { high = $1 } END { print NR " bytes differ, at offsets " low - 1 " to " high - 1 }'
