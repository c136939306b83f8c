"""Python's ftplib downloads, uploads, appends, resumes and uses STOU in
passive and active mode; every file is compared byte for byte."""

import ftplib
import io
import os

import transfers_support as support


class FtplibTransfers(support.HostTestCase):

    def connect(self, passive):
        ftp = ftplib.FTP()
        ftp.connect("127.0.0.1", self.port, timeout=30)
        ftp.login(support.USER, support.PASSWORD)
        ftp.set_pasv(passive)
        return ftp

    def modes(self):
        for passive in (True, False):
            with self.subTest(passive=passive):
                ftp = self.connect(passive)
                try:
                    yield passive, ftp
                finally:
                    ftp.quit()

    def test_download_and_upload(self):
        for passive, ftp in self.modes():
            name = "round-%s.bin" % passive
            digest = support.random_file(self.at_local(name), 5 * 1024 * 1024 + 7)
            with open(self.at_local(name), "rb") as f:
                self.assertTrue(ftp.storbinary("STOR " + name, f).startswith("226 Upload complete"))
            self.assertEqual(support.sha256_of(self.at_root(name)), digest)
            received = io.BytesIO()
            self.assertEqual(ftp.retrbinary("RETR " + name, received.write),
                             "226 The service has closed the data connection.")
            with open(self.at_root(name), "rb") as f:
                self.assertEqual(received.getvalue(), f.read())

    def test_resumed_download_and_append(self):
        for passive, ftp in self.modes():
            name = "resume-%s.bin" % passive
            support.random_file(self.at_root(name), 1000003)
            with open(self.at_root(name), "rb") as f:
                whole = f.read()
            received = io.BytesIO()
            ftp.retrbinary("RETR " + name, received.write, rest=400000)
            self.assertEqual(received.getvalue(), whole[400000:])
            # The offset was used up: the next download is whole again.
            received = io.BytesIO()
            ftp.retrbinary("RETR " + name, received.write)
            self.assertEqual(received.getvalue(), whole)

            ftp.storbinary("APPE " + name, io.BytesIO(b"tail"))
            ftp.storbinary("APPE " + name, io.BytesIO(b"XY"), rest=2)
            with open(self.at_root(name), "rb") as f:
                self.assertEqual(f.read(), whole[:2] + b"XY" + whole[4:] + b"tail")

    def test_large_download_from_an_offset(self):
        # Many times what the connection's buffers hold, resumed at an odd
        # offset: the bytes from there to the end, exactly.
        name = "large.bin"
        support.random_file(self.at_root(name), (24 << 20) + 5)
        with open(self.at_root(name), "rb") as f:
            whole = f.read()
        for passive, ftp in self.modes():
            for offset in (0, (5 << 20) + 3):
                received = io.BytesIO()
                self.assertEqual(ftp.retrbinary("RETR " + name, received.write, rest=offset),
                                 "226 The service has closed the data connection.")
                self.assertTrue(received.getvalue() == whole[offset:], (passive, offset))

    def test_file_the_system_cannot_copy(self):
        # The host's own status file cannot be copied by the system straight
        # to a connection; the server reads and sends it itself instead.
        os.symlink("/proc/self/status", self.at_root("status.txt"))
        for passive, ftp in self.modes():
            received = io.BytesIO()
            self.assertEqual(ftp.retrbinary("RETR status.txt", received.write),
                             "226 The service has closed the data connection.")
            text = received.getvalue().decode()
            self.assertTrue(text.startswith("Name:"), text[:80])
            self.assertIn("\nPid:\t%d\n" % self.host.pid, text)
        os.remove(self.at_root("status.txt"))

    def test_small_files_one_after_another(self):
        # Many small files on one connection, as a mirroring client sends
        # them: each transfer gets its own data connection and exactly its
        # replies, in order, and the bytes arrive whole.
        sizes = [0, 1, 4096, 65537] * 5
        for passive, ftp in self.modes():
            replies = []
            getresp = ftp.getresp
            ftp.getresp = lambda: replies.append(getresp()) or replies[-1]
            setup = "227 Entering Passive Mode (" if passive else "200 "
            accepted = "150 Command acknowledged; about to open the data connection."
            expected = ["200 Command successful.", setup, accepted, "226 Upload complete",
                        "200 Command successful.", setup, accepted,
                        "226 The service has closed the data connection."]
            for i, size in enumerate(sizes):
                name = "small-%s-%d.bin" % (passive, i)
                support.random_file(self.at_local(name), size)
                with open(self.at_local(name), "rb") as f:
                    ftp.storbinary("STOR " + name, f)
                received = io.BytesIO()
                ftp.retrbinary("RETR " + name, received.write)
                with open(self.at_local(name), "rb") as f:
                    self.assertEqual(received.getvalue(), f.read())
                got = replies[len(expected) * i:]
                self.assertEqual(len(got), len(expected), got)
                for reply, start in zip(got, expected):
                    self.assertTrue(reply.startswith(start), (i, got))

    def test_unique_name(self):
        for passive, ftp in self.modes():
            replies = []
            send = ftp.sendcmd
            ftp.sendcmd = lambda line: replies.append(send(line)) or replies[-1]
            conn, _ = ftp.ntransfercmd("STOU")
            conn.sendall(b"unique upload")
            conn.close()
            self.assertEqual(ftp.voidresp(), "226 Upload complete")
            code, name = replies[-1].split(" ", 1)
            self.assertEqual(code, "150")
            # The name is of a new file in the working folder, the root here.
            with open(self.at_root(name), "rb") as f:
                self.assertEqual(f.read(), b"unique upload")

    def test_refusals(self):
        ftp = self.connect(True)
        try:
            # Permanent refusals: a client does not try them again.
            with self.assertRaisesRegex(ftplib.error_perm, "^550 Name not recognized"):
                ftp.retrbinary("RETR missing.bin", lambda _: None)
            support.random_file(self.at_root("taken.bin"), 10)
            with self.assertRaisesRegex(ftplib.error_perm, "^553 Filename taken"):
                ftp.storbinary("STOR taken.bin", io.BytesIO(b"x"))
            self.assertEqual(os.path.getsize(self.at_root("taken.bin")), 10)
            # The session is still in step after the refusals.
            self.assertEqual(ftp.voidcmd("NOOP"), "200 Command successful.")
        finally:
            ftp.quit()


if __name__ == "__main__":
    support.main()
