"""Times LIST and NLST of a folder about 2,000 levels below the root (as deep
as the host's paths allow; a client can make it with MKD and CWD), and of one
reached by 30 steps through a link to "." below 1,000 levels, on each test
host given. A listing looks at every folder on its way once: the times stay
near those of resolving the path. Then, at the deepest folder, the time of
one command (RMD of a name that is not there, CWD'd there first), and the
time another session waits for NOOP while five sessions send that RMD there
without pause: all sessions share one thread. A measurement, not a test.

    python3 bench/deep_listing_bench.py <path-to-orvane_testhost>...
"""
import ftplib
import os
import statistics
import subprocess
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from listing_bench import time_command, report


def deep_session(port, deep):
    ftp = ftplib.FTP()
    ftp.connect("127.0.0.1", port, timeout=120)
    ftp.login("bob", "secret")
    ftp.cwd(deep)
    return ftp


def time_rmd(port, deep, runs):
    """Seconds for one "RMD z" (550) at the deepest folder, per run."""
    ftp = deep_session(port, deep)
    times = []
    for _ in range(runs):
        start = time.perf_counter()
        ftp.putcmd("RMD z")
        reply = ftp.getline()
        times.append(time.perf_counter() - start)
        assert reply.startswith("550"), reply
    ftp.quit()
    return times


def noop_under_load(port, deep, loopers, seconds):
    """Seconds another session waits for NOOP while `loopers` sessions loop
    "RMD z" at the deepest folder."""
    stop = threading.Event()
    sessions = [deep_session(port, deep) for _ in range(loopers)]

    def loop(ftp):
        while not stop.is_set():
            ftp.putcmd("RMD z")
            ftp.getline()

    threads = [threading.Thread(target=loop, args=(s,)) for s in sessions]
    for t in threads:
        t.start()
    probe = ftplib.FTP()
    probe.connect("127.0.0.1", port, timeout=120)
    probe.login("bob", "secret")
    waits = []
    end = time.perf_counter() + seconds
    while time.perf_counter() < end:
        start = time.perf_counter()
        probe.voidcmd("NOOP")
        waits.append(time.perf_counter() - start)
        time.sleep(0.05)
    stop.set()
    for t in threads:
        t.join()
    for s in sessions + [probe]:
        s.quit()
    return waits


def report_times(host, what, times):
    print("%-8s %-22s median %8.1f ms   best %8.1f ms   worst %8.1f ms   (%d)"
          % (os.path.basename(host), what, statistics.median(times) * 1000, min(times) * 1000,
             max(times) * 1000, len(times)))


work = tempfile.mkdtemp()
try:
    root = os.path.join(work, "root")
    os.makedirs(root)
    # The deepest folder whose file x.txt the host's paths still reach.
    depth = (4095 - len(root) - len("/x.txt")) // 2
    fd = os.open(root, os.O_RDONLY)
    for i in range(depth):
        os.mkdir("a", dir_fd=fd)
        nfd = os.open("a", os.O_RDONLY, dir_fd=fd)
        os.close(fd); fd = nfd
        if i == 999:
            os.symlink(".", "s", dir_fd=fd)
    open("/proc/self/fd/%d/x.txt" % fd, "w").close()
    deep = "/" + "/".join(["a"] * depth)
    selfs = "/" + "/".join(["a"] * 1000 + ["s"] * 30)
    print("depth", depth)
    for host in sys.argv[1:]:
        proc = subprocess.Popen([host, "0", "bob", "secret", root], stdout=subprocess.PIPE, text=True)
        port = int(proc.stdout.readline().split()[1])
        drain = subprocess.Popen(["cat"], stdin=proc.stdout, stdout=subprocess.DEVNULL)
        for name, path in (("deep", deep), ("selfs", selfs)):
            for command in ("LIST", "NLST"):
                report(host, command + " " + name, *time_command(port, "bob", "secret", command + " " + path, 3))
        report_times(host, "RMD z deep", time_rmd(port, deep, 5))
        report_times(host, "NOOP, 5 loop RMD deep", noop_under_load(port, deep, 5, 10))
        proc.kill(); proc.wait(); drain.wait()
finally:
    subprocess.run(["rm", "-rf", work])
