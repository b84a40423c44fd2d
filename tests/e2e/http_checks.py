#!/usr/bin/env python3
"""HTTP checks of zipcgi behind a real web server.

Run by run-e2e with these variables set:
  ZIPCGI_BASE    the server's address, e.g. http://127.0.0.1:8123
  ZIPCGI_DOCROOT the served folder, written by scripts/make-samples --test-fixtures
  ZIPCGI_SERVER  apache, apache-fastcgi, nginx, nginx-fastcgi, lighttpd or lighttpd-debian
                 (lighttpd inside Debian's own lighttpd.conf); the -fastcgi ones run the
                 program in its resident FastCGI mode
  ZIPCGI_ERROR_LOG the server's error log, where the program's standard error lands

Expected answers are built from the archives with Python's own zipfile, not
from anything the program says, so a server that mangles a variable, a
header or a body byte shows up here.
"""

import email.parser
import email.utils
import gzip
import html
import http.client
import lzma
import os
import random
import re
import shutil
import socket
import struct
import subprocess
import time
import unittest
import urllib.parse
import zipfile
import zlib

from view_types import view_type

BASE = os.environ.get("ZIPCGI_BASE", "")
DOCROOT = os.environ.get("ZIPCGI_DOCROOT", "")
SERVER = os.environ.get("ZIPCGI_SERVER", "")
ERROR_LOG = os.environ.get("ZIPCGI_ERROR_LOG", "")
# lighttpd-debian is the same server with the same zipcgi.conf.
KIND = "lighttpd" if SERVER.startswith("lighttpd") else "nginx" if SERVER.startswith("nginx") else SERVER
# Apache through mod_cgid or mod_proxy_fcgi: either way it maps an address to
# a file before any handler is chosen.
APACHE = KIND in ("apache", "apache-fastcgi")
# Apache's RLimitMEM, and the cap of the fcgiwrap and lighttpd start lines.
MEMORY_LIMIT = int(os.environ.get("ZIPCGI_MEMORY_LIMIT", str(1 << 30)))
# A stored entry whose directory claims this many bytes: more than the cap
# can hold, in an archive of a few hundred bytes.
HUGE_CLAIM = 0xF0000000
HOSTPORT = urllib.parse.urlsplit(BASE).netloc
HTTP_DATE = (r"(Mon|Tue|Wed|Thu|Fri|Sat|Sun), [0-3][0-9] (Jan|Feb|Mar|Apr|May|Jun|Jul|Aug|Sep|Oct|Nov|Dec) "
             r"[0-9]{4} [0-2][0-9]:[0-5][0-9]:[0-6][0-9] GMT")


def browser_quote(raw: bytes) -> str:
    """Percent-encodes bytes as a browser encodes a URL's query: controls,
    space, '"', '#', '<', '>', '\'' and non-ASCII bytes; '%' and '&' stay."""
    return "".join(chr(b) if 0x20 < b < 0x7F and chr(b) not in "\"#<>'" else "%%%02X" % b for b in raw)


def path_quote(relpath: str) -> str:
    return urllib.parse.quote(relpath.encode("utf-8"), safe="/")


def request(method, path, query=None, headers=None):
    """One request on a fresh connection. Returns (status, headers dict with
    lower-case names, list of raw header pairs, body bytes)."""
    conn = http.client.HTTPConnection(HOSTPORT, timeout=30)
    target = path + ("?" + query if query is not None else "")
    conn.request(method, target, headers=headers or {})
    resp = conn.getresponse()
    body = resp.read()
    pairs = resp.getheaders()
    conn.close()
    headers = {}
    for name, value in pairs:
        headers.setdefault(name.lower(), []).append(value)
    return resp.status, headers, pairs, body


def header(headers, name):
    values = headers.get(name.lower(), [])
    assert len(values) <= 1, f"{name} sent {len(values)} times: {values}"
    return values[0] if values else None


def latin1(raw: bytes) -> str:
    # http.client hands header values over as latin-1 text; compare alike.
    return raw.decode("latin-1")


def shown(raw: bytes) -> bytes:
    """A name as the listing shows it: UTF-8 as it is, anything else read as
    code page 437."""
    try:
        raw.decode("utf-8")
        return raw
    except UnicodeDecodeError:
        return raw.decode("cp437").encode("utf-8")


def link_quote(raw: bytes) -> bytes:
    """A link's bytes: all but unreserved characters and '/' as %XX."""
    return urllib.parse.quote(raw, safe="/~").encode("ascii")


def address_link(address: str) -> bytes:
    host, _, path = address.partition("/")
    return (urllib.parse.quote(host.encode(), safe=":[]~") + "/").encode() + link_quote(path.encode("utf-8"))


def expected_disposition(raw: bytes) -> str:
    """The Content-disposition value for saving an entry, as http.client
    hands it over (latin-1): a name of HTTP token characters but '%' as it
    is, any other quoted in ASCII and in full as RFC 8187's filename*."""
    name = shown(raw.rsplit(b"/", 1)[-1]).decode("utf-8")
    name = "".join(c for c in name if ord(c) >= 0x20 and ord(c) != 0x7F)
    token = set("!#$&'*+-.^_`|~0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ")
    if all(c in token for c in name):
        return "attachment;filename=" + name
    fallback = "".join("_" if ord(c) > 0x7F else "\\" + c if c in '"\\' else c for c in name)
    encoded = urllib.parse.quote(name.encode("utf-8"), safe="!#$&+^`|~")
    return 'attachment;filename="' + fallback + "\";filename*=UTF-8''" + encoded


def expected_listing(relpath: str, host: str = HOSTPORT) -> bytes:
    """The listing page for an archive, built from its central directory, as
    asked for with that Host header."""
    address = (host + "/" + relpath).encode("utf-8")
    href = b"http://" + address_link(host + "/" + relpath)
    esc = lambda b: html.escape(b.decode("latin-1"), quote=True).replace("&#x27;", "'").encode("latin-1")
    title = esc(os.path.basename(relpath).encode("utf-8"))
    with zipfile.ZipFile(os.path.join(DOCROOT, relpath)) as archive:
        # A name with a '/' adds the link to the top folder.
        folders = any("/" in info.orig_filename for info in archive.infolist())
        page = (b'<HTML><HEAD><TITLE>' + title + b'</TITLE><STYLE type="text/css">.MainTable {width:100%;}'
                b'.MainTable td {white-space:nowrap;}</STYLE></HEAD><BODY>Download Full ZIP: <a href="'
                + href + b'?download">' + esc(address) + b'</a>'
                + (b' | <a href="' + href + b'?/">Browse by folder</a>' if folders else b'')
                + b'<br><br><table class="MainTable"><tr>'
                b'<th>Name</th><th>Save</th><th>Date</th><th>Compressed Size</th><th>Uncompressed Size</th></tr>')
        for info in archive.infolist():
            raw = info.orig_filename.encode("utf-8" if info.flag_bits & 0x800 else "cp437")
            text = esc(shown(raw))
            link = link_quote(raw)
            y, mo, d, h, mi, s = info.date_time
            page += (b'<tr><td><a href="%s?0%s">%s</a></td><td><a href="%s?1%s">Save</a></td>'
                     b'<td>%02d/%02d/%04d %02d:%02d:%02d</td><td>%d</td><td>%d</td></tr>'
                     % (href, link, text, href, link, mo, d, y, h, mi, s,
                        info.compress_size, info.file_size))
    return page + b"</TABLE></BODY></HTML>"


