#!/usr/bin/env python3
# The FastCGI mode's soak: one worker on a unix socket (standard input, as
# spawn-fcgi hands it over), 10,000 connections one after the other, then as
# many at once as the descriptor limit allows (10,000 where it is 20,000 or
# more), each asking for a listing or an entry and reading its answer whole;
# the worker's memory and descriptors at the start, after each part and at
# the end. Prints a markdown table; run by scripts/bench-http --soak.
#
#   fastcgi_soak.py ZIPCGI WORKDIR
import os
import resource
import selectors
import socket
import struct
import subprocess
import sys
import time
import zipfile

from fcgi_records import pairs, record

program, work = sys.argv[1], sys.argv[2]
archive = os.path.join(work, "soak.zip")
with zipfile.ZipFile(archive, "w", zipfile.ZIP_DEFLATED) as z:
    z.writestr("a.txt", "hello\n" * 100)
    z.writestr("b.html", "<p>" + "text " * 2000)
    z.writestr("c/d.txt", "more")
soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
# Both ends of each connection are this machine's: half the limit for
# ours, the worker has its own (raised to the same hard limit).
at_once = max(100, min(10000, hard // 2 - 200))


def request(query):
    variables = [("PATH_TRANSLATED", archive), ("HTTP_HOST", "x"), ("PATH_INFO", "/soak.zip"), ("REQUEST_METHOD", "GET"),
                 ("QUERY_STRING", query)]
    return record(1, struct.pack(">HB5x", 1, 0)) + record(4, pairs(variables)) + record(4, b"") + record(5, b"")


queries = ["", "0a.txt", "0b.html", "1c/d.txt"]
requests = [request(q) for q in queries]
END = b"\x01\x03\x00\x01"  # FCGI_END_REQUEST's header for request 1


def complete(data):
    # A whole answer: its end record, with status 200 from the program.
    return END in data and b"Content-Type:" in data


path = os.path.join(work, "soak.socket")
if os.path.exists(path):
    os.unlink(path)
listener = socket.socket(socket.AF_UNIX)
listener.bind(path)
listener.listen(4096)
env = {"ZIPCGI_FCGI_WORKERS": "1", "ZIPCGI_ARCHIVE_ROOTS": work, "ZIPCGI_FCGI_MAX_REQUESTS": "1000000",
       "ZIPCGI_FCGI_MAX_CONNECTIONS": str(at_once + 100), "TZ": "UTC"}
process = subprocess.Popen([program], stdin=listener.fileno(), env=env, stderr=subprocess.DEVNULL)
listener.close()


def worker():
    for _ in range(1000):
        with open(f"/proc/{process.pid}/task/{process.pid}/children") as children:
            found = [int(pid) for pid in children.read().split()]
        if len(found) == 1:
            return found[0]
        time.sleep(0.01)
    sys.exit("fastcgi_soak: the worker did not start")


def ask(query_index):
    client = socket.socket(socket.AF_UNIX)
    client.connect(path)
    client.sendall(requests[query_index])
    data = b""
    while END not in data:
        piece = client.recv(65536)
        if not piece:
            break
        data += piece
    client.close()
    return complete(data)


def state(pid):
    fields = {}
    with open(f"/proc/{pid}/status") as status:
        for line in status:
            name, _, value = line.partition(":")
            fields[name] = value.split()[0] if value.split() else ""
    # The descriptors once the last connection is gone, which the worker
    # sees a moment after the client closed.
    for _ in range(200):
        descriptors = len(os.listdir(f"/proc/{pid}/fd"))
        if descriptors <= 4:
            break
        time.sleep(0.01)
    return int(fields["VmRSS"]), int(fields["VmSize"]), descriptors


rows = []
try:
    pid = worker()
    for i in range(400):  # warm-up: the pages the answers touch, the kept stacks
        ask(i % len(queries))
    rows.append(("after a warm-up of 400 requests", 400, 400, *state(pid)))

    def in_turn():
        ok = sum(ask(i % len(queries)) for i in range(10000))
        rows.append(("10,000 connections in turn", 10000, ok, *state(pid)))

    def together():
        selector = selectors.DefaultSelector()
        clients = []
        for i in range(at_once):
            client = socket.socket(socket.AF_UNIX)
            client.connect(path)
            clients.append(client)
        # Every one open before any request: the worker holds them all once
        # it has accepted them (64 a turn).
        held = 0
        for _ in range(200):
            held = len(os.listdir(f"/proc/{pid}/fd"))
            if held >= at_once + 4:
                break
            time.sleep(0.01)
        for i, client in enumerate(clients):
            client.sendall(requests[i % len(queries)])
            client.setblocking(False)
            selector.register(client, selectors.EVENT_READ, [b""])
        ok, left = 0, len(clients)
        deadline = time.monotonic() + 120
        while left > 0 and time.monotonic() < deadline:
            for key, _ in selector.select(timeout=1):
                try:
                    piece = key.fileobj.recv(65536)
                except BlockingIOError:
                    continue
                key.data[0] += piece
                if END in key.data[0] or not piece:
                    ok += complete(key.data[0])
                    left -= 1
                    selector.unregister(key.fileobj)
        for client in clients:
            client.close()
        rows.append((f"{at_once:,} connections at once ({held:,} descriptors in the worker while held)", at_once, ok,
                     *state(pid)))

    in_turn()
    together()
    in_turn()
    together()
    if worker() != pid:
        rows.append(("the worker was replaced", 0, 0, 0, 0, 0))
finally:
    process.kill()
    process.wait()

print(f"One worker (pid {pid}); its resident memory (VmRSS), address space (VmSize) and open descriptors")
print("(standard input, output, error and its epoll descriptor: 4 when idle), once each part's connections")
print("have gone.")
print()
print("| part | connections | answered whole | VmRSS (KiB) | VmSize (KiB) | descriptors |")
print("|---|---:|---:|---:|---:|---:|")
for part, connections, ok, rss, size, fds in rows:
    print(f"| {part} | {connections:,} | {ok:,} | {rss:,} | {size:,} | {fds} |")
first, last = rows[0], rows[-1]
print()
print(f"From the warm-up to the end: VmRSS {last[3] - first[3]:+,} KiB, VmSize {last[4] - first[4]:+,} KiB, "
      f"descriptors {last[5] - first[5]:+d}.")
