#!/bin/sh
# test.sh: builds everything with warnings on and runs every test,
# installing what they need when missing.
set -eu
cd "$(dirname "$0")/.."
sh scripts/need.sh cmake ninja-build g++ libgtest-dev gzip groff-base dpkg-dev lintian file binutils git python3 strace
cmake --workflow --preset dev
