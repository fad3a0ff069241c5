#!/bin/sh
# debian-package.sh OUT_DIR: builds the Debian source and binary packages as
# a maintainer does, with dpkg-buildpackage in a fresh copy of the source
# release, which is also the orig tarball (packaging/debian-source.sh), and
# copies them, the .changes and the .buildinfo into OUT_DIR.
# DEB_BUILD_OPTIONS is passed on; without it the tests are left out
# (nocheck, and the nocheck profile), as the presets run them.
set -eu
out=$1
root=$(cd "$(dirname "$0")/.." && pwd)
stage=$(mktemp -d)
trap 'rm -rf "$stage"' EXIT
trap 'exit 1' HUP INT TERM

tree=$(sh "$root/packaging/debian-source.sh" "$stage")
upstream=${tree##*/zarvik-}
version=$(sed -n '1s/^zarvik (\([^)]*\)).*/\1/p' "$tree/debian/changelog")
arch=$(dpkg --print-architecture)
# The nocheck option with its profile, so that a build without the tests
# asks for none of what they run.
options=${DEB_BUILD_OPTIONS-nocheck}
case " $options " in
    *" nocheck "*) profiles=nocheck${DEB_BUILD_PROFILES:+ $DEB_BUILD_PROFILES} ;;
    *) profiles=${DEB_BUILD_PROFILES-} ;;
esac
if ! (cd "$tree" && unset SOURCE_DATE_EPOCH && DEB_BUILD_OPTIONS=$options DEB_BUILD_PROFILES=$profiles \
      dpkg-buildpackage -us -uc >"$stage/build.log" 2>&1); then
    grep -B2 -A8 "CMake Error" "$stage/build.log" >&2 || tail -n 40 "$stage/build.log" >&2
    echo "dpkg-buildpackage failed" >&2
    exit 1
fi
mkdir -p "$out"
cp "$stage/zarvik_$upstream.orig.tar.gz" "$stage"/zarvik_"$version"[._]* "$stage"/zarvik-dbgsym_"$version"_* "$out/"
cp "$stage/build.log" "$out/zarvik_${version}_$arch.build"
