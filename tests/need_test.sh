#!/bin/sh
# need_test.sh SOURCE_DIR: scripts/need.sh, run by a user who is not root on
# a system without sudo, for a package that is not installed, names it and
# the command to run as root, installs nothing and exits 1. As root it runs
# as nobody; either way sudo is kept out of the PATH it sees.
set -eu
need="$1/scripts/need.sh"
command -v dpkg-query >/dev/null || { echo "skipped: no dpkg-query here"; exit 77; }
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
# A PATH of the commands that need.sh uses, and none other.
mkdir "$work/bin"
for tool in sh dpkg-query grep id apt-get cat; do
    path=$(command -v $tool) || { echo "skipped: no $tool here"; exit 77; }
    ln -s "$path" "$work/bin/$tool"
done
cp "$need" "$work/need.sh"
chmod -R go+rX "$work"
as_user=
if [ "$(id -u)" -eq 0 ]; then
    command -v setpriv >/dev/null || { echo "skipped: no setpriv here to run as nobody"; exit 77; }
    as_user="setpriv --reuid=nobody --regid=$(id -g nobody) --clear-groups"
    $as_user test -x "$work/bin" || { echo "skipped: nobody cannot enter $work"; exit 77; }
fi
# A name that no archive holds, so that it is missing everywhere.
status=0
$as_user env -i PATH="$work/bin" "$work/bin/sh" "$work/need.sh" zarvik-no-such-package </dev/null >"$work/out" 2>&1 ||
    status=$?
[ "$status" -eq 1 ] || { echo "exit status $status, not 1:"; cat "$work/out"; exit 1; }
grep -q '^missing: zarvik-no-such-package$' "$work/out" || { echo "the missing package is not named:"; cat "$work/out"; exit 1; }
grep -qx '    apt-get update && apt-get install --no-install-recommends zarvik-no-such-package' "$work/out" || {
    echo "no command to run as root:"; cat "$work/out"; exit 1
}
! grep -q installing "$work/out" || { echo "it tried to install:"; cat "$work/out"; exit 1; }
echo "need.sh names what is missing and the command for root"
