#!/bin/sh
# Measures every build of zarvik that is shipped against its targets, side
# by side: the commands of each case take turns, and each ratio is the
# median of the run-by-run ratios (bench/pairs.py), so that a machine whose
# speed drifts shifts them all alike. The yardstick is bench/yardstick.c:
# the same job with the same guarantees (two passes, an unnamed file, a
# flush to the disk, then its name) as a static C program. The same
# yardstick as a static PIE with zarvik's hardening is the second
# reference: what the hardening itself costs.
#
# The Debian package is measured as dpkg-buildpackage builds it, against
# the floor of every C++ program in Debian: the same yardstick built as
# Debian builds C++, a dynamic PIE with dpkg-buildflags' hardening that
# loads libstdc++ and libm. What the loader costs such a program is the
# floor's, not the tool's; the target is on the rest.
#
#   bench/run.sh     (needs gcc, clang with libc++, lld, Python 3,
#                     /usr/bin/time and Debian's packaging tools:
#                     apt-get install gcc clang lld libc++-dev
#                     libc++abi-dev python3 time dpkg-dev debhelper)
#
# RUNS=N sets the rounds of the slow cases (default 15; a single small run
# is timed 60 times as often). EXT4=DIR and TMPFS=DIR choose the folders
# the files are written in (default: a folder under build/, and /dev/shm).
#
# Prints one table, in Markdown, with a line per build, case and file
# system, and MISS where a target is missed.
set -eu
root=$(cd "$(dirname "$0")/.." && pwd)
runs=${RUNS:-15}
sh "$root/scripts/need.sh" gcc clang lld libc++-dev libc++abi-dev python3 time dpkg-dev debhelper
pairs="python3 $root/bench/pairs.py"

build() { # preset
    cmake --preset "$1" >/dev/null && cmake --build "$root/build/$1" --target zarvik >/dev/null &&
        echo "$root/build/$1/zarvik"
}
standalone_build=$(build release)
libcxx_build=$(build bench-libcxx)
# For comparison only: a dynamic build with the C++ runtime linked in.
cmake --preset bench-debian -B "$root/build/bench-debian-linked" -DZARVIK_LINK_CXX_RUNTIME=ON >/dev/null
cmake --build "$root/build/bench-debian-linked" --target zarvik >/dev/null
linker=$(readelf -p .comment "$standalone_build" | grep -q LLD && echo "lld, in start-up order" ||
    echo "GNU ld, without the start-up order (install lld)")

ext4=${EXT4:-$root/build/bench-files}
tmpfs=${TMPFS:-/dev/shm}
mkdir -p "$ext4"
work_ext4=$(mktemp -d "$ext4/zarvik-bench.XXXXXX")
work_tmpfs=$(mktemp -d "$tmpfs/zarvik-bench.XXXXXX")
trap 'rm -rf "$work_ext4" "$work_tmpfs"' EXIT
trap 'exit 1' HUP INT TERM

# The Debian package's own executable, as dpkg-buildpackage builds it and
# dpkg installs it.
sh "$root/packaging/debian-package.sh" "$work_ext4/debian" >/dev/null
dpkg-deb -x "$work_ext4"/debian/zarvik_*_"$(dpkg --print-architecture)".deb "$work_ext4/debian/root"
debian_build=$work_ext4/debian/root/usr/bin/zarvik
hardening="-fstack-protector-strong -fstack-clash-protection -D_FORTIFY_SOURCE=2 -Wl,-z,relro -Wl,-z,now"
cc -O2 -static -o "$work_ext4/yardstick.built" "$root/bench/yardstick.c"
# shellcheck disable=SC2086
cc -O2 -fPIE -static-pie $hardening -o "$work_ext4/yardstick-pie.built" "$root/bench/yardstick.c"
# The yardstick as Debian builds a C++ program: its flags, its default
# PIE, the C++ runtime and the maths library loaded (as g++ links them),
# and stripped as dh_strip leaves it; and the same as a C program, which
# loads the C library alone.
debian_flags() { DEB_BUILD_MAINT_OPTIONS=hardening=+all dpkg-buildflags --get "$1"; }
# shellcheck disable=SC2046
cc $(debian_flags CPPFLAGS) $(debian_flags CFLAGS) -o "$work_ext4/yardstick-debian.built" "$root/bench/yardstick.c" \
    $(debian_flags LDFLAGS) -Wl,--no-as-needed -lstdc++ -lm
# shellcheck disable=SC2046
cc $(debian_flags CPPFLAGS) $(debian_flags CFLAGS) -o "$work_ext4/yardstick-debian-c.built" "$root/bench/yardstick.c" \
    $(debian_flags LDFLAGS)
