#!/usr/bin/env python3
"""Interrupted downloads resumed by real clients (curl -C -, aria2c
--continue) through a real web server in front of zipcgi.

Run by run-e2e (mode "resume") with ZIPCGI_BASE, ZIPCGI_DOCROOT and
ZIPCGI_SERVER set, as http_checks.py is. Writes its own archives into the
served folder with Python's zipfile:

  sparse.zip   about 4.25 GiB, nearly all of it holes: 34 stored entries of
               128 MiB, each starting with a stamp of its own, so that bytes
               from the wrong offset change the hash
  entries.zip  a 200 MB stored entry (random bytes, each MiB stamped) and a
               200 MB deflated one (numbered text lines); its entries are
               also fetched as one zip (?zip/), whose resumed copy must be
               the bytes of one whole fetch and hold both entries whole

  damaged.zip  a 20 MB stored entry whose CRC-32 does not match its bytes

Each client is started, stopped part way (killed, or interrupted as Ctrl-C
does), and started again on the same file; the result must have the
sha256 of the bytes the archive was written from. For sparse.zip the first
4 GiB stand for what an earlier session had already fetched (copied
sparse, so that the test moves half a GiB instead of four): the client is
then stopped and resumed past 4 GiB, where offsets no longer fit 32 bits.
"""

import hashlib
import os
import random
import shutil
import signal
import subprocess
import tempfile
import time
import unittest
import urllib.request
import zipfile

BASE = os.environ.get("ZIPCGI_BASE", "")
DOCROOT = os.environ.get("ZIPCGI_DOCROOT", "")
SERVER = os.environ.get("ZIPCGI_SERVER", "")

MIB = 1 << 20
ZERO = bytes(MIB)
BLOCK = 128 * MIB
BLOCKS = 34
ENTRY_SIZE = 200 * 1000 * 1000
# What an earlier session fetched of sparse.zip, and how much more the
# first run of each client gets before it is stopped.
SEED = (4 << 30) + 12345
PART = 16 * MIB
RATE = "40M"  # the stopped run's speed limit, so that it is stopped part way


class SparseFile:
    """A file that zipfile writes through: whole MiBs of zeros become holes."""

    def __init__(self, raw):
        self.raw = raw

    def write(self, data):
        if len(data) == len(ZERO) and bytes(data) == ZERO:
            self.raw.seek(len(ZERO), os.SEEK_CUR)
        else:
            self.raw.write(data)
        return len(data)

    def tell(self):
        return self.raw.tell()

    def seek(self, *args):
        return self.raw.seek(*args)

    def flush(self):
        self.raw.flush()


