#!/usr/bin/env python3
"""Floods adrsvc-emud as other local users and measures what root and a
third user see meanwhile: the long measurements of the emulator's shares,
too long for the test suite (CONTRIBUTING.md says how to run them).

Needs root: the flooding users are uids nobody has, taken with setresuid in
forked children. The daemon serves the 100,000-address description. Kinds
of flood (--kind):
  big      open a connection, ask four times for the 2.8 MB list of all
           addresses, never read; keep up to 900 connections, closing the
           oldest to open more (drop and reopen)
  connect  connect and close as fast as possible
  idle     hold as many idle connections as the daemon takes
  files    on one connection, ask for the 2.8 MB list as fast as replies
           come, taking them as files, and keep every file passed open
For each number of flooding users (--users 1 2 4 8) it runs --seconds and
prints, for root (the owner's socket) and a third user (the public one),
the share of queries answered within 100 ms and the 50th/99th percentile
and longest time, a query being a new connection asking eth1's addresses;
MemAvailable and the daemon's Rss before, at the end of and after the
flood; and what each flooding user could read at its end, the bytes the
daemon's replies pinned for it in the kernel (files: the bytes of the
files it holds open).

  bench/emu_flood.py build/default/host/emu/adrsvc-emud --kind big --seconds 10
"""

from __future__ import annotations

import argparse
import array
import fcntl
import json
import os
import signal
import socket
import struct
import subprocess
import sys
import tempfile
import termios
import time

MAGIC = 0x61647231
ALL = 0xFFFFFFFF
ETH1 = 0x10000000  # the management port's index on the wire (hton_if_index)
TAKES_FILE = 1 << 3  # a request whose sender takes a reply passed as a file


def mem_available_kb() -> int:
    with open("/proc/meminfo") as f:
        for line in f:
            if line.startswith("MemAvailable:"):
                return int(line.split()[1])
    return -1


def rss_kb(pid: int) -> int:
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return -1


def request(index: int, token: int, flags: int = 0) -> bytes:
    return struct.pack("=IIII", MAGIC, 1193, token, flags) + struct.pack(">I", index)


def connect(path: str) -> socket.socket:
    s = socket.socket(socket.AF_UNIX, socket.SOCK_SEQPACKET)
    s.connect(path)
    return s


def become(uid: int) -> None:
    os.setgroups([])
    os.setresgid(uid, uid, uid)
    os.setresuid(uid, uid, uid)


def flood(kind: str, path: str, uid: int, report: str) -> None:
    become(uid)
    held: list[socket.socket] = []
    files: dict[int, int] = {}  # size by inode, of the files kept open

    def pinned(*_: object) -> None:
        """On SIGUSR1: what the held connections could read now, the bytes
        the daemon's replies pin in the kernel for this user (read, they
        would make room for more)."""
        total = sum(files.values())
        for s in held:
            unread = array.array("i", [0])
            try:
                fcntl.ioctl(s.fileno(), termios.FIONREAD, unread)
            except OSError:
                continue
            total += unread[0]
        with open(report, "w") as f:
            f.write(str(total))
        os._exit(0)

    signal.signal(signal.SIGUSR1, pinned)
    while True:
        try:
            s = connect(path)
        except OSError:
            continue
        if kind == "connect":
            s.close()
            continue
        if kind == "files":
            for token in range(1 << 62):
                try:
                    s.send(request(ALL, token, TAKES_FILE))
                    _, fds, _, _ = socket.recv_fds(s, 3 << 20, 4)
                except OSError:
                    break
                # One descriptor of each file is kept: it pins the file
                # as well as all would, and descriptors are few.
                for fd in fds:
                    st = os.fstat(fd)
                    if st.st_ino in files:
                        os.close(fd)
                    files[st.st_ino] = st.st_size
            continue
        if kind == "big":
            s.setblocking(False)
            for token in range(4):
                try:
                    s.send(request(ALL, token))
                except OSError:
                    break
        held.append(s)
        if len(held) > 900:
            held.pop(0).close()


def query(path: str) -> float:
    """Seconds to answer one query on a new connection; inf when none came."""
    start = time.monotonic()
    try:
        with connect(path) as s:
            s.settimeout(1.0)
            s.send(request(ETH1, 1))
            s.recv(1 << 16)
    except OSError:
        return float("inf")
    return time.monotonic() - start


