#!/bin/sh
# package_test.sh SOURCE_DIR VERSION: builds the Debian source and binary
# packages as a maintainer does (packaging/debian-package.sh), and checks the
# package's name, control fields and contents, that its executable is
# dynamic and hardened as hardening-check sees it with no option, and that
# lintian, pedantic and with every informational tag, has nothing to say.
set -eu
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
sh "$source/packaging/debian-package.sh" "$work"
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
hardening-check "$exe" || { echo "hardening-check finds the packaged executable wanting"; exit 1; }

# lintian warns of itself when run as root; that line is no finding.
lintian --pedantic -I "zarvik_${version}_${arch}.changes" 2>&1 | grep -v '^running with root privileges is not recommended!$' \
    >lintian.txt || true
[ ! -s lintian.txt ] || { echo "lintian --pedantic -I:"; cat lintian.txt; exit 1; }
echo "$deb is sound"
