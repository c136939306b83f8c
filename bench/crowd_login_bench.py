#!/usr/bin/env python3
"""Logins per second through a full house: many clients at once (by default
425: the 25 sessions served and the 400 the waiting line holds), each of
which connects, waits for its greeting, logs in and quits, again and again
for a while. Every accept then happens with hundreds of descriptors open, so
this shows what the listener's per-accept bookkeeping costs a busy site. A
measurement, not a test: it prints the figures and asserts nothing.

    python3 bench/crowd_login_bench.py <path-to-orvane_testhost> [clients] [seconds] [runs]
"""
import asyncio
import os
import resource
import shutil
import subprocess
import sys
import tempfile
import time


async def client(port, stop_at, counts):
    while time.monotonic() < stop_at:
        try:
            reader, writer = await asyncio.open_connection("127.0.0.1", port)
        except OSError:
            counts["refused"] += 1
            await asyncio.sleep(0.01)
            continue
        try:
            greeting = await reader.readline()
            if not greeting.startswith(b"220"):
                counts["busy"] += 1
                continue
            writer.write(b"USER bob\r\n")
            await reader.readline()
            writer.write(b"PASS secret\r\n")
            if (await reader.readline()).startswith(b"230"):
                counts["logins"] += 1
            writer.write(b"QUIT\r\n")
            await reader.readline()
        except OSError:
            counts["errors"] += 1
        finally:
            writer.close()


async def run(port, clients, seconds):
    counts = {"logins": 0, "busy": 0, "refused": 0, "errors": 0}
    stop_at = time.monotonic() + seconds
    started = time.monotonic()
    await asyncio.gather(*(client(port, stop_at, counts) for _ in range(clients)))
    counts["seconds"] = time.monotonic() - started
    return counts


def cpu_seconds(pid):
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def main():
    if len(sys.argv) < 2:
        sys.exit(__doc__)
    host = sys.argv[1]
    clients = int(sys.argv[2]) if len(sys.argv) > 2 else 425
    seconds = float(sys.argv[3]) if len(sys.argv) > 3 else 8
    runs = int(sys.argv[4]) if len(sys.argv) > 4 else 3
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (max(soft, min(hard, 4 * clients + 64)), hard))
    for n in range(runs):
        root = tempfile.mkdtemp()
        proc = subprocess.Popen([host, "0", "bob", "secret", root], stdout=subprocess.PIPE, text=True)
        try:
            port = int(proc.stdout.readline().split()[1])
            # The host logs every line; a thread-free drain keeps it from blocking.
            drain = subprocess.Popen(["cat"], stdin=proc.stdout, stdout=subprocess.DEVNULL)
            before = cpu_seconds(proc.pid)
            counts = asyncio.run(run(port, clients, seconds))
            cpu = cpu_seconds(proc.pid) - before
            print("run %d: %.0f logins/s, %d logins, %d busy, %d refused, %d errors, host CPU %.2f s in %.1f s"
                  % (n + 1, counts["logins"] / counts["seconds"], counts["logins"], counts["busy"],
                     counts["refused"], counts["errors"], cpu, counts["seconds"]))
        finally:
            proc.terminate()
            proc.wait(10)
            drain.wait(10)
            shutil.rmtree(root, ignore_errors=True)


if __name__ == "__main__":
    main()
