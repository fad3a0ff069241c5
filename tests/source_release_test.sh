#!/bin/sh
# source_release_test.sh SOURCE_DIR: makes the source release, checks
# that it holds no build output and no repository, then builds the tool
# from it alone and runs it on the shipped sample, as a packager would; the
# tool names the version that the clone names, though the
# release has no history. Then the version that a tree with no history
# names, by what its changelog and its VERSION file say.
set -eu
source_dir=$1
# The version that the tree names now, as a build configured at another
# commit would not.
version=$(cmake -D ZARVIK_ROOT="$source_dir" -P "$source_dir/cmake/version.cmake")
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
              src/cli/main.cpp man/zarvik.1 examples/sample.var debian/copyright debian/rules SOURCE_DATE_EPOCH VERSION; do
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
LC_ALL=C grep -qaF "zarvik $version" "$work/out/zarvik" || { echo "the tool built from the release does not name zarvik $version"; exit 1; }

# newest changelog section | VERSION file (- for none) | the version named
base=$(sed -n 's/^  VERSION \([0-9.]*\)$/\1/p' "$source/CMakeLists.txt")
while read -r section recorded expected; do
    tree="$work/tree"
    rm -rf "$tree"
    mkdir -p "$tree/cmake"
    cp "$source/CMakeLists.txt" "$tree/"
    cp "$source/cmake/version.cmake" "$tree/cmake/"
    printf '# Changes\n\n## %s\n\n## 1.0.0 – 2026-01-01\n' "$section" | sed "s/BASE/$base/; s/_/ /g" >"$tree/CHANGELOG.md"
    [ "$recorded" = - ] || echo "$recorded" | sed "s/BASE/$base/" >"$tree/VERSION"
    expected=$(echo "$expected" | sed "s/BASE/$base/")
    named=$(cmake -D ZARVIK_ROOT="$tree" -P "$tree/cmake/version.cmake")
    [ "$named" = "$expected" ] || {
        echo "a tree whose changelog starts at \"$section\", VERSION $recorded, names $named, not $expected"; exit 1
    }
done <<'END'
BASE_–_2026-12-22 - BASE
Unreleased - BASE+git
Unreleased BASE+git.0123456789ab BASE+git.0123456789ab
BASE_–_2026-12-22 BASE BASE
Unreleased 0.9.0+git.0123456789ab BASE+git
END
echo "zarvik-$version.tar.gz builds, runs and names its version"
