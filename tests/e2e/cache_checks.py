#!/usr/bin/env python3
"""Varnish in front of Apache + zipcgi: what a cache can do with the
program's validators.

Run by run-cache-e2e with these variables set:
  ZIPCGI_BASE        Varnish's address
  ZIPCGI_PROXY_CACHE_BASE  nginx's proxy_cache in front of the same Apache
  ZIPCGI_DOCROOT     the folder Apache serves (empty; the archive is written here)
  ZIPCGI_ACCESS_LOG  Apache's access log ("%h \"%r\" %>s %b"): what reached the program

cache.vcl keeps an answer fresh for 2 s and then only for revalidation.
"""

import http.client
import os
import re
import time
import unittest
import urllib.parse
import gzip
import zipfile

import http_checks

BASE = os.environ.get("ZIPCGI_BASE", "")
DOCROOT = os.environ.get("ZIPCGI_DOCROOT", "")
ACCESS_LOG = os.environ.get("ZIPCGI_ACCESS_LOG", "")
HOSTPORT = urllib.parse.urlsplit(BASE).netloc
PROXY_HOSTPORT = urllib.parse.urlsplit(os.environ.get("ZIPCGI_PROXY_CACHE_BASE", "")).netloc
FRESH = 5.0  # cache.vcl's beresp.ttl


def request(target, headers=None, hostport=HOSTPORT):
    conn = http.client.HTTPConnection(hostport, timeout=30)
    try:
        conn.request("GET", target, headers=headers or {})
        resp = conn.getresponse()
        body = resp.read()
        fields = {name.lower(): value for name, value in resp.getheaders()}
    finally:
        conn.close()
    return resp.status, fields, body


def write_archive(path, page, photo):
    """Written beside the old file and moved over it, as a site replaces an
    archive: a reader has the old file or the new one, never half of each."""
    with zipfile.ZipFile(path + ".new", "w") as archive:
        archive.writestr("page.html", page, compress_type=zipfile.ZIP_DEFLATED)
        archive.writestr("photo.bin", photo, compress_type=zipfile.ZIP_STORED)
    os.replace(path + ".new", path)


def backend_answers(target):
    """The statuses Apache logged for `target`, in order."""
    with open(ACCESS_LOG) as f:
        return [int(m.group(1)) for m in re.finditer(r'"GET ' + re.escape(target) + r' HTTP/1\.1" (\d{3}) ', f.read())]


def wait_for_backend_answers(target, count, timeout=10):
    # Apache logs a request once it has answered it.
    deadline = time.monotonic() + timeout
    while len(backend_answers(target)) < count and time.monotonic() < deadline:
        time.sleep(0.05)
    return backend_answers(target)


def is_hit(fields):
    # Varnish's X-Varnish holds this request's id, and on a hit also the
    # id of the request that stored the object.
    return len(fields.get("x-varnish", "").split()) == 2


class ThroughVarnish(unittest.TestCase):
    maxDiff = 2000
    PAGE = b"<p>first edition</p>\n" * 400
    PHOTO = bytes(range(256)) * 64

    def setUp(self):
        # An archive of each test's own: the cache holds the others' answers.
        self.name = self.id().rsplit(".", 1)[-1].replace("_", "-") + ".zip"
        self.archive = os.path.join(DOCROOT, self.name)
        write_archive(self.archive, self.PAGE, self.PHOTO)

    def test_second_get_is_served_from_the_cache(self):
        # Varnish asks for gzip by itself: the deflated entry reaches it as
        # the program's gzip member and reaches a client that does not take
        # gzip unpacked by Varnish, byte for byte.
        with open(self.archive, "rb") as f:
            whole = f.read()
        for target, body in [(f"/{self.name}?0page.html", self.PAGE), (f"/{self.name}?1photo.bin", self.PHOTO),
                             (f"/{self.name}?download", whole)]:
            with self.subTest(target):
                status, fields, first = request(target)
                self.assertEqual((status, first == body), (200, True))
                self.assertFalse(is_hit(fields), fields)
                status, fields, second = request(target)
                self.assertEqual((status, second == body), (200, True))
                self.assertTrue(is_hit(fields), fields)
                self.assertRegex(fields.get("age", ""), r"^[0-9]+$")
                self.assertIsNotNone(fields.get("etag"))
                # The program answered once.
                self.assertEqual(wait_for_backend_answers(target, 1), [200])
        with open(ACCESS_LOG) as f:
            sent = re.search(r'"GET /' + re.escape(self.name) + r'\?0page\.html HTTP/1\.1" 200 (\d+)', f.read())
        self.assertLess(int(sent.group(1)), len(self.PAGE) // 10, "the page did not reach Varnish as gzip")

    def test_replaced_archive_is_revalidated(self):
        target = f"/{self.name}?0page.html"
        status, fields, body = request(target)
        self.assertEqual((status, body), (200, self.PAGE))
        old_tag = fields.get("etag")
        # Stale: the next request revalidates with the stored copy's
        # validators; the archive is the same, so the program says 304
        # and Varnish sends its copy.
        time.sleep(FRESH + 0.5)
        status, fields, body = request(target)
        self.assertEqual((status, body), (200, self.PAGE))
        self.assertEqual(wait_for_backend_answers(target, 2), [200, 304])
        self.assertEqual(fields.get("etag"), old_tag)
        # Replaced while the copy is stale: the next request revalidates,
        # the old tag no longer matches, and the new bytes come, then from
        # the cache.
        time.sleep(FRESH + 0.5)
        write_archive(self.archive, b"<p>second edition</p>\n", self.PHOTO)
        for attempt in range(3):
            status, fields, body = request(target)
            self.assertEqual((status, body), (200, b"<p>second edition</p>\n"), f"request {attempt + 1}")
            self.assertNotEqual(fields.get("etag"), old_tag)
        self.assertEqual(wait_for_backend_answers(target, 3), [200, 304, 200])
        self.assertTrue(is_hit(fields), fields)


class ThroughProxyCache(unittest.TestCase):
    def test_damaged_gzip_form_is_never_a_hit(self):
        # nginx keeps what the program sent in full: the sound entry's gzip
        # member is a hit the second time. A damaged entry's member ends
        # short, so nginx keeps nothing and asks the program again.
        http_checks.DOCROOT = DOCROOT
        http_checks.write_gzip_damaged_archive()
        fields = {"Accept-Encoding": "gzip"}
        for attempt in range(2):
            status, answer, body = request("/gzip-damaged.zip?0sound.txt", fields, PROXY_HOSTPORT)
            self.assertEqual(status, 200)
            self.assertTrue(gzip.decompress(body) == http_checks.GZIP_TEXT, f"request {attempt + 1}")
            self.assertEqual(answer.get("x-cache-status"), "HIT" if attempt else "MISS")
        target = "/gzip-damaged.zip?0flipped.txt"
        for attempt in range(2):
            try:
                status, answer, body = request(target, fields, PROXY_HOSTPORT)
            except (http.client.IncompleteRead, ConnectionError):
                continue  # a broken transfer: what the client must see
            self.fail(f"request {attempt + 1}: a whole answer, {status} {answer.get('x-cache-status')}")
        self.assertEqual(wait_for_backend_answers(target, 2), [200, 200])


if __name__ == "__main__":
    if not (BASE and DOCROOT and ACCESS_LOG and PROXY_HOSTPORT):
        raise SystemExit("cache_checks.py: ZIPCGI_BASE, ZIPCGI_PROXY_CACHE_BASE, ZIPCGI_DOCROOT and ZIPCGI_ACCESS_LOG"
                         " must be set")
    unittest.main(verbosity=2)
