"""Python's ftplib connects to the test host and reads the exact greeting."""

import ftplib
import sys
import tempfile
import time
import unittest

from host_support import start_host, stop_host

HOST = sys.argv.pop(1) if len(sys.argv) > 1 else "orvane_testhost"


def wait_for(condition, seconds=10):
    end = time.monotonic() + seconds
    while time.monotonic() < end:
        if condition():
            return True
        time.sleep(0.02)
    return condition()


class Greeting(unittest.TestCase):
    def setUp(self):
        self.root = tempfile.TemporaryDirectory()
        self.host, self.port, self.log = start_host(HOST, self.root.name, "user", "pass")

    def tearDown(self):
        stop_host(self.host)
        self.root.cleanup()

    def test_greeting_login_quit(self):
        ftp = ftplib.FTP()
        welcome = ftp.connect("127.0.0.1", self.port, timeout=10)
        self.assertEqual(welcome, "220 Welcome to Tevrin!")
        self.assertEqual(ftp.login("user", "pass"), "230 User logged in successfully, proceed.")
        self.assertEqual(ftp.sendcmd("SYST"), "215 UNIX Type: L8")
        self.assertEqual(ftp.quit(), "221 Goodbye.")

        self.assertTrue(wait_for(lambda: len(self.log) >= 2))
        log = [line.rstrip("\n") for line in self.log[:2]]
        self.assertRegex(log[0], r"^Remote host connected from 127\.0\.0\.1 on port %d$" % self.port)
        self.assertEqual(log[1], "220 Welcome to Tevrin!")


if __name__ == "__main__":
    unittest.main()
