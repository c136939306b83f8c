"""lftp puts and gets files in passive and active mode and continues a
partial download; every file is compared byte for byte."""

import subprocess

import transfers_support as support


class LftpTransfers(support.HostTestCase):

    def lftp(self, passive, *commands):
        script = "; ".join(["set net:max-retries 1", "set net:timeout 20",
                            "set ftp:passive-mode %s" % ("on" if passive else "off"),
                            "set ftp:port-range 1024-65535"] + list(commands) + ["bye"])
        result = subprocess.run(["lftp", "-u", "%s,%s" % (support.USER, support.PASSWORD),
                                 "-p", str(self.port), "-e", script, "127.0.0.1"],
                                capture_output=True, text=True, timeout=120)
        self.assertEqual(result.returncode, 0, result.stdout + result.stderr)

    def test_put_and_get_both_modes(self):
        for passive in (True, False):
            with self.subTest(passive=passive):
                name = "lftp-%s.bin" % passive
                support.random_file(self.at_local(name), 9 * 1024 * 1024 + 3)
                self.lftp(passive, "put %s -o %s" % (self.at_local(name), name))
                self.assertSameFile(self.at_local(name), self.at_root(name))
                back = self.at_local(name + ".back")
                self.lftp(passive, "get %s -o %s" % (name, back))
                self.assertSameFile(self.at_root(name), back)

    def test_continued_get(self):
        support.random_file(self.at_root("cont.bin"), 4 * 1024 * 1024 + 11)
        with open(self.at_root("cont.bin"), "rb") as f:
            head = f.read(2 * 1024 * 1024 + 1)
        with open(self.at_local("cont.bin"), "wb") as f:
            f.write(head)
        self.lftp(True, "get -c cont.bin -o %s" % self.at_local("cont.bin"))
        self.assertSameFile(self.at_root("cont.bin"), self.at_local("cont.bin"))
        self.assertTrue(any(line.startswith("REST 2097153") for line in self.log), "lftp did not resume")


if __name__ == "__main__":
    support.main()