strip "$work_ext4/yardstick-debian.built" "$work_ext4/yardstick-debian-c.built"
# Every executable is copied into one folder on the disk, whichever file
# system the files are written on: how a file was written decides how its
# pages sit in the page cache, and a file just written by a linker starts
# a few per cent slower than a copy of it.
mkdir "$work_ext4/bin"
copy() { cp "$1" "$work_ext4/bin/$2" && echo "$work_ext4/bin/$2"; }
yardstick=$(copy "$work_ext4/yardstick.built" yardstick)
yardstick_pie=$(copy "$work_ext4/yardstick-pie.built" yardstick-pie)
standalone=$(copy "$standalone_build" zarvik-standalone)
debian=$(copy "$debian_build" zarvik-debian)
libcxx=$(copy "$libcxx_build" zarvik-libcxx)
debian_linked=$(copy "$root/build/bench-debian-linked/zarvik" zarvik-debian-linked)
yardstick_debian=$(copy "$work_ext4/yardstick-debian.built" yardstick-debian)
yardstick_debian_c=$(copy "$work_ext4/yardstick-debian-c.built" yardstick-debian-c)

for dir in "$work_ext4" "$work_tmpfs"; do
    (
        cd "$dir"
        head -c $((256 * 1024 * 1024)) /dev/urandom >in256.var
        head -c 4096 in256.var >in4k.var
        mkdir files out-y out-s out-d out-c
        i=0
        while [ "$i" -lt 2000 ]; do
            head -c 8192 in256.var >"files/$i.var"
            i=$((i + 1))
        done
    )
