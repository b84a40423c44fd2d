#!/usr/bin/env python3
"""HTTP checks of zipcgi behind a real web server.

Run by run-e2e with these variables set:
  ZIPCGI_BASE    the server's address, e.g. http://127.0.0.1:8123
  ZIPCGI_DOCROOT the served folder, written by scripts/make-samples --test-fixtures
  ZIPCGI_SERVER  apache, apache-fastcgi, nginx, nginx-fastcgi, lighttpd or lighttpd-debian
                 (lighttpd inside Debian's own lighttpd.conf); the -fastcgi ones run the
                 program in its resident FastCGI mode

Expected answers are built from the archives with Python's own zipfile, not
from anything the program says, so a server that mangles a variable, a
header or a body byte shows up here.
"""

import html
import http.client
import lzma
import os
import struct
import unittest
import urllib.parse
import zipfile
import zlib

from view_types import view_type

BASE = os.environ.get("ZIPCGI_BASE", "")
DOCROOT = os.environ.get("ZIPCGI_DOCROOT", "")
SERVER = os.environ.get("ZIPCGI_SERVER", "")
# lighttpd-debian is the same server with the same zipcgi.conf.
KIND = "lighttpd" if SERVER.startswith("lighttpd") else "nginx" if SERVER.startswith("nginx") else SERVER
# Apache through mod_cgid or mod_proxy_fcgi: either way it maps an address to
# a file before any handler is chosen, and cuts no ranges out of an answer.
APACHE = KIND in ("apache", "apache-fastcgi")
# Apache's RLimitMEM, and the cap of the fcgiwrap and lighttpd start lines.
MEMORY_LIMIT = int(os.environ.get("ZIPCGI_MEMORY_LIMIT", str(1 << 30)))
# A stored entry whose directory claims this many bytes: more than the cap
# can hold, in an archive of a few hundred bytes.
HUGE_CLAIM = 0xF0000000
HOSTPORT = urllib.parse.urlsplit(BASE).netloc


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


def write_fixtures():
    """What the sample folder does not hold: a zip-format document not named
    .zip, which no address may list, a folder named like an archive with an
    archive in it, and an entry too large for the memory cap."""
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


def no_archive_page(relpath: str) -> bytes:
    path = html.escape(os.path.join(DOCROOT, relpath), quote=True).encode("utf-8")
    return b"<HTML><BODY>Error, <b>" + path + b"</b> does not exist or is invalid.</BODY></HTML>"


