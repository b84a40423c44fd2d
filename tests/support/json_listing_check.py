#!/usr/bin/env python3
"""Checks the JSON listings against what Python's zipfile reads.

  json_listing_check.py SOURCE BASE flat JSON_FILE
  json_listing_check.py SOURCE BASE folder FOLDER_HEX PAGE_FILE...

BASE is the archive's link ("http://example.org/files/t.zip"). "flat" is the
answer to ?json: every entry in the directory's order. "folder" is every page
of ?json/FOLDER/, in the order the "next" links give them: together they
must hold each sub-folder and each name directly in the folder exactly once,
the pages in name order. Every entry's name, stored bytes, sizes, method,
CRC-32, time and links are compared. Prints one line per problem and exits
1 if there was any; prints "checked N objects" and exits 0 otherwise.
"""
import datetime
import json
import os
import sys
import urllib.parse
import zipfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from folder_zip_check import stored_name  # noqa: E402

problems = []


def problem(text):
    problems.append(text)


def listed(name):
    return name.split(b"\0")[0][:255]


def shown(stored, utf8_flag):
    """The name as UTF-8: as it is when it is UTF-8, else as code page 437."""
    try:
        return stored.decode("utf-8")
    except UnicodeDecodeError:
        return stored.decode("utf-8", "replace") if utf8_flag else stored.decode("cp437")


def is_utf8(data):
    try:
        data.decode("utf-8")
        return True
    except UnicodeDecodeError:
        return False


def link(base, mode, name):
    return base + "?" + mode + urllib.parse.quote(name, safe="/-._~")


def iso(date_time):
    try:
        return datetime.datetime(*date_time).isoformat()
    except ValueError:
        return None


def compare(label, have, want):
    if have != want:
        problem(f"{label}: {have!r}, not {want!r}")


def check_names(label, obj, stored, utf8_flag, shown_name):
    compare(label + " name", obj.get("name"), shown_name)
    compare(label + " nameBytes", obj.get("nameBytes"), None if is_utf8(stored) else stored.hex())


def stored_bytes(obj):
    """The name's stored bytes: given in hex when they are not UTF-8."""
    return bytes.fromhex(obj["nameBytes"]) if "nameBytes" in obj else obj.get("name", "").encode("utf-8")


def check_entry(base, obj, info):
    stored, utf8 = stored_name(info)
    name = listed(stored)
    label = repr(name)
    check_names(label, obj, name, utf8, shown(name, utf8))
    compare(label + " isFolder", obj.get("isFolder"), name.endswith(b"/"))
    compare(label + " encrypted", obj.get("encrypted"), bool(info.flag_bits & 1))
    compare(label + " size", obj.get("size"), info.file_size)
    compare(label + " compressedSize", obj.get("compressedSize"), info.compress_size)
    compare(label + " method", obj.get("method"), info.compress_type)
    compare(label + " crc32", obj.get("crc32"), info.CRC)
    compare(label + " modified", obj.get("modified"), iso(info.date_time))
    compare(label + " view", obj.get("view"), link(base, "0", name))
    compare(label + " save", obj.get("save"), link(base, "1", name))
    inner = name[:-1] if name.endswith(b"/") else name
    compare(label + " folder", obj.get("folder"), link(base, "/", inner[:inner.rfind(b"/") + 1]))


def check_flat(source, base, path):
    with open(path, "rb") as f:
        listing = json.load(f)
    infos = source.infolist()
    entries = listing.get("entries", [])
    compare("entries", len(entries), len(infos))
    for obj, info in zip(entries, infos):
        check_entry(base, obj, info)
    return len(entries)


def check_folder(source, base, folder, paths):
    # The model: each sub-folder with its first entry, files and bytes, and
    # the first entry of each name directly in the folder.
    subfolders, files = {}, {}
    for info in source.infolist():
        stored, utf8 = stored_name(info)
        name = listed(stored)
        if not name.startswith(folder) or name == folder:
            continue
        rest = name[len(folder):]
        if b"/" in rest:
            child = rest[:rest.index(b"/")]
            row = subfolders.setdefault(child, [stored, utf8, 0, 0])
            if not name.endswith(b"/"):
                row[2] += 1
                row[3] += info.file_size
        else:
            files.setdefault(rest, info)
    seen_folders, seen_files = [], []
    last = None
    for number, path in enumerate(paths):
        with open(path, "rb") as f:
            page = json.load(f)
        if (page.get("next") is None) != (number == len(paths) - 1):
            problem(f"page {number}: next is {page.get('next')!r}")
        names = []
        for obj in page.get("folders", []):
            path_bytes = stored_bytes(obj)
            child = path_bytes[len(folder):-1]
            if not path_bytes.startswith(folder) or child not in subfolders:
                problem(f"page {number}: sub-folder {obj.get('name')!r} is not in the model")
                continue
            sample, utf8, count, size = subfolders[child]
            parts = shown(listed(sample), utf8).split("/")
            check_names(repr(path_bytes), obj, path_bytes, utf8, "/".join(parts[:path_bytes.count(b"/")]) + "/")
            compare(repr(path_bytes) + " isFolder", obj.get("isFolder"), True)
            compare(repr(path_bytes) + " files", obj.get("files"), count)
            compare(repr(path_bytes) + " size", obj.get("size"), size)
            for key, mode in (("page", "/"), ("json", "json/"), ("zip", "zip/")):
                compare(repr(path_bytes) + " " + key, obj.get(key), link(base, mode, path_bytes))
            seen_folders.append(child)
            names.append(child)
        for obj in page.get("entries", []):
            name = stored_bytes(obj)
            child = name[len(folder):]
            if not name.startswith(folder) or child not in files:
                problem(f"page {number}: entry {obj.get('name')!r} is not in the model")
                continue
            check_entry(base, obj, files[child])
            seen_files.append(child)
            names.append(child)
        if last is not None and names and min(names) <= last:
            problem(f"page {number} does not follow the page before it in name order")
        if names:
            last = max(names)
    compare("sub-folders", sorted(seen_folders), sorted(subfolders))
    compare("entries", sorted(seen_files), sorted(files))
    return len(seen_folders) + len(seen_files)


def main():
    source_path, base, kind = sys.argv[1:4]
    source = zipfile.ZipFile(source_path)
    if kind == "flat":
        count = check_flat(source, base, sys.argv[4])
    else:
        count = check_folder(source, base, bytes.fromhex(sys.argv[4]), sys.argv[5:])
    for line in problems[:50]:
        print(line)
    if not problems:
        print(f"checked {count} objects")
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
