"""Real clients read this server's listings and use its file commands:
Python's ftplib (mlsd with and without chosen facts, MLST, nlst, dir, size,
mdtm, rename, delete, mkd, rmd),
lftp (ls, cls, mirror down and up, a mirror of a folder holding links back up
the tree), curl (LIST and NLST) and, where it is
installed, ncftpget (a recursive download, which asks MLST what it fetches).

    python3 test_listings.py <path-to-orvane_testhost>
"""
import calendar
import filecmp
import ftplib
import os
import shutil
import subprocess
import sys
import tempfile

from host_support import expect_refused, start_host, stop_host

USER, PASSWORD = "bob", "secret"
# 2001-02-03 04:05:06 UTC
STAMP = calendar.timegm((2001, 2, 3, 4, 5, 6))


def write(path, data):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as f:
        f.write(data)
    os.utime(path, (STAMP, STAMP))


def make_tree(root):
    """A small tree with sub-folders, an empty folder, an empty file, a name
    with a blank and a file of a few hundred kilobytes."""
    write(os.path.join(root, "top.txt"), b"top level\r\nsecond line\n")
    write(os.path.join(root, "with blank.txt"), b"blank")
    write(os.path.join(root, "docs", "readme.txt"), b"read me\n")
    write(os.path.join(root, "docs", "zero.dat"), b"")
    write(os.path.join(root, "docs", "deep", "data.bin"), bytes(range(256)) * 1500)
    os.makedirs(os.path.join(root, "empty"))


def assert_same_tree(a, b):
    cmp = filecmp.dircmp(a, b)
    assert not cmp.left_only and not cmp.right_only and not cmp.funny_files, \
        (cmp.left_only, cmp.right_only, cmp.funny_files)
    for name in cmp.common_files:
        with open(os.path.join(a, name), "rb") as x, open(os.path.join(b, name), "rb") as y:
            assert x.read() == y.read(), name
    for name in cmp.common_dirs:
        assert_same_tree(os.path.join(a, name), os.path.join(b, name))


def check_ftplib(port, root, _work):
    ftp = ftplib.FTP()
    ftp.connect("127.0.0.1", port, timeout=10)
    ftp.login(USER, PASSWORD)

    entries = dict(ftp.mlsd())
    assert sorted(entries) == ["docs", "empty", "top.txt", "with blank.txt"], entries
    assert entries["docs"]["type"] == "dir" and "size" not in entries["docs"]
    top = entries["top.txt"]
    assert top["type"] == "file" and top["size"] == "23", top
    assert top["modify"] == "20010203040506", top
    assert len(top["create"]) == 14 and top["create"].isdigit(), top
    assert dict(ftp.mlsd("docs"))["zero.dat"]["size"] == "0"

    assert sorted(ftp.nlst()) == ["docs", "empty", "top.txt", "with blank.txt"]
    ftp.set_pasv(False)  # an active data connection serves listings the same way
    assert sorted(ftp.nlst()) == ["docs", "empty", "top.txt", "with blank.txt"]
    ftp.set_pasv(True)
    assert ftp.nlst("empty") == []
    lines = []
    ftp.dir("docs", lines.append)
    assert sorted(lines) == ["Sr,/,m%d,UP777\tdeep" % os.stat(os.path.join(root, "docs", "deep")).st_mtime,
                             "Sr,s0,m%d,UP777\tzero.dat" % STAMP,
                             "Sr,s8,m%d,UP777\treadme.txt" % STAMP], lines

    assert ftp.size("top.txt") == 23
    assert ftp.size("with blank.txt") == 5
    assert ftp.sendcmd("MDTM top.txt") == "213 20010203040506"
    expect_refused(lambda: ftp.size("docs"), "550")

    ftp.rename("top.txt", "renamed.txt")
    ftp.rename("renamed.txt", "docs/moved.txt")
    assert "docs/moved.txt" in ftp.nlst("docs")
    ftp.delete("docs/moved.txt")
    expect_refused(lambda: ftp.delete("docs/moved.txt"), "553")
    ftp.mkd("made")
    expect_refused(lambda: ftp.mkd("made"), "550")
    assert dict(ftp.mlsd())["made"]["type"] == "dir"
    ftp.rmd("made")
    expect_refused(lambda: ftp.rmd("docs"), "550 The directory is not empty.")
    assert sorted(ftp.nlst()) == ["docs", "empty", "with blank.txt"]

    # MLST tells of the folder it names, as one line of its own facts.
    reply = ftp.sendcmd("MLST docs").split("\n")
    assert len(reply) == 3 and reply[0] == "250- Listing docs" and reply[2] == "250 End", reply
    assert reply[1].startswith(" Type=dir;Modify=") and reply[1].endswith("; /docs"), reply
    # ftplib chooses the facts of its machine listings with OPTS MLST.
    assert dict(ftp.mlsd("docs", facts=["type", "size"])) == {
        "deep": {"type": "dir"}, "readme.txt": {"type": "file", "size": "8"},
        "zero.dat": {"type": "file", "size": "0"}}
    ftp.quit()


