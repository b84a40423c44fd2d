#!/usr/bin/env python3
"""Archives at an HTTP origin: the CGI program run with ZIPCGI_ORIGIN against
nginx on loopback (its access log counts the requests), and against a small
origin of this script's own that misbehaves on purpose.

    origin_checks.py ZIPCGI GROUP

GROUP is one of:
  same      every answer for a table of archives byte for byte as the same
            archive on disk gives it (the program run twice, once with
            PATH_TRANSLATED, once with ZIPCGI_ORIGIN), and the requests each
            answer took (listing or folder page <= 2, entry <= 3)
  replaced  an archive replaced at the origin (renamed over, rewritten in
            place) is the one the next request answers from
  failures  an origin that is down, stalls, cuts its answers, answers 200 to
            ranges, refuses suffix ranges, changes while read, redirects,
            says 403/404/503, or has a certificate nobody signed: a clear
            status each, within the time limits
  hostile   paths that would climb out of the prefix are refused with no
            request at all, and no request ever leaves the prefix
  resident  the same through one resident worker (FastCGI, ZIPCGI_FCGI_ORIGIN):
            answers byte for byte as the CGI mode's from the file; an entry
            of an indexed archive in 1 request, a listing in none, one
            conditional request an interval; a replaced object seen within
            the interval and never mixed; a stalled origin holds no other
            connection; the failure pages
  racing    one resident worker's answers that wait for the origin at once,
            for the same object: what each learns of it when its wait ends

Ports come from ZIPCGI_PORTS=FIRST-LAST when set, else the system picks.
"""
import hashlib
import http.server
import io
import os
import random
import re
import shutil
import signal
import socket
import socketserver
import struct
import subprocess
import sys
import tempfile
import threading
import time
import zipfile

ZIPCGI = os.path.abspath(sys.argv[1])
GROUP = sys.argv[2]
CORPUS = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "..", "shared", "zip-corpus")
HOST = "example.test"
failures = []


def check(condition, message):
    if not condition:
        failures.append(message)
        print("FAIL:", message, flush=True)
    return condition


_taken = set()
_servers = []  # every nginx started, stopped at the end whatever happened


def free_port():
    wanted = os.environ.get("ZIPCGI_PORTS", "")
    match = re.fullmatch(r"(\d+)-(\d+)", wanted)
    candidates = list(range(int(match[1]), int(match[2]) + 1)) if match else [0]
    random.shuffle(candidates)
    for port in candidates:
        if port in _taken:
            continue
        with socket.socket() as s:
            try:
                s.bind(("127.0.0.1", port))
            except OSError:
                continue
            port = s.getsockname()[1]
            _taken.add(port)
            return port
    raise SystemExit("no free port in ZIPCGI_PORTS=" + wanted)


# --- the program ------------------------------------------------------------

class Answer:
    def __init__(self, raw, stderr, seconds):
        self.raw, self.stderr, self.seconds = raw, stderr.decode("utf-8", "replace"), seconds
        head, _, self.body = raw.partition(b"\n\n")
        self.head = head.decode("latin-1")
        self.fields = {}
        for line in self.head.splitlines():
            name, _, value = line.partition(":")
            self.fields[name.strip().lower()] = value.strip()
        status = self.fields.get("status", "200")
        self.status = int(status.split()[0])

    def without_tag(self):
        """The answer without what tells one file from another (the tag, and
        the multipart boundary made of it) and without the clock's Date."""
        raw = self.raw
        tag = re.search(rb'(?m)^ETag: "([0-9a-f]+)-', raw)
        if tag:
            raw = raw.replace(tag[1], b"FILE")
        return re.sub(rb"(?m)^(ETag|Date): [^\n]*\n", b"", raw)


def request_env(query, path, origin, archive_path, extra):
    """A GET's variables, as a web server sets them for the program."""
    env = {"REQUEST_METHOD": "GET", "HTTP_HOST": HOST, "PATH_INFO": path}
    if query:
        env["QUERY_STRING"] = query
    if origin is not None:
        env["ZIPCGI_ORIGIN"] = origin
    if archive_path is not None:
        env["PATH_TRANSLATED"] = archive_path
    env.update(extra or {})
    return env


def run(query="", path=None, origin=None, archive_path=None, extra=None, timeout=60):
    env = request_env(query, path, origin, archive_path, extra)
    start = time.monotonic()
    done = subprocess.run([ZIPCGI], env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=timeout)
    return Answer(done.stdout, done.stderr, time.monotonic() - start)


# --- nginx as the origin -----------------------------------------------------

class Nginx:
    def __init__(self, work, docroot, tls=False, keepalive=True):
        self.work = os.path.join(work, ("nginx-tls" if tls else "nginx") + ("" if keepalive else "-close"))
        self.docroot = docroot
        os.makedirs(os.path.join(self.work, "tmp"), exist_ok=True)
        self.port = free_port()
        self.log = os.path.join(self.work, "access.log")
        listen = f"listen 127.0.0.1:{self.port}"
        extra = ""
        if tls:
            key, cert = os.path.join(self.work, "key.pem"), os.path.join(self.work, "cert.pem")
            subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-subj", "/CN=127.0.0.1",
                            "-days", "1", "-keyout", key, "-out", cert], check=True, capture_output=True)
            listen += " ssl"
            extra = f"ssl_certificate {cert}; ssl_certificate_key {key};"
            self.certificate = cert
        if not keepalive:
            # Every request on a connection of its own: those after the
            # program's confinement connect (and shake hands) anew.
            extra += " keepalive_timeout 0;"
        tmp = os.path.join(self.work, "tmp")
        with open(os.path.join(self.work, "nginx.conf"), "w") as conf:
            conf.write(f"""
worker_processes 1;
pid {self.work}/nginx.pid;
error_log {self.work}/error.log;
events {{ worker_connections 256; }}
http {{
  log_format counted "$request_method $status $request_uri $http_range|$http_if_match|$http_if_none_match";
  access_log {self.log} counted;
  client_body_temp_path {tmp}; proxy_temp_path {tmp}; fastcgi_temp_path {tmp};
  uwsgi_temp_path {tmp}; scgi_temp_path {tmp};
  server {{ {listen}; {extra} root {docroot}; }}
}}
""")
        open(self.log, "w").close()
        self.process = subprocess.Popen(["/usr/sbin/nginx", "-p", self.work, "-c", "nginx.conf", "-e",
                                         os.path.join(self.work, "error.log"), "-g", "daemon off;"],
                                        start_new_session=True, stdout=subprocess.DEVNULL)
        _servers.append(self)
        deadline = time.monotonic() + 10
        while time.monotonic() < deadline:
            try:
                socket.create_connection(("127.0.0.1", self.port), timeout=1).close()
                break
            except OSError:
                time.sleep(0.05)
        else:
            raise SystemExit("nginx did not start")
        scheme = "https" if tls else "http"
        self.url = f"{scheme}://127.0.0.1:{self.port}"

    def lines(self):
        with open(self.log) as log:
            return log.read().splitlines()

    def requests_during(self, action):
        """The access log's lines that `action` caused."""
        before = len(self.lines())
        result = action()
        # nginx writes a line once it has ended the request, also one the
        # program left before its end.
        last, stable = None, 0
        deadline = time.monotonic() + 2
        while time.monotonic() < deadline and stable < 2:
            now = len(self.lines())
            stable = stable + 1 if now == last else 0
            last = now
            time.sleep(0.01)
        return result, self.lines()[before:]

    def stop(self):
        if self.process.poll() is None:
            os.killpg(self.process.pid, signal.SIGTERM)
            self.process.wait(10)


