#!/bin/sh
# package_test.sh SOURCE_DIR: builds the Debian source and binary
# packages as a maintainer does (packaging/debian-package.sh), and checks
# that the source package is 3.0 (quilt) over the project's own source
# release; the package's name, version (the one the build names, with a
# Debian revision), control fields and contents; that its executable
# names its version, is dynamic, loads the C++ runtime, asks for no newer C
# library than the package depends on, and is hardened as hardening-check
# sees it; that the compiler had Debian's flags and no hardening besides,
# and no flag twice; that a plain dpkg-buildpackage in a tree of other file
# times builds the same .deb, bit for bit; that docs/packaging.md's figures
# are this build's; and that lintian, pedantic, with every informational and
# experimental tag, has nothing to say.
set -eu
# The tools' output is read in the words of the C locale.
LC_ALL=C
export LC_ALL
source=$1
missing=
for tool in dpkg dpkg-deb dpkg-buildpackage dh readelf strings cmake; do
    command -v $tool >/dev/null || missing="$missing $tool"
done
for tool in lintian hardening-check; do
    if ! command -v $tool >/dev/null; then
        [ "${CI:-}" = true ] || { echo "skipped: no $tool here (apt-get install lintian devscripts)"; exit 77; }
        missing="$missing $tool"
    fi
done
if [ -n "$missing" ]; then
    [ "${CI:-}" = true ] && { echo "missing in CI:$missing"; exit 1; }
    echo "skipped: no$missing here (apt-get install dpkg-dev debhelper binutils)"
    exit 77
fi
# The version that the tree names now, as a build configured at another
# commit would not.
version=$(cmake -D ZARVIK_ROOT="$source" -P "$source/cmake/version.cmake")
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
# A signal, a timeout's among them, ends the test through its exit, so that
# the folders go with it.
trap 'exit 1' HUP INT TERM
# As packaging/release.sh runs it, with the release files' own date set.
SOURCE_DATE_EPOCH=$(sh "$source/packaging/source-date-epoch.sh") sh "$source/packaging/debian-package.sh" "$work"
cd "$work"
arch=$(dpkg --print-architecture)
# debian/changelog's version where it is of this upstream version, else the
# first revision of it, as a tree after a release builds.
debian=$(sed -n '1s/^zarvik (\([^)]*\)).*/\1/p' "$source/debian/changelog")
[ "${debian%-*}" = "$version" ] || debian="$version-1"
deb="zarvik_${debian}_${arch}.deb"
[ -f "$deb" ] || { echo "no $deb, though the build's version is $version:"; ls; exit 1; }

# The source package: the project's source release, byte for byte, as the
# orig tarball, and the packaging beside it.
grep -qx 'Format: 3.0 (quilt)' "zarvik_$debian.dsc" || { echo "the source package is not 3.0 (quilt):"; cat "zarvik_$debian.dsc"; exit 1; }
mkdir release
SOURCE_DATE_EPOCH=$(sh "$source/packaging/source-date-epoch.sh") sh "$source/packaging/source-tarball.sh" release "$version"
cmp "release/zarvik-$version.tar.gz" "zarvik_$version.orig.tar.gz" || { echo "the orig tarball is not the source release"; exit 1; }

field() { dpkg-deb -f "$deb" "$1"; }
[ "$(field Package)" = zarvik ] || { echo "Package: $(field Package)"; exit 1; }
[ "$(field Version)" = "$debian" ] || { echo "Version: $(field Version), not $debian"; exit 1; }
[ "$(field Section)" = utils ] || { echo "Section: $(field Section)"; exit 1; }
[ -n "$(field Maintainer)" ] || { echo "no Maintainer"; exit 1; }
[ "$(field Description | wc -l)" -gt 1 ] || { echo "no long description"; exit 1; }
field Depends | grep -q 'libc6' || { echo "Depends: $(field Depends), without the C library"; exit 1; }

dpkg-deb -c "$deb" | awk '$1 !~ /^d/ { print $1, $2, $6 }' | sort >contents.txt
sort >expected.txt <<END
-rw-r--r-- root/root ./usr/share/doc/zarvik/changelog.Debian.gz
-rw-r--r-- root/root ./usr/share/doc/zarvik/changelog.gz
-rw-r--r-- root/root ./usr/share/doc/zarvik/copyright
-rw-r--r-- root/root ./usr/share/doc/zarvik/examples/sample.var
-rw-r--r-- root/root ./usr/share/man/man1/zarvik.1.gz
-rwxr-xr-x root/root ./usr/bin/zarvik
END
cmp expected.txt contents.txt || { echo "package contents differ:"; cat contents.txt; exit 1; }

