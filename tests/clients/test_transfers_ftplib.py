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
            with self.assertRaisesRegex(ftplib.error_temp, "^451 Name not recognized"):
                ftp.retrbinary("RETR missing.bin", lambda _: None)
            support.random_file(self.at_root("taken.bin"), 10)
            with self.assertRaisesRegex(ftplib.error_temp, "^450 Filename taken"):
                ftp.storbinary("STOR taken.bin", io.BytesIO(b"x"))
            self.assertEqual(os.path.getsize(self.at_root("taken.bin")), 10)
            # The session is still in step after the refusals.
            self.assertEqual(ftp.voidcmd("NOOP"), "200 Command successful.")
        finally:
            ftp.quit()


if __name__ == "__main__":
    support.main()