# --- archives ------------------------------------------------------------------

def text(size, seed):
    rng = random.Random(seed)
    words = ["zip", "origin", "range", "entry", "folder", "listing", "bytes", "\n"]
    out = io.StringIO()
    while out.tell() < size:
        out.write(rng.choice(words) + " ")
    return out.getvalue()[:size].encode()


def make_archives(docroot):
    """The table: name -> the entries the checks ask for."""
    rng = random.Random(7)
    made = {}

    def write(name, entries, **options):
        path = os.path.join(docroot, name)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with zipfile.ZipFile(path, "w", **options) as archive:
            for entry_name, data, method in entries:
                archive.writestr(zipfile.ZipInfo(entry_name, (2020, 5, 17, 12, 30, 44)), data, compress_type=method)
        return path

    small = [("a.txt", b"hello world\n", zipfile.ZIP_DEFLATED), ("b/c.txt", text(5000, 1), zipfile.ZIP_STORED)]
    write("small.zip", small)
    made["small.zip"] = ["a.txt", "b/c.txt"]

    methods = [("stored.bin", rng.randbytes(3 << 20), zipfile.ZIP_STORED),
               ("deflated.txt", text(2_000_000, 2), zipfile.ZIP_DEFLATED),
               ("bzip2.txt", text(300_000, 3), zipfile.ZIP_BZIP2),
               ("lzma.txt", text(300_000, 4), zipfile.ZIP_LZMA)]
    methods += [(f"dir{i % 7}/f{i}.txt", text(i % 300, i), zipfile.ZIP_DEFLATED) for i in range(3000)]
    write("sub/methods.zip", methods)
    made["sub/methods.zip"] = ["stored.bin", "deflated.txt", "bzip2.txt", "lzma.txt", "dir3/f10.txt"]

    # zip64 records for every entry, and an archive comment of the longest
    # length, which puts the end record at the far edge of the end's stretch.
    path = os.path.join(docroot, "zip64.zip")
    with zipfile.ZipFile(path, "w") as archive:
        for i in range(40):
            with archive.open(zipfile.ZipInfo(f"z/{i}.txt", (2021, 1, 1, 0, 0, 0)), "w", force_zip64=True) as out:
                out.write(text(20_000, 100 + i))
        archive.comment = b"c" * 65535
    made["zip64.zip"] = ["z/0.txt", "z/39.txt"]

    # A stub in front (a self-extractor's), the offsets not adjusted.
    inner = io.BytesIO()
    with zipfile.ZipFile(inner, "w") as archive:
        for i in range(200):
            archive.writestr(f"s/{i}.txt", text(3000, 200 + i), compress_type=zipfile.ZIP_DEFLATED)
    with open(os.path.join(docroot, "stub.zip"), "wb") as out:
        out.write(rng.randbytes(150_000) + inner.getvalue())
    made["stub.zip"] = ["s/0.txt", "s/199.txt"]

    # Info-ZIP's zip: extra fields in the local headers.
    source = os.path.join(docroot, "..", "zip-source")
    os.makedirs(os.path.join(source, "d"), exist_ok=True)
    for i in range(30):
        with open(os.path.join(source, "d", f"{i}.txt"), "wb") as out:
            out.write(text(4000 + i, 300 + i))
    subprocess.run(["zip", "-qr", os.path.join(docroot, "infozip.zip"), "d"], cwd=source, check=True)
    made["infozip.zip"] = ["d/0.txt", "d/29.txt"]

    # 20,000 entries: the directory (1.3 MB) in one request, a folder page.
    write("many.zip", [(f"m{i // 1000}/e{i}.txt", b"%d\n" % i, zipfile.ZIP_STORED) for i in range(20_000)])
    made["many.zip"] = ["m0/e0.txt", "m19/e19999.txt"]

    with open(os.path.join(docroot, "empty.zip"), "wb") as out:
        out.write(b"PK\x05\x06" + b"\0" * 18)
    made["empty.zip"] = []

    # The corpus, read where it lies.
    if os.path.isdir(CORPUS):
        for folder, _, files in os.walk(CORPUS):
            for name in sorted(files):
                if not name.endswith(".zip"):
                    continue
                relative = os.path.join("corpus", os.path.relpath(os.path.join(folder, name), CORPUS))
                os.makedirs(os.path.dirname(os.path.join(docroot, relative)), exist_ok=True)
                os.symlink(os.path.join(folder, name), os.path.join(docroot, relative))
                try:
                    with zipfile.ZipFile(os.path.join(folder, name)) as archive:
                        names = [info.filename for info in archive.infolist()]
                except Exception:
                    names = []
                made[relative] = names[:1] + names[-1:] if len(names) > 1 else names
    return made


def quoted(name):
    return name.replace(" ", "%20")


# --- the groups ---------------------------------------------------------------

def same_bytes(work):
    docroot = os.path.join(work, "www")
    os.makedirs(docroot)
    table = make_archives(docroot)
    nginx = Nginx(work, docroot)
    try:
        compared = 0
        for name, entries in sorted(table.items()):
            path = "/" + name
            disk = os.path.join(docroot, name)
            cases = [("", {}, "listing"), ("json", {}, "listing"), ("/", {}, "listing"), ("download", {}, "whole"),
                     ("download", {"HTTP_RANGE": "bytes=100-2000"}, "whole"),
                     ("", {"REQUEST_METHOD": "HEAD"}, "listing")]
            for entry in entries:
                cases += [("0" + quoted(entry), {}, "entry"), ("1" + quoted(entry), {}, "entry"),
                          ("0" + quoted(entry), {"HTTP_RANGE": "bytes=10-1000"}, "entry"),
                          ("0" + quoted(entry), {"HTTP_RANGE": "bytes=-100"}, "entry"),
                          ("0" + quoted(entry), {"HTTP_RANGE": "bytes=0-10,500-600"}, "entry"),
                          ("0" + quoted(entry), {"HTTP_ACCEPT_ENCODING": "gzip"}, "entry")]
                folder = entry.rpartition("/")[0]
                if folder:
                    cases.append(("/" + quoted(folder) + "/", {}, "listing"))
                    cases.append(("zip/" + quoted(folder) + "/", {}, "whole"))
            for query, extra, kind in cases:
                on_disk = run(query, path, archive_path=disk, extra=extra)
                at_origin, lines = nginx.requests_during(lambda: run(query, path, origin=nginx.url, extra=extra))
                what = f"{name} ?{query} {extra}"
                compared += 1
                if not check(on_disk.without_tag() == at_origin.without_tag(),
                             f"{what}: the origin's answer differs from the file's "
                             f"({on_disk.status}, {len(on_disk.raw)} bytes vs {at_origin.status}, "
                             f"{len(at_origin.raw)} bytes; {at_origin.stderr.strip()})"):
                    continue
                check(("etag" in on_disk.fields) == ("etag" in at_origin.fields), f"{what}: an ETag on one side only")
                most = {"listing": 2, "entry": 3, "whole": None}[kind]
                if most is not None and on_disk.status < 300:
                    check(len(lines) <= most, f"{what}: {len(lines)} requests at the origin, at most {most} wanted: {lines}")
                check(all(line.split()[2].startswith(path) for line in lines), f"{what}: a request elsewhere: {lines}")
        # The tags: stable from request to request, not the file's.
        first = run("", "/small.zip", origin=nginx.url).fields.get("etag")
        check(first and first == run("", "/small.zip", origin=nginx.url).fields.get("etag"),
              "the listing's ETag changes between two requests for the same object")
        # A whole archive of 20 MB streams in bounded memory: its bytes by
        # their hash.
        big = os.path.join(docroot, "big.zip")
        with zipfile.ZipFile(big, "w") as archive:
            archive.writestr("noise.bin", random.Random(9).randbytes(20 << 20), compress_type=zipfile.ZIP_STORED)
        whole = run("download", "/big.zip", origin=nginx.url)
        with open(big, "rb") as archive:
            check(hashlib.sha256(whole.body).digest() == hashlib.sha256(archive.read()).digest(),
                  "the whole 20 MB archive from the origin is not the file")
        print(f"same: {compared} answers compared over {len(table)} archives", flush=True)
    finally:
        nginx.stop()


