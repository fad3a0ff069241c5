#!/bin/sh
# hardening_test.sh ZARVIK fortified|unfortified static-pie|dynamic: the
# executable carries the hardening that a distribution gives every package.
# Read from the ELF itself, so that it needs no more than binutils;
# hardening-check, where installed, agrees on a dynamic one.
set -eu
# The tools' output is read in the words of the C locale.
LC_ALL=C
export LC_ALL
exe=$1
fortified=$2
linkage=$3
fail() { echo "not hardened: $*"; exit 1; }
command -v readelf >/dev/null || { echo "skipped: no readelf here (binutils)"; exit 77; }

readelf -h "$exe" | grep -q 'Type:.*DYN' || fail "not a position-independent executable"
readelf -d "$exe" | grep -q 'FLAGS_1.*PIE' || fail "no PIE flag"
readelf -l "$exe" | grep -q GNU_RELRO || fail "no RELRO segment"
readelf -d "$exe" | grep -Eq 'BIND_NOW|FLAGS.*NOW' || fail "no immediate binding"
if [ "$linkage" = static-pie ]; then
    ! readelf -l "$exe" | grep -q INTERP || fail "a static executable that asks for the dynamic loader"
    # Everything is linked in, so the calls show in the full symbol table;
    # the fortified call is one that only a fortified build links.
    symbols=$(readelf -s -W "$exe")
    checked='__(snprintf|read|readlinkat|vsnprintf|fprintf)_chk$'
else
    symbols=$(readelf --dyn-syms -W "$exe")
    checked='__[a-z_]+_chk(@|$| )'
fi
echo "$symbols" | grep -q __stack_chk_fail || fail "no stack protector"
if [ "$fortified" = fortified ]; then
    echo "$symbols" | grep -Eq "$checked" || fail "no fortified function"
    # hardening-check reads the position independence and the stack
    # protector from the dynamic section and symbols, which a static
    # executable has not, so it has nothing to say of one that the checks
    # above have not. Of a dynamic one it checks all but the control-flow
    # note, which the linker gives only where the C library's start files
    # carry it too (Debian 12's do not, nor unstable's, so the Debian
    # package's test leaves that line aside as well).
    # Newer hardening-check asks every executable for arm64's branch
    # protection too, which only arm64 can have.
    if [ "$linkage" = dynamic ] && command -v hardening-check >/dev/null; then
        skip=--nocfprotection
        if ! readelf -h "$exe" | grep -q 'Machine:.*AArch64' &&
            hardening-check --help 2>&1 | grep -q nobranchprotection; then
            skip="$skip --nobranchprotection"
        fi
        hardening-check $skip "$exe"
    fi
fi
echo "hardened"
