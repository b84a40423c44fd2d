#!/usr/bin/env python3
"""Checks of scripts/serve, the command that serves a folder through Apache.

    serve_checks.py ZIPCGI_BINARY

Runs the script as a user would (in the foreground of its own session),
reads the addresses it prints, fetches them, interrupts it as Ctrl-C does
and makes sure the Apache instance it started is gone.
"""

import http.client
import os
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time
import unittest
import urllib.parse

ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))
SERVE = os.path.join(ROOT, "scripts", "serve")
MAKE_SAMPLES = os.path.join(ROOT, "scripts", "make-samples")
BINARY = ""


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def get(port, target):
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=30)
    conn.request("GET", target)
    resp = conn.getresponse()
    body = resp.read()
    conn.close()
    return resp.status, {k.lower(): v for k, v in resp.getheaders()}, body


def alive(pid):
    try:
        os.kill(pid, 0)
    except ProcessLookupError:
        return False
    return True


class Serve:
    """scripts/serve running with the given arguments, until stop()."""

    def __init__(self, tmp, *args):
        self.port = free_port()
        self.run_dir = os.path.join(tmp, "run")
        self.proc = subprocess.Popen(
            [SERVE, *args, "--port", str(self.port), "--program", BINARY, "--run-dir", self.run_dir],
            stdout=subprocess.PIPE, stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL,
            start_new_session=True, text=True)
        self.lines = []
        deadline = time.monotonic() + 120
        for line in self.proc.stdout:
            self.lines.append(line.rstrip("\n"))
            if "Ctrl-C stops it" in line:
                break
            if time.monotonic() > deadline:
                break
        else:
            raise AssertionError("serve ended before serving:\n" + "\n".join(self.lines))
        with open(os.path.join(self.run_dir, "httpd.pid")) as f:
            self.apache_pid = int(f.read().strip())

    def addresses(self):
        prefix = f"  http://127.0.0.1:{self.port}/"
        return [line.strip() for line in self.lines if line.startswith(prefix)]

    def stop(self, sig):
        """Sends sig to the script's process group, as a terminal's Ctrl-C
        does, and answers the exit status and the rest of its output."""
        if self.proc.poll() is None:
            os.killpg(self.proc.pid, sig)
        try:
            rest, _ = self.proc.communicate(timeout=30)
        except subprocess.TimeoutExpired:
            os.killpg(self.proc.pid, signal.SIGKILL)
            rest, _ = self.proc.communicate()
        # Apache is in a session of its own: only the script can have ended it.
        for _ in range(50):
            if not alive(self.apache_pid):
                break
            time.sleep(0.1)
        if alive(self.apache_pid):
            os.killpg(self.apache_pid, signal.SIGKILL)
            raise AssertionError("Apache still ran after serve ended")
        return self.proc.returncode, rest


