#!/bin/sh
# package_test.sh SOURCE_DIR VERSION: builds the Debian source and binary
# packages as a maintainer does (packaging/debian-package.sh), and checks the
# package's name, control fields and contents; that its executable is
# dynamic, loads the C++ runtime, asks for no newer C library than the
# package depends on, and is hardened as hardening-check sees it; that no
# compiler or linker flag came twice; that a plain dpkg-buildpackage in a
# tree of other file times builds the same .deb, bit for bit; and that
# lintian, pedantic and with every informational tag, has nothing to say.
set -eu
# The tools' output is read in the words of the C locale.
LC_ALL=C
export LC_ALL
source=$1
version=$2
missing=
for tool in dpkg dpkg-deb dpkg-buildpackage dh readelf; do
    command -v $tool >/dev/null || missing="$missing $tool"
done
for tool in lintian hardening-check; do
    if ! command -v $tool >/dev/null; then
        [ "${CI:-}" = true ] || { echo "skipped: no $tool here (apt-get install lintian devscripts)"; exit 77; }
        missing="$missing $tool"
    fi
done
if [ -n "$missing" ]; then
    [ "${CI:-}" = true ] && { echo "missing in CI:$missing"; exit 1; }
    echo "skipped: no$missing here (apt-get install dpkg-dev debhelper binutils)"
    exit 77
fi
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
# A signal, a timeout's among them, ends the test through its exit, so that
# the folders go with it.
trap 'exit 1' HUP INT TERM
# As packaging/release.sh runs it, with the release files' own date set.
SOURCE_DATE_EPOCH=$(sh "$source/packaging/source-date-epoch.sh") sh "$source/packaging/debian-package.sh" "$work"
cd "$work"
arch=$(dpkg --print-architecture)
deb="zarvik_${version}_${arch}.deb"
[ -f "$deb" ] || { echo "no $deb, though the project's version is $version:"; ls; exit 1; }

field() { dpkg-deb -f "$deb" "$1"; }
[ "$(field Package)" = zarvik ] || { echo "Package: $(field Package)"; exit 1; }
[ "$(field Version)" = "$version" ] || { echo "Version: $(field Version)"; exit 1; }
[ "$(field Section)" = utils ] || { echo "Section: $(field Section)"; exit 1; }
[ -n "$(field Maintainer)" ] || { echo "no Maintainer"; exit 1; }
[ "$(field Description | wc -l)" -gt 1 ] || { echo "no long description"; exit 1; }
field Depends | grep -q 'libc6' || { echo "Depends: $(field Depends), without the C library"; exit 1; }

dpkg-deb -c "$deb" | awk '$1 !~ /^d/ { print $1, $2, $6 }' | sort >contents.txt
sort >expected.txt <<END
-rw-r--r-- root/root ./usr/share/doc/zarvik/changelog.gz
-rw-r--r-- root/root ./usr/share/doc/zarvik/copyright
-rw-r--r-- root/root ./usr/share/doc/zarvik/examples/sample.var
-rw-r--r-- root/root ./usr/share/man/man1/zarvik.1.gz
-rwxr-xr-x root/root ./usr/bin/zarvik
END
cmp expected.txt contents.txt || { echo "package contents differ:"; cat contents.txt; exit 1; }

mkdir extracted
dpkg-deb -x "$deb" extracted
gzip -dc extracted/usr/share/doc/zarvik/changelog.gz | head -1 | grep -q "^zarvik ($version) " || {
    echo "the changelog does not start with $version"; exit 1
}
exe=extracted/usr/bin/zarvik
readelf -l "$exe" | grep -q INTERP || { echo "the packaged executable is not dynamic"; exit 1; }
# The C++ runtime is shared, as in every C++ program of Debian's, so that
# a fix to it reaches the package without a rebuild.
readelf -d "$exe" | grep -q 'NEEDED.*\[libstdc++\.so' || { echo "the packaged executable does not load libstdc++"; exit 1; }
field Depends | grep -q 'libstdc++6' || { echo "Depends: $(field Depends), without the C++ runtime"; exit 1; }

