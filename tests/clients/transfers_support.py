"""Shared by the transfer tests of real clients: runs the test host on a
temporary root folder and makes files of random bytes."""

import hashlib
import os
import sys
import tempfile
import unittest

from host_support import start_host, stop_host

USER, PASSWORD = "u", "p"


def random_file(path, size):
    """Writes size random bytes to path; returns their SHA-256."""
    digest = hashlib.sha256()
    with open(path, "wb") as f:
        left = size
        while left:
            block = os.urandom(min(left, 4 << 20))
            f.write(block)
            digest.update(block)
            left -= len(block)
    return digest.hexdigest()


def sha256_of(path):
    digest = hashlib.sha256()
    with open(path, "rb") as f:
        for block in iter(lambda: f.read(4 << 20), b""):
            digest.update(block)
    return digest.hexdigest()


class HostTestCase(unittest.TestCase):
    """Each test class gets a host serving `root`, and a scratch folder `local`
    for the client's side of every transfer."""

    host_path = None

    @classmethod
    def setUpClass(cls):
        cls.temp = tempfile.TemporaryDirectory()
        cls.root = os.path.join(cls.temp.name, "root")
        cls.local = os.path.join(cls.temp.name, "local")
        os.makedirs(cls.root)
        os.makedirs(cls.local)
        cls.host, cls.port, cls.log = start_host(cls.host_path, cls.root, USER, PASSWORD)

    @classmethod
    def tearDownClass(cls):
        stop_host(cls.host)
        cls.temp.cleanup()

    def at_root(self, name):
        return os.path.join(self.root, name)

    def at_local(self, name):
        return os.path.join(self.local, name)

    def assertSameFile(self, first, second):
        self.assertEqual(os.path.getsize(first), os.path.getsize(second))
        self.assertEqual(sha256_of(first), sha256_of(second))


def main():
    """Runs the calling module's tests with the test host given as the first
    command-line argument."""
    if len(sys.argv) < 2:
        sys.exit("usage: %s <path-to-orvane_testhost>" % sys.argv[0])
    HostTestCase.host_path = sys.argv.pop(1)
    unittest.main(module="__main__", verbosity=2)
