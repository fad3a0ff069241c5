#!/usr/bin/env python3
"""Turns the text pixel map in icon.txt into a 32x32, 16-colour .ico file.

usage: make_icon.py icon.txt zarvik.ico
"""
import struct
import sys

SIZE = 32


def read_map(path):
    palette, rows, section = {}, [], None
    with open(path, encoding="ascii") as f:
        for line in f:
            line = line.rstrip("\n")
            if not line or line.startswith("#"):
                continue
            if line in ("palette:", "pixels:"):
                section = line
            elif section == "palette:":
                letter, rgb = line.split()
                palette[letter] = bytes.fromhex(rgb)
            elif section == "pixels:":
                rows.append(line)
    if len(rows) != SIZE or any(len(r) != SIZE for r in rows):
        sys.exit(f"{path}: the pixel map must be {SIZE} rows of {SIZE} pixels")
    if len(palette) > 16:
        sys.exit(f"{path}: at most 16 colours")
    unknown = {c for r in rows for c in r} - set(palette) - {"."}
    if unknown:
        sys.exit(f"{path}: no colour for {''.join(sorted(unknown))}")
    return palette, rows


def ico_bytes(palette, rows):
    letters = list(palette)
    index = {letter: i for i, letter in enumerate(letters)}
    # Colour table entries are blue, green, red, reserved; unused ones stay black.
    colours = b"".join(bytes((rgb[2], rgb[1], rgb[0], 0)) for rgb in palette.values())
    colours += bytes(4 * (16 - len(letters)))

    xor, mask = b"", b""
    for row in reversed(rows):  # bitmaps are stored bottom row first
        nibbles = [index.get(c, 0) for c in row]
        xor += bytes((nibbles[i] << 4) | nibbles[i + 1] for i in range(0, SIZE, 2))
        bits = 0
        for c in row:
            bits = (bits << 1) | (c == ".")
        mask += bits.to_bytes(SIZE // 8, "big")

    # The height counts the colour bitmap and the transparency mask together.
    header = struct.pack("<IiiHHIIiiII", 40, SIZE, 2 * SIZE, 1, 4, 0, len(xor) + len(mask), 0, 0, 16, 0)
    image = header + colours + xor + mask
    directory = struct.pack("<HHH", 0, 1, 1)
    entry = struct.pack("<BBBBHHII", SIZE, SIZE, 16, 0, 1, 4, len(image), 6 + 16)
    return directory + entry + image


def main():
    if len(sys.argv) != 3:
        sys.exit(__doc__.strip().splitlines()[-1])
    palette, rows = read_map(sys.argv[1])
    with open(sys.argv[2], "wb") as f:
        f.write(ico_bytes(palette, rows))


if __name__ == "__main__":
    main()
