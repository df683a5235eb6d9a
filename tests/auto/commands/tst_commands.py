#!/usr/bin/env python3
"""The project's commands themselves: --help prints the usage and starts nothing, apt_get
(tools/apt.sh) waits for a held apt lock, and xvfb_start (tools/xvfb.sh) gives each run an X
server of its own.

    python3 tst_commands.py

apt-get runs for real, against lists, cache and sources of the test's own, whose lock the test
holds as another apt-get would; so does Xvfb. Python 3 standard library only.
"""

import fcntl
import os
import re
import shutil
import subprocess
import sys
import tempfile
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
TOP = os.path.dirname(os.path.dirname(os.path.dirname(HERE)))
# What a command may start only once it does its work: installing, building, signing, running.
WORKERS = ("apt-get", "apt", "dpkg", "dpkg-query", "cmake", "make", "python3", "minisign",
           "openssl", "osslsigncode", "wine", "Xvfb", "i686-w64-mingw32-gcc-posix",
           "i686-w64-mingw32-g++-posix", "rsync", "ssh")


def bash(script, env=None, timeout=60):
    return subprocess.run(["bash", "-c", script], capture_output=True, text=True,
                          timeout=timeout, env=dict(os.environ, **(env or {})))


class Help(unittest.TestCase):
    """Each command with --help: exit status 0 and its usage on standard output, with programs
    on the PATH that would do the command's work recording that they were started."""

    COMMANDS = [
        # (command, a line of its usage)
        ("tools/install-packages", "tools/install-packages PACKAGE..."),
        ("tools/windows/package", "tools/windows/package [--build DIR]"),
        ("tools/windows/module", "tools/windows/module --rules RULES.reg"),
        ("tools/windows/sign", "tools/windows/sign (--pkcs12 FILE"),
        ("tools/windows/apt-source", "tools/windows/apt-source NAME TYPE SUITE"),
        ("tools/windows/ci", "tools/windows/ci"),
        ("tools/windows/toolchain", "tools/windows/toolchain"),
        ("tools/windows/verify-release", "tools/windows/verify-release [--build DIR]"),
        ("tools/windows/zip-folder", "tools/windows/zip-folder DIR/marbleVault-"),
        ("tools/windows/compare", "tools/windows/compare RELEASE REBUILD"),
        ("tools/windows/wine-tests/make-test-certificates", "bash make-test-certificates DIR"),
        ("tools/windows/wine-tests/make-test-token", "bash make-test-token CERTIFICATES DIR"),
        ("tests/run", "bash tests/run --plain"),
        ("demo/run", "Usage: bash demo/run [options]"),
        ("tools/publish", "usage: publish"),
        ("tools/deploy", "usage: deploy"),
        ("tools/report", "usage: report"),
        ("tools/windows/msi", "usage: msi"),
        ("tools/windows/check", "tools/windows/check <build>/marbleVault-"),
        ("tools/windows/check-module", "tools/windows/check-module fix.exe"),
        ("tools/windows/check-msi", "tools/windows/check-msi <package.msi>"),
        ("tools/artwork/check.py", "Usage: check.py [repository root]"),
        ("tools/windows/wine-tests/run.py", "usage: run.py"),
    ]

    @classmethod
    def setUpClass(cls):
        cls.work = tempfile.mkdtemp(prefix="mv-commands-")
        cls.record = os.path.join(cls.work, "started")
        shims = os.path.join(cls.work, "bin")
        os.makedirs(shims)
        for name in WORKERS:
            path = os.path.join(shims, name)
            # A Python tool's own #! line starts python3 with the tool and --help alone.
            passes = (f"[ $# -eq 2 ] && [ \"$2\" = --help ] && exec {sys.executable} \"$@\"\n"
                      if name == "python3" else "")
            with open(path, "w") as file:
                file.write(f"#!/bin/sh\n{passes}echo \"{name} $*\" >> '{cls.record}'\nexit 1\n")
            os.chmod(path, 0o755)
        cls.env = dict(os.environ, PATH=shims + os.pathsep + os.environ["PATH"])

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.work, ignore_errors=True)

    def test_every_tool_is_listed(self):
        # A command added to tools/ or tools/windows/ answers --help here too.
        listed = {command for command, _ in self.COMMANDS}
        for folder in ("tools", "tools/windows"):
            for name in os.listdir(os.path.join(TOP, folder)):
                path = os.path.join(TOP, folder, name)
                with open(path, "rb") if os.path.isfile(path) else open(os.devnull, "rb") as file:
                    if file.read(2) == b"#!":
                        self.assertIn(f"{folder}/{name}", listed)

    def test_readmes_start_each_tool_by_its_path(self):
        # `bash X` on a Python tool runs it as a shell script; one way for all of them.
        for readme in ("README.md", "docs/it-staff.md", "server/README.md", "module/README.md",
                       "tools/windows/README.md"):
            with open(os.path.join(TOP, readme), encoding="utf-8") as file:
                text = file.read()
            self.assertEqual(re.findall(r"(?:bash|python3) tools/\S+", text), [], readme)

    def test_help(self):
        for command, usage in self.COMMANDS:
            with self.subTest(command=command):
                if os.path.exists(self.record):
                    os.remove(self.record)
                path = os.path.join(TOP, command)
                # Each starts one way, as the READMEs write it: by its own path.
                with open(path, "rb") as file:
                    self.assertEqual(file.read(2), b"#!")
                self.assertTrue(os.access(path, os.X_OK), "not executable")
                done = subprocess.run([path, "--help"],
                                      cwd=self.work, env=self.env, capture_output=True,
                                      text=True, timeout=60, stdin=subprocess.DEVNULL)
                self.assertEqual(done.returncode, 0, done.stdout + done.stderr)
                self.assertIn(usage, done.stdout)
                self.assertFalse(os.path.exists(self.record),
                                 open(self.record).read() if os.path.exists(self.record) else "")


