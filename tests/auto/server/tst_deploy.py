#!/usr/bin/env python3
"""tools/deploy against the kit's real static sites: releases written by tools/publish put on
local folders and, through a remote shell that runs the other end here, on "other machines"
(127.0.0.x), in their order, each root switched with one rename; and a stream of real launchers
(the driver) starting while releases go out.

    python3 tst_deploy.py --driver <build>/tests/harness/marbleVaultDriver --server nginx-static
    python3 tst_deploy.py --driver ... --server apache-static --stream [--pair]

Without --stream: the deploy itself (order, modes, the switch, the check and its failure). With
--stream: launchers start, 12 at a time, a bounded number of starts, fresh and already-current
module folders mixed, while release B (a new fixVersion and module) is published and deployed,
and then release C with the module's copy slowed down (rsync's --bwlimit); every start exits 0,
shows no box and no failed status, and runs the module of a release already deployed. With
--pair, two servers (127.0.0.2 and 127.0.0.3, each both file and information server) stand
behind one name: a round-robin TCP forwarder on 127.0.0.1 in front of them, and the deploy
names each.

Python 3 standard library; minisign makes the keys, rsync copies.
"""

import argparse
import atexit
import concurrent.futures
import http.client
import itertools
import json
import os
import re
import shutil
import socket
import stat
import subprocess
import sys
import tempfile
import threading
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import webservers  # noqa: E402
from tst_servers import driver_storage_id  # noqa: E402

TOP = webservers.TOP
PUBLISH = os.path.join(TOP, "tools", "publish")
DEPLOY = os.path.join(TOP, "tools", "deploy")
WELCOME = "Добро пожаловать в хранилище, данное окно закроется автоматический"
FAILED_STATUSES = ("Не удалось обновить модуль исправления ошибок",
                   "Модуль исправления ошибок не запущен")
RUN_BOUND = 60
STEP_BOUND = 120
AT_ONCE = 12
# Starts before the first release, between the two, after the second, and at most in all.
STARTS_BEFORE, STARTS_BETWEEN, STARTS_AFTER, MAX_STARTS = 60, 150, 60, 600
PAD = 360 * 1024  # the module's size, so that a copy at 120 KiB/s takes 3 s
SLOW_KBPS = 120

# The remote shell rsync and the deploy are given: "[-l USER] [USER@]HOST COMMAND...", run here
# with the server's /srv/marbleVault in a folder of that host's own.
REMOTE_SHELL = """#!/bin/sh
[ "$1" = -l ] && shift 2
host=${1#*@}
shift
for word; do
    case $word in /srv/marbleVault*) word=$SERVERS/$host$word ;; esac
    set -- "$@" "$word"
    shift
done
exec "$@"
"""

# A hook the deploy runs after each step: what each server answers then, one JSON line.
HOOK = """import http.client, json, os, sys
out, servers = sys.argv[1], json.loads(sys.argv[2])
seen = {}
for name, (address, info_port, file_port, storage) in servers.items():
    def get(port, target):
        connection = http.client.HTTPConnection(address, port, timeout=10)
        connection.request("GET", target)
        response = connection.getresponse()
        body = response.read()
        connection.close()
        return body if response.status == 200 else response.status
    answer = get(info_port, f"/marbleVault/index.php?id={storage}&action=getInfo")
    module = get(file_port, f"/marbleVault/{storage}/fix.exe")
    seen[name] = {"info": json.loads(answer)["fixVersion"] if isinstance(answer, bytes) else answer,
                  "files": module.split(b"marker ")[1][:1].decode() if isinstance(module, bytes)
                  else module}
with open(out, "a") as file:
    file.write(json.dumps({"step": os.environ["MARBLEVAULT_DEPLOY_STEP"],
                           "kind": os.environ["MARBLEVAULT_DEPLOY_KIND"],
                           "target": os.environ["MARBLEVAULT_DEPLOY_TARGET"],
                           "seen": seen}) + "\\n")
"""

