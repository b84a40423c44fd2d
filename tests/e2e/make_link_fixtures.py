#!/usr/bin/env python3
"""Writes the archive of the link checks into a served folder, with a manifest.

  make_link_fixtures.py DOCROOT MANIFEST

The archive, "Übersicht 50% #1?.zip", sits in a folder whose name holds a
space and a non-ASCII letter, and holds entry names with the bytes that break
links and save names: space, '#', '%', "%20", "%41" (and "%2541", its link),
'?', '&', quotes, names that try to add a Content-disposition parameter,
UTF-8 with and without the flag, and a code page 437 name. It is assembled here byte by byte, so each
name's bytes and UTF-8 flag are exactly these.
"""

import base64
import json
import os
import struct
import sys
import zlib

FOLDER = "T\u00fcr zu"
ARCHIVE = "\u00dcbersicht 50% #1?.zip"
UTF8_FLAG = 0x0800

# (stored bytes, flags, the name as shown)
NAMES = [
    (b"a b.txt", 0, "a b.txt"),
    (b"a%20b.txt", 0, "a%20b.txt"),
    (b"%41 is not A.txt", 0, "%41 is not A.txt"),
    # Its link "%2541 is not A.txt" is this name as typed: a lookup that
    # tries the link undecoded first serves this one for both.
    (b"%2541 is not A.txt", 0, "%2541 is not A.txt"),
    (b"A is not A.txt", 0, "A is not A.txt"),
    (b"C#1.txt", 0, "C#1.txt"),
    (b"50% off.txt", 0, "50% off.txt"),
    (b"100%25.txt", 0, "100%25.txt"),
    (b"q?.txt", 0, "q?.txt"),
    (b"a&b=c+d.txt", 0, "a&b=c+d.txt"),
    (b"\"quoted\" 'single'.txt", 0, "\"quoted\" 'single'.txt"),
    (b"a;filename=evil.exe", 0, "a;filename=evil.exe"),
    (b"a.txt;filename*=UTF-8''evil.exe", 0, "a.txt;filename*=UTF-8''evil.exe"),
    ("Gr\u00fc\u00dfe/\u00dcbersicht \u20ac.txt".encode(), UTF8_FLAG, "Gr\u00fc\u00dfe/\u00dcbersicht \u20ac.txt"),
    ("na\u00efve.txt".encode(), 0, "na\u00efve.txt"),
    (b"\x81ber.txt", 0, "\u00fcber.txt"),
]


def body(i, shown):
    return f"entry {i}: {shown}\n".encode()


def assemble(entries):
    out, central = b"", b""
    for name, flags, data in entries:
        crc = zlib.crc32(data)
        common = struct.pack("<HHHHHIIIHH", 20, flags, 0, 0x70A4, 0x38C3, crc, len(data), len(data), len(name), 0)
        central += struct.pack("<IH", 0x02014B50, 20) + common + struct.pack("<HHHII", 0, 0, 0, 0, len(out)) + name
        out += struct.pack("<I", 0x04034B50) + common + name + data
    end = struct.pack("<IHHHHIIH", 0x06054B50, 0, 0, len(entries), len(entries), len(central), len(out), 0)
    return out + central + end


def main():
    docroot, manifest = sys.argv[1], sys.argv[2]
    entries = [(name, flags, body(i, shown)) for i, (name, flags, shown) in enumerate(NAMES)]
    os.makedirs(os.path.join(docroot, FOLDER), exist_ok=True)
    relpath = FOLDER + "/" + ARCHIVE
    with open(os.path.join(docroot, relpath), "wb") as f:
        f.write(assemble(entries))
    with open(manifest, "w") as f:
        json.dump({
            "folder": FOLDER,
            "archive": ARCHIVE,
            "path": relpath,
            "entries": [{"stored": base64.b64encode(name).decode(), "shown": shown,
                         "saveName": shown.rsplit("/", 1)[-1], "data": base64.b64encode(data).decode()}
                        for (name, _, data), (_, _, shown) in zip(entries, NAMES)],
        }, f, ensure_ascii=False, indent=1)


if __name__ == "__main__":
    main()