def asker(path: str, uid: int | None, seconds: float, out: str) -> None:
    if uid is not None:
        become(uid)
    times = []
    end = time.monotonic() + seconds
    while time.monotonic() < end:
        times.append(query(path))
        time.sleep(0.02)
    with open(out, "w") as f:
        json.dump(times, f)


def summary(times: list[float]) -> str:
    times = sorted(times)
    within = sum(t <= 0.1 for t in times) / len(times)
    pct = lambda q: times[min(len(times) - 1, int(q * len(times)))] * 1000  # noqa: E731
    return (f"{within * 100:6.2f} % within 100 ms of {len(times)}, p50 {pct(0.5):.1f} ms, "
            f"p99 {pct(0.99):.1f} ms, max {times[-1] * 1000:.1f} ms")


def fork(target, *args) -> int:  # type: ignore[no-untyped-def]
    pid = os.fork()
    if pid == 0:
        try:
            target(*args)
        finally:
            os._exit(0)
    return pid


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__,
                                     formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("emud")
    parser.add_argument("--kind", choices=["big", "connect", "idle", "files"], default="big")
    parser.add_argument("--users", type=int, nargs="+", default=[1, 2, 4, 8])
    parser.add_argument("--seconds", type=float, default=10)
    args = parser.parse_args()
    if os.geteuid() != 0:
        print("needs root: the flooding users are other uids", file=sys.stderr)
        return 77
    work = tempfile.mkdtemp(prefix="adrsvc-flood.")
    os.chmod(work, 0o755)
    config = os.path.join(work, "big.json")
    with open(config, "w") as f:
        json.dump({"generate": {"addresses": 100000},
                   "interfaces": [{"name": "eth1", "addresses": ["192.168.10.21/24"]}]}, f)
    tdir = os.path.join(work, "t")
    daemon = subprocess.Popen([args.emud, "-c", config, "-d", tdir], stderr=subprocess.PIPE,
                              text=True)
    assert daemon.stderr is not None
    daemon.stderr.readline()  # serving
    public = os.path.join(tdir, "fe000000-35.sock")
    owner = os.path.join(tdir, "owner", "fe000000-35.sock")
    base_uid = 3000000000 + (os.getpid() % 100000) * 200
    try:
        for users in args.users:
            before = (mem_available_kb(), rss_kb(daemon.pid))
            reports = [os.path.join(work, f"pinned{u}") for u in range(users)]
            for u, report in enumerate(reports):
                open(report, "w").close()
                os.chown(report, base_uid + 10 + u, base_uid + 10 + u)
            flooders = [fork(flood, args.kind, public, base_uid + 10 + u, reports[u])
                        for u in range(users)]
            time.sleep(0.5)
            outs = [os.path.join(work, n) for n in ("root.json", "third.json")]
            for out in outs:
                open(out, "w").close()
            os.chown(outs[1], base_uid + 1, base_uid + 1)
            askers = [fork(asker, owner, None, args.seconds, outs[0]),
                      fork(asker, public, base_uid + 1, args.seconds, outs[1])]
            for pid in askers:
                os.waitpid(pid, 0)
            during = (mem_available_kb(), rss_kb(daemon.pid))
            for pid in flooders:
                os.kill(pid, signal.SIGUSR1)
            time.sleep(2)
            for pid in flooders:
                os.kill(pid, signal.SIGKILL)
                os.waitpid(pid, 0)
            pins = []
            for report in reports:
                with open(report) as f:
                    pins.append(int(f.read() or 0) // 1024)
            time.sleep(1)
            after = (mem_available_kb(), rss_kb(daemon.pid))
            print(f"{args.kind} flood, {users} user(s), {args.seconds:g} s:")
            for name, out in zip(("root", "third user"), outs):
                with open(out) as f:
                    print(f"  {name:10} {summary(json.load(f))}")
            print(f"  MemAvailable MB before/during/after: {before[0] // 1024} / "
                  f"{during[0] // 1024} / {after[0] // 1024}; daemon Rss MB: "
                  f"{before[1] // 1024} / {during[1] // 1024} / {after[1] // 1024}; "
                  f"unread replies per flooding user, KiB: {pins}")
            sys.stdout.flush()
    finally:
        daemon.send_signal(signal.SIGUSR1)
        time.sleep(0.2)
        daemon.terminate()
        print("  " + "".join(line for line in daemon.communicate()[1].splitlines(True)
                             if "status" in line).strip())
        subprocess.run(["rm", "-rf", work])
    return 0


if __name__ == "__main__":
    sys.exit(main())
