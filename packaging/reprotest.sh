#!/bin/sh
# reprotest.sh: builds the Debian package twice from the source release
# under reprotest, which varies between the two builds the build path, the
# time, the umask, the locale, the time zone, the host and domain names, the
# kernel's reported version and personality, the file order in directories,
# the number of CPUs, the home folder, the PATH and the environment, and
# requires identical .deb files. Needs reprotest, faketime, disorderfs (and
# FUSE), locales-all and debhelper.
#
# Left out: user_group, which needs sudo and a list of spare users (the
# release test builds as root and as another user instead). The tests are
# not run in these builds (nocheck): the host-name variation runs the build
# in a user namespace, where uid 0 is not the real root that the tests take
# it for; the presets run them.
set -eu
root=$(cd "$(dirname "$0")/.." && pwd)
version=$(sed -n '1s/^zarvik (\([^)]*\)).*/\1/p' "$root/debian/changelog")
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
sh "$root/packaging/source-tarball.sh" "$work" "$version"
tar -xzf "$work/zarvik-$version.tar.gz" -C "$work"
cd "$work/zarvik-$version"
reprotest --no-diffoscope --vary=-user_group --min-cpus="$(nproc)" \
    'DEB_BUILD_OPTIONS=nocheck dpkg-buildpackage --no-sign -b -Pnocheck' '../*.deb' -- null