options = None


def read(path):
    with open(path, "rb") as file:
        return file.read()


class Forwarder:
    """A round-robin TCP forwarder, as a load balancer in front of several servers: each
    connection to 127.0.0.1:port goes to the next backend in turn."""

    def __init__(self, port, backends):
        self.backends, self.turn = backends, 0
        self.listener = socket.create_server(("127.0.0.1", port))
        self.listener.settimeout(0.5)
        self.running = True
        threading.Thread(target=self.accept, daemon=True).start()

    def accept(self):
        while self.running:
            try:
                client, _ = self.listener.accept()
            except (socket.timeout, OSError):
                continue
            backend = self.backends[self.turn % len(self.backends)]
            self.turn += 1
            threading.Thread(target=self.connect, args=(client, backend), daemon=True).start()

    def connect(self, client, backend):
        try:
            server = socket.create_connection(backend, timeout=10)
        except OSError:
            client.close()
            return
        for source, sink in ((client, server), (server, client)):
            threading.Thread(target=self.pipe, args=(source, sink), daemon=True).start()

    @staticmethod
    def pipe(source, sink):
        source.settimeout(30)
        try:
            while True:
                data = source.recv(65536)
                if not data:
                    break
                sink.sendall(data)
        except OSError:
            pass
        finally:
            for end in (source, sink):
                try:
                    end.shutdown(socket.SHUT_RDWR)
                except OSError:
                    pass

    def stop(self):
        self.running = False
        self.listener.close()


