#!/bin/sh
# install_test.sh BUILD_DIR SAMPLE VERSION: installs into a staging folder,
# checks exactly what lands there, that the installed executable names
# VERSION, and runs it. Where groff or mandoc is missing, the rest is
# checked and the test is skipped, naming what it could not check.
set -eu
build=$1
sample=$2
version=$3
unchecked=
stage=$(mktemp -d)
trap 'rm -rf "$stage" "$stage.list"' EXIT
# A signal, a timeout's among them, ends the test through its exit, so that
# the folders go with it.
trap 'exit 1' HUP INT TERM

DESTDIR="$stage" cmake --install "$build" --prefix /usr >/dev/null
(cd "$stage" && find . -type f | sort) >"$stage.list"
# The program, its manual page, its licence, its changelog and its
# example; nothing of a distribution's packaging.
expected='./usr/bin/zarvik\n./usr/share/doc/zarvik/CHANGELOG.md\n./usr/share/doc/zarvik/LICENSE\n'
expected="$expected./usr/share/doc/zarvik/examples/sample.var\n./usr/share/man/man1/zarvik.1.gz\n"
printf "$expected" | sort | cmp - "$stage.list" || {
    echo "installed files differ:"; cat "$stage.list"; rm -f "$stage.list"; exit 1
}
rm -f "$stage.list"

zarvik="$stage/usr/bin/zarvik"
# What a bug report names, found as `strings` finds it.
LC_ALL=C grep -qaF "zarvik $version" "$zarvik" || { echo "the installed executable does not name zarvik $version"; exit 1; }
status=0
"$zarvik" >"$stage/usage.txt" || status=$?
[ "$status" -eq 2 ] || { echo "usage exit status $status"; exit 1; }
head -2 "$stage/usage.txt" | tail -1 | grep -qx ' Zarvik Tool' || { echo "no usage text"; exit 1; }

"$zarvik" "$sample" "$stage/out.var" GAMES
[ "$(wc -c <"$stage/out.var")" -eq "$(wc -c <"$sample")" ] || { echo "output length differs"; exit 1; }
[ "$(head -c 18 "$stage/out.var" | tail -c 8 | od -An -c | tr -d ' ')" = 'GAMES\0\0\0' ] || {
    echo "folder field not rewritten"; exit 1
}
page="$stage/usr/share/man/man1/zarvik.1.gz"
gzip -t "$page" || { echo "the manual page is not gzip"; exit 1; }
if command -v groff >/dev/null; then
    [ -z "$(gzip -dc "$page" | groff -man -ww -z 2>&1)" ] || { echo "the manual page warns"; exit 1; }
else
    unchecked="$unchecked, markup (no groff here: apt-get install groff-base)"
fi
# mandoc's lint reads the page as Debian's lintian and other systems' man do,
# and knows style that groff lets by, such as a line over 80 bytes.
if command -v mandoc >/dev/null; then
    gzip -dc "$page" >"$stage/zarvik.1"
    lint=$(mandoc -Tlint "$stage/zarvik.1" 2>&1) || { echo "mandoc -Tlint:"; echo "$lint"; exit 1; }
else
    unchecked="$unchecked, style (no mandoc here: apt-get install mandoc)"
fi
if [ -n "$unchecked" ]; then
    [ "${CI:-}" != true ] || { echo "not checked in CI: the manual page's${unchecked#,}"; exit 1; }
    echo "skipped: installed and ran, but did not check the manual page's${unchecked#,}"
    exit 77
fi
echo "installed and ran"
