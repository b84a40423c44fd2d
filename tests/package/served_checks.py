#!/usr/bin/env python3
"""What the package test asks of each server set up from the quick start.

    served_checks.py fetch BASE ARCHIVE ENTRY
        BASE/ARCHIVE's listing names ENTRY, ?0ENTRY is that entry (read by
        Python's zipfile from the local copy given by $ZIPCGI_ARCHIVE_FILE)
        and ?download is the archive's bytes.
    served_checks.py slow BASE ARCHIVE ROOT FOLDER...
        Downloads BASE/ARCHIVE?download at 1 MiB/s for 5 s and watches the
        server's temporary FOLDERs (inside the chroot ROOT): what files in
        them hold, and what the server's processes keep open in them after
        deleting it, must stay under 16 MiB.
"""
import os
import socket
import sys
import time
import urllib.request
import zipfile
from pathlib import Path

LIMIT = 16 << 20


def get(url: str) -> tuple[int, bytes]:
    try:
        with urllib.request.urlopen(url, timeout=30) as answer:
            return answer.status, answer.read()
    except urllib.error.HTTPError as error:
        return error.code, error.read()


def fetch(base: str, archive: str, entry: str) -> list[str]:
    local = Path(os.environ["ZIPCGI_ARCHIVE_FILE"])
    faults = []
    status, body = get(f"{base}/{archive}")
    if status != 200 or f"?0{entry}".encode() not in body:
        faults.append(f"the listing of {archive}: {status}, no link to {entry}: {body[:300]!r}")
    with zipfile.ZipFile(local) as z:
        expected = z.read(entry)
    status, body = get(f"{base}/{archive}?0{entry}")
    if status != 200 or body != expected:
        faults.append(f"{archive}?0{entry}: {status}, {len(body)} bytes, not the entry's {len(expected)}")
    status, body = get(f"{base}/{archive}?download")
    if status != 200 or body != local.read_bytes():
        faults.append(f"{archive}?download: {status}, {len(body)} bytes, not the archive")
    return faults


def root_processes(root: Path) -> list[str]:
    """The processes whose root is the chroot."""
    pids = []
    for pid in os.listdir("/proc"):
        if not pid.isdigit():
            continue
        try:
            if os.path.samefile(f"/proc/{pid}/root", root):
                pids.append(pid)
        except OSError:
            continue
    return pids


def spooled(root: Path, folders: list[str]) -> int:
    """Bytes in files under the folders, and in deleted files the chroot's
    processes hold open there (nginx deletes its temporary files at once)."""
    total = 0
    for folder in folders:
        for dirpath, _, files in os.walk(root / folder.lstrip("/")):
            for name in files:
                try:
                    total += os.lstat(os.path.join(dirpath, name)).st_blocks * 512
                except OSError:
                    pass
    # Seen from outside, a chrooted process's files carry the chroot's path.
    outside = [str(root / folder.lstrip("/")) + "/" for folder in folders]
    for pid in root_processes(root):
        try:
            fds = os.listdir(f"/proc/{pid}/fd")
        except OSError:
            continue
        for fd in fds:
            try:
                target = os.readlink(f"/proc/{pid}/fd/{fd}")
                if target.endswith(" (deleted)") and any(target.startswith(f) for f in outside):
                    total += os.stat(f"/proc/{pid}/fd/{fd}").st_blocks * 512
            except OSError:
                pass
    return total


def slow(base: str, archive: str, root: Path, folders: list[str]) -> list[str]:
    host, port = base.removeprefix("http://").split(":")
    sock = socket.create_connection((host, int(port)), timeout=30)
    # A small receive buffer, so that what the client has not read stays
    # with the server rather than in this socket.
    sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 64 << 10)
    sock.sendall(f"GET /{archive}?download HTTP/1.1\r\nHost: {host}:{port}\r\n\r\n".encode())
    received, most, start = 0, 0, time.monotonic()
    while (elapsed := time.monotonic() - start) < 5:
        if received < elapsed * (1 << 20):
            chunk = sock.recv(64 << 10)
            if not chunk:
                break
            received += len(chunk)
        else:
            time.sleep(0.05)
        most = max(most, spooled(root, folders))
    sock.close()
    faults = []
    if received < 3 << 20:
        faults.append(f"{archive}?download: only {received} bytes in 5 s")
    if most >= LIMIT:
        faults.append(f"{archive}?download to a slow client: {most >> 20} MiB in {', '.join(folders)}")
    print(f"served_checks: {base}/{archive}?download, {received >> 20} MiB read: at most {most >> 10} KiB "
          f"in {', '.join(folders)}")
    return faults


def main() -> None:
    command, *args = sys.argv[1:]
    if command == "fetch":
        faults = fetch(*args)
    elif command == "slow":
        faults = slow(args[0], args[1], Path(args[2]), args[3:])
    else:
        sys.exit(f"served_checks: unknown command {command}")
    for fault in faults:
        print(f"served_checks: {fault}", file=sys.stderr)
    sys.exit(1 if faults else 0)


if __name__ == "__main__":
    main()
