#!/bin/sh
# package_test.sh BUILD_DIR VERSION static-pie|dynamic: builds the Debian
# package and checks its name, its control fields, its contents and
# lintian's verdict on it.
set -eu
build=$1
version=$2
linkage=$3
for tool in dpkg dpkg-deb; do
    command -v $tool >/dev/null || { echo "skipped: no $tool here"; exit 77; }
done
cd "$build"
rm -f zarvik_*.deb
cpack -G DEB >/dev/null
arch=$(dpkg --print-architecture)
deb="zarvik_${version}_${arch}.deb"
[ -f "$deb" ] || { echo "no $deb"; ls ./*.deb; exit 1; }

field() { dpkg-deb -f "$deb" "$1"; }
[ "$(field Package)" = zarvik ] || { echo "Package: $(field Package)"; exit 1; }
[ "$(field Version)" = "$version" ] || { echo "Version: $(field Version)"; exit 1; }
[ "$(field Section)" = utils ] || { echo "Section: $(field Section)"; exit 1; }
[ -n "$(field Maintainer)" ] || { echo "no Maintainer"; exit 1; }
[ "$(field Description | wc -l)" -gt 1 ] || { echo "no long description"; exit 1; }

dpkg-deb -c "$deb" | awk '$1 !~ /^d/ { print $1, $2, $6 }' | sort >contents.txt
cat >expected.txt <<END
-rw-r--r-- root/root ./usr/share/doc/zarvik/changelog.gz
-rw-r--r-- root/root ./usr/share/doc/zarvik/copyright
-rw-r--r-- root/root ./usr/share/man/man1/zarvik.1.gz
-rwxr-xr-x root/root ./usr/bin/zarvik
END
if [ "$linkage" = static-pie ]; then
    echo '-rw-r--r-- root/root ./usr/share/lintian/overrides/zarvik' >>expected.txt
    sort -o expected.txt expected.txt
fi
cmp expected.txt contents.txt || { echo "package contents differ:"; cat contents.txt; exit 1; }
rm -f contents.txt expected.txt

# The changelog carries this version, first.
extracted=$(mktemp -d)
trap 'rm -rf "$extracted"' EXIT
dpkg-deb -x "$deb" "$extracted"
gzip -dc "$extracted/usr/share/doc/zarvik/changelog.gz" | head -1 | grep -q "^zarvik ($version) " || {
    echo "the changelog does not start with $version"; exit 1
}

if command -v lintian >/dev/null; then
    lintian --fail-on error,warning --pedantic --info "$deb" 2>&1 | grep -v 'running with root privileges' || true
    lintian --fail-on error,warning "$deb" >/dev/null 2>&1 || { echo "lintian found errors or warnings"; exit 1; }
elif [ "${CI:-}" = true ]; then
    echo "lintian is missing"; exit 1
else
    echo "lintian is not installed here: its check is skipped (apt-get install lintian)"
fi
echo "$deb is sound"
