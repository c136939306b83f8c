"""Python's ftplib logs in to the test host, walks folders with cwd/pwd/cdup
and is refused above the root folder.

    python3 test_login_paths.py <path-to-orvane_testhost>
"""
import ftplib
import os
import subprocess
import sys
import tempfile
import threading


def start_host(host_binary, root):
    proc = subprocess.Popen([host_binary, "0", "bob", "secret", root],
                            stdout=subprocess.PIPE, text=True)
    first = proc.stdout.readline().split()
    if len(first) != 2 or first[0] != "PORT":
        proc.kill()
        raise SystemExit("test host did not start: %r" % first)
    # Keep reading the log so that the host never blocks on a full pipe.
    log = []
    threading.Thread(target=lambda: log.extend(proc.stdout), daemon=True).start()
    return proc, int(first[1]), log


def expect_refused(call, code):
    try:
        call()
    except ftplib.error_perm as e:
        assert str(e).startswith(code), e
    else:
        raise AssertionError("not refused")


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
            proc.kill()
            proc.wait()
    print("ok")


if __name__ == "__main__":
    main()
