"""Python's ftplib against the login rules: a client that does not log in in
time hears 421 and is closed; one may always leave with QUIT; a wrong
password does not keep the right one out."""

import ftplib
import sys
import tempfile
import unittest

from host_support import start_host, stop_host

HOST = sys.argv.pop(1) if len(sys.argv) > 1 else "orvane_testhost"

LOGIN_LIMIT_MS = 4000


class LoginLimit(unittest.TestCase):
    def setUp(self):
        self.root = tempfile.TemporaryDirectory()
        # No idle time-out: only the login limit may end a silent client.
        self.host, self.port, self.log = start_host(HOST, self.root.name, settings=(0, LOGIN_LIMIT_MS))

    def tearDown(self):
        stop_host(self.host)
        self.root.cleanup()

    def test_silent_client_is_let_go(self):
        ftp = ftplib.FTP()
        ftp.connect("127.0.0.1", self.port, timeout=30)
        self.assertEqual(ftp.getline(), "421 Login timeout.")
        self.assertEqual(ftp.file.read(), "")
        ftp.close()

    def test_quit_before_login(self):
        ftp = ftplib.FTP()
        ftp.connect("127.0.0.1", self.port, timeout=30)
        self.assertEqual(ftp.quit(), "221 Goodbye.")

    def test_right_password_after_wrong_ones(self):
        ftp = ftplib.FTP()
        ftp.connect("127.0.0.1", self.port, timeout=30)
        with self.assertRaises(ftplib.error_perm):
            ftp.login("bob", "wrong")
        self.assertTrue(ftp.login("bob", "secret").startswith("230"))
        # Logged in: the limit no longer applies.
        self.assertEqual(ftp.voidcmd("NOOP"), "200 Command successful.")
        ftp.quit()


if __name__ == "__main__":
    unittest.main()
