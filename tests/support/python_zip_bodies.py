#!/usr/bin/env python3
"""Prints what Python's zipfile reads from each archive named on the command
line, as an independent reader to compare entry bodies with. One line per
entry it can read: archive, index in the directory, raw name, body; the last
three in hex. Entries it refuses (encrypted, unknown method, bad CRC) and
archives it cannot open are left out."""
import sys
import zipfile

for path in sys.argv[1:]:
    try:
        archive = zipfile.ZipFile(path)
        infos = archive.infolist()
    except Exception:
        continue
    for index, info in enumerate(infos):
        raw = info.orig_filename.encode("utf-8" if info.flag_bits & 0x800 else "cp437")
        try:
            body = archive.read(info)
        except Exception:
            continue
        print(path, index, raw.hex(), body.hex(), sep="\t")
