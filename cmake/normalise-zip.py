"""normalise-zip.py ARCHIVE: writes the zip again, entry by entry in name
order, so that it holds nothing but the names and the bytes: the builder's
user and group ids, which the archiver keeps in an extra field of each entry,
and the access and change times are dropped; each entry takes the time of
SOURCE_DATE_EPOCH in UTC, and the mode 644, or 755 where the owner could run
the file, whatever file-creation mask it was made under."""

import os
import sys
import time
import zipfile


def main(path):
    if "SOURCE_DATE_EPOCH" not in os.environ:
        sys.exit("no SOURCE_DATE_EPOCH: cannot date the archive's entries")
    epoch = int(os.environ["SOURCE_DATE_EPOCH"])
    # A zip holds no time before 1980.
    stamp = time.gmtime(max(epoch, 315532800))[:6]
    with zipfile.ZipFile(path) as old:
        entries = [(info, old.read(info)) for info in old.infolist()]
    entries.sort(key=lambda entry: entry[0].filename)
    temporary = path + ".normalising"
    with zipfile.ZipFile(temporary, "w") as new:
        for info, data in entries:
            clean = zipfile.ZipInfo(info.filename, date_time=stamp)
            clean.create_system = 3
            mode = (info.external_attr >> 16) & 0o777
            if info.is_dir():
                clean.external_attr = (0o040755 << 16) | 0x10
                new.writestr(clean, b"")
            else:
                clean.external_attr = (0o100755 if mode & 0o100 else 0o100644) << 16
                clean.compress_type = zipfile.ZIP_DEFLATED
                new.writestr(clean, data, compresslevel=9)
    os.replace(temporary, path)


if __name__ == "__main__":
    main(sys.argv[1])
