"""Python's ftplib logs in to the test host, walks folders with cwd/pwd/cdup
and is refused above the root folder.

    python3 test_login_paths.py <path-to-orvane_testhost>
"""
import ftplib
import os
import sys
import tempfile
from host_support import expect_refused, start_host, stop_host


def main():
    with tempfile.TemporaryDirectory() as top:
        root = os.path.join(top, "ftp")
        os.makedirs(os.path.join(root, "a", "b"))
        os.makedirs(os.path.join(top, "ftp2"))  # a sibling whose name starts with the root's
        proc, port, _ = start_host(sys.argv[1], root)
        try:
            ftp = ftplib.FTP()
            ftp.connect("127.0.0.1", port, timeout=10)
            expect_refused(lambda: ftp.login("bob", "wrong"), "530")
            ftp.login("bob", "secret")
            assert ftp.pwd() == "/"
            ftp.cwd("a/b")
            assert ftp.pwd() == "/a/b"
            ftp.sendcmd("CDUP")
            assert ftp.pwd() == "/a"
            ftp.cwd("..")
            assert ftp.pwd() == "/"
            # ftplib turns cwd("..") into CDUP; the other forms go out as CWD.
            for escape in ("..", "../ftp2", "/../ftp2", "%2e%2e", "..%2F..", "..\\.."):
                expect_refused(lambda: ftp.cwd(escape), "550" if escape == ".." else "553")
                expect_refused(lambda: ftp.sendcmd("CWD " + escape), "553")
            assert ftp.pwd() == "/"
            ftp.quit()
        finally:
            stop_host(proc)
    print("ok")


if __name__ == "__main__":
    main()
