#!/usr/bin/env python3
"""HTTP checks of the listing's links behind a real web server, over plain
HTTP or TLS.

Run by run-e2e (and run-tls-e2e) with these variables set:
  ZIPCGI_BASE           the server's address: http://127.0.0.1:PORT or https://...
  ZIPCGI_LINK_MANIFEST  what make_link_fixtures.py wrote
  ZIPCGI_CA             for https: the certificate to trust (self-signed)

Every href of the archive's listing must start with the site's own scheme
and host, percent-decode to the archive's address and its query, and, sent
as the browser sends it, serve its entry (bytes compared with the
manifest's) under its stored name, read from Content-disposition as RFC 6266
says (filename* first).
"""

import base64
import html
import http.client
import json
import os
import re
import ssl
import unittest
import urllib.parse

from view_types import view_type

BASE = os.environ.get("ZIPCGI_BASE", "")
MANIFEST = os.environ.get("ZIPCGI_LINK_MANIFEST", "")
CA = os.environ.get("ZIPCGI_CA", "")
SCHEME, HOSTPORT = urllib.parse.urlsplit(BASE)[:2]


def request(target):
    if SCHEME == "https":
        context = ssl.create_default_context(cafile=CA)
        conn = http.client.HTTPSConnection(HOSTPORT, timeout=30, context=context)
    else:
        conn = http.client.HTTPConnection(HOSTPORT, timeout=30)
    conn.request("GET", target)
    resp = conn.getresponse()
    body = resp.read()
    headers = {name.lower(): value for name, value in resp.getheaders()}
    conn.close()
    return resp.status, headers, body


TOKEN = set("!#$%&'*+-.^_`|~0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ")


def disposition_name(value):
    """The file name of a Content-disposition value, RFC 6266 style: type
    "attachment", each parameter at most once and only filename or
    filename*; filename* (RFC 8187, UTF-8) wins. None when malformed."""
    rest = value
    m = re.match(r"attachment\s*", rest, re.I)
    if not m:
        return None
    rest = rest[m.end():]
    params = {}
    while rest:
        m = re.match(r';\s*([^\s=;"]+)\s*=\s*("(?:[^"\\]|\\.)*"|[^\s;"]*)\s*', rest)
        if not m:
            return None
        key, raw = m.group(1).lower(), m.group(2)
        if key in params or key not in ("filename", "filename*"):
            return None
        if raw.startswith('"'):
            raw = re.sub(r"\\(.)", r"\1", raw[1:-1])
        elif any(c not in TOKEN for c in raw):
            return None
        params[key] = raw
        rest = rest[m.end():]
    if "filename*" in params:
        charset, _, tail = params["filename*"].partition("'")
        _, _, chars = tail.partition("'")
        if charset.lower() != "utf-8" or not re.fullmatch(r"([A-Za-z0-9!#$&+\-.^_`|~]|%[0-9A-Fa-f]{2})*", chars):
            return None
        return urllib.parse.unquote(chars, encoding="utf-8", errors="strict")
    return params.get("filename")


class Links(unittest.TestCase):
    maxDiff = 4000

    @classmethod
    def setUpClass(cls):
        with open(MANIFEST, encoding="utf-8") as f:
            cls.manifest = json.load(f)
        cls.path = "/" + urllib.parse.quote(cls.manifest["path"].encode(), safe="/")
        status, cls.headers, cls.page = request(cls.path)
        assert status == 200, status
        cls.hrefs = [html.unescape(h) for h in re.findall(r'href="([^"]*)"', cls.page.decode("utf-8"))]
        # The whole-archive link, then the top folder's when a name holds a '/'.
        cls.first_row = 1 + any(b"/" in base64.b64decode(e["stored"]) for e in cls.manifest["entries"])
        cls.address = SCHEME + "://" + HOSTPORT + "/" + cls.manifest["path"]

    def test_page_is_utf8_and_shows_every_name(self):
        self.assertEqual(self.headers.get("content-type"), "text/html; charset=utf-8")
        page = self.page.decode("utf-8")
        self.assertIn("<TITLE>" + html.escape(self.manifest["archive"], quote=True) + "</TITLE>", page)
        shown = re.findall(r'<tr><td><a href="[^"]*">([^<]*)</a>', page)
        self.assertEqual([html.unescape(s) for s in shown], [e["shown"] for e in self.manifest["entries"]])

    def test_every_href_is_the_address_and_query(self):
        entries = self.manifest["entries"]
        self.assertEqual(len(self.hrefs), self.first_row + 2 * len(entries))
        expected = [self.address + "?download"] + [self.address + "?/"] * (self.first_row - 1)
        for e in entries:
            stored = base64.b64decode(e["stored"])
            expected += [self.address.encode() + b"?0" + stored, self.address.encode() + b"?1" + stored]
        for href, want in zip(self.hrefs, expected):
            with self.subTest(href):
                self.assertTrue(href.startswith(SCHEME + "://" + HOSTPORT + "/"), href)
                self.assertRegex(href, r"^[A-Za-z0-9._~/:%?\-]*$")
                decoded = urllib.parse.unquote_to_bytes(href)
                self.assertEqual(decoded, want if isinstance(want, bytes) else want.encode())

    def test_every_link_serves_its_entry(self):
        for i, e in enumerate(self.manifest["entries"]):
            data = base64.b64decode(e["data"])
            view, save = self.hrefs[self.first_row + 2 * i], self.hrefs[self.first_row + 1 + 2 * i]
            with self.subTest(e["shown"]):
                # The target as a browser sends it: the href's path and
                # query as written (they hold nothing a browser re-encodes).
                status, headers, body = request(view[len(SCHEME + "://" + HOSTPORT):])
                self.assertEqual(status, 200)
                self.assertEqual(headers.get("content-type"), view_type(base64.b64decode(e["stored"]), data)[0])
                self.assertEqual(body, data)
                status, headers, body = request(save[len(SCHEME + "://" + HOSTPORT):])
                self.assertEqual(status, 200)
                self.assertEqual(body, data)
                self.assertEqual(disposition_name(headers.get("content-disposition", "")), e["saveName"],
                                 headers.get("content-disposition"))

    def test_whole_archive_link(self):
        status, headers, body = request(self.hrefs[0][len(SCHEME + "://" + HOSTPORT):])
        self.assertEqual(status, 200)
        self.assertEqual(headers.get("content-type"), "application/zip")
        with open(os.path.join(os.environ["ZIPCGI_DOCROOT"], self.manifest["path"]), "rb") as f:
            self.assertEqual(body, f.read())


if __name__ == "__main__":
    if not (BASE and MANIFEST and os.environ.get("ZIPCGI_DOCROOT")):
        raise SystemExit("link_checks.py: ZIPCGI_BASE, ZIPCGI_LINK_MANIFEST and ZIPCGI_DOCROOT must be set")
    unittest.main(verbosity=2)
