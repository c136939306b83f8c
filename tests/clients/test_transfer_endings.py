"""How transfers end under abuse, against the test host with raw sockets:
abandoned downloads free their memory and files, two sessions never write
one file at once, a reset upload is not reported complete, a refused data
command leaves no data connection behind, a full disk says why, and a file
whose read would block stops no session, nor does the host's limit on file
size."""

import os
import socket
import struct
import subprocess
import time

import transfers_support as support
from host_support import start_host, stop_host

ABORTED = "426 The data connection has been closed and the transfer has been aborted."
BUSY = "450 Requested file action not taken."


class Control:
    """A control connection that reads one reply line at a time."""

    def __init__(self, port):
        self.port = port
        self.sock = socket.create_connection(("127.0.0.1", port), timeout=15)
        self.buffer = b""
        assert self.reply().startswith("220 ")
        assert self.command("USER " + support.USER).startswith("331")
        assert self.command("PASS " + support.PASSWORD).startswith("230")

    def reply(self):
        while b"\r\n" not in self.buffer:
            chunk = self.sock.recv(4096)
            if not chunk:
                return ""
            self.buffer += chunk
        line, self.buffer = self.buffer.split(b"\r\n", 1)
        return line.decode("latin-1")

    def command(self, line):
        self.sock.sendall(line.encode("latin-1") + b"\r\n")
        return self.reply()

    def passive(self, receive_buffer=None):
        """PASV and the data connection to the port it names."""
        reply = self.command("PASV")
        assert reply.startswith("227 "), reply
        numbers = reply[reply.index("(") + 1:reply.index(")")].split(",")
        data = socket.socket()
        if receive_buffer:
            data.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, receive_buffer)
        data.settimeout(15)
        data.connect(("127.0.0.1", int(numbers[4]) * 256 + int(numbers[5])))
        return data

    def active(self):
        """PORT to a port of ours; the data connection is what connects to it."""
        listener = socket.socket()
        listener.bind(("127.0.0.1", 0))
        listener.listen(1)
        port = listener.getsockname()[1]
        assert self.command("PORT 127,0,0,1,%d,%d" % (port // 256, port % 256)).startswith("200")
        return listener

    def close(self):
        self.sock.close()


def reset(sock):
    """Closes with SO_LINGER 0: the peer gets a reset, not an orderly end."""
    sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
    sock.close()


def wait_for(condition, seconds=10):
    end = time.monotonic() + seconds
    while not condition():
        if time.monotonic() > end:
            return False
        time.sleep(0.02)
    return True


class TransferEndings(support.HostTestCase):

    @classmethod
    def setUpClass(cls):
        # On a sanitizer build, freed memory held back to catch late uses
        # would count as resident memory of the host: let it be reused.
        options = os.environ.get("ASAN_OPTIONS")
        os.environ["ASAN_OPTIONS"] = (options + ":" if options else "") + "quarantine_size_mb=0"
        try:
            super().setUpClass()
        finally:
            if options is None:
                del os.environ["ASAN_OPTIONS"]
            else:
                os.environ["ASAN_OPTIONS"] = options

    def host_usage(self):
        """Resident memory in KiB and open descriptors of the test host."""
        pid = self.host.pid
        with open("/proc/%d/status" % pid) as f:
            rss = next(int(line.split()[1]) for line in f if line.startswith("VmRSS:"))
        return rss, len(os.listdir("/proc/%d/fd" % pid))

    def test_abandoned_downloads_free_memory_and_files(self):
        # Each download fills the server's send queue towards a client that
        # never reads, then is given up: by a reset of the data connection
        # (the session goes on), or by the client vanishing (a reset; a
        # client that ends its data in order still reads, and its download
        # goes on). A PORT sent meanwhile would wait for the download. What
        # the download held must be freed at once, not when the queue would
        # finally drain.
        with open(self.at_root("big.bin"), "wb") as f:
            f.truncate(64 << 20)
        active = socket.socket()
        active.bind(("127.0.0.1", 0))
        active.listen(1)
        port = active.getsockname()[1]
        port_command = "PORT 127,0,0,1,%d,%d" % (port // 256, port % 256)
        start = None
        abandoned = []
        for cycle in range(50):
            if cycle == 5:
                start = self.host_usage()
            control = Control(self.port)
            data = control.passive(receive_buffer=4096)
            self.assertTrue(control.command("RETR big.bin").startswith("150"))
            # Once bytes arrive the server has filled its queue.
            data.recv(1)
            if cycle % 2:
                reset(data)
                self.assertEqual(control.reply(), ABORTED)
                self.assertTrue(control.command(port_command).startswith("200 "))
                self.assertEqual(control.command("QUIT"), "221 Goodbye.")
                control.close()
            else:
                reset(control.sock)
                abandoned.append(data)
        # The last sessions' closes may still be on their way: wait until
        # their descriptors are given back (or the wait runs out and the
        # check below fails).
        wait_for(lambda: self.host_usage()[1] <= start[1] + 4)
        end = self.host_usage()
        print("host after 5 cycles: %d KiB, %d fds; after 50: %d KiB, %d fds"
              % (start + end))
        self.assertLessEqual(end[1], start[1] + 4, "open descriptors grew")
        self.assertLess(end[0] - start[0], 32 << 10, "resident memory grew")
        active.close()
        for data in abandoned:
            data.close()

    def test_one_writer_per_file(self):
        # While one session writes a file, another session's write to it is
        # refused before any 150; STOR keeps its own refusal of a name that
        # exists. Once the first upload ends, the file is free again. The file
        # is the same file under a new name too: a rename meanwhile does not
        # let a second writer in.
        cases = [("APPE", "APPE", BUSY, False), ("STOR", "APPE", BUSY, False),
                 ("APPE", "STOR", "553 Filename taken.", False), ("APPE", "APPE", BUSY, True)]
        for n, (first, second, refusal, renamed) in enumerate(cases):
            with self.subTest(first=first, second=second, renamed=renamed):
                name = "same%d.bin" % n
                a, b = Control(self.port), Control(self.port)
                data_a, data_b = a.passive(), b.passive()
                self.assertTrue(a.command("%s %s" % (first, name)).startswith("150"))
                data_a.sendall(b"first ")
                if renamed:
                    self.assertTrue(b.command("RNFR " + name).startswith("350"))
                    name = "moved%d.bin" % n
                    self.assertEqual(b.command("RNTO " + name), "250 Rename successful.")
                self.assertEqual(b.command("%s %s" % (second, name)), refusal)
                data_a.close()
                self.assertEqual(a.reply(), "226 Upload complete")
                self.assertEqual(b.command("NOOP"), "200 Command successful.")
                data_b.close()
                data_b = b.passive()
                self.assertTrue(b.command("APPE " + name).startswith("150"))
                data_b.sendall(b"second")
                data_b.close()
                self.assertEqual(b.reply(), "226 Upload complete")
                with open(self.at_root(name), "rb") as f:
                    self.assertEqual(f.read(), b"first second")
                a.close()
                b.close()

    def test_reset_upload_is_not_complete(self):
        # The file keeps what arrived either way; only the peer's orderly end
        # of the data makes the upload complete.
        part = os.urandom(300000)
        for passive in (True, False):
            for ending, reply in (("orderly", "226 Upload complete"), ("reset", ABORTED)):
                with self.subTest(passive=passive, ending=ending):
                    self.upload_ended(passive, ending, part, reply)

    def upload_ended(self, passive, ending, part, reply):
        name = "cut-%s-%s.bin" % (passive, ending)
        control = Control(self.port)
        if passive:
            data = control.passive()
        else:
            listener = control.active()
        self.assertTrue(control.command("STOR " + name).startswith("150"))
        if not passive:
            data, _ = listener.accept()
            listener.close()
        data.sendall(part)
        self.assertTrue(wait_for(lambda: os.path.getsize(self.at_root(name)) == len(part)))
        if ending == "reset":
            reset(data)
        else:
            data.close()
        self.assertEqual(control.reply(), reply)
        self.assertEqual(control.command("NOOP"), "200 Command successful.")
        with open(self.at_root(name), "rb") as f:
            self.assertEqual(f.read(), part)
        control.close()

    def test_refused_data_command_closes_its_connection(self):
        # The data connection was made for the refused command: it ends with
        # the refusal, so the next PASV opens a new one instead of answering
        # that one is already open.
        with open(self.at_root("taken.bin"), "wb") as f:
            f.write(b"0123456789")
        os.makedirs(self.at_root("folder"), exist_ok=True)
        cases = [("RETR missing.bin", "550 Name not recognized."),
                 ("RETR folder", "550 That's a directory."),
                 ("STOR taken.bin", "553 Filename taken."),
                 ("REST 11\r\nAPPE taken.bin",
                  "554 Requested action not taken: invalid REST parameter.")]
        control = Control(self.port)
        for commands, refusal in cases:
            with self.subTest(commands=commands):
                for _ in range(5):
                    data = control.passive()
                    *before, last = commands.split("\r\n")
                    for line in before:
                        control.command(line)
                    self.assertEqual(control.command(last), refusal)
                    self.assertEqual(data.recv(1), b"")
                    data.close()
        self.assertTrue(control.command("PASV").startswith("227 "))
        control.close()
        with open(self.at_root("taken.bin"), "rb") as f:
            self.assertEqual(f.read(), b"0123456789")

    def test_full_disk_gives_the_reason(self):
        full = self.at_root("full")
        os.makedirs(full, exist_ok=True)
        # Room for one file: the folder itself takes the first of two inodes.
        mounted = subprocess.run(["mount", "-t", "tmpfs", "-o", "size=256k,nr_inodes=2", "tmpfs", full],
                                 stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        if mounted.returncode != 0:
            self.skipTest("cannot mount a small tmpfs here (needs root and mount rights)")
        self.addCleanup(subprocess.run, ["umount", "-l", full])
        control = Control(self.port)
        data = control.passive()
        self.assertTrue(control.command("STOR full/big.bin").startswith("150"))
        try:
            data.sendall(os.urandom(1 << 20))
        except OSError:
            pass  # the server gave up the data connection once the disk was full
        self.assertEqual(control.reply(), "451 Error writing file: No space left on device")
        self.assertEqual(control.command("NOOP"), "200 Command successful.")
        data.close()
        # A full disk may pass: what cannot be made there now is 4xx too.
        data = control.passive()
        self.assertEqual(control.command("STOR full/more.bin"), "451 Error creating file: No space left on device")
        data.close()
        self.assertEqual(control.command("MKD full/more"), "451 Error creating directory: No space left on device")
        control.close()

    def test_file_size_limit_ends_only_that_upload(self):
        # A host started under `ulimit -f 1024`: the write that passes the
        # limit fails (the signal it raises would end the whole process), and
        # only that upload ends, keeping what was written.
        limit = 1 << 20
        root = os.path.join(self.temp.name, "limited")
        os.makedirs(root)
        host, port, _ = start_host(self.host_path, root, support.USER, support.PASSWORD, file_size_limit=limit)
        self.addCleanup(stop_host, host)
        other = Control(port)
        control = Control(port)
        data = control.passive()
        self.assertTrue(control.command("STOR big.bin").startswith("150"))
        upload = os.urandom(2 << 20)
        try:
            data.sendall(upload)
        except OSError:
            pass  # the server gave up the data connection at the limit
        self.assertEqual(control.reply(), "550 Error writing file: File too large")
        data.close()
        self.assertIsNone(host.poll())
        with open(os.path.join(root, "big.bin"), "rb") as f:
            self.assertTrue(f.read() == upload[:limit], "the file does not hold the upload's first MiB")
        self.assertEqual(other.command("NOOP"), "200 Command successful.")
        data = control.passive()
        self.assertTrue(control.command("RETR big.bin").startswith("150"))
        received = b""
        while True:
            chunk = data.recv(1 << 16)
            if not chunk:
                break
            received += chunk
        self.assertEqual(control.reply(), "226 The service has closed the data connection.")
        self.assertTrue(received == upload[:limit], "the download differs from what was kept")
        data.close()
        control.close()
        other.close()

    def test_read_that_would_block(self):
        # An operator's link to /proc/kmsg stats as an empty regular file, and
        # a read of it waits for the kernel's next message. The download must
        # fail with the system's reason instead, while the other sessions go
        # on, whether or not the kernel's log held messages: the download
        # reads those first (they are gone from the host's own log reader),
        # and its failure drops what its data connection still held.
        try:
            os.close(os.open("/proc/kmsg", os.O_RDONLY | os.O_NONBLOCK))
        except OSError as e:
            self.skipTest("cannot read /proc/kmsg here (needs root): %s" % e)
        link = self.at_root("kmsg.lnk")
        os.symlink("/proc/kmsg", link)
        self.addCleanup(os.remove, link)
        other = Control(self.port)
        control = Control(self.port)
        data = control.passive()
        self.assertTrue(control.command("RETR kmsg.lnk").startswith("150"))
        self.assertEqual(other.command("NOOP"), "200 Command successful.")
        self.assertEqual(control.reply(), "451 Error reading file: Resource temporarily unavailable")
        received = 0
        try:
            while True:
                chunk = data.recv(65536)
                if not chunk:
                    break
                received += len(chunk)
        except ConnectionResetError:
            pass  # a failed download gives its data connection up
        print("bytes of the kernel's log sent before the read would block: %d" % received)
        self.assertEqual(control.command("NOOP"), "200 Command successful.")
        self.assertEqual(other.command("NOOP"), "200 Command successful.")
        data.close()
        control.close()
        other.close()


if __name__ == "__main__":
    support.main()