def lftp(port, commands, timeout=120):
    script = ("set ftp:ssl-allow no; set net:max-retries 1; set net:timeout 10; "
              "set cmd:fail-exit yes; " + commands + "; bye")
    result = subprocess.run(["lftp", "-u", "%s,%s" % (USER, PASSWORD), "-p", str(port),
                             "-e", script, "127.0.0.1"],
                            stdin=subprocess.DEVNULL, capture_output=True, text=True, timeout=timeout)
    assert result.returncode == 0, (commands, result.stdout, result.stderr)
    return result.stdout


def check_lftp(port, root, work):
    # ls shows the server's own LIST lines as they come.
    assert "Sr,s8,m%d,UP777\treadme.txt" % STAMP in lftp(port, "ls docs").splitlines()
    # cls reads the machine listing.
    assert lftp(port, "cls -1 docs/").splitlines() == ["docs/deep/", "docs/readme.txt", "docs/zero.dat"]
    assert lftp(port, "cls -1 --sort=name").splitlines() == ["docs/", "empty/", "top.txt", "with blank.txt"]

    down = os.path.join(work, "down")
    lftp(port, "mirror / %s" % down)
    assert_same_tree(root, down)

    up = os.path.join(work, "up")
    shutil.copytree(os.path.join(root, "docs"), up)
    write(os.path.join(up, "new", "added.txt"), b"added by mirror -R\n")
    lftp(port, "mirror -R %s /uploaded" % up)
    assert_same_tree(up, os.path.join(root, "uploaded"))


def files_below(top):
    """Every file below top, links to folders not followed: its path and its
    bytes."""
    found = {}
    for folder, _dirs, files in os.walk(top):
        for name in files:
            path = os.path.join(folder, name)
            with open(path, "rb") as f:
                found[os.path.relpath(path, top)] = f.read()
    return found


def check_loops_and_names(port, root, work):
    # A folder holding links to itself and to its parent, and a file in the
    # root named like one in a folder, with other bytes.
    loop = os.path.join(root, "loop")
    write(os.path.join(loop, "f.txt"), b"in the loop\n")
    os.symlink(".", os.path.join(loop, "self"))
    os.symlink("..", os.path.join(loop, "up"))
    write(os.path.join(root, "readme.txt"), b"not the one in docs\n")

    # The common script: fetch every name NLST gives for a folder.
    ftp = ftplib.FTP()
    ftp.connect("127.0.0.1", port, timeout=10)
    ftp.login(USER, PASSWORD)
    fetched = {}
    for name in ftp.nlst("docs"):
        if name != "docs/deep":
            chunks = []
            ftp.retrbinary("RETR " + name, chunks.append)
            fetched[name] = b"".join(chunks)
    assert fetched == {"docs/readme.txt": b"read me\n", "docs/zero.dat": b""}, fetched
    assert sorted(ftp.nlst("loop")) == ["loop/f.txt"]
    assert sorted(ftp.nlst("/loop/")) == ["/loop/f.txt"]
    assert ftp.nlst("loop/f.txt") == ["loop/f.txt"]
    assert sorted(dict(ftp.mlsd("loop"))) == ["f.txt"]
    ftp.quit()

    # A mirror copies the tree once and ends.
    down = os.path.join(work, "mirrored")
    lftp(port, "mirror / %s" % down, timeout=30)
    assert files_below(down) == files_below(root), sorted(files_below(down))


def check_curl(port, _root, _work):
    base = "ftp://%s:%s@127.0.0.1:%d/" % (USER, PASSWORD, port)
    listing = subprocess.run(["curl", "-sS", "--max-time", "20", base + "docs/"],
                             capture_output=True, timeout=60)
    assert listing.returncode == 0, listing.stderr
    # curl reads listings as text (TYPE A) and gives its lines with its own line ends.
    assert b"Sr,s8,m%d,UP777\treadme.txt" % STAMP in listing.stdout.splitlines(), listing.stdout
    names = subprocess.run(["curl", "-sS", "--max-time", "20", "-l", base + "docs/"],
                           capture_output=True, timeout=60)
    assert names.returncode == 0, names.stderr
    assert sorted(names.stdout.splitlines()) == [b"deep", b"readme.txt", b"zero.dat"], names.stdout


def check_ncftp(port, root, work):
    # ncftpget -R takes the MLST line of what it is asked for as that item's
    # type: a folder whose first item is a file was fetched as a file.
    down = os.path.join(work, "nc")
    os.makedirs(down)
    result = subprocess.run(["ncftpget", "-u", USER, "-p", PASSWORD, "-P", str(port), "-R", "127.0.0.1", down,
                             "/docs/deep"], env=dict(os.environ, HOME=work), stdin=subprocess.DEVNULL,
                            capture_output=True, text=True, timeout=120)
    assert result.returncode == 0, (result.stdout, result.stderr)
    assert_same_tree(os.path.join(root, "docs", "deep"), os.path.join(down, "deep"))


def main():
    # Each client gets a tree and a host of its own.
    checks = [check_loops_and_names, check_ftplib, check_lftp, check_curl]
    if shutil.which("ncftpget"):
        checks.append(check_ncftp)
    for check in checks:
        with tempfile.TemporaryDirectory() as top:
            root = os.path.join(top, "ftp")
            make_tree(root)
            proc, port, log = start_host(sys.argv[1], root)
            try:
                check(port, root, top)
            except BaseException:
                sys.stderr.write("".join(log[-60:]))
                raise
            finally:
                stop_host(proc)
    print("ok")


if __name__ == "__main__":
    main()
