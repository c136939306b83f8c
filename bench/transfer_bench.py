#!/usr/bin/env python3
"""Throughput and memory of one download and one upload of a large file.

Starts the test host on a temporary root folder, moves a file of --size MiB
(1 GiB by default) with curl over loopback, RETR then STOR, and prints the
throughput of each and the host's peak resident memory (VmHWM) after each.
Not a test: nothing here passes or fails on a number.

    bench/transfer_bench.py <path-to-orvane_testhost> [--size MiB] [--runs N] [--dir D]

With --ftp-server host:port[/folder]:user:password:root it measures another
FTP server instead, for comparison: root is the folder on disk that the
server shows at the URL path /folder. Memory is then not reported.
"""

import argparse
import os
import subprocess
import tempfile
import threading
import time


def write_random(path, size):
    block = os.urandom(8 << 20)
    with open(path, "wb") as f:
        left = size
        while left:
            n = min(left, len(block))
            f.write(block[:n])
            left -= n
            # Vary the blocks a little so the file is not one block repeated.
            block = block[1:] + block[:1]


def peak_rss_kib(pid):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("VmHWM:"):
                return int(line.split()[1])
    return -1


def timed_curl(args):
    start = time.perf_counter()
    subprocess.run(["curl", "--silent", "--show-error"] + args, check=True)
    return time.perf_counter() - start


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("host")
    parser.add_argument("--size", type=int, default=1024, help="file size in MiB")
    parser.add_argument("--runs", type=int, default=3)
    parser.add_argument("--dir", default=None, help="folder for the files (default: a temporary one)")
    parser.add_argument("--ftp-server", default=None, help="host:port:user:password:root of another server")
    opts = parser.parse_args()

    work = tempfile.TemporaryDirectory(dir=opts.dir)
    other = opts.ftp_server.split(":") if opts.ftp_server else None
    root = other[4] if other else os.path.join(work.name, "root")
    os.makedirs(root, exist_ok=True)
    size = opts.size << 20
    source = os.path.join(work.name, "source.bin")
    write_random(source, size)
    subprocess.run(["cp", source, os.path.join(root, "large.bin")], check=True)

    host = None
    if other:
        address, port, user, password = other[:4]
    else:
        address, user, password = "127.0.0.1", "u", "p"
        host = subprocess.Popen([opts.host, "0", user, password, root], stdout=subprocess.PIPE, text=True)
        port = host.stdout.readline().split()[1]
        threading.Thread(target=lambda: [None for _ in host.stdout], daemon=True).start()
        print("idle: peak RSS %.1f MiB" % (peak_rss_kib(host.pid) / 1024))
    base = "ftp://%s:%s/" % (address, port)
    auth = ["--user", "%s:%s" % (user, password)]

    try:
        for run in range(opts.runs):
            down = timed_curl(auth + ["--output", "/dev/null", base + "large.bin"])
            line = "run %d: RETR %.0f MB/s" % (run + 1, size / down / 1e6)
            if host:
                line += " (peak RSS %.1f MiB)" % (peak_rss_kib(host.pid) / 1024)
            name = "up%d.bin" % run
            up = timed_curl(auth + ["--upload-file", source, base + name])
            line += ", STOR %.0f MB/s" % (size / up / 1e6)
            if host:
                line += " (peak RSS %.1f MiB)" % (peak_rss_kib(host.pid) / 1024)
            print(line, flush=True)
            if os.path.exists(os.path.join(root, name)):
                os.remove(os.path.join(root, name))
    finally:
        os.remove(os.path.join(root, "large.bin"))
        if host:
            host.terminate()
            host.wait(10)
        work.cleanup()


if __name__ == "__main__":
    main()