class ToolchainWait(unittest.TestCase):
    """tools/windows/toolchain while another run holds the cache's lock: a line a minute, with
    what it waits for."""

    def test_says_what_it_waits_for_every_minute(self):
        if not shutil.which("i686-w64-mingw32-g++-posix"):
            self.skipTest("the Windows toolchain's packages are not installed")
        cache = tempfile.mkdtemp(prefix="mv-toolchain-")
        self.addCleanup(shutil.rmtree, cache, True)
        with open(os.path.join(cache, "build.log"), "w") as log:
            log.write("[ 42%] Building CXX object src/corelib/qstring.cpp.obj\n")
        # The lock held as the other run's toolchain holds it (flock), by one process alone.
        holder = subprocess.Popen(
            [sys.executable, "-c", "import fcntl, sys, time\nlock = open(sys.argv[1], 'w')\n"
             "fcntl.flock(lock, fcntl.LOCK_EX)\nprint('held', flush=True)\ntime.sleep(300)",
             os.path.join(cache, "lock")], stdout=subprocess.PIPE, text=True)
        self.addCleanup(holder.communicate, timeout=30)
        self.addCleanup(holder.kill)
        self.assertEqual(holder.stdout.readline(), "held\n")
        waiting = subprocess.Popen(["bash", os.path.join(TOP, "tools/windows/toolchain")],
                                   env=dict(os.environ, MARBLEVAULT_WIN_CACHE=cache),
                                   stdout=subprocess.DEVNULL, stderr=subprocess.PIPE,
                                   text=True, start_new_session=True)
        self.addCleanup(waiting.stderr.close)
        self.addCleanup(waiting.wait, 30)
        self.addCleanup(os.killpg, waiting.pid, 9)
        started = time.monotonic()
        lines = []
        while time.monotonic() - started < 180 and not any("still waiting" in line
                                                            for line in lines):
            lines.append(waiting.stderr.readline())
            if not lines[-1]:
                break
        self.assertIn(f"Waiting up to 60 minutes for another run that builds the Windows "
                      f"toolchain in {cache}\n", lines)
        self.assertIn(f"  still waiting (1 of 60 minutes) for the toolchain build in {cache}; "
                      f"its log {cache}/build.log ends: [ 42%] Building CXX object "
                      "src/corelib/qstring.cpp.obj\n", lines)
        self.assertLess(time.monotonic() - started, 150)