def entries(relpath):
    with zipfile.ZipFile(os.path.join(DOCROOT, relpath)) as archive:
        return [(info.filename, info.filename.encode("utf-8"), archive.read(info)) for info in archive.infolist()]


# A deflated entry whose CRC-32 was changed after it was written, and one
# whose stream is cut in the middle (its sizes as they were): neither may
# reach a client as a whole file.
DAMAGED_SIZE = 200_000


def write_damaged_archive():
    text = b"".join(b"line %06d of a text whose CRC will not match\n" % i for i in range(DAMAGED_SIZE // 46 + 1))
    text = text[:DAMAGED_SIZE]
    path = os.path.join(DOCROOT, "damaged.zip")
    with zipfile.ZipFile(path, "w", zipfile.ZIP_DEFLATED) as archive:
        archive.writestr("bad-crc.txt", text)
        archive.writestr("cut.txt", text)
    raw = bytearray(open(path, "rb").read())
    with zipfile.ZipFile(path) as archive:
        bad, cut = archive.getinfo("bad-crc.txt"), archive.getinfo("cut.txt")
    # The CRC-32 at 14 of the local header and 16 of the central record.
    for at in (bad.header_offset + 14, raw.find(b"PK\x01\x02") + 16):
        raw[at] ^= 0xFF
    # Half of cut.txt's deflate stream overwritten by a stored block that
    # claims more than follows: the stream breaks off there.
    start = cut.header_offset + 30 + len(cut.filename) + len(cut.extra)
    middle = start + cut.compress_size // 2
    raw[middle:start + cut.compress_size] = b"\x00" * (start + cut.compress_size - middle)
    with open(path, "wb") as f:
        f.write(raw)


# Deflated entries whose stream spans several of the pieces the program
# checks (64 KiB of compressed data, then 1 MiB): one with a flipped bit
# past the middle that zlib still decodes to the full length (the bytes
# differ, only the CRC-32 tells), one whose stated compressed size cuts its
# stream in half, and a sound one. Their gzip form must not reach a client
# as a whole member.
GZIP_TEXT = bytes(b"abcdefghijklmnop"[byte & 15] for byte in random.Random(27).randbytes(600_000))


def write_gzip_damaged_archive():
    path = os.path.join(DOCROOT, "gzip-damaged.zip")
    with zipfile.ZipFile(path, "w", zipfile.ZIP_DEFLATED) as archive:
        for name in ("sound.txt", "flipped.txt", "cut.txt"):
            archive.writestr(name, GZIP_TEXT)
    with open(path, "rb") as f:
        raw = bytearray(f.read())
    with zipfile.ZipFile(path) as archive:
        flipped, cut = archive.getinfo("flipped.txt"), archive.getinfo("cut.txt")
        central = archive.start_dir
    start = flipped.header_offset + 30 + len(flipped.filename) + len(flipped.extra)
    for at in range(start + flipped.compress_size * 3 // 4, start + flipped.compress_size):
        raw[at] ^= 0x10
        decoder = zlib.decompressobj(-15)
        try:
            decoded = decoder.decompress(bytes(raw[start:start + flipped.compress_size]))
            if decoder.eof and len(decoded) == len(GZIP_TEXT) and decoded != GZIP_TEXT:
                break
        except zlib.error:
            pass
        raw[at] ^= 0x10
    else:
        raise AssertionError("no flip found that still decodes")
    # The compressed size at 18 of the local header and 20 of the central record.
    for record in (cut.header_offset + 18, raw.find(b"cut.txt", central) - 46 + 20):
        struct.pack_into("<I", raw, record, cut.compress_size // 2)
    with open(path, "wb") as f:
        f.write(raw)


SLOW_SIZE = 50_000_000


def write_slow_archive():
    """A stored entry of 50 MB: long enough that a client that reads little
    holds the worker answering it."""
    with zipfile.ZipFile(os.path.join(DOCROOT, "slow.zip"), "w", zipfile.ZIP_STORED) as archive:
        archive.writestr("big.bin", bytes(range(256)) * (SLOW_SIZE // 256))


def write_fixtures():
    """What the sample folder does not hold: a zip-format document not named
    .zip, which no address may list, a folder named like an archive with an
    archive in it, an entry too large for the memory cap, and damaged
    entries."""
    write_damaged_archive()
    write_gzip_damaged_archive()
    if SERVER.endswith("-fastcgi"):
        write_slow_archive()
    with zipfile.ZipFile(os.path.join(DOCROOT, "report.docx"), "w") as doc:
        doc.writestr("[Content_Types].xml", '<?xml version="1.0"?><Types/>')
        doc.writestr("word/document.xml", "<w:document>secret report</w:document>")
        # An entry named like an archive: reachable by a query that ends in
        # ".zip", as test_zip_addresses_open_only_their_own_file tries.
        doc.writestr("x.zip", "secret entry")
    os.makedirs(os.path.join(DOCROOT, "folder.zip"), exist_ok=True)
    with zipfile.ZipFile(os.path.join(DOCROOT, "folder.zip", "inner.zip"), "w") as inner:
        inner.writestr("inside.txt", "in a folder named .zip\n")
    data = b"tiny"
    path = os.path.join(DOCROOT, "huge-claim.zip")
    with zipfile.ZipFile(path, "w") as archive:
        archive.writestr("huge.bin", data)
    # Both records state the lie: the local header at offset 0, then the
    # central directory's entry; sizes at 18/22 and 20/24 of each.
    raw = bytearray(open(path, "rb").read())
    central = raw.find(b"PK\x01\x02")
    struct.pack_into("<I", raw, 22, HUGE_CLAIM)
    struct.pack_into("<I", raw, central + 24, HUGE_CLAIM)
    with open(path, "wb") as f:
        f.write(raw)
    with zipfile.ZipFile(path) as archive:
        assert archive.getinfo("huge.bin").file_size == HUGE_CLAIM
    write_xz_asking_too_much(os.path.join(DOCROOT, "big-dictionary.zip"))


def write_xz_asking_too_much(path: str) -> None:
    """An xz entry (zip method 95) whose block header asks for a 1.5 GiB
    dictionary, as `xz --lzma2=dict=1536MiB` writes it for any input: made
    with a small one, then the LZMA2 property byte and the header's CRC-32
    changed (the encoder would take gigabytes)."""
    plain = b"a few bytes that ask for a large dictionary\n" * 100
    packed = bytearray(lzma.compress(plain, format=lzma.FORMAT_XZ,
                                     filters=[{"id": lzma.FILTER_LZMA2, "dict_size": 1 << 20}]))
    block = 12
    header_size = (packed[block] + 1) * 4
    at = packed.index(b"\x21\x01", block)
    packed[at + 2] = 37  # 3 << 29
    struct.pack_into("<I", packed, block + header_size - 4, zlib.crc32(packed[block:block + header_size - 4]))
    with zipfile.ZipFile(path, "w") as archive:
        archive.writestr("xz.txt", bytes(packed))
    raw = bytearray(open(path, "rb").read())
    central = raw.find(b"PK\x01\x02")
    for header in (0, central + 2):  # the central record's fields lie 2 bytes further on
        struct.pack_into("<H", raw, header + 8, 95)
        struct.pack_into("<I", raw, header + 14, zlib.crc32(plain))
        struct.pack_into("<I", raw, header + 22, len(plain))
    with open(path, "wb") as f:
        f.write(raw)


def page_escape(text: str) -> bytes:
    """As the program escapes for a page: & < > and the double quote."""
    return html.escape(text, quote=True).replace("&#x27;", "'").encode("utf-8")


def address_of(relpath: str) -> bytes:
    """What an error page names: the address asked for (host and decoded
    path), never the file's path on the server."""
    return page_escape(HOSTPORT + "/" + relpath)


def no_archive_page(relpath: str) -> bytes:
    return b"<HTML><BODY>Error, <b>" + address_of(relpath) + b"</b> does not exist or is invalid.</BODY></HTML>"


def no_entry_page(name: str, relpath: str) -> bytes:
    return (b"<HTML><BODY>Error, <b>" + page_escape(name) + b"</b> is not within <b>" + address_of(relpath)
            + b"</b>.</BODY></HTML>")


def error_log_lines() -> list:
    """The program's lines in the server's error log, as each server puts
    them there: the line itself, or quoted inside one of its own."""
    with open(ERROR_LOG, "rb") as f:
        text = f.read().decode("utf-8", "replace")
    # Up to the line's end, or to the quote or the escaped line end that
    # closes it inside a line of the server's.
    return ["zipcgi: " + re.split(r"\\n|[\n'\"]", rest, maxsplit=1)[0] for rest in text.split("zipcgi: ")[1:]]


def wait_for_log_line(line: str, timeout: float = 10) -> list:
    """The program's log lines once `line` is among them (servers write a
    CGI's standard error when they get to it)."""
    deadline = time.monotonic() + timeout
    while True:
        lines = error_log_lines()
        if line in lines or time.monotonic() > deadline:
            return lines
        time.sleep(0.05)


class ThroughServer(unittest.TestCase):
    maxDiff = 4000

    def assert_html_page(self, status, headers, body, expected, expected_status=200):
        self.assertEqual(status, expected_status)
        self.assertEqual(header(headers, "Content-Type"), "text/html; charset=utf-8")
        self.assertEqual(body, expected)

    def test_listing_pages(self):
        # Nested folders, spaces and non-ASCII bytes in the archive's own path
        # reach the program decoded, and the links carry the port.
        for relpath in ["samples.zip", "nested/folder with space/second.zip",
                        "nested/folder with space/caf\u00e9.zip", "UPPER.ZIP", "big.zip"]:
            with self.subTest(relpath):
                status, headers, _, body = request("GET", "/" + path_quote(relpath))
                self.assert_html_page(status, headers, body, expected_listing(relpath))
                self.assertIsNone(header(headers, "Content-Security-Policy"))

    def test_view_and_save_every_entry(self):
        cases = [("samples.zip", e) for e in entries("samples.zip")] + [("big.zip", e) for e in entries("big.zip")]
        # Several entries are stored and several deflated (make-samples);
        # make sure both kinds are really in the table.
        with zipfile.ZipFile(os.path.join(DOCROOT, "samples.zip")) as archive:
            methods = {info.compress_type for info in archive.infolist() if info.file_size}
        self.assertEqual(methods, {zipfile.ZIP_STORED, zipfile.ZIP_DEFLATED})
        for relpath, (name, raw, data) in cases:
            for mode in "01":
                with self.subTest(archive=relpath, entry=name, mode=mode):
                    status, headers, _, body = request("GET", "/" + path_quote(relpath),
                                                       mode + browser_quote(raw))
                    self.assertEqual(status, 200)
                    self.assertEqual(header(headers, "Content-Length"), str(len(data)))
                    self.assertIsNone(header(headers, "Transfer-Encoding"))
                    self.assertEqual(len(body), len(data))
                    self.assertTrue(body == data, "body differs from the entry")
                    if mode == "0":
                        content_type, sandboxed = view_type(raw, data)
                        self.assertEqual(header(headers, "Content-Type"), content_type)
                        self.assertIsNone(header(headers, "Content-disposition"))
                        self.assertEqual(header(headers, "Content-Security-Policy"), "sandbox" if sandboxed else None)
                        self.assertEqual(header(headers, "X-Content-Type-Options"), "nosniff")
                    else:
                        self.assertEqual(header(headers, "Content-Type"), "application/octet-stream")
                        self.assertEqual(header(headers, "Content-disposition"), expected_disposition(raw))
                        self.assertIsNone(header(headers, "Content-Security-Policy"))
                        self.assertIsNone(header(headers, "X-Content-Type-Options"))

    def test_entry_name_spellings(self):
        # How else a name can arrive: raw '&' and '%25', '#' as %23, spaces
        # as %20, letters in other case, and a '+' that is not a space.
        cases = [
            ("1names/a%23b&c.txt", "names/a#b&c.txt", "a#b&c.txt"),
            ("1names/a%23b%26c.txt", "names/a#b&c.txt", "a#b&c.txt"),
            ("1names/caf%C3%A9%20%C3%BCn%C3%AFcode.txt", "names/caf\u00e9 \u00fcn\u00efcode.txt",
             "caf\u00e9 \u00fcn\u00efcode.txt"),
            ("1names/100%25%20literal.txt", "names/100%25 literal.txt", "100%25 literal.txt"),
            # A server that normalises the query would turn %41 into A.
            ("1names/%41%20is%20not%20A.txt", "names/%41 is not A.txt", "%41 is not A.txt"),
            ("1DOCS/Notes%20With%20Spaces.TXT", "docs/notes with spaces.txt", "notes with spaces.txt"),
            ("xreadme.txt", "readme.txt", "readme.txt"),
        ]
        stored = {name: data for name, _, data in entries("samples.zip")}
        for query, name, save_name in cases:
            with self.subTest(query):
                status, headers, _, body = request("GET", "/samples.zip", query)
                self.assertEqual(status, 200)
                self.assertEqual(header(headers, "Content-disposition"), expected_disposition(save_name.encode()))
                self.assertEqual(body, stored[name])

    def test_program_date_and_server_lines(self):
        # The program writes Date (an HTTP date, in GMT) and Server lines for
        # an entry. Apache replaces both with its own when it runs the
        # program as a CGI, and passes them on through mod_proxy_fcgi, as
        # nginx and lighttpd do. Either way the date is now.
        status, headers, _, _ = request("GET", "/samples.zip", "1readme.txt")
        self.assertEqual(status, 200)
        server, date = header(headers, "Server"), header(headers, "Date")
        if KIND == "apache":
            self.assertRegex(server, r"^Apache\b")
        else:
            self.assertEqual(server, "Microsoft-IIS/5.1")
        self.assertRegex(date, "^" + HTTP_DATE + "$")
        self.assertLess(abs(email.utils.parsedate_to_datetime(date).timestamp() - time.time()), 60)

    def test_directory_entry_saves_empty(self):
        status, headers, _, body = request("GET", "/samples.zip", "1docs/")
        self.assertEqual(status, 200)
        self.assertEqual(header(headers, "Content-disposition"), "attachment;filename=")
        self.assertEqual(header(headers, "Content-Length"), "0")
        self.assertEqual(body, b"")

    def test_error_pages(self):
        # 404 for what is not there, each page naming the address asked for
        # (never the server's path), and for the administrator one line in
        # the error log for each archive that cannot be opened, with the
        # path and the reason; a missing entry is the visitor's business
        # and logs nothing.
        cases = [
            ("/samples.zip", "0no/such.txt", no_entry_page("no/such.txt", "samples.zip")),
            # Sent raw, the way a hand-typed address can arrive: escaped on the page.
            ("/samples.zip", '1a%20<b>"', no_entry_page('a <b>"', "samples.zip")),
            ("/samples.zip", "Download", no_entry_page("ownload", "samples.zip")),
            ("/missing.zip", None, no_archive_page("missing.zip")),
            ("/nested/missing.zip", "download", no_archive_page("nested/missing.zip")),
            ("/not-a-zip.zip", None, no_archive_page("not-a-zip.zip")),
            # Never the file itself: only a real archive is sent whole.
            ("/not-a-zip.zip", "download", no_archive_page("not-a-zip.zip")),
            ("/not-a-zip.zip", "0x", no_archive_page("not-a-zip.zip")),
            ("/nested/folder%20with%20space/caf%C3%A9%20%26%20%3Cmissing%3E.zip", None,
             no_archive_page("nested/folder with space/caf\u00e9 & <missing>.zip")),
        ]
        for path, query, expected in cases:
            with self.subTest(path=path, query=query):
                status, headers, _, body = request("GET", path, query)
                self.assert_html_page(status, headers, body, expected, 404)
                self.assertNotIn(DOCROOT.encode(), body)
        missing = f"zipcgi: {DOCROOT}/nested/missing.zip: no such file"
        lines = wait_for_log_line(missing)
        for line in [f"zipcgi: {DOCROOT}/missing.zip: no such file", missing,
                     f"zipcgi: {DOCROOT}/not-a-zip.zip: no zip end record"]:
            self.assertIn(line, lines)
        self.assertEqual([line for line in lines if "samples.zip" in line], [])

    def test_whole_archive_download(self):
        for relpath in ["samples.zip", "big.zip", "nested/folder with space/caf\u00e9.zip"]:
            with self.subTest(relpath):
                with open(os.path.join(DOCROOT, relpath), "rb") as f:
                    data = f.read()
                status, headers, _, body = request("GET", "/" + path_quote(relpath), "download")
                self.assertEqual(status, 200)
                self.assertEqual(header(headers, "Content-Type"), "application/zip")
                self.assertEqual(header(headers, "Content-Length"), str(len(data)))
                self.assertIsNone(header(headers, "Content-disposition"))
                self.assertTrue(body == data, "download differs from the file")
        # The big one crosses the program's 1 MiB copy buffer.
        self.assertGreater(os.path.getsize(os.path.join(DOCROOT, "big.zip")), 1 << 20)

    def test_head_requests(self):
        # HEAD: the GET's status and header lines, and no body. Lines that
        # say how the server framed the body (chunks, the connection) and
        # the date may differ; a page the program writes while it walks the
        # directory has no length of its own, and a server may count the
        # GET's.
        readme = dict((n, d) for n, _, d in entries("samples.zip"))["readme.txt"]
        size = os.path.getsize(os.path.join(DOCROOT, "big.zip"))
        framing = {"date", "transfer-encoding", "connection", "keep-alive"}
        cases = [
            ("/samples.zip", None, 200, "text/html; charset=utf-8", None, {}),
            ("/samples.zip", "0readme.txt", 200, "text/plain; charset=utf-8", len(readme), {}),
            ("/samples.zip", "1readme.txt", 200, "application/octet-stream", len(readme), {}),
            ("/samples.zip", "1readme.txt", 200, "application/octet-stream", None, {"Accept-Encoding": "gzip"}),
            ("/big.zip", "download", 200, "application/zip", size, {}),
            ("/big.zip", "download", 206, "application/zip", 100, {"Range": "bytes=1048526-1048625"}),
            ("/samples.zip", "0no/such.txt", 404, "text/html; charset=utf-8", None, {}),
            ("/missing.zip", None, 404, "text/html; charset=utf-8", None, {}),
        ]
        for path, query, code, content_type, length, extra in cases:
            with self.subTest(path=path, query=query, headers=extra):
                status, headers, _, body = request("HEAD", path, query, extra)
                self.assertEqual(status, code)
                self.assertEqual(header(headers, "Content-Type"), content_type)
                if length is not None:
                    self.assertEqual(header(headers, "Content-Length"), str(length))
                self.assertEqual(body, b"")
                get_status, get_headers, _, get_body = request("GET", path, query, extra)
                self.assertEqual(get_status, status)
                self.assertTrue(get_body)
                if length is None:
                    framing_here = framing | {"content-length"}
                else:
                    framing_here = framing
                    self.assertEqual(header(get_headers, "Content-Length"), str(len(get_body)))
                self.assertEqual({k: v for k, v in headers.items() if k not in framing_here},
                                 {k: v for k, v in get_headers.items() if k not in framing_here})

    def test_other_files_are_left_to_the_server(self):
        for relpath in ["x.zip.txt", "static-guide.html"]:
            with self.subTest(relpath):
                with open(os.path.join(DOCROOT, relpath), "rb") as f:
                    data = f.read()
                status, headers, _, body = request("GET", "/" + relpath, "0x")
                self.assertEqual(status, 200)
                self.assertEqual(body, data)
                self.assertNotEqual(header(headers, "Server"), "Microsoft-IIS/5.1")

    def test_range_requests(self):
        # The program answers one range itself, on every server (nginx no
        # longer cuts it: a 206 and a 416 pass through as they are), on the
        # whole archive and on stored and deflated entries in both forms.
        # A malformed field or an If-Range for another version get the
        # whole answer; a range past the end a 416. (Several ranges:
        # test_several_ranges_are_one_multipart_answer.)
        stored = dict((n, d) for n, _, d in entries("samples.zip"))
        readme, notes = stored["readme.txt"], stored["docs/notes with spaces.txt"]
        with open(os.path.join(DOCROOT, "samples.zip"), "rb") as f:
            whole = f.read()
        with open(os.path.join(DOCROOT, "big.zip"), "rb") as f:
            big = f.read()
        random_name, random_data = entries("big.zip")[0][0], entries("big.zip")[0][2]
        _, validators, _, _ = request("GET", "/samples.zip", "download")
        tag, modified = header(validators, "ETag"), header(validators, "Last-Modified")
        cases = [("/samples.zip", "1readme.txt", readme, {"Range": "bytes=0-9"}, (0, 10)),
                 ("/samples.zip", "0readme.txt", readme, {"Range": "bytes=100-"}, (100, len(readme))),
                 ("/samples.zip", "1docs/notes%20with%20spaces.txt", notes, {"Range": "bytes=-5"},
                  (len(notes) - 5, len(notes))),
                 ("/samples.zip", "download", whole, {"Range": "bytes=-7"}, (len(whole) - 7, len(whole))),
                 # Past the first MiB of a streamed answer.
                 ("/big.zip", "download", big, {"Range": "bytes=1500000-"}, (1500000, len(big))),
                 ("/big.zip", "download", big, {"Range": "bytes=1048570-1048589"}, (1048570, 1048590)),
                 ("/big.zip", "1" + random_name, random_data, {"Range": "bytes=1048570-"},
                  (1048570, len(random_data))),
                 # A last byte past the end is the end.
                 ("/samples.zip", "download", whole, {"Range": "bytes=10-99999999"}, (10, len(whole))),
                 ("/samples.zip", "download", whole, {"Range": "bytes=0-9", "If-Range": tag}, (0, 10)),
                 ("/samples.zip", "download", whole, {"Range": "bytes=0-9", "If-Range": modified}, (0, 10)),
                 ("/samples.zip", "download", whole, {"Range": "bytes=0-9,29-20"}, None),
                 # Several that merge into one: a plain 206.
                 ("/samples.zip", "download", whole, {"Range": "bytes=0-9,5-19"}, (0, 20)),
                 ("/samples.zip", "download", whole, {"Range": "bytes=9-5"}, None),
                 ("/samples.zip", "download", whole, {"Range": "lines=0-9"}, None),
                 ("/samples.zip", "download", whole, {"Range": "bytes=0-9", "If-Range": '"another"'}, None),
                 ("/samples.zip", "download", whole,
                  {"Range": "bytes=0-9", "If-Range": "Sat, 01 Jan 2000 00:00:00 GMT"}, None),
                 ("/samples.zip", "1readme.txt", readme, {"Range": "bytes=0-9,x"}, None)]
        for path, query, data, fields, part in cases:
            with self.subTest(path=path, query=query, fields=fields):
                status, headers, _, body = request("GET", path, query, fields)
                self.assertEqual(header(headers, "Accept-Ranges"), "bytes")
                if part is None:
                    self.assertEqual(status, 200)
                    self.assertIsNone(header(headers, "Content-Range"))
                    self.assertEqual(header(headers, "Content-Length"), str(len(data)))
                    self.assertTrue(body == data, "body differs")
                else:
                    first, end = part
                    self.assertEqual(status, 206)
                    self.assertEqual(header(headers, "Content-Range"), f"bytes {first}-{end - 1}/{len(data)}")
                    self.assertEqual(header(headers, "Content-Length"), str(end - first))
                    self.assertTrue(body == data[first:end], "body is not the requested bytes")
        for query, length in [("download", len(whole)), ("1readme.txt", len(readme))]:
            with self.subTest(query=query, range="past the end"):
                status, headers, _, body = request("GET", "/samples.zip", query, {"Range": f"bytes={length}-"})
                self.assertEqual(status, 416)
                self.assertEqual(header(headers, "Content-Range"), f"bytes */{length}")
                self.assertEqual(body, b"")

    def test_several_ranges_are_one_multipart_answer(self):
        # One 206 whose body Python's email parser reads as multipart/byteranges:
        # the parts ascending, overlapping and adjacent ones merged, each
        # with the body's type and its Content-Range; Content-Length exact.
        readme = dict((n, d) for n, _, d in entries("samples.zip"))["readme.txt"]
        with open(os.path.join(DOCROOT, "big.zip"), "rb") as f:
            big = f.read()
        random_name, random_data = entries("big.zip")[0][0], entries("big.zip")[0][2]
        cases = [("/samples.zip", "1readme.txt", readme, "bytes=0-0,-1", [(0, 1), (len(readme) - 1, len(readme))]),
                 ("/samples.zip", "0readme.txt", readme, "bytes=-1,0-0", [(0, 1), (len(readme) - 1, len(readme))]),
                 ("/big.zip", "download", big, "bytes=0-9,5-20,1048570-1148569",
                  [(0, 21), (1048570, 1148570)]),
                 ("/big.zip", "1" + random_name, random_data, "bytes=100-199,1048570-",
                  [(100, 200), (1048570, len(random_data))])]
        for path, query, data, ranges, parts in cases:
            with self.subTest(path=path, query=query, ranges=ranges):
                _, plain, _, _ = request("HEAD", path, query)
                status, headers, _, body = request("GET", path, query, {"Range": ranges})
                self.assertEqual(status, 206)
                self.assertIsNone(header(headers, "Content-Range"))
                self.assertEqual(header(headers, "Content-Length"), str(len(body)))
                kind = header(headers, "Content-Type")
                self.assertTrue(kind.startswith("multipart/byteranges; boundary="), kind)
                message = email.parser.BytesParser().parsebytes(
                    b"Content-Type: " + kind.encode() + b"\r\n\r\n" + body)
                self.assertTrue(message.is_multipart())
                got = message.get_payload()
                self.assertEqual(len(got), len(parts))
                for part, (first, end) in zip(got, parts):
                    self.assertEqual(part["Content-Type"], header(plain, "Content-Type"))
                    self.assertEqual(part["Content-Range"], f"bytes {first}-{end - 1}/{len(data)}")
                    self.assertTrue(part.get_payload(decode=True) == data[first:end], "part's bytes differ")
        # As curl asks for them.
        run = subprocess.run(["curl", "-sS", "-f", "-r", "0-0,-1", "-D", "-", "-o", "/dev/null",
                              f"{BASE}/samples.zip?1readme.txt"], capture_output=True, text=True, timeout=60)
        self.assertEqual(run.returncode, 0, run.stderr)
        self.assertIn("206", run.stdout.splitlines()[0])
        self.assertIn("multipart/byteranges; boundary=", run.stdout)
        # Too many parts: the whole answer.
        many = "bytes=" + ",".join(f"{2 * i}-{2 * i}" for i in range(17))
        status, _, _, body = request("GET", "/samples.zip", "1readme.txt", {"Range": many})
        self.assertEqual(status, 200)
        self.assertTrue(body == readme)

    def test_ranges_of_an_empty_entry_get_it_whole(self):
        # As nginx and Apache answer them for an empty file.
        for ranges in ("bytes=0-", "bytes=-1", "bytes=0-0,-1"):
            with self.subTest(ranges=ranges):
                status, headers, _, body = request("GET", "/samples.zip", "1docs/", {"Range": ranges})
                self.assertEqual(status, 200)
                self.assertIsNone(header(headers, "Content-Range"))
                self.assertEqual(header(headers, "Content-Length"), "0")
                self.assertEqual(body, b"")

    def test_connection_is_kept_alive(self):
        # Two views and a download over one connection: the program's own
        # "Connection: close" must not reach the client or end the connection.
        if KIND == "lighttpd":
            self.skipTest("lighttpd ends an HTTP/1.1 connection whenever a CGI's header says "
                          "Connection: close, and has no setting to ignore it")
        readme = dict((n, d) for n, _, d in entries("samples.zip"))["readme.txt"]
        with open(os.path.join(DOCROOT, "samples.zip"), "rb") as f:
            whole = f.read()
        conn = http.client.HTTPConnection(HOSTPORT, timeout=30)
        try:
            sock = None
            for query, data in [("0readme.txt", readme), ("1readme.txt", readme), ("download", whole)]:
                with self.subTest(query):
                    conn.request("GET", "/samples.zip?" + query)
                    resp = conn.getresponse()
                    body = resp.read()
                    self.assertEqual(resp.status, 200)
                    self.assertTrue(body == data, "body differs")
                    # The program's own length, not chunks.
                    self.assertEqual(resp.getheader("Content-Length"), str(len(data)))
                    self.assertIsNone(resp.getheader("Transfer-Encoding"))
                    self.assertNotIn("close", (resp.getheader("Connection") or "").lower())
                    self.assertFalse(resp.will_close, "the server ends the connection after this answer")
                    # http.client opens a new socket by itself when the old one closed.
                    self.assertIsNotNone(conn.sock)
                    if sock is None:
                        sock = conn.sock
                    self.assertIs(conn.sock, sock, "a second connection was opened")
        finally:
            conn.close()

    def test_entry_over_memory_cap(self):
        # Entries stream: a claim of more than the cap is no reason for the
        # memory page, and a stored entry's length is its compressed size.
        self.assertGreater(HUGE_CLAIM, MEMORY_LIMIT)
        status, headers, _, body = request("GET", "/huge-claim.zip", "1huge.bin")
        self.assertEqual(status, 200)
        self.assertEqual(body, b"tiny")
        # A decoder whose dictionary the cap cannot hold gets the page, 500,
        # and a line in the server's error log.
        for mode in "01":
            with self.subTest(mode=mode):
                conn = http.client.HTTPConnection(HOSTPORT, timeout=30)
                try:
                    conn.request("GET", "/big-dictionary.zip?" + mode + "xz.txt")
                    resp = conn.getresponse()
                    self.assertEqual(resp.status, 500)
                    self.assertEqual(resp.getheader("Content-Type"), "text/html; charset=utf-8")
                    self.assertEqual(resp.read(), b"<HTML><BODY>Error, not able to allocate enough memory for <b>"
                                     + mode.encode() + b"xz.txt</b> within <b>" + address_of("big-dictionary.zip")
                                     + b"</b>.</BODY></HTML>")
                finally:
                    conn.close()
        line = f"zipcgi: {DOCROOT}/big-dictionary.zip: xz.txt: not enough memory to decode it"
        self.assertEqual(wait_for_log_line(line).count(line), 2)
        # The cap leaves room for ordinary entries: the 1 MiB+ one is served.
        status, _, _, body = request("GET", "/big.zip", "1" + entries("big.zip")[0][0])
        self.assertEqual(status, 200)
        self.assertTrue(body == entries("big.zip")[0][2])

    def test_damaged_entries_end_short_through_the_server(self):
        # The program ends such an answer short of its Content-Length; the
        # server must pass that on as a broken transfer (curl's exit 18),
        # never as a whole file, and its error log names the entry. (Apache
        # keeps the connection of a short answer open for the next request
        # until its keep-alive time runs out, 5 s, before the client sees the
        # break; the test asks it to close at once.)
        for name in ("bad-crc.txt", "cut.txt"):
            for mode in "01":
                with self.subTest(name=name, mode=mode):
                    run = subprocess.run(["curl", "-sS", "-o", "/dev/null", "-w", "%{http_code} %{size_download}",
                                          "-H", "Accept-Encoding: identity", "-H", "Connection: close",
                                          f"{BASE}/damaged.zip?{mode}{name}"],
                                         capture_output=True, text=True, timeout=60)
                    self.assertEqual(run.returncode, 18, f"{run.stdout} {run.stderr}")
                    status, size = run.stdout.split()
                    self.assertEqual(status, "200")
                    self.assertLess(int(size), DAMAGED_SIZE)
            prefix = f"zipcgi: {DOCROOT}/damaged.zip: {name}: "
            deadline = time.monotonic() + 10
            while not any(line.startswith(prefix) for line in error_log_lines()) and time.monotonic() < deadline:
                time.sleep(0.05)
            self.assertTrue(any(line.startswith(prefix) for line in error_log_lines()), prefix)

    def test_slow_clients_leave_service(self):
        # Clients that take the answer slowly (here: not at all) hold the
        # workers answering them, behind Apache's mod_proxy_fcgi, which
        # passes the answer on as it comes, and behind nginx once its
        # buffers are full. The supervisor starts more workers then, so a
        # listing is still answered while they wait. Apache's test instance
        # takes 16 requests at once (MaxRequestWorkers), nginx many more.
        if not SERVER.endswith("-fastcgi"):
            self.skipTest("a CGI run is a process of its own for each request")
        clients = []
        try:
            for _ in range(12 if APACHE else 64):
                sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
                sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
                sock.connect(("127.0.0.1", int(HOSTPORT.rsplit(":", 1)[1])))
                sock.sendall(b"GET /slow.zip?1big.bin HTTP/1.1\r\nHost: " + HOSTPORT.encode() +
                             b"\r\nAccept-Encoding: identity\r\n\r\n")
                clients.append(sock)
            # Each client takes its first bytes, then nothing more.
            for sock in clients:
                sock.settimeout(30)
                self.assertTrue(sock.recv(4096).startswith(b"HTTP/1.1 200"))
            time.sleep(1)
            conn = http.client.HTTPConnection(HOSTPORT, timeout=30)
            try:
                conn.request("GET", "/samples.zip")
                resp = conn.getresponse()
                self.assertEqual(resp.status, 200)
                self.assertEqual(resp.read(), expected_listing("samples.zip"))
            finally:
                conn.close()
        finally:
            for sock in clients:
                sock.close()

    def test_missing_folder(self):
        # Apache maps a request to a file before any handler runs: in a folder
        # that does not exist nothing matches the .zip suffix, and Apache
        # answers 404 itself. nginx and lighttpd match the address, so the
        # program does.
        status, headers, _, body = request("GET", "/no%20such/missing.zip")
        if APACHE:
            self.assertEqual(status, 404)
            self.assertNotIn(b"Error, <b>", body)
        else:
            self.assert_html_page(status, headers, body, no_archive_page("no such/missing.zip"), 404)

    def test_program_itself_is_not_exposed(self):
        # Apache's and lighttpd's URL of the program is refused unless reached
        # through the .zip mapping, whichever way the path is spelled; nginx
        # and Apache's FastCGI mapping have no such URL at all. Were any
        # spelling let through, the program would list report.docx, a
        # zip-format file not named .zip.
        program = "/zipcgi-bin/zipcgi"
        spellings = [program, "/zipcgi%2Dbin/zipcgi", "/%7Aipcgi-bin/zipcgi", "//zipcgi-bin/zipcgi",
                     "/./zipcgi-bin/zipcgi", "/sub/../zipcgi-bin/zipcgi", "/zipcgi-bin%2Fzipcgi",
                     "/zipcgi-bin/%7Aipcgi", "/zipcgi-bin//zipcgi", "/zipcgi-bin/./zipcgi",
                     "/%2E/zipcgi-bin/zipcgi", "/sub/%2E%2E/zipcgi-bin/zipcgi", "/sub%2F..%2Fzipcgi-bin/zipcgi",
                     "/ZIPCGI-BIN/zipcgi"]
        with open(os.path.join(DOCROOT, "zipcgi-bin", "zipcgi") if KIND == "lighttpd"
                  else "/proc/self/exe", "rb") as f:
            head = f.read(4)
        self.assertEqual(head, b"\x7fELF")
        for spelling in spellings:
            for rest in ["/report.docx", "/report.docx?0word/document.xml", "/samples.zip", "/samples.zip.txt",
                         "", "/"]:
                path = spelling + rest
                with self.subTest(path):
                    status, _, _, body = request("GET", path)
                    self.assertNotIn(b"<TITLE>report.docx", body)
                    self.assertNotIn(b"secret report", body)
                    self.assertNotIn(b"<TITLE>samples.zip", body)
                    self.assertFalse(body.startswith(b"\x7fELF"), "the program's own file was sent")
                    if KIND == "apache":
                        # Apache matches spellings that name no file of
                        # the program's folder to nothing (404).
                        self.assertIn(status, (403, 404))
                    elif KIND == "lighttpd":
                        self.assertEqual(status, 404)
                    elif KIND == "apache-fastcgi":
                        # No such folder, so nothing is mapped (404), or
                        # the address is refused outright (400).
                        self.assertIn(status, (400, 404))
                    elif path.endswith(".zip"):
                        # nginx: just an address whose file does not exist.
                        self.assertEqual(status, 404)
                        self.assertIn(b"does not exist or is invalid", body)
                    else:
                        self.assertIn(status, (400, 404))
        # The unescaped spelling is the program's folder for Apache: refused.
        if KIND == "apache":
            self.assertEqual(request("GET", program + "/report.docx")[0], 403)

    def test_zip_addresses_open_only_their_own_file(self):
        # Addresses that end in ".zip" but whose decoded path only starts with
        # the name of report.docx: a '?', '#', NUL or newline inside the name,
        # a slash, and folders around it. The program must be handed the whole
        # path (and so find no archive), never report.docx itself. A '?'
        # followed by the query is how mod_proxy_fcgi cuts SCRIPT_FILENAME.
        cases = [("/report.docx%3F1x.zip", "1x.zip"), ("/report.docx%3F.zip", ".zip"),
                 ("/report.docx%3F1x.zip", None), ("/report.docx%23.zip", None),
                 ("/report.docx%3F%23.zip", "1x.zip"), ("/report.docx/x.zip", "1x.zip"),
                 ("/report.docx%2F1x.zip", "1x.zip"), ("/report.docx%00.zip", None),
                 ("/report.docx%0A.zip", None), ("/nested/..%2Freport.docx%3F1x.zip", "1x.zip"),
                 ("//report.docx%3F1x.zip", "1x.zip"), ("/report.docx.zip", "1x.zip")]
        for path, query in cases:
            with self.subTest(path=path, query=query):
                status, _, _, body = request("GET", path, query)
                self.assertNotIn(b"secret", body)
                self.assertNotIn(b"<TITLE>report.docx", body)
                # The entry-not-found page names the archive it opened.
                self.assertNotIn(b"report.docx</b>", body)
                if b"Error, <b>" in body:
                    self.assertEqual(status, 404)
                    self.assertIn(b"does not exist or is invalid", body)
                else:
                    self.assertIn(status, (400, 403, 404))

    def test_folder_named_like_an_archive(self):
        # A folder is never read as an archive (the server's redirect or
        # index page, or the program's "does not exist" page), and an archive
        # inside it is listed as any other.
        for path in ["/folder.zip", "/folder.zip/", "/folder.zip?download", "/folder.zip/?0inside.txt"]:
            with self.subTest(path):
                status, _, _, body = request("GET", path)
                self.assertNotIn(b"<TITLE>", body)
                self.assertNotIn(b"in a folder named .zip", body)
                if b"Error, <b>" in body:
                    self.assertEqual(status, 404)
                    self.assertIn(b"does not exist or is invalid", body)
                else:
                    self.assertIn(status, (200, 301, 403, 404))
        status, headers, _, body = request("GET", "/folder.zip/inner.zip")
        self.assert_html_page(status, headers, body, expected_listing("folder.zip/inner.zip"))
        status, _, _, body = request("GET", "/folder.zip/inner.zip", "0inside.txt")
        self.assertEqual((status, body), (200, b"in a folder named .zip\n"))

    def test_links_carry_the_host_as_sent(self):
        # The links are built from the Host header as the client sent it
        # (port, case and an IPv6 literal included), whatever name the
        # server itself goes by. lighttpd alone hands the program the name
        # lower-cased, which names the same host.
        port = HOSTPORT.rsplit(":", 1)[1]
        for host in ["zipcgi.example:8080", "Zipcgi.Example", "[::1]:" + port, "127.0.0.1"]:
            with self.subTest(host):
                status, headers, _, body = request("GET", "/samples.zip", headers={"Host": host})
                seen = host.lower() if KIND == "lighttpd" else host
                self.assert_html_page(status, headers, body, expected_listing("samples.zip", seen))

    def test_conditional_requests(self):
        # Each answer from an archive carries the archive's time as
        # Last-Modified and a strong ETag of its own; a client holding that
        # copy gets 304 with the validators and no body. If-None-Match
        # (weak comparison, "*") decides alone when sent.
        mtime = os.stat(os.path.join(DOCROOT, "samples.zip")).st_mtime
        tags = set()
        for query in [None, "0readme.txt", "1readme.txt", "1docs/notes%20with%20spaces.txt", "download"]:
            with self.subTest(query=query):
                status, headers, _, body = request("GET", "/samples.zip", query)
                self.assertEqual(status, 200)
                tag, modified = header(headers, "ETag"), header(headers, "Last-Modified")
                self.assertRegex(tag, r'^"[!#-~]+"$')
                self.assertEqual(modified, email.utils.formatdate(int(mtime), usegmt=True))
                tags.add(tag)
                for fields, code in [({"If-None-Match": tag}, 304), ({"If-None-Match": "W/" + tag}, 304),
                                     ({"If-None-Match": '"other", ' + tag}, 304), ({"If-None-Match": "*"}, 304),
                                     ({"If-Modified-Since": modified}, 304),
                                     ({"If-Modified-Since": "Fri, 01 Jan 2100 00:00:00 GMT"}, 304),
                                     ({"If-None-Match": '"other"'}, 200),
                                     ({"If-Modified-Since": "Sat, 01 Jan 2000 00:00:00 GMT"}, 200),
                                     ({"If-None-Match": '"other"', "If-Modified-Since": modified}, 200)]:
                    again, again_headers, _, again_body = request("GET", "/samples.zip", query, fields)
                    self.assertEqual(again, code, fields)
                    self.assertEqual(header(again_headers, "ETag"), tag)
                    self.assertEqual(header(again_headers, "Last-Modified"), modified)
                    self.assertEqual(again_body, b"" if code == 304 else body, fields)
        # The listing, a view, a save and the download are different answers.
        self.assertEqual(len(tags), 5)

    def test_replaced_archive_gets_new_validators(self):
        # Written anew and moved over the old one, as a site updates a file:
        # the old tag no longer matches, and the new bytes are sent.
        path = os.path.join(DOCROOT, "replaced.zip")
        shutil.copy(os.path.join(DOCROOT, "samples.zip"), path)
        _, headers, _, _ = request("GET", "/replaced.zip", "0readme.txt")
        old_tag = header(headers, "ETag")
        with zipfile.ZipFile(path + ".new", "w") as archive:
            archive.writestr("readme.txt", "the new readme\n")
        os.replace(path + ".new", path)
        status, headers, _, body = request("GET", "/replaced.zip", "0readme.txt", {"If-None-Match": old_tag})
        self.assertEqual((status, body), (200, b"the new readme\n"))
        self.assertNotEqual(header(headers, "ETag"), old_tag)

    def test_other_methods_are_refused(self):
        # 405 with the methods that are answered, and the program's page.
        for method in ["POST", "PUT", "DELETE"]:
            for query in [None, "0readme.txt", "download"]:
                with self.subTest(method=method, query=query):
                    status, headers, _, body = request(method, "/samples.zip", query,
                                                       {"Content-Type": "application/x-www-form-urlencoded"}
                                                       if method == "POST" else {})
                    self.assertEqual(status, 405)
                    self.assertEqual(header(headers, "Allow"), "GET, HEAD")
                    self.assertEqual(body, b"<HTML><BODY>Error, <b>" + method.encode()
                                     + b"</b> is not answered here, only GET and HEAD.</BODY></HTML>")

    def test_request_bodies_are_read_before_the_answer(self):
        # The program reads a body on standard input before it answers, so a
        # server still writing the body never meets a closed pipe: every
        # answer arrives whole, 20 times of 20 (unread, Apache cut them or
        # sent none, nginx + fcgiwrap answered 502 from 100 KB up).
        page = (b"<HTML><BODY>Error, <b>POST</b> is not answered here, only GET and HEAD.</BODY></HTML>")
        listing = expected_listing("samples.zip")
        failures = []
        # lighttpd answers a GET with a body 400 itself, before any program.
        cases = [("POST", 405, page)] + ([] if KIND == "lighttpd" else [("GET", 200, listing)])
        for method, expected_status, expected_body in cases:
            for size in (1, 60_000, 1_000_000):
                body = os.urandom(size)
                for attempt in range(20):
                    conn = http.client.HTTPConnection(HOSTPORT, timeout=30)
                    try:
                        conn.request(method, "/samples.zip", body=body,
                                     headers={"Content-Type": "application/octet-stream"})
                        resp = conn.getresponse()
                        got = resp.read()
                        problems = []
                        if resp.status != expected_status:
                            problems.append(f"status {resp.status}")
                        if got != expected_body:
                            problems.append(f"{len(got)} bytes, not the {len(expected_body)} expected")
                        if method == "POST" and resp.getheader("Allow") != "GET, HEAD":
                            problems.append(f"Allow {resp.getheader('Allow')}")
                    except (http.client.HTTPException, OSError) as e:
                        problems = [f"{type(e).__name__}: {e}"]
                    finally:
                        conn.close()
                    if problems:
                        failures.append(f"{method} with {size} bytes, try {attempt + 1}: {', '.join(problems)}")
        self.assertEqual(failures, [], f"{len(failures)} of {60 * len(cases)} answers were not whole: " + "; ".join(failures[:8]))

    def test_deflated_entry_as_gzip(self):
        # A client that takes gzip gets a deflated entry's own stream in a
        # gzip member, which the server passes on as it is; a stored entry,
        # a ranged request and a client that does not take gzip get the
        # decoded bytes. Every entry answer says it varies by Accept-Encoding.
        with zipfile.ZipFile(os.path.join(DOCROOT, "samples.zip")) as archive:
            infos = {info.filename: info for info in archive.infolist()}
        data = dict((n, d) for n, _, d in entries("samples.zip"))
        for name, fields, coded in [("readme.txt", {"Accept-Encoding": "gzip, deflate"}, True),
                                    ("data/bytes.bin", {"Accept-Encoding": "br;q=1, gzip;q=0.5"}, True),
                                    ("readme.txt", {"Accept-Encoding": "gzip;q=0"}, False),
                                    ("readme.txt", {}, False),
                                    ("readme.txt", {"Accept-Encoding": "gzip", "Range": "bytes=0-"}, False),
                                    ("images/pixel.png", {"Accept-Encoding": "gzip"}, False)]:
            for mode in "01":
                with self.subTest(name=name, fields=fields, mode=mode):
                    status, headers, _, body = request("GET", "/samples.zip", mode + name, fields)
                    self.assertIn(status, (200, 206))
                    self.assertEqual(header(headers, "Vary"), "Accept-Encoding")
                    if coded:
                        self.assertEqual(header(headers, "Content-Encoding"), "gzip")
                        self.assertEqual(header(headers, "Content-Length"), str(infos[name].compress_size + 18))
                        self.assertTrue(gzip.decompress(body) == data[name], "the member does not unpack to the entry")
                    else:
                        self.assertIsNone(header(headers, "Content-Encoding"))
                        self.assertTrue(body == data[name], "body differs from the entry")

    def test_damaged_gzip_forms_end_short_through_the_server(self):
        # The gzip form is checked as it goes out: a damaged one ends short
        # of its Content-Length, which curl reports as exit 18, taken raw or
        # unpacked, and the error log names the entry; the sound one
        # unpacks to the entry.
        with zipfile.ZipFile(os.path.join(DOCROOT, "gzip-damaged.zip")) as archive:
            infos = {info.filename: info for info in archive.infolist()}
        status, headers, _, body = request("GET", "/gzip-damaged.zip", "1sound.txt", {"Accept-Encoding": "gzip"})
        self.assertEqual(status, 200)
        self.assertEqual(header(headers, "Content-Encoding"), "gzip")
        self.assertTrue(gzip.decompress(body) == GZIP_TEXT, "the member does not unpack to the entry")
        for name in ("flipped.txt", "cut.txt"):
            for mode in "01":
                for unpack in ([], ["--compressed"]):
                    with self.subTest(name=name, mode=mode, unpack=unpack):
                        run = subprocess.run(["curl", "-sS", "-o", "/dev/null", "-D", "-", "-w", "%{http_code}",
                                              "-H", "Accept-Encoding: gzip", "-H", "Connection: close", *unpack,
                                              f"{BASE}/gzip-damaged.zip?{mode}{name}"],
                                             capture_output=True, text=True, timeout=60)
                        self.assertEqual(run.returncode, 18, f"{run.stdout} {run.stderr}")
                        self.assertTrue(run.stdout.endswith("200"), run.stdout)
                        self.assertIn("content-encoding: gzip", run.stdout.lower())
                        self.assertIn(f"content-length: {infos[name].compress_size + 18}", run.stdout.lower())
            prefix = f"zipcgi: {DOCROOT}/gzip-damaged.zip: {name}: "
            deadline = time.monotonic() + 10
            while not any(line.startswith(prefix) for line in error_log_lines()) and time.monotonic() < deadline:
                time.sleep(0.05)
            self.assertTrue(any(line.startswith(prefix) for line in error_log_lines()), prefix)


if __name__ == "__main__":
    if not (BASE and DOCROOT and SERVER):
        raise SystemExit("http_checks.py: ZIPCGI_BASE, ZIPCGI_DOCROOT and ZIPCGI_SERVER must be set")
    write_fixtures()
    unittest.main(verbosity=2)
