"""One client's long pipeline of commands does not freeze the other sessions:
another client's NOOP is answered while the pipeline still runs."""

import os
import socket
import sys
import tempfile
import threading
import time
import unittest

from host_support import start_host, stop_host

HOST = sys.argv.pop(1) if len(sys.argv) > 1 else "orvane_testhost"

PIPELINE = 30000


class Client:
    def __init__(self, port):
        self.sock = socket.create_connection(("127.0.0.1", port), timeout=60)
        self.file = self.sock.makefile("rb")
        assert self.reply().startswith(b"220 ")

    def reply(self):
        """The last line of one reply."""
        while True:
            line = self.file.readline()
            if not line:
                raise EOFError("connection closed")
            if len(line) >= 4 and line[:3].isdigit() and line[3:4] == b" ":
                return line.rstrip(b"\r\n")

    def command(self, line):
        self.sock.sendall(line + b"\r\n")
        return self.reply()

    def close(self):
        self.file.close()
        self.sock.close()


class FairTurns(unittest.TestCase):
    def setUp(self):
        self.root = tempfile.TemporaryDirectory()
        os.mkdir(os.path.join(self.root.name, "big"))
        self.host, self.port, self.log = start_host(HOST, self.root.name)

    def tearDown(self):
        stop_host(self.host)
        self.root.cleanup()

    def test_noop_answered_beside_a_pipeline(self):
        busy, other = Client(self.port), Client(self.port)
        for c in (busy, other):
            self.assertTrue(c.command(b"USER bob").startswith(b"331"))
            self.assertTrue(c.command(b"PASS secret").startswith(b"230"))

        ends = [0]
        started = threading.Event()
        end = b"250 End\r\n"

        def read_pipeline():
            # Read as fast as the server sends, so that its wait for unsent
            # replies does not pace the pipeline; keep only what a reply end
            # may straddle.
            tail = b""
            while ends[0] < PIPELINE:
                chunk = busy.sock.recv(1 << 20)
                if not chunk:
                    break
                seen = tail + chunk
                ends[0] += seen.count(end)
                tail = seen[-(len(end) - 1):]
                if ends[0]:
                    started.set()

        reader = threading.Thread(target=read_pipeline)
        reader.start()
        busy.sock.sendall(b"MLST big\r\n" * PIPELINE)
        self.assertTrue(started.wait(60))
        begun = time.monotonic()
        self.assertEqual(other.command(b"NOOP"), b"200 Command successful.")
        latency = time.monotonic() - begun
        reader.join(120)
        self.assertEqual(ends[0], PIPELINE)
        # The host logs every reply as it sends it: the NOOP's came before
        # the pipeline's last. Its log lines are read by a thread of their own.
        waited = time.monotonic()
        while "200 Command successful.\n" not in self.log and time.monotonic() - waited < 30:
            time.sleep(0.05)
        log = [line.rstrip("\n") for line in self.log]
        noop = log.index("200 Command successful.")
        last = len(log) - 1 - log[::-1].index("250 End")
        print("NOOP answered after %.1f ms, %d of %d pipelined replies sent before it"
              % (latency * 1000, log[:noop].count("250 End"), PIPELINE), file=sys.stderr)
        self.assertLess(noop, last)
        busy.close()
        other.close()


if __name__ == "__main__":
    unittest.main()
