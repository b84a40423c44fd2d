#!/usr/bin/env python3
# The FastCGI mode among the clients that once stopped its service: two
# workers on a unix socket (standard input, as spawn-fcgi hands it over),
# then a listing asked for ten times in each situation, its time beside the
# goal; and one worker decoding a large entry for another client. Prints a
# markdown table; run by scripts/bench-http --crowd.
#
#   fastcgi_crowd.py ZIPCGI WORKDIR
import os
import resource
import signal
import socket
import statistics
import struct
import subprocess
import sys
import threading
import time
import zipfile

from fcgi_records import pairs, record

program, work = sys.argv[1], sys.argv[2]
archive = os.path.join(work, "crowd.zip")
with zipfile.ZipFile(archive, "w", zipfile.ZIP_STORED) as z:
    z.writestr("a.txt", "hello")
    z.writestr("big.bin", os.urandom(20 << 20))
    # Text that deflates about 3:1, so that decoding it is real work.
    words = [os.urandom(4).hex() for _ in range(4096)]
    text = " ".join(words[int.from_bytes(os.urandom(2), "big") % 4096] for _ in range(2_400_000)).encode()
    z.writestr(zipfile.ZipInfo("big.txt"), text[: 20 << 20], compress_type=zipfile.ZIP_DEFLATED)
resource.setrlimit(resource.RLIMIT_NOFILE, (20000, 20000))


def request(query=None):
    variables = [("PATH_TRANSLATED", archive), ("HTTP_HOST", "x"), ("PATH_INFO", "/crowd.zip"), ("REQUEST_METHOD", "GET")]
    if query is not None:
        variables.append(("QUERY_STRING", query))
    params = pairs(variables)
    return record(1, struct.pack(">HB5x", 1, 0)) + record(4, params) + record(4, b"") + record(5, b"")


class Resident:
    def __init__(self, nonblocking=False, workers=2):
        self.path = os.path.join(work, "crowd.socket")
        if os.path.exists(self.path):
            os.unlink(self.path)
        listener = socket.socket(socket.AF_UNIX)
        listener.bind(self.path)
        listener.listen(1024)
        listener.setblocking(not nonblocking)
        env = {"ZIPCGI_FCGI_WORKERS": str(workers), "ZIPCGI_ARCHIVE_ROOTS": work, "ZIPCGI_FCGI_REQUEST_TIMEOUT": "60",
               "ZIPCGI_FCGI_SEND_TIMEOUT": "60"}
        self.process = subprocess.Popen([program], stdin=listener.fileno(), env=env, stderr=subprocess.DEVNULL)
        listener.close()
        while len(self.workers()) < workers:
            time.sleep(0.01)

    def workers(self):
        with open(f"/proc/{self.process.pid}/task/{self.process.pid}/children") as children:
            return [int(pid) for pid in children.read().split()]

    def connect(self):
        client = socket.socket(socket.AF_UNIX)
        client.connect(self.path)
        return client

    def listing_ms(self):
        start = time.monotonic()
        client = self.connect()
        client.sendall(request())
        data = b""
        while b"\x01\x03\x00\x01" not in data:  # FCGI_END_REQUEST
            piece = client.recv(65536)
            if not piece:
                break
            data += piece
        client.close()
        return (time.monotonic() - start) * 1000

    def end(self):
        self.process.kill()
        self.process.wait()


def cpu_seconds(pids):
    total = 0
    for pid in pids:
        with open(f"/proc/{pid}/stat") as stat:
            fields = stat.read().rsplit(")", 1)[1].split()
        total += int(fields[11]) + int(fields[12])
    return total / os.sysconf("SC_CLK_TCK")


rows = []


def row(situation, resident, goal_ms, times=None):
    times = times or [resident.listing_ms() for _ in range(10)]
    worst = max(times)
    rows.append((situation, statistics.median(times), worst, goal_ms, worst / goal_ms, len(resident.workers()) + 1))


resident = Resident()
row("nothing else", resident, 200)
silent = [resident.connect() for _ in range(1000)]
row("1,000 silent connections", resident, 200)
stalled = []
for _ in range(200):
    client = resident.connect()
    client.sendall(request("1big.bin"))
    client.recv(100)
    stalled.append(client)
time.sleep(0.5)
row("1,000 silent + 200 never reading a 20 MB answer", resident, 200)
for client in silent + stalled:
    client.close()
silent, stalled = [], []
slow = [resident.connect() for _ in range(300)]
whole = request()
times = []
for sent in range(3):
    for client in slow:
        client.send(whole[sent:sent + 1])
    times += [resident.listing_ms() for _ in range(3)]
    time.sleep(3)
row("300 slowloris clients, a byte every 3 s", resident, 200, times)
for client in slow:
    client.close()
together = [resident.connect() for _ in range(64)]
for client in together:
    client.sendall(whole)
row("right after 64 connections arrived together", resident, 100, [resident.listing_ms()])
for client in together:
    client.close()
stopped = resident.workers()[0]
os.kill(stopped, signal.SIGSTOP)
row("one worker stopped by SIGSTOP", resident, 100)
os.kill(stopped, signal.SIGCONT)
resident.end()

# One worker decoding a 20 MB deflated entry for a client that reads as
# fast as it can, again and again: a listing waits for the turn under way.
resident = Resident(workers=1)
decoding = True


def read_views():
    while decoding:
        client = resident.connect()
        client.sendall(request("0big.txt"))
        while client.recv(1 << 20):
            pass
        client.close()


reader = threading.Thread(target=read_views)
reader.start()
time.sleep(0.3)
row("one worker, decoding a 20 MB deflated view for a fast reader", resident, 5)
decoding = False
reader.join()
resident.end()

resident = Resident(nonblocking=True)
row("non-blocking listening socket", resident, 200)
workers = resident.workers()
before = cpu_seconds(workers)
time.sleep(2)
idle_cpu = cpu_seconds(workers) - before
resident.end()

print("| a 3-entry listing, 2 workers unless said | median | worst | goal | worst / goal (goal ≤ 1) | processes (goal: workers + 1) |")
print("|---|---:|---:|---:|---:|---:|")
for situation, median, worst, goal, share, processes in rows:
    print(f"| {situation} | {median:.1f} ms | {worst:.1f} ms | {goal} ms | {share:.3f} | {processes} |")
print(f"| idle workers on a non-blocking socket: CPU in 2 s | {idle_cpu:.2f} s | | 0.02 s | {idle_cpu / 0.02:.2f} | 3 |")
