"""At the host's limit on open descriptors the server neither spins nor
dies: downloads held open by clients that do not read, a crowd that comes
behind them, and the server still costs next to no CPU, tells every newcomer
220 or 421 (or closes), and serves again once the downloads end."""

import os
import socket
import sys
import tempfile
import time
import unittest

from host_support import cpu_seconds, read_to_end, start_host, stop_host

HOST = sys.argv.pop(1) if len(sys.argv) > 1 else "orvane_testhost"

# Low enough that a few downloads and a small crowd reach it, high enough for
# the reserve the listener keeps and a few sessions beside it.
LIMIT = 120
# A download holds five descriptors: this many would fill the whole table.
HELD = LIMIT // 5
CROWD = 5
BUSY = b"421 The service is not available at this time; this session will now end. Goodbye."
# Longer than the host's longest wait in line, with room for a slow machine.
PATIENCE = 60
# A greeting or a 421 comes at once; a client left in the system's queue gets
# neither.
GREETING_PATIENCE = 15


def first_line(sock):
    received = b""
    while b"\r\n" not in received:
        chunk = sock.recv(4096)
        if not chunk:
            break
        received += chunk
    return received.split(b"\r\n")[0]


class Session:
    def __init__(self, port):
        self.sock = socket.create_connection(("127.0.0.1", port), timeout=GREETING_PATIENCE)
        self.file = self.sock.makefile("rb")
        self.greeting = self.file.readline().rstrip(b"\r\n")
        self.sock.settimeout(PATIENCE)

    def command(self, line):
        self.sock.sendall(line.encode() + b"\r\n")
        return self.file.readline().rstrip(b"\r\n").decode()

    def close(self):
        self.file.close()
        self.sock.close()


def data_port(reply):
    numbers = reply[reply.index("(") + 1:reply.index(")")].split(",")
    return int(numbers[4]) * 256 + int(numbers[5])


class DescriptorLimit(unittest.TestCase):
    def setUp(self):
        self.root = tempfile.TemporaryDirectory()
        self.content = os.urandom(16 << 20)
        with open(os.path.join(self.root.name, "big.bin"), "wb") as f:
            f.write(self.content)
        with open(os.path.join(self.root.name, "small.bin"), "wb") as f:
            f.write(b"small")
        self.host, self.port, self.log = start_host(HOST, self.root.name, descriptor_limit=LIMIT)
        self.open = []

    def tearDown(self):
        for s in self.open:
            s.close()
        stop_host(self.host)
        self.root.cleanup()

    def hold_download(self):
        """A download whose receiver does not read: the session holds its
        control and data connections, their duplicates and the file. False
        when the host turned the client away."""
        session = Session(self.port)
        self.open.append(session)
        if session.greeting == BUSY:
            return False
        self.assertEqual(session.greeting, b"220 Welcome to Tevrin!")
        self.assertTrue(session.command("USER bob").startswith("331"))
        self.assertTrue(session.command("PASS secret").startswith("230"))
        reply = session.command("PASV")
        self.assertTrue(reply.startswith("227"), reply)
        data = socket.socket()
        data.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
        data.connect(("127.0.0.1", data_port(reply)))
        self.open.append(data)
        self.assertTrue(session.command("RETR big.bin").startswith("150"))
        return True

    def test_a_crowd_at_the_limit_is_answered_without_spinning(self):
        held = 0
        while held < HELD and self.hold_download():
            held += 1
        # The host turns a client away before its table is full, and still
        # serves some under a limit this low.
        self.assertLess(held, HELD, "the host let the clients take every descriptor")
        self.assertGreater(held, 0, "the host served no download at all under its limit")
        crowd = [socket.create_connection(("127.0.0.1", self.port), timeout=PATIENCE) for _ in range(CROWD)]
        self.open.extend(crowd)

        # A behaviour check, not a benchmark: a host that spins on a failing
        # accept uses a whole core; one that waits uses next to nothing.
        before = cpu_seconds(self.host)
        time.sleep(3)
        self.assertLess(cpu_seconds(self.host) - before, 1.0, "the host spins while descriptors are short")

        # Every newcomer hears something: a greeting, a 421 at once or after
        # its wait in line, or the end of the connection.
        for sock in crowd:
            line = first_line(sock)
            self.assertIn(line, (b"220 Welcome to Tevrin!", BUSY, b""))

        for s in self.open:
            s.close()
        self.open = []
        self.assertIsNone(self.host.poll(), "the host ended")

        # The downloads' descriptors are free again: a newcomer is served.
        deadline = time.monotonic() + PATIENCE
        while True:
            session = Session(self.port)
            self.open.append(session)
            if session.greeting != BUSY or time.monotonic() > deadline:
                break
            session.close()
            time.sleep(0.2)
        self.assertEqual(session.greeting, b"220 Welcome to Tevrin!")
        self.assertTrue(session.command("USER bob").startswith("331"))
        self.assertTrue(session.command("PASS secret").startswith("230"))
        reply = session.command("PASV")
        data = socket.create_connection(("127.0.0.1", data_port(reply)), timeout=PATIENCE)
        self.assertTrue(session.command("RETR small.bin").startswith("150"))
        received = read_to_end(data)
        data.close()
        self.assertEqual(received, b"small")
        self.assertTrue(session.command("QUIT").startswith(("226", "221")))


if __name__ == "__main__":
    unittest.main()