def replaced(work):
    docroot = os.path.join(work, "www")
    os.makedirs(docroot)
    nginx = Nginx(work, docroot)
    try:
        target = os.path.join(docroot, "r.zip")

        def write(path, names):
            with zipfile.ZipFile(path, "w") as archive:
                for entry in names:
                    archive.writestr(entry, text(70_000, hash(entry) & 0xffff), compress_type=zipfile.ZIP_DEFLATED)

        write(target, [f"old{i}.txt" for i in range(2000)])
        before = run("", "/r.zip", origin=nginx.url)
        check(before.status == 200 and b"old7.txt" in before.body, "the first version is not listed")
        # Renamed over: a new file where the old one was.
        write(target + ".new", [f"new{i}.txt" for i in range(2000)])
        os.rename(target + ".new", target)
        after = run("", "/r.zip", origin=nginx.url)
        check(b"new7.txt" in after.body and b"old7.txt" not in after.body, "the renamed-over archive is not the one listed")
        check(after.fields.get("etag") != before.fields.get("etag"), "the ETag did not change with the object")
        entry = run("0new5.txt", "/r.zip", origin=nginx.url)
        check(entry.status == 200 and entry.body == text(70_000, hash("new5.txt") & 0xffff), "an entry of the new version")
        # Rewritten in place: the same file, other bytes (and a later time).
        time.sleep(1.1)
        with open(target, "r+b") as out:
            fresh = io.BytesIO()
            with zipfile.ZipFile(fresh, "w") as archive:
                for i in range(2000):
                    archive.writestr(f"inplace{i}.txt", b"x" * 100)
            out.truncate(0)
            out.write(fresh.getvalue())
        third = run("", "/r.zip", origin=nginx.url)
        check(b"inplace7.txt" in third.body and b"new7.txt" not in third.body, "the archive rewritten in place is not the one listed")
        check(third.fields.get("etag") not in (before.fields.get("etag"), after.fields.get("etag")),
              "the ETag did not change with the rewritten object")
        # A client's copy of the old version is not current any more.
        stale = run("", "/r.zip", origin=nginx.url, extra={"HTTP_IF_NONE_MATCH": after.fields.get("etag", "")})
        check(stale.status == 200, f"a tag of the old version got {stale.status}")
        current = run("", "/r.zip", origin=nginx.url, extra={"HTTP_IF_NONE_MATCH": third.fields.get("etag", "")})
        check(current.status == 304, f"the current tag got {current.status}, not 304")
    finally:
        nginx.stop()


# --- AWS Signature Version 4, checked by the test origin ----------------------
# Tested so: against this verifier, itself checked with the published AWS
# values below, not against a real S3-compatible server (radosgw needs a
# Ceph cluster; Debian 12 packages no smaller one).

import hmac

SIGV4_KEY = ("AKIDEXAMPLE", "wJalrXUtnFEMI/K7MDENG+bPxRfiCYEXAMPLEKEY")


def sigv4_signing_key(secret, date, region, service):
    key = ("AWS4" + secret).encode()
    for part in (date, region, service, "aws4_request"):
        key = hmac.new(key, part.encode(), hashlib.sha256).digest()
    return key


def sigv4_signature(secret, method, path, query, headers, signed, payload_hash, stamp, region, service):
    canonical = "\n".join([method, path, query] + [f"{name}:{headers[name]}" for name in signed] +
                          ["", ";".join(signed), payload_hash])
    scope = f"{stamp[:8]}/{region}/{service}/aws4_request"
    to_sign = "\n".join(["AWS4-HMAC-SHA256", stamp, scope, hashlib.sha256(canonical.encode()).hexdigest()])
    return hmac.new(sigv4_signing_key(secret, stamp[:8], region, service), to_sign.encode(), hashlib.sha256).hexdigest()


def check_sigv4_verifier():
    """The verifier against AWS's published examples: the signing key of
    the documentation's example (iam, 2012-02-15) and the test suite's
    get-vanilla request."""
    check(sigv4_signing_key(SIGV4_KEY[1], "20120215", "us-east-1", "iam").hex() ==
          "f4780e2d9f65fa895f9c67b32ce1baf0b0d8a43505a000a1a9e090d414db404d", "SigV4: the published signing key")
    check(sigv4_signature(SIGV4_KEY[1], "GET", "/", "", {"host": "example.amazonaws.com", "x-amz-date": "20150830T123600Z"},
                          ["host", "x-amz-date"], hashlib.sha256(b"").hexdigest(), "20150830T123600Z", "us-east-1",
                          "service") == "5fa00fa31553b73ebf1942676e86291e8372ff2a2260956d9b8aae1d763fbf31",
          "SigV4: the published get-vanilla signature")


def sigv4_holds(handler):
    """Whether the request carries a valid signature by SIGV4_KEY for
    eu-west-3/s3, made within the last 15 minutes."""
    match = re.fullmatch(r"AWS4-HMAC-SHA256 Credential=([^/]+)/(\d{8})/([^/]+)/([^/]+)/aws4_request, ?"
                         r"SignedHeaders=([a-z0-9;-]+), ?Signature=([0-9a-f]{64})", handler.headers.get("Authorization", ""))
    stamp = handler.headers.get("x-amz-date", "")
    if not match or match[1] != SIGV4_KEY[0] or (match[3], match[4]) != ("eu-west-3", "s3") or stamp[:8] != match[2]:
        return False
    if abs(time.mktime(time.strptime(stamp, "%Y%m%dT%H%M%SZ")) - time.mktime(time.gmtime())) > 900:
        return False
    signed = match[5].split(";")
    if "host" not in signed or "x-amz-date" not in signed:
        return False
    headers = {name: " ".join(handler.headers.get(name, "").split()) for name in signed}
    path, _, query = handler.path.partition("?")
    payload = handler.headers.get("x-amz-content-sha256", hashlib.sha256(b"").hexdigest())
    expected = sigv4_signature(SIGV4_KEY[1], handler.command, path, query, headers, signed, payload, stamp,
                               match[3], match[4])
    return hmac.compare_digest(expected, match[6])