def make_sparse_archive(path):
    """Answers the sha256 of the archive's bytes, as they were written."""
    with open(path, "w+b") as raw:
        with zipfile.ZipFile(SparseFile(raw), "w") as archive:
            for i in range(BLOCKS):
                info = zipfile.ZipInfo(f"block-{i:02d}.bin", (2024, 5, 6, 7, 8, 10))
                info.file_size = BLOCK
                with archive.open(info, "w", force_zip64=True) as entry:
                    entry.write(f"block {i:02d} of sparse.zip\n".encode().ljust(MIB, b"#"))
                    for _ in range(BLOCK // MIB - 1):
                        entry.write(ZERO)
        # The central directory is written last: the file ends there.
        raw.truncate()
    digest = hashlib.sha256()
    with open(path, "rb") as f:
        while chunk := f.read(8 * MIB):
            digest.update(chunk)
    return digest.hexdigest()


def stored_bytes():
    """200 MB that do not compress, each MiB stamped with its number."""
    rng = random.Random(20)
    noise = rng.randbytes(MIB)
    chunks = [f"MiB {i:06d}".encode() + noise[12:] for i in range(ENTRY_SIZE // MIB)]
    data = b"".join(chunks)
    return data + noise[:ENTRY_SIZE - len(data)]


def text_bytes():
    """200 MB of numbered lines, which deflate well but not to nothing."""
    line = "line %09d: the quick brown fox jumps over the lazy dog %08x\n"
    lines = ENTRY_SIZE // len(line % (0, 0)) + 1
    data = "".join(line % (i, (i * 2654435761) & 0xFFFFFFFF) for i in range(lines))
    return data.encode()[:ENTRY_SIZE]


def make_entry_archive(path):
    """Answers {entry name: sha256 of its bytes}."""
    sums = {}
    with zipfile.ZipFile(path, "w", compresslevel=1) as archive:
        for name, method, data in [("movie.bin", zipfile.ZIP_STORED, stored_bytes()),
                                   ("server.log", zipfile.ZIP_DEFLATED, text_bytes())]:
            assert len(data) == ENTRY_SIZE
            archive.writestr(zipfile.ZipInfo(name, (2024, 5, 6, 7, 8, 10)), data, compress_type=method)
            sums[name] = hashlib.sha256(data).hexdigest()
    with zipfile.ZipFile(path) as archive:
        kinds = {info.filename: info.compress_type for info in archive.infolist()}
    assert kinds == {"movie.bin": zipfile.ZIP_STORED, "server.log": zipfile.ZIP_DEFLATED}, kinds
    return sums


DAMAGED_SIZE = 20 * 1000 * 1000


def make_damaged_archive(path):
    """A stored entry with one bit of its CRC-32 flipped in both records."""
    with zipfile.ZipFile(path, "w") as archive:
        archive.writestr(zipfile.ZipInfo("bad-crc.bin", (2024, 5, 6, 7, 8, 10)),
                         random.Random(27).randbytes(DAMAGED_SIZE), compress_type=zipfile.ZIP_STORED)
    with open(path, "rb") as f:
        raw = bytearray(f.read())
    for at in (14, raw.find(b"PK\x01\x02") + 16):  # the CRC-32 of the local and the central record
        raw[at] ^= 0x01
    with open(path, "wb") as f:
        f.write(raw)


def fetch_sha256(url):
    """Answers the length and sha256 of one whole fetch."""
    digest = hashlib.sha256()
    total = 0
    with urllib.request.urlopen(url, timeout=300) as answer:
        while chunk := answer.read(8 * MIB):
            digest.update(chunk)
            total += len(chunk)
    return total, digest.hexdigest()


def entry_sums_of(path):
    """{entry name: sha256 of its bytes} as zipfile reads them (checking
    each CRC-32)."""
    sums = {}
    with zipfile.ZipFile(path) as archive:
        for info in archive.infolist():
            digest = hashlib.sha256()
            with archive.open(info) as entry:
                while chunk := entry.read(8 * MIB):
                    digest.update(chunk)
            sums[info.filename] = digest.hexdigest()
    return sums


def file_sha256(path):
    digest = hashlib.sha256()
    with open(path, "rb") as f:
        while chunk := f.read(8 * MIB):
            digest.update(chunk)
    return digest.hexdigest()


def size(path):
    try:
        return os.path.getsize(path)
    except FileNotFoundError:
        return 0


def run_until(command, path, target, stop):
    """Starts a client and stops it (signal `stop`) once `path` holds
    `target` bytes; fails if it ends first."""
    proc = subprocess.Popen(command, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE,
                            stdin=subprocess.DEVNULL)
    deadline = time.monotonic() + 60
    try:
        while size(path) < target:
            if proc.poll() is not None:
                raise AssertionError(f"{command[0]} ended ({proc.returncode}) before it could be stopped: "
                                     + proc.stderr.read().decode(errors="replace"))
            if time.monotonic() > deadline:
                raise AssertionError(f"{command[0]} fetched only {size(path)} bytes in 60 s")
            time.sleep(0.01)
        proc.send_signal(stop)
        proc.wait(timeout=30)
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.wait()
        proc.stderr.close()


class Resume(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        started = time.monotonic()
        cls.sparse_sum = make_sparse_archive(os.path.join(DOCROOT, "sparse.zip"))
        cls.entry_sums = make_entry_archive(os.path.join(DOCROOT, "entries.zip"))
        make_damaged_archive(os.path.join(DOCROOT, "damaged.zip"))
        cls.folder_zip = fetch_sha256(BASE + "/entries.zip?zip/")
        print(f"resume_checks: archives written in {time.monotonic() - started:.1f} s", flush=True)

    def setUp(self):
        self.tmp = tempfile.mkdtemp(prefix="zipcgi-resume.", dir="/tmp")
        self.started = time.monotonic()

    def tearDown(self):
        shutil.rmtree(self.tmp, ignore_errors=True)
        print(f"\n  {self.id().rsplit('.', 1)[-1]}: {time.monotonic() - self.started:.1f} s", flush=True)

    def targets(self):
        """(address, file name, total length, sha256, bytes held before the
        client's first run)"""
        sparse = os.path.join(DOCROOT, "sparse.zip")
        yield BASE + "/sparse.zip?download", "sparse.zip", os.path.getsize(sparse), self.sparse_sum, SEED
        for query, name in [("1movie.bin", "movie.bin"), ("0server.log", "server.log")]:
            yield BASE + "/entries.zip?" + query, name, ENTRY_SIZE, self.entry_sums[name], 0
        yield BASE + "/entries.zip?zip/", "entries-zip.zip", self.folder_zip[0], self.folder_zip[1], 0

    def check_whole(self, out, name, digest):
        self.assertEqual(file_sha256(out), digest)
        if name == "entries-zip.zip":
            # The folder's zip, resumed, still holds each entry whole.
            self.assertEqual(entry_sums_of(out), self.entry_sums)

    def seed(self, out, held):
        if held:
            subprocess.run(["cp", "--sparse=always", os.path.join(DOCROOT, "sparse.zip"), out], check=True)
            os.truncate(out, held)

    def test_curl_continues(self):
        for url, name, total, digest, held in self.targets():
            with self.subTest(name):
                out = os.path.join(self.tmp, "curl-" + name)
                self.seed(out, held)
                run_until(["curl", "-sS", "-f", "--limit-rate", RATE] + (["-C", "-"] if held else [])
                          + ["-o", out, url], out, held + PART, signal.SIGKILL)
                stopped = size(out)
                self.assertGreater(stopped, held)
                self.assertLess(stopped, total)
                done = subprocess.run(["curl", "-sS", "-f", "-C", "-", "-o", out, "-w", "%{http_code}", url],
                                      capture_output=True, text=True, timeout=300)
                self.assertEqual(done.returncode, 0, done.stderr)
                self.assertEqual(done.stdout, "206")
                self.assertEqual(size(out), total)
                self.check_whole(out, name, digest)
                os.remove(out)

    def test_aria2c_continues(self):
        # Four connections, each asking for its own part (a closed range);
        # stopped as Ctrl-C stops it, so that it keeps its control file.
        common = ["aria2c", "--continue=true", "--file-allocation=none", "--auto-file-renaming=false",
                  "--allow-overwrite=false", "--console-log-level=error", "--summary-interval=0",
                  "--download-result=hide", "--retry-wait=1", "--max-tries=3", "-d", self.tmp]
        for url, name, total, digest, held in self.targets():
            with self.subTest(name):
                out = os.path.join(self.tmp, "aria2c-" + name)
                self.seed(out, held)
                # An earlier session's part (no control file) resumes over one connection.
                split = ["-x1", "-s1"] if held else ["-x4", "-s4", "-k1M"]
                run_until(common + split + ["--max-overall-download-limit=" + RATE, "-o", os.path.basename(out), url],
                          out, held + PART, signal.SIGINT)
                self.assertTrue(os.path.exists(out + ".aria2"), "aria2c kept no control file")
                done = subprocess.run(common + split + ["-o", os.path.basename(out), url],
                                      capture_output=True, text=True, timeout=300)
                self.assertEqual(done.returncode, 0, done.stdout + done.stderr)
                self.assertFalse(os.path.exists(out + ".aria2"))
                self.assertEqual(size(out), total)
                self.check_whole(out, name, digest)
                os.remove(out)

    def test_resumed_downloads_of_a_damaged_entry_fail(self):
        # A range that reaches the end of a stored entry is checked against
        # its CRC-32 as a whole download is: a download completed by ranges
        # fails rather than ending with a damaged file taken for whole.
        url = BASE + "/damaged.zip?1bad-crc.bin"
        out = os.path.join(self.tmp, "curl-bad-crc.bin")
        first = subprocess.run(["curl", "-sS", "-f", "-r", "0-999", "-o", out, url],
                               capture_output=True, text=True, timeout=60)
        self.assertEqual(first.returncode, 0, first.stderr)
        self.assertEqual(size(out), 1000)
        resumed = subprocess.run(["curl", "-sS", "-f", "-C", "-", "-o", out, "-w", "%{http_code}", url],
                                 capture_output=True, text=True, timeout=60)
        self.assertNotEqual(resumed.returncode, 0, "curl -C - completed a damaged entry")
        self.assertEqual(resumed.stdout, "206")
        self.assertLess(size(out), DAMAGED_SIZE)
        part = subprocess.run(["curl", "-sS", "-f", "-o", "/dev/null", "-r", "100-", url],
                              capture_output=True, text=True, timeout=60)
        self.assertEqual(part.returncode, 18, part.stderr)
        # A small part is read whole before it goes out: its damage is known
        # before the first byte, and it gets the damaged-entry page.
        part = subprocess.run(["curl", "-sS", "-o", "/dev/null", "-w", "%{http_code}", "-H", "Range: bytes=-1", url],
                              capture_output=True, text=True, timeout=60)
        self.assertEqual((part.returncode, part.stdout), (0, "500"), part.stderr)
        # A part that stops before the end is the file's bytes, unchecked.
        part = subprocess.run(["curl", "-sS", "-f", "-r", "100-199", "-o", "/dev/null", url],
                              capture_output=True, text=True, timeout=60)
        self.assertEqual(part.returncode, 0, part.stderr)
        # aria2c's four connections each ask for their own part; the one
        # that reaches the end fails, and so does the download.
        name = "aria2c-bad-crc.bin"
        done = subprocess.run(["aria2c", "-x4", "-s4", "-k1M", "--file-allocation=none", "--auto-file-renaming=false",
                               "--allow-overwrite=true", "--console-log-level=error", "--summary-interval=0",
                               "--download-result=hide", "--retry-wait=1", "--max-tries=2", "-d", self.tmp,
                               "-o", name, url], capture_output=True, text=True, timeout=120)
        self.assertNotEqual(done.returncode, 0, "aria2c completed a damaged entry: " + done.stdout + done.stderr)
        self.assertTrue(os.path.exists(os.path.join(self.tmp, name + ".aria2")), "aria2c took the download as done")


if __name__ == "__main__":
    if not (BASE and DOCROOT and SERVER):
        raise SystemExit("resume_checks.py: ZIPCGI_BASE, ZIPCGI_DOCROOT and ZIPCGI_SERVER must be set")
    for tool, package in [("curl", "curl"), ("aria2c", "aria2")]:
        if shutil.which(tool) is None:
            raise SystemExit(f"resume_checks.py: {tool} is missing (Debian package {package})")
    unittest.main(verbosity=2)
