"""Starts and stops the test host for the real-client tests."""

import ftplib
import os
import resource
import subprocess
import threading


def start_host(host_binary, root, user="bob", password="secret", settings=(), file_size_limit=None,
               descriptor_limit=None):
    """Runs the test host serving root with one account on an ephemeral port;
    settings are its optional arguments (idle period, login limit, in ms);
    file_size_limit, in bytes, is the host's limit on the size of a file it
    writes, as `ulimit -f` sets it; descriptor_limit is its limit on open
    descriptors, as `ulimit -n` sets it (soft and hard). Returns (process,
    port, log): log fills with the host's log lines."""
    def limit_host():
        if file_size_limit:
            resource.setrlimit(resource.RLIMIT_FSIZE, (file_size_limit, file_size_limit))
        if descriptor_limit:
            resource.setrlimit(resource.RLIMIT_NOFILE, (descriptor_limit, descriptor_limit))

    # The child starts with the signals' default actions (subprocess restores
    # those Python ignores, SIGXFSZ among them), as under a shell.
    proc = subprocess.Popen([host_binary, "0", user, password, root] + [str(s) for s in settings],
                            stdout=subprocess.PIPE, text=True,
                            preexec_fn=limit_host if file_size_limit or descriptor_limit else None)
    first = proc.stdout.readline().split()
    if len(first) != 2 or first[0] != "PORT":
        proc.kill()
        raise RuntimeError("the test host did not start: %r" % first)
    # The host logs every command and reply; reading them keeps it from
    # blocking on a full pipe.
    log = []
    reader = threading.Thread(target=lambda: log.extend(iter(proc.stdout.readline, "")), daemon=True)
    reader.start()
    proc.reader = reader
    return proc, int(first[1]), log


def stop_host(proc):
    proc.terminate()
    try:
        proc.wait(10)
    except subprocess.TimeoutExpired:
        proc.kill()
        proc.wait()
    proc.reader.join(10)
    proc.stdout.close()


def expect_refused(call, code):
    """The ftplib call must be refused with a reply that begins with code."""
    try:
        call()
    except ftplib.error_perm as e:
        assert str(e).startswith(code), e
    else:
        raise AssertionError("not refused")


def cpu_seconds(proc):
    """The CPU time the process has used so far (user and system)."""
    with open("/proc/%d/stat" % proc.pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def read_to_end(sock):
    """Every byte the peer sends until it ends its side."""
    received = b""
    while True:
        chunk = sock.recv(65536)
        if not chunk:
            return received
        received += chunk
