#!/usr/bin/env python3
"""Measures the launcher built by bench/run and prints four figures against their targets.

Everything runs on this machine: one Xvfb of its own, two HTTP servers on 127.0.0.1 and the
launcher as a user starts it. Each figure is the median of several runs, printed with the runs.
"""

import argparse
import http.server
import os
import queue
import shutil
import socket
import statistics
import struct
import subprocess
import sys
import threading
import time
import urllib.parse

FADE = 51 * 0.030
PAUSES = 4 * 1.500
DESIGNED_WAITS = FADE + PAUSES
BIG_MODULE_SIZE = 64 * 1024 * 1024
# A module that is a shell script: sh stops reading at "exit", so padding after it is harmless.
QUICK_MODULE = b"#!/bin/sh\nexit 1\n"
LOADED = "Файл загружен"
REQUEST = "Запрос"


def fail(message):
    sys.exit(f"bench: {message}")


# --- the servers ---------------------------------------------------------------------------------


class Routes:
    """What the servers answer: the information reply and the module files, swapped per figure."""

    def __init__(self):
        self.info = b""
        self.info_signature = b""
        self.files = {}  # URL path -> file on disk
        self.before_body = None  # called with the URL path once a file request has arrived


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    # The headers and the body go out in separate writes: with Nagle's algorithm the body would
    # wait for the client's delayed acknowledgement of the headers, 40 ms on a kept-alive connection.
    disable_nagle_algorithm = True
    routes = None

    def log_message(self, *args):
        pass

    def do_GET(self):
        url = urllib.parse.urlsplit(self.path)
        if url.path == "/marbleVault/index.php":
            if urllib.parse.parse_qs(url.query).get("action") == ["getInfoSignature"]:
                self.answer(200, self.routes.info_signature, "text/plain")
            else:
                self.answer(200, self.routes.info, "application/json")
            return
        path = self.routes.files.get(url.path)
        if path is None:
            self.answer(404, b"not found\n", "text/plain")
            return
        if self.routes.before_body:
            self.routes.before_body(url.path)
        self.send_response(200)
        self.send_header("Content-Type", "application/octet-stream")
        self.send_header("Content-Length", str(os.path.getsize(path)))
        self.end_headers()
        self.wfile.flush()
        # The kernel copies the file straight to the socket: the server stays out of the way.
        with open(path, "rb") as f:
            self.connection.sendfile(f)

    def answer(self, status, body, kind):
        self.send_response(status)
        self.send_header("Content-Type", kind)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)


class Server(http.server.ThreadingHTTPServer):
    allow_reuse_address = True
    daemon_threads = True

    def handle_error(self, request, client_address):
        # The bench ends launchers in the middle of a run, and so in the middle of a transfer.
        if not isinstance(sys.exc_info()[1], ConnectionError):
            super().handle_error(request, client_address)


def start_server(port, routes):
    handler = type("BenchHandler", (Handler,), {"routes": routes})
    try:
        server = Server(("127.0.0.1", port), handler)
    except OSError as error:
        fail(f"cannot listen on 127.0.0.1:{port} ({error}); set BENCH_INFO_PORT/BENCH_FILE_PORT")
    threading.Thread(target=server.serve_forever, daemon=True).start()
    return server


# --- the X server and its map events -------------------------------------------------------------


