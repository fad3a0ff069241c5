#!/bin/sh
# debian-source.sh DIR: writes into DIR the Debian package's orig tarball,
# zarvik_UPSTREAM.orig.tar.gz, which is the project's source release
# (packaging/source-tarball.sh), and unpacks it as DIR/zarvik-UPSTREAM,
# ready for dpkg-buildpackage; prints that folder's path.
#
# The upstream version is the one the build names (cmake/version.cmake). A
# tree after a release gets a changelog entry of its own, for the version
# UPSTREAM-1 (1.2.0+git.COMMIT-1), dated at the commit, so that the package
# says what its executable says; a release's tree keeps debian/changelog as
# it stands.
set -eu
dir=$1
root=$(cd "$(dirname "$0")/.." && pwd)
upstream=$(cmake -D ZARVIK_ROOT="$root" -P "$root/cmake/version.cmake")
version=$(sed -n '1s/^zarvik (\([^)]*\)).*/\1/p' "$root/debian/changelog")

mkdir -p "$dir"
sh "$root/packaging/source-tarball.sh" "$dir" "$upstream"
mv "$dir/zarvik-$upstream.tar.gz" "$dir/zarvik_$upstream.orig.tar.gz"
tar -xzf "$dir/zarvik_$upstream.orig.tar.gz" -C "$dir"
tree="$dir/zarvik-$upstream"
if [ "${version%-*}" != "$upstream" ]; then
    epoch=$(sh "$root/packaging/source-date-epoch.sh")
    maintainer=$(sed -n 's/^ -- \(.*>\)  .*/\1/p' "$tree/debian/changelog" | head -n 1)
    {
        echo "zarvik ($upstream-1) UNRELEASED; urgency=medium"
        echo
        echo "  * A build of the project's tree after its release ${version%-*}: ${upstream#*+}."
        echo
        echo " -- $maintainer  $(LC_ALL=C date -u -R -d "@$epoch")"
        echo
        cat "$tree/debian/changelog"
    } >"$dir/changelog"
    mv "$dir/changelog" "$tree/debian/changelog"
fi
echo "$tree"
