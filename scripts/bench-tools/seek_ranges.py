#!/usr/bin/env python3
# What a range deep into a deflated entry costs in the FastCGI mode: one
# worker on a unix socket (standard input, as spawn-fcgi hands it over), a
# 100 MB deflated text entry (makezip's text), and the last MiB asked for
# once its seek points exist, against the whole answer; and a first range,
# on a worker just started, that makes the points as it decodes. Medians of
# alternating runs, wall-clock time from the request to the answer's end.
# Prints a markdown table; run by scripts/bench-http --seek.
#
#   seek_ranges.py ZIPCGI ARCHIVE ENTRY RUNS
import os
import socket
import statistics
import struct
import subprocess
import sys
import time

from fcgi_records import pairs, record

program, archive, entry, runs = sys.argv[1], sys.argv[2], sys.argv[3], int(sys.argv[4])
work = os.path.dirname(archive)


class Resident:
    def __init__(self):
        self.path = os.path.join(work, "seek.socket")
        if os.path.exists(self.path):
            os.unlink(self.path)
        listener = socket.socket(socket.AF_UNIX)
        listener.bind(self.path)
        listener.listen(64)
        env = {"ZIPCGI_FCGI_WORKERS": "1", "ZIPCGI_ARCHIVE_ROOTS": work, "TZ": "UTC"}
        self.process = subprocess.Popen([program], stdin=listener.fileno(), env=env, stderr=subprocess.DEVNULL)
        listener.close()
        while not self.workers():
            time.sleep(0.01)

    def workers(self):
        with open(f"/proc/{self.process.pid}/task/{self.process.pid}/children") as children:
            return [int(pid) for pid in children.read().split()]

    def ask(self, range_=None):
        """Seconds to the answer's end, the status line and the body's length."""
        variables = [("PATH_TRANSLATED", archive), ("HTTP_HOST", "x"), ("PATH_INFO", "/t.zip"),
                     ("REQUEST_METHOD", "GET"), ("QUERY_STRING", "1" + entry)]
        if range_:
            variables.append(("HTTP_RANGE", "bytes=" + range_))
        start = time.monotonic()
        client = socket.socket(socket.AF_UNIX)
        client.connect(self.path)
        client.sendall(record(1, struct.pack(">HB5x", 1, 0)) + record(4, pairs(variables)) + record(4, b"") +
                       record(5, b""))
        out, buffer = bytearray(), b""
        while True:
            piece = client.recv(1 << 20)
            if not piece:
                break
            buffer += piece
            while len(buffer) >= 8:
                _, kind, _, length, pad = struct.unpack(">BBHHB", buffer[:7])
                if len(buffer) < 8 + length + pad:
                    break
                if kind == 6:
                    out += buffer[8:8 + length]
                buffer = buffer[8 + length + pad:]
                if kind == 3:
                    client.close()
                    seconds = time.monotonic() - start
                    head, _, body = bytes(out).partition(b"\n\n")
                    status = head.split(b"\n")[0].decode() if head.startswith(b"Status:") else "Status: 200"
                    return seconds, status, len(body)
        raise RuntimeError("the answer did not end")

    def end(self):
        self.process.kill()
        self.process.wait()


size = int(subprocess.run(["unzip", "-Z", "-l", archive, entry], capture_output=True, text=True).stdout.split()[3])
last_mib = f"{size - (1 << 20)}-"
times = {"whole": [], "last": [], "first": [], "first_near": []}
for run in range(runs):
    # A fresh worker: its first range decodes from the start, making points.
    resident = Resident()
    seconds, status, length = resident.ask(last_mib)
    assert status.startswith("Status: 206") and length == 1 << 20, (status, length)
    times["first"].append(seconds)
    resident.end()
    resident = Resident()
    seconds, status, length = resident.ask("0-1048575")
    assert status.startswith("Status: 206") and length == 1 << 20, (status, length)
    times["first_near"].append(seconds)
    seconds, status, length = resident.ask()
    assert length == size, (status, length)
    times["whole"].append(seconds)
    order = ["last", "whole"] if run % 2 == 0 else ["whole", "last"]
    for what in order:
        seconds, status, length = resident.ask(last_mib if what == "last" else None)
        assert length == (1 << 20 if what == "last" else size), (what, status, length)
        times[what].append(seconds)
    resident.end()

whole = statistics.median(times["whole"])
print(f"A {size:,}-byte deflated text entry in the FastCGI mode (one worker, unix socket, the client in Python "
      f"reading records); medians of {runs} runs, seconds from the request to the answer's end.")
print()
print("| request | seconds | / the whole answer |")
print("|---|---:|---:|")
for label, key in (("the whole answer (200)", "whole"),
                   ("the last MiB, its seek points there (goal ≤ 0.1×)", "last"),
                   ("the last MiB, a first range: the worker just started, no points yet", "first"),
                   ("the first MiB, a first range", "first_near")):
    median = statistics.median(times[key])
    print(f"| {label} | {median:.4f} | {median / whole:.3f}× |")
