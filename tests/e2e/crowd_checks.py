#!/usr/bin/env python3
"""Slow clients through nginx in front of the FastCGI mode: 300 clients each
reading a 50 MB view at 4 KiB a second hold that many answers in the
workers, and a listing is still answered at once; the processes stay the
workers and their supervisor throughout.

Run by run-e2e (mode crowd) with these variables set:
  ZIPCGI_BASE       the server's address, e.g. http://127.0.0.1:8123
  ZIPCGI_DOCROOT    the served folder
  ZIPCGI_FASTCGI_PIDS the pid file spawn-fcgi wrote: the supervisor's id

A worker that one slow client holds (as each did when a connection held its
process) answers the listing only after that client, seconds later; a free
one within a few milliseconds. The bound, 50 ms for the best of five
listings (each within 2 s), tells the two apart on a loaded two-core machine.
"""

import os
import selectors
import socket
import statistics
import time
import unittest
import urllib.parse
import zipfile

BASE = os.environ.get("ZIPCGI_BASE", "")
DOCROOT = os.environ.get("ZIPCGI_DOCROOT", "")
PIDS = os.environ.get("ZIPCGI_FASTCGI_PIDS", "")
HOST, PORT = urllib.parse.urlsplit(BASE).hostname, urllib.parse.urlsplit(BASE).port
CLIENTS = 300
VIEW_SIZE = 50 * 1000 * 1000


def supervisor():
    with open(PIDS) as file:
        return int(file.read().split()[0])


def processes():
    """The supervisor and its children: the workers."""
    pid = supervisor()
    with open(f"/proc/{pid}/task/{pid}/children") as children:
        return 1 + len(children.read().split())


def get(path, timeout=10):
    """One request on a new connection: the status and body."""
    client = socket.create_connection((HOST, PORT), timeout=timeout)
    client.sendall(f"GET {path} HTTP/1.1\r\nHost: {HOST}:{PORT}\r\nConnection: close\r\n\r\n".encode())
    data = b""
    while True:
        piece = client.recv(65536)
        if not piece:
            break
        data += piece
    client.close()
    head, _, body = data.partition(b"\r\n\r\n")
    return int(head.split(b" ", 2)[1]) if head else 0, body


class SlowClientsThroughNginx(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        # A stored 50 MB entry: the workers read it as slowly as nginx takes it.
        cls.archive = os.path.join(DOCROOT, "crowd-view.zip")
        with zipfile.ZipFile(cls.archive, "w", zipfile.ZIP_STORED) as z:
            z.writestr("view.txt", (b"0123456789abcdef" * 65536)[: 1 << 20] * (VIEW_SIZE >> 20) +
                       b"x" * (VIEW_SIZE - (VIEW_SIZE >> 20 << 20)))
        os.chmod(cls.archive, 0o644)

    @classmethod
    def tearDownClass(cls):
        os.unlink(cls.archive)

    def listing_ms(self):
        start = time.monotonic()
        status, body = get("/crowd-view.zip", timeout=5)
        took = (time.monotonic() - start) * 1000
        self.assertEqual(status, 200)
        self.assertIn(b"view.txt", body)
        return took

    def test_a_listing_is_answered_at_once_among_300_slow_readers(self):
        workers = processes()
        self.assertGreaterEqual(workers, 2, "no workers")
        selector = selectors.DefaultSelector()
        clients = []
        for _ in range(CLIENTS):
            client = socket.socket()
            # A small receive buffer, so that what the client has not read
            # stays with nginx and, past its buffers, with the worker.
            client.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
            client.connect((HOST, PORT))
            client.sendall(f"GET /crowd-view.zip?0view.txt HTTP/1.1\r\nHost: {HOST}:{PORT}\r\n\r\n".encode())
            client.setblocking(False)
            clients.append(client)
        started, taken = set(), {client: 0 for client in clients}

        def read_a_second():
            """Each client takes at most 4 KiB during one second."""
            deadline = time.monotonic() + 1
            for client in clients:
                selector.register(client, selectors.EVENT_READ)
            wanting = len(clients)
            while wanting and time.monotonic() < deadline:
                for key, _ in selector.select(timeout=max(0.0, deadline - time.monotonic())):
                    client = key.fileobj
                    selector.unregister(client)
                    wanting -= 1
                    try:
                        piece = client.recv(4096)
                    except BlockingIOError:
                        continue
                    self.assertTrue(piece, "a slow client's answer ended")
                    if taken[client] == 0 and piece.startswith(b"HTTP/1.1 200"):
                        started.add(client)
                    taken[client] += len(piece)
            for key in list(selector.get_map().values()):
                selector.unregister(key.fileobj)
            # The others wait for the next second.
            time.sleep(max(0.0, deadline - time.monotonic()))

        try:
            # Every answer under way: each client has its head.
            for _ in range(30):
                read_a_second()
                self.assertEqual(processes(), workers, "a process was started for the slow clients")
                if len(started) == CLIENTS:
                    break
            self.assertEqual(len(started), CLIENTS, "not every slow client's answer began")
            times = []
            for second in range(5):
                times.append(self.listing_ms())
                self.assertEqual(processes(), workers)
                read_a_second()
            print(f"300 clients reading 4 KiB/s of a 50 MB view through nginx: listings in "
                  f"{', '.join(f'{t:.1f}' for t in times)} ms (median {statistics.median(times):.1f})", flush=True)
            self.assertLess(min(times), 50)
            self.assertLess(max(times), 2000)
            # Still far from their ends: the answers were under way all along.
            self.assertTrue(all(taken[client] < VIEW_SIZE // 2 for client in clients))
        finally:
            for client in clients:
                client.close()
        self.listing_ms()
        self.assertEqual(processes(), workers)


if __name__ == "__main__":
    unittest.main(verbosity=2)
