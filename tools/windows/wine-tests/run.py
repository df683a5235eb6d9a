#!/usr/bin/env python3
"""The Windows launcher's whole run under Wine, end to end.

    python3 run.py --folder <build>/marbleVault-<version>-win32 --cache <build>/CMakeCache.txt \
        --key <minisign secret key> --programs <folder with fix.exe and client.exe> \
        --work <scratch folder> --linux-launcher <the Linux marbleVault built alike> \
        [--driver <marbleVaultDriver.exe cross-built alike>] [test names]

    python3 run.py --build-ports    prints two free ports to build the test launcher for

The deployed folder's marbleVault.exe, built with loopback hosts and the public half of --key,
runs under Wine on a virtual X server of the run's own (Xvfb on the display it picks itself, with
openbox so that windows can be activated) against the project's demo servers
(demo/demoserver.py, a fresh one per case). Each case gets a fresh copy of a Wine prefix made at
the start of the run. The sample module fix.exe (signed here with the real minisign) does what
the case tells it through the environment, which the launcher passes on; the sample client
records the words it was started with. Boxes are Wine's windows on the X server: they are found
by their titles among the windows of the launcher's own processes, and closed with Return, which
presses OK. The launcher's log is read from its log file in the prefix.

Python 3 standard library only. Ends with the line "N passed, N failed".
"""

import argparse
import ctypes
import importlib.machinery
import importlib.util
import base64
import json
import os
import random
import re
import select
import shutil
import signal
import socket
import subprocess
import sys
import threading
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
TOP = os.path.dirname(os.path.dirname(os.path.dirname(HERE)))
sys.path.insert(0, os.path.join(TOP, "tests", "auto", "server"))
import webservers  # noqa: E402  (the server kit's Apache, as the Linux suite starts it)
BOX_TITLES = ("Информация", "Системное сообщение", "Ошибка сервера")
CLIENT_FOLDER = "Program Files/DERA Storage"
CLIENT_PROGRAM = "C:\\Program Files\\DERA Storage\\client.exe"
WINDOWS_DATA = "C:/users/root/AppData/Roaming"
# Messages of Qt's own platform layers, not of the launcher: on X11 the xcb plugin's reports of
# windows gone (the boxes closed from outside), and under Wine the Windows plugin's complaint that
# the shell's stock icon for the boxes cannot be read (Wine has none; Windows has).
PLATFORM_NOISE = re.compile(r"^(qt\.qpa\.xcb: "
                            r"|QPixmap::fromWinHICON\(\), failed to GetIconInfo\(\))")
ACCESS_VIOLATION = -1073741819  # 0xC0000005 as a signed 32-bit exit code
RUN_BOUND = 120  # seconds for one launcher run, boxes included
SIGNED_AT = int(time.time())
WINDOW_TITLE = 'Сетевое хранилище "DERA" Сольвейнская гимназия'
DESIGNED_SIZE = (453, 450)  # the window's, at 100 %
LOGO_SIZE = (450, 453)

options = None
display = None
template = None
driver_folder = None
linux_runs = {}  # the Linux launcher's happy runs by their server settings: made once each


def say(text):
    print(text, flush=True)


def windows_path(path):
    """The Wine path of a Linux path: Z: is the Linux root."""
    return "Z:" + os.path.abspath(path).replace("/", "\\")


def cache_value(name):
    with open(options.cache, encoding="utf-8") as file:
        for line in file:
            match = re.match(rf"^{name}:[A-Z]+=(.*)$", line.rstrip("\n"))
            if match:
                return match.group(1)
    raise KeyError(name)


def sign(folder, name, fields, key=None):
    """Signs folder/name with the launcher's key (or the secret key file key) as the publishing
    tools do: minisign's own fields, then the given ones that say what it is for (storage:...,
    version:...). Every signature of the run bears the same time, so that the same file signed
    for two launchers (the Windows and the Linux one of a happy run) has the same signature, and
    the same log."""
    comment = "\t".join([f"timestamp:{SIGNED_AT}", f"file:{name}", "hashed"] + fields)
    subprocess.run(["minisign", "-S", "-s", key or options.key, "-m", name, "-t", comment],
                   cwd=folder,
                   check=True, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, timeout=30)


def port_of(host):
    return int(host.rsplit(":", 1)[1])


def port_free(port):
    with socket.socket() as probe:
        # As the demo server does: connections of a finished case may linger in TIME_WAIT.
        probe.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        try:
            probe.bind(("127.0.0.1", port))
        except OSError:
            return False
    return True


def build_ports():
    """Two ports for the information and file servers that the test launcher is built for: free
    now, and at random below the range from which the kernel takes the local ports of outgoing
    connections, so that none of the run's own connections can sit on one, and another run on
    the machine has picked others."""
    with open("/proc/sys/net/ipv4/ip_local_port_range") as file:
        first_ephemeral = int(file.read().split()[0])
    candidates = random.sample(range(10000, max(first_ephemeral, 10100)), 200)
    ports = [port for port in candidates if port_free(port)][:2]
    if len(ports) < 2:
        raise SystemExit("no two free ports on 127.0.0.1 below " + str(first_ephemeral))
    return ports


def load_publish():
    """The publish command (tools/publish) as a module."""
    loader = importlib.machinery.SourceFileLoader("publish", os.path.join(TOP, "tools/publish"))
    module = importlib.util.module_from_spec(importlib.util.spec_from_loader("publish", loader))
    loader.exec_module(module)
    return module


# Qt's rules for splitting a command line, kept by the publish command, which shows IT staff what
# a workstation will start.
split_command = load_publish().split_command


def wait_until(predicate, seconds, step=0.1):
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        value = predicate()
        if value:
            return value
        time.sleep(step)
    return predicate()


def wine_environment(prefix):
    env = {name: value for name, value in os.environ.items()
           if not name.startswith(("QT_", "MV_", "MARBLEVAULT_", "WINE"))}
    env.update(WINEPREFIX=prefix, WINEDEBUG="fixme-all", WINEDLLOVERRIDES="mscoree,mshtml=",
               DISPLAY=display)
    return env


def copy_prefix(source, target):
    """A fresh copy of a Wine prefix. The files of Windows' system folders, nearly all of its
    1.3 GB, are only read: they are hard links to the template's; everything else is copied."""
    shared = tuple(os.path.join(source, "drive_c/windows", folder) + os.sep
                   for folder in ("system32", "syswow64"))

    def copy(path, destination):
        if path.startswith(shared):
            os.link(path, destination)
        else:
            shutil.copy2(path, destination)

    shutil.copytree(source, target, symlinks=True, copy_function=copy)


def wineserver_kill(prefix):
    subprocess.run(["wineserver", "-k"], env=wine_environment(prefix), timeout=30,
                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, check=False)


def own_windows(process, title):
    """The visible windows of the display whose whole name matches title (a regular expression)
    and that belong to the launcher run as process, which leads a session of its own: a window
    counts when the process that made it (_NET_WM_PID, which Wine and Qt's xcb plugin set) is in
    that session. A window of anything else on the display, such as a program left running by a
    case before, is not the launcher's."""
    env = dict(os.environ, DISPLAY=display)
    own = []
    try:
        found = subprocess.run(["xdotool", "search", "--onlyvisible", "--name", f"^{title}$"],
                               env=env, capture_output=True, text=True, timeout=10).stdout.split()
        for window in found:
            pid = subprocess.run(["xdotool", "getwindowpid", window], env=env,
                                 capture_output=True, text=True, timeout=10).stdout.strip()
            if pid.isdigit() and os.getsid(int(pid)) == process.pid:
                own.append(window)
    except (subprocess.TimeoutExpired, OSError):
        pass  # looked for again; a process that has ended has no windows
    return own


