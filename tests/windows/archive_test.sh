#!/bin/sh
# archive_test.sh BUILD_DIR VERSION WINE SAMPLE: makes the release archive,
# checks what it holds, unpacks it and runs the unpacked zarvik.exe under
# Wine on the shipped sample.
set -eu
build=$1
version=$2
wine=$3
sample=$4
name="zarvik-$version-win64"
# Wine would otherwise make and rewrite a prefix in the user's own ~/.wine.
[ -n "${WINEPREFIX:-}" ] || { echo "WINEPREFIX names no prefix of the tests' own"; exit 1; }
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

(cd "$build" && rm -f "$name.zip" && cpack -G ZIP >/dev/null)
[ -f "$build/$name.zip" ] || { echo "no $name.zip"; exit 1; }
python3 - "$build/$name.zip" "$work" "$name" <<'PY'
import sys, zipfile
archive, work, name = sys.argv[1:]
with zipfile.ZipFile(archive) as z:
    files = sorted(i.filename for i in z.infolist() if not i.is_dir())
    wanted = [f"{name}/LICENSE.txt", f"{name}/README.txt", f"{name}/zarvik.exe"]
    if files != wanted:
        sys.exit(f"the archive holds {files}")
    for text in ("LICENSE.txt", "README.txt"):
        data = z.read(f"{name}/{text}")
        if not data.isascii():
            sys.exit(f"{text} is not plain ASCII")
        if data.count(b"\n") == 0 or data.count(b"\r\n") != data.count(b"\n"):
            sys.exit(f"{text} does not end its lines with CR LF")
    z.extractall(work)
PY
cd "$work"
cp "$sample" sample.var
"$wine" "$name/zarvik.exe" sample.var renamed.var GAMES "From the archive" </dev/null >out.txt 2>/dev/null
[ ! -s out.txt ] || { echo "printed: $(cat out.txt)"; exit 1; }
[ "$(head -c 18 renamed.var | tail -c 8 | od -An -c | tr -d ' ')" = 'GAMES\0\0\0' ] || { echo "folder not rewritten"; exit 1; }
[ "$(wc -c <renamed.var)" -eq "$(wc -c <sample.var)" ] || { echo "length differs"; exit 1; }
echo "$name.zip unpacks and runs"
