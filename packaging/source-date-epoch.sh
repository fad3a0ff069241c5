#!/bin/sh
# Prints the time that every release file carries: SOURCE_DATE_EPOCH when
# the caller sets it, else the last commit's time where the checkout has
# its history, else the time recorded in the source release it came from.
set -eu
root=$(cd "$(dirname "$0")/.." && pwd)
if [ -n "${SOURCE_DATE_EPOCH:-}" ]; then
    echo "$SOURCE_DATE_EPOCH"
elif [ -e "$root/.git" ] && command -v git >/dev/null && git -C "$root" log -1 --format=%ct >/dev/null 2>&1; then
    git -C "$root" log -1 --format=%ct
elif [ -f "$root/SOURCE_DATE_EPOCH" ]; then
    cat "$root/SOURCE_DATE_EPOCH"
else
    echo "no SOURCE_DATE_EPOCH, no history and no SOURCE_DATE_EPOCH file: cannot date the release" >&2
    exit 1
fi
