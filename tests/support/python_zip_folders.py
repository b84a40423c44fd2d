#!/usr/bin/env python3
"""Prints the folders of each archive named on the command line as the
folder view is to show them, computed from the names Python's zipfile reads:
a name a/b/c.txt makes the folders a/ and a/b/, a directory entry (a name
ending in /) makes its folder and is no file, and the first entry of a name
is the one shown. One line per row: archive, folder, kind (D for a
sub-folder, E for an entry), child name, then for D the number of files
beneath it and their total size, for E the compressed and the uncompressed
size; folder and child in hex. Every folder has a line "archive folder F"
of its own."""
import sys
import zipfile

for path in sys.argv[1:]:
    folders = {b""}
    subfolders = {}  # (folder, child) -> [files, bytes]
    files = {}       # (folder, child) -> (compressed, uncompressed)
    for info in zipfile.ZipFile(path).infolist():
        name = info.orig_filename.encode("utf-8" if info.flag_bits & 0x800 else "cp437")
        is_directory = name.endswith(b"/")
        cuts = [i for i, byte in enumerate(name) if byte == ord("/")]
        for at, cut in enumerate(cuts):
            parent = name[: cuts[at - 1] + 1] if at > 0 else b""
            folders.add(name[: cut + 1])
            row = subfolders.setdefault((parent, name[len(parent): cut]), [0, 0])
            if not is_directory:
                row[0] += 1
                row[1] += info.file_size
        if not is_directory:
            parent = name[: cuts[-1] + 1] if cuts else b""
            files.setdefault((parent, name[len(parent):]), (info.compress_size, info.file_size))
    for folder in sorted(folders):
        print(path, folder.hex(), "F", "", 0, 0, sep="\t")
    for (folder, child), (count, size) in sorted(subfolders.items()):
        print(path, folder.hex(), "D", child.hex(), count, size, sep="\t")
    for (folder, child), (compressed, size) in sorted(files.items()):
        print(path, folder.hex(), "E", child.hex(), compressed, size, sep="\t")
