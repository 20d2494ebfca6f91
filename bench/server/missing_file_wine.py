#!/usr/bin/env python3
"""What a request for a file that is not there costs the Windows page server.

Runs mirvoconsole.exe of a Windows app folder under wine in a temporary app
folder and sends, one after another, requests for a name below a file
location that does not exist (/desktop.jpg/nothing), for the memo while it is
missing (a name the capture app replaces whole, which is looked for again for
up to 1 s), and for files that exist. Prints, for each, the median and the
longest time to the whole answer and the server's CPU time per request (user
and system time of its wine process, from /proc).

    bench/server/missing_file_wine.py [WINDOWS_APP_FOLDER] [REQUESTS]

WINDOWS_APP_FOLDER defaults to build-windows/dist of the checkout; REQUESTS
to 20. WINEPREFIX is used when set (the tests' prefix is fine), else a fresh
one is made in the temporary folder (which takes a while). Under wine the
figures are wine's, not Windows': a Windows PC must show the same shape, a
missing name answered in a few milliseconds and the missing memo after its
second of looking.
"""

import os
import shutil
import socket
import statistics
import subprocess
import sys
import tempfile
import time

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
TICKS = os.sysconf("SC_CLK_TCK")


def free_port():
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


def exchange(port, target):
    """The status code of GET `target` and the seconds to the whole answer."""
    started = time.monotonic()
    with socket.create_connection(("127.0.0.1", port), timeout=30) as connection:
        connection.sendall(f"GET {target} HTTP/1.1\r\n\r\n".encode())
        answer = b""
        while True:
            piece = connection.recv(65536)
            if not piece:
                break
            answer += piece
    return int(answer.split(b" ", 2)[1]) if answer else 0, time.monotonic() - started


def server_pids(exe):
    """The processes whose command line names `exe` (wine keeps the path)."""
    found = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/cmdline", "rb") as f:
                command = f.read().replace(b"\0", b" ").decode(errors="replace")
        except OSError:
            continue
        if "mirvoconsole.exe" in command and os.path.basename(os.path.dirname(exe)) in command:
            found.append(int(entry))
    return found


def cpu_seconds(pids):
    total = 0
    for pid in pids:
        try:
            with open(f"/proc/{pid}/stat") as f:
                fields = f.read().rsplit(")", 1)[1].split()
            total += int(fields[11]) + int(fields[12])  # utime, stime
        except OSError:
            pass
    return total / TICKS


def main():
    dist = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else os.path.join(ROOT, "build-windows", "dist"))
    requests = int(sys.argv[2]) if len(sys.argv) > 2 else 20
    work = tempfile.mkdtemp(prefix="pelvar-missing-")
    env = dict(os.environ, WINEDEBUG="-all", DISPLAY="")
    own_prefix = "WINEPREFIX" not in env
    if own_prefix:
        env["WINEPREFIX"] = os.path.join(work, "prefix")
        subprocess.run(["wineboot", "--init"], env=env, check=True, capture_output=True)
    server = None
    try:
        app = os.path.join(work, "app")
        os.makedirs(os.path.join(app, "web"))
        exe = os.path.join(app, "mirvoconsole.exe")
        shutil.copy(os.path.join(dist, "mirvoconsole.exe"), exe)
        for name in ("default.html", "favicon.ico"):
            shutil.copy(os.path.join(dist, "web", name), os.path.join(app, "web", name))
        with open(os.path.join(app, "web", "desktop.jpg"), "wb") as f:
            f.write(b"\xff\xd8" + b"j" * 200_000 + b"\xff\xd9")
        with open(os.path.join(app, "web", "memo.txt"), "wb") as f:
            f.write(b"Hello World!\r\n")
        port = free_port()
        with open(os.path.join(app, "mirvo.ini"), "wb") as f:
            f.write(f"[Configuration]\r\nPort={port}\r\n".encode())
        server = subprocess.Popen(["wine", exe], env=env, cwd=app, stdout=subprocess.DEVNULL,
                                  stderr=subprocess.DEVNULL)
        deadline = time.monotonic() + 120
        while True:
            try:
                exchange(port, "/memo.txt")
                break
            except OSError:
                if server.poll() is not None or time.monotonic() > deadline:
                    sys.exit("mirvoconsole.exe did not start")
                time.sleep(0.2)
        pids = server_pids(exe)

        def measure(label, target, expected):
            times = []
            cpu_before = cpu_seconds(pids)
            for _ in range(requests):
                status, seconds = exchange(port, target)
                if status != expected:
                    sys.exit(f"{target}: {status}, wanted {expected}")
                times.append(seconds * 1000)
            cpu = (cpu_seconds(pids) - cpu_before) * 1000 / requests
            print(f"{label:<34} {statistics.median(times):9.1f} {max(times):9.1f} {cpu:12.1f}")

        print(f"{requests} requests each, one after another; ms")
        print(f"{'request':<34} {'median':>9} {'longest':>9} {'CPU/request':>12}")
        measure("/desktop.jpg (200 KB, there)", "/desktop.jpg", 200)
        measure("/favicon.ico (there)", "/favicon.ico", 200)
        measure("/desktop.jpg/nothing (missing)", "/desktop.jpg/nothing", 404)
        measure("/desktop.jpg/sub/x.txt (missing)", "/desktop.jpg/sub/x.txt", 404)
        os.remove(os.path.join(app, "web", "memo.txt"))
        measure("/memo.txt while missing (replaced)", "/memo.txt", 404)
    finally:
        if server is not None:
            server.kill()
            server.wait()
        if own_prefix:
            subprocess.run(["wineserver", "-k"], env=env, capture_output=True, timeout=60)
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