class Kit:
    """The keys, the settings, the releases and the servers of one test class."""

    def __init__(self, work, server_kind, addresses):
        self.work, self.id = work, driver_storage_id()
        self.key_pub = os.path.join(work, "key.pub")
        self.key = os.path.join(work, "key.key")
        subprocess.run(["minisign", "-G", "-W", "-p", self.key_pub, "-s", self.key],
                       stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, check=True,
                       timeout=60)
        with open(self.key_pub) as file:
            self.public = file.read().splitlines()[1]
        self.info_port, self.file_port = webservers.free_ports(2)
        self.settings = os.path.join(work, "CMakeCache.txt")
        with open(self.settings, "w") as file:
            file.write(f"STORAGE_ID:STRING={self.id}\nMODULE_PUBLIC_KEY:STRING={self.public}\n"
                       f"INFO_PUBLIC_KEY:STRING={self.public}\nINFO_MAX_AGE_DAYS:STRING=0\n"
                       f"INFO_SERVER_HOST:STRING=127.0.0.1:{self.info_port}\n"
                       f"FILE_SERVER_HOST:STRING=127.0.0.1:{self.file_port}\n"
                       "CMAKE_PROJECT_VERSION:STATIC=1.3.0\n")
        self.tree = os.path.join(work, "marbleVault-servers")
        self.client = os.path.join(work, "client.sh")
        with open(self.client, "w") as file:
            file.write("#!/bin/sh\nexit 0\n")
        os.chmod(self.client, 0o755)
        self.shell = os.path.join(work, "remote-shell")
        with open(self.shell, "w") as file:
            file.write(REMOTE_SHELL)
        os.chmod(self.shell, 0o755)
        self.servers_folder = os.path.join(work, "servers")
        self.kind, self.addresses, self.servers = server_kind, addresses, []

    def root(self, address):
        """The /srv/marbleVault of a server, as the remote shell places it."""
        return os.path.join(self.servers_folder, address, "srv", "marbleVault")

    def start_servers(self, roots=None):
        for address, root in zip(self.addresses, roots or map(self.root, self.addresses)):
            server = webservers.WebServer(self.kind, root, os.path.join(
                self.work, "web-" + address + "-" + str(len(self.servers))), self.info_port,
                self.file_port, address=address)
            server.__enter__()
            self.servers.append(server)

    def stop(self):
        for server in self.servers:
            server.stop()

    def publish(self, version, umask=None):
        """Release version: a module that records its version and leaves a marker naming it."""
        module = os.path.join(self.work, f"module-{version}.sh")
        with open(module, "w") as file:
            # It runs from a sealed copy, so it names its folder.
            file.write(f"#!/bin/sh\nprintf %s '{version}' > "
                       f"\"$XDG_DATA_HOME/marblVault/{self.id}/fixVersion\"\n"
                       f"echo '{version}' >> \"$XDG_DATA_HOME/modules ran\"\nexit 1\n"
                       f"# marker {version}\n" + "#" * PAD + "\n")
        done = subprocess.run(
            [sys.executable, PUBLISH, "--out", self.tree, "--settings", self.settings,
             "--module", module, "--unversioned-module", "--fix-version", version,
             "--action", f'"{self.client}"', "--module-key", self.key, "--info-key", self.key],
            capture_output=True, text=True, timeout=STEP_BOUND, stdin=subprocess.DEVNULL,
            preexec_fn=None if umask is None else lambda: os.umask(umask))
        if done.returncode:
            raise AssertionError(f"publish failed:\n{done.stdout}{done.stderr}")
        return done.stdout

    def deploy(self, files, info, extra=(), umask=None):
        command = [sys.executable, DEPLOY, "--tree", self.tree, "--settings", self.settings]
        for target in files:
            command += ["--files", target]
        for target in info:
            command += ["--info", target]
        return subprocess.run(command + list(extra), capture_output=True, text=True,
                              timeout=STEP_BOUND, stdin=subprocess.DEVNULL,
                              env=dict(os.environ, RSYNC_RSH=self.shell,
                                       SERVERS=self.servers_folder),
                              preexec_fn=None if umask is None else lambda: os.umask(umask))

    def hook(self, record, servers):
        """--hook arguments that record what each server (name: address) answers after each
        step."""
        script = os.path.join(self.work, "hook.py")
        with open(script, "w") as file:
            file.write(HOOK)
        table = json.dumps({name: [address, self.info_port, self.file_port, self.id]
                            for name, address in servers.items()})
        return ["--hook", f"{sys.executable} {script} '{record}' '{table}'"]

    def launch(self, home):
        """One start of the driver in home: its exit, its events, its stderr."""
        return webservers.run_driver(options.driver, home, self.info_port, self.file_port,
                                     self.public, self.public, pause_ms=50, timeout=RUN_BOUND)


def modes(folder):
    return {os.path.relpath(path, folder): stat.S_IMODE(os.lstat(path).st_mode)
            for top, folders, names in os.walk(folder)
            for path in [top] + [os.path.join(top, name) for name in names]}