class AptLock(unittest.TestCase):
    """apt_get while the lock of apt's lists is held, as by another apt-get update."""

    def setUp(self):
        self.work = tempfile.mkdtemp(prefix="mv-apt-")
        self.addCleanup(shutil.rmtree, self.work, True)
        for folder in ("lists/partial", "parts", "cache"):
            os.makedirs(os.path.join(self.work, folder))
        open(os.path.join(self.work, "sources.list"), "w").close()

    def update(self, bound, lists="lists"):
        """apt_get update with the test's own lists, cache and sources: status, stderr, seconds."""
        options = " ".join(f"-o {name}={os.path.join(self.work, value)}" for name, value in (
            ("Dir::State::Lists", lists), ("Dir::Cache", "cache"),
            ("Dir::Etc::SourceList", "sources.list"), ("Dir::Etc::SourceParts", "parts")))
        started = time.monotonic()
        done = bash(f". '{TOP}/tools/apt.sh'; apt_get {options} update",
                    env=dict(MARBLEVAULT_APT_WAIT=str(bound)), timeout=bound + 60)
        return done.returncode, done.stderr, time.monotonic() - started

    def hold(self, seconds):
        """Holds the lock as apt does (an fcntl lock on lists/lock) for seconds, from another
        process."""
        holder = subprocess.Popen(
            [sys.executable, "-c", "import fcntl, sys, time\n"
             "lock = open(sys.argv[1], 'w')\nfcntl.lockf(lock, fcntl.LOCK_EX)\n"
             "print('held', flush=True)\ntime.sleep(float(sys.argv[2]))",
             os.path.join(self.work, "lists", "lock"), str(seconds)],
            stdout=subprocess.PIPE, text=True)
        self.addCleanup(holder.communicate, timeout=30)
        self.addCleanup(holder.kill)
        self.assertEqual(holder.stdout.readline(), "held\n")

    def test_waits_for_a_lock_let_go(self):
        self.hold(3)
        status, errors, seconds = self.update(bound=60)
        self.assertEqual(status, 0, errors)
        self.assertRegex(errors, r"Waiting up to 60 s for apt's lock: Could not get lock "
                         r"\S+/lists/lock\. It is held by process \d+")
        self.assertGreaterEqual(seconds, 3)

    def test_fails_when_the_lock_stays(self):
        self.hold(30)
        status, errors, seconds = self.update(bound=2)
        self.assertNotEqual(status, 0)
        self.assertRegex(errors, r"Waiting up to 2 s for apt's lock")
        self.assertRegex(errors, r"E: Could not get lock \S+/lists/lock")
        self.assertLess(seconds, 25)

    def test_other_failures_at_once(self):
        status, errors, seconds = self.update(bound=60, lists="missing")
        self.assertNotEqual(status, 0)
        self.assertNotIn("Waiting", errors)
        self.assertIn("missing", errors)
        self.assertLess(seconds, 25)


