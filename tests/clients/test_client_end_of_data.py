"""Clients that send their whole script and then end their data (shut down
their sending side, as `printf ... | nc -N` does) before they read a reply,
against the test host with raw sockets: every command is answered in order
and does its work, a download still arrives whole before its 226, and then
the server closes. So does a client that sends more lines behind its QUIT:
those are never read, and the close still ends the data after 221 instead of
resetting the connection."""

import hashlib
import os
import socket
import time

import transfers_support as support

GREETING = b"220 Welcome to Tevrin!"
LOGGED_IN = [b"331 Username received. Proceed by sending the password.",
             b"230 User logged in successfully, proceed."]


def read_to_end(sock):
    """Everything the server sends until it closes the connection."""
    chunks = []
    while True:
        chunk = sock.recv(1 << 20)
        if not chunk:
            return b"".join(chunks)
        chunks.append(chunk)


class ClientEndOfData(support.HostTestCase):

    def connect(self):
        sock = socket.create_connection(("127.0.0.1", self.port), timeout=30)
        self.addCleanup(sock.close)
        return sock

    def login_script(self):
        return "USER %s\r\nPASS %s\r\n" % (support.USER, support.PASSWORD)

    def test_pipelined_script(self):
        for run in range(3):
            with self.subTest(run=run):
                folder = "hc_dir%d" % run
                sock = self.connect()
                script = self.login_script() + "PWD\r\nSYST\r\nNOOP\r\nMKD %s\r\nQUIT\r\n" % folder
                sock.sendall(script.encode())
                sock.shutdown(socket.SHUT_WR)
                replies = read_to_end(sock).split(b"\r\n")
                self.assertEqual(replies, [GREETING] + LOGGED_IN + [
                    b'257 "/"', b"215 UNIX Type: L8", b"200 Command successful.",
                    b"257 The directory was created.", b"221 Goodbye.", b""])
                self.assertTrue(os.path.isdir(self.at_root(folder)))

    def test_lines_behind_quit(self):
        for run in range(10):
            with self.subTest(run=run):
                sock = self.connect()
                sock.sendall(self.login_script().encode())
                replies = b""
                while replies.count(b"\r\n") < 3:
                    replies += sock.recv(4096)
                # The lines behind QUIT come with it, more than the session
                # takes in at once (32 KiB), so that some still sit unread
                # on the server's side when it closes; the client reads only
                # after that. (Lines that arrived only after the close would
                # be reset by the system whatever the server does.)
                sock.sendall(b"QUIT\r\n" + b"NOOP\r\n" * 8000)
                time.sleep(0.2)
                replies = (replies + read_to_end(sock)).split(b"\r\n")
                self.assertEqual(replies, [GREETING] + LOGGED_IN + [b"221 Goodbye.", b""])

    def test_download_then_end_of_data(self):
        # The whole script goes at once: PASV and RETR are handled after the
        # end of the data, and the data connection still has to come from
        # the client's own address.
        digest = support.random_file(self.at_root("big.bin"), 24 * 1024 * 1024 + 5)
        sock = self.connect()
        sock.sendall((self.login_script() + "PASV\r\nRETR big.bin\r\n").encode())
        sock.shutdown(socket.SHUT_WR)
        replies = b""
        while replies.count(b"\r\n") < 4:
            replies += sock.recv(4096)
        pasv = replies.split(b"\r\n")[3].decode()
        self.assertTrue(pasv.startswith("227 "), pasv)
        numbers = pasv[pasv.index("(") + 1:pasv.index(")")].split(",")
        address = ("127.0.0.1", int(numbers[4]) * 256 + int(numbers[5]))
        thief = socket.create_connection(address, timeout=30, source_address=("127.0.0.2", 0))
        try:
            self.assertEqual(thief.recv(1), b"")
        except ConnectionResetError:
            pass
        thief.close()
        data = socket.create_connection(address, timeout=30)
        self.addCleanup(data.close)
        self.assertEqual(hashlib.sha256(read_to_end(data)).hexdigest(), digest)
        rest = (replies + read_to_end(sock)).split(b"\r\n")[4:]
        self.assertEqual(rest, [b"150 Command acknowledged; about to open the data connection.",
                                b"226 The service has closed the data connection.", b""])


if __name__ == "__main__":
    support.main()
