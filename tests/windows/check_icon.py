#!/usr/bin/env python3
"""Checks that zarvik.exe carries exactly one icon: 32x32 pixels, 16 colours.

usage: check_icon.py zarvik.exe zarvik.ico
"""
import struct
import sys

RT_ICON, RT_GROUP_ICON = 3, 14


def resources(exe):
    """Yields (type, data) for every resource in a PE file."""
    pe = struct.unpack_from("<I", exe, 0x3C)[0]
    sections = struct.unpack_from("<H", exe, pe + 6)[0]
    optional_size = struct.unpack_from("<H", exe, pe + 20)[0]
    table = pe + 24 + optional_size
    for i in range(sections):
        name, vsize, vaddr, rsize, raddr = struct.unpack_from("<8sIIII", exe, table + 40 * i)
        if name.rstrip(b"\0") == b".rsrc":
            break
    else:
        return

    def at(rva):
        return rva - vaddr + raddr

    def walk(offset, level, kind):
        named, ids = struct.unpack_from("<HH", exe, raddr + offset + 12)
        for n in range(named + ids):
            ident, target = struct.unpack_from("<II", exe, raddr + offset + 16 + 8 * n)
            if target & 0x80000000:
                yield from walk(target & 0x7FFFFFFF, level + 1, ident if level == 0 else kind)
            else:
                rva, size = struct.unpack_from("<II", exe, raddr + target)
                yield kind, exe[at(rva) : at(rva) + size]

    yield from walk(0, 0, None)


def main():
    exe = open(sys.argv[1], "rb").read()
    ico = open(sys.argv[2], "rb").read()
    found = list(resources(exe))
    icons = [data for kind, data in found if kind == RT_ICON]
    groups = [data for kind, data in found if kind == RT_GROUP_ICON]
    if len(icons) != 1 or len(groups) != 1:
        sys.exit(f"expected one icon in one group, found {len(icons)} icons in {len(groups)} groups")
    width, height, colours, _, planes, bits = struct.unpack_from("<BBBBHH", groups[0], 6)
    if (width, height, colours, bits) != (32, 32, 16, 4):
        sys.exit(f"the icon is {width}x{height}, {colours} colours, {bits} bits per pixel")
    if icons[0] != ico[22:]:
        sys.exit("the icon in the executable is not the project's own")
    print("one icon, 32x32, 16 colours")


if __name__ == "__main__":
    main()
