"""Times LIST and NLST of a folder about 1,900 levels below the root (as deep
as the host's paths allow; a client can make it with MKD), and of one
reached by 30 steps through a link to "." below 1,000 levels, on each test
host given. A listing looks at every folder on its way once: the times stay
near those of resolving the path. A measurement, not a test.

    python3 bench/deep_listing_bench.py <path-to-orvane_testhost>...
"""
import os
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from listing_bench import time_command, report

work = tempfile.mkdtemp()
try:
    root = os.path.join(work, "root")
    os.makedirs(root)
    depth = (4000 - len(root)) // 2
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
        proc.kill(); proc.wait(); drain.wait()
finally:
    subprocess.run(["rm", "-rf", work])