class Deploy(unittest.TestCase):
    """The deploy itself, on the kit's site (--server) at 127.0.0.1, 127.0.0.2 and 127.0.0.3."""

    @classmethod
    def setUpClass(cls):
        cls.work = webservers.scratch("mv-deploy-")
        atexit.register(shutil.rmtree, cls.work, True)
        cls.kit = Kit(cls.work, options.server, ["127.0.0.1", "127.0.0.2", "127.0.0.3"])
        # 127.0.0.1 is a machine that is both, whose folder the deploy writes itself.
        cls.local = os.path.join(cls.work, "local", "srv", "marbleVault")
        try:
            cls.kit.start_servers([cls.local, cls.kit.root("127.0.0.2"),
                                   cls.kit.root("127.0.0.3")])
            cls.kit.publish("1")
            targets = cls.all_targets()
            done = cls.kit.deploy(targets, targets)
            if done.returncode:
                raise AssertionError(done.stdout + done.stderr)
        except BaseException:
            cls.kit.stop()
            shutil.rmtree(cls.work, ignore_errors=True)
            raise
        cls.version = 1

    @classmethod
    def tearDownClass(cls):
        cls.kit.stop()
        shutil.rmtree(cls.work, ignore_errors=True)

    def next_release(self, umask=None):
        type(self).version += 1
        self.kit.publish(str(self.version), umask=umask)
        return str(self.version)

    @classmethod
    def all_targets(cls):
        return [cls.local, "127.0.0.2:/srv/marbleVault", "127.0.0.3:/srv/marbleVault"]

    def test_order_files_first_all_file_servers_before_any_information_server(self):
        # Every server at the same release first (another test may have left one behind).
        done = self.kit.deploy(self.all_targets(), self.all_targets())
        self.assertEqual(done.returncode, 0, done.stdout + done.stderr)
        old, new = str(self.version), self.next_release()
        record = os.path.join(self.work, f"steps-{new}.jsonl")
        servers = {"local": "127.0.0.1", "two": "127.0.0.2", "three": "127.0.0.3"}
        done = self.kit.deploy(self.all_targets(), self.all_targets(),
                               self.kit.hook(record, servers))
        self.assertEqual(done.returncode, 0, done.stdout + done.stderr)
        self.assertIn("Every server answers the new release.", done.stdout)
        with open(record) as file:
            steps = [json.loads(line) for line in file]
        self.assertEqual([(step["step"], step["kind"]) for step in steps],
                         [("copied", "files")] * 3 + [("copied", "info")] * 3
                         + [("switched", "files")] * 3 + [("switched", "info")] * 3)
        # What the three servers answered after each step: the old release all through the
        # copies, the new module on one file server after another, and only then the answer
        # that names it.
        names = list(servers)

        def seen(files, info):
            return {name: {"files": files[index], "info": info[index]}
                    for index, name in enumerate(names)}
        o, n = old, new
        self.assertEqual([step["seen"] for step in steps],
                         [seen([o, o, o], [o, o, o])] * 6
                         + [seen([n, o, o], [o, o, o]), seen([n, n, o], [o, o, o]),
                            seen([n, n, n], [o, o, o]),
                            seen([n, n, n], [n, o, o]), seen([n, n, n], [n, n, o]),
                            seen([n, n, n], [n, n, n])])

    def test_modes_and_the_previous_release_under_umask_077(self):
        # Published and deployed under umask 077: what the servers hold is readable by the web
        # server, served (the check passed), and the one previous release is kept.
        before = os.readlink(os.path.join(self.local, "files"))
        new = self.next_release(umask=0o077)
        done = self.kit.deploy(self.all_targets(), self.all_targets(), umask=0o077)
        self.assertEqual(done.returncode, 0, done.stdout + done.stderr)
        for root in [self.local, self.kit.root("127.0.0.2"), self.kit.root("127.0.0.3")]:
            releases = os.path.join(root, "releases")
            for path, mode in modes(releases).items():
                self.assertEqual(mode, 0o755 if os.path.isdir(os.path.join(releases, path))
                                 else 0o644, path)
            for kind in ("files", "info"):
                link = os.readlink(os.path.join(root, kind))
                self.assertTrue(link.startswith(f"releases/{kind}-"), link)
                kept = sorted(name for name in os.listdir(releases) if name.startswith(kind))
                # This release and the previous one, no more.
                self.assertEqual(len(kept), 2, kept)
                self.assertEqual(link, "releases/" + kept[-1])
        self.assertEqual(os.readlink(os.path.join(self.local, "files")) != before, True)
        self.assertIn("kept as the previous one", done.stdout)
        with open(os.path.join(self.local, "files", "marbleVault", self.kit.id, "fix.exe"),
                  "rb") as file:
            self.assertIn(f"# marker {new}".encode(), file.read())

    def test_a_folder_from_before_is_exchanged(self):
        # A server whose roots are still the folders an older copy made (here a second folder
        # on the machine that is both): they become links, and the old folders are kept as the
        # previous release.
        root = os.path.join(self.work, "old-style", "srv", "marbleVault")
        os.makedirs(root)
        for kind in ("files", "info"):
            shutil.copytree(os.path.join(self.kit.tree, kind), os.path.join(root, kind))
        self.next_release()
        done = self.kit.deploy([root] + self.all_targets(), [root] + self.all_targets())
        self.assertEqual(done.returncode, 0, done.stdout + done.stderr)
        kept = sorted(os.listdir(os.path.join(root, "releases")))
        for kind in ("files", "info"):
            self.assertEqual(os.readlink(os.path.join(root, kind)),
                             "releases/" + [name for name in kept if name.startswith(kind)][-1])
            self.assertIn(f"{kind}-00000000T000000.000000Z-folder", kept)
        self.assertEqual(len(kept), 4, kept)
        self.assertEqual([name for name in os.listdir(root) if name.startswith(".")], [])

    def test_a_server_that_does_not_answer_the_release_is_named(self):
        # A folder that no server serves, given as the local file server: the check names the
        # server it asked and what it got, and the deploy fails.
        stray = os.path.join(self.work, "stray", "srv", "marbleVault")
        self.next_release()
        done = self.kit.deploy([stray] + self.all_targets()[1:],
                               [stray] + self.all_targets()[1:])
        self.assertEqual(done.returncode, 1, done.stdout + done.stderr)
        self.assertRegex(done.stdout, rf"file server {re.escape(stray)} at http://127\.0\.0\.1:"
                         rf"{self.kit.file_port} \(Host: 127\.0\.0\.1:{self.kit.file_port}\) "
                         r"does not answer the release:\n    fix\.exe of \S+: \d+ bytes that are "
                         r"not the release's")
        self.assertIn("127.0.0.2:/srv/marbleVault at http://127.0.0.2:", done.stdout)
        self.assertIn("deploy: the release is on the servers, but not every one answers it",
                      done.stderr)
        # Put right for the other tests.
        done = self.kit.deploy(self.all_targets(), self.all_targets())
        self.assertEqual(done.returncode, 0, done.stdout + done.stderr)

    def test_nothing_served_half_during_a_slow_copy(self):
        # While the module's copy crawls, a client asking again and again gets the old release
        # whole, then the new one whole: never a 404, a cut file or a mix of the two within
        # one answer.
        old, new = str(self.version), self.next_release()
        bodies = {old: read(os.path.join(self.local, "files", "marbleVault", self.kit.id,
                                         "fix.exe")),
                  new: read(os.path.join(self.kit.tree, "files", "marbleVault", self.kit.id,
                                         "fix.exe"))}
        seen, stop = [], threading.Event()

        def poll():
            while not stop.is_set():
                connection = http.client.HTTPConnection("127.0.0.1", self.kit.file_port,
                                                        timeout=10)
                connection.request("GET", f"/marbleVault/{self.kit.id}/fix.exe")
                response = connection.getresponse()
                body = response.read()
                connection.close()
                seen.append(next((name for name, known in bodies.items() if known == body),
                                 f"status {response.status}, {len(body)} bytes"))
        poller = threading.Thread(target=poll)
        poller.start()
        try:
            done = self.kit.deploy([self.local], [self.local],
                                   ["--bwlimit", str(SLOW_KBPS)])
        finally:
            stop.set()
            poller.join(30)
        self.assertEqual(done.returncode, 0, done.stdout + done.stderr)
        self.assertTrue(seen and seen[0] == old, seen[:3])
        switch = seen.index(new) if new in seen else len(seen)
        self.assertEqual(set(seen[:switch]), {old})
        self.assertEqual(set(seen[switch:]), {new} if switch < len(seen) else set())
        # Copying 360 KiB at 120 KiB/s: the old one was served for seconds.
        self.assertGreater(switch, 10)

    def test_no_link_below_a_served_root_is_followed(self):
        # The roots are links now, which the sites follow; a link below them still is not: a
        # storage folder or a module that is a link answers no bytes.
        other = "5e0c8a2f-1d7b-4c93-a6e4-2b9f0d3c7a1m"
        files = os.path.join(self.local, "files", "marbleVault")
        info = os.path.join(self.local, "info", "marbleVault")
        links = [os.path.join(files, other), os.path.join(info, other)]
        os.symlink(self.kit.id, links[0])
        os.symlink(self.kit.id, links[1])
        module = os.path.join(files, self.kit.id, "fix.exe")
        os.rename(module, module + ".real")
        os.symlink("fix.exe.real", module)
        try:
            for port, target in [
                    (self.kit.file_port, f"/marbleVault/{other}/fix.exe"),
                    (self.kit.info_port, f"/marbleVault/index.php?id={other}&action=getInfo"),
                    (self.kit.file_port, f"/marbleVault/{self.kit.id}/fix.exe")]:
                with self.subTest(target=target):
                    connection = http.client.HTTPConnection("127.0.0.1", port, timeout=10)
                    connection.request("GET", target)
                    response = connection.getresponse()
                    body = response.read()
                    connection.close()
                    self.assertIn(response.status, (403, 404))
                    self.assertEqual(body, b"")
        finally:
            os.remove(module)
            os.rename(module + ".real", module)
            for link in links:
                os.remove(link)
        # Put back as deploy left it, the module is served again.
        connection = http.client.HTTPConnection("127.0.0.1", self.kit.file_port, timeout=10)
        connection.request("GET", f"/marbleVault/{self.kit.id}/fix.exe")
        self.assertEqual(connection.getresponse().status, 200)
        connection.close()

    def test_refusals(self):
        rows = [
            (["--files", "server:srv/marbleVault"], "is neither [user@]host:/folder"),
            (["--files", "/srv/marble Vault"], "may hold only letters"),
            (["--files", "/srv/../etc"], "may hold only letters"),
            (["--files", "host;reboot:/srv"], "not a plain host name"),
        ]
        for extra, message in rows:
            with self.subTest(extra=extra):
                done = subprocess.run([sys.executable, DEPLOY, "--tree", self.kit.tree,
                                       "--settings", self.kit.settings, "--info", self.local]
                                      + extra, capture_output=True, text=True, timeout=60)
                self.assertEqual(done.returncode, 1, done.stdout + done.stderr)
                self.assertIn(message, done.stderr)
                self.assertNotIn("Traceback", done.stderr)


