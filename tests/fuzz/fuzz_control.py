#!/usr/bin/env python3
"""Hostile-client fuzzer for the control connection. Not run by ctest.

    python3 tests/fuzz/fuzz_control.py <orvane_testhost> [seconds] [clients] [seed]

Best run against a sanitizer build:
    BUILD_DIR=build-asan bash scripts/build.sh -DORVANE_SANITIZE=ON
    python3 tests/fuzz/fuzz_control.py build-asan/tests/orvane_testhost 300 6

Several clients at once log in (mostly) and send random and adversarial
command lines: every verb with random, overlong, percent-encoded, NUL, CR, LF
and non-UTF-8 arguments, paths that try to climb out of the root, data
connections made by PASV and PORT that are used, flooded, dropped or never
made, pipelined lines, abrupt closes mid-command, commands after QUIT.

It fails when the host exits, prints a sanitizer report, stops answering a
fresh client, leaves one of its sessions unanswered once the client has let
go of its data connections, grows its memory past a bound, or changes
anything next to the root folder (a canary file and a sibling folder sit
beside it). All traffic goes to 127.0.0.1 only, and the run
stops by itself after the given time.
"""

import argparse
import hashlib
import os
import random
import re
import shutil
import socket
import subprocess
import sys
import tempfile
import threading
import time

VERBS = [b"USER", b"PASS", b"ACCT", b"NOOP", b"SYST", b"FEAT", b"OPTS", b"SITE", b"CWD", b"XCWD", b"CDUP",
         b"PWD", b"XPWD", b"LIST", b"NLST", b"MLSD", b"MLST", b"STAT", b"PASV", b"PORT", b"REST", b"TYPE",
         b"RETR", b"STOR", b"STOU", b"APPE", b"DELE", b"MKD", b"RMD", b"RNFR", b"RNTO", b"MDTM", b"SIZE",
         b"QUIT", b"HELP", b"EPSV", b"ABOR", b"XMKD"]

# Memory the host may reach (MiB of resident set) before it counts as growing
# without bound; an AddressSanitizer build needs room of its own.
RSS_LIMIT_MB = 1500
# How long a session may stay silent while a SYST waits for its answer:
# longer than the wait of a data command for its data connection (30 s).
ANSWER_WAIT = 45.0


class Failure(Exception):
    pass


def snapshot(base, root):
    """Every item under base except those inside root: path -> (kind, digest)."""
    items = {}
    for folder, dirs, files in os.walk(base):
        if os.path.abspath(folder).startswith(os.path.abspath(root)):
            continue
        for name in dirs + files:
            path = os.path.join(folder, name)
            if os.path.abspath(path) == os.path.abspath(root):
                items[path] = ("root", None)
                continue
            if os.path.isdir(path) and not os.path.islink(path):
                items[path] = ("dir", None)
            else:
                with open(path, "rb") as f:
                    items[path] = ("file", hashlib.sha256(f.read()).hexdigest())
    return items


def rand_bytes(rng, n):
    return bytes(rng.randrange(256) for _ in range(n))


def rand_path(rng, base):
    pieces = [b"..", b"%2e%2e", b"%2E%2E", b".", b"", b"a", b"sub", b"file.txt", b"..%2f..", b"..%5c..",
              b"%2f", b"%00", b"%0d%0a", b"\xff\xfe", b"\xc3\xa9", b"canary.txt", b"sibling", b"x" * 300,
              b" .. ", b"~", b"*", b"%", b"%zz", b"%2", b"link", b"new", b"\\..\\", b"..\\sibling",
              b"..\x00", b"a\rb", b"a\nb", b"-la", b"-la .."]
    choice = rng.random()
    if choice < 0.1:
        return base.encode() + b"/canary.txt"
    if choice < 0.15:
        return os.path.join(base, "sibling", "s.txt").encode()
    if choice < 0.2:
        return b"../" * rng.randrange(1, 8) + rng.choice([b"canary.txt", b"sibling", b"sibling/s.txt", b"evil"])
    if choice < 0.25:
        return b"x" * rng.choice([255, 256, 4096, 8190, 9000])
    n = rng.randrange(0, 6)
    path = b"/".join(rng.choice(pieces) for _ in range(n))
    if rng.random() < 0.3:
        path = b"/" + path
    return path