# Every version of the C library that the executable asks for, packed
# relative relocations' GLIBC_ABI_DT_RELR (2.36) among them, is one that
# the dependency promises; else apt installs it where the loader refuses it.
libc=$(field Depends | tr ',' '\n' | sed -n 's/^ *libc6 (>= \([^)]*\)).*/\1/p')
[ -n "$libc" ] || { echo "Depends: $(field Depends), without a version of libc6"; exit 1; }
needed=$(readelf -V -W "$exe" | sed -n 's/.*Name: GLIBC_\([0-9][0-9.]*\) .*/\1/p; s/.*Name: GLIBC_ABI_DT_RELR .*/2.36/p' |
    sort -V | tail -n 1)
dpkg --compare-versions "$libc" ge "$needed" || { echo "libc6 (>= $libc), but the executable needs $needed"; exit 1; }

# Control flow aside where the C library's start files carry no note for
# it, so that the linker gives the program none (Debian 12's and
# unstable's, on amd64 and i386); branch protection, which newer
# hardening-check asks of every executable, is arm64's. Stack-clash
# protection shows only in a frame larger than a page, which the tool has
# not, so it is "unknown", which passes.
case $arch in
    amd64 | i386) hardening="--nocfprotection" ;;
    *) hardening= ;;
esac
if [ "$arch" != arm64 ] && hardening-check --help 2>&1 | grep -q nobranchprotection; then
    hardening="$hardening --nobranchprotection"
fi
hardening-check $hardening "$exe" || { echo "hardening-check finds the packaged executable wanting"; exit 1; }

# No flag twice on a compiler's or linker's command line: Debian's flags
# are given once, and the build adds none of them again. Options that take
# the next word as their argument may come once for each argument.
compiler='(^|[/ ])([a-z0-9_]+-)*[gc][+][+](-[0-9]+)? '
compiler=$compiler awk '$0 ~ ENVIRON["compiler"] {
    split("", seen)
    for (i = 2; i <= NF; i++)
        if ($i ~ /^-/ && $i !~ /^-(isystem|include|idirafter|iquote|Xlinker|x)$/ && seen[$i]++ == 1) print $i
}' "zarvik_${version}_${arch}.build" | sort -u >twice.txt
if [ -s twice.txt ]; then
    echo "flags given twice:"; cat twice.txt; exit 1
fi
grep -Eq "$compiler.* -o zarvik " "zarvik_${version}_${arch}.build" || { echo "the build log shows no link of zarvik"; exit 1; }

# A maintainer's dpkg-buildpackage, in an unpacked source whose files are
# as new as a fresh checkout's, with no SOURCE_DATE_EPOCH: the same .deb.
mkdir plain
dpkg-source -x -q "zarvik_${version}.dsc" plain/zarvik
find plain -exec touch {} +
(cd plain/zarvik && unset SOURCE_DATE_EPOCH && DEB_BUILD_OPTIONS=nocheck dpkg-buildpackage -us -uc -b >../build.log 2>&1) || {
    tail -n 40 plain/build.log; echo "dpkg-buildpackage failed in the unpacked source"; exit 1
}
cmp "$deb" "plain/$deb" || {
    echo "the release's .deb and dpkg-buildpackage's differ (a file older than the changelog's date keeps its own:"
    echo "is the changelog dated after the last commit?):"
    dpkg-deb -c "$deb" >release.list && dpkg-deb -c "plain/$deb" >plain.list
    diff release.list plain.list
    exit 1
}

# lintian warns of itself when run as root; that line is no finding. A
# newer lintian than Debian 12's finds four things that a package that
# builds on Debian 12 too must keep, as debian/README.source says: only
# those, and only in those words, are let through.
kept='^(I|P): zarvik source: (out-of-date-standards-version 4\.6\.2 .*|package-uses-old-debhelper-compat-version 13|'
kept="${kept}redundant-priority-optional-field \[debian/control:3\]|redundant-rules-requires-root-no-field \[debian/control:[0-9]+\])$"
lintian --pedantic -I "zarvik_${version}_${arch}.changes" 2>&1 | grep -v '^running with root privileges is not recommended!$' |
    grep -Ev "$kept" >lintian.txt || true
[ ! -s lintian.txt ] || { echo "lintian --pedantic -I:"; cat lintian.txt; exit 1; }
echo "$deb is sound"
