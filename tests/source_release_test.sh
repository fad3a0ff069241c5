#!/bin/sh
# source_release_test.sh SOURCE_DIR VERSION: makes the source release, checks
# that it holds no build output and no repository, then builds the tool
# from it alone and runs it on the shipped sample, as a packager would.
set -eu
source_dir=$1
version=$2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
# A signal, a timeout's among them, ends the test through its exit, so that
# the folders go with it.
trap 'exit 1' HUP INT TERM
for tool in tar gzip; do
    command -v $tool >/dev/null || { echo "skipped: no $tool here"; exit 77; }
done

sh "$source_dir/packaging/source-tarball.sh" "$work" "$version"
archive="$work/zarvik-$version.tar.gz"
[ -f "$archive" ] || { echo "no $archive"; exit 1; }

tar -tzf "$archive" >"$work/list"
! grep -Eq '^zarvik-[^/]*/(build|\.git)(/|$)' "$work/list" || { echo "build output or .git in the release"; exit 1; }
for needed in CMakeLists.txt CMakePresets.json LICENSE README.md CHANGELOG.md src/varfile/varfile.hpp \
              src/cli/main.cpp man/zarvik.1 examples/sample.var debian/copyright debian/rules SOURCE_DATE_EPOCH; do
    grep -qx "zarvik-$version/$needed" "$work/list" || { echo "$needed is missing"; exit 1; }
done

tar -xzf "$archive" -C "$work"
source="$work/zarvik-$version"
cmake -S "$source" -B "$work/out" -G Ninja -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF >/dev/null
cmake --build "$work/out" >/dev/null
"$work/out/zarvik" "$source/examples/sample.var" "$work/renamed.var" GAMES
[ "$(head -c 18 "$work/renamed.var" | tail -c 8 | od -An -c | tr -d ' ')" = 'GAMES\0\0\0' ] || {
    echo "the tool built from the release did not rewrite the folder"; exit 1
}
echo "zarvik-$version.tar.gz builds and runs"
