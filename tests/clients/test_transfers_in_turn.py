"""Transfers in turn, against the test host with raw sockets, as scripts
send them: a receiver that ends its sending side on the data connection
still gets every byte; bytes and an end of data sent before STOR are the
upload; commands written behind a transfer are answered after it, in order;
PASV always answers 227; ABOR is still answered at once. Every file is
checked by its bytes, not only by the replies."""

import os
import socket

import transfers_support as support
from test_transfer_endings import ABORTED, Control

DONE = "226 The service has closed the data connection."
UPLOADED = "226 Upload complete"


def receive_all(data):
    received = bytearray()
    while True:
        chunk = data.recv(1 << 20)
        if not chunk:
            break
        received += chunk
    data.close()
    return bytes(received)


def pasv_port(reply):
    assert reply.startswith("227 "), reply
    numbers = reply[reply.index("(") + 1:reply.index(")")].split(",")
    return int(numbers[4]) * 256 + int(numbers[5])


def reset(data):
    data.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, b"\x01\x00\x00\x00\x00\x00\x00\x00")
    data.close()


def connect_data(port):
    data = socket.create_connection(("127.0.0.1", port), timeout=15)
    return data


class TransfersInTurn(support.HostTestCase):

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.big = os.urandom(8 << 20)
        cls.small = os.urandom(100000)
        for name, content in (("big.bin", cls.big), ("small.bin", cls.small)):
            with open(os.path.join(cls.root, name), "wb") as f:
                f.write(content)

    def test_receiver_that_ends_its_sending_side(self):
        # (command, expected data, when the receiver ends its side)
        cases = [("RETR big.bin", self.big, "before"), ("RETR big.bin", self.big, "during"),
                 ("NLST", None, "before"), ("LIST", None, "during")]
        for command, expected, when in cases:
            with self.subTest(command=command, when=when):
                control = Control(self.port)
                data = control.passive(receive_buffer=4096 if when == "during" else None)
                if when == "before":
                    data.shutdown(socket.SHUT_WR)
                self.assertTrue(control.command(command).startswith("1"))
                if when == "during":
                    data.recv(1)  # the transfer is under way
                    data.shutdown(socket.SHUT_WR)
                    received = receive_all(data)
                    if expected is not None:
                        expected = expected[1:]
                else:
                    received = receive_all(data)
                self.assertEqual(control.reply(), DONE)
                if expected is not None:
                    self.assertEqual(received, expected)
                else:
                    self.assertIn(b"small.bin", received)
                self.assertEqual(control.command("QUIT"), "221 Goodbye.")
                control.close()

    def test_receiver_that_ended_its_side_then_goes(self):
        # A receiver that ended its sending side and then resets, or that
        # closed the data connection altogether before RETR, ends the
        # download with 426, and the lines behind it are answered.
        for when in ("reset before", "reset during", "closed before"):
            with self.subTest(when=when):
                control = Control(self.port)
                data = control.passive(receive_buffer=4096)
                if when == "closed before":
                    data.close()
                elif when == "reset before":
                    data.shutdown(socket.SHUT_WR)
                control.sock.sendall(b"RETR big.bin\r\nNOOP\r\n")
                self.assertTrue(control.reply().startswith("150"))
                if when == "reset during":
                    data.recv(1)
                    data.shutdown(socket.SHUT_WR)
                if when != "closed before":
                    received = 0
                    while received < (1 << 20):
                        received += len(data.recv(1 << 16))
                    reset(data)
                self.assertEqual([control.reply(), control.reply()], [ABORTED, "200 Command successful."])
                control.close()

    def test_bytes_and_end_of_data_before_stor(self):
        for verb in ("STOR", "APPE"):
            with self.subTest(verb=verb):
                name = "early-%s.bin" % verb
                control = Control(self.port)
                data = control.passive()
                data.sendall(self.small[:10000])
                data.shutdown(socket.SHUT_WR)
                self.assertTrue(control.command("NOOP").startswith("200"))
                self.assertTrue(control.command("%s %s" % (verb, name)).startswith("150"))
                self.assertEqual(control.reply(), UPLOADED)
                self.assertEqual(receive_all(data), b"")
                with open(self.at_root(name), "rb") as f:
                    self.assertEqual(f.read(), self.small[:10000])
                control.close()

    def test_commands_written_behind_a_transfer_wait_for_it(self):
        control = Control(self.port)
        first, second = socket.socket(), socket.socket()
        for listener in (first, second):
            listener.bind(("127.0.0.1", 0))
            listener.listen(1)
            listener.settimeout(15)
        ports = [listener.getsockname()[1] for listener in (first, second)]
        port_lines = ["PORT 127,0,0,1,%d,%d" % (p // 256, p % 256) for p in ports]
        control.sock.sendall(("%s\r\nRETR big.bin\r\n%s\r\nRETR small.bin\r\nQUIT\r\n"
                              % tuple(port_lines)).encode())
        self.assertTrue(control.reply().startswith("200"))
        self.assertTrue(control.reply().startswith("150"))
        self.assertEqual(receive_all(first.accept()[0]), self.big)
        self.assertEqual(control.reply(), DONE)
        self.assertTrue(control.reply().startswith("200"))
        self.assertTrue(control.reply().startswith("150"))
        self.assertEqual(receive_all(second.accept()[0]), self.small)
        self.assertEqual([control.reply(), control.reply()], [DONE, "221 Goodbye."])
        control.close()

        control = Control(self.port)
        control.sock.sendall(b"PASV\r\nRETR big.bin\r\nPASV\r\nRETR small.bin\r\nQUIT\r\n")
        data = connect_data(pasv_port(control.reply()))
        self.assertTrue(control.reply().startswith("150"))
        self.assertEqual(receive_all(data), self.big)
        self.assertEqual(control.reply(), DONE)
        data = connect_data(pasv_port(control.reply()))
        self.assertTrue(control.reply().startswith("150"))
        self.assertEqual(receive_all(data), self.small)
        self.assertEqual([control.reply(), control.reply()], [DONE, "221 Goodbye."])
        control.close()

        control = Control(self.port)
        data = control.passive()
        control.sock.sendall(b"RETR big.bin\r\nNOOP\r\nPWD\r\n")
        self.assertEqual(receive_all(data), self.big)
        replies = [control.reply() for _ in range(4)]
        self.assertTrue(replies[0].startswith("150"), replies)
        self.assertEqual(replies[1:], [DONE, "200 Command successful.", '257 "/"'])

        data = control.passive()
        control.sock.sendall(b"STOR behind.bin\r\nSIZE behind.bin\r\n")
        self.assertTrue(control.reply().startswith("150"))
        data.sendall(self.small)
        data.close()
        self.assertEqual([control.reply(), control.reply()], [UPLOADED, "213 %d" % len(self.small)])
        control.close()

    def test_pasv_after_a_connected_data_connection(self):
        control = Control(self.port)
        listener = control.active()
        listener.settimeout(15)
        old = listener.accept()[0]
        data = control.passive()
        with self.assertRaises(ConnectionResetError):  # the unused one was given up
            old.recv(1)
        self.assertTrue(control.command("RETR small.bin").startswith("150"))
        self.assertEqual(receive_all(data), self.small)
        self.assertEqual(control.reply(), DONE)
        control.close()

    def test_abort_is_answered_during_a_transfer(self):
        # ABOR does not wait behind the download: its reply comes while the
        # download still runs, and the client's close of the data connection
        # then ends the download with 426.
        control = Control(self.port)
        data = control.passive(receive_buffer=4096)
        self.assertTrue(control.command("RETR big.bin").startswith("150"))
        data.recv(1)
        abort = control.command("\xff\xf4\xff\xf2ABOR")
        self.assertTrue(abort.startswith("500"), abort)
        reset(data)
        self.assertEqual(control.reply(), ABORTED)
        self.assertTrue(control.command("NOOP").startswith("200"))
        control.close()


if __name__ == "__main__":
    support.main()