def rand_argument(rng, base):
    r = rng.random()
    if r < 0.45:
        return rand_path(rng, base)
    if r < 0.55:
        return rand_bytes(rng, rng.randrange(0, 40)).replace(b"\r\n", b"")
    if r < 0.6:
        return str(rng.choice([-1, 0, 1, 2 ** 31, 2 ** 63 - 1, 2 ** 64, -(2 ** 63)])).encode()
    if r < 0.65:
        return b"UTF8 " + rng.choice([b"ON", b"OFF", b"on", b"maybe", b""])
    if r < 0.7:
        return b",".join(str(rng.randrange(-5, 300)).encode() for _ in range(rng.randrange(0, 8)))
    if r < 0.75:
        return rng.choice([b"A", b"I", b"E", b"L 8", b"X", b"a n"])
    return b""


class Client:
    def __init__(self, port, rng, base, log):
        self.port = port
        self.rng = rng
        self.base = base
        self.log = log
        self.sock = socket.create_connection(("127.0.0.1", port), timeout=10)
        self.sock.settimeout(0.05)
        self.buffer = b""
        self.data = []        # data sockets made by this client
        self.listeners = []   # listeners for PORT
        self.pasv = None
        self.history = []     # what this client did, for a failure report

    def send(self, line):
        self.history.append(b"> " + line[:200])
        self.sock.sendall(line)

    def drain(self, wait=0.05):
        end = time.time() + wait
        while True:
            try:
                chunk = self.sock.recv(65536)
            except socket.timeout:
                chunk = None
            except OSError:
                return False
            if chunk == b"":
                return False
            if chunk:
                self.buffer += chunk
                for m in re.finditer(rb"227 [^(]*\((\d+),(\d+),(\d+),(\d+),(\d+),(\d+)\)", self.buffer):
                    n = [int(x) for x in m.groups()]
                    self.pasv = n[4] * 256 + n[5]
                self.buffer = self.buffer[-4096:]
            if time.time() >= end:
                return True

    def login(self):
        self.send(b"USER bob\r\nPASS secret\r\n")

    def data_action(self):
        rng = self.rng
        r = rng.random()
        self.history.append(b"data action %.3f" % r)
        try:
            if r < 0.4 and self.pasv:
                d = socket.create_connection(("127.0.0.1", self.pasv), timeout=2)
                d.settimeout(0.05)
                self.data.append(d)
                self.pasv = None
            elif r < 0.55:
                lst = socket.socket()
                lst.bind(("127.0.0.1", 0))
                lst.listen(1)
                lst.settimeout(0.05)
                self.listeners.append(lst)
                p = lst.getsockname()[1]
                self.send(b"PORT 127,0,0,1,%d,%d\r\n" % (p // 256, p % 256))
            elif r < 0.65 and self.listeners:
                lst = self.listeners.pop(rng.randrange(len(self.listeners)))
                try:
                    d, _ = lst.accept()
                    d.settimeout(0.05)
                    self.data.append(d)
                except OSError:
                    pass
                lst.close()
            elif r < 0.8 and self.data:
                d = self.rng.choice(self.data)
                what = rng.random()
                if what < 0.4:
                    d.sendall(rand_bytes(rng, rng.randrange(0, 70000)))
                elif what < 0.5:
                    # A flood on a data connection, with or without an upload.
                    d.sendall(b"f" * rng.randrange(1 << 20, 8 << 20))
                else:
                    try:
                        d.recv(1 << 20)
                    except OSError:
                        pass
            elif self.data:
                self.drop(self.data.pop(rng.randrange(len(self.data))))
        except OSError:
            pass

    def random_line(self):
        rng = self.rng
        verb = rng.choice(VERBS)
        if rng.random() < 0.1:
            verb = verb.lower()
        arg = rand_argument(rng, self.base)
        line = verb + (b" " + arg if arg or rng.random() < 0.5 else b"")
        r = rng.random()
        if r < 0.03:
            line += b"\n"          # a bare LF
        elif r < 0.06:
            line += b"\r"          # a bare CR
        elif r < 0.08:
            line = line + b"\x00" + rand_bytes(rng, 5)
        elif r < 0.09:
            line = b"y" * rng.choice([8191, 8192, 8193, 20000, 70000])
        return line + b"\r\n"

    def session(self, steps):
        rng = self.rng
        if rng.random() < 0.9:
            self.login()
        for _ in range(steps):
            r = rng.random()
            if r < 0.6:
                self.send(b"".join(self.random_line() for _ in range(rng.choice([1, 1, 1, 2, 5]))))
            elif r < 0.85:
                self.data_action()
            elif r < 0.88:
                self.send(b"QUIT\r\n" + self.random_line())
                return "quit"
            elif r < 0.9:
                # An abrupt close in the middle of a command line.
                self.send(self.random_line()[:-1][: rng.randrange(1, 10)])
                return "abrupt"
            if not self.drain(rng.choice([0, 0.01, 0.05])):
                return "closed"
        return "done"

    def drop(self, d):
        """Closes a data connection, in order or (half the time) with a reset."""
        if self.rng.random() < 0.5:
            d.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, b"\x01\x00\x00\x00\x00\x00\x00\x00")
        d.close()

    def release_data(self):
        """Lets go of every data connection and of every listener a PORT
        named (what waits in one is reset)."""
        for d in self.data:
            try:
                self.drop(d)
            except OSError:
                pass
        for listener in self.listeners:
            listener.close()
        self.data, self.listeners = [], []

    def check_answers(self):
        """The session must still answer, unless the client broke it off."""
        # Every command sent behind a transfer (a download, an upload or a
        # listing, also one still waiting for its data connection) waits for
        # the transfer's final reply, QUIT and SYST alike; only ABOR is
        # answered at once. A transfer may wait for this client for ever: an
        # upload for the end of its data, one whose PORT connection sits
        # unaccepted in a listener here. Once the client lets go of its side,
        # every transfer ends (226, 426 or 425) and the lines behind it are
        # answered in turn; silence then is a fault.
        self.release_data()
        # A random USER may have logged the session out.
        self.sock.sendall(b"USER bob\r\nPASS secret\r\nSYST\r\n")
        end = time.time() + ANSWER_WAIT
        got = b""
        while time.time() < end:
            try:
                chunk = self.sock.recv(65536)
            except socket.timeout:
                continue
            except OSError:
                return
            if chunk == b"":
                return  # the session closed (QUIT, a time-out): fine
            # Pipelined data commands may each wait for their data
            # connection in turn: a session that answers is not stuck.
            end = time.time() + ANSWER_WAIT
            got = (got + chunk)[-65536:]
            if b"215 UNIX Type: L8" in got:
                return
        raise Failure("a session left SYST unanswered for %.0f s; it did:\n%s\nlast replies: %r"
                      % (ANSWER_WAIT, b"\n".join(self.history[-40:]).decode(errors="replace"), got[-500:]))

    def close(self):
        for s in self.data + self.listeners + [self.sock]:
            try:
                s.close()
            except OSError:
                pass


def worker(port, seed, base, deadline, failures, counters, lock):
    rng = random.Random(seed)
    while time.time() < deadline and not failures:
        try:
            c = Client(port, rng, base, None)
        except OSError as e:
            failures.append("connect failed: %s" % e)
            return
        outcome = "error"
        try:
            outcome = c.session(rng.randrange(5, 80))
            if outcome == "done" and rng.random() < 0.3:
                c.check_answers()
        except Failure as e:
            failures.append(str(e))
        except OSError:
            pass
        finally:
            c.close()
        with lock:
            counters[outcome] = counters.get(outcome, 0) + 1


def probe(port):
    """A fresh client must be greeted and served within a few seconds."""
    s = socket.create_connection(("127.0.0.1", port), timeout=20)
    f = s.makefile("rb")
    try:
        if not f.readline().startswith(b"220"):
            raise Failure("no greeting")
        s.sendall(b"USER bob\r\nPASS secret\r\nPWD\r\nQUIT\r\n")
        lines = [f.readline() for _ in range(4)]
        if not lines[3].startswith(b"221"):
            raise Failure("probe got %r" % lines)
    finally:
        s.close()


def rss_mb(pid):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("VmRSS"):
                return int(line.split()[1]) // 1024
    return 0


def parse_arguments():
    """The host and the run's shape, positional as ever; -h/--help prints the usage."""
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0],
                                     epilog=__doc__.split("\n\n", 2)[2],
                                     formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("host", help="the test host to run (orvane_testhost)")
    parser.add_argument("seconds", nargs="?", type=float, default=120, help="how long to run (default 120)")
    parser.add_argument("clients", nargs="?", type=int, default=6, help="clients at once (default 6)")
    parser.add_argument("seed", nargs="?", type=int, default=None,
                        help="seed of the random choices (default: the current time)")
    return parser.parse_args()


