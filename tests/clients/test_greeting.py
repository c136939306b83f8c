"""Python's ftplib connects to the test host and reads the exact greeting."""

import ftplib
import subprocess
import sys
import tempfile
import unittest

HOST = sys.argv.pop(1) if len(sys.argv) > 1 else "orvane_testhost"


class Greeting(unittest.TestCase):
    def setUp(self):
        self.root = tempfile.TemporaryDirectory()
        self.host = subprocess.Popen([HOST, "0", "user", "pass", self.root.name],
                                     stdout=subprocess.PIPE, text=True)
        first = self.host.stdout.readline().split()
        self.assertEqual(first[0], "PORT", first)
        self.port = int(first[1])

    def tearDown(self):
        self.host.terminate()
        self.host.wait(timeout=10)
        self.host.stdout.close()
        self.root.cleanup()

    def test_greeting_login_quit(self):
        ftp = ftplib.FTP()
        welcome = ftp.connect("127.0.0.1", self.port, timeout=10)
        self.assertEqual(welcome, "220 Welcome to Tevrin!")
        self.assertEqual(ftp.login("user", "pass"), "230 User logged in successfully, proceed.")
        self.assertEqual(ftp.sendcmd("SYST"), "215 UNIX Type: L8")
        self.assertEqual(ftp.quit(), "221 Goodbye.")

        log = [self.host.stdout.readline().rstrip("\n") for _ in range(2)]
        self.assertRegex(log[0], r"^Remote host connected from 127\.0\.0\.1 on port %d$" % self.port)
        self.assertEqual(log[1], "220 Welcome to Tevrin!")


if __name__ == "__main__":
    unittest.main()