class CompareLinks(unittest.TestCase):
    """tools/windows/compare, which verify-release runs, on a release whose files or folders are
    links into the auditor's own rebuild: each link is a difference named as such, never read
    through; a FIFO is named without being opened. An identical copy and a changed byte, as
    before."""

    def compare(self, release, rebuild):
        done = subprocess.run([sys.executable, os.path.join(TOP, "tools/windows/compare"),
                               release, rebuild], capture_output=True, text=True, timeout=30)
        return done.returncode, done.stdout + done.stderr

    def test_links_in_a_release(self):
        with tempfile.TemporaryDirectory() as work:
            rebuild = os.path.join(work, "rebuild")
            os.makedirs(os.path.join(rebuild, "platforms"))
            for name in ("marbleVault.exe", "Qt5Core.dll", "platforms/qwindows.dll"):
                with open(os.path.join(rebuild, name), "wb") as file:
                    file.write(name.encode() * 100)
            cases = [
                # (case, how the release is made from a copy, its exit status, lines expected)
                ("identical copy", None, 0,
                 ["same       Qt5Core.dll", "All 3 files are identical"]),
                ("changed byte", lambda release: self.change(release, "Qt5Core.dll"), 1,
                 ["DIFFERENT  Qt5Core.dll: first at offset 50 (0x32)"]),
                ("a file a link into the rebuild",
                 lambda release: self.link(release, "Qt5Core.dll", rebuild), 1,
                 ["LINK       Qt5Core.dll: a symbolic link in the release, not read through"]),
                ("a folder a link into the rebuild",
                 lambda release: self.link(release, "platforms", rebuild), 1,
                 ["LINK       platforms: a symbolic link in the release, not read through",
                  "MISSING    platforms/qwindows.dll: only in the rebuild"]),
                ("a FIFO beside the program",
                 lambda release: os.mkfifo(os.path.join(release, "version.dll")), 1,
                 ["NOT A FILE version.dll: neither a file nor a folder in the release, not read"]),
            ]
            for case, make, status, lines in cases:
                with self.subTest(case):
                    release = os.path.join(work, case.replace(" ", "-"))
                    shutil.copytree(rebuild, release)
                    if make:
                        make(release)
                    got, output = self.compare(release, rebuild)
                    self.assertEqual(got, status, output)
                    for line in lines:
                        self.assertIn(line + "\n", output)
            # The release itself, or one file given alone, a link to the rebuild's.
            for release, target in (("release-link", rebuild),
                                    ("Qt5Core-link.dll", os.path.join(rebuild, "Qt5Core.dll"))):
                with self.subTest(release):
                    os.symlink(target, os.path.join(work, release))
                    got, output = self.compare(os.path.join(work, release), target)
                    self.assertEqual(got, 1, output)
                    self.assertIn(f"LINK       {release}: a symbolic link in the release, not "
                                  "read through\n", output)

    @staticmethod
    def change(release, name):
        with open(os.path.join(release, name), "r+b") as file:
            file.seek(50)
            byte = file.read(1)
            file.seek(50)
            file.write(bytes([byte[0] ^ 1]))

    @staticmethod
    def link(release, name, rebuild):
        path = os.path.join(release, name)
        shutil.rmtree(path) if os.path.isdir(path) else os.remove(path)
        os.symlink(os.path.join(rebuild, name), path)


class PrivateDisplay(unittest.TestCase):
    """xvfb_start: two runs at once each get an X server of their own, answering on the display
    they were given; a server that cannot start fails the run with its log."""

    def setUp(self):
        self.work = tempfile.mkdtemp(prefix="mv-xvfb-")
        self.addCleanup(shutil.rmtree, self.work, True)

    def start(self, name, *options):
        """A shell that starts a server, prints its display and the server's pid, answers with
        xdpyinfo's screen line and waits for its input to end."""
        return subprocess.Popen(
            ["bash", "-c", f". '{TOP}/tools/xvfb.sh'\n"
             f"xvfb_start '{os.path.join(self.work, name)}.log' \"$@\" || exit 1\n"
             "trap 'kill $xvfb_pid' EXIT\necho \"$DISPLAY $xvfb_pid\"\n"
             "timeout 10 xdpyinfo | grep -m 1 dimensions: || echo 'no answer'\ncat > /dev/null",
             "-", *options], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
            stderr=subprocess.PIPE, text=True)

    def test_two_at_once(self):
        runs = [self.start(name, "-screen", "0", size + "x24")
                for name, size in (("one", "640x480"), ("two", "800x600"))]
        lines = []
        for run in runs:
            self.addCleanup(run.communicate, timeout=30)
            lines.append((run.stdout.readline().split(), run.stdout.readline().strip()))
        (one, one_screen), (two, two_screen) = lines
        self.assertRegex(one[0], r"^:\d+$")
        self.assertNotEqual(one[0], two[0])
        # Each display is answered by the server its run started, with that run's screen.
        self.assertRegex(one_screen, r"dimensions:\s+640x480 pixels")
        self.assertRegex(two_screen, r"dimensions:\s+800x600 pixels")
        for (display, pid), _ in lines:
            with open(f"/proc/{pid}/cmdline", "rb") as file:
                self.assertTrue(file.read().startswith(b"Xvfb\0-displayfd\0"))

    def test_server_that_does_not_start(self):
        run = self.start("bad", "-no-such-option")
        out, errors = run.communicate(timeout=60)
        self.assertEqual(run.returncode, 1)
        self.assertEqual(out, "")
        self.assertRegex(errors, r"Xvfb did not start within 20 s; its log \S+bad\.log:")
        self.assertIn("-no-such-option", errors)


if __name__ == "__main__":
    unittest.main(verbosity=2)