def start_xvfb():
    read_end, write_end = os.pipe()
    xvfb = subprocess.Popen(
        ["Xvfb", "-displayfd", str(write_end), "-nolisten", "tcp", "-screen", "0", "1280x1024x24"],
        pass_fds=(write_end,), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    os.close(write_end)
    number = b""
    while not number.endswith(b"\n"):
        chunk = os.read(read_end, 16)
        if not chunk:
            fail("Xvfb did not start")
        number += chunk
    os.close(read_end)
    return xvfb, int(number)


class MapWatcher:
    """An X client that asks for the root window's substructure events, so that it hears of every
    top-level window the moment the server maps it (there is no window manager to delay it)."""

    def __init__(self, display):
        self.sock = socket.socket(socket.AF_UNIX)
        self.sock.connect(f"/tmp/.X11-unix/X{display}")
        self.sock.sendall(struct.pack("<BxHHHHxx", ord("l"), 11, 0, 0, 0))
        status, _, _, _, extra = struct.unpack("<BBHHH", self.recv(8))
        setup = self.recv(extra * 4)
        if status != 1:
            fail("the X server refused the map watcher")
        vendor_length = struct.unpack_from("<H", setup, 16)[0]
        formats = setup[21]
        root = struct.unpack_from("<I", setup, 32 + (vendor_length + 3) // 4 * 4 + 8 * formats)[0]
        # ChangeWindowAttributes(root, event-mask = SubstructureNotify)
        self.sock.sendall(struct.pack("<BxHIII", 2, 4, root, 0x800, 0x80000))
        self.maps = queue.Queue()
        threading.Thread(target=self.listen, daemon=True).start()

    def recv(self, size):
        data = b""
        while len(data) < size:
            chunk = self.sock.recv(size - len(data))
            if not chunk:
                raise EOFError
            data += chunk
        return data

    def listen(self):
        try:
            while True:
                event = self.recv(32)
                if event[0] & 0x7F == 19:  # MapNotify
                    self.maps.put(time.monotonic())
        except (EOFError, OSError):
            pass

    def drain(self):
        while not self.maps.empty():
            self.maps.get_nowait()


# --- running the launcher ------------------------------------------------------------------------


class Run:
    """One process with its stderr lines, each stamped with the time it arrived."""

    def __init__(self, argv, env):
        self.lines = []
        self.seen = threading.Condition()
        self.start = time.monotonic()
        self.process = subprocess.Popen(argv, env=env, stdin=subprocess.DEVNULL,
                                        stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        self.reader = threading.Thread(target=self.read, daemon=True)
        self.reader.start()

    def read(self):
        for raw in self.process.stderr:
            stamp = time.monotonic()
            with self.seen:
                self.lines.append((stamp, raw.decode("utf-8", "replace").rstrip("\n")))
                self.seen.notify_all()

    def wait_line(self, text, after=0, timeout=60):
        """The time of the first line at or after index `after` that contains text."""
        deadline = time.monotonic() + timeout
        with self.seen:
            while True:
                for i in range(after, len(self.lines)):
                    if text in self.lines[i][1]:
                        return i, self.lines[i][0]
                left = deadline - time.monotonic()
                if left <= 0 or self.process.poll() is not None and not self.reader.is_alive():
                    raise TimeoutError(f"no line with {text!r}")
                self.seen.wait(min(left, 0.2))

    def finish(self, timeout=60):
        try:
            self.process.wait(timeout)
        except subprocess.TimeoutExpired:
            self.process.kill()
            fail(f"the run did not end within {timeout} s:\n{self.log()}")
        self.end = time.monotonic()
        self.reader.join(5)
        return self.end - self.start

    def stop(self):
        self.process.terminate()
        self.process.wait(10)
        self.reader.join(5)

    def log(self):
        return "\n".join(line for _, line in self.lines)


def median_line(label, values, unit, fmt="{:.3f}"):
    runs = ", ".join(fmt.format(v) for v in values)
    print(f"  {label}: median {fmt.format(statistics.median(values))} {unit}  (runs: {runs})")


def verdict(name, ratio, target, better_low=True):
    met = ratio <= target if better_low else ratio >= target
    sign = "≤" if better_low else "≥"
    print(f"{name}: {ratio:.3f}  (target {sign} {target}: {'met' if met else 'MISSED'})\n")
    return met


class Bench:
    def __init__(self, args):
        self.args = args
        self.work = os.path.join(args.build, "bench-data")
        shutil.rmtree(self.work, ignore_errors=True)
        os.makedirs(self.work)
        self.serve = os.path.join(self.work, "serve")
        os.makedirs(self.serve)
        self.routes = Routes()
        self.routes.info = (
            '{"mainVersion":"%s","fixVersion":"1","actionVersion":"/bin/true","message":"",'
            '"mainVersionText":""}' % args.program_version).encode()
        self.routes.info_signature = self.sign(self.routes.info, "info.json",
                                               f"storage:{args.storage_id}")
        self.module_url = f"/marbleVault/{args.storage_id}/fix.exe"
        self.servers = [start_server(args.info_port, self.routes),
                        start_server(args.file_port, self.routes)]
        self.xvfb, self.display = start_xvfb()
        self.watcher = MapWatcher(self.display)
        self.launcher = args.launcher or os.path.join(args.build, "marbleVault")
        self.minimal = os.path.join(args.build, "minimal", "minimalWindow")
        runtime = os.path.join(self.work, "runtime")
        os.makedirs(runtime, mode=0o700)
        # Nothing of the caller's Qt settings or proxies: the launcher talks to loopback directly.
        self.env = {k: v for k, v in os.environ.items()
                    if not k.startswith("QT_") and not k.lower().endswith("_proxy")}
        self.env.update(DISPLAY=f":{self.display}", QT_QPA_PLATFORM="xcb",
                        XDG_RUNTIME_DIR=runtime)
        self.runs = 0

    def close(self):
        for server in self.servers:
            server.shutdown()
        self.xvfb.terminate()
        self.xvfb.wait(10)

    def module(self, name, size):
        """Writes a signed module of size bytes into a folder of its own and serves it."""
        folder = os.path.join(self.serve, name)
        os.makedirs(folder)
        path = os.path.join(folder, "fix.exe")
        with open(path, "wb") as f:
            f.write(QUICK_MODULE)
            left = size - len(QUICK_MODULE)
            while left > 0:
                chunk = os.urandom(min(left, 1 << 20))
                f.write(chunk)
                left -= len(chunk)
        with open(path, "rb") as f:
            self.sign(f.read(), os.path.join(name, "fix.exe"),
                      f"storage:{self.args.storage_id}\tversion:1")
        self.routes.files = {self.module_url: path, self.module_url + ".minisig": path + ".minisig"}
        return path

    def sign(self, data, name, fields):
        """Writes data to name in the served folder and signs it as tools/publish does, with the
        fields that say what it is for; returns the signature."""
        path = os.path.join(self.serve, name)
        if not os.path.exists(path):
            with open(path, "wb") as f:
                f.write(data)
        comment = f"timestamp:{int(time.time())}\tfile:{os.path.basename(name)}\thashed\t{fields}"
        subprocess.run(["minisign", "-S", "-s", self.args.key, "-m", path, "-t", comment],
                       check=True, stdout=subprocess.DEVNULL)
        with open(path + ".minisig", "rb") as f:
            return f.read()

    def launch(self, program=None):
        """Starts a program with a data location of its own that holds no module yet."""
        self.runs += 1
        data = os.path.join(self.work, f"data-{self.runs}")
        run = Run([program or self.launcher], dict(self.env, XDG_DATA_HOME=data))
        run.data = data
        return run

    # Figure 1 ------------------------------------------------------------------------------------

    def happy_run(self):
        print(f"1. Happy run: process start to exit, against the designed waits "
              f"51 × 30 ms + 4 × 1500 ms = {DESIGNED_WAITS:.2f} s")
        print(f"   (Xvfb, xcb platform; a {len(QUICK_MODULE)}-byte signed module that exits 1; "
              "every run has a fresh data location, so it downloads the module and its signature "
              "once)")
        self.module("quick", len(QUICK_MODULE))
        totals, starts, pauses, work = [], [], [[], [], []], []
        for i in range(self.args.runs + 1):
            run = self.launch()
            total = run.finish()
            log = run.log()
            if (run.process.returncode != 0 or log.count(LOADED) != 2
                    or "Проверка завершена:  1" not in log):
                fail(f"the happy run did not go as planned (exit {run.process.returncode}):\n{log}")
            if i == 0:
                continue  # warms the caches; not counted
            # The log lines that close the fade and the pauses: pause 1 ends with the query,
            # pause 2 with the module start, pauses 3 and 4 (the client start between them) with
            # the exit.
            at_launch = run.wait_line("Запуск")
            _, at_query = run.wait_line(REQUEST, after=at_launch[0])
            at_loaded = run.wait_line(LOADED, after=at_launch[0])
            at_loaded = run.wait_line(LOADED, after=at_loaded[0] + 1)
            _, at_module = run.wait_line("ЗАпускаю на исполнение fix", after=at_loaded[0])
            _, at_verdict = run.wait_line("Проверка завершена", after=at_loaded[0])
            totals.append(total)
            starts.append(at_launch[1] - run.start)
            pauses[0].append(at_query - at_launch[1])
            pauses[1].append(at_module - at_loaded[1])
            pauses[2].append((run.end - at_verdict) / 2)
            work.append(total - starts[-1] - pauses[0][-1] - pauses[1][-1] - 2 * pauses[2][-1])
        median_line("total", totals, "s")
        median_line("process start to \"Запуск\" (start-up and the fade, designed 1.530)",
                    starts, "s")
        median_line("pause 1 (designed 1.500)", pauses[0], "s")
        median_line("pause 2 (designed 1.500)", pauses[1], "s")
        median_line("pauses 3 and 4, each (designed 1.500)", pauses[2], "s")
        median_line("the rest: query, two downloads, module run", work, "s")
        return verdict("Happy run / designed waits", statistics.median(totals) / DESIGNED_WAITS,
                       1.01)

    # Figure 2 ------------------------------------------------------------------------------------

    def time_to_map(self, program):
        self.watcher.drain()
        run = self.launch(program)
        try:
            mapped = self.watcher.maps.get(timeout=20)
        except queue.Empty:
            run.stop()
            fail(f"{program} mapped no window:\n{run.log()}")
        run.stop()
        return mapped - run.start

    def window_mapped(self):
        print("2. Process start to the window mapped, against a Qt Widgets program that shows one "
              "label")
        print("   (Xvfb without a window manager: an X client of the bench selects the root "
              "window's SubstructureNotify and stamps the MapNotify; the two programs alternate)")
        # A start-up is short and noisy, so this figure takes three times the runs; the order in
        # each pair flips, so that neither program always comes first.
        launcher, minimal = [], []
        for i in range(3 * self.args.runs + 1):
            if i % 2:
                b = self.time_to_map(self.minimal)
                a = self.time_to_map(self.launcher)
            else:
                a = self.time_to_map(self.launcher)
                b = self.time_to_map(self.minimal)
            if i >= 1:  # the first pair warms the caches
                launcher.append(a * 1000)
                minimal.append(b * 1000)
        median_line("launcher", launcher, "ms", "{:.1f}")
        median_line("one label", minimal, "ms", "{:.1f}")
        return verdict("Window mapped / one label",
                       statistics.median(launcher) / statistics.median(minimal), 1.15)

    # Figures 3 and 4 -----------------------------------------------------------------------------

    def curl_synced(self, target):
        """curl to a file, then fdatasync of it: the durability the launcher's QSaveFile gives."""
        seconds = self.curl(target)
        started = time.monotonic()
        with open(target, "rb+") as f:
            os.fdatasync(f.fileno())
        return seconds + time.monotonic() - started

    def curl(self, target):
        out = subprocess.run(
            ["curl", "-sS", "--noproxy", "*", "-o", target, "-w", "%{time_total} %{size_download}",
             f"http://127.0.0.1:{self.args.file_port}{self.module_url}"],
            check=True, capture_output=True, text=True).stdout.split()
        if int(out[1]) != BIG_MODULE_SIZE:
            fail(f"curl received {out[1]} bytes")
        return float(out[0])

    def download(self):
        mib = BIG_MODULE_SIZE // (1024 * 1024)
        print(f"3. Download of a {mib} MiB module from a loopback server, launcher against curl")
        print("   (launcher: from its \"Запрос\" log line to its \"Файл загружен\": the transfer "
              "into memory, written once checked; curl: its time_total, writing to a file on the "
              "same file system; the ratio takes curl to a file)")
        path = self.module("big", BIG_MODULE_SIZE)
        state = {}

        def before_body(url):
            # The request is in and the launcher waits idle for the body: its resident size now
            # is the baseline, and the peak count starts afresh from it.
            if url == self.module_url and "pid" in state:
                pid = state["pid"]
                with open(f"/proc/{pid}/clear_refs", "w") as f:
                    f.write("5")
                state["baseline"] = status_kib(pid, "VmRSS")

        self.routes.before_body = before_body
        launcher, curls, synced, nulls, growth = [], [], [], [], []
        for i in range(self.args.runs + 1):
            target = os.path.join(self.work, f"curl-{i}")
            curls.append(self.curl(target))
            os.remove(target)
            synced.append(self.curl_synced(target))
            os.remove(target)
            nulls.append(self.curl("/dev/null"))
            run = self.launch()
            state["pid"] = run.process.pid
            request = f"{REQUEST} \"http://127.0.0.1:{self.args.file_port}{self.module_url}\""
            try:
                index, asked = run.wait_line(request, timeout=30)
                _, loaded = run.wait_line(LOADED, after=index, timeout=60)
            except TimeoutError:
                run.stop()
                fail(f"the launcher did not download the module:\n{run.log()}")
            peak = status_kib(run.process.pid, "VmHWM")
            run.stop()
            shutil.rmtree(run.data, ignore_errors=True)
            baseline = state.pop("baseline", None)
            state.clear()
            if baseline is None:
                fail("the server did not see the launcher's module request")
            launcher.append(loaded - asked)
            growth.append((peak - baseline) * 1024)
        # The first round warms the caches and the file; it is not counted.
        launcher, curls, synced, nulls, growth = (
            launcher[1:], curls[1:], synced[1:], nulls[1:], growth[1:])

        def rate(seconds):
            return [BIG_MODULE_SIZE / s / 1e6 for s in seconds]

        median_line("launcher", rate(launcher), "MB/s", "{:.0f}")
        median_line("curl to a file", rate(curls), "MB/s", "{:.0f}")
        median_line("curl to a file, then fdatasync of it", rate(synced), "MB/s", "{:.0f}")
        median_line("curl to /dev/null (what the server can give)", rate(nulls), "MB/s", "{:.0f}")
        ok3 = verdict("Download throughput / curl",
                      statistics.median(curls) / statistics.median(launcher), 0.8,
                      better_low=False)

        print(f"4. Peak resident memory during that download above the launcher's baseline, "
              f"against the body ({BIG_MODULE_SIZE} bytes)")
        print("   (baseline: VmRSS when the module request reaches the server, which then resets "
              "the peak through /proc/PID/clear_refs; peak: VmHWM once \"Файл загружен\" is "
              "logged)")
        median_line("growth", [g / (1024 * 1024) for g in growth], "MiB", "{:.1f}")
        ok4 = verdict("Peak memory growth / body", statistics.median(growth) / BIG_MODULE_SIZE,
                      1.25)
        os.remove(path)
        return ok3, ok4


def status_kib(pid, field):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith(field + ":"):
                return int(line.split()[1])
    fail(f"/proc/{pid}/status has no {field}")


def main():
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--build", required=True)
    parser.add_argument("--key", required=True)
    parser.add_argument("--storage-id", required=True)
    parser.add_argument("--program-version", required=True)
    parser.add_argument("--info-port", type=int, required=True)
    parser.add_argument("--file-port", type=int, required=True)
    parser.add_argument("--runs", type=int, default=5, help="counted runs per figure")
    parser.add_argument("--launcher", help="another launcher build to measure, configured like "
                        "build-bench (same public key and server hosts)")
    parser.add_argument("--only", choices=["happy", "map", "download"], action="append")
    args = parser.parse_args()

    bench = Bench(args)
    try:
        only = args.only or ["happy", "map", "download"]
        print(f"machine: {machine()}\n")
        if "happy" in only:
            bench.happy_run()
        if "map" in only:
            bench.window_mapped()
        if "download" in only:
            bench.download()
    finally:
        bench.close()


def machine():
    model = "unknown CPU"
    with open("/proc/cpuinfo") as f:
        for line in f:
            if line.startswith("model name"):
                model = line.split(":", 1)[1].strip()
                break
    with open("/proc/meminfo") as f:
        memory = int(f.readline().split()[1]) / (1024 * 1024)
    return f"{os.cpu_count()} cores, {model}, {memory:.1f} GiB"


if __name__ == "__main__":
    main()
