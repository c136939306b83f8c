"""Names reach the disk as the client sent them: a "%" is a character of a
name like any other, never the start of an escape. Python's ftplib stores,
lists, sizes, downloads, renames and makes names with "%"; curl and lftp's
mirror upload them under the same names."""

import ftplib
import io
import os
import subprocess

import transfers_support as support

# "%41" would be "A" and "%25" would be "%" if the server decoded escapes.
NAMES = {"x%41y.txt": b"x-41-y\n", "50%25pct.txt": b"fifty\n"}


class NamesAsSent(support.HostTestCase):

    def connect(self):
        ftp = ftplib.FTP()
        ftp.connect("127.0.0.1", self.port, timeout=10)
        ftp.login(support.USER, support.PASSWORD)
        return ftp

    def test_ftplib_round_trip(self):
        os.makedirs(self.at_root("ftplib"))
        ftp = self.connect()
        try:
            ftp.cwd("/ftplib")
            for name, data in NAMES.items():
                ftp.storbinary("STOR " + name, io.BytesIO(data))
            self.assertEqual(sorted(os.listdir(self.at_root("ftplib"))), sorted(NAMES))
            self.assertEqual(sorted(ftp.nlst()), sorted(NAMES))
            for name, data in NAMES.items():
                self.assertEqual(ftp.size(name), len(data))
                got = io.BytesIO()
                ftp.retrbinary("RETR " + name, got.write)
                self.assertEqual(got.getvalue(), data)
            # ftplib's mkd would read a path from the 257 text, which holds none.
            self.assertEqual(ftp.sendcmd("MKD dir%41"), "257 The directory was created.")
            ftp.rename("x%41y.txt", "dir%41/moved%2541.txt")
            ftp.rename("50%25pct.txt", "50%pct.txt")
            self.assertEqual(sorted(os.listdir(self.at_root("ftplib"))), ["50%pct.txt", "dir%41"])
            self.assertEqual(os.listdir(self.at_root("ftplib/dir%41")), ["moved%2541.txt"])
            ftp.cwd("dir%41")
            self.assertEqual(ftp.pwd(), "/ftplib/dir%41")
            self.assertEqual(ftp.size("moved%2541.txt"), len(NAMES["x%41y.txt"]))
        finally:
            ftp.quit()

    def test_curl_and_lftp_uploads(self):
        tree = self.at_local("tree")
        os.makedirs(os.path.join(tree, "sub%20dir"))
        for name, data in NAMES.items():
            for folder in (tree, os.path.join(tree, "sub%20dir")):
                with open(os.path.join(folder, name), "wb") as f:
                    f.write(data)
        # curl names the file after the local one, as it stands.
        os.makedirs(self.at_root("curl"))
        for name in NAMES:
            result = subprocess.run(["curl", "-sS", "-T", os.path.join(tree, name), "ftp://%s:%s@127.0.0.1:%d/curl/"
                                     % (support.USER, support.PASSWORD, self.port)],
                                    capture_output=True, text=True, timeout=60)
            self.assertEqual(result.returncode, 0, result.stderr)
        self.assertEqual(sorted(os.listdir(self.at_root("curl"))), sorted(NAMES))

        result = subprocess.run(["lftp", "-u", "%s,%s" % (support.USER, support.PASSWORD), "-p", str(self.port),
                                 "-e", "set net:max-retries 1; mirror -R %s /lftp; bye" % tree, "127.0.0.1"],
                                capture_output=True, text=True, timeout=120, stdin=subprocess.DEVNULL)
        self.assertEqual(result.returncode, 0, result.stdout + result.stderr)
        for folder in ("lftp", "lftp/sub%20dir"):
            for name, data in NAMES.items():
                with open(self.at_root(os.path.join(folder, name)), "rb") as f:
                    self.assertEqual(f.read(), data)
        self.assertEqual(sorted(os.listdir(self.at_root("lftp"))), sorted(list(NAMES) + ["sub%20dir"]))


if __name__ == "__main__":
    support.main()
