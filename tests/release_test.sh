#!/bin/sh
# release_test.sh SOURCE_DIR: builds every release file twice, from two
# sources at two paths made at two times with two file-creation masks, and
# requires the two SHA256SUMS to be equal. The first source is a clone with
# its history; the second is the first one's source release, unpacked,
# which has none and dates itself from the file it carries.
set -eu
source=$1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
for tool in git gzip tar sha256sum; do
    command -v $tool >/dev/null || { echo "skipped: no $tool here"; exit 77; }
done
[ -e "$source/.git" ] || { echo "skipped: $source has no history to clone"; exit 77; }

git clone -q "$source" "$work/first"
(cd "$work/first" && sh packaging/release.sh >/dev/null)
first="$work/first/build/release-files"

sleep 1
mkdir -p "$work/a longer path/to the second"
(umask 077 && tar -xzf "$first"/zarvik-*.tar.gz --no-same-permissions -C "$work/a longer path/to the second")
second_root=$(echo "$work/a longer path/to the second"/zarvik-*)
(cd "$second_root" && sh packaging/release.sh >/dev/null)
second="$second_root/build/release-files"

cat "$first/SHA256SUMS"
if ! cmp "$first/SHA256SUMS" "$second/SHA256SUMS"; then
    diff "$first/SHA256SUMS" "$second/SHA256SUMS" || true
    exit 1
fi
(cd "$first" && sha256sum -c --quiet SHA256SUMS)
echo "every release file is the same from both"
