#!/bin/sh
# release.sh: builds every release file into build/release-files and writes
# SHA256SUMS beside them. Each file is the same, bit for bit, from any clone
# at any path and any time (tests/release_test.sh proves it):
#   zarvik                      the standalone Linux executable, static
#   zarvik_VERSION-1_ARCH.deb   the Debian package, as dpkg-buildpackage builds it
#   zarvik-VERSION.tar.gz       the source release
#   zarvik-VERSION-win64.zip    the Windows release, where MinGW-w64 is installed
#   zarvik.html                 the page in one file, where Emscripten is installed
set -eu
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
SOURCE_DATE_EPOCH=$(sh packaging/source-date-epoch.sh)
export SOURCE_DATE_EPOCH
# No umask or time zone is set here: the archives take none of them (the
# release test builds under two masks). The builder's own compiler flags
# would make another executable.
unset CXXFLAGS CPPFLAGS LDFLAGS
out=build/release-files
rm -rf "$out"
mkdir -p "$out"

cmake --workflow --preset release >/dev/null
# The version the build names (cmake/version.cmake): the release's, or
# "+git" and the commit for a tree after it.
version=$(cmake -D ZARVIK_ROOT=. -P cmake/version.cmake)
cp build/release/zarvik "$out/"
if command -v dpkg-buildpackage >/dev/null && command -v dh >/dev/null; then
    debian=$(mktemp -d)
    trap 'rm -rf "$debian"' EXIT
    trap 'exit 1' HUP INT TERM
    sh packaging/debian-package.sh "$debian"
    cp "$debian"/zarvik_"$version"-*_*.deb "$out/"
else
    echo "no dpkg-buildpackage or debhelper here: the Debian package is left out" >&2
fi
sh packaging/source-tarball.sh "$out" "$version"

if command -v x86_64-w64-mingw32-g++ >/dev/null; then
    # Folders of their own, so that the presets' test builds keep their tests.
    cmake --preset windows -B build/release-windows -DBUILD_TESTING=OFF >/dev/null
    cmake --build build/release-windows >/dev/null
    (cd build/release-windows && rm -f ./*.zip && cpack -G ZIP >/dev/null)
    cp "build/release-windows/zarvik-$version-win64.zip" "$out/"
else
    echo "no MinGW-w64 here: the Windows release is left out" >&2
fi
if command -v emcmake >/dev/null && [ -d web/node_modules/fflate ]; then
    cmake --preset web -B build/release-web -DBUILD_TESTING=OFF >/dev/null
    # Debian's Emscripten finds its Node.js modules there, as the web preset says.
    NODE_PATH=${NODE_PATH:-/usr/share/nodejs} cmake --build build/release-web >/dev/null
    cp build/release-web/site/zarvik.html "$out/"
else
    echo "no Emscripten here, or no zip library (npm ci --prefix web): the page is left out" >&2
fi

# The names are taken before SHA256SUMS is made, so that it never lists itself.
(cd "$out" && rm -f SHA256SUMS && set -- * && sha256sum -- "$@" >SHA256SUMS)
cat "$out/SHA256SUMS"