class BoxCloser(threading.Thread):
    """Watches the X server for the launcher's boxes while it runs: records each box's title
    once, in the order they appear, and presses OK (Return) until it is gone."""

    def __init__(self, process):
        super().__init__(daemon=True)
        self.process = process
        self.titles = []
        self.stopping = False

    def visible(self, title):
        return own_windows(self.process, title)

    def run(self):
        env = dict(os.environ, DISPLAY=display)
        while not self.stopping and self.process.poll() is None:
            for title in BOX_TITLES:
                windows = self.visible(title)
                if not windows:
                    continue
                self.titles.append(title)
                time.sleep(0.3)
                for _ in range(50):
                    try:
                        subprocess.run(["xdotool", "windowactivate", "--sync", windows[0], "key",
                                        "--clearmodifiers", "Return"], env=env, timeout=10,
                                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
                    except subprocess.TimeoutExpired:
                        pass  # tried again; the run's own bound ends a box that never goes
                    if wait_until(lambda: not self.visible(title), 1, 0.1):
                        break
            time.sleep(0.1)


class WindowWatcher(threading.Thread):
    """Waits while a launcher runs for its window on the X server and records its size there, in
    the server's pixels, as xwininfo reports it."""

    def __init__(self, process):
        super().__init__(daemon=True)
        self.process = process
        self.size = None

    def run(self):
        env = dict(os.environ, DISPLAY=display)
        while self.size is None and self.process.poll() is None:
            found = own_windows(self.process, re.escape(WINDOW_TITLE))
            if found:
                try:
                    info = subprocess.run(["xwininfo", "-id", found[0]], env=env,
                                          capture_output=True, text=True, timeout=10).stdout
                except subprocess.TimeoutExpired:
                    info = ""
                size = (re.search(r"Width: (\d+)", info), re.search(r"Height: (\d+)", info))
                if all(size):
                    self.size = tuple(int(match.group(1)) for match in size)
            time.sleep(0.1)


def set_display_scale(env, dpi):
    """The display scale as a user sets it on Windows ("custom scaling"): LogPixels of the
    user's desktop settings, 96 at 100 %, read by Wine when a program starts."""
    for name, value in (("LogPixels", dpi), ("Win8DpiScaling", 1)):
        subprocess.run(["wine", "reg", "add", "HKCU\\Control Panel\\Desktop", "/v", name, "/t",
                        "REG_DWORD", "/d", str(value), "/f"], env=env, timeout=120, check=True,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    subprocess.run(["wineserver", "-w"], env=env, timeout=120, check=True)


class Run:
    """One run of a launcher against a fresh demo server, and what it left behind."""

    def __init__(self, name, *, fix="exit 1", tamper=False, main_version="1.3.0",
                 main_version_text="", message="", action="", server_error=None, throttle=0,
                 linux=False, driver=False, module_wait=None, profile=None,
                 signed_info="genuine", start_again=False, dpi=None, serve_module=True,
                 apache=False, module_fields=None, info_fields=None, pad=0, plant=None,
                 swap=False, trusted=None, signed_by=None, turn_wait=None):
        self.name = name
        self.start_again = start_again
        self.plant = plant
        self.swap = swap
        self.dpi = dpi
        self.linux = linux
        self.driver = driver
        self.profile = profile
        self.work = os.path.join(options.work, name + ("-linux" if linux else ""))
        shutil.rmtree(self.work, ignore_errors=True)
        os.makedirs(self.work)
        if driver:
            # The driver takes its hosts from the environment and has a storage id of its own.
            self.storage_id = driver_storage_id()
            info_port, file_port = free_ports(2)
            self.driver_env = dict(
                MV_INFO_HOST=f"127.0.0.1:{info_port}", MV_FILE_HOST=f"127.0.0.1:{file_port}",
                MV_PUBLIC_KEY=cache_value("MODULE_PUBLIC_KEY"), MV_PAUSE_MS="300",
                MV_BOX_DELAY_MS="300", MV_EVENTS=windows_path(os.path.join(self.work,
                                                                           "events.jsonl")))
            if module_wait is not None:
                self.driver_env["MV_MODULE_WAIT_MS"] = str(module_wait)
            if turn_wait is not None:
                self.driver_env["MV_TURN_WAIT_MS"] = str(turn_wait)
            # The launcher's own answer key, or explicitly none: the answer is then unsigned.
            self.driver_env["MV_INFO_PUBLIC_KEY"] = \
                cache_value("INFO_PUBLIC_KEY") if signed_info else ""
            # Or the keys of a launcher that trusts several, for the module and the answer.
            if trusted:
                self.driver_env["MV_PUBLIC_KEY"] = ";".join(trusted)
                self.driver_env["MV_INFO_PUBLIC_KEY"] = ";".join(trusted)
        else:
            self.storage_id = cache_value("STORAGE_ID")
            info_port = port_of(cache_value("INFO_SERVER_HOST"))
            file_port = port_of(cache_value("FILE_SERVER_HOST"))
            for port in (info_port, file_port):
                # A connection of the case before may take a while to close.
                waited = time.monotonic()
                free = wait_until(lambda: port_free(port), 60, 0.5)
                if time.monotonic() - waited > 1:
                    say(f"  (port {port} was taken for {time.monotonic() - waited:.0f} s)")
                if not free:
                    holders = webservers.listeners(port)
                    raise RuntimeError(f"port {port} on 127.0.0.1 is taken; the launcher is "
                                       "built for it, so the run cannot go on. Listening there: "
                                       + ("; ".join(f"{pid} {command}" for pid, command
                                                    in holders.items()) or "nobody (a "
                                          "connection holds it)"))

        if apache:
            self.serve_with_apache(info_port, file_port, fix, main_version=main_version,
                                   main_version_text=main_version_text, message=message,
                                   action=action)
            return

        # The module the file server serves: the sample fix.exe, or on Linux a script that
        # exits 1, signed with the real minisign for this storage at the answer's fixVersion (or
        # for what the case says).
        files = os.path.join(self.work, "files", self.storage_id)
        os.makedirs(files)
        self.module = os.path.join(files, "fix.exe")
        if linux:
            with open(self.module, "w", encoding="utf-8") as file:
                file.write("#!/bin/sh\nexit 1\n")
        else:
            shutil.copy(os.path.join(options.programs, "fix.exe"), self.module)
            if pad:
                # Bytes past the program's end, signed with it: a module that takes its check a
                # while.
                with open(self.module, "ab") as file:
                    file.write(bytes(pad))
        sign(files, "fix.exe", [f"storage:{self.storage_id}", "version:2"]
             if module_fields is None
             else [field.format(storage=self.storage_id) for field in module_fields], signed_by)
        if tamper:
            with open(self.module, "ab") as file:
                file.write(b"tampered")
        if not serve_module:
            os.remove(self.module)
            os.remove(self.module + ".minisig")

        server_log = os.path.join(self.work, "demoserver.log")
        command = [sys.executable, "-u", os.path.join(TOP, "demo/demoserver.py"),
                   "--info-port", str(info_port), "--file-port", str(file_port),
                   "--files", os.path.dirname(files), "--main-version", main_version,
                   "--main-version-text", main_version_text, "--message", message,
                   "--fix-version", "2", "--action", action, "--throttle", str(throttle)]
        if server_error:
            command += ["--server-error", server_error]
        info = os.path.join(self.work, "info")
        if signed_info:
            os.makedirs(info)
            command += ["--signed-info", info]
        with open(server_log, "w", encoding="utf-8") as log:
            server = subprocess.Popen(command, stdout=log, stderr=subprocess.STDOUT)
        try:
            if not wait_until(lambda: " ready " in open(server_log, encoding="utf-8").read(),
                              10):
                raise RuntimeError("the demo server did not start: "
                                   + open(server_log, encoding="utf-8").read())
            if signed_info:
                # The answer the server has written, signed as IT staff sign it (the same key
                # as the module's, in this test) for this storage (or for what the case says),
                # or changed afterwards as a spoofer would.
                sign(info, "info.json", [f"storage:{self.storage_id}"]
                     if info_fields is None
                     else [field.format(storage=self.storage_id) for field in info_fields],
                     signed_by)
                if signed_info == "tampered":
                    path = os.path.join(info, "info.json")
                    with open(path, "rb") as file:
                        answer = file.read()
                    with open(path, "wb") as file:
                        file.write(answer.replace(b"client.exe", b"intruder.exe"))
            if linux:
                self.launch_linux()
            else:
                self.launch_windows(fix)
        finally:
            server.terminate()
            server.wait(10)
            shutil.rmtree(os.path.join(self.work, "prefix"), ignore_errors=True)
        with open(server_log, encoding="utf-8") as file:
            self.requests = re.findall(r"^\S+ (info|files)\s+(GET|HEAD) (\S+) -> (\d+)",
                                       file.read(), re.M)

    def serve_with_apache(self, info_port, file_port, fix, **answer):
        """The tree tools/publish writes for this launcher's settings, served by Debian's Apache
        with the server kit's site, in a folder the server's user can read."""
        work = webservers.scratch("mv-wine-apache-")
        try:
            tree = os.path.join(work, "tree")
            command = [sys.executable, os.path.join(TOP, "tools/publish"), "--out", tree,
                       "--settings", options.cache, "--module",
                       os.path.join(options.programs, "fix.exe"), "--unversioned-module",
                       "--fix-version", "2",
                       "--module-key", options.key, "--info-key", options.key]
            for name, value in answer.items():
                command += ["--" + name.replace("_", "-"), value]
            published = subprocess.run(command, capture_output=True, text=True, timeout=120,
                                       stdin=subprocess.DEVNULL)
            if published.returncode:
                raise RuntimeError("publish failed: " + published.stderr)
            self.module = os.path.join(tree, "files/marbleVault", self.storage_id, "fix.exe")
            server = webservers.WebServer("apache", tree, os.path.join(work, "server"),
                                          info_port, file_port)
            with server:
                self.launch_windows(fix)
            # The kit's own access log of each virtual host (address, time, request, status,
            # ...). Apache's parent wakes its children with requests of its own, "OPTIONS *".
            self.requests = []
            for kind, path in zip(("info", "files"), server.access_logs()):
                with open(path) as file:
                    log = file.read()
                self.requests += [(kind, method, target, status) for method, target, status
                                  in re.findall(r'^\S+ \[[^]]*\] "(\S+) (\S+) [^"]*" (\d+)', log,
                                                re.M)
                                  if (method, target) != ("OPTIONS", "*")]
            # The served module and signature, kept beside the case for the comparison.
            served = os.path.join(self.work, "files", self.storage_id)
            shutil.copytree(os.path.dirname(self.module), served)
            self.module = os.path.join(served, "fix.exe")
        finally:
            shutil.rmtree(work, ignore_errors=True)

    def launch_windows(self, fix):
        self.prefix = os.path.join(self.work, "prefix")
        copy_prefix(template, self.prefix)
        env = wine_environment(self.prefix)
        self.data = os.path.join(self.prefix, "drive_c/users/root/AppData/Roaming")
        if self.profile:
            self.move_appdata(env)
        if self.dpi:
            set_display_scale(env, self.dpi)
        self.fix_record = os.path.join(self.work, "fix-record.txt")
        self.client_record = os.path.join(self.work, "client-record")
        self.client_beat = os.path.join(self.work, "client-beat")
        self.client_stop = os.path.join(self.work, "client-stop")
        env.update(MARBLEVAULT_FIX_BEHAVIOUR=fix,
                   MARBLEVAULT_FIX_RECORD=windows_path(self.fix_record),
                   MARBLEVAULT_CLIENT_RECORD=windows_path(self.client_record),
                   MARBLEVAULT_CLIENT_BEAT=windows_path(self.client_beat),
                   MARBLEVAULT_CLIENT_STOP=windows_path(self.client_stop))
        if self.driver:
            env.update(self.driver_env)
            folder, program = driver_folder, "marbleVaultDriver.exe"
        else:
            folder, program = options.folder, "marbleVault.exe"
        module_dir = os.path.join(self.data, "marblVault", self.storage_id)
        if self.plant:
            os.makedirs(module_dir)
            self.plant(module_dir)
        try:
            swapper = self.start_swapper(env, module_dir) if self.swap else None
            with open(os.path.join(self.work, "wine.log"), "w", encoding="utf-8") as log:
                # The driver closes its boxes itself.
                self.status = self.launch(["wine", os.path.join(folder, program)], env, folder,
                                          log, close_boxes=not self.driver)
            if swapper:
                self.finish_swapper(swapper)
            self.module_left_running = self.module_running()
            if self.start_again:
                self.launch_again(env, folder, program)
            # The client must outlive the launcher: its beat goes on after the launcher ended.
            # A loaded machine may take a while to start it, or let it beat.
            first = wait_until(self.beat, 5)
            self.client_outlived = first is not None and bool(
                wait_until(lambda: (self.beat() or 0) > first, 10))
            open(self.client_stop, "w").close()
            if first is not None:
                wait_until(lambda: self.beat() == self.beat_after(0.3), 5)
        finally:
            wineserver_kill(self.prefix)
        # What the run left in the profile is kept beside the case; the prefix goes, as it
        # would fill the disk over the cases.
        kept = os.path.join(self.work, "kept")
        for folder in (os.path.join("marblVault", self.storage_id), "marbleVault"):
            if os.path.isdir(os.path.join(self.data, folder)):
                shutil.copytree(os.path.join(self.data, folder), os.path.join(kept, folder))
        self.module_dir = os.path.join(kept, "marblVault", self.storage_id)
        self.header, self.log = self.read_log(os.path.join(kept, "marbleVault", "launcher.log"))
        shutil.rmtree(self.prefix)
        self.fix_started = (open(self.fix_record, encoding="utf-8").read().splitlines()
                            if os.path.exists(self.fix_record) else [])
        self.client_words = None
        if os.path.exists(self.client_record):
            with open(self.client_record, "rb") as file:
                entries = file.read().split(b"\0")[:-1]
            self.client_command_line = entries[0].decode("utf-8")
            self.client_words = [entry.decode("utf-8") for entry in entries[1:]]

    def start_swapper(self, env, module_dir):
        """The sample swapper in the prefix, watching for the driver's check of fix.exe to try
        to put itself there (wine-tests/swapper.c); returns once it watches."""
        os.makedirs(module_dir, exist_ok=True)
        self.swap_report = os.path.join(self.work, "swapper-report.txt")
        module = f"{WINDOWS_DATA}/marblVault/{self.storage_id}/fix.exe".replace("/", "\\")
        log = open(os.path.join(self.work, "swapper.log"), "w", encoding="utf-8")
        mode = [self.swap] if self.swap in ("folder", "lock") else []
        swapper = subprocess.Popen(["wine", os.path.join(options.programs, "swapper.exe"), *mode,
                                    self.driver_env["MV_EVENTS"], module,
                                    windows_path(self.swap_report)],
                                   env=env, stdout=log, stderr=log)
        if not wait_until(lambda: self.swap_lines()[:1] == ["ready"], 60):
            swapper.kill()
            raise RuntimeError("the swapper did not start: " + repr(self.swap_lines()))
        return swapper

    def finish_swapper(self, swapper):
        try:
            swapper.wait(40)
        except subprocess.TimeoutExpired:
            swapper.kill()
            swapper.wait(10)

    def swap_lines(self):
        try:
            with open(self.swap_report, encoding="utf-8") as file:
                return file.read().splitlines()
        except OSError:
            return []

    def launch_again(self, env, folder, program):
        """A second start in the same prefix, right after the first one has ended: the first
        run's events and module folder are kept aside (events-first.jsonl, first_module_files)."""
        os.replace(os.path.join(self.work, "events.jsonl"),
                   os.path.join(self.work, "events-first.jsonl"))
        module_dir = os.path.join(self.data, "marblVault", self.storage_id)
        self.first_module_files = sorted(os.listdir(module_dir))
        with open(os.path.join(self.work, "wine-again.log"), "w", encoding="utf-8") as log:
            self.first_status = self.status
            self.status = self.launch(["wine", os.path.join(folder, program)], env, folder, log,
                                      close_boxes=not self.driver)

    def move_appdata(self, env):
        """Points the roaming application data of the prefix's user at
        C:\\users\\<profile>\\AppData\\Roaming, as on a workstation whose user name has blanks or
        letters beyond ASCII. regedit reads the UTF-16 file whatever the Linux locale is."""
        appdata = f"C:\\users\\{self.profile}\\AppData\\Roaming"
        self.data = os.path.join(self.prefix, "drive_c/users", self.profile, "AppData/Roaming")
        os.makedirs(self.data)
        value = appdata.replace("\\", "\\\\")
        registry = os.path.join(self.work, "appdata.reg")
        with open(registry, "w", encoding="utf-16") as file:
            file.write("Windows Registry Editor Version 5.00\r\n\r\n")
            for key in ("User Shell Folders", "Shell Folders"):
                file.write("[HKEY_CURRENT_USER\\Software\\Microsoft\\Windows\\CurrentVersion\\"
                           f"Explorer\\{key}]\r\n\"AppData\"=\"{value}\"\r\n\r\n")
        subprocess.run(["wine", "regedit", "/S", windows_path(registry)], env=env, timeout=120,
                       check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        subprocess.run(["wineserver", "-w"], env=env, timeout=120, check=True)

    def launch_linux(self):
        env, data = linux_environment(self.work)
        stderr = os.path.join(self.work, "stderr.log")
        with open(stderr, "w", encoding="utf-8") as log:
            self.status = self.launch([options.linux_launcher], env, self.work, log)
        self.module_dir = os.path.join(data, "marblVault", self.storage_id)
        self.data = data
        with open(stderr, encoding="utf-8") as file:
            self.log = file.read().splitlines()

    def launch(self, command, env, cwd, log, close_boxes=True):
        process = subprocess.Popen(command, env=env, cwd=cwd, stdout=log, stderr=log,
                                   start_new_session=True)
        closer = BoxCloser(process)
        if close_boxes:
            closer.start()
        watcher = WindowWatcher(process)
        watcher.start()
        try:
            status = process.wait(RUN_BOUND)
        except subprocess.TimeoutExpired:
            os.killpg(process.pid, signal.SIGKILL)
            process.wait(10)
            status = None
        if close_boxes:
            closer.stopping = True
            closer.join(30)
        watcher.join(30)
        self.boxes = closer.titles
        self.window_size = watcher.size
        return status

    def module_running(self):
        """Whether a fix.exe of this case's Wine prefix is still running."""
        for pid in filter(str.isdigit, os.listdir("/proc")):
            try:
                with open(f"/proc/{pid}/cmdline", "rb") as file:
                    command = file.read()
                with open(f"/proc/{pid}/environ", "rb") as file:
                    environ = file.read().split(b"\0")
            except OSError:
                continue
            if (b"fix.exe" in command
                    and b"WINEPREFIX=" + self.prefix.encode() in environ):
                return True
        return False

    def events(self, kind):
        """The driver's recorded events of one kind, in order."""
        path = os.path.join(self.work, "events.jsonl")
        if not os.path.exists(path):
            return None
        with open(path, encoding="utf-8") as file:
            return [event for event in map(json.loads, file) if event["kind"] == kind]

    def statuses(self):
        events = self.events("status")
        return None if events is None else [event["text"] for event in events]

    def beat(self):
        """The client's last count, or None before its first. It writes each count whole to a
        file of its own and renames that over the last one, so a read never sees half a count."""
        try:
            with open(self.client_beat, encoding="utf-8") as file:
                text = file.read()
        except OSError:
            return None
        return int(text) if re.fullmatch(r"[0-9]+\n", text) else None

    def beat_after(self, seconds):
        time.sleep(seconds)
        return self.beat()

    @staticmethod
    def read_log(path):
        """The lines of the last run in the launcher's log file, without their time stamps
        (yyyy-MM-dd HH:mm:ss.zzz and a blank) and without the run's header line."""
        if not os.path.exists(path):
            return None, None
        lines = []
        header = None
        with open(path, encoding="utf-8") as file:
            for line in file.read().splitlines():
                match = re.match(r"^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3} (.*)$", line)
                text = match.group(1) if match else "<no time stamp> " + line
                if text.startswith("marbleVault "):
                    lines = []
                    header = text
                else:
                    lines.append(text)
        return header, lines

    def module_files(self):
        return sorted(os.listdir(self.module_dir)) if os.path.isdir(self.module_dir) else None


def linux_environment(work):
    """The Linux launcher's environment for a run in work, on the run's display: a data folder
    (returned too) and a runtime folder of its own there."""
    data = os.path.join(work, "data")
    os.makedirs(data)
    env = {name: value for name, value in os.environ.items()
           if not name.startswith(("QT_", "MV_"))}
    runtime = os.path.join(work, "runtime")
    os.makedirs(runtime, mode=0o700)
    env.update(DISPLAY=display, XDG_DATA_HOME=data, XDG_RUNTIME_DIR=runtime, HOME=work,
               QT_QPA_PLATFORM="xcb", QT_NO_GLIB="1")
    return env, data


def verdict_lines(run):
    return [line for line in run.log or [] if line.startswith("Проверка завершена:")]


class SplitCommandRules(unittest.TestCase):
    """The table the client's words are checked against is computed by split_command: these
    rows, worked out by hand from Qt's rules, show that it follows them."""

    def test_rules(self):
        rows = [
            ("a b", ["a", "b"]),
            ("  a \t\n b  ", ["a", "b"]),
            ('"a b" c', ["a b", "c"]),
            ('x"""y', ['x"y']),
            ('""""', ['"']),
            ('a""b', ["ab"]),
            ('"a""b c"', ["ab c"]),
            ('""', []),
            ("'a b'", ["'a", "b'"]),
            ('"C:\\dir with blank\\"', ["C:\\dir with blank\\"]),
            ("a\u00a0b\u2003c", ["a", "b", "c"]),
        ]
        for command, words in rows:
            self.assertEqual(split_command(command), words, command)


class HappyPath(unittest.TestCase):
    """A download, both boxes, the module exiting 1, the client started; the log line by line
    as the Linux build writes it in the same run."""

    action = f'"{CLIENT_PROGRAM}" --storage main'

    @classmethod
    def setUpClass(cls):
        server = dict(main_version="1.4.0", message="Сегодня хранилище недоступно.",
                      main_version_text="Вышла новая версия программы 1.4.0.",
                      action=cls.action, throttle=1)
        cls.run_ = Run("happy", fix="exit 1", **server)
        # The same launcher against the same answers writes the same log: one Linux run serves
        # every happy run of this runner.
        key = tuple(sorted(server.items()))
        if key not in linux_runs:
            linux_runs[key] = Run("happy", linux=True, **server)
        cls.linux = linux_runs[key]

    def test_exit_status_and_boxes(self):
        self.assertEqual(self.run_.status, 0)
        self.assertEqual(self.run_.boxes, ["Информация", "Системное сообщение"])

    def test_requests(self):
        self.assertEqual(self.run_.requests, [
            ("info", "GET", f"/marbleVault/index.php?id={self.run_.storage_id}&action=getInfo",
             "200"),
            ("info", "GET", f"/marbleVault/index.php?id={self.run_.storage_id}"
             "&action=getInfoSignature", "200"),
            ("files", "GET", f"/marbleVault/{self.run_.storage_id}/fix.exe", "200"),
            ("files", "GET", f"/marbleVault/{self.run_.storage_id}/fix.exe.minisig", "200"),
        ])

    def test_module_folder(self):
        self.assertEqual(self.run_.module_files(), ["fix.exe", "fix.exe.minisig"])
        for name in ("fix.exe", "fix.exe.minisig"):
            with open(os.path.join(self.run_.module_dir, name), "rb") as got, \
                    open(os.path.join(os.path.dirname(self.run_.module), name), "rb") as served:
                self.assertEqual(got.read(), served.read(), name)

    def test_module_started(self):
        self.assertEqual(self.run_.fix_started, ["started exit 1"])

    def test_client_started_and_outlives_the_launcher(self):
        self.assertEqual(self.run_.client_words, split_command(self.action))
        self.assertTrue(self.run_.client_outlived, "the client was not running after the "
                        "launcher had exited")

    def test_log(self):
        self.assertIsNotNone(self.run_.log, "no launcher.log in the prefix")
        module_dir = f"{WINDOWS_DATA}/marblVault/{self.run_.storage_id}"
        expected_tail = [
            f'"{module_dir}/"',
            "Каталог не существует",
            f'"{module_dir}" Каталог найден, проверяю версии',
            f'"{module_dir}" Файл версии модуля првоерки не найден, удаляю и копирую все заново',
        ]
        for line in expected_tail:
            self.assertIn(line, self.run_.log)
        self.assertIn(f'ЗАпускаю на исполнение fix "{module_dir}/fix.exe"', self.run_.log)
        self.assertEqual(verdict_lines(self.run_), ["Проверка завершена:  1"])

    def test_log_as_on_linux(self):
        self.assertEqual(self.linux.status, 0)
        self.assertEqual(self.linux.boxes, self.run_.boxes)
        self.assertEqual(self.linux.requests, self.run_.requests)
        # The client is a Windows program: the Linux launcher cannot start it, and says so.
        quoted = CLIENT_PROGRAM.replace("\\", "\\\\")  # as qDebug() prints it
        failed = f'Клиент хранилища не запущен: "{quoted}" '
        self.assertEqual([line[:len(failed)] for line in self.linux.log
                          if line.startswith("Клиент хранилища")], [failed])
        expected = [line.replace(self.linux.data, WINDOWS_DATA) for line in self.linux.log
                    if not PLATFORM_NOISE.match(line) and not line.startswith(failed)]
        self.assertEqual([line for line in self.run_.log if not PLATFORM_NOISE.match(line)],
                         expected)

    def test_log_header(self):
        def key_id(setting):  # as minisign.pub shows it
            key = base64.b64decode(cache_value(setting))
            return format(int.from_bytes(key[2:10], "little"), "X")
        self.assertEqual(self.run_.header,
                         f"marbleVault 1.3.0, storage {self.run_.storage_id}, information server "
                         f"{cache_value('INFO_SERVER_HOST')}, file server "
                         f"{cache_value('FILE_SERVER_HOST')}, module key "
                         f"{key_id('MODULE_PUBLIC_KEY')}, answer key {key_id('INFO_PUBLIC_KEY')}")


class AnotherProgramsBox(unittest.TestCase):
    """A box of another program on the display, titled as one of the launcher's (the Linux
    launcher's, which found no server and waits at "Ошибка сервера"), while the launcher runs:
    neither counted among the launcher's boxes nor closed."""

    def test_neither_counted_nor_closed(self):
        work = os.path.join(options.work, "another-box")
        shutil.rmtree(work, ignore_errors=True)
        os.makedirs(work)
        env, _ = linux_environment(work)
        with open(os.path.join(work, "stderr.log"), "w", encoding="utf-8") as log:
            other = subprocess.Popen([options.linux_launcher], env=env, cwd=work, stdout=log,
                                     stderr=log, start_new_session=True)
        try:
            self.assertTrue(wait_until(lambda: own_windows(other, "Ошибка сервера"), 30),
                            "the other program's box did not appear")
            run = Run("beside-another-box", fix="exit 1", main_version="1.4.0",
                      main_version_text="Вышла новая версия программы 1.4.0.",
                      message="Сегодня хранилище недоступно.", action=f'"{CLIENT_PROGRAM}"')
            self.assertEqual(run.status, 0)
            self.assertEqual(run.boxes, ["Информация", "Системное сообщение"])
            self.assertIsNone(other.poll(), "the other program's box was closed")
            self.assertTrue(own_windows(other, "Ошибка сервера"))
        finally:
            os.killpg(other.pid, signal.SIGKILL)
            other.wait(10)


class Verdicts(unittest.TestCase):
    """The module's verdicts as the log shows them; the module was downloaded and ran."""

    def check(self, name, fix, verdict):
        run = Run(name, fix=fix, action=f'"{CLIENT_PROGRAM}"')
        self.assertEqual(run.status, 0)
        self.assertEqual(run.boxes, [])
        self.assertEqual(run.fix_started, [f"started {fix}"])
        self.assertEqual(verdict_lines(run), [verdict])
        self.assertEqual(run.client_words, [CLIENT_PROGRAM])

    def test_exit_1(self):
        self.check("exit-1", "exit 1", "Проверка завершена:  1")

    def test_exit_0(self):
        self.check("exit-0", "exit 0", "Проверка завершена:  0")

    def test_crash(self):
        # Windows reports the access violation as the exit code 0xC0000005.
        self.check("crash", "crash", f"Проверка завершена:  {ACCESS_VIOLATION}")


class TamperedModule(unittest.TestCase):

    def test_refused_deleted_never_started(self):
        run = Run("tampered", fix="exit 1", tamper=True, action=f'"{CLIENT_PROGRAM}"')
        self.assertEqual(run.status, 0)
        self.assertEqual(run.fix_started, [])
        self.assertEqual(run.module_files(), [])
        self.assertTrue(any(line.startswith("Модуль исправления ошибок отклонён")
                            for line in run.log or []), run.log)
        self.assertEqual(verdict_lines(run), ["Проверка завершена:  0"])
        self.assertEqual(run.client_words, [CLIENT_PROGRAM])


class ProfileWithBlanks(unittest.TestCase):
    """A roaming profile whose path holds a blank and Cyrillic letters: the module is stored,
    checked and started there, and the log names the path as it is."""

    def test_module_runs_from_there(self):
        profile = "Иван Петров"
        run = Run("profile", fix="exit 1", action=f'"{CLIENT_PROGRAM}"', profile=profile)
        module_dir = f"C:/users/{profile}/AppData/Roaming/marblVault/{run.storage_id}"
        self.assertEqual(run.status, 0)
        self.assertIsNotNone(run.log, "no launcher.log in the moved profile")
        self.assertIn(f'"{module_dir}/"', run.log)
        self.assertIn(f'ЗАпускаю на исполнение fix "{module_dir}/fix.exe"', run.log)
        self.assertEqual(run.module_files(), ["fix.exe", "fix.exe.minisig"])
        self.assertEqual(run.fix_started, ["started exit 1"])
        self.assertEqual(verdict_lines(run), ["Проверка завершена:  1"])


class ClientCommandLine(unittest.TestCase):
    """Qt splits the server's command line, then quotes the words again for CreateProcess; the
    client's C runtime must get back exactly the words splitCommand made."""

    def test_words(self):
        action = (f'"{CLIENT_PROGRAM}" --storage "DERA Сольвейнская гимназия" '
                  'say"""hi""" """ "D:\\Мои документы\\" \'single\' a""b "tab\there" '
                  '"trailing\\\\" back\\slash ünï€😀 "a """b""" c"')
        words = split_command(action)
        self.assertEqual(words[0], CLIENT_PROGRAM)
        run = Run("client", fix="exit 1", action=action)
        self.assertEqual(run.status, 0)
        self.assertEqual(run.client_words, words,
                         f"command line as the client got it: {run.client_command_line!r}"
                         if run.client_words is not None else "the client did not start")


class ApacheHappyPath(unittest.TestCase):
    """The server kit on Debian's Apache with PHP, serving the tree tools/publish made from the
    Windows launcher's own settings: the whole run, as against the demo servers."""

    action = f'"{CLIENT_PROGRAM}" --storage "DERA main"'

    @classmethod
    def setUpClass(cls):
        cls.run_ = Run("apache", apache=True, fix="exit 1", main_version="1.3.0",
                       message="Сегодня хранилище работает до 18:00.", action=cls.action)

    def test_run(self):
        run = self.run_
        self.assertEqual(run.status, 0)
        self.assertEqual(run.boxes, ["Системное сообщение"])
        self.assertEqual(run.requests, [
            ("info", "GET", f"/marbleVault/index.php?id={run.storage_id}&action=getInfo", "200"),
            ("info", "GET", f"/marbleVault/index.php?id={run.storage_id}"
             "&action=getInfoSignature", "200"),
            ("files", "GET", f"/marbleVault/{run.storage_id}/fix.exe", "200"),
            ("files", "GET", f"/marbleVault/{run.storage_id}/fix.exe.minisig", "200"),
        ])
        self.assertEqual(run.module_files(), ["fix.exe", "fix.exe.minisig"])
        for name in ("fix.exe", "fix.exe.minisig"):
            with open(os.path.join(run.module_dir, name), "rb") as got, \
                    open(os.path.join(os.path.dirname(run.module), name), "rb") as served:
                self.assertEqual(got.read(), served.read(), name)
        self.assertEqual(run.fix_started, ["started exit 1"])
        self.assertEqual(verdict_lines(run), ["Проверка завершена:  1"])
        self.assertEqual(run.client_words, split_command(self.action))
        self.assertTrue(run.client_outlived)


class ServerError(unittest.TestCase):

    def test_box_and_exit_0(self):
        run = Run("server-error", server_error="empty", action=f'"{CLIENT_PROGRAM}"')
        self.assertEqual(run.status, 0)
        self.assertEqual(run.boxes, ["Ошибка сервера"])
        self.assertEqual([request[0] for request in run.requests], ["info"])
        self.assertEqual(run.fix_started, [])
        self.assertIsNone(run.client_words)


free_port, free_ports = webservers.free_port, webservers.free_ports


def driver_storage_id():
    with open(os.path.join(TOP, "tests/harness/CMakeLists.txt"), encoding="utf-8") as file:
        return re.search(r'set\(testStorageId "([^"]+)"\)', file.read()).group(1)


PROGRESS = re.compile(r"^Загружаю (\d+) из (\d+) байт$")
WELCOME = "Добро пожаловать в хранилище, данное окно закроется автоматический"


def without_progress(statuses):
    return [text for text in statuses if not PROGRESS.match(text)]


class DriverHappyPath(unittest.TestCase):
    """The test driver (the product's main() and library with the test settings and Qt's own
    hooks, cross-built alike) shows what the log does not: the status texts and the boxes'
    texts, under Wine."""

    @classmethod
    def setUpClass(cls):
        if not options.driver:
            raise unittest.SkipTest("no --driver given")
        cls.run_ = Run("driver-happy", driver=True, fix="exit 1", main_version="1.4.0",
                       main_version_text="Вышла новая версия программы 1.4.0.",
                       message="Сегодня хранилище недоступно.", action=f'"{CLIENT_PROGRAM}"',
                       throttle=1)

    def test_statuses(self):
        statuses = self.run_.statuses()
        self.assertEqual(self.run_.status, 0)
        self.assertEqual(without_progress(statuses), [
            "Загрузка...", "Проверяю обновления...", "Модуль исправления ошибок успешно обновлен",
            "Ошибок не обнаружено", WELCOME])
        # The module's transfer, then the signature's, each rising to its whole size.
        sizes = [os.path.getsize(self.run_.module), os.path.getsize(self.run_.module + ".minisig")]
        progress = [tuple(map(int, PROGRESS.match(text).groups())) for text in statuses
                    if PROGRESS.match(text)]
        totals = [total for _, total in progress]
        self.assertIn(sizes[0], totals, progress)
        self.assertTrue(set(totals) <= set(sizes), progress)
        self.assertEqual(totals, sorted(totals, key=sizes.index), progress)
        for size in set(totals):
            received = [done for done, total in progress if total == size]
            self.assertEqual(received, sorted(received))
            self.assertEqual(received[-1], size)

    def test_boxes(self):
        boxes = [(box["title"], box["text"], box["icon"], box["buttons"], box["parent"])
                 for box in self.run_.events("box")]
        warning, ok = 2, 0x400  # QMessageBox::Warning, QMessageBox::Ok
        self.assertEqual(boxes, [
            ("Информация", "Вышла новая версия программы 1.4.0.", warning, ok, "Widget"),
            ("Системное сообщение", "Сегодня хранилище недоступно.", warning, ok, "Widget")])

    def test_exit(self):
        self.assertEqual(len(self.run_.events("exit")), 1)
        self.assertEqual(self.run_.client_words, [CLIENT_PROGRAM])


class DriverVerdicts(unittest.TestCase):
    """Each verdict's status text, as the driver sees it under Wine."""

    def setUp(self):
        if not options.driver:
            self.skipTest("no --driver given")

    def check(self, name, verdict, **case):
        run = Run(name, driver=True, action=f'"{CLIENT_PROGRAM}"', **case)
        self.assertEqual(run.status, 0)
        statuses = run.statuses()
        self.assertEqual(without_progress(statuses)[-2:], [verdict, WELCOME], statuses)
        self.assertEqual(run.client_words, [CLIENT_PROGRAM])
        return run

    def test_exit_0(self):
        self.check("driver-exit-0", "Значения в реестре исправлены", fix="exit 0")

    def test_exit_2(self):
        self.check("driver-exit-2", "Значения в реестре исправлены", fix="exit 2")

    def test_crash(self):
        run = self.check("driver-crash", "Модуль исправления ошибок завершился аварийно",
                         fix="crash")
        self.assertEqual(run.fix_started, ["started crash"])

    def test_tampered(self):
        run = self.check("driver-tampered", "Модуль исправления ошибок не запущен", tamper=True)
        self.assertEqual(run.fix_started, [])

    def test_hang(self):
        # A module still running when the wait ends is left running, past the launcher's end.
        run = self.check("driver-hang", "Модуль исправления ошибок не завершился за 30 секунд",
                         fix="hang 60", module_wait=3000)
        self.assertEqual(run.fix_started, ["started hang 60"])
        self.assertTrue(run.module_left_running, "fix.exe did not outlive the launcher")


class DriverSignedAnswer(unittest.TestCase):
    """An information answer signed with minisign, checked by the launcher's libsodium code as
    cross-built for Windows: a genuine one is used, a changed one ends in the server error."""

    def setUp(self):
        if not options.driver:
            self.skipTest("no --driver given")

    def test_genuine(self):
        run = Run("driver-signed", driver=True, signed_info="genuine",
                  action=f'"{CLIENT_PROGRAM}"')
        self.assertEqual(run.status, 0)
        self.assertEqual([request[2].rsplit("=", 1)[-1] for request in run.requests
                          if request[0] == "info"], ["getInfo", "getInfoSignature"])
        self.assertEqual(without_progress(run.statuses())[-2:], ["Ошибок не обнаружено", WELCOME])
        self.assertEqual(run.client_words, [CLIENT_PROGRAM])

    def test_changed_after_signing(self):
        run = Run("driver-signed-tampered", driver=True, signed_info="tampered",
                  action=f'"{CLIENT_PROGRAM}"')
        self.assertEqual(run.status, 0)
        self.assertEqual([(box["title"], box["text"]) for box in run.events("box")],
                         [("Ошибка сервера", "Произошла ошибка сервера, приложение будет закрыто")])
        # An answer that does not match its signature may be a release half copied: the pair is
        # asked for once more, then refused.
        self.assertEqual([request[0] for request in run.requests], ["info"] * 4)
        self.assertEqual(run.fix_started, [])
        self.assertIsNone(run.client_words)


class DriverRefusedSignatures(unittest.TestCase):
    """Genuine signatures by the launcher's key, but not for this run: an answer for another
    storage (one answer key may sign for several) or signed the old way, without a storage; a
    module for another storage, of another version than the answer names, or signed the old way.
    Each is refused by the cross-built driver with its reason in the log, and nothing of it
    runs."""

    OTHER_STORAGE = "storage:5e0c8a2f-1d7b-4c93-a6e4-2b9f0d3c7a1m"

    def setUp(self):
        if not options.driver:
            self.skipTest("no --driver given")

    def refusal(self, run, phrase):
        return [event["text"] for event in run.events("log")
                if event["text"].startswith(phrase)]

    def check_answer(self, name, fields, reason):
        run = Run(name, driver=True, info_fields=fields, action=f'"{CLIENT_PROGRAM}"')
        self.assertEqual(run.status, 0)
        self.assertEqual([(box["title"], box["text"]) for box in run.events("box")],
                         [("Ошибка сервера", "Произошла ошибка сервера, приложение будет закрыто")])
        refusals = self.refusal(run, "Ответ сервера отклонён ")
        self.assertEqual(len(refusals), 1, refusals)
        self.assertIn(reason, refusals[0])
        self.assertEqual([request[0] for request in run.requests], ["info", "info"])
        self.assertEqual(run.fix_started, [])
        self.assertIsNone(run.client_words)

    def check_module(self, name, fields, reason):
        run = Run(name, driver=True, module_fields=fields, action=f'"{CLIENT_PROGRAM}"')
        self.assertEqual(run.status, 0)
        self.assertEqual(without_progress(run.statuses())[-2:],
                         ["Модуль исправления ошибок не запущен", WELCOME])
        # Refused as it came, the module is never saved: the run then finds none.
        refusals = self.refusal(run, "Модуль исправления ошибок отклонён ")
        self.assertEqual(len(refusals), 2, refusals)
        self.assertIn(reason, refusals[0])
        self.assertTrue(refusals[1].endswith('fix.exe does not exist"'), refusals)
        self.assertEqual(run.fix_started, [])
        self.assertEqual(run.module_files(), [])
        self.assertEqual(run.client_words, [CLIENT_PROGRAM])

    def test_answer_for_another_storage(self):
        self.check_answer("driver-answer-other-storage", [self.OTHER_STORAGE],
                          "names storage \\\"5e0c8a2f-")

    def test_answer_signed_the_old_way(self):
        self.check_answer("driver-answer-old-way", [], "names no storage")

    def test_module_for_another_storage(self):
        self.check_module("driver-module-other-storage", [self.OTHER_STORAGE, "version:2"],
                          "names storage \\\"5e0c8a2f-")

    def test_module_of_an_older_version(self):
        self.check_module("driver-module-older", ["storage:{storage}", "version:1"],
                          'names version \\"1\\", not \\"2\\"')

    def test_module_signed_the_old_way(self):
        self.check_module("driver-module-old-way", [], "names no storage")


def extra_key(name):
    """A key pair of the run besides the launcher's, made by minisign once: its secret key file,
    its RW... line and its id as minisign.pub shows it."""
    folder = os.path.join(options.work, "keys")
    secret, public = (os.path.join(folder, name + suffix) for suffix in (".key", ".pub"))
    if not os.path.exists(public):
        os.makedirs(folder, exist_ok=True)
        subprocess.run(["minisign", "-G", "-W", "-f", "-p", public, "-s", secret], check=True,
                       stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, timeout=30)
    with open(public, encoding="ascii") as file:
        comment, line = file.read().splitlines()[:2]
    return secret, line, comment.split()[-1]


class DriverKeyLists(unittest.TestCase):
    """A launcher that trusts two keys (the launcher's and a new one), as while a new key takes
    over, cross-built for Windows: it takes the module and the answer that the new key signed,
    and refuses a third key's, naming its id; one that trusts only the launcher's key refuses
    the new key's."""

    def setUp(self):
        if not options.driver:
            self.skipTest("no --driver given")

    def test_new_key_taken(self):
        secret, line, _ = extra_key("new")
        run = Run("driver-two-keys-new", driver=True, action=f'"{CLIENT_PROGRAM}"',
                  trusted=[cache_value("MODULE_PUBLIC_KEY"), line], signed_by=secret)
        self.assertEqual(run.status, 0)
        self.assertEqual(without_progress(run.statuses())[-3:],
                         ["Модуль исправления ошибок успешно обновлен", "Ошибок не обнаружено",
                          WELCOME])
        self.assertEqual(run.fix_started, ["started exit 1"])
        self.assertEqual(run.client_words, [CLIENT_PROGRAM])

    def check_refused(self, name, trusted, signer):
        secret, _, key_id = extra_key(signer)
        run = Run(name, driver=True, action=f'"{CLIENT_PROGRAM}"', trusted=trusted,
                  signed_by=secret)
        self.assertEqual(run.status, 0)
        self.assertEqual([(box["title"], box["text"]) for box in run.events("box")],
                         [("Ошибка сервера", "Произошла ошибка сервера, приложение будет закрыто")])
        refusals = [event["text"] for event in run.events("log")
                    if event["text"].startswith("Ответ сервера отклонён ")]
        self.assertEqual(len(refusals), 1, refusals)
        self.assertIn(f"no trusted key has the id {key_id}", refusals[0])
        self.assertEqual(run.fix_started, [])
        self.assertIsNone(run.client_words)

    def test_third_key_refused(self):
        self.check_refused("driver-two-keys-stranger",
                           [cache_value("MODULE_PUBLIC_KEY"), extra_key("new")[1]], "stranger")

    def test_one_key_refuses_the_new(self):
        self.check_refused("driver-one-key-new", [cache_value("MODULE_PUBLIC_KEY")], "new")


class OpenWatch:
    """Whether any process opens a file from now on, as inotify sees it (through ctypes: the
    standard library has no binding for it)."""

    IN_ACCESS, IN_OPEN = 0x1, 0x20

    def __init__(self, path):
        libc = ctypes.CDLL(None, use_errno=True)
        self.fd = libc.inotify_init1(os.O_NONBLOCK | os.O_CLOEXEC)
        if self.fd < 0 or libc.inotify_add_watch(self.fd, os.fsencode(path),
                                                 self.IN_ACCESS | self.IN_OPEN) < 0:
            raise OSError(ctypes.get_errno(), f"inotify cannot watch {path}")

    def opened(self):
        try:
            return len(os.read(self.fd, 4096)) > 0
        except BlockingIOError:
            return False

    def close(self):
        os.close(self.fd)


class DriverPlainText(unittest.TestCase):
    """The boxes of the Windows build show the server's markup as plain text: a deep table is
    not laid out, and no image it names is fetched (on Windows a UNC path would make the
    workstation connect to any host)."""

    def setUp(self):
        if not options.driver:
            self.skipTest("no --driver given")

    def test_markup_shown_as_text(self):
        folder = os.path.join(options.work, "driver-plain-text-images")
        shutil.rmtree(folder, ignore_errors=True)
        os.makedirs(folder)
        images = [os.path.join(folder, name) for name in ("message.png", "version.png")]
        watches = []
        for image in images:
            with open(image, "wb") as file:
                file.write(b"\x89PNG\r\n\x1a\n")
            watches.append(OpenWatch(image))
        message = ("<table><tr><td>" * 20 + "x"
                   + f'<img src="file:///{windows_path(images[0]).replace(chr(92), "/")}">')
        version_text = f'<b>1.4.0</b> <img src="{windows_path(images[1])}">'
        try:
            run = Run("driver-plain-text", driver=True, main_version="1.4.0",
                      main_version_text=version_text, message=message,
                      action=f'"{CLIENT_PROGRAM}"')
            opened = [image for image, watch in zip(images, watches) if watch.opened()]
        finally:
            for watch in watches:
                watch.close()
        self.assertEqual(run.status, 0)
        plain = 0  # Qt::PlainText
        self.assertEqual([(box["title"], box["text"], box["textFormat"])
                          for box in run.events("box")],
                         [("Информация", version_text, plain),
                          ("Системное сообщение", message, plain)])
        self.assertEqual(opened, [])
        self.assertEqual(without_progress(run.statuses())[-1], WELCOME)
        self.assertEqual(run.client_words, [CLIENT_PROGRAM])


class DriverModuleStillRunning(unittest.TestCase):
    """A module left running by an earlier start (it outlives the launcher's wait) while the next
    start wants to update it. Windows, and Wine with it, cannot delete a program that runs: the
    update fails and says so, asks the file server for nothing, and leaves the running module and
    its signature as they were, whole; they are checked and run as always."""

    def setUp(self):
        if not options.driver:
            self.skipTest("no --driver given")

    def test_update_fails_module_left_whole(self):
        run = Run("driver-still-running", driver=True, fix="hang 60", module_wait=3000,
                  action=f'"{CLIENT_PROGRAM}"', start_again=True)
        self.assertEqual(run.first_status, 0)
        self.assertEqual(run.first_module_files, ["fix.exe", "fix.exe.minisig"])
        self.assertTrue(run.module_left_running, "fix.exe did not outlive the first launcher")
        self.assertEqual(run.status, 0)
        self.assertEqual(without_progress(run.statuses()), [
            "Загрузка...", "Проверяю обновления...",
            "Не удалось обновить модуль исправления ошибок",
            "Модуль исправления ошибок не завершился за 30 секунд", WELCOME])
        log = [event["text"] for event in run.events("log")]
        module = f"{WINDOWS_DATA}/marblVault/{run.storage_id}/fix.exe"
        self.assertTrue(any(line.startswith(f'Не удалось удалить "{module}" ') for line in log),
                        log)
        self.assertFalse(any(line.startswith("Модуль исправления ошибок отклонён")
                             for line in log), log)
        self.assertEqual([request[0] for request in run.requests],
                         ["info", "info", "files", "files", "info", "info"])
        self.assertEqual(run.module_files(), ["fix.exe", "fix.exe.minisig"])
        for name in ("fix.exe", "fix.exe.minisig"):
            with open(os.path.join(run.module_dir, name), "rb") as got, \
                    open(os.path.join(os.path.dirname(run.module), name), "rb") as served:
                self.assertEqual(got.read(), served.read(), name)
        self.assertEqual(run.fix_started, ["started hang 60", "started hang 60"])
        self.assertEqual(run.client_words, [CLIENT_PROGRAM])


class DriverHeldModule(unittest.TestCase):
    """The bytes checked are the bytes started: from the check of fix.exe until its process has
    started, the launcher holds the file, shared for reading only. A process in the prefix that
    tries again and again, all through that time, to write itself into fix.exe, to rename itself
    over it or to delete it and take its place fails every time, and the module that runs is the
    one that was checked. (The module is padded to 16 MiB, so that its check takes a while.)"""

    def setUp(self):
        if not options.driver:
            self.skipTest("no --driver given")

    def test_swapper_fails_until_start(self):
        run = Run("driver-held", driver=True, swap=True, pad=16 * 1024 * 1024,
                  action=f'"{CLIENT_PROGRAM}"')
        self.assertEqual(run.status, 0)
        lines = run.swap_lines()
        self.assertEqual(run.fix_started, ["started exit 1"], lines)
        self.assertEqual(lines[0], "ready")
        self.assertIn(lines[-1], ("held", "swapped write after start",
                                  "swapped rename after start", "swapped delete after start"))
        sharing_violation, access_denied = 32, 5
        for line in lines[1:4]:
            way, failures, error = line.split()
            self.assertGreater(int(failures), 0, lines)
            self.assertIn(int(error), (sharing_violation, access_denied), lines)
        self.assertEqual(without_progress(run.statuses())[-2:], ["Ошибок не обнаружено", WELCOME])
        self.assertEqual(run.client_words, [CLIENT_PROGRAM])


class DriverHeldFolders(unittest.TestCase):
    """The folders on the module's path are held as well, from the check until the module's
    process has started, and the process goes on only when the file it maps is the one checked.
    A process in the prefix that, once the launcher holds fix.exe, tries again and again to rename
    the module's folder or its parent aside and to put a prepared folder in its place (the genuine
    fix.exe.minisig beside itself as fix.exe) fails every time, and the unsigned program never
    runs."""

    def setUp(self):
        if not options.driver:
            self.skipTest("no --driver given")

    def test_folders_held_until_start(self):
        run = Run("driver-held-folders", driver=True, swap="folder", pad=16 * 1024 * 1024,
                  action=f'"{CLIENT_PROGRAM}"')
        self.assertEqual(run.status, 0)
        lines = run.swap_lines()
        self.assertEqual(run.fix_started, ["started exit 1"], lines)
        self.assertEqual(lines[0], "ready")
        sharing_violation, access_denied = 32, 5
        for line in lines[1:3]:
            way, failures, error = line.split()
            self.assertGreater(int(failures), 0, lines)
            self.assertIn(int(error), (sharing_violation, access_denied), lines)
        self.assertEqual(without_progress(run.statuses())[-2:], ["Ошибок не обнаружено", WELCOME])
        self.assertEqual(run.client_words, [CLIENT_PROGRAM])


class DriverHeldTurn(unittest.TestCase):
    """A process in the prefix keeps fix.exe.lock open for good, so that no launcher can take the
    turn or clear it, and the folder holds no module: past the short wait the launcher downloads
    the answer's module, checks it and runs it from a folder of its own in %TEMP%, held and
    started as the folder's would be, and leaves the module folder as it is."""

    def setUp(self):
        if not options.driver:
            self.skipTest("no --driver given")

    def test_module_runs_from_memory(self):
        run = Run("driver-held-turn", driver=True, swap="lock", turn_wait=1000,
                  action=f'"{CLIENT_PROGRAM}"')
        self.assertEqual(run.status, 0)
        self.assertEqual(run.fix_started, ["started exit 1"])
        self.assertEqual(run.swap_lines(), ["ready", "done"])
        statuses = without_progress(run.statuses())
        self.assertEqual(statuses[-2:], ["Ошибок не обнаружено", WELCOME])
        self.assertNotIn("Модуль исправления ошибок успешно обновлен", statuses)
        log = [event["text"] for event in run.events("log")]
        self.assertIn("Каталог модуля занят, запускаю модуль из памяти", log)
        self.assertFalse([line for line in log if "maps another file" in line], log)
        self.assertEqual(os.listdir(run.module_dir), ["fix.exe.lock"])
        self.assertEqual(run.client_words, [CLIENT_PROGRAM])


class DriverPlantedFolders(unittest.TestCase):
    """Folders planted as fix.exe (one holding a read-only file) and as fix.exe.lock, with the
    version recorded up to date: the launcher waits for no turn, removes both, fetches the module
    again and runs it."""

    def setUp(self):
        if not options.driver:
            self.skipTest("no --driver given")

    def test_removed_and_replaced(self):
        def plant(folder):
            os.makedirs(os.path.join(folder, "fix.exe", "inside"))
            read_only = os.path.join(folder, "fix.exe", "inside", "image")
            with open(read_only, "w") as file:
                file.write("planted")
            os.chmod(read_only, 0o444)
            os.makedirs(os.path.join(folder, "fix.exe.lock"))
            with open(os.path.join(folder, "fixVersion"), "w") as file:
                file.write("2")

        run = Run("driver-planted", driver=True, plant=plant, action=f'"{CLIENT_PROGRAM}"')
        self.assertEqual(run.status, 0)
        self.assertEqual(without_progress(run.statuses())[-3:], [
            "Модуль исправления ошибок успешно обновлен", "Ошибок не обнаружено", WELCOME])
        log = [event["text"] for event in run.events("log")]
        module_dir = f"{WINDOWS_DATA}/marblVault/{run.storage_id}"
        self.assertEqual([line for line in log if line.startswith("Посторонний файл")],
                         [f'Посторонний файл, удаляю "{module_dir}/fix.exe.lock"',
                          f'Посторонний файл, удаляю "{module_dir}/fix.exe"'])
        self.assertFalse([line for line in log if line.startswith(("Каталог модуля",
                                                                    "Не удалось"))], log)
        self.assertEqual(run.module_files(), ["fix.exe", "fix.exe.minisig"])
        self.assertEqual(run.fix_started, ["started exit 1"])
        self.assertEqual(run.client_words, [CLIENT_PROGRAM])


class DriverDisplayScale(unittest.TestCase):
    """The window at 100, 150 and 200 % display scale, set in the prefix's registry as a user
    sets it: on the X server it is its designed size times the scale, its logo is drawn for the
    scale (logotip@2x.png above 100 %), and every text of the run fits its label whole, the
    longest statuses among them (the driver measures each as its label lays it out)."""

    SCENARIOS = {
        "hang": (dict(fix="hang 60", module_wait=3000),
                 ["Модуль исправления ошибок успешно обновлен",
                  "Модуль исправления ошибок не завершился за 30 секунд", WELCOME]),
        "crash": (dict(fix="crash"), ["Модуль исправления ошибок завершился аварийно", WELCOME]),
        "no-module": (dict(serve_module=False),
                      ["Не удалось обновить модуль исправления ошибок",
                       "Модуль исправления ошибок не запущен", WELCOME]),
    }

    def setUp(self):
        if not options.driver:
            self.skipTest("no --driver given")

    def check(self, percent):
        scale = percent / 100
        for scenario, (case, statuses) in self.SCENARIOS.items():
            with self.subTest(scenario=scenario):
                run = Run(f"driver-scale-{percent}-{scenario}", driver=True,
                          dpi=96 * percent // 100, action=f'"{CLIENT_PROGRAM}"', **case)
                self.assertEqual(run.status, 0)
                self.assertTrue(set(statuses) <= set(run.statuses()), run.statuses())
                fits = run.events("fit")
                measured = {(fit["label"], fit["text"]) for fit in fits}
                self.assertTrue({("label_2", text) for text in statuses} <= measured, measured)
                self.assertIn(("label_3", "Версия: 1.3.0"), measured)
                self.assertIn(("label_4", "Гимназия"), measured)
                for fit in fits:
                    self.assertTrue(fit["fits"], fit)
                self.assertIsNotNone(run.window_size, "the window was not found on the X server")
                for got, designed in zip(run.window_size, DESIGNED_SIZE):
                    self.assertLess(abs(got - designed * scale), 1, run.window_size)
                window = run.events("window")[0]
                logo = (window["logo"]["width"], window["logo"]["height"])
                for got, designed in zip(logo, LOGO_SIZE):
                    self.assertLessEqual(abs(got - designed * scale), 1, logo)
                self.assertEqual(window["devicePixelRatio"], scale)

    def test_100(self):
        self.check(100)

    def test_150(self):
        self.check(150)

    def test_200(self):
        self.check(200)


def start_display():
    """An X server of this run alone, with openbox so that windows can be activated. Xvfb
    -displayfd takes a display number that no other X server on the machine holds (its lock file
    and its sockets, also the abstract ones that a run in a chroot shares with the machine) and
    writes it once it listens there: the server that answers there is the one started here."""
    global display
    log_path = os.path.join(options.work, "xvfb.log")
    log = open(log_path, "w")
    number_in, number_out = os.pipe()
    # Large enough for the window at 200 %.
    xvfb = subprocess.Popen(["Xvfb", "-displayfd", str(number_out), "-screen", "0",
                             "1280x1024x24", "-nolisten", "tcp"], stdout=log, stderr=log,
                            pass_fds=(number_out,))
    os.close(number_out)
    number = b""
    deadline = time.monotonic() + 20
    while not number.endswith(b"\n") and time.monotonic() < deadline:
        if not select.select([number_in], [], [], max(0, deadline - time.monotonic()))[0]:
            break
        chunk = os.read(number_in, 16)
        if not chunk:
            break  # Xvfb has ended
        number += chunk
    os.close(number_in)
    if not number.endswith(b"\n"):
        xvfb.kill()
        xvfb.wait(10)
        with open(log_path, errors="replace") as file:
            raise RuntimeError(f"Xvfb did not start within 20 s; its log {log_path}:\n"
                               + file.read())
    display = ":" + number.decode().strip()
    say(f"X server on display {display}")
    openbox_log = os.path.join(options.work, "openbox.log")
    log = open(openbox_log, "w")
    openbox = subprocess.Popen(["openbox"], env=dict(os.environ, DISPLAY=display), stdout=log,
                               stderr=log)
    time.sleep(0.5)
    if openbox.poll() is not None:
        xvfb.terminate()
        xvfb.wait(10)
        with open(openbox_log, errors="replace") as file:
            raise RuntimeError(f"openbox ended on {display}:\n" + file.read())
    return [openbox, xvfb]


def make_template():
    """A fresh Wine prefix (64-bit, running the 32-bit launcher through WoW64), copied for each
    case. Wine's crash dialog is switched off so that a crashing module just ends."""
    global template
    template = os.path.join(options.work, "prefix-template")
    started = time.monotonic()
    # Once, on a loaded machine and right after another run's last case, wineboot ended with a
    # status of its own (53) where the same prefix was made fine a moment later: a failure is
    # said, with Wine's own words, and the prefix made anew once more. A case never gets a
    # half-made prefix.
    for attempt in (1, 2):
        shutil.rmtree(template, ignore_errors=True)
        env = wine_environment(template)
        log_path = os.path.join(options.work, f"prefix-template-{attempt}.log")
        try:
            with open(log_path, "w") as log:
                for command in (["wineboot", "--init"],
                                ["wine", "reg", "add", "HKCU\\Software\\Wine\\WineDbg", "/v",
                                 "ShowCrashDialog", "/t", "REG_DWORD", "/d", "0", "/f"]):
                    subprocess.run(command, env=env, timeout=300, check=True, stdout=log,
                                   stderr=log)
                subprocess.run(["wineserver", "-w"], env=env, timeout=120, check=True)
            break
        except subprocess.CalledProcessError as error:
            wineserver_kill(template)
            with open(log_path, errors="replace") as file:
                words = file.read()[-2000:]
            if attempt == 2:
                raise RuntimeError(f"the Wine prefix could not be made: {error}; Wine said:\n"
                                   + words) from error
            say(f"  (making the Wine prefix failed: {error}; Wine said: {words.strip()!r};"
                " trying once more)")
    client = os.path.join(template, "drive_c", CLIENT_FOLDER)
    os.makedirs(client)
    shutil.copy(os.path.join(options.programs, "client.exe"), client)
    say(f"Wine prefix made in {time.monotonic() - started:.0f} s")


def run_tests(module, names, make):
    """Runs the cases of module (all, or those named) on one display, with the prefix template
    that make() makes, and prints the closing line "N passed, N failed"; returns the exit status."""
    processes = start_display()
    try:
        make()
        loader = unittest.TestLoader()
        suite = (loader.loadTestsFromNames(names, module) if names
                 else loader.loadTestsFromModule(module))
        result = unittest.TextTestRunner(verbosity=2, stream=sys.stdout).run(suite)
    finally:
        for process in processes:
            process.terminate()
            process.wait(10)
        if template:
            shutil.rmtree(template, ignore_errors=True)
    # A case with failing subtests counts once.
    failed = len({getattr(test, "test_case", test).id()
                  for test, _ in result.failures + result.errors})
    skipped = len(result.skipped)
    passed = result.testsRun - failed - skipped
    print(f"{passed} passed, {failed} failed" + (f", {skipped} skipped" if skipped else ""))
    return 0 if failed == 0 and result.testsRun > 0 else 1


def prepare_driver_folder():
    """The driver runs from a copy of the deployed folder, with the same DLLs beside it."""
    global driver_folder
    driver_folder = os.path.join(options.work, "driver-folder")
    shutil.rmtree(driver_folder, ignore_errors=True)
    shutil.copytree(options.folder, driver_folder)
    shutil.copy(options.driver, driver_folder)


def main():
    global options
    if sys.argv[1:] == ["--build-ports"]:
        print(*build_ports())
        return 0
    parser = argparse.ArgumentParser()
    parser.add_argument("--folder", required=True)
    parser.add_argument("--cache", required=True)
    parser.add_argument("--key", required=True)
    parser.add_argument("--programs", required=True)
    parser.add_argument("--work", required=True)
    parser.add_argument("--linux-launcher", required=True)
    parser.add_argument("--driver", help="the test driver marbleVaultDriver.exe, cross-built "
                        "with the same toolchain")
    parser.add_argument("tests", nargs="*", help="test names (default: all)")
    options = parser.parse_args()
    for name in ("folder", "cache", "key", "programs", "work", "linux_launcher"):
        setattr(options, name, os.path.abspath(getattr(options, name)))
    os.makedirs(options.work, exist_ok=True)
    if options.driver:
        prepare_driver_folder()

    return run_tests(sys.modules[__name__], options.tests, make_template)


if __name__ == "__main__":
    sys.exit(main())