class ServeScript(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.mkdtemp(prefix="zipcgi-serve-test.", dir="/tmp")
        os.chmod(self.tmp, 0o755)
        self.server = None

    def tearDown(self):
        if self.server is not None and self.server.proc.poll() is None:
            self.server.stop(signal.SIGTERM)
        shutil.rmtree(self.tmp, ignore_errors=True)

    def test_samples_are_served_until_interrupted(self):
        self.server = server = Serve(self.tmp)
        samples = os.path.join(server.run_dir, "samples")
        expected = sorted(
            f"http://127.0.0.1:{server.port}/" + urllib.parse.quote(
                os.path.relpath(os.path.join(d, f), samples).encode(), safe="/")
            for d, _, files in os.walk(samples) for f in files if f.lower().endswith(".zip"))
        self.assertGreaterEqual(len(expected), 2)
        self.assertEqual(sorted(server.addresses()), expected)
        for address in expected:
            with self.subTest(address):
                path = urllib.parse.urlsplit(address).path
                status, headers, body = get(server.port, path)
                self.assertEqual(status, 200)
                self.assertEqual(headers.get("content-type"), "text/html; charset=utf-8")
                title = urllib.parse.unquote(path.rsplit("/", 1)[-1]).encode()
                self.assertTrue(body.startswith(b"<HTML><HEAD><TITLE>" + title + b"</TITLE>"), body[:200])
        # Hardening is on by default.
        status, headers, body = get(server.port, "/samples.zip?0docs/guide.html")
        self.assertEqual(status, 200)
        self.assertEqual(headers.get("content-security-policy"), "sandbox")
        self.assertIn(b"<script>", body)
        # An image needs no sandbox, and gets none.
        status, headers, body = get(server.port, "/samples.zip?0images/pixel.png")
        self.assertEqual(status, 200)
        self.assertEqual(headers.get("content-type"), "image/png")
        self.assertNotIn("content-security-policy", headers)

        code, rest = server.stop(signal.SIGINT)
        self.assertEqual(code, 130, rest)
        self.assertIn("stopping Apache", rest)
        with self.assertRaises(OSError):
            socket.create_connection(("127.0.0.1", server.port), timeout=2).close()

    def test_given_folder_without_hardening(self):
        docroot = os.path.join(self.tmp, "site")
        subprocess.run([MAKE_SAMPLES, docroot], check=True)
        secret = os.path.join(docroot, "secret.zip")
        shutil.copy(os.path.join(docroot, "samples.zip"), secret)
        os.chmod(secret, 0)  # nobody but root can read it, and the CGI never runs as root

        self.server = server = Serve(self.tmp, docroot, "--no-hardening")
        output = "\n".join(server.lines)
        self.assertIn("cannot read these", output)
        self.assertIn("  " + secret, server.lines)
        self.assertEqual(len(server.addresses()), 3)

        status, headers, _ = get(server.port, "/samples.zip?0docs/guide.html")
        self.assertEqual(status, 200)
        self.assertNotIn("content-security-policy", headers)
        # The program still announces the page as what it is, and not to be sniffed.
        self.assertEqual(headers.get("content-type"), "text/html; charset=utf-8")
        self.assertEqual(headers.get("x-content-type-options"), "nosniff")
        # The visitor sees a 404 that names the address; the administrator
        # finds the path and the reason in Apache's error log.
        status, _, body = get(server.port, "/secret.zip")
        self.assertEqual(status, 404)
        self.assertEqual(body, f"<HTML><BODY>Error, <b>127.0.0.1:{server.port}/secret.zip</b> does not exist or "
                         "is invalid.</BODY></HTML>".encode())
        line = f"zipcgi: {secret}: permission denied"
        log = os.path.join(server.run_dir, "error.log")
        for _ in range(100):
            with open(log) as f:
                if line in f.read().splitlines():
                    break
            time.sleep(0.05)
        else:
            self.fail(f"{log} has no line {line!r}")

        code, _ = server.stop(signal.SIGTERM)
        self.assertEqual(code, 130)

    def test_symbolic_links_are_followed_and_non_archives_named(self):
        store = os.path.join(self.tmp, "store")
        subprocess.run([MAKE_SAMPLES, store], check=True)
        docroot = os.path.join(self.tmp, "site")
        os.mkdir(docroot)
        os.symlink(os.path.join(store, "samples.zip"), os.path.join(docroot, "linked.zip"))
        os.symlink(os.path.join(store, "nested"), os.path.join(docroot, "linked-folder"))
        fake = os.path.join(docroot, "notes.zip")
        with open(fake, "w") as f:
            f.write("not an archive\n")

        self.server = server = Serve(self.tmp, docroot)
        output = "\n".join(server.lines)
        self.assertIn("not zip archives", output)
        self.assertIn("  " + fake, server.lines)
        # Only the fake one is named.
        self.assertEqual([line for line in server.lines if line.startswith("  /")], ["  " + fake])
        addresses = [urllib.parse.urlsplit(a).path for a in server.addresses()]
        self.assertIn("/linked.zip", addresses)
        self.assertIn("/linked-folder/folder%20with%20space/second.zip", addresses)
        for path in ["/linked.zip", "/linked-folder/folder%20with%20space/second.zip"]:
            with self.subTest(path):
                status, _, body = get(server.port, path)
                self.assertEqual(status, 200)
                self.assertTrue(body.startswith(b"<HTML><HEAD><TITLE>"), body[:200])

        code, _ = server.stop(signal.SIGTERM)
        self.assertEqual(code, 130)

    def test_bad_arguments_fail_before_starting(self):
        for args, message in [(["--port", "99999"], "port number"),
                              ([os.path.join(self.tmp, "no-such-folder")], "is not a folder"),
                              (["--bogus"], "unknown option")]:
            with self.subTest(args=args):
                done = subprocess.run([SERVE, *args], capture_output=True, text=True, timeout=30)
                self.assertNotEqual(done.returncode, 0)
                self.assertIn(message, done.stderr)


if __name__ == "__main__":
    if len(sys.argv) < 2 or not os.access(sys.argv[1], os.X_OK):
        raise SystemExit("usage: serve_checks.py ZIPCGI_BINARY")
    BINARY = os.path.abspath(sys.argv.pop(1))
    unittest.main(verbosity=2)
