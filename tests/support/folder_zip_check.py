#!/usr/bin/env python3
"""Checks a folder's zip against the archive it was made from.

  folder_zip_check.py SOURCE FOLDER_HEX RESULT

FOLDER_HEX is the folder's path as stored (hex, empty for the top). The
result must hold, in the source's directory order, every entry whose name
begins with the folder's path, named from the folder's own name down, each
with the source's method, CRC-32, sizes, time and compressed bytes, byte for
byte; Python's zipfile must read each entry it can decode to the source's
body, and unzip -t, bsdtar and 7z must test it whole (each where it decodes
every method in it and reads the source whole). Prints one line per problem and exits 1 if there was
any; prints "checked N entries" and exits 0 otherwise; exits 2 when
zipfile refuses the source.
"""
import shutil
import struct
import subprocess
import sys
import zipfile
import zlib

PYTHON_METHODS = {0, 8, 12, 14}
TOOLS = [
    (["unzip", "-t", "-qq"], {0, 8, 12}),
    (["bsdtar", "-x", "-O", "-f"], {0, 8, 12, 14}),
    (["7z", "t", "-bso0", "-bsp0"], {0, 8, 9, 12, 14, 95, 98}),
]

problems = []


def problem(text):
    problems.append(text)


def stored_name(info):
    """The entry's name as the program lists it: a matching Unicode Path
    field's UTF-8 name, else the header's bytes."""
    raw = info.orig_filename.encode("utf-8" if info.flag_bits & 0x800 else "cp437")
    extra = info.extra
    at = 0
    while at + 4 <= len(extra):
        kind, size = struct.unpack_from("<HH", extra, at)
        field = extra[at + 4:at + 4 + size]
        if kind == 0x7075 and len(field) >= 5 and field[0] == 1 and \
                struct.unpack_from("<I", field, 1)[0] == zlib.crc32(raw):
            return field[5:], True
        at += 4 + size
    return raw, bool(info.flag_bits & 0x800)


CHUNK = 1 << 20


def data_file(path, info):
    """The file, at the start of the entry's compressed bytes; absent when
    no local header stands where the record says."""
    f = open(path, "rb")
    f.seek(info.header_offset)
    header = f.read(30)
    if len(header) != 30 or header[:4] != b"PK\x03\x04":
        f.close()
        return None
    name_length, extra_length = struct.unpack_from("<HH", header, 26)
    f.seek(info.header_offset + 30 + name_length + extra_length)
    return f


def same_pieces(a, b, length=None):
    """Whether two readers give the same bytes (`length` of them, or up to
    their ends), compared piece by piece: an entry may be larger than memory."""
    while length is None or length > 0:
        ask = CHUNK if length is None else min(length, CHUNK)
        x, y = a.read(ask), b.read(ask)
        if x != y:
            return False
        if not x:
            return length is None
        if length is not None:
            length -= len(x)
    return True


def same_raw_data(source_path, want, result_path, have):
    source, result = data_file(source_path, want), data_file(result_path, have)
    try:
        return source is not None and result is not None and same_pieces(source, result, want.compress_size)
    finally:
        for f in (source, result):
            if f is not None:
                f.close()


def source_decodes(source, want):
    """Whether zipfile reads the source's entry whole, its CRC-32 matching."""
    try:
        with source.open(want) as f:
            while f.read(CHUNK):
                pass
        return True
    except Exception:
        return False


def main():
    source_path, folder_hex, result_path = sys.argv[1:4]
    folder = bytes.fromhex(folder_hex)
    cut = folder[:-1].rfind(b"/") + 1 if folder else 0
    try:
        source = zipfile.ZipFile(source_path)
    except zipfile.BadZipFile as error:
        print(f"zipfile refuses the source: {error}")
        return 2
    result = zipfile.ZipFile(result_path)
    expected = []
    for info in source.infolist():
        name, utf8 = stored_name(info)
        if name.split(b"\0")[0][:255].startswith(folder):
            expected.append((info, name[cut:], utf8))
    got = result.infolist()
    if len(got) != len(expected):
        problem(f"{len(got)} entries in the result, {len(expected)} in the folder")
    methods = set()
    for (want, name, utf8), have in zip(expected, got):
        label = name.decode("utf-8", "replace")
        have_name, have_utf8 = stored_name(have)
        if have_name != name or have_utf8 != utf8:
            problem(f"{label}: named {have_name!r} (UTF-8 flag {have_utf8}), not {name!r} ({utf8})")
        for field in ("compress_type", "CRC", "compress_size", "file_size", "date_time"):
            if getattr(have, field) != getattr(want, field):
                problem(f"{label}: {field} {getattr(have, field)}, not {getattr(want, field)}")
        if have.flag_bits & 0x1:
            problem(f"{label}: marked encrypted")
        if not same_raw_data(source_path, want, result_path, have):
            problem(f"{label}: compressed bytes differ from the source's")
        methods.add(have.compress_type)
        if have.compress_type in PYTHON_METHODS and not name.endswith(b"/"):
            # When the source's own data is not whole, only its bytes are compared.
            try:
                with source.open(want) as a, result.open(have) as b:
                    same = same_pieces(a, b)
                if not same:
                    problem(f"{label}: decodes to other bytes than the source's")
            except Exception as error:
                if source_decodes(source, want):
                    problem(f"{label}: zipfile cannot read it: {error}")
    if got:
        for command, decoded in TOOLS:
            if shutil.which(command[0]) is None:
                problem(f"{command[0]} is missing")
            elif methods <= decoded:
                run = subprocess.run(command + [result_path], stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
                # A tool that cannot read the source whole either (a writer's
                # LZMA it does not take, damaged data) is no judge of the copy.
                if run.returncode != 0 and subprocess.run(command + [source_path], stdout=subprocess.DEVNULL,
                                                          stderr=subprocess.DEVNULL).returncode == 0:
                    problem(f"{command[0]} fails ({run.returncode}): {run.stderr.decode(errors='replace')[:300]}")
    for line in problems:
        print(line)
    if not problems:
        print(f"checked {len(expected)} entries")
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
