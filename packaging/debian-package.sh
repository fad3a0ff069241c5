#!/bin/sh
# debian-package.sh OUT_DIR: builds the Debian source and binary packages as
# a maintainer does, with dpkg-buildpackage in a fresh copy of the source
# release, and copies them, the .changes and the .buildinfo into OUT_DIR.
# DEB_BUILD_OPTIONS is passed on; without it the tests are left out
# (nocheck), as the presets run them.
set -eu
out=$1
root=$(cd "$(dirname "$0")/.." && pwd)
version=$(sed -n '1s/^zarvik (\([^)]*\)).*/\1/p' "$root/debian/changelog")
stage=$(mktemp -d)
trap 'rm -rf "$stage"' EXIT
trap 'exit 1' HUP INT TERM

sh "$root/packaging/source-tarball.sh" "$stage" "$version"
tar -xzf "$stage/zarvik-$version.tar.gz" -C "$stage"
arch=$(dpkg --print-architecture)
if ! (cd "$stage/zarvik-$version" && unset SOURCE_DATE_EPOCH && DEB_BUILD_OPTIONS=${DEB_BUILD_OPTIONS-nocheck} \
      dpkg-buildpackage -us -uc >"$stage/build.log" 2>&1); then
    tail -n 40 "$stage/build.log" >&2
    echo "dpkg-buildpackage failed" >&2
    exit 1
fi
mkdir -p "$out"
cp "$stage"/zarvik_"$version"* "$stage"/zarvik-dbgsym_"$version"_* "$out/"
cp "$stage/build.log" "$out/zarvik_${version}_$arch.build"
