#!/usr/bin/env python3
"""Start-up of the adrsvc front end, as whole processes, against `ip -br addr`.

    bench/startup.py [--runs N] [--compare LABEL=ADRSVC]... [BUILD_DIR]

Runs the commands in turn (one of each, then again), so the machine's drift
weighs on all alike, and prints each command's median and its ratio to the
bare `ip -br addr`. The --transport case talks to an adrsvc-emud that the
script starts on a private directory and stops again. --compare adds the
same three commands of another adrsvc binary (a build with
-DADRSVC_TOOLS_STATIC=OFF, say) to the same run.
"""
import argparse
import os
import select
import statistics
import subprocess
import sys
import tempfile
import time

parser = argparse.ArgumentParser()
parser.add_argument("--runs", type=int, default=300)
parser.add_argument("--compare", action="append", default=[], metavar="LABEL=ADRSVC")
parser.add_argument("build", nargs="?", default="build/default")
opts = parser.parse_args()

adrsvc = os.path.join(opts.build, "tools", "adrsvc")
emud = os.path.join(opts.build, "host", "emu", "adrsvc-emud")
for binary in (adrsvc, emud):
    if not os.access(binary, os.X_OK):
        sys.exit(f"not built: {binary}")

devnull = os.open(os.devnull, os.O_RDWR)


def run_once(argv):
    start = time.perf_counter_ns()
    pid = os.posix_spawn(argv[0], argv, os.environ,
                         file_actions=[(os.POSIX_SPAWN_DUP2, devnull, 1),
                                       (os.POSIX_SPAWN_DUP2, devnull, 2)])
    _, status = os.waitpid(pid, 0)
    elapsed = time.perf_counter_ns() - start
    if os.waitstatus_to_exitcode(status) != 0:
        sys.exit(f"failed: {' '.join(argv)}")
    return elapsed / 1000.0


with tempfile.TemporaryDirectory() as tmp:
    transport = os.path.join(tmp, "transport")
    # The daemon says "serving DIR" on standard error once its sockets are
    # bound; wait for that line at most 10 s.
    daemon = subprocess.Popen([emud, "-d", transport], stderr=subprocess.PIPE, text=True)
    try:
        ready, _, _ = select.select([daemon.stderr], [], [], 10)
        if not ready or "serving" not in daemon.stderr.readline():
            sys.exit("adrsvc-emud did not start")
        ip = subprocess.run(["sh", "-c", "command -v ip"], capture_output=True,
                            text=True).stdout.strip() or "/sbin/ip"
        def adrsvc_cases(binary, label):
            return [
                (f"adrsvc check ip 10.1.1.1/24{label}", [binary, "check", "ip", "10.1.1.1/24"]),
                (f"adrsvc --transport DIR show ip interface brief{label}",
                 [binary, "--transport", transport, "show", "ip", "interface", "brief"]),
                (f"adrsvc show ip interface brief (in-process emulator){label}",
                 [binary, "show", "ip", "interface", "brief"]),
            ]

        cases = [("ip -br addr", [ip, "-br", "addr"])] + adrsvc_cases(adrsvc, "")
        for other in opts.compare:
            label, binary = other.split("=", 1)
            cases += adrsvc_cases(binary, f" [{label}]")
        times = {name: [] for name, _ in cases}
        for name, argv in cases:  # warm the page cache
            run_once(argv)
        for _ in range(opts.runs):
            for name, argv in cases:
                times[name].append(run_once(argv))
    finally:
        daemon.terminate()
        daemon.wait()

bare = statistics.median(times[cases[0][0]])
width = max(len(name) for name, _ in cases)
print(f"{'command':{width}} {'median µs':>10} {'p90 µs':>9} {'/ ip -br addr':>14}")
for name, _ in cases:
    t = sorted(times[name])
    median = statistics.median(t)
    p90 = t[int(len(t) * 0.9)]
    print(f"{name:{width}} {median:10.0f} {p90:9.0f} {median / bare:14.2f}")