class Misbehaving(http.server.BaseHTTPRequestHandler):
    """An origin over the folder `root`, whose first path segment says how it
    misbehaves."""
    protocol_version = "HTTP/1.1"
    # Header and body go out in two writes: without this each answer would
    # wait for the client's delayed acknowledgement.
    disable_nagle_algorithm = True
    root = None
    counts = {}
    refused_signatures = 0
    lock = threading.Lock()

    def log_message(self, *args):
        pass

    def send(self, status, fields, body=b""):
        self.send_response(status)
        for name, value in fields:
            self.send_header(name, value)
        self.end_headers()
        self.wfile.write(body)

    def do_GET(self):
        mode, _, rest = self.path.lstrip("/").partition("/")
        with self.lock:
            count = self.counts[mode] = self.counts.get(mode, 0) + 1
        path = os.path.join(self.root, rest)
        if mode == "anyname":
            # Every name is the same archive (an origin with many objects).
            path = os.path.join(self.root, "small.zip")
        if mode == "stall":
            time.sleep(30)
            return
        if mode == "slow":
            time.sleep(0.5)
        if mode == "sigv4" and not sigv4_holds(self):
            Misbehaving.refused_signatures += 1
            self.send(403, [("Content-Length", "0")])
            return
        if mode in ("forbidden", "unavailable", "redirect"):
            status = {"forbidden": 403, "unavailable": 503, "redirect": 302}[mode]
            self.send(status, [("Content-Length", "0"), ("Location", self.headers.get("X-Redirect", "http://127.0.0.1:1/x.zip"))])
            return
        try:
            with open(path, "rb") as archive:
                data = archive.read()
        except OSError:
            self.send(404, [("Content-Length", "0")])
            return
        tag = '"v1"'
        if mode == "changeonce":
            tag = '"v1"' if count == 1 else '"v2"'
        elif mode == "changelate":
            tag = '"v1"' if count <= 2 else '"v2"'
        elif mode == "changealways":
            tag = f'"v{count}"'
        fields = [] if mode == "novalidator" else [("Last-Modified", "Sat, 01 Jan 2022 00:00:00 GMT")]
        if mode not in ("notag", "novalidator"):
            fields.append(("ETag", tag))
        match = self.headers.get("If-Match")
        if match is not None and match != tag:
            self.send(412, [("Content-Length", "0")])
            return
        wanted = self.headers.get("Range", "")
        if mode == "whole":
            self.send(200, fields + [("Content-Length", str(len(data)))], data)
            return
        suffix = re.fullmatch(r"bytes=-(\d+)", wanted)
        explicit = re.fullmatch(r"bytes=(\d+)-(\d+)", wanted)
        if suffix and mode == "nosuffix":
            self.send(416, [("Content-Range", f"bytes */{len(data)}"), ("Content-Length", "0")])
            return
        if suffix:
            first, last = max(0, len(data) - int(suffix[1])), len(data) - 1
        elif explicit:
            first, last = int(explicit[1]), min(int(explicit[2]), len(data) - 1)
        else:
            self.send(200, fields + [("Content-Length", str(len(data)))], data)
            return
        part = data[first:last + 1]
        fields += [("Content-Range", f"bytes {first}-{last}/{len(data)}"), ("Content-Length", str(len(part)))]
        # The answers after the directory's: the entry's.
        late = count >= 3
        if mode == "cut" and late:
            self.send(206, fields, part[:len(part) // 2])
            self.close_connection = True
            return
        if mode == "stallbody" and late:
            self.send(206, fields, part[:len(part) // 2])
            self.wfile.flush()
            time.sleep(30)
            return
        self.send(206, fields, part)


def failures_group(work):
    docroot = os.path.join(work, "www")
    os.makedirs(docroot)
    table = make_archives(docroot)
    assert "sub/methods.zip" in table
    # Larger than an origin that ignores ranges may send whole.
    with zipfile.ZipFile(os.path.join(docroot, "large.zip"), "w") as archive:
        archive.writestr("noise.bin", random.Random(3).randbytes(9 << 20), compress_type=zipfile.ZIP_STORED)
    server, origin = serve_misbehaving(docroot)
    nginx = Nginx(work, docroot)
    tls = Nginx(work, docroot, tls=True) if shutil.which("openssl") else None
    tls_closing = Nginx(work, docroot, tls=True, keepalive=False) if tls else None
    limits = {"ZIPCGI_ORIGIN_WAIT_SECONDS": "1", "ZIPCGI_ORIGIN_CONNECT_SECONDS": "1"}
    try:
        def expect(what, mode, archive, query, status, seconds=5, origin_url=None, extra=None):
            answer = run(query, "/" + archive, origin=origin_url or f"{origin}/{mode}", extra={**limits, **(extra or {})})
            check(answer.status == status, f"{what}: status {answer.status}, {status} wanted ({answer.stderr.strip()})")
            check(answer.seconds < seconds, f"{what}: took {answer.seconds:.1f} s")
            check(str(server.server_address[1]) not in answer.body.decode("latin-1"),
                  f"{what}: the page names the origin")
            if status >= 500:
                check(HOST + "/" + archive in answer.body.decode("latin-1"), f"{what}: the page does not name the address")
                check(answer.stderr.strip() != "", f"{what}: no reason in the log")
            return answer

        down = free_port()  # nothing listens there
        expect("origin down", "", "small.zip", "", 502, origin_url=f"http://127.0.0.1:{down}")
        expect("stalls before its head", "stall", "small.zip", "", 504)
        expect("403", "forbidden", "small.zip", "", 404)
        expect("404", "ok", "missing.zip", "", 404)
        expect("503", "unavailable", "small.zip", "", 502)
        before = len(nginx.lines())
        expect("redirect", "redirect", "small.zip", "", 502, extra={"HTTP_X_REDIRECT": nginx.url + "/small.zip"})
        check(len(nginx.lines()) == before, "a redirect was followed")
        secret = run("", "/small.zip", origin=f"http://user:s3cret@127.0.0.1:{down}", extra=limits)
        check(b"s3cret" not in secret.raw and "s3cret" not in secret.stderr, "the origin's credentials were written out")
        if tls:
            answer = expect("a certificate nobody signed", "", "small.zip", "", 502, origin_url=tls.url)
            check("certificate" in answer.stderr, f"the log does not say why the TLS origin failed: {answer.stderr}")
            # Signed by the authority named: the same bytes as the file's,
            # over kept connections and over one connection a request.
            for secure in (tls, tls_closing):
                for query in ("", "0deflated.txt", "0dir3/f10.txt", "download"):
                    on_disk = run(query, "/sub/methods.zip", archive_path=os.path.join(docroot, "sub/methods.zip"))
                    (at_origin, lines) = secure.requests_during(lambda: run(
                        query, "/sub/methods.zip", origin=secure.url,
                        extra={**limits, "ZIPCGI_ORIGIN_CA_FILE": secure.certificate}))
                    check(on_disk.without_tag() == at_origin.without_tag(),
                          f"https ?{query}: not the file's answer ({at_origin.status}, {at_origin.stderr.strip()})")
                    check(len(lines) >= 2, f"https ?{query}: {lines}")
        # Answers that start right and then fail: honest endings, not hangs.
        for mode in ("cut", "stallbody", "changelate"):
            for entry in ("stored.bin", "deflated.txt"):
                Misbehaving.counts.pop(mode, None)
                answer = run("0" + entry, "/sub/methods.zip", origin=f"{origin}/{mode}", extra=limits)
                what = f"{mode} {entry}"
                check(answer.seconds < 5, f"{what}: took {answer.seconds:.1f} s")
                if answer.status == 200:
                    length = int(answer.fields.get("content-length", "-1"))
                    check(length < 0 or len(answer.body) < length, f"{what}: a short body passed off as whole")
                    check(answer.stderr.strip() != "", f"{what}: nothing in the log")
                else:
                    check(answer.status in (502, 504), f"{what}: status {answer.status}, the origin's 502 or 504 wanted")
                if mode == "changelate":
                    check("changed" in answer.stderr, f"{what}: the log does not say the object changed: {answer.stderr}")
        # 200 to a range: a small archive is read whole, a large one refused.
        disk = run("", "/sub/methods.zip", archive_path=os.path.join(docroot, "sub/methods.zip"))
        for mode in ("whole", "nosuffix", "notag", "novalidator", "changeonce"):
            for query in ("", "0deflated.txt", "0dir3/f10.txt"):
                at_origin = run(query, "/sub/methods.zip", origin=f"{origin}/{mode}", extra=limits)
                on_disk = run(query, "/sub/methods.zip", archive_path=os.path.join(docroot, "sub/methods.zip"))
                strip = lambda answer: re.sub(rb"(?m)^(ETag|Last-Modified|Date): [^\n]*\n", b"", answer.raw)
                check(strip(at_origin) == strip(on_disk), f"{mode} ?{query}: not the file's answer ({at_origin.status}, {at_origin.stderr.strip()})")
        check(disk.status == 200, "the listing on disk")
        expect("200 to a range, larger than is read whole", "whole", "large.zip", "", 502)
        expect("a new object at every request", "changealways", "sub/methods.zip", "", 502)
        # Signed requests (AWS Signature Version 4, as an S3-compatible store
        # asks): the keys from a file only its owner may read.
        check_sigv4_verifier()
        keys = os.path.join(work, "keys")
        with open(keys, "w") as out:
            out.write(":".join(SIGV4_KEY) + "\n")
        os.chmod(keys, 0o600)
        signed = {**limits, "ZIPCGI_ORIGIN_AUTH": "aws-sigv4:eu-west-3:s3", "ZIPCGI_ORIGIN_KEYS_FILE": keys}
        Misbehaving.refused_signatures = 0
        for query in ("", "0deflated.txt", "0stored.bin", "/dir3/"):
            at_origin = run(query, "/sub/methods.zip", origin=f"{origin}/sigv4", extra=signed)
            on_disk = run(query, "/sub/methods.zip", archive_path=os.path.join(docroot, "sub/methods.zip"))
            strip = lambda answer: re.sub(rb"(?m)^(ETag|Last-Modified|Date): [^\n]*\n", b"", answer.raw)
            check(strip(at_origin) == strip(on_disk), f"sigv4 ?{query}: not the file's answer ({at_origin.status}, {at_origin.stderr.strip()})")
        check(Misbehaving.refused_signatures == 0, f"{Misbehaving.refused_signatures} signed requests were refused")
        unsigned = run("", "/sub/methods.zip", origin=f"{origin}/sigv4", extra=limits)
        check(unsigned.status == 404 and Misbehaving.refused_signatures == 1, f"an unsigned request got {unsigned.status}")
        with open(keys, "w") as out:
            out.write(SIGV4_KEY[0] + ":not-the-secret\n")
        wrong = run("", "/sub/methods.zip", origin=f"{origin}/sigv4", extra=signed)
        check(wrong.status == 404 and Misbehaving.refused_signatures == 2, f"a wrong secret got {wrong.status}")
        os.chmod(keys, 0o644)
        shared = run("", "/sub/methods.zip", origin=f"{origin}/sigv4", extra=signed)
        check(shared.status == 502 and "chmod 600" in shared.stderr and Misbehaving.refused_signatures == 2,
              f"a keys file others may read: {shared.status} {shared.stderr.strip()}")
        for answer in (wrong, shared):
            check("not-the-secret" not in answer.stderr and b"not-the-secret" not in answer.raw and
                  SIGV4_KEY[0] not in answer.stderr, "a key was written out")

        # Validators from Last-Modified and the size alone; with neither tag
        # nor date nothing lets a copy stay current: no 304.
        for mode, status in (("notag", 304), ("novalidator", 200)):
            first = run("", "/sub/methods.zip", origin=f"{origin}/{mode}")
            again = run("", "/sub/methods.zip", origin=f"{origin}/{mode}",
                        extra={"HTTP_IF_NONE_MATCH": first.fields.get("etag", "")})
            check(again.status == status, f"{mode}: If-None-Match with the tag just sent gave {again.status}, {status} wanted")
    finally:
        server.shutdown()
        nginx.stop()
        if tls:
            tls.stop()
            tls_closing.stop()


def hostile(work):
    docroot = os.path.join(work, "www")
    os.makedirs(os.path.join(docroot, "base", "x"))
    with zipfile.ZipFile(os.path.join(docroot, "secret.zip"), "w") as archive:
        archive.writestr("secret.txt", "not for you")
    shutil.copy(os.path.join(docroot, "secret.zip"), os.path.join(docroot, "base", "ok.zip"))
    nginx = Nginx(work, docroot)
    try:
        for prefix in (nginx.url + "/base", nginx.url + "/base/"):
            fine, lines = nginx.requests_during(lambda: run("", "/ok.zip", origin=prefix))
            check(fine.status == 200 and len(lines) == 1 and lines[0].split()[2] == "/base/ok.zip",
                  f"the archive beneath {prefix}: {fine.status} {lines}")
        refused = ["/../secret.zip", "/x/../../secret.zip", "/./ok.zip", "/..%2Fsecret.zip", "/..%2fsecret.zip",
                   "/..%5Csecret.zip", "/..\\secret.zip", "//127.0.0.1/secret.zip",
                   f"/@127.0.0.1:{nginx.port}/secret.zip", f"/http://127.0.0.1:{nginx.port}/secret.zip",
                   "secret.zip", "/x/\tsecret.zip", "/ok.zip/"]
        for path in refused:
            answer, lines = nginx.requests_during(lambda: run("", path, origin=nginx.url + "/base"))
            check(answer.status == 404, f"{path!r}: status {answer.status}")
            check(lines == [], f"{path!r}: requests at the origin: {lines}")
        # Paths that are only names: sent, encoded, and still beneath the
        # prefix however the origin decodes them.
        for path in ["/%2e%2e/secret.zip", "/x/%2E%2E/%2e%2e/secret.zip", "/?.zip", "/#.zip", "/a b.zip", "/ü.zip",
                     "/x;y.zip", "/%252F/secret.zip"]:
            answer, lines = nginx.requests_during(lambda: run("", path, origin=nginx.url + "/base"))
            check(answer.status == 404, f"{path!r}: status {answer.status}")
            check(all(line.split()[2].startswith("/base/") for line in lines), f"{path!r}: a request outside: {lines}")
        bad_prefixes = ["ftp://127.0.0.1/", "127.0.0.1/base", f"{nginx.url}/base?x=1", "http:///base", "file:///etc"]
        for prefix in bad_prefixes:
            answer, lines = nginx.requests_during(lambda: run("", "/ok.zip", origin=prefix))
            check(answer.status == 404 and lines == [], f"ZIPCGI_ORIGIN={prefix!r}: {answer.status} {lines}")
    finally:
        nginx.stop()


# --- one resident worker (the FastCGI mode) ------------------------------------

def fcgi_record(kind, content, rid=1):
    pad = (8 - len(content) % 8) % 8
    return struct.pack(">BBHHBB", 1, kind, rid, len(content), pad, 0) + content + b"\0" * pad


def fcgi_pairs(variables):
    out = b""
    for name, value in variables.items():
        name, value = name.encode(), value.encode()
        for length in (len(name), len(value)):
            out += bytes([length]) if length < 128 else struct.pack(">I", length | 1 << 31)
        out += name + value
    return out


class Resident:
    """zipcgi in its FastCGI mode, one worker, on a unix socket as spawn-fcgi
    hands it over; asked directly over FastCGI."""

    def __init__(self, work, name, roots, environment):
        self.path = os.path.join(work, name + ".socket")
        self.log = os.path.join(work, name + ".log")
        listener = socket.socket(socket.AF_UNIX)
        listener.bind(self.path)
        listener.listen(64)
        env = {"ZIPCGI_FCGI_WORKERS": "1", "ZIPCGI_ARCHIVE_ROOTS": roots, "TZ": "UTC", **environment}
        with open(self.log, "wb") as log:
            self.process = subprocess.Popen([ZIPCGI], stdin=listener.fileno(), env=env, stderr=log,
                                            start_new_session=True)
        listener.close()
        _servers.append(self)

    def ask(self, query="", path=None, origin=None, archive_path=None, extra=None, timeout=30):
        env = request_env(query, path, origin, archive_path, extra)
        start = time.monotonic()
        client = socket.socket(socket.AF_UNIX)
        client.settimeout(timeout)
        client.connect(self.path)
        client.sendall(fcgi_record(1, struct.pack(">HB5x", 1, 0)) + fcgi_record(4, fcgi_pairs(env)) +
                       fcgi_record(4, b"") + fcgi_record(5, b""))
        data = b""
        try:
            while True:
                piece = client.recv(1 << 20)
                if not piece:
                    break
                data += piece
        except socket.timeout:
            pass
        client.close()
        out, err, at, ended = b"", b"", 0, False
        while at + 8 <= len(data):
            _, kind, _, length, pad, _ = struct.unpack(">BBHHBB", data[at:at + 8])
            content = data[at + 8:at + 8 + length]
            if kind == 6:
                out += content
            elif kind == 7:
                err += content
            elif kind == 3:
                ended = True
            at += 8 + length + pad
        answer = Answer(out, err, time.monotonic() - start)
        answer.ended = ended
        return answer

    def stop(self):
        if self.process.poll() is None:
            os.killpg(self.process.pid, signal.SIGTERM)
            self.process.wait(10)
        # A sanitized build's workers report on their standard error.
        with open(self.log, errors="replace") as log:
            report = [line for line in log if "Sanitizer" in line or "runtime error:" in line]
        check(not report, f"{os.path.basename(self.log)}: {report[:3]}")


def wait_until_still(folder):
    """A kept index waits until its archive has been still for 2 s."""
    newest = max(os.lstat(os.path.join(top, name)).st_mtime for top, _, names in os.walk(folder) for name in names)
    while time.time() < newest + 2.5:
        time.sleep(0.1)


def resident(work):
    docroot = os.path.join(work, "www")
    os.makedirs(docroot)
    table = make_archives(docroot)
    wait_until_still(docroot)
    nginx = Nginx(work, docroot)
    origin = nginx.url
    # An interval longer than the test: what is counted below is the
    # requests of a kept description alone.
    worker = Resident(work, "long", docroot, {"ZIPCGI_FCGI_ORIGIN": origin, "ZIPCGI_ORIGIN_REVALIDATE_SECONDS": "3600",
                                              "ZIPCGI_INDEX_LOG": "1"})
    try:
        # Byte for byte as the CGI mode from the file, every query kind;
        # the first request of each archive opens it (<= 2 requests), the
        # later ones read the kept directory: an entry in 1, a listing in 0.
        chosen = ["small.zip", "sub/methods.zip", "zip64.zip", "stub.zip", "infozip.zip", "many.zip", "empty.zip"]
        chosen += sorted(name for name in table if name.startswith("corpus/"))[:12]
        compared = 0
        for name in chosen:
            path, disk = "/" + name, os.path.join(docroot, name)
            cases = [("", {}, "open"), ("", {}, "listing"), ("json", {}, "listing"), ("/", {}, "listing"),
                     ("", {"REQUEST_METHOD": "HEAD"}, "listing"), ("download", {}, "whole"),
                     ("download", {"HTTP_RANGE": "bytes=100-2000"}, "whole")]
            for entry in table[name]:
                cases += [("0" + quoted(entry), {}, "entry"), ("1" + quoted(entry), {}, "entry"),
                          ("0" + quoted(entry), {"HTTP_RANGE": "bytes=10-1000"}, "entry"),
                          ("0" + quoted(entry), {"HTTP_RANGE": "bytes=0-10,500-600"}, "entry"),
                          ("0" + quoted(entry), {"HTTP_ACCEPT_ENCODING": "gzip"}, "entry")]
                folder = entry.rpartition("/")[0]
                if folder:
                    cases += [("/" + quoted(folder) + "/", {}, "listing"), ("zip/" + quoted(folder) + "/", {}, "whole")]
            for query, extra, kind in cases:
                on_disk = run(query, path, archive_path=disk, extra=extra)
                at_origin, lines = nginx.requests_during(lambda: worker.ask(query, path, origin=origin, extra=extra))
                what = f"resident {name} ?{query} {extra}"
                compared += 1
                if not check(on_disk.without_tag() == at_origin.without_tag(),
                             f"{what}: not the CGI answer from the file ({on_disk.status}, {len(on_disk.raw)} bytes vs "
                             f"{at_origin.status}, {len(at_origin.raw)} bytes; {at_origin.stderr.strip()})"):
                    continue
                if kind == "open":
                    kept = "directory index kept" in at_origin.stderr
                if on_disk.status >= 300:
                    continue
                most = {"open": 2, "listing": 0, "entry": 1, "whole": None}[kind]
                # An archive whose index is not kept is read as the CGI mode reads it.
                if most is not None and (kept or kind == "open"):
                    check(len(lines) <= most, f"{what}: {len(lines)} requests at the origin, at most {most} wanted: {lines}")
                if kind == "entry":
                    check(all(line.split("|")[1] != "-" for line in lines), f"{what}: an entry read without If-Match: {lines}")
        print(f"resident: {compared} answers compared over {len(chosen)} archives", flush=True)

        # A host name, looked up once when the worker started (none can be
        # looked up inside its confinement).
        named = origin.replace("127.0.0.1", "localhost")
        by_name = Resident(work, "named", docroot, {"ZIPCGI_FCGI_ORIGIN": named})
        for query in ("", "0deflated.txt"):
            on_disk = run(query, "/sub/methods.zip", archive_path=os.path.join(docroot, "sub/methods.zip"))
            at_origin = by_name.ask(query, "/sub/methods.zip", origin=named)
            check(on_disk.without_tag() == at_origin.without_tag(),
                  f"resident, the origin by name, ?{query}: {at_origin.status} {at_origin.stderr.strip()}")

        # https: the certificates read when the worker started, new
        # connections made inside its confinement (one a request here).
        if shutil.which("openssl"):
            for secure in (Nginx(work, docroot, tls=True), Nginx(work, docroot, tls=True, keepalive=False)):
                tls = Resident(work, "tls" + str(secure.port), docroot,
                               {"ZIPCGI_FCGI_ORIGIN": secure.url, "ZIPCGI_ORIGIN_CA_FILE": secure.certificate})
                for query in ("", "0deflated.txt", "0dir3/f10.txt", "0deflated.txt", "download"):
                    on_disk = run(query, "/sub/methods.zip", archive_path=os.path.join(docroot, "sub/methods.zip"))
                    at_origin = tls.ask(query, "/sub/methods.zip", origin=secure.url)
                    check(on_disk.without_tag() == at_origin.without_tag(),
                          f"resident https ?{query}: not the file's answer ({at_origin.status}, {at_origin.stderr.strip()})")
                unsigned = Resident(work, "tlsdefault" + str(secure.port), docroot, {"ZIPCGI_FCGI_ORIGIN": secure.url})
                answer = unsigned.ask("", "/sub/methods.zip", origin=secure.url)
                check(answer.status == 502 and "certificate" in answer.stderr,
                      f"resident https, a certificate nobody signed: {answer.status} {answer.stderr.strip()}")

        # One conditional request an interval: the listing of a kept
        # archive asks If-None-Match once the interval is over, and the
        # origin's 304 keeps the directory.
        short = Resident(work, "short", docroot, {"ZIPCGI_FCGI_ORIGIN": origin, "ZIPCGI_ORIGIN_REVALIDATE_SECONDS": "1"})
        short.ask("", "/sub/methods.zip", origin=origin)
        _, within = nginx.requests_during(lambda: [short.ask("", "/sub/methods.zip", origin=origin) for _ in range(5)])
        check(within == [], f"listings within the interval asked the origin: {within}")
        time.sleep(1.2)
        again, after = nginx.requests_during(lambda: [short.ask("", "/sub/methods.zip", origin=origin) for _ in range(5)])
        check(all(answer.status == 200 for answer in again), "a listing after the interval failed")
        check(len(after) == 1 and after[0].split()[1] == "304" and after[0].split("|")[2] != "-",
              f"after the interval: one conditional request answered 304 wanted, not {after}")
        _, entry = nginx.requests_during(lambda: short.ask("0deflated.txt", "/sub/methods.zip", origin=origin))
        check(len(entry) == 1, f"an entry after revalidation: {entry}")

        # Replaced at the origin: an entry read at once is of the new
        # version (its If-Match gets 412, the directory is read again),
        # never old directory and new bytes; the listing shows the new
        # version once the interval has passed.
        target = os.path.join(docroot, "r.zip")

        def write(names, size):
            with zipfile.ZipFile(target + ".new", "w") as archive:
                for entry_name in names:
                    archive.writestr(entry_name, text(size, len(entry_name)), compress_type=zipfile.ZIP_DEFLATED)
            os.rename(target + ".new", target)

        write([f"old{i}.txt" for i in range(300)] + ["same.txt"], 3000)
        wait_until_still(docroot)
        check(b"old7.txt" in short.ask("", "/r.zip", origin=origin).body, "the first version is not listed")
        short.ask("", "/r.zip", origin=origin)  # now from its kept index
        write([f"new{i}.txt" for i in range(300)] + ["same.txt"], 5000)
        fresh = short.ask("0same.txt", "/r.zip", origin=origin)
        check(fresh.status == 200 and fresh.body == text(5000, len("same.txt")),
              f"an entry read just after the replacement: {fresh.status}, {len(fresh.body)} bytes ({fresh.stderr.strip()})")
        check("replaced at the origin" in fresh.stderr, f"the log does not say it was answered again: {fresh.stderr}")
        gone = short.ask("0old7.txt", "/r.zip", origin=origin)
        check(gone.status == 404, f"an entry of the old version only: {gone.status}")
        time.sleep(1.2)
        listing = short.ask("", "/r.zip", origin=origin)
        check(b"new7.txt" in listing.body and b"old7.txt" not in listing.body, "the new version is not listed an interval later")
        on_disk = run("", "/r.zip", archive_path=target)
        check(on_disk.without_tag() == listing.without_tag(), "the new version's listing is not the file's")

        # A disk archive and a second origin request are answered while an
        # origin stalls on the same worker.
        server, odd = serve_misbehaving(docroot)
        try:
            mixed = Resident(work, "mixed", docroot, {"ZIPCGI_FCGI_ORIGIN": odd})
            limits = {"ZIPCGI_ORIGIN_WAIT_SECONDS": "2", "ZIPCGI_ORIGIN_CONNECT_SECONDS": "1"}
            stalled = {}
            waiting = threading.Thread(target=lambda: stalled.update(
                answer=mixed.ask("", "/small.zip", origin=odd + "/stall", extra=limits)))
            waiting.start()
            time.sleep(0.3)
            disk = mixed.ask("", "/small.zip", archive_path=os.path.join(docroot, "small.zip"))
            check(disk.status == 200 and disk.seconds < 0.5 and waiting.is_alive(),
                  f"a disk listing while an origin stalls: {disk.status} in {disk.seconds:.2f} s")
            other = mixed.ask("0a.txt", "/small.zip", origin=odd + "/ok", extra=limits)
            check(other.status == 200 and other.body == b"hello world\n" and other.seconds < 1 and waiting.is_alive(),
                  f"an origin entry while another stalls: {other.status} in {other.seconds:.2f} s")
            waiting.join(10)
            answer = stalled.get("answer")
            check(answer is not None and answer.status == 504 and answer.seconds < 4,
                  f"the stalled request: {answer and answer.status} in {answer and round(answer.seconds, 2)} s")

            # The failure pages, as the CGI mode's.
            def expect(what, prefix, archive, status, on=mixed):
                answer = on.ask("", "/" + archive, origin=prefix, extra=limits)
                check(answer.status == status and answer.ended, f"resident {what}: {answer.status}, {status} wanted "
                                                                f"({answer.stderr.strip()})")
                if status >= 500:
                    check(HOST + "/" + archive in answer.body.decode("latin-1") and answer.stderr.strip(),
                          f"resident {what}: the page names no address or the log no reason")
                check(str(server.server_address[1]) not in answer.body.decode("latin-1"), f"resident {what}: names the origin")
                return answer

            expect("403", odd + "/forbidden", "small.zip", 404)
            expect("404", odd + "/ok", "missing.zip", 404)
            expect("503", odd + "/unavailable", "small.zip", 502)
            expect("changes at every request", odd + "/changealways", "sub/methods.zip", 502)
            expect("another origin than the worker's", nginx.url, "small.zip", 502)
            down_port = free_port()
            down = Resident(work, "down", docroot, {"ZIPCGI_FCGI_ORIGIN": f"http://127.0.0.1:{down_port}"})
            expect("origin down", f"http://127.0.0.1:{down_port}", "small.zip", 502, on=down)
            plain = Resident(work, "plain", docroot, {})
            answer = expect("a worker started for no origin", nginx.url, "small.zip", 502, on=plain)
            check("ZIPCGI_FCGI_ORIGIN" in answer.stderr, f"the log does not say why: {answer.stderr}")
            # Fetching that cannot be set up at start: a line then, the 502 page after.
            broken = Resident(work, "broken", docroot, {"ZIPCGI_FCGI_ORIGIN": "ftp://127.0.0.1/"})
            answer = expect("a worker whose origin could not be set up", nginx.url, "small.zip", 502, on=broken)
            with open(broken.log) as log:
                start = log.read()
            check("ZIPCGI_FCGI_ORIGIN: not an http:// or https:// URL; requests naming an origin get "
                  "the 502 page" in start, f"the start's line: {start!r}")
            # Cut and stalled entries: honest endings, not hangs.
            for mode in ("cut", "stallbody"):
                Misbehaving.counts.pop(mode, None)
                answer = mixed.ask("0stored.bin", "/sub/methods.zip", origin=f"{odd}/{mode}", extra=limits)
                check(answer.seconds < 5, f"resident {mode}: took {answer.seconds:.1f} s")
                length = int(answer.fields.get("content-length", "-1"))
                check(answer.status in (502, 504) or (answer.status == 200 and len(answer.body) < length),
                      f"resident {mode}: {answer.status}, {len(answer.body)} of {length} bytes")
            check(mixed.process.poll() is None, "the worker ended")

            # Signed requests: the keys file read when the worker started
            # (its own, ZIPCGI_ORIGIN_KEYS_FILE of the process).
            keys = os.path.join(work, "keys")
            with open(keys, "w") as out:
                out.write(":".join(SIGV4_KEY) + "\n")
            os.chmod(keys, 0o600)
            signing = Resident(work, "signing", docroot, {"ZIPCGI_FCGI_ORIGIN": odd, "ZIPCGI_ORIGIN_KEYS_FILE": keys})
            Misbehaving.refused_signatures = 0
            for query in ("", "0deflated.txt"):
                at_origin = signing.ask(query, "/sub/methods.zip", origin=odd + "/sigv4",
                                        extra={**limits, "ZIPCGI_ORIGIN_AUTH": "aws-sigv4:eu-west-3:s3"})
                on_disk = run(query, "/sub/methods.zip", archive_path=os.path.join(docroot, "sub/methods.zip"))
                strip = lambda answer: re.sub(rb"(?m)^(ETag|Last-Modified|Date): [^\n]*\n", b"", answer.raw)
                check(strip(at_origin) == strip(on_disk), f"resident sigv4 ?{query}: {at_origin.status} {at_origin.stderr.strip()}")
            check(Misbehaving.refused_signatures == 0, f"resident: {Misbehaving.refused_signatures} signed requests refused")
        finally:
            server.shutdown()
    finally:
        nginx.stop()


def serve_misbehaving(docroot):
    """The misbehaving origin over docroot, in a thread; the server and its URL."""
    Misbehaving.root = docroot
    server = socketserver.ThreadingTCPServer(("127.0.0.1", free_port()), Misbehaving)
    server.daemon_threads = True
    # The program leaves answers it no longer wants: no traces for those.
    server.handle_error = lambda request, address: None
    threading.Thread(target=server.serve_forever, daemon=True).start()
    return server, f"http://127.0.0.1:{server.server_address[1]}"


def at_once(count, ask):
    """`count` answers asked at the same time, each on a connection of its own."""
    answers = [None] * count

    def one(i):
        answers[i] = ask()
    threads = [threading.Thread(target=one, args=(i,)) for i in range(count)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join(30)
    return answers


def racing(work):
    docroot = os.path.join(work, "www")
    os.makedirs(docroot)
    make_archives(docroot)
    server, odd = serve_misbehaving(docroot)
    try:
        # Revalidated on every request, at an origin that answers slowly and
        # ignores If-None-Match (every revalidation finds "another" object):
        # answers that wait together each drop the description the others
        # dropped already.
        worker = Resident(work, "racing", docroot, {"ZIPCGI_FCGI_ORIGIN": odd, "ZIPCGI_ORIGIN_REVALIDATE_SECONDS": "0"})
        on_disk = run("", "/sub/methods.zip", archive_path=os.path.join(docroot, "sub/methods.zip"))
        strip = lambda answer: re.sub(rb"(?m)^(ETag|Last-Modified|Date): [^\n]*\n", b"", answer.raw)
        for round_ in range(3):
            first = worker.ask("", "/sub/methods.zip", origin=odd + "/slow")
            check(first.status == 200, f"racing, round {round_}: the first listing: {first.status} {first.stderr.strip()}")
            answers = at_once(4, lambda: worker.ask("", "/sub/methods.zip", origin=odd + "/slow"))
            for answer in answers:
                check(answer is not None and answer.ended and strip(answer) == strip(on_disk),
                      f"racing, round {round_}: a listing revalidated with others: "
                      f"{answer and len(answer.raw)} bytes, ended: {answer and answer.ended} "
                      f"({answer and answer.stderr.strip()})")

        # What a worker remembers of the objects it opened is bounded in
        # bytes, not only in count: 3,000 objects with 6 KiB URLs (a request
        # line nginx takes) would hold 21 MiB. The kept directory indexes,
        # which count their paths against a bound of their own (128 MiB by
        # default), are off here, so that only this memory is seen.
        many = Resident(work, "many", docroot, {"ZIPCGI_FCGI_ORIGIN": odd, "ZIPCGI_INDEX_BYTES": "0"})
        check(many.ask("", "/warm.zip", origin=odd + "/anyname").status == 200, "racing: no listing at /anyname")
        before = resident_kib(many)
        segment = "n" * 200
        for i in range(3000):
            answer = many.ask("", f"/{i}/" + "/".join([segment] * 30) + ".zip", origin=odd + "/anyname")
            if not check(answer.status == 200, f"racing, object {i}: {answer.status} {answer.stderr.strip()}"):
                break
        grown = resident_kib(many) - before
        print(f"racing: 3,000 objects with 6 KiB URLs grew the worker by {grown} KiB", flush=True)
        if os.environ.get("ZIPCGI_SANITIZED"):
            print("racing: the worker's growth is not judged: the sanitized allocator keeps what is freed", flush=True)
        else:
            check(grown < 14 << 10, f"racing: 3,000 objects with long URLs grew the worker by {grown} KiB")
    finally:
        server.shutdown()


def resident_kib(worker):
    """The resident memory of the worker that `worker`'s supervisor started."""
    for pid in filter(str.isdigit, os.listdir("/proc")):
        try:
            with open(f"/proc/{pid}/stat") as stat:
                if int(stat.read().rpartition(")")[2].split()[1]) != worker.process.pid:
                    continue
            with open(f"/proc/{pid}/status") as status:
                return next(int(line.split()[1]) for line in status if line.startswith("VmRSS:"))
        except (OSError, StopIteration):
            continue
    raise SystemExit("no worker under " + str(worker.process.pid))


def main():
    groups = {"same": same_bytes, "replaced": replaced, "failures": failures_group, "hostile": hostile,
              "resident": resident, "racing": racing}
    if GROUP not in groups:
        raise SystemExit("GROUP: " + ", ".join(groups))
    if not os.path.exists("/usr/sbin/nginx"):
        raise SystemExit("nginx is missing: scripts/install-deps e2e")
    work = tempfile.mkdtemp(prefix="zipcgi-origin-")
    os.chmod(work, 0o755)
    try:
        groups[GROUP](work)
    finally:
        for server in _servers:
            server.stop()
        shutil.rmtree(work, ignore_errors=True)
    if failures:
        print(f"{len(failures)} checks failed", flush=True)
        sys.exit(1)
    print("all checks passed")


if __name__ == "__main__":
    main()