done
rm "$work_tmpfs/in256.var" # the large case is about the disk
cat "$work_ext4/in256.var" "$work_ext4"/files/* "$work_tmpfs"/files/* >/dev/null # into the page cache

fs_of() { findmnt -n -o FSTYPE -T "$1" | head -n 1; }
ms() { python3 -c "import sys; print(f'{float(sys.argv[1]) * 1000:.2f} ms')" "$1"; }
loop() { echo "for f in files/*.var; do $1 \"\$f\" $2/\${f#files/} GAMES; done"; }
row() { # build case fs time ratio target [ratio-to-hardened-yardstick]
    verdict=ok
    if [ "$6" = - ]; then
        verdict="no target"
    elif python3 -c "import sys; sys.exit(float(sys.argv[1]) <= float(sys.argv[2]))" "$5" "$6"; then
        verdict=MISS
    fi
    echo "| $1 | $2 | $3 | $(ms "$4") | $5 | ${6#-} | $verdict | ${7:-} |"
}
over() { python3 -c "import sys; print(f'{float(sys.argv[1]) / float(sys.argv[2]):.3f}')" "$1" "$2"; }

echo "zarvik against bench/yardstick.c, medians of run-by-run ratios; linked with $linker"
echo
echo "| build | case | file system | median time | ratio | target | | ratio to the hardened yardstick |"
echo "|---|---|---|---|---|---|---|---|"
debian_rows=
for dir in "$work_ext4" "$work_tmpfs"; do
    cd "$dir"
    fs=$(fs_of "$dir")
    # shellcheck disable=SC2046
    set -- $($pairs "$((runs * 60))" 50 "$yardstick in4k.var y.var GAMES" "$yardstick_pie in4k.var p.var GAMES" \
        "$standalone in4k.var s.var GAMES" "$debian in4k.var d.var GAMES" "$libcxx in4k.var c.var GAMES")
    y=$1 pie=$2 pie_ratio=$3
    row "yardstick (static)" "one 4 KiB run" "$fs" "$y" 1.000 -
    row "yardstick, static PIE, hardened" "one 4 KiB run" "$fs" "$pie" "$pie_ratio" -
    if [ "$fs" = ext4 ]; then small_target=1.05; else small_target=-; fi
    row "standalone (static PIE, libstdc++)" "one 4 KiB run" "$fs" "$4" "$5" "$small_target" "$(over "$5" "$pie_ratio")"
    row "Debian package (dynamic; its target is on the next table)" "one 4 KiB run" "$fs" "$6" "$7" - \
        "$(over "$7" "$pie_ratio")"
    row "libc++ (static PIE)" "one 4 KiB run" "$fs" "$8" "$9" "$small_target" "$(over "$9" "$pie_ratio")"

    # The Debian package against the floor of a Debian C++ program, in a
    # table of its own that is printed after this one.
    # shellcheck disable=SC2046
    set -- $($pairs "$((runs * 60))" 50 "$yardstick_debian in4k.var f.var GAMES" "$debian in4k.var d.var GAMES" \
        "$debian_linked in4k.var l.var GAMES" "$yardstick_debian_c in4k.var g.var GAMES")
    if [ "$fs" = ext4 ]; then debian_target=1.05; else debian_target=-; fi
    debian_rows="$debian_rows$(row "yardstick as Debian builds C++: the floor" "one 4 KiB run" "$fs" "$1" 1.000 -)
$(row "Debian package, as dpkg-buildpackage builds it" "one 4 KiB run" "$fs" "$2" "$3" "$debian_target")
$(row "dynamic, C++ runtime linked in (-DZARVIK_LINK_CXX_RUNTIME=ON; not the package)" "one 4 KiB run" "$fs" "$4" "$5" -)
$(row "yardstick as Debian builds C: the C library alone" "one 4 KiB run" "$fs" "$6" "$7" -)
"

    if [ "$fs" = ext4 ]; then loop_target=1.05; else loop_target=1.25; fi
    # shellcheck disable=SC2046
    set -- $($pairs $((runs / 2 + 2)) 1 "sh -c '$(loop "$yardstick" out-y)'" "sh -c '$(loop "$standalone" out-s)'" \
        "sh -c '$(loop "$debian" out-d)'" "sh -c '$(loop "$libcxx" out-c)'")
    row "yardstick (static)" "2,000 × 8 KiB, shell loop" "$fs" "$1" 1.000 -
    row "standalone (static PIE, libstdc++)" "2,000 × 8 KiB, shell loop" "$fs" "$2" "$3" "$loop_target"
    row "Debian package (dynamic)" "2,000 × 8 KiB, shell loop" "$fs" "$4" "$5" -
    row "libc++ (static PIE)" "2,000 × 8 KiB, shell loop" "$fs" "$6" "$7" "$loop_target"
done

cd "$work_ext4"
fs=$(fs_of "$work_ext4")
# shellcheck disable=SC2046
set -- $($pairs "$runs" 2 "sh -c 'cat in256.var > out-cat.var && sync out-cat.var'" \
    "$standalone in256.var s256.var GAMES" "$debian in256.var d256.var GAMES" "$libcxx in256.var c256.var GAMES" \
    "$yardstick in256.var y256.var GAMES")
row "\`cat && sync\`" "256 MiB" "$fs" "$1" 1.000 -
row "yardstick (static): its count pass is the floor" "256 MiB" "$fs" "$8" "$9" -
row "standalone (static PIE, libstdc++)" "256 MiB" "$fs" "$2" "$3" 1.1
row "Debian package (dynamic)" "256 MiB" "$fs" "$4" "$5" 1.1
row "libc++ (static PIE)" "256 MiB" "$fs" "$6" "$7" 1.1

echo
echo "The Debian package against bench/yardstick.c built as Debian builds a C++ program (a dynamic PIE with"
echo "dpkg-buildflags' hardening, loading libstdc++ and libm), medians of run-by-run ratios to it:"
echo
echo "| build | case | file system | median time | ratio | target | | |"
echo "|---|---|---|---|---|---|---|---|"
printf '%s' "$debian_rows"

# GNU time forks from a small process of its own, so its figure is the
# tool's. A dynamic build's figure counts the pages of the shared C library
# that the run mapped, which vary from run to run: the median of five.
peak() {
    for i in 1 2 3 4 5; do
        /usr/bin/time -f %M "$1" "$2" peak.var GAMES 2>&1 >/dev/null | tail -1
    done | sort -n | sed -n 3p
}
echo
echo "Peak resident memory (target: under 2 MiB at either size; for the Debian package, whose figure counts"
echo "the pages of libstdc++ that every Debian C++ program maps, under 2 MiB over that floor's):"
echo
for build in "standalone $standalone" "Debian $debian" "libc++ $libcxx"; do
    exe=${build#* }
    small=$(peak "$exe" in4k.var) big=$(peak "$exe" in256.var)
    if [ "$exe" = "$debian" ]; then
        floor_small=$(peak "$yardstick_debian" in4k.var) floor_big=$(peak "$yardstick_debian" in256.var)
        over_small=$((small - floor_small)) over_big=$((big - floor_big))
        verdict=ok
        if [ "$over_small" -ge 2048 ] || [ "$over_big" -ge 2048 ]; then verdict=MISS; fi
        echo "- ${build%% *}: $small KiB at 4 KiB, $big KiB at 256 MiB; the floor $floor_small and $floor_big KiB," \
            "so $over_small and $over_big KiB over it: $verdict"
        continue
    fi
    verdict=ok
    if [ "$small" -ge 2048 ] || [ "$big" -ge 2048 ]; then verdict=MISS; fi
    echo "- ${build%% *}: $small KiB at 4 KiB, $big KiB at 256 MiB: $verdict"
done