class ThroughServer(unittest.TestCase):
    maxDiff = 4000

    def assert_html_page(self, status, headers, body, expected):
        self.assertEqual(status, 200)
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
        # The program writes Date (in UTC) and Server lines for an entry.
        # Apache replaces both with its own when it runs the program as a
        # CGI, and passes them on through mod_proxy_fcgi, as nginx and
        # lighttpd do.
        status, headers, _, _ = request("GET", "/samples.zip", "1readme.txt")
        self.assertEqual(status, 200)
        server, date = header(headers, "Server"), header(headers, "Date")
        if KIND == "apache":
            self.assertRegex(server, r"^Apache\b")
            self.assertRegex(date, r" GMT$")
        else:
            self.assertEqual(server, "Microsoft-IIS/5.1")
            self.assertRegex(date, r" UTC$")

    def test_directory_entry_saves_empty(self):
        status, headers, _, body = request("GET", "/samples.zip", "1docs/")
        self.assertEqual(status, 200)
        self.assertEqual(header(headers, "Content-disposition"), "attachment;filename=")
        self.assertEqual(header(headers, "Content-Length"), "0")
        self.assertEqual(body, b"")

    def test_error_pages(self):
        samples = os.path.join(DOCROOT, "samples.zip")
        cases = [
            ("/samples.zip", "0no/such.txt",
             b"<HTML><BODY>Error, <b>no/such.txt</b> is not within <b>" + samples.encode() + b"</b>.</BODY></HTML>"),
            # Sent raw, the way a hand-typed address can arrive: escaped on the page.
            ("/samples.zip", '1a%20<b>"',
             b"<HTML><BODY>Error, <b>a &lt;b&gt;&quot;</b> is not within <b>" + samples.encode()
             + b"</b>.</BODY></HTML>"),
            ("/samples.zip", "Download",
             b"<HTML><BODY>Error, <b>ownload</b> is not within <b>" + samples.encode() + b"</b>.</BODY></HTML>"),
            ("/missing.zip", None, no_archive_page("missing.zip")),
            ("/nested/missing.zip", "download", no_archive_page("nested/missing.zip")),
            ("/not-a-zip.zip", None, no_archive_page("not-a-zip.zip")),
            # Never the file itself: only a real archive is sent whole.
            ("/not-a-zip.zip", "download", no_archive_page("not-a-zip.zip")),
            ("/not-a-zip.zip", "0x", no_archive_page("not-a-zip.zip")),
        ]
        for path, query, expected in cases:
            with self.subTest(path=path, query=query):
                status, headers, _, body = request("GET", path, query)
                self.assert_html_page(status, headers, body, expected)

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
        readme = dict((n, d) for n, _, d in entries("samples.zip"))["readme.txt"]
        size = os.path.getsize(os.path.join(DOCROOT, "big.zip"))
        cases = [
            ("/samples.zip", None, "text/html; charset=utf-8", None),
            ("/samples.zip", "0readme.txt", "text/plain; charset=utf-8", len(readme)),
            ("/samples.zip", "1readme.txt", "application/octet-stream", len(readme)),
            ("/big.zip", "download", "application/zip", size),
        ]
        for path, query, content_type, length in cases:
            with self.subTest(path=path, query=query):
                status, headers, _, body = request("HEAD", path, query)
                self.assertEqual(status, 200)
                self.assertEqual(header(headers, "Content-Type"), content_type)
                if length is not None:
                    self.assertEqual(header(headers, "Content-Length"), str(length))
                self.assertEqual(body, b"")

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
        # nginx (fastcgi_force_ranges) cuts the requested bytes out of the
        # program's whole answer, so a download resumes (curl -C - asks for
        # "bytes=N-"). Apache sends everything again, and so does lighttpd,
        # whose own cutting loses the bytes of a streamed answer.
        readme = dict((n, d) for n, _, d in entries("samples.zip"))["readme.txt"]
        with open(os.path.join(DOCROOT, "samples.zip"), "rb") as f:
            whole = f.read()
        with open(os.path.join(DOCROOT, "big.zip"), "rb") as f:
            big = f.read()
        cases = [("/samples.zip", "1readme.txt", readme, "bytes=0-9", 0, 10),
                 ("/samples.zip", "0readme.txt", readme, "bytes=100-", 100, len(readme)),
                 ("/samples.zip", "download", whole, "bytes=-7", len(whole) - 7, len(whole)),
                 # Past the first MiB of a streamed answer.
                 ("/big.zip", "download", big, "bytes=1500000-", 1500000, len(big)),
                 ("/big.zip", "download", big, "bytes=1048570-1048589", 1048570, 1048590)]
        for path, query, data, range_header, first, end in cases:
            with self.subTest(path=path, query=query, range=range_header):
                status, headers, _, body = request("GET", path, query, {"Range": range_header})
                if APACHE or KIND == "lighttpd":
                    self.assertEqual(status, 200)
                    self.assertIsNone(header(headers, "Content-Range"))
                    self.assertEqual(header(headers, "Content-Length"), str(len(data)))
                    self.assertTrue(body == data, "body differs")
                else:
                    self.assertEqual(status, 206)
                    self.assertEqual(header(headers, "Content-Range"), f"bytes {first}-{end - 1}/{len(data)}")
                    self.assertEqual(header(headers, "Content-Length"), str(end - first))
                    self.assertTrue(body == data[first:end], "body is not the requested bytes")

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
        # A decoder whose dictionary the cap cannot hold gets the page.
        archive = os.path.join(DOCROOT, "big-dictionary.zip")
        for mode in "01":
            with self.subTest(mode=mode):
                conn = http.client.HTTPConnection(HOSTPORT, timeout=30)
                try:
                    conn.request("GET", "/big-dictionary.zip?" + mode + "xz.txt")
                    resp = conn.getresponse()
                    self.assertEqual(resp.status, 200)
                    self.assertEqual(resp.getheader("Content-Type"), "text/html; charset=utf-8")
                    self.assertEqual(resp.read(), b"<HTML><BODY>Error, not able to allocate enough memory for <b>"
                                     + mode.encode() + b"xz.txt</b> within <b>" + archive.encode()
                                     + b"</b>.</BODY></HTML>")
                finally:
                    conn.close()
        # The cap leaves room for ordinary entries: the 1 MiB+ one is served.
        status, _, _, body = request("GET", "/big.zip", "1" + entries("big.zip")[0][0])
        self.assertEqual(status, 200)
        self.assertTrue(body == entries("big.zip")[0][2])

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
            self.assert_html_page(status, headers, body, no_archive_page("no such/missing.zip"))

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
                        self.assertEqual(status, 200)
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
                if status == 200:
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
                if status == 200 and b"Error, <b>" in body:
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

if __name__ == "__main__":
    if not (BASE and DOCROOT and SERVER):
        raise SystemExit("http_checks.py: ZIPCGI_BASE, ZIPCGI_DOCROOT and ZIPCGI_SERVER must be set")
    write_fixtures()
    unittest.main(verbosity=2)
