#!/usr/bin/env python3
# The resident mode's kept directory indexes: one worker on a unix socket
# (standard input, as spawn-fcgi hands it over), asked over FastCGI with no
# web server between; each request's time from connecting to the end of its
# answer. Each row alternates its request with the listing of a 3-entry
# archive in the same worker, and gives the medians and their ratio: with
# the indexes kept (ZIPCGI_INDEX_BYTES=1 GiB, room for both large archives'
# beside each other), then with ZIPCGI_INDEX_BYTES=0 (every
# request walks the directory, as before). Prints a markdown table; run by
# scripts/bench-http --index.
#
#   resident_index.py ZIPCGI WORKDIR RUNS SMALL.zip MANY_A.zip COUNT_A MANY_B.zip COUNT_B [UTF8.zip COUNT_C]
#
# The many-entry archives are makezip's: "dNNNN/fNNNNNNN.txt", 1,000 to a
# folder; UTF8.zip is makezip's utf8 (names of 94 bytes four folders deep,
# 1,000 to a folder), whose last entry and 1,000-row folder page are rows
# of their own.
import os
import socket
import statistics
import struct
import subprocess
import sys
import time
from urllib.parse import quote

from fcgi_records import pairs, record

program, work, runs = sys.argv[1], sys.argv[2], int(sys.argv[3])
small = sys.argv[4]
many = [(sys.argv[5], int(sys.argv[6])), (sys.argv[7], int(sys.argv[8]))]
utf8 = (sys.argv[9], int(sys.argv[10])) if len(sys.argv) > 10 else None


def request(archive, query):
    variables = [("PATH_TRANSLATED", archive), ("HTTP_HOST", "x"), ("PATH_INFO", "/" + os.path.basename(archive)),
                 ("REQUEST_METHOD", "GET"), ("TZ", "UTC")]
    if query is not None:
        variables.append(("QUERY_STRING", query))
    return record(1, struct.pack(">HB5x", 1, 0)) + record(4, pairs(variables)) + record(4, b"") + record(5, b"")


class Resident:
    def __init__(self, index_bytes):
        self.path = os.path.join(work, "index.socket")
        if os.path.exists(self.path):
            os.unlink(self.path)
        listener = socket.socket(socket.AF_UNIX)
        listener.bind(self.path)
        listener.listen(64)
        env = {"ZIPCGI_FCGI_WORKERS": "1", "ZIPCGI_ARCHIVE_ROOTS": work, "ZIPCGI_INDEX_BYTES": str(index_bytes),
               "ZIPCGI_INDEX_LOG": "1", "TZ": "UTC"}
        self.log = open(os.path.join(work, f"index-{index_bytes}.log"), "wb")
        self.process = subprocess.Popen([program], stdin=listener.fileno(), env=env, stderr=self.log)
        listener.close()

    def ask(self, archive, query):
        """The answer's standard output and error, and the seconds it took."""
        start = time.perf_counter()
        client = socket.socket(socket.AF_UNIX)
        client.connect(self.path)
        client.sendall(request(archive, query))
        pieces, tail = [], b""
        while True:
            piece = client.recv(1 << 20)
            if not piece:
                break
            pieces.append(piece)
            tail = (tail + piece[-64:])[-64:]
            if b"\x01\x03\x00\x01\x00\x08" in tail:  # FCGI_END_REQUEST
                break
        took = time.perf_counter() - start
        client.close()
        data = b"".join(pieces)
        out, err, at = b"", b"", 0
        while at + 8 <= len(data):
            _, kind, _, length, pad, _ = struct.unpack(">BBHHBB", data[at : at + 8])
            content = data[at + 8 : at + 8 + length]
            if kind == 6:
                out += content
            elif kind == 7:
                err += content
            at += 8 + length + pad
        return out, err, took

    def end(self):
        self.process.kill()
        self.process.wait()
        self.log.close()


# A kept index waits until its archive has been still for 2 s.
newest = max(os.stat(path).st_ctime for path in [small] + [m for m, _ in many] + ([utf8[0]] if utf8 else []))
while time.time() < newest + 3:
    time.sleep(0.1)

rows = []


def measure(resident, label, archive, query, goal, expect):
    # Warm: the first request reads the directory (and keeps its index).
    out, err, first = resident.ask(archive, query)
    if expect.encode("utf-8") not in out:
        sys.exit(f"resident_index: {label}: no '{expect}' in the answer: {out[:300]!r} {err!r}")
    _, err, _ = resident.ask(archive, query)
    from_index = b"answered from the kept directory index" in err
    ours, base = [], []
    for run in range(runs):
        pair = [(ours, archive, query), (base, small, None)]
        if run % 2:
            pair.reverse()
        for times, a, q in pair:
            times.append(resident.ask(a, q)[2])
    mine, floor = statistics.median(ours), statistics.median(base)
    rows.append((label, from_index, first * 1000, mine * 1000, floor * 1000, mine / floor, goal))


for index_bytes, setting in ((1 << 30, "kept (ZIPCGI_INDEX_BYTES=1 GiB)"), (0, "off (ZIPCGI_INDEX_BYTES=0)")):
    resident = Resident(index_bytes)
    try:
        for archive, count in many:
            last = f"d{(count - 1) // 1000:04d}/f{count - 1:07d}.txt"
            measure(resident, f"{setting}: view the last of {count:,} entries", archive, "0" + last, 2,
                    f"entry {count - 1} of")
        archive, count = many[-1]
        folder = f"d{(count - 1) // 1000:04d}/"
        measure(resident, f"{setting}: a 1,000-row folder page of {count:,} entries", archive, "/" + folder, 6,
                f"f{count - 1:07d}.txt")
        if utf8:
            archive, count = utf8
            last = (f"Projekt \u00dcbersicht/quellen/modul_{(count - 1) // 10000:03d}/unterordner_{(count - 1) // 1000 % 10}/"
                    f"datei_{count - 1:07d}_mit_einem_l\u00e4ngeren_Namen.txt")
            measure(resident, f"{setting}: view the last of {count:,} entries (UTF-8 names of 94 bytes)", archive,
                    "0" + quote(last), 2, f"entry {count - 1} of")
            measure(resident, f"{setting}: a 1,000-row folder page of {count:,} entries (UTF-8 names of 94 bytes)",
                    archive, "/" + quote(last[: last.rfind("/") + 1]), 6, last[last.rfind("/") + 1 :])
    finally:
        resident.end()

print(f"One resident worker (FastCGI over a unix socket, no web server), {runs} alternating runs of each request and")
print("the listing of a 3-entry archive in the same worker; medians, the time from connecting to the answer's end.")
print()
print("| request | from the index | its first time, ms | ms | 3-entry listing, ms | ratio | goal |")
print("|---|---|---|---|---|---|---|")
for label, from_index, first, mine, floor, ratio, goal in rows:
    kept = label.startswith("kept")
    verdict = ("met" if ratio <= goal else "missed") if kept else "—"
    print(f"| {label} | {'yes' if from_index else 'no'} | {first:.1f} | {mine:.3f} | {floor:.3f} | {ratio:.2f} | "
          f"{'≤ ' + str(goal) + '× (' + verdict + ')' if kept else '(before: every request walks)'} |")
