#!/bin/sh
# package_test.sh BUILD_DIR VERSION: builds the Debian package and checks its
# name, its control fields and its contents.
set -eu
build=$1
version=$2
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

dpkg-deb -c "$deb" | awk '$1 !~ /^d/ { print $6 }' | sort >contents.txt
printf './usr/bin/zarvik\n./usr/share/man/man1/zarvik.1\n' | cmp - contents.txt || {
    echo "package contents differ:"; cat contents.txt; exit 1
}
rm -f contents.txt
echo "$deb is sound"