mkdir extracted
dpkg-deb -x "$deb" extracted
gzip -dc extracted/usr/share/doc/zarvik/changelog.Debian.gz | head -1 | grep -qF "zarvik ($debian) " || {
    echo "the Debian changelog does not start with $debian"; exit 1
}
gzip -dc extracted/usr/share/doc/zarvik/changelog.gz | cmp - "$source/CHANGELOG.md" || {
    echo "the changelog is not the project's CHANGELOG.md"; exit 1
}
exe=extracted/usr/bin/zarvik
strings -a "$exe" | grep -qxF "zarvik $version" || { echo "the packaged executable does not name zarvik $version"; exit 1; }
readelf -l "$exe" | grep -q INTERP || { echo "the packaged executable is not dynamic"; exit 1; }
# The C++ runtime is shared, as in every C++ program of Debian's, so that
# a fix to it reaches the package without a rebuild.
readelf -d "$exe" | grep -q 'NEEDED.*\[libstdc++\.so' || { echo "the packaged executable does not load libstdc++"; exit 1; }
field Depends | grep -q 'libstdc++6' || { echo "Depends: $(field Depends), without the C++ runtime"; exit 1; }

# Every version of the C library that the executable asks for, packed
# relative relocations' GLIBC_ABI_DT_RELR (2.36) among them, is one that
# the dependency promises; else apt installs it where the loader refuses it.
libc=$(field Depends | tr ',' '\n' | sed -n 's/^ *libc6 (>= \([^)]*\)).*/\1/p')
[ -n "$libc" ] || { echo "Depends: $(field Depends), without a version of libc6"; exit 1; }
needed=$(readelf -V -W "$exe" | sed -n 's/.*Name: GLIBC_\([0-9][0-9.]*\) .*/\1/p; s/.*Name: GLIBC_ABI_DT_RELR .*/2.36/p' |
    sort -V | tail -n 1)
dpkg --compare-versions "$libc" ge "$needed" || { echo "libc6 (>= $libc), but the executable needs $needed"; exit 1; }

# Control flow aside where the C library's start files carry no note for
# it, so that the linker gives the program none (Debian 12's and
# unstable's, on amd64 and i386); branch protection, which newer
# hardening-check asks of every executable, is arm64's. Stack-clash
# protection shows only in a frame larger than a page, which the tool has
# not, so it is "unknown", which passes.
case $arch in
    amd64 | i386) hardening="--nocfprotection" ;;
    *) hardening= ;;
esac
if [ "$arch" != arm64 ] && hardening-check --help 2>&1 | grep -q nobranchprotection; then
    hardening="$hardening --nobranchprotection"
fi
hardening-check $hardening "$exe" || { echo "hardening-check finds the packaged executable wanting"; exit 1; }

# No flag twice on a compiler's or linker's command line: Debian's flags
# are given once, and the build adds none of them again. Options that take
# the next word as their argument may come once for each argument.
compiler='(^|[/ ])([a-z0-9_]+-)*[gc][+][+](-[0-9]+)? '
compiler=$compiler awk '$0 ~ ENVIRON["compiler"] {
    split("", seen)
    for (i = 2; i <= NF; i++)
        if ($i ~ /^-/ && $i !~ /^-(isystem|include|idirafter|iquote|Xlinker|x)$/ && seen[$i]++ == 1) print $i
}' "zarvik_${debian}_${arch}.build" | sort -u >twice.txt
if [ -s twice.txt ]; then
    echo "flags given twice:"; cat twice.txt; exit 1
fi
grep -Eq "$compiler.* -o zarvik " "zarvik_${debian}_${arch}.build" || { echo "the build log shows no link of zarvik"; exit 1; }

# Debian's hardening and none of the project's own: each of these flags is
# on the compiler's command line exactly where dpkg-buildflags gives it on
# this release, -fstack-clash-protection on Debian 12 among them.
main=$(grep -E "$compiler.* -c [^ ]*/src/cli/main\.cpp$" "zarvik_${debian}_${arch}.build" | head -n 1)
[ -n "$main" ] || { echo "the build log shows no compile of main.cpp"; exit 1; }
given=$(for flags in CPPFLAGS CXXFLAGS; do DEB_BUILD_MAINT_OPTIONS=hardening=+all dpkg-buildflags --get $flags; done | tr '\n' ' ')
for flag in -fstack-protector-strong -fstack-clash-protection -fcf-protection -mbranch-protection=standard \
    -D_FORTIFY_SOURCE=2 -D_FORTIFY_SOURCE=3 -fPIE -fPIC; do
    case " $given " in *" $flag "*) wanted=yes ;; *) wanted=no ;; esac
    case " $main " in *" $flag "*) used=yes ;; *) used=no ;; esac
    [ "$wanted" = "$used" ] || { echo "$flag: dpkg-buildflags gives it: $wanted; the build uses it: $used"; exit 1; }
done

# A maintainer's dpkg-buildpackage, in an unpacked source whose files are
# as new as a fresh checkout's, with no SOURCE_DATE_EPOCH: the same .deb.
mkdir plain
dpkg-source -x -q "zarvik_${debian}.dsc" plain/zarvik
find plain -exec touch {} +
(cd plain/zarvik && unset SOURCE_DATE_EPOCH && DEB_BUILD_OPTIONS=nocheck dpkg-buildpackage -us -uc -b -Pnocheck >../build.log 2>&1) || {
    tail -n 40 plain/build.log; echo "dpkg-buildpackage failed in the unpacked source"; exit 1
}
cmp "$deb" "plain/$deb" || {
    echo "the release's .deb and dpkg-buildpackage's differ (a file older than the changelog's date keeps its own:"
    echo "is the changelog dated after the last commit?):"
    dpkg-deb -c "$deb" >release.list && dpkg-deb -c "plain/$deb" >plain.list
    diff release.list plain.list
    exit 1
}

