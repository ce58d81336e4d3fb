#!/usr/bin/env python3
"""Launcher benchmarks: the native program beside a minimal Python launcher (bench/py_launcher.py)
doing the same job, both starting the fake browser from the tests. Writes
bench/results/launcher.md.

Measured, as medians over alternating runs:
  first byte   launcher start (just before the process is created) to the first byte of "/"
               arriving in the fake browser (it writes a wall-clock time stamp), split at the
               moment the fake browser's main function begins
  floor        starting /bin/true and waiting for it: what one process start costs here
  cycle        launcher start to launcher end, with a browser that fetches the page and ends
  cycle floor  what the cycle cannot go below: /bin/true started and waited for, then the same
               fake browser started by hand, fetching the page from a page server that is
               already running, and waited for (two bare process starts and one fetch)
  do-nothing   a launcher that only starts the same fake browser against that running server and
  launcher     waits for it (tests/launcher/start_and_wait, linked like the launcher): the floor
               plus what one process waiting for another costs, which any launcher pays
  CPU          processor time of one cycle, launcher and browser together (wait4's usage); less
               sensitive than wall time to a busy machine
  peak RSS     /usr/bin/time -v's maximum resident set size (the largest of the launcher and the
               fake browser it waited for), and the launcher's own high-water mark (VmHWM) read
               while the browser is still open
  hostile      the launcher's peak RSS (VmHWM) while 1,000 connections each hold a header or
               a body just under its limit (8 KiB, 4 KiB), 300 more send 1 MB bodies, and the
               page is fetched beside them
  sizes        the Linux and Windows programs

Usage: bench/launcher.py [--build DIR] [--windows-build DIR] [--runs N]
"""
import argparse
import datetime
import os
import platform
import re
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


def parse_args():
    p = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    p.add_argument("--build", default=os.path.join(ROOT, "build"))
    p.add_argument("--windows-build", default=os.path.join(ROOT, "build-windows"))
    p.add_argument("--runs", type=int, default=101)
    p.add_argument("--out", default=os.path.join(ROOT, "bench", "results", "launcher.md"))
    return p.parse_args()


class Setup:
    def __init__(self, args):
        b = args.build
        self.ondrel = os.path.join(b, "launcher", "ondrel")
        self.fake = os.path.join(b, "tests", "launcher", "fake_browser")
        self.serve = os.path.join(b, "tests", "launcher", "ondrel_serve_page")
        self.start_and_wait = os.path.join(b, "tests", "launcher", "start_and_wait")
        self.page = os.path.join(b, "page", "index.html")
        self.exe = os.path.join(args.windows_build, "launcher", "ondrel.exe")
        self.py = os.path.join(ROOT, "bench", "py_launcher.py")
        with open(self.page, "rb") as f:
            self.page_bytes = f.read()

    def command(self, which):
        if which == "native":
            return [self.ondrel]
        return [sys.executable, self.py, self.page]


def scratch(*names):
    """A new scratch directory holding empty folders `names`; returns it and their paths."""
    work = tempfile.mkdtemp(prefix="ondrel-bench-")
    paths = [os.path.join(work, n) for n in names]
    for path in paths:
        os.mkdir(path)
    return work, paths


