#!/usr/bin/env python3
"""Checks zarvik.exe's resources: exactly one icon, 32x32 pixels in 16
colours; version details that carry the project's version, name, description
and copyright; and a manifest that runs it as the invoking user, names the
supported Windows versions and is aware of long paths; and that it needs no
DLL that Windows does not bring itself.

usage: check_resources.py zarvik.exe zarvik.ico VERSION DESCRIPTION COPYRIGHT
"""
import struct
import sys

RT_ICON, RT_GROUP_ICON, RT_VERSION, RT_MANIFEST = 3, 14, 16, 24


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


# What every Windows since 7 holds in System32: the executable may need these
# and nothing else, so that it runs from its archive as it is.
SYSTEM_DLLS = {"kernel32.dll", "advapi32.dll", "msvcrt.dll"}


def imported_dlls(exe):
    """The names of the DLLs in a PE file's import table."""
    pe = struct.unpack_from("<I", exe, 0x3C)[0]
    sections = struct.unpack_from("<H", exe, pe + 6)[0]
    optional_size = struct.unpack_from("<H", exe, pe + 20)[0]
    magic = struct.unpack_from("<H", exe, pe + 24)[0]
    directories = pe + 24 + (112 if magic == 0x20B else 96)
    import_rva = struct.unpack_from("<I", exe, directories + 8)[0]
    table = pe + 24 + optional_size
    spans = [struct.unpack_from("<IIII", exe, table + 40 * i + 8) for i in range(sections)]

    def at(rva):
        for vsize, vaddr, rsize, raddr in spans:
            if vaddr <= rva < vaddr + max(vsize, rsize):
                return rva - vaddr + raddr
        sys.exit(f"an address outside every section: {rva:#x}")

    names = []
    entry = at(import_rva)
    while True:
        name_rva = struct.unpack_from("<I", exe, entry + 12)[0]
        if name_rva == 0:
            return names
        start = at(name_rva)
        names.append(exe[start : exe.index(b"\0", start)].decode("ascii"))
        entry += 20


def version_entries(data, offset=0, end=None):
    """Yields (key, value) for every leaf of a VS_VERSIONINFO tree; the
    fixed part comes as the key "VS_VERSION_INFO"."""
    end = len(data) if end is None else end
    while offset + 6 <= end:
        length, value_length, kind = struct.unpack_from("<HHH", data, offset)
        if length == 0:
            return
        key_end = offset + 6
        while data[key_end : key_end + 2] != b"\0\0":
            key_end += 2
        key = data[offset + 6 : key_end].decode("utf-16-le")
        position = (key_end + 2 + 3) & ~3
        size = value_length * 2 if kind == 1 else value_length
        value = data[position : position + size]
        if kind == 1:
            value = value.decode("utf-16-le").rstrip("\0")
        if value_length:
            yield key, value
        children = (position + size + 3) & ~3
        yield from version_entries(data, children, offset + length)
        offset = (offset + length + 3) & ~3


def check_version(data, version, description, copyright_line):
    entries = dict(version_entries(data))
    fixed = entries.get("VS_VERSION_INFO", b"")
    signature, _, file_ms, file_ls = struct.unpack_from("<IIII", fixed, 0)
    if signature != 0xFEEF04BD:
        sys.exit("no fixed version information")
    # The numbers are the release's; the texts say "+git" and the commit too
    # for a build of a tree after it.
    numbers = f"{file_ms >> 16}.{file_ms & 0xFFFF}.{file_ls >> 16}"
    if numbers != version.split("+")[0]:
        sys.exit(f"the file version is {numbers}, expected {version.split('+')[0]}")
    wanted = {
        "ProductName": "zarvik",
        "ProductVersion": version,
        "FileVersion": version,
        "FileDescription": description,
        "OriginalFilename": "zarvik.exe",
        "LegalCopyright": copyright_line,
    }
    for key, value in wanted.items():
        if entries.get(key) != value:
            sys.exit(f"{key} is {entries.get(key)!r}, expected {value!r}")


def check_manifest(data):
    text = data.decode("utf-8")
    for needed in (
        'requestedExecutionLevel level="asInvoker"',
        "<longPathAware",
        ">true</longPathAware>",
        "{8e0f7a12-bfb3-4fe8-b9a5-48fd50a15a9a}",
        "{35138b9a-5d96-4fbd-8e2d-a2440225f93a}",
    ):
        if needed not in text:
            sys.exit(f"the manifest lacks {needed}")


def main():
    exe = open(sys.argv[1], "rb").read()
    ico = open(sys.argv[2], "rb").read()
    version, description, copyright_line = sys.argv[3:6]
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
    versions = [data for kind, data in found if kind == RT_VERSION]
    manifests = [data for kind, data in found if kind == RT_MANIFEST]
    if len(versions) != 1 or len(manifests) != 1:
        sys.exit(f"expected one version resource and one manifest, found {len(versions)} and {len(manifests)}")
    check_version(versions[0], version, description, copyright_line)
    check_manifest(manifests[0])
    dlls = imported_dlls(exe)
    foreign = [dll for dll in dlls if dll.lower() not in SYSTEM_DLLS]
    if foreign or not dlls:
        sys.exit(f"the executable needs {foreign or 'no DLL at all'}; only Windows' own may be needed")
    print(f"one icon, 32x32, 16 colours; version {version}; a manifest for the invoking user and long paths;"
          f" needs {', '.join(sorted(dlls))} alone")


if __name__ == "__main__":
    main()