class Stream(unittest.TestCase):
    """Starts in a steady stream while releases go out."""

    def test_a_stream_of_starts_while_releases_go_out(self):
        work = webservers.scratch("mv-deploy-stream-")
        atexit.register(shutil.rmtree, work, True)
        addresses = ["127.0.0.2", "127.0.0.3"] if options.pair else ["127.0.0.1"]
        kit = Kit(work, options.server, addresses)
        if options.pair:
            targets = [f"{address}:/srv/marbleVault" for address in addresses]
        else:
            targets = [kit.root("127.0.0.1")]
        forwarders = []
        try:
            if options.pair:
                kit.start_servers()
                forwarders = [Forwarder(port, [(address, port) for address in addresses])
                              for port in (kit.info_port, kit.file_port)]
            else:
                kit.start_servers([targets[0]])
            kit.publish("1")
            done = kit.deploy(targets, targets)
            self.assertEqual(done.returncode, 0, done.stdout + done.stderr)
            self.stream(kit, targets, work)
        finally:
            for forwarder in forwarders:
                forwarder.stop()
            kit.stop()

    def stream(self, kit, targets, work):
        going_out = ["1"]  # the releases deployed or being deployed
        results, reusable, lock = [], [], threading.Lock()
        numbers, stop = itertools.count(), threading.Event()

        def start():
            number = next(numbers)
            # Every other start in the home of a start before (current, or at an older release),
            # the others in a fresh one.
            with lock:
                home = reusable.pop(0) if number % 2 and reusable else None
                known = list(going_out)
            if home is None:
                home = tempfile.mkdtemp(prefix="mv home ", dir=work)
            ran_file = os.path.join(home, ".local/share", "modules ran")
            before = len(read(ran_file).split()) if os.path.exists(ran_file) else 0
            done, events = kit.launch(home)
            ran = read(ran_file).decode().split()[before:] if os.path.exists(ran_file) else []
            with lock:
                results.append((number, known, list(going_out), done, events, ran))
                reusable.append(home)

        errors = []

        def keep_starting():
            try:
                while not stop.is_set() and len(results) < MAX_STARTS:
                    start()
            except BaseException as error:  # noqa: B902 (the main thread reports it)
                errors.append(repr(error))
                stop.set()

        def starts(count):
            target = len(results) + count
            webservers.wait_until(lambda: len(results) >= target or errors, 300)
            self.assertEqual(errors, [])
            self.assertGreaterEqual(len(results), target)

        def release(version, extra=()):
            kit.publish(version)
            with lock:
                going_out.append(version)
            done = kit.deploy(targets, targets, extra)
            self.assertEqual(done.returncode, 0, done.stdout + done.stderr)
            print(done.stdout, file=sys.stderr)

        workers = [threading.Thread(target=keep_starting) for _ in range(AT_ONCE)]
        for worker in workers:
            worker.start()
        try:
            starts(STARTS_BEFORE)
            release("2")
            starts(STARTS_BETWEEN)
            # The module's copy slowed down: 360 KiB at 120 KiB/s.
            release("3", ["--bwlimit", str(SLOW_KBPS)])
            starts(STARTS_AFTER)
        finally:
            stop.set()
            for worker in workers:
                worker.join(RUN_BOUND + 10)

        lost = []
        for number, known, after, done, events, ran in sorted(results, key=lambda row: row[0]):
            boxes = [(event["title"], event["text"]) for event in events
                     if event["kind"] == "box"]
            statuses = [event["text"] for event in events if event["kind"] == "status"]
            log = [event["text"] for event in events if event["kind"] == "log"]
            problems = []
            if done.returncode:
                problems.append(f"exit status {done.returncode}")
            if boxes:
                problems.append(f"boxes {boxes}")
            if any(status in FAILED_STATUSES for status in statuses):
                problems.append(f"statuses {statuses}")
            if not statuses or statuses[-1] != WELCOME:
                problems.append(f"last status {statuses[-1:]}")
            # The module it ran is that of a release deployed by the time it ended.
            if len(ran) != 1 or ran[0] not in after:
                problems.append(f"ran the modules {ran} (deployed by then: {after})")
            if problems:
                lost.append(f"start {number} (releases {known} when it began): "
                            + "; ".join(problems) + "\n      " + "\n      ".join(log[-12:]))
        print(f"{len(results)} starts; {len(lost)} lost", file=sys.stderr)
        # The stream met every release: each one's module ran.
        self.assertEqual({version for row in results for version in row[5]}, {"1", "2", "3"})
        self.assertGreaterEqual(len(results), STARTS_BEFORE + STARTS_BETWEEN + STARTS_AFTER)
        self.assertEqual(lost, [], "\n".join(lost))


def main():
    global options
    parser = argparse.ArgumentParser()
    parser.add_argument("--driver", required=True)
    parser.add_argument("--server", required=True, choices=["apache-static", "nginx-static"])
    parser.add_argument("--stream", action="store_true")
    parser.add_argument("--pair", action="store_true")
    options, rest = parser.parse_known_args()
    options.driver = os.path.abspath(options.driver)
    test = Stream if options.stream else Deploy
    suite = unittest.TestLoader().loadTestsFromTestCase(test)
    result = unittest.TextTestRunner(verbosity=2).run(suite)
    return 0 if result.wasSuccessful() else 1


if __name__ == "__main__":
    sys.exit(main())
