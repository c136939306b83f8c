#!/usr/bin/env python3
"""How long a reply of several lines (FEAT) takes against a one-line reply
(NOOP): many of each on one control connection, then many sessions that each
log in, send FEAT and quit. A measurement, not a test: it prints the figures
and asserts nothing.

    python3 bench/reply_bench.py <path-to-orvane_testhost> [commands] [sessions]
"""
import ftplib
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time


def per_command(ftp, command, count):
    times = []
    for _ in range(count):
        t = time.perf_counter()
        ftp.sendcmd(command)
        times.append(time.perf_counter() - t)
    return statistics.median(times) * 1000, sum(times)


def main():
    if len(sys.argv) < 2:
        sys.exit(__doc__)
    host_path = sys.argv[1]
    count = int(sys.argv[2]) if len(sys.argv) > 2 else 1000
    sessions = int(sys.argv[3]) if len(sys.argv) > 3 else 500
    root = tempfile.mkdtemp(prefix="reply-bench-")
    host = subprocess.Popen([host_path, "0", "tester", "pw", root], stdout=subprocess.PIPE, text=True)
    try:
        port = int(host.stdout.readline().split()[1])
        # The host logs every line on stdout; nobody reads it from here on.
        devnull = open(os.devnull, "w")
        subprocess.Popen(["cat"], stdin=host.stdout, stdout=devnull)
        ftp = ftplib.FTP()
        ftp.connect("127.0.0.1", port)
        ftp.login("tester", "pw")
        for command in ("NOOP", "FEAT", "STAT"):
            median, total = per_command(ftp, command, count)
            print("%-5s x %d on one connection: median %.3f ms, total %.2f s" % (command, count, median, total))
        ftp.quit()
        t = time.perf_counter()
        for _ in range(sessions):
            one = ftplib.FTP()
            one.connect("127.0.0.1", port)
            one.login("tester", "pw")
            one.sendcmd("FEAT")
            one.quit()
        wall = time.perf_counter() - t
        print("%d sessions with FEAT: %.2f s, %.1f sessions/s" % (sessions, wall, sessions / wall))
    finally:
        host.terminate()
        host.wait()
        shutil.rmtree(root, ignore_errors=True)


if __name__ == "__main__":
    main()
