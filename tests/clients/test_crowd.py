"""A crowd of clients that connect at once is served in turn, or told 421
and closed; nobody is left hanging without a word. Sessions that come and go
one after another leave nothing behind."""

import os
import selectors
import socket
import sys
import tempfile
import time
import unittest

from host_support import read_to_end, start_host, stop_host

HOST = sys.argv.pop(1) if len(sys.argv) > 1 else "orvane_testhost"

CROWD = 300
SESSIONS = 25
# Each closed connection used to keep a timer and its socket for two minutes:
# about 2.6 MiB per 5,000 sessions.
CHURN = 10000
CHURN_GROWTH_KIB = 2048
# Longer than the host's longest wait in line, with room for a slow machine.
PATIENCE = 60


def crowd_first_lines(port, leave_when_greeted):
    """Connects CROWD clients at once and collects each one's first line
    (b"" when it was closed without one, None when nothing came in time).
    Greeted clients leave at once (QUIT) or stay connected."""
    sel = selectors.DefaultSelector()
    clients = []
    for i in range(CROWD):
        s = socket.socket()
        s.setblocking(False)
        s.connect_ex(("127.0.0.1", port))
        clients.append(s)
        sel.register(s, selectors.EVENT_READ, i)
    received = [b""] * CROWD
    first = [None] * CROWD
    end = time.monotonic() + PATIENCE
    while any(f is None for f in first) and time.monotonic() < end:
        for key, _ in sel.select(timeout=1):
            i = key.data
            try:
                chunk = key.fileobj.recv(4096)
            except (ConnectionResetError, BlockingIOError):
                chunk = b""
            received[i] += chunk
            if b"\r\n" in received[i] or not chunk:
                first[i] = received[i].split(b"\r\n")[0]
                sel.unregister(key.fileobj)
                if first[i].startswith(b"220") and leave_when_greeted:
                    key.fileobj.setblocking(True)
                    key.fileobj.sendall(b"QUIT\r\n")
                    key.fileobj.close()
    return first, clients


def resident_kib(proc):
    with open("/proc/%d/status" % proc.pid) as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    raise AssertionError("no VmRSS")


def sanitized(proc):
    """A sanitizer keeps freed memory aside for a while: its host grows."""
    with open("/proc/%d/maps" % proc.pid) as f:
        return "libasan" in f.read()


def login_and_quit(port):
    """One short visit; the 221 must arrive, although the server lets go of
    the connection as soon as its reply has gone to the system."""
    with socket.create_connection(("127.0.0.1", port), timeout=PATIENCE) as s:
        s.sendall(b"USER bob\r\nPASS secret\r\nQUIT\r\n")
        received = read_to_end(s)
    lines = received.split(b"\r\n")
    assert lines[0].startswith(b"220") and lines[3].startswith(b"221"), received


class Crowd(unittest.TestCase):
    def setUp(self):
        self.root = tempfile.TemporaryDirectory()
        self.host, self.port, self.log = start_host(HOST, self.root.name)

    def tearDown(self):
        stop_host(self.host)
        self.root.cleanup()

    def test_short_visits_are_all_greeted_in_turn(self):
        first, clients = crowd_first_lines(self.port, leave_when_greeted=True)
        self.assertEqual(first.count(b"220 Welcome to Tevrin!"), CROWD, set(first))
        for s in clients:
            s.close()

    def test_sessions_that_come_and_go_leave_nothing_behind(self):
        for _ in range(500):  # the pool and the allocator settle first
            login_and_quit(self.port)
        before = resident_kib(self.host)
        fds_before = len(os.listdir("/proc/%d/fd" % self.host.pid))
        for _ in range(CHURN):
            login_and_quit(self.port)
        self.assertLessEqual(len(os.listdir("/proc/%d/fd" % self.host.pid)), fds_before)
        if not sanitized(self.host):
            grown = resident_kib(self.host) - before
            self.assertLess(grown, CHURN_GROWTH_KIB, "the host grew %d KiB over %d sessions" % (grown, CHURN))

    def test_who_cannot_be_served_soon_hears_421(self):
        first, clients = crowd_first_lines(self.port, leave_when_greeted=False)
        self.assertEqual(first.count(None), 0, "clients left hanging")
        busy = b"421 The service is not available at this time; this session will now end. Goodbye."
        self.assertEqual(first.count(b"220 Welcome to Tevrin!"), SESSIONS)
        self.assertEqual(first.count(busy), CROWD - SESSIONS, set(first))
        for line, s in zip(first, clients):
            if line == busy:
                # ... and closed.
                s.setblocking(True)
                s.settimeout(PATIENCE)
                while s.recv(4096):
                    pass
        for s in clients:
            s.close()


if __name__ == "__main__":
    unittest.main()
