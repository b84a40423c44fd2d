#!/usr/bin/env python3
# Archives at an HTTP origin in the resident mode: one worker on a unix
# socket (standard input, as spawn-fcgi hands it over), asked over FastCGI
# with no web server between, started for nginx on loopback
# (ZIPCGI_FCGI_ORIGIN). Each row alternates the same request for the same
# archive from the origin (ZIPCGI_ORIGIN) and from the disk
# (PATH_TRANSLATED) in that worker, and gives the medians of the time from
# connecting to the answer's end, their ratio, and the requests nginx's
# access log counted for each origin answer. Rows: the kept directory
# within the interval (ZIPCGI_ORIGIN_REVALIDATE_SECONDS=3600), and with
# every request revalidating (=0: one conditional request more). Prints a
# markdown table; run by scripts/bench-http --origin.
#
#   resident_origin.py ZIPCGI WORKDIR RUNS PORT
import os
import random
import signal
import socket
import statistics
import struct
import subprocess
import sys
import time
import zipfile

from fcgi_records import pairs, record

program, work, runs, port = sys.argv[1], sys.argv[2], int(sys.argv[3]), int(sys.argv[4])
www = os.path.join(work, "origin-www")
os.makedirs(www, exist_ok=True)

rng = random.Random(5)
with zipfile.ZipFile(os.path.join(www, "many.zip"), "w") as archive:
    for i in range(20000):
        archive.writestr(f"d{i // 1000:02d}/e{i}.txt", b"entry %d\n" % i * 20, compress_type=zipfile.ZIP_DEFLATED)
with zipfile.ZipFile(os.path.join(www, "small.zip"), "w") as archive:
    archive.writestr("a.txt", b"hello world\n" * 100, compress_type=zipfile.ZIP_DEFLATED)
    archive.writestr("big.bin", rng.randbytes(4 << 20), compress_type=zipfile.ZIP_STORED)
# A kept index waits until its archive has been still for 2 s.
time.sleep(2.5)

conf = os.path.join(work, "origin-nginx.conf")
log = os.path.join(work, "origin-access.log")
with open(conf, "w") as out:
    out.write(f"""worker_processes 1;
pid {work}/origin-nginx.pid;
error_log {work}/origin-error.log;
events {{ worker_connections 256; }}
http {{
  access_log {log};
  client_body_temp_path {work}; proxy_temp_path {work}; fastcgi_temp_path {work};
  uwsgi_temp_path {work}; scgi_temp_path {work};
  server {{ listen 127.0.0.1:{port}; root {www}; }}
}}
""")
open(log, "w").close()
nginx = subprocess.Popen(["/usr/sbin/nginx", "-p", work, "-c", conf, "-e", os.path.join(work, "origin-error.log"),
                          "-g", "daemon off;"], start_new_session=True, stdout=subprocess.DEVNULL)
origin = f"http://127.0.0.1:{port}"
for _ in range(100):
    try:
        socket.create_connection(("127.0.0.1", port), timeout=1).close()
        break
    except OSError:
        time.sleep(0.05)


def logged():
    with open(log) as lines:
        return sum(1 for _ in lines)


class Resident:
    def __init__(self, revalidate):
        self.path = os.path.join(work, f"origin-{revalidate}.socket")
        if os.path.exists(self.path):
            os.unlink(self.path)
        listener = socket.socket(socket.AF_UNIX)
        listener.bind(self.path)
        listener.listen(64)
        env = {"ZIPCGI_FCGI_WORKERS": "1", "ZIPCGI_ARCHIVE_ROOTS": www, "ZIPCGI_FCGI_ORIGIN": origin,
               "ZIPCGI_ORIGIN_REVALIDATE_SECONDS": str(revalidate), "TZ": "UTC"}
        self.process = subprocess.Popen([program], stdin=listener.fileno(), env=env, stderr=subprocess.DEVNULL,
                                        start_new_session=True)
        listener.close()

    def ask(self, name, query, remote):
        variables = [("HTTP_HOST", "x"), ("PATH_INFO", "/" + name), ("REQUEST_METHOD", "GET")]
        variables.append(("ZIPCGI_ORIGIN", origin) if remote else ("PATH_TRANSLATED", os.path.join(www, name)))
        if query:
            variables.append(("QUERY_STRING", query))
        start = time.perf_counter()
        client = socket.socket(socket.AF_UNIX)
        client.connect(self.path)
        client.sendall(record(1, struct.pack(">HB5x", 1, 0)) + record(4, pairs(variables)) + record(4, b"") +
                       record(5, b""))
        data = b""
        while True:
            piece = client.recv(1 << 20)
            if not piece:
                break
            data += piece
        client.close()
        return data, time.perf_counter() - start

    def end(self):
        os.killpg(self.process.pid, signal.SIGTERM)
        self.process.wait()


rows = []
cases = [("an entry's view, 160 bytes", "many.zip", "0d19/e19999.txt"),
         ("a 1,000-row folder page", "many.zip", "/d07/"),
         ("a 2-entry listing", "small.zip", ""),
         ("a 4 MiB stored entry", "small.zip", "1big.bin")]
try:
    for revalidate, setting in ((3600, "kept, within the interval"), (0, "revalidated on every request")):
        resident = Resident(revalidate)
        try:
            for label, name, query in cases:
                for remote in (True, False):
                    resident.ask(name, query, remote)  # the directory read and kept
                    resident.ask(name, query, remote)
                disk, far, counts = [], [], []
                for run in range(runs):
                    order = (True, False) if run % 2 else (False, True)
                    for remote in order:
                        before = logged()
                        data, took = resident.ask(name, query, remote)
                        if b"Status: " in data[:200]:
                            sys.exit(f"resident_origin: {label}: {data[:300]!r}")
                        (far if remote else disk).append(took)
                        if remote:
                            # nginx writes its line once the request ended.
                            deadline = time.monotonic() + 0.2
                            while logged() == before and time.monotonic() < deadline:
                                time.sleep(0.0005)
                            counts.append(logged() - before)
                rows.append((setting, label, statistics.median(disk) * 1000, statistics.median(far) * 1000,
                             statistics.median(counts)))
        finally:
            resident.end()
finally:
    os.killpg(nginx.pid, signal.SIGTERM)
    nginx.wait()

print(f"One resident worker (FastCGI over a unix socket, no web server), nginx on loopback as the origin; {runs}")
print("alternating runs of each request from the origin and from the disk in the same worker; medians, the time")
print("from connecting to the answer's end.")
print()
print("| directory | request | disk, ms | origin, ms | origin / disk | origin requests |")
print("|---|---|---|---|---|---|")
for setting, label, disk, far, count in rows:
    print(f"| {setting} | {label} | {disk:.3f} | {far:.3f} | {far / disk:.2f} | {count:g} |")
