#!/usr/bin/env python3
"""Prints every row each folder of the archive can show, read by Python's
zipfile, for the folder view's orders and filter: a name a/b/c.txt makes the
folders a/ and a/b/, a directory entry (a name ending in /) makes its folder
and is no file. One line per row, tab-separated, names in hex:
  F folder                                   every folder
  D folder child shown files bytes           a sub-folder: files beneath, their size
  E folder child shown index compressed size dosdatetime first
                                             an entry directly in the folder: its
                                             place in the directory, sizes, MS-DOS
                                             date and time, 1 when it is the first
                                             entry of its name
`shown` is the child's name as the page shows it: UTF-8 when flagged (bad
sequences as U+FFFD) or when the bytes are UTF-8, else code page 437; a
sub-folder's from the first entry beneath it."""
import sys
import zipfile


def shown_name(stored, flagged):
    if flagged:
        return stored.decode("utf-8", errors="replace")
    try:
        return stored.decode("utf-8")
    except UnicodeDecodeError:
        return stored.decode("cp437")


def part(shown, depth):
    return shown.split("/")[depth]


def dos(date_time):
    y, mo, d, h, mi, s = date_time
    return ((y - 1980) << 25) | (mo << 21) | (d << 16) | (h << 11) | (mi << 5) | (s // 2)


path = sys.argv[1]
folders = {b""}
subfolders = {}  # (folder, child) -> [shown, files, bytes]
entries = []
seen = set()
for index, info in enumerate(zipfile.ZipFile(path).infolist()):
    flagged = bool(info.flag_bits & 0x800)
    name = info.orig_filename.encode("utf-8" if flagged else "cp437")
    shown = shown_name(name, flagged)
    is_directory = name.endswith(b"/")
    cuts = [i for i, byte in enumerate(name) if byte == ord("/")]
    for at, cut in enumerate(cuts):
        parent = name[: cuts[at - 1] + 1] if at > 0 else b""
        folders.add(name[: cut + 1])
        row = subfolders.setdefault((parent, name[len(parent): cut]), [part(shown, at), 0, 0])
        if not is_directory:
            row[1] += 1
            row[2] += info.file_size
    if not is_directory:
        parent = name[: cuts[-1] + 1] if cuts else b""
        child = name[len(parent):]
        first = (parent, child) not in seen
        seen.add((parent, child))
        entries.append((parent, child, part(shown, len(cuts)), index, info.compress_size, info.file_size,
                        dos(info.date_time), first))
out = []
for folder in sorted(folders):
    out.append("\t".join(["F", folder.hex()]))
for (folder, child), (shown, count, size) in sorted(subfolders.items()):
    out.append("\t".join(["D", folder.hex(), child.hex(), shown.encode().hex(), str(count), str(size)]))
for folder, child, shown, index, compressed, size, when, first in entries:
    out.append("\t".join(["E", folder.hex(), child.hex(), shown.encode().hex(), str(index), str(compressed),
                          str(size), str(when), "1" if first else "0"]))
print("\n".join(out))
