#!/bin/sh
# release_test.sh SOURCE_DIR: builds every release file twice and requires
# the two SHA256SUMS to be equal. The first build is a clone with its
# history, built by this user under the file-creation mask 022; the second
# is the first one's source release, unpacked at another path a second
# later, which has no history and dates itself from the file it carries,
# built under the mask 077 by another user where this one is root: nobody,
# whom the system has, so that the test adds no user to the machine; only
# where CI asks for changes to the machine (ZARVIK_TEST_MACHINE=1) and there
# is no nobody is one added with useradd, and removed again.
set -eu
source=$1
for tool in git gzip tar sha256sum; do
    command -v $tool >/dev/null || { echo "skipped: no $tool here"; exit 77; }
done
[ -e "$source/.git" ] || { echo "skipped: $source has no history to clone"; exit 77; }

builder=
made_user=
work=
second_work=
# Whatever ends the test, what it made goes: its folders, and the user it
# added to the system.
cleanup() {
    rm -rf "$work" "$second_work"
    if [ -n "$made_user" ]; then
        userdel "$made_user" || echo "could not remove the user $made_user" >&2
    fi
}
trap cleanup EXIT
trap 'exit 1' HUP INT TERM
if [ "$(id -u)" -eq 0 ]; then
    command -v setpriv >/dev/null || { echo "skipped: no setpriv here to build as another user"; exit 77; }
    if id -u nobody >/dev/null 2>&1; then
        builder=nobody
    else
        [ "${ZARVIK_TEST_MACHINE:-}" = 1 ] ||
            { echo "skipped: no unprivileged user to build as (ZARVIK_TEST_MACHINE=1 lets the test add one)"; exit 77; }
        command -v useradd >/dev/null && command -v userdel >/dev/null ||
            { echo "skipped: no user to build as, and no useradd and userdel to make one"; exit 77; }
        builder=zarvik-builder
        id -u "$builder" >/dev/null 2>&1 && { echo "skipped: $builder is another run's"; exit 77; }
        useradd --system --no-create-home --home-dir /nonexistent --shell /usr/sbin/nologin "$builder"
        made_user=$builder
    fi
fi

work=$(mktemp -d)
second_work=$(mktemp -d)
git clone -q "$source" "$work/first"
(cd "$work/first" && umask 022 && sh packaging/release.sh >/dev/null)
first="$work/first/build/release-files"

sleep 1
# The second user owns its folder and a home of its own; nothing of the
# first build's folder is open to it but the source release, copied over.
mkdir -p "$second_work/home" "$second_work/a longer path/to the second"
cp "$first"/zarvik-*.tar.gz "$second_work/"
if [ -n "$builder" ]; then
    chown -R "$builder:" "$second_work"
    setpriv --reuid="$builder" --regid="$(id -g "$builder")" --init-groups test -x "$second_work" ||
        { echo "skipped: $builder cannot enter $second_work"; exit 77; }
fi
as_second() {
    script="export HOME=\"\$1/home\" && umask 077 && cd \"\$1\" && $1"
    if [ -n "$builder" ]; then
        setpriv --reuid="$builder" --regid="$(id -g "$builder")" --init-groups --reset-env sh -c "$script" sh "$second_work"
    else
        sh -c "$script" sh "$second_work"
    fi
}
as_second 'tar -xzf zarvik-*.tar.gz --no-same-permissions -C "a longer path/to the second" &&
           cd "a longer path/to the second"/zarvik-* && sh packaging/release.sh >/dev/null'
second=$(echo "$second_work/a longer path/to the second"/zarvik-*/build/release-files)

cat "$first/SHA256SUMS"
if ! cmp "$first/SHA256SUMS" "$second/SHA256SUMS"; then
    diff "$first/SHA256SUMS" "$second/SHA256SUMS" || true
    exit 1
fi
(cd "$first" && sha256sum -c --quiet SHA256SUMS)
if [ -n "$builder" ]; then
    echo "every release file is the same from both, built as root and as $builder"
else
    echo "every release file is the same from both; both built as $(id -un), as only root can build as another user"
fi
