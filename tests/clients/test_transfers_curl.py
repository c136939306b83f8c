"""curl downloads and uploads in passive and active mode, resumes a partial
download with -C -, appends with -a, and moves a file of a few hundred MiB
each way; every file is compared byte for byte."""

import os
import subprocess

import transfers_support as support

LARGE = 300 * 1024 * 1024 + 1234


class CurlTransfers(support.HostTestCase):

    def curl(self, *args):
        command = ["curl", "--silent", "--show-error", "--max-time", "300",
                   "--user", "%s:%s" % (support.USER, support.PASSWORD)] + list(args)
        result = subprocess.run(command, capture_output=True, text=True)
        self.assertEqual(result.returncode, 0, result.stderr)

    def url(self, name):
        return "ftp://127.0.0.1:%d/%s" % (self.port, name)

    def test_small_files_both_modes(self):
        for mode in ([], ["--ftp-port", "127.0.0.1"]):
            with self.subTest(mode=mode):
                name = "small%d.bin" % len(mode)
                support.random_file(self.at_local(name), 65537)
                self.curl(*mode, "--upload-file", self.at_local(name), self.url(name))
                self.assertSameFile(self.at_local(name), self.at_root(name))
                self.curl(*mode, "--output", self.at_local(name + ".back"), self.url(name))
                self.assertSameFile(self.at_root(name), self.at_local(name + ".back"))

    def test_resume_and_append(self):
        support.random_file(self.at_root("resume.bin"), 3 * 1024 * 1024 + 5)
        with open(self.at_root("resume.bin"), "rb") as f:
            head = f.read(1234567)
        with open(self.at_local("resume.bin"), "wb") as f:
            f.write(head)
        self.curl("--continue-at", "-", "--output", self.at_local("resume.bin"), self.url("resume.bin"))
        self.assertSameFile(self.at_root("resume.bin"), self.at_local("resume.bin"))

        with open(self.at_local("tail.bin"), "wb") as f:
            f.write(b"appended tail")
        self.curl("--append", "--upload-file", self.at_local("tail.bin"), self.url("resume.bin"))
        with open(self.at_root("resume.bin"), "rb") as f:
            f.seek(-len(b"appended tail"), os.SEEK_END)
            self.assertEqual(f.read(), b"appended tail")
        self.assertEqual(os.path.getsize(self.at_root("resume.bin")), 3 * 1024 * 1024 + 5 + 13)

    def test_large_file_each_way(self):
        support.random_file(self.at_local("large.bin"), LARGE)
        self.curl("--upload-file", self.at_local("large.bin"), self.url("large.bin"))
        self.assertSameFile(self.at_local("large.bin"), self.at_root("large.bin"))
        os.remove(self.at_local("large.bin"))
        self.curl("--output", self.at_local("large.bin"), self.url("large.bin"))
        self.assertSameFile(self.at_root("large.bin"), self.at_local("large.bin"))


if __name__ == "__main__":
    support.main()
