#!/usr/bin/env python3
"""The independent readers the program's answers are compared with, and the
archives that other writers make for the comparison.

  reference_readers.py write FOLDER   writes archives with Python's zipfile,
      Info-ZIP zip (files, `zip - -` streams, a self-extractor's stub),
      7-Zip (each method the program decodes), bsdtar and Go's archive/zip,
      each tool only where it is installed; prints one line per archive:
      W, path.
  reference_readers.py read FILE...   reads each archive with Python's
      zipfile and with bsdtar; prints, tab-separated:
      R, archive, reader, reason        the reader refuses the whole archive
      E, archive, reader, name, body    an entry it read, its CRC matching
      M, archive, name, method          the method Python's directory states
      Names (raw bytes) and bodies are in hex.
"""
import collections
import os
import shutil
import struct
import subprocess
import sys
import tempfile
import zipfile
import zlib

# Entries compared per archive: the first and the last ones.
EACH_END = 200
# Bodies larger than this are left out, as the program's memory cap would.
LARGE = 64 << 20


def picked(items):
    return items if len(items) <= 2 * EACH_END else items[:EACH_END] + items[-EACH_END:]


def out(*fields):
    sys.stdout.buffer.write("\t".join(fields).encode() + b"\n")


def read_with_python(path):
    try:
        archive = zipfile.ZipFile(path)
        infos = archive.infolist()
    except Exception as error:
        out("R", path, "python", type(error).__name__ + ": " + str(error).replace("\t", " ").replace("\n", " "))
        return
    for info in picked(infos):
        raw = info.orig_filename.encode("utf-8" if info.flag_bits & 0x800 else "cp437")
        out("M", path, raw.hex(), str(info.compress_type))
        if info.file_size > LARGE:
            continue
        try:
            body = archive.read(info)
        except Exception:
            continue  # encrypted, a method it lacks, a CRC that does not match
        out("E", path, "python", raw.hex(), body.hex())


def bsdtar_pattern(name):
    # bsdtar takes names as patterns; its own escape makes each byte literal.
    return b"".join(b"\\" + bytes([c]) if c in b"*?[]\\" else bytes([c]) for c in name)


def read_with_bsdtar(path):
    env = dict(os.environ, LC_ALL="C.UTF-8")
    listing = subprocess.run(["bsdtar", "-tf", path], capture_output=True, env=env)
    if listing.returncode != 0:
        reason = listing.stderr.decode("utf-8", "replace").strip().splitlines()
        out("R", path, "bsdtar", (reason[0] if reason else "exit status %d" % listing.returncode).replace("\t", " "))
        return
    names = listing.stdout.split(b"\n")[:-1]
    seen = collections.Counter(names)
    wanted = [n for n in picked([n for n in names if seen[n] == 1 and not n.endswith(b"/")])
              if not n.startswith(b"/") and b".." not in n.split(b"/")]
    if not wanted:
        return
    # One extraction of the wanted entries: an entry it could not read
    # whole, or whose CRC did not match, is named in its messages.
    with tempfile.TemporaryDirectory() as folder:
        got = subprocess.run(["bsdtar", "--passphrase", "-", "-xf", os.path.abspath(path), "-C", folder, "--"] +
                             [bsdtar_pattern(n) for n in wanted], capture_output=True, env=env)
        for name in wanted:
            file = os.path.join(folder.encode(), name)
            if name in got.stderr or os.path.islink(file) or not os.path.isfile(file):
                continue
            if os.path.getsize(file) > LARGE:
                # Extracted to a file, an entry takes its stated size (as a
                # hole); written to standard output, only the bytes it holds.
                os.remove(file)
                alone = subprocess.run(["bsdtar", "--passphrase", "-", "-xOf", path, "--", bsdtar_pattern(name)], capture_output=True,
                                       env=env)
                if alone.returncode == 0 and len(alone.stdout) <= LARGE:
                    out("E", path, "bsdtar", name.hex(), alone.stdout.hex())
                continue
            with open(file, "rb") as f:
                out("E", path, "bsdtar", name.hex(), f.read().hex())


