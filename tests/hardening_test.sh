#!/bin/sh
# hardening_test.sh ZARVIK fortified|unfortified: the executable carries the hardening that a
# distribution gives every package. Read from the ELF itself, so that it
# needs no more than binutils; hardening-check, where installed, agrees.
set -eu
exe=$1
fortified=$2
fail() { echo "not hardened: $*"; exit 1; }

readelf -h "$exe" | grep -q 'Type:.*DYN' || fail "not a position-independent executable"
readelf -d "$exe" | grep -q 'FLAGS_1.*PIE' || fail "no PIE flag"
readelf -l "$exe" | grep -q GNU_RELRO || fail "no RELRO segment"
readelf -d "$exe" | grep -Eq 'BIND_NOW|FLAGS.*NOW' || fail "no immediate binding"
symbols=$(readelf --dyn-syms -W "$exe")
echo "$symbols" | grep -q __stack_chk_fail || fail "no stack protector"
if [ "$fortified" = fortified ]; then
    echo "$symbols" | grep -Eq '__[a-z_]+_chk(@|$| )' || fail "no fortified function"
    if command -v hardening-check >/dev/null; then
        hardening-check --nocfprotection "$exe"
    fi
fi
echo "hardened"