# A cross build, here to arm64, builds no tests, as it cannot run them, and
# asks for nothing that they need: the rules turn them off for another host
# whatever the profiles, and the cross profile drops their build
# dependencies. Read from the rules and the control file, as this machine
# need not have arm64's libraries to build with.
configure=$(cd plain/zarvik && dpkg-architecture -a arm64 -c make -s -n -f debian/rules override_dh_auto_configure 2>/dev/null)
case $configure in
    *-DBUILD_TESTING=OFF*) ;;
    *) echo "a cross build to arm64 configures: $configure"; exit 1 ;;
esac
unmet=$(cd plain/zarvik && dpkg-checkbuilddeps -a arm64 -P cross 2>&1) || true
for test_dependency in libgtest-dev bindfs e2fsprogs mount python3; do
    case " $unmet " in
        *" $test_dependency"[\ :]*) echo "a cross build asks for $test_dependency: $unmet"; exit 1 ;;
    esac
done

# docs/packaging.md's figures, as this build gives them, where they are
# said to hold: an amd64 build on Debian 12.
if [ "$arch" = amd64 ] && grep -qx 'VERSION_ID="12"' /etc/os-release 2>/dev/null; then
    size=$(stat -c %s "$exe")
    installed=$(field Installed-Size)
    figures=$(printf 'the executable is %s bytes, the `.deb` about %%s KiB, and its Installed-Size %s' \
        "$(printf %s "$size" | sed ':a;s/\B[0-9]\{3\}\>/,&/;ta')" "$installed")
    said=$(tr '\n' ' ' <"$source/docs/packaging.md" | tr -s ' ')
    # The .deb's compressed size moves with every change to the changelog it
    # carries and with the commit a build names: it is held to a KiB.
    kib=$(($(stat -c %s "$deb") / 1024))
    found=no
    for near in $((kib - 1)) "$kib" $((kib + 1)); do
        # shellcheck disable=SC2059
        case $said in *"On Debian 12 $(printf "$figures" "$near")"*) found=yes ;; esac
    done
    [ "$found" = yes ] || {
        # shellcheck disable=SC2059
        echo "docs/packaging.md does not say what this build measures: On Debian 12 $(printf "$figures" "$kib")"
        exit 1
    }
else
    echo "docs/packaging.md's figures are Debian 12's on amd64, and not compared here"
fi

# lintian warns of itself when run as root; that line is no finding. A
# lintian older than the Standards-Version, as Debian 12's is, finds what
# the same source must keep to suit unstable, as debian/README.source
# says: only those, and only in those words, are let through. Any lintian
# finds that the project signs no release, so the watch file checks none.
kept='^X: zarvik source: debian-watch-does-not-check-openpgp-signature \[debian/watch\]$'
standards=$(sed -n 's/^Standards-Version: //p' "$source/debian/control")
# Its words to standard error apart, so that its warning of root never
# runs into a finding's line.
lintian --pedantic -I -E "zarvik_${debian}_${arch}.changes" >lintian.log 2>lintian.err || true
grep -vx 'running with root privileges is not recommended!' lintian.err >>lintian.log || true
if grep -qF "newer-standards-version $standards" lintian.log; then
    kept="$kept|^W: zarvik source: newer-standards-version $standards \(current is [0-9.]+\)$"
    kept="$kept|^W: zarvik( source)?: recommended-field .*Priority( \[debian/control:1\])?$"
    kept="$kept|^P: zarvik source: silent-on-rules-requiring-root \[debian/control\]$"
    kept="$kept|^W: zarvik source: missing-debian-watch-file-standard \[debian/watch\]$"
    kept="$kept|^I: zarvik source: unused-override package-uses-old-debhelper-compat-version 13 .*$"
    kept="$kept|^N: 0 hints overridden; 1 unused override$"
fi
# A release's own build, whose changelog is debian/changelog as it stands:
# its one entry closes no ITP bug until a maintainer files one, and the
# packaging is the source release's own debian/, unchanged
# (debian/README.source).
if [ "$(grep -c '^zarvik (' "$source/debian/changelog")" -eq 1 ] && [ "${debian%-*}" = "$version" ] &&
    [ "$(gzip -dc extracted/usr/share/doc/zarvik/changelog.Debian.gz | grep -c '^zarvik (')" -eq 1 ]; then
    kept="$kept|^W: zarvik: initial-upload-closes-no-bugs \[usr/share/doc/zarvik/changelog\.Debian\.gz:1\]$"
    kept="$kept|^W: zarvik source: no-debian-changes$"
fi
grep -Ev "$kept" lintian.log >lintian.txt || true
[ ! -s lintian.txt ] || { echo "lintian --pedantic -I -E:"; cat lintian.txt; exit 1; }
echo "$deb is sound"