def read(paths):
    have_bsdtar = shutil.which("bsdtar") is not None
    for path in paths:
        read_with_python(path)
        if have_bsdtar:
            read_with_bsdtar(path)


# --- Writers ---------------------------------------------------------------

CONTENT = {
    "a.txt": b"hello world\n",
    "docs/readme.txt": b"read me\n" * 300,
    "bin/random.bin": bytes((i * 7919 + (i >> 3) * 31) & 0xFF for i in range(40000)),
    "z\u00e9ro.txt": b"",
}


def make_tree(folder):
    for name, body in CONTENT.items():
        path = os.path.join(folder, name)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "wb") as f:
            f.write(body)


def run(command, cwd, **kwargs):
    subprocess.run(command, cwd=cwd, check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, **kwargs)


def write_python(folder):
    for label, method in [("stored", zipfile.ZIP_STORED), ("deflated", zipfile.ZIP_DEFLATED),
                          ("bzip2", zipfile.ZIP_BZIP2), ("lzma", zipfile.ZIP_LZMA)]:
        path = os.path.join(folder, "python-%s.zip" % label)
        with zipfile.ZipFile(path, "w", method) as z:
            for name, body in CONTENT.items():
                z.writestr(name, body)
        yield path
    path = os.path.join(folder, "python-zip64-comment.zip")
    with zipfile.ZipFile(path, "w", zipfile.ZIP_DEFLATED) as z:
        for name, body in CONTENT.items():
            with z.open(name, "w", force_zip64=True) as f:
                f.write(body)
        z.comment = b"c" * 65535
    yield path


def stored_archive(entries, count=None, comment=b""):
    """A plain archive of stored entries, its end record's count as given."""
    data, directory = bytearray(), bytearray()
    for name, body in entries:
        crc = zlib.crc32(body)
        offset = len(data)
        data += struct.pack("<IHHHHHIIIHH", 0x04034B50, 10, 0, 0, 0, 0x21, crc, len(body), len(body), len(name), 0)
        data += name + body
        directory += struct.pack("<IHHHHHHIIIHHHHHII", 0x02014B50, 20, 10, 0, 0, 0, 0x21, crc, len(body), len(body),
                                 len(name), 0, 0, 0, 0, 0, offset)
        directory += name
    count = len(entries) if count is None else count
    end = struct.pack("<IHHHHIIH", 0x06054B50, 0, 0, count & 0xFFFF, count & 0xFFFF, len(directory), len(data),
                      len(comment))
    return bytes(data + directory + end + comment)


def write_crafted(folder):
    cases = {
        "crafted-empty.zip": stored_archive([]),
        "crafted-comment-65535.zip": stored_archive([(b"a.txt", b"alpha")], comment=b"c" * 65535),
        "crafted-end-signature-in-comment.zip": stored_archive(
            [(b"a.txt", b"alpha")], comment=b"x" + struct.pack("<IHHHHIIH", 0x06054B50, 0, 0, 1, 1, 46, 0, 0) + b"y" * 100),
        "crafted-wrapped-count.zip": stored_archive([(b"e%d" % i, b"%d" % i) for i in range(100000)]),
    }
    for name, data in cases.items():
        path = os.path.join(folder, name)
        with open(path, "wb") as f:
            f.write(data)
        yield path


def write_infozip(folder, tree):
    if shutil.which("zip") is None:
        return
    path = os.path.join(folder, "infozip.zip")
    run(["zip", "-r", "-X", path, "."], tree)
    yield path
    path = os.path.join(folder, "infozip-stored-comment.zip")
    run(["zip", "-r", "-0", "-z", path, "."], tree, input=b"an archive comment\n")
    yield path
    # A stream: data descriptors after each entry, sizes left out of the
    # local headers.
    path = os.path.join(folder, "infozip-stream-stdin.zip")
    with open(path, "wb") as f:
        subprocess.run(["zip", "-q", "-", "-"], input=CONTENT["docs/readme.txt"], stdout=f, check=True)
    yield path
    path = os.path.join(folder, "infozip-stream-files.zip")
    with open(path, "wb") as f:
        subprocess.run(["zip", "-q", "-r", "-", "."], cwd=tree, stdout=f, check=True)
    yield path
    # A self-extractor: a stub in front, the offsets adjusted by zip -A.
    path = os.path.join(folder, "infozip-sfx.exe")
    with open(path, "wb") as f:
        f.write(b"MZ" + bytes(range(256)) * 20)
        with open(os.path.join(folder, "infozip.zip"), "rb") as z:
            f.write(z.read())
    run(["zip", "-A", path], folder)
    yield path


