#!/bin/sh
# source-tarball.sh OUT_DIR VERSION: writes OUT_DIR/zarvik-VERSION.tar.gz,
# what a build needs and no build output, the same bytes from any clone at
# any path and any time: the files in name order, owned by root, with
# normalised modes and the time of the last commit, which the tarball also
# carries as SOURCE_DATE_EPOCH for builds that have no history, as it
# carries in VERSION the version that its builds name (cmake/version.cmake).
set -eu
out=$1
version=$2
root=$(cd "$(dirname "$0")/.." && pwd)
epoch=$(sh "$root/packaging/source-date-epoch.sh")
name="zarvik-$version"
stage=$(mktemp -d)
trap 'rm -rf "$stage"' EXIT
trap 'exit 1' HUP INT TERM

mkdir "$stage/$name"
if [ -e "$root/.git" ] && command -v git >/dev/null; then
    git -C "$root" ls-files -z >"$stage/list"
else
    (cd "$root" && find . -path ./build -prune -o -name node_modules -prune -o -type f -print0 | sed -z 's|^\./||') >"$stage/list"
fi
(cd "$root" && xargs -0 cp --parents -t "$stage/$name" <"$stage/list")
echo "$epoch" >"$stage/$name/SOURCE_DATE_EPOCH"
cmake -D ZARVIK_ROOT="$root" -P "$root/cmake/version.cmake" >"$stage/$name/VERSION"
mkdir -p "$out"
(cd "$stage" && tar --sort=name --mtime="@$epoch" --owner=0 --group=0 --numeric-owner \
    --mode='u+rw,go+r,go-w,a+X' --format=gnu -cf - "$name") | gzip -9n >"$out/$name.tar.gz"
