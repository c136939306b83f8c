"""Times LIST, NLST and MLSD of a folder of 10,000 files over loopback, for
this server (the test host) and, when it is installed, for vsftpd on the
same folder (vsftpd has no MLSD). A measurement, not a test: it prints the
median and the best of several runs and asserts nothing.

    python3 bench/listing_bench.py <path-to-orvane_testhost> [files] [runs]

vsftpd needs root here (it is started on its own configuration with an
anonymous login rooted at the folder).
"""
import ftplib
import os
import shutil
import socket
import statistics
import subprocess
import sys
import tempfile
import time


def make_folder(path, files):
    os.makedirs(path)
    for i in range(files):
        with open(os.path.join(path, "file-%05d.txt" % i), "wb") as f:
            f.write(b"x" * (i % 1000))


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_for_port(port, seconds=10):
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        try:
            socket.create_connection(("127.0.0.1", port), timeout=1).close()
            return True
        except OSError:
            time.sleep(0.05)
    return False


def time_command(port, user, password, command, runs):
    """Seconds from sending the command to its final reply, per run (the
    data connection is made before, so PASV's own wait is not counted); and
    the listing's size in bytes."""
    ftp = ftplib.FTP()
    ftp.connect("127.0.0.1", port, timeout=60)
    ftp.login(user, password)
    ftp.voidcmd("TYPE I")
    times, size = [], 0
    for _ in range(runs):
        with socket.create_connection(ftp.makepasv(), timeout=60) as data:
            start = time.perf_counter()
            ftp.putcmd(command)
            first = ftp.getresp()
            assert first[:3] in ("125", "150"), first
            size = 0
            while True:
                chunk = data.recv(1 << 16)
                if not chunk:
                    break
                size += len(chunk)
            ftp.voidresp()
            times.append(time.perf_counter() - start)
    ftp.quit()
    return times, size


def report(server, command, times, size):
    print("%-8s %-5s median %7.1f ms   best %7.1f ms   %8d bytes"
          % (server, command, statistics.median(times) * 1000, min(times) * 1000, size))


def bench_orvane(host_binary, folder, runs):
    proc = subprocess.Popen([host_binary, "0", "bob", "secret", folder],
                            stdout=subprocess.PIPE, text=True)
    try:
        port = int(proc.stdout.readline().split()[1])
        # The host logs every line; drain it so that it never blocks.
        drain = subprocess.Popen(["cat"], stdin=proc.stdout, stdout=subprocess.DEVNULL)
        for command in ("LIST", "NLST", "MLSD"):
            report("orvane", command, *time_command(port, "bob", "secret", command, runs))
    finally:
        proc.kill()
        proc.wait()
    drain.wait()


def bench_vsftpd(folder, runs, work):
    vsftpd = shutil.which("vsftpd") or "/usr/sbin/vsftpd"
    if not os.path.exists(vsftpd) or os.geteuid() != 0:
        print("vsftpd  (not run: needs vsftpd and root)")
        return
    port = free_port()
    empty = os.path.join(work, "vsftpd-empty")
    os.makedirs(empty, exist_ok=True)
    conf = os.path.join(work, "vsftpd.conf")
    with open(conf, "w") as f:
        f.write("\n".join([
            "listen=YES", "listen_address=127.0.0.1", "listen_port=%d" % port, "background=NO",
            "anonymous_enable=YES", "no_anon_password=YES", "anon_root=" + folder,
            "local_enable=NO", "write_enable=NO", "pasv_enable=YES", "seccomp_sandbox=NO",
            "secure_chroot_dir=" + empty, "xferlog_enable=NO", "dirmessage_enable=NO",
            "run_as_launching_user=NO", ""]))
    proc = subprocess.Popen([vsftpd, conf])
    try:
        if not wait_for_port(port):
            print("vsftpd  (did not start)")
            return
        for command in ("LIST", "NLST"):
            report("vsftpd", command, *time_command(port, "anonymous", "", command, runs))
    finally:
        proc.kill()
        proc.wait()


def main():
    host_binary = sys.argv[1]
    files = int(sys.argv[2]) if len(sys.argv) > 2 else 10000
    runs = int(sys.argv[3]) if len(sys.argv) > 3 else 9
    with tempfile.TemporaryDirectory() as work:
        os.chmod(work, 0o755)
        folder = os.path.join(work, "many")
        make_folder(folder, files)
        print("%d files, %d runs each" % (files, runs))
        bench_orvane(host_binary, folder, runs)
        bench_vsftpd(folder, runs, work)


if __name__ == "__main__":
    main()