def one_run(setup, which, mode, wrap=None, while_open=None):
    """Starts one launcher with the fake browser in `mode`; returns (start_ns, end_ns, record dir
    contents, extra) after it ends. `while_open(pid, record_dir)` runs once the page has been
    fetched, for the "wait" mode."""
    work, (rec, tmp) = scratch("rec", "tmp")
    try:
        env = {"PATH": "/usr/bin:/bin", "TMPDIR": tmp, "ONDREL_BROWSER": setup.fake,
               "FAKE_BROWSER_DIR": rec, "FAKE_BROWSER_MODE": mode,
               "FAKE_BROWSER_TIMEOUT_MS": "20000"}
        cmd = (wrap or []) + setup.command(which)
        extra = None
        start = time.time_ns()
        proc = subprocess.Popen(cmd, env=env, stdin=subprocess.DEVNULL,
                                stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        if while_open:
            deadline = time.monotonic() + 20
            while not os.path.exists(os.path.join(rec, "page.html")):
                if time.monotonic() > deadline:
                    raise RuntimeError("the fake browser never fetched the page")
                time.sleep(0.002)
            extra = while_open(proc.pid, rec)
            open(os.path.join(rec, "stop"), "w").close()
        # wait4 gives the processor time of the launcher and the browser it waited for.
        _, status, usage = os.wait4(proc.pid, 0)
        end = time.time_ns()
        proc.returncode = os.waitstatus_to_exitcode(status)
        cpu_ms = (usage.ru_utime + usage.ru_stime) * 1000
        if proc.returncode != 0:
            raise RuntimeError("%s ended with status %d" % (which, proc.returncode))
        records = {}
        for name in os.listdir(rec):
            with open(os.path.join(rec, name), "rb") as f:
                records[name] = f.read()
        if records.get("page.html") != setup.page_bytes:
            raise RuntimeError("%s served something other than the page" % which)
        if os.listdir(tmp):
            raise RuntimeError("%s left %s in its temporary directory" % (which, os.listdir(tmp)))
        return start, end, records, extra if while_open else cpu_ms
    finally:
        shutil.rmtree(work, ignore_errors=True)


class RunningServer:
    """The launcher's own page server, started once and left running, for the cycle floor."""

    def __init__(self, setup):
        self.proc = subprocess.Popen([setup.serve, "0"], stdout=subprocess.PIPE,
                                     stderr=subprocess.DEVNULL, text=True)
        self.address = self.proc.stdout.readline().strip()
        if not self.address.startswith("http://127.0.0.1:"):
            raise RuntimeError("the page server did not start")

    def close(self):
        self.proc.terminate()
        self.proc.wait()


def floor_cycle(setup, server, nested=False):
    """/bin/true, then the fake browser by hand against the running server; returns ms. Nested:
    the fake browser started by the do-nothing launcher instead, without /bin/true."""
    work, (rec, profile) = scratch("rec", "profile")
    try:
        env = {"PATH": "/usr/bin:/bin", "FAKE_BROWSER_DIR": rec, "FAKE_BROWSER_MODE": "fetch-first",
               "FAKE_BROWSER_TIMEOUT_MS": "20000"}
        args = [setup.fake, "--app=" + server.address, "--user-data-dir=" + profile,
                "--no-first-run", "--no-default-browser-check", "--window-size=1280,860"]
        start = time.time_ns()
        if nested:
            args = [setup.start_and_wait] + args
        else:
            subprocess.run(["/bin/true"], stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                           stderr=subprocess.DEVNULL)
        subprocess.run(args, env=env, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                       stderr=subprocess.DEVNULL, check=True)
        end = time.time_ns()
        with open(os.path.join(rec, "page.html"), "rb") as f:
            if f.read() != setup.page_bytes:
                raise RuntimeError("the running server served something other than the page")
        return (end - start) / 1e6
    finally:
        shutil.rmtree(work, ignore_errors=True)


def vm_hwm_kb(pid):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("VmHWM:"):
                return int(line.split()[1])
    return 0


def measure(setup, runs):
    first = {"native": [], "python": []}
    to_browser = {"native": [], "python": []}
    served = {"native": [], "python": []}
    cycle = {"native": [], "python": []}
    cpu = {"native": [], "python": []}
    for which in ("native", "python"):  # warm the caches once each
        one_run(setup, which, "fetch-first")
    floor = []
    cycle_floor = []
    nested = []
    server = RunningServer(setup)
    floor_cycle(setup, server)  # warm the caches once
    floor_cycle(setup, server, nested=True)
    for _ in range(runs):
        # The floors beside each pair, so all of them see the same machine.
        start = time.time_ns()
        subprocess.run(["/bin/true"])
        floor.append((time.time_ns() - start) / 1e6)
        cycle_floor.append(floor_cycle(setup, server))
        nested.append(floor_cycle(setup, server, nested=True))
        for which in ("native", "python"):
            start, end, rec, cpu_ms = one_run(setup, which, "fetch-first")
            cpu[which].append(cpu_ms)
            first[which].append((int(rec["firstbyte.txt"]) - start) / 1e6)
            to_browser[which].append((int(rec["started.txt"]) - start) / 1e6)
            served[which].append((int(rec["firstbyte.txt"]) - int(rec["started.txt"])) / 1e6)
            cycle[which].append((end - start) / 1e6)
    server.close()

    rss_time = {"native": [], "python": []}
    rss_own = {"native": [], "python": []}
    for _ in range(5):
        for which in ("native", "python"):
            out = tempfile.mktemp(prefix="ondrel-bench-time-")
            try:
                one_run(setup, which, "fetch", wrap=["/usr/bin/time", "-v", "-o", out])
                with open(out) as f:
                    m = re.search(r"Maximum resident set size \(kbytes\): (\d+)", f.read())
                rss_time[which].append(int(m.group(1)))
            finally:
                if os.path.exists(out):
                    os.unlink(out)
            _, _, _, hwm = one_run(setup, which, "wait",
                                   while_open=lambda pid, rec: vm_hwm_kb(pid))
            rss_own[which].append(hwm)
    return first, to_browser, served, cycle, cpu, rss_time, rss_own, floor, cycle_floor, nested


def hostile_peak_kb(setup):
    """The launcher's VmHWM, in kB, with 1,000 connections holding requests just under the limits
    and 300 more sending bodies of a megabyte, the page fetched beside them."""
    import resource
    import socket
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    if soft < 4096:
        resource.setrlimit(resource.RLIMIT_NOFILE, (min(4096, hard), hard))

    def page_served(port):
        s = socket.create_connection(("127.0.0.1", port))
        s.sendall(b"GET / HTTP/1.1\r\nHost: 127.0.0.1:%d\r\nConnection: close\r\n\r\n" % port)
        reply = b""
        while True:
            chunk = s.recv(65536)
            if not chunk:
                break
            reply += chunk
        s.close()
        return reply.split(b"\r\n\r\n", 1)[-1] == setup.page_bytes

    def while_open(pid, rec):
        with open(os.path.join(rec, "args.txt"), "rb") as f:
            app = f.read().split(b"\0")[0].decode()
        port = int(app.rsplit(":", 1)[1].rstrip("/"))
        head = b"POST / HTTP/1.1\r\nHost: 127.0.0.1:%d\r\n" % port
        held = []
        for i in range(1000):
            s = socket.create_connection(("127.0.0.1", port))
            if i % 2:
                s.sendall(head + b"X-Pad: " + b"h" * (8192 - 100 - len(head)) + b"\r\n")
            else:
                s.sendall(head + b"Content-Length: 4000\r\n\r\n" + b"b" * 3999)
            held.append(s)
        large = head + b"Content-Length: 1048000\r\n\r\n" + b"m" * 1048000
        for _ in range(300):
            s = socket.create_connection(("127.0.0.1", port))
            s.settimeout(5)
            try:
                s.sendall(large)
            except OSError:
                pass  # refused after its first kilobytes, and closed
            held.append(s)
        if not page_served(port):
            raise RuntimeError("the page was not served beside the held connections")
        peak = vm_hwm_kb(pid)
        for s in held:
            s.close()
        return peak

    return one_run(setup, "native", "wait", while_open=while_open)[3]


def stripped_size(path):
    with tempfile.NamedTemporaryFile() as t:
        subprocess.run(["strip", "-o", t.name, path], check=True)
        return os.path.getsize(t.name)


def main():
    args = parse_args()
    setup = Setup(args)
    for path in (setup.ondrel, setup.fake, setup.serve, setup.start_and_wait, setup.page):
        if not os.path.exists(path):
            sys.exit("missing %s: build the linux preset (targets ondrel fake_browser "
                     "ondrel_serve_page start_and_wait)" % path)
    load_before = os.getloadavg()
    (first, to_browser, served, cycle, cpu_time, rss_time, rss_own, floor, cycle_floor,
     nested) = measure(setup, args.runs)
    hostile_kb = hostile_peak_kb(setup)
    load_after = os.getloadavg()

    med = statistics.median
    fb_n, fb_p = med(first["native"]), med(first["python"])
    tb_n, tb_p = med(to_browser["native"]), med(to_browser["python"])
    sv_n, sv_p = med(served["native"]), med(served["python"])
    floor_ms = med(floor)
    cycle_floor_ms = med(cycle_floor)
    # Per run, each cycle over the floor measured beside it.
    over_floor = med([c / f for c, f in zip(cycle["native"], cycle_floor)])
    nested_ms = med(nested)
    nested_over_floor = med([n / f for n, f in zip(nested, cycle_floor)])
    over_nested = med([c - n for c, n in zip(cycle["native"], nested)])
    cy_n, cy_p = med(cycle["native"]), med(cycle["python"])
    cpu_n, cpu_p = med(cpu_time["native"]), med(cpu_time["python"])
    rt_n, rt_p = med(rss_time["native"]), med(rss_time["python"])
    ro_n, ro_p = med(rss_own["native"]), med(rss_own["python"])
    size_linux = os.path.getsize(setup.ondrel)
    size_linux_stripped = stripped_size(setup.ondrel)
    size_exe = os.path.getsize(setup.exe) if os.path.exists(setup.exe) else None

    def ms(v):
        return "%.2f ms" % v

    def mb(kb):
        return "%.2f MB" % (kb / 1024)

    def met(ok):
        return "met" if ok else "**not met**"

    cpu = platform.processor() or platform.machine()
    try:
        with open("/proc/cpuinfo") as f:
            cpu = re.search(r"model name\s*:\s*(.*)", f.read()).group(1)
    except (OSError, AttributeError):
        pass
    lines = [
        "# Launcher benchmarks",
        "",
        "%s, %s, %d cores (a Firecracker virtual machine, where creating a process is slow); load average %.1f before and %.1f after; page %d bytes; %d runs of "
        "each, alternating; medians." % (
            datetime.date.today().isoformat(), cpu, os.cpu_count(), load_before[0],
            load_after[0], len(setup.page_bytes), args.runs),
        "",
        "Both start the fake browser from the tests (`tests/launcher/fake_browser`), which fetches "
        "the page from its `--app=` address and writes the time its first byte arrived. The "
        "Python launcher is `bench/py_launcher.py` (http.server in a thread, the same five "
        "switches, a tempfile.mkdtemp profile).",
        "",
        "| measure | native `ondrel` | Python launcher | native / Python |",
        "|---|---|---|---|",
        "| start to first byte of `/` | %s | %s | %.3f |" % (ms(fb_n), ms(fb_p), fb_n / fb_p),
        "| of which: start to the browser's main function | %s | %s | %.3f |" % (ms(tb_n), ms(tb_p), tb_n / tb_p),
        "| of which: browser's main function to first byte (connect, request, reply) | %s | %s | %.3f |"
        % (ms(sv_n), ms(sv_p), sv_n / sv_p),
        "| whole app-window cycle (start, fetch, browser ends, profile removed, exit) | %s | %s | %.3f |"
        % (ms(cy_n), ms(cy_p), cy_n / cy_p),
        "| cycle floor: two bare process starts and one fetch from a running server | %s | %s | |"
        % (ms(cycle_floor_ms), ms(cycle_floor_ms)),
        "| whole cycle / floor (median of the per-run ratios) | %.3f | %.3f | |"
        % (over_floor, med([c / f for c, f in zip(cycle["python"], cycle_floor)])),
        "| a launcher that only starts the browser and waits for it (`start_and_wait`), against "
        "the same running server: its cycle, and / floor (median of the per-run ratios) | %s, "
        "%.3f | | |" % (ms(nested_ms), nested_over_floor),
        "| whole cycle beyond that do-nothing launcher's (median of the per-run differences) | "
        "%s | %s | |" % (ms(over_nested), ms(med([c - n for c, n in zip(cycle["python"], nested)]))),
        "| processor time per cycle, launcher and browser (user + system) | %s | %s | %.3f |"
        % (ms(cpu_n), ms(cpu_p), cpu_n / cpu_p),
        "| peak RSS, `/usr/bin/time -v` (launcher or browser, whichever is larger) | %s | %s | %.3f |"
        % (mb(rt_n), mb(rt_p), rt_n / rt_p),
        "| the launcher's own peak RSS (VmHWM with the page open) | %s | %s | %.3f |"
        % (mb(ro_n), mb(ro_p), ro_n / ro_p),
        "| the launcher's peak RSS with 1,000 connections holding a header or body just under "
        "its limit and 300 sending 1 MB bodies | %s | | |" % mb(hostile_kb),
        "",
        "First byte, all runs (ms): native min %.2f / max %.2f; Python min %.2f / max %.2f."
        % (min(first["native"]), max(first["native"]), min(first["python"]), max(first["python"])),
        "",
        "Floor on this machine: starting `/bin/true` and waiting for it takes %s (median). The "
        "first byte needs two process starts (the launcher, then the browser), so about %s of "
        "the native figure is process creation that no launcher can avoid here; what remains, "
        "%s, is the launcher's own setup, its browser start and the served request."
        % (ms(floor_ms), ms(2 * floor_ms), ms(max(fb_n - 2 * floor_ms, 0))),
        "",
        "| program | size |",
        "|---|---|",
        "| Linux `ondrel` (as built / stripped) | %d bytes / %d bytes |" % (size_linux, size_linux_stripped),
        "| Windows `ondrel.exe` (static, stripped) | %s |"
        % ("%d bytes (%.2f MB)" % (size_exe, size_exe / 1048576) if size_exe else "not built"),
        "",
        "| target | figure | |",
        "|---|---|---|",
        "| first byte ≤ 5 ms (median) | %s | %s |" % (ms(fb_n), met(fb_n <= 5)),
        "| first byte ≤ 1/10 of Python's | %.3f | %s |" % (fb_n / fb_p, met(fb_n <= fb_p / 10)),
        "| whole cycle ≤ 1.2 × the floor | %.3f | %s |" % (over_floor, met(over_floor <= 1.2)),
        "| Windows exe ≤ 1.5 MB | %s | %s |" % (
            "%.2f MB" % (size_exe / 1048576) if size_exe else "not built",
            met(size_exe is not None and size_exe <= 1.5 * 1048576)),
        "| peak RSS ≤ 4 MB (launcher's own) | %s | %s |" % (mb(ro_n), met(ro_n <= 4096)),
        "| peak RSS ≤ 4 MB (`time -v`) | %s | %s |" % (mb(rt_n), met(rt_n <= 4096)),
        "",
    ]
    os.makedirs(os.path.dirname(args.out), exist_ok=True)
    with open(args.out, "w") as f:
        f.write("\n".join(lines))
    print("\n".join(lines))


if __name__ == "__main__":
    main()