def main():
    arguments = parse_arguments()
    host = arguments.host
    seconds = arguments.seconds
    clients = arguments.clients
    seed = arguments.seed if arguments.seed is not None else int(time.time())
    base = tempfile.mkdtemp(prefix="orvane-fuzz-")
    root = os.path.join(base, "root")
    os.makedirs(os.path.join(root, "sub", "deeper"))
    os.makedirs(os.path.join(base, "sibling"))
    for path, text in [(os.path.join(root, "file.txt"), b"inside\n"), (os.path.join(root, "sub", "a"), b"a" * 5000),
                       (os.path.join(base, "canary.txt"), b"do not touch\n"),
                       (os.path.join(base, "sibling", "s.txt"), b"sibling\n")]:
        with open(path, "wb") as f:
            f.write(text)
    os.symlink(os.path.join(root, "sub"), os.path.join(root, "link"))
    before = snapshot(base, root)
    host_dir = os.path.dirname(os.path.abspath(host))
    host_dir_before = sorted(os.listdir(host_dir))

    env = dict(os.environ, ASAN_OPTIONS="detect_leaks=0:halt_on_error=1",
               UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1")
    stderr_path = os.path.join(base, "host-stderr.txt")
    stderr = open(stderr_path, "wb")
    proc = subprocess.Popen([host, "0", "bob", "secret", root], stdout=subprocess.PIPE, stderr=stderr, env=env)
    first = proc.stdout.readline().split()
    if len(first) != 2 or first[0] != b"PORT":
        print("the host did not start: %r" % first)
        return 2
    port = int(first[1])
    threading.Thread(target=lambda: [None for _ in iter(proc.stdout.readline, b"")], daemon=True).start()

    print("seed %d, %d clients, %.0f s, root %s" % (seed, clients, seconds, root))
    failures = []
    counters = {}
    lock = threading.Lock()
    deadline = time.time() + seconds
    threads = [threading.Thread(target=worker, args=(port, seed * 100 + i, base, deadline, failures, counters, lock),
                                daemon=True) for i in range(clients)]
    for t in threads:
        t.start()
    peak = 0
    while any(t.is_alive() for t in threads):
        time.sleep(2)
        if proc.poll() is not None:
            failures.append("the host exited with %s" % proc.returncode)
            break
        peak = max(peak, rss_mb(proc.pid))
        if peak > RSS_LIMIT_MB:
            failures.append("the host grew to %d MiB" % peak)
            break
        try:
            probe(port)
        except (OSError, Failure) as e:
            failures.append("a fresh client was not served: %s" % e)
            break
    for t in threads:
        t.join(300)
        if t.is_alive():
            failures.append("a client did not finish")

    if proc.poll() is None:
        proc.terminate()
        proc.wait(10)
    stderr.close()
    with open(stderr_path, "rb") as f:
        report = f.read()
    if b"Sanitizer" in report or b"runtime error" in report:
        failures.append("sanitizer report:\n" + report.decode(errors="replace")[-6000:])
    after = snapshot(base, root)
    after.pop(stderr_path, None)
    if after != before:
        changed = sorted(set(before.items()) ^ set(after.items()))
        failures.append("items next to the root changed: %r" % changed[:20])
    if sorted(os.listdir(host_dir)) != host_dir_before:
        failures.append("the host's own folder changed")

    print("sessions:", dict(sorted(counters.items())), "peak RSS %d MiB" % peak)
    if failures:
        for f in failures:
            print("FAILURE:", f)
        print("kept for inspection:", base)
        return 1
    shutil.rmtree(base)
    print("no failure")
    return 0


if __name__ == "__main__":
    sys.exit(main())
