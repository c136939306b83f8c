"""Real clients stop at once on a name that is not there or that is taken,
and never take another folder's listing for the one they asked for: curl,
wget, lftp with its defaults, Python's ftplib, and rclone where it is
installed. Each refused command goes out once. An upload to a name the
server never makes is refused as a name, and a mirror goes on past it."""

import ftplib
import itertools
import os
import shutil
import subprocess
import time
import unittest

import transfers_support as support
from host_support import expect_refused


class Refusals(support.HostTestCase):

    def setUp(self):
        os.makedirs(self.at_root("tree/big"), exist_ok=True)
        with open(self.at_root("tree/big/f.txt"), "wb") as f:
            f.write(b"big\n")
        with open(self.at_root("taken.txt"), "wb") as f:
            f.write(b"taken\n")
        with open(self.at_local("taken.txt"), "wb") as f:
            f.write(b"another\n")
        self.forget_log()

    marks = itertools.count()

    def settle(self):
        """Waits until every line the host logged so far is in the log. The
        host logs commands in the order it handles them, and its log is read
        by a thread of its own: a mark sent last shows when every earlier
        line is in."""
        mark = "SITE mark-%d" % next(self.marks)
        ftp = ftplib.FTP()
        ftp.connect("127.0.0.1", self.port, timeout=10)
        ftp.login(support.USER, support.PASSWORD)
        expect_refused(lambda: ftp.sendcmd(mark), "504")
        ftp.quit()
        waited = time.monotonic()
        while not any(line.startswith(mark) for line in self.log) and time.monotonic() - waited < 30:
            time.sleep(0.02)

    def forget_log(self):
        """Empties the log of every line logged so far, late ones included."""
        self.settle()
        del self.log[:]

    def sent(self, verb):
        """How many command lines with this verb the host has received since
        the log was last emptied."""
        self.settle()
        return sum(1 for line in self.log if line.split(" ", 1)[0].strip() == verb)

    def run_client(self, command, env=None):
        # The time limit only ends a client that would otherwise retry for
        # minutes; a sound run ends long before.
        return subprocess.run(command, capture_output=True, text=True, timeout=120, env=env,
                              stdin=subprocess.DEVNULL)

    def url(self, path):
        return "ftp://%s:%s@127.0.0.1:%d/%s" % (support.USER, support.PASSWORD, self.port, path)

    def test_curl(self):
        # Without CWD (as curl goes with --ftp-method nocwd) the listing of a
        # missing folder is the refused command itself.
        listing = self.run_client(["curl", "-sS", "--ftp-method", "nocwd", self.url("no/such/dir/")])
        self.assertNotEqual(listing.returncode, 0)
        self.assertEqual(listing.stdout, "")
        self.assertEqual(self.sent("LIST"), 1)
        fetched = self.run_client(["curl", "-sS", "-o", self.at_local("missing.txt"), self.url("missing.txt")])
        self.assertNotEqual(fetched.returncode, 0)
        stored = self.run_client(["curl", "-sS", "-T", self.at_local("taken.txt"), self.url("")])
        self.assertNotEqual(stored.returncode, 0)
        with open(self.at_root("taken.txt"), "rb") as f:
            self.assertEqual(f.read(), b"taken\n")
        unmade = self.run_client(["curl", "-sS", "-T", self.at_local("taken.txt"), self.url("tree/a%5Cb.txt")])
        self.assertIn("553", unmade.stderr)
        self.assertEqual(os.listdir(self.at_root("tree")), ["big"])

    @unittest.skipUnless(shutil.which("wget"), "wget is not installed")
    def test_wget(self):
        result = self.run_client(["wget", "-q", "-O", self.at_local("missing.wget"), self.url("missing.txt")])
        self.assertNotEqual(result.returncode, 0)
        self.assertEqual(self.sent("RETR"), 1)

    def lftp(self, command):
        return self.run_client(["lftp", "-u", "%s,%s" % (support.USER, support.PASSWORD), "-p", str(self.port),
                                "-e", command + "; bye", "127.0.0.1"])

    def test_lftp(self):
        for command, verb in [("get missing.txt -o %s" % self.at_local("missing.lftp"), "RETR"),
                              ("put %s -o taken.txt" % self.at_local("taken.txt"), "STOR"),
                              ("rmdir tree", "RMD"),
                              ("mv taken.txt tree/big/f.txt", "RNTO"),
                              ("mv taken.txt /no/such/taken.txt", "RNTO"),
                              ("ls /no/such", "LIST")]:
            with self.subTest(command=command):
                self.forget_log()
                result = self.lftp(command)
                self.assertNotEqual(result.returncode, 0, result.stdout)
                self.assertEqual(self.sent(verb), 1, "".join(self.log))
        # ls -la sends its options before the path.
        listed = self.lftp("ls -la /tree")
        self.assertEqual(listed.returncode, 0, listed.stderr)
        self.assertEqual([line.split("\t")[-1] for line in listed.stdout.splitlines()], ["big"])

    def test_lftp_mirror_past_a_name_never_made(self):
        # A 500 there was a fatal error to lftp: it gave up the session.
        tree = self.at_local("mirrored")
        os.makedirs(tree, exist_ok=True)
        for name in ("a\\b.txt", "plain.txt"):
            with open(os.path.join(tree, name), "wb") as f:
                f.write(b"mirrored\n")
        self.forget_log()
        result = self.lftp("set net:max-retries 1; mirror -R %s /mirrored" % tree)
        self.assertNotEqual(result.returncode, 0)
        self.assertIn("553 Name not recognized.", result.stderr)
        self.assertNotIn("Fatal error", result.stderr)
        self.assertEqual(os.listdir(self.at_root("mirrored")), ["plain.txt"])
        self.assertEqual(self.sent("STOR"), 2, "".join(self.log))

    def test_ftplib(self):
        ftp = ftplib.FTP()
        ftp.connect("127.0.0.1", self.port, timeout=10)
        ftp.login(support.USER, support.PASSWORD)
        try:
            for call in (lambda: ftp.nlst("no/such"), lambda: list(ftp.mlsd("no/such")),
                         lambda: ftp.retrlines("LIST no/such", lambda _: None),
                         lambda: ftp.sendcmd("MLST no/such"), lambda: ftp.size("no/such"),
                         lambda: ftp.retrbinary("RETR no/such", lambda _: None),
                         lambda: ftp.retrbinary("RETR tree", lambda _: None)):
                expect_refused(call, "550")
            with open(self.at_local("taken.txt"), "rb") as f:
                expect_refused(lambda: ftp.storbinary("STOR taken.txt", f), "553")
                for name in ("a\\b.txt", "../above.txt", "tree/../../above.txt"):
                    expect_refused(lambda: ftp.storbinary("STOR " + name, f), "553")
            self.assertFalse([name for name in os.listdir(self.root) if "\\" in name])
            self.assertFalse(os.path.exists(os.path.join(self.root, "..", "above.txt")))
            self.assertEqual(ftp.nlst("-la tree"), ["tree/big"])
            self.assertEqual(ftp.voidcmd("NOOP"), "200 Command successful.")
        finally:
            ftp.quit()

    @unittest.skipUnless(shutil.which("rclone"), "rclone is not installed")
    def test_rclone(self):
        obscured = subprocess.run(["rclone", "obscure", support.PASSWORD], capture_output=True, text=True,
                                  check=True).stdout.strip()
        env = dict(os.environ, RCLONE_CONFIG=os.devnull, RCLONE_FTP_HOST="127.0.0.1",
                   RCLONE_FTP_PORT=str(self.port), RCLONE_FTP_USER=support.USER, RCLONE_FTP_PASS=obscured)
        missing = self.run_client(["rclone", "lsjson", ":ftp:/no/such/dir"], env)
        self.assertNotEqual(missing.returncode, 0)
        listed = self.run_client(["rclone", "lsf", ":ftp:/tree/big"], env)
        self.assertEqual(listed.stdout.split(), ["f.txt"], listed.stderr)
        # A copy into a folder that is not there yet makes it first.
        tree = self.at_local("copied")
        os.makedirs(os.path.join(tree, "deep"), exist_ok=True)
        with open(os.path.join(tree, "deep", "g.txt"), "wb") as f:
            f.write(b"copied\n")
        copied = self.run_client(["rclone", "copy", tree, ":ftp:/up/new/tree"], env)
        self.assertEqual(copied.returncode, 0, copied.stderr)
        with open(self.at_root("up/new/tree/deep/g.txt"), "rb") as f:
            self.assertEqual(f.read(), b"copied\n")


if __name__ == "__main__":
    support.main()
