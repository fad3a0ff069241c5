#!/bin/sh
# reprotest.sh: builds the Debian package from the source release
# (packaging/debian-source.sh) under reprotest, which builds it twice, varying between the two builds the
# build path, the time, the umask, the locale, the time zone, the host and
# domain names, the kernel's reported version and personality, the file
# order in directories, the number of CPUs, the home folder, the PATH and
# the environment, and requires identical .deb files. Needs reprotest,
# faketime, disorderfs (and FUSE), locales-all and debhelper.
#
# Twice over: first with the tests on, as a maintainer builds it, then with
# every variation. Two variations reach into the tests rather than into the
# build, and are left to the second pair, whose builds leave the tests out
# (nocheck): without sudo, the host-name variation runs the build in a user
# namespace, where uid 0 is not the real root that the root-only tests take
# it for; and the time variation preloads libfaketime into every process,
# the tool under test too, which keeps a descriptor of its own open where
# the tests hand the tool theirs. Left out of both: user_group, which needs
# sudo and a list of spare users (the release test builds as root and as
# another user instead).
set -eu
root=$(cd "$(dirname "$0")/.." && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
trap 'exit 1' HUP INT TERM
cd "$(sh "$root/packaging/debian-source.sh" "$work")"
echo "reprotest, with the tests on"
reprotest --no-diffoscope --vary=-user_group,-domain_host,-time --min-cpus="$(nproc)" \
    'dpkg-buildpackage --no-sign -b' '../*.deb' -- null
echo "reprotest, every variation, without the tests"
reprotest --no-diffoscope --vary=-user_group --min-cpus="$(nproc)" \
    'DEB_BUILD_OPTIONS=nocheck dpkg-buildpackage --no-sign -b -Pnocheck' '../*.deb' -- null