def write_7zip(folder, tree):
    if shutil.which("7z") is None:
        return
    for method in ["Copy", "Deflate", "Deflate64", "BZip2", "LZMA"]:
        path = os.path.join(folder, "7zip-%s.zip" % method.lower())
        run(["7z", "a", "-tzip", "-mm=" + method, "-mcu=on", path, "."], tree)
        yield path


def write_bsdtar(folder, tree):
    if shutil.which("bsdtar") is None:
        return
    path = os.path.join(folder, "bsdtar-deflate.zip")
    run(["bsdtar", "--format", "zip", "-cf", path, "."], tree)
    yield path
    path = os.path.join(folder, "bsdtar-store.zip")
    run(["bsdtar", "--format", "zip", "--options", "zip:compression=store", "-cf", path, "."], tree)
    yield path
    path = os.path.join(folder, "bsdtar-stream.zip")
    with open(path, "wb") as f:
        subprocess.run(["bsdtar", "--format", "zip", "-cf", "-", "."], cwd=tree, stdout=f, check=True)
    yield path


GO_WRITER = r'''
package main

import (
	"archive/zip"
	"bytes"
	"os"
)

func main() {
	f, err := os.Create(os.Args[1])
	if err != nil {
		panic(err)
	}
	w := zip.NewWriter(f)
	entries := []struct {
		name   string
		method uint16
		body   []byte
	}{
		{"a.txt", zip.Deflate, []byte("hello world\n")},
		{"docs/readme.txt", zip.Store, bytes.Repeat([]byte("read me\n"), 300)},
		{"gr\u00fc\u00df.txt", zip.Deflate, bytes.Repeat([]byte("utf-8 name "), 1000)},
		{"empty.txt", zip.Deflate, nil},
	}
	for _, e := range entries {
		h := &zip.FileHeader{Name: e.name, Method: e.method}
		out, err := w.CreateHeader(h)
		if err != nil {
			panic(err)
		}
		out.Write(e.body)
	}
	w.SetComment("written by Go's archive/zip")
	if err := w.Close(); err != nil {
		panic(err)
	}
	f.Close()
}
'''


def write_go(folder):
    if shutil.which("go") is None:
        return
    source = os.path.join(folder, "gowriter.go")
    with open(source, "w") as f:
        f.write(GO_WRITER)
    path = os.path.join(folder, "go-writer.zip")
    cache = os.path.join(folder, "gocache")
    env = dict(os.environ, GOCACHE=cache, GOPATH=os.path.join(folder, "gopath"), GO111MODULE="off",
               HOME=folder)
    run(["go", "run", source, path], folder, env=env)
    shutil.rmtree(cache, ignore_errors=True)
    os.remove(source)
    yield path


def write(folder):
    tree = tempfile.mkdtemp(dir=folder)
    make_tree(tree)
    for writer in (write_python(folder), write_crafted(folder), write_infozip(folder, tree),
                   write_7zip(folder, tree), write_bsdtar(folder, tree), write_go(folder)):
        for path in writer:
            out("W", path)
    shutil.rmtree(tree)


if __name__ == "__main__":
    if len(sys.argv) >= 3 and sys.argv[1] == "write":
        write(sys.argv[2])
    elif len(sys.argv) >= 2 and sys.argv[1] == "read":
        read(sys.argv[2:])
    else:
        sys.exit(__doc__)
