#!/usr/bin/env python3
"""The server kit on the real servers: a tree written by tools/publish, served by Debian's
Apache with mod_php or PHP-FPM, nginx with PHP-FPM, or either of them alone with the kit's static
site (no PHP loaded, none started) on loopback ports, to the launcher (the test driver,
tests/harness, with an answer key built in) and to plain HTTP requests.

    python3 tst_servers.py --driver <build>/tests/harness/marbleVaultDriver \
        --server apache|apache-fpm|apache-static|nginx|nginx-static

Python 3 standard library only; minisign makes the keys.
"""

import argparse
import atexit
import concurrent.futures
import http.client
import json
import os
import re
import shutil
import socket
import subprocess
import sys
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import webservers  # noqa: E402

TOP = webservers.TOP
PUBLISH = os.path.join(TOP, "tools", "publish")
OTHER_ID = "5e0c8a2f-1d7b-4c93-a6e4-2b9f0d3c7a1m"
# Storages whose files a test makes links of.
LINKED_ID = "9a3f0e1d-2c4b-4a5e-8f60-7b1c2d3e4f5n"
SPARE_ID = "7c2e9b4a-0d1f-4e3a-9b5c-6d8e0f1a2b3p"
SERVER_ERROR = ("Ошибка сервера", "Произошла ошибка сервера, приложение будет закрыто")
WELCOME = "Добро пожаловать в хранилище, данное окно закроется автоматический"
RUN_BOUND = 60
LAUNCHERS_AT_ONCE = 8
# What index.php's refusals carry, and with them every refusal of the static sites.
REFUSAL_TYPE = "text/plain; charset=utf-8"
# Methods a launcher never sends, which a pupil might try on either host: the ones that echo the
# request or list what is allowed, the ones that write, a WebDAV one, one no server knows.
OTHER_METHODS = ("TRACE", "OPTIONS", "POST", "PUT", "DELETE", "PATCH", "PROPFIND", "BREW")

options = None
# Whether the kit's static site serves, where the web server's own rules answer the query.
STATIC = False


def driver_storage_id():
    with open(os.path.join(TOP, "tests/harness/CMakeLists.txt"), encoding="utf-8") as file:
        return re.search(r'set\(testStorageId "([^"]+)"\)', file.read()).group(1)


def get(port, target, method="GET", body=None):
    """The status, the headers and the body of one request, the target sent as it is."""
    connection = http.client.HTTPConnection("127.0.0.1", port, timeout=10)
    try:
        connection.request(method, target, body)
        response = connection.getresponse()
        return response.status, response.headers, response.read()
    finally:
        connection.close()


def read(path):
    with open(path, "rb") as file:
        return file.read()


class Servers(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.work = webservers.scratch("mv-servers-")
        atexit.register(shutil.rmtree, cls.work, True)
        cls.id = driver_storage_id()
        keys = os.path.join(cls.work, "keys")
        os.makedirs(keys)
        # The module key with a password, which publish takes from the environment; the answer
        # key without one.
        cls.module_pub = os.path.join(keys, "module.pub")
        cls.module_key = os.path.join(keys, "module.key")
        subprocess.run(["minisign", "-G", "-p", cls.module_pub, "-s", cls.module_key],
                       input=b"secret words\nsecret words\n", check=True, timeout=60,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        cls.info_pub = os.path.join(keys, "info.pub")
        cls.info_key = os.path.join(keys, "info.key")
        subprocess.run(["minisign", "-G", "-W", "-p", cls.info_pub, "-s", cls.info_key],
                       stdin=subprocess.DEVNULL, check=True, timeout=60,
                       stdout=subprocess.DEVNULL)

        # The module exits 1; the client records its words, NUL-terminated.
        cls.module = os.path.join(cls.work, "module.sh")
        with open(cls.module, "w") as file:
            file.write("#!/bin/sh\nexit 1\n")
        cls.client_dir = os.path.join(cls.work, "storage client")
        os.makedirs(cls.client_dir)
        cls.client = os.path.join(cls.client_dir, "client.sh")
        cls.client_record = os.path.join(cls.work, "client-record")
        with open(cls.client, "w") as file:
            file.write('#!/bin/sh\nfor word in "$@"; do printf \'%s\\0\' "$word"; done > '
                       f"'{cls.client_record}.part' && mv '{cls.client_record}.part' "
                       f"'{cls.client_record}'\n")
        os.chmod(cls.client, 0o755)

        # Two storages in one tree, each published with an answer of its own.
        cls.tree = os.path.join(cls.work, "tree")
        cls.publish(cls.id, "Сегодня хранилище работает до 18:00.",
                    f'"{cls.client}" --storage "DERA main"')
        cls.publish(OTHER_ID, "Хранилище второй гимназии.", "/opt/other/client --other")

        cls.info_port, cls.file_port = webservers.free_ports(2)
        cls.server = webservers.WebServer(options.server, cls.tree,
                                          os.path.join(cls.work, "server"), cls.info_port,
                                          cls.file_port)
        try:
            cls.server.__enter__()
        except BaseException:
            shutil.rmtree(cls.work, ignore_errors=True)
            raise

    @classmethod
    def tearDownClass(cls):
        cls.server.stop()
        shutil.rmtree(cls.work, ignore_errors=True)

    @classmethod
    def publish(cls, storage, message, action):
        done = subprocess.run(
            [sys.executable, PUBLISH, "--out", cls.tree, "--id", storage,
             "--module-public-key", cls.module_pub, "--info-public-key", cls.info_pub,
             "--module", cls.module, "--unversioned-module", "--fix-version", "7",
             "--main-version", "1.3.0",
             "--message", message, "--action", action, "--module-key", cls.module_key,
             "--module-password-env", "MV_TEST_MODULE_PASSWORD", "--info-key", cls.info_key],
            env=dict(os.environ, MV_TEST_MODULE_PASSWORD="secret words"),
            capture_output=True, text=True, timeout=120)
        if done.returncode:
            raise RuntimeError(f"publish failed:\n{done.stdout}{done.stderr}")

    def info_file(self, storage, name="info.json"):
        return os.path.join(self.tree, "info", "marbleVault", storage, name)

    def info_target(self, storage, action="getInfo"):
        return f"/marbleVault/index.php?id={storage}&action={action}"

    def launch(self, client=True):
        """One run of the driver with its own home: the exit status, its events, the words the
        client got (None: it never ran, or client is False: runs side by side share the
        client's record, which is then not read)."""
        if client and os.path.exists(self.client_record):
            os.remove(self.client_record)
        home = tempfile.mkdtemp(prefix="mv home ", dir=self.work)
        with open(self.module_pub) as file:
            module_key = file.read().splitlines()[1]
        with open(self.info_pub) as file:
            info_key = file.read().splitlines()[1]
        done, recorded = webservers.run_driver(options.driver, home, self.info_port,
                                               self.file_port, module_key, info_key,
                                               timeout=RUN_BOUND)
        words = None
        # The client outlives the launcher; give it a moment to write its record.
        if client and webservers.wait_until(lambda: os.path.exists(self.client_record), 3):
            words = [word.decode() for word in read(self.client_record).split(b"\0")[:-1]]
        return done, recorded, words

    @staticmethod
    def of(events, kind, *keys):
        return [tuple(event[key] for key in keys) if len(keys) > 1 else event[keys[0]]
                for event in events if event["kind"] == kind]

    def check_server_error(self, done, events, words):
        self.assertEqual(done.returncode, 0, done.stderr.decode(errors="replace"))
        self.assertEqual(self.of(events, "box", "title", "text"), [SERVER_ERROR])
        self.assertIsNone(words)

    def test_happy_path(self):
        done, events, words = self.launch()
        log = self.of(events, "log", "text")
        self.assertEqual(done.returncode, 0, done.stderr.decode(errors="replace"))
        self.assertEqual(self.of(events, "box", "title", "text"),
                         [("Системное сообщение", "Сегодня хранилище работает до 18:00.")])
        self.assertTrue(any(line.startswith("Подпись ответа сервера верна") for line in log),
                        log)
        statuses = [text for text in self.of(events, "status", "text")
                    if not text.startswith("Загружаю ")]
        self.assertEqual(statuses[-3:], ["Модуль исправления ошибок успешно обновлен",
                                         "Ошибок не обнаружено", WELCOME])
        self.assertEqual(words, ["--storage", "DERA main"])

    def test_launchers_at_once(self):
        # A class starting together: each launcher gets the answer, its signature and the
        # module, and starts the client.
        with concurrent.futures.ThreadPoolExecutor(LAUNCHERS_AT_ONCE) as pool:
            runs = list(pool.map(lambda _: self.launch(client=False), range(LAUNCHERS_AT_ONCE)))
        for done, events, _ in runs:
            self.assertEqual(done.returncode, 0, done.stderr.decode(errors="replace"))
            self.assertEqual(self.of(events, "box", "title", "text"),
                             [("Системное сообщение", "Сегодня хранилище работает до 18:00.")])
            self.assertEqual(self.of(events, "status", "text")[-1], WELCOME)
            self.assertIn("Модуль исправления ошибок успешно обновлен",
                          self.of(events, "status", "text"))

    def test_answer_changed_by_one_byte(self):
        path = self.info_file(self.id)
        answer = read(path)
        changed = bytearray(answer)
        changed[answer.index(b"18:00") + 1] ^= 0x01  # "18:00" becomes "19:00"
        try:
            with open(path, "wb") as file:
                file.write(changed)
            done, events, words = self.launch()
        finally:
            with open(path, "wb") as file:
                file.write(answer)
        self.check_server_error(done, events, words)
        self.assertTrue(any(line.startswith("Ответ сервера отклонён")
                            for line in self.of(events, "log", "text")))

    def test_unknown_id_is_a_server_error(self):
        # The driver's storage is not on the server: 404, an empty answer, "Ошибка сервера".
        folder = os.path.dirname(self.info_file(self.id))
        os.rename(folder, folder + ".away")
        try:
            status, _, body = get(self.info_port, self.info_target(self.id))
            done, events, words = self.launch()
        finally:
            os.rename(folder + ".away", folder)
        self.assertEqual((status, body), (404, b""))
        self.check_server_error(done, events, words)

    def test_refused_queries(self):
        climbing = f"{self.id}/../{OTHER_ID}"
        rows = [
            ("unknown id", "3f6c2a91-7d4e-4b08-9a1c-5e2f7b3d8c4k", "getInfo"),
            ("upper-case id", self.id.upper(), "getInfo"),
            ("last character a hex digit", self.id[:-1] + "a", "getInfo"),
            ("line break after the id", self.id + "%0A", "getInfo"),
            ("NUL after the id", self.id + "%00", "getInfo"),
            ("climbing into another storage", climbing, "getInfo"),
            ("climbing, encoded", climbing.replace("/", "%2F"), "getInfo"),
            ("climbing out of the folder", "../../../../etc/passwd", "getInfo"),
            ("climbing to the script", "..", "getInfo"),
            ("id given twice as a list", f"{self.id}&id[]={self.id}", "getInfo"),
            ("no id", None, "getInfo"),
            ("unknown action", self.id, "getModule"),
            ("action in another case", self.id, "getinfo"),
            ("action naming a file", self.id, "info.json"),
            ("no action", self.id, None),
            # The last pair of a name counts, as PHP reads a query.
            ("id given twice, the last empty", f"{self.id}&id=", "getInfo"),
            ("id given twice, the last without a value", f"{self.id}&id", "getInfo"),
            ("id given twice, the last no storage id", f"{self.id}&id=..", "getInfo"),
            ("id given twice, the last a name PHP decodes to id", f"{self.id}&%69d=x",
             "getInfo"),
            ("id given twice, the last with a leading blank", f"{self.id}&+id=x", "getInfo"),
            ("id given twice, the last cut by a NUL", f"{self.id}&id%00=x", "getInfo"),
            ("action given twice, the last unknown", self.id, "getInfo&action=getModule"),
            ("action given twice, the last a list", self.id, "getInfo&action[]=getInfo"),
            ("action in upper case", self.id, "GETINFO"),
            ("a blank after the id", self.id + "+", "getInfo"),
            ("a blank after the action", self.id, "getInfo+"),
            ("a pair separated by ;", f"{self.id};action=getInfo", None),
        ]
        for name, storage, action in rows:
            with self.subTest(name):
                query = "&".join(part for part in (
                    None if storage is None else f"id={storage}",
                    None if action is None else f"action={action}") if part)
                status, _, body = get(self.info_port, f"/marbleVault/index.php?{query}")
                self.assertEqual((status, body), (404, b""))
        # Queries of other shapes. id[] as the only id: PHP makes it a list, which is no
        # storage id; names are matched in their case.
        for query in (f"id[]={self.id}&action=getInfo", f"ID={self.id}&action=getInfo",
                      f"id={self.id}&ACTION=getInfo", f"Id={self.id}&Action=getInfo",
                      f"id%5B%5D={self.id}&action=getInfo", ""):
            with self.subTest(query):
                status, _, body = get(self.info_port, f"/marbleVault/index.php?{query}")
                self.assertEqual((status, body), (404, b""))

    def test_accepted_queries(self):
        # What the query names, as PHP reads it: the last pair of a name counts, other names
        # are left alone.
        answer = read(self.info_file(self.id))
        signature = read(self.info_file(self.id, "info.json.minisig"))
        rows = [
            ("other names around", f"x=1&id={self.id}&action=getInfo&y=2", answer),
            ("action first", f"action=getInfoSignature&id={self.id}", signature),
            ("id given twice, the last counts", f"id={OTHER_ID}&id={self.id}&action=getInfo",
             answer),
            ("a list before the plain id", f"id[]={OTHER_ID}&id={self.id}&action=getInfo",
             answer),
            ("action given twice, the last counts",
             f"id={self.id}&action=getModule&action=getInfoSignature", signature),
            ("names of another case beside", f"ID={OTHER_ID}&id={self.id}&Action=x&"
             "action=getInfo", answer),
            ("empty pairs", f"&id={self.id}&&action=getInfo&", answer),
            ("a name PHP makes id_x", f"id={self.id}&id.x=1&action=getInfo", answer),
        ]
        # Forms no launcher sends, which PHP decodes or mends first: the static site takes only
        # the plain form of the two names and values, and refuses the rest.
        encoded = [
            ("id %-encoded", f"id={self.id.replace('-', '%2D')}&action=getInfo", answer),
            ("action %-encoded", f"id={self.id}&action=get%49nfo", answer),
            ("id's name %-encoded", f"%69d={self.id}&action=getInfo", answer),
            ("a later name %-encoded", f"id={self.id}&action=getInfo&x%41=1", answer),
            ("a later name PHP makes id_", f"id={self.id}&id[=2&action=getInfo", answer),
        ]
        for name, query, body in rows + [(name, query, 404 if STATIC else body)
                                         for name, query, body in encoded]:
            with self.subTest(name):
                status, _, got = get(self.info_port, f"/marbleVault/index.php?{query}")
                self.assertEqual((status, got), (404, b"") if body == 404 else (200, body))

    def test_no_store_on_every_answer(self):
        # A new answer reaches the workstations at their next start, and a refusal is not kept
        # in its place: the answers and the refusals of the information server carry
        # Cache-Control: no-store, and with the static site every answer of both servers. A
        # refusal is empty, of index.php's type.
        module = f"/marbleVault/{self.id}/fix.exe"
        rows = [
            (self.info_port, self.info_target(self.id), 200),
            (self.info_port, self.info_target(self.id, "getInfoSignature"), 200),
            (self.info_port, self.info_target(self.id, "getModule"), 404),
            (self.info_port, self.info_target(self.id.upper()), 404),
            (self.info_port, self.info_target(SPARE_ID), 404),
            (self.info_port, "/marbleVault/index.php", 404),
        ]
        if STATIC:
            rows += [(self.info_port, "/", 404),
                     (self.info_port, f"/marbleVault/{self.id}/info.json", 404),
                     (self.file_port, module, 200), (self.file_port, module + ".minisig", 200),
                     (self.file_port, f"/marbleVault/{SPARE_ID}/fix.exe", 404),
                     (self.file_port, "/", 404)]
        # Every method but GET and HEAD, on what each host answers and on what it refuses, is
        # refused as a missing file is, whatever the request would have got by GET: nothing
        # echoed, nothing listed, nothing sent, nothing written. With PHP, what index.php does
        # not see (the file host, the info host's other paths, and TRACE, which the web server
        # answers itself) is refused as these sites refuse other paths (below).
        targets = [(self.info_port, self.info_target(self.id)),
                   (self.info_port, self.info_target(self.id, "getInfoSignature")),
                   (self.info_port, "/marbleVault/index.php"), (self.info_port, "/"),
                   (self.file_port, module), (self.file_port, module + ".minisig"),
                   (self.file_port, "/")]
        rows += [(port, target, 404, method) for method in OTHER_METHODS
                 for port, target in targets]
        files = [self.info_file(self.id), self.info_file(self.id, "info.json.minisig")]
        files += [os.path.join(self.tree, "files", "marbleVault", self.id, name)
                  for name in ("fix.exe", "fix.exe.minisig")]
        secrets = [read(path) for path in files]
        for port, target, status, *method in rows:
            method = method[0] if method else "GET"
            with self.subTest(port=port, target=target, method=method):
                got, headers, body = get(port, target, method,
                                         b"id=x" if method in ("POST", "PUT", "PATCH") else None)
                if method != "GET" and not STATIC and (
                        port == self.file_port or target == "/" or method == "TRACE"):
                    self.assertIn(got, (403, 404, 405))
                    for secret in [f"{method} {target}".encode()] + secrets:
                        self.assertNotIn(secret, body)
                    continue
                self.assertEqual(got, status)
                self.assertEqual(headers.get_all("Cache-Control"), ["no-store"])
                if status == 404:
                    self.assertEqual((body, headers.get_all("Content-Type")),
                                     (b"", [REFUSAL_TYPE]))
        self.assertEqual([read(path) for path in files], secrets)

    def test_two_storages(self):
        answers = {}
        for storage in (self.id, OTHER_ID):
            for action, name, kind in (("getInfo", "info.json", "application/json"),
                                       ("getInfoSignature", "info.json.minisig", "text/plain")):
                status, headers, body = get(self.info_port, self.info_target(storage, action))
                self.assertEqual(status, 200, (storage, action))
                self.assertEqual(headers.get_content_type(), kind)
                self.assertEqual(headers.get_content_charset(), "utf-8")
                self.assertEqual(body, read(self.info_file(storage, name)), (storage, action))
                answers[storage, action] = body
            for name in ("fix.exe", "fix.exe.minisig"):
                status, _, body = get(self.file_port, f"/marbleVault/{storage}/{name}")
                self.assertEqual((status, body), (200, read(os.path.join(
                    self.tree, "files", "marbleVault", storage, name))))
        self.assertNotEqual(answers[self.id, "getInfo"], answers[OTHER_ID, "getInfo"])
        self.assertIn("Хранилище второй гимназии.".encode(), answers[OTHER_ID, "getInfo"])

    def test_nothing_else_served(self):
        # A file left beside the module by hand is not served either.
        stray = os.path.join(self.tree, "files", "marbleVault", self.id, "notes.txt")
        with open(stray, "w") as file:
            file.write("not for the pupils\n")
        os.chmod(stray, 0o644)
        secrets = [read(self.info_file(self.id)), read(self.info_file(self.id, "info.json.minisig")),
                   b"not for the pupils", b"<?php", b"Index of"]
        rows = [
            (self.info_port, "/"),
            (self.info_port, "/marbleVault/"),
            (self.info_port, "/marbleVault"),
            (self.info_port, f"/marbleVault/{self.id}/"),
            (self.info_port, f"/marbleVault/{self.id}/info.json"),
            (self.info_port, f"/marbleVault/{self.id}/info.json.minisig"),
            (self.info_port, "/marbleVault/index.php/x" + self.info_target(self.id)[22:]),
            (self.info_port, "/marbleVault/index.php.bak"),
            (self.info_port, "/marbleVault/index.php"),
            (self.file_port, "/"),
            (self.file_port, "/marbleVault/"),
            (self.file_port, f"/marbleVault/{self.id}/"),
            (self.file_port, f"/marbleVault/{self.id}/notes.txt"),
            (self.file_port, f"/marbleVault/{self.id}/fix.exe/"),
            (self.file_port, self.info_target(self.id)),
            (self.file_port, f"/marbleVault/{self.id}/../{OTHER_ID}/notes.txt"),
        ]
        try:
            for port, target in rows:
                with self.subTest(port=port, target=target):
                    status, _, body = get(port, target)
                    self.assertNotEqual(status, 200)
                    for secret in secrets:
                        self.assertNotIn(secret, body)
        finally:
            os.remove(stray)

    def test_no_idle_connections(self):
        # A client that would keep its connection: Apache closes it with the answer, nginx
        # soon after; neither keeps it for the next request a launcher never sends.
        for port, target in ((self.info_port, self.info_target(self.id)),
                             (self.file_port, f"/marbleVault/{self.id}/fix.exe")):
            with self.subTest(target), socket.create_connection(("127.0.0.1", port),
                                                                timeout=10) as connection:
                connection.sendall(f"GET {target} HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n".encode())
                response = http.client.HTTPResponse(connection)
                response.begin()
                self.assertEqual(response.status, 200)
                response.read()
                if options.server.startswith("apache"):
                    self.assertEqual(response.getheader("Connection"), "close")
                # The server closes it, well within the timeout: the next read sees its end.
                self.assertEqual(connection.recv(1), b"")

    def test_symlinks_refused(self):
        # Whatever a link in the tree points to (a file outside it that the web server could
        # read, a copy of the script), neither server follows it: as Apache's "Options None".
        outside = os.path.join(self.work, "outside")
        os.makedirs(outside, exist_ok=True)
        os.chmod(outside, 0o755)
        secret = os.path.join(outside, "secret")
        with open(secret, "w") as file:
            file.write('{"message": "not for the pupils"}\n')
        os.chmod(secret, 0o644)
        for name in ("fix.exe", "fix.exe.minisig", "info.json", "info.json.minisig"):
            shutil.copy(secret, os.path.join(outside, name))
        script = os.path.join(outside, "index.php")
        shutil.copy(os.path.join(TOP, "server", "index.php"), script)
        os.makedirs(os.path.join(outside, SPARE_ID), exist_ok=True)
        for name in ("info.json", "info.json.minisig"):
            shutil.copy(self.info_file(self.id, name), os.path.join(outside, SPARE_ID, name))
        for path in [outside, os.path.join(outside, SPARE_ID)]:
            for name in os.listdir(path):
                os.chmod(os.path.join(path, name), 0o755 if os.path.isdir(
                    os.path.join(path, name)) else 0o644)

        files = os.path.join(self.tree, "files", "marbleVault")
        info = os.path.join(self.tree, "info", "marbleVault")
        module = f"/marbleVault/{LINKED_ID}/fix.exe"
        rows = [
            ("module", os.path.join(files, LINKED_ID, "fix.exe"), secret,
             self.file_port, module),
            ("module's signature", os.path.join(files, LINKED_ID, "fix.exe.minisig"), secret,
             self.file_port, module + ".minisig"),
            ("storage folder of the module", os.path.join(files, LINKED_ID), outside,
             self.file_port, module),
            ("answer", os.path.join(info, LINKED_ID, "info.json"), secret,
             self.info_port, self.info_target(LINKED_ID)),
            ("answer's signature", os.path.join(info, LINKED_ID, "info.json.minisig"), secret,
             self.info_port, self.info_target(LINKED_ID, "getInfoSignature")),
            ("storage folder of the answer", os.path.join(info, SPARE_ID),
             os.path.join(outside, SPARE_ID), self.info_port, self.info_target(SPARE_ID)),
        ]
        if not STATIC:
            rows.append(("script", os.path.join(info, "index.php"), script,
                         self.info_port, self.info_target(self.id)))
        for name, link, target, port, request in rows:
            with self.subTest(name):
                os.makedirs(os.path.dirname(link), exist_ok=True)
                os.chmod(os.path.dirname(link), 0o755)
                kept = link + ".kept"
                if os.path.lexists(link):
                    os.rename(link, kept)
                os.symlink(target, link)
                try:
                    status, _, body = get(port, request)
                finally:
                    os.remove(link)
                    if os.path.lexists(kept):
                        os.rename(kept, link)
                self.assertNotEqual(status, 200, body[:200])
                self.assertNotIn(b"not for the pupils", body)
                self.assertNotIn(b"<?php", body)
        # The storage's own files answer again.
        self.assertEqual(get(self.info_port, self.info_target(self.id))[0], 200)

    def test_static_site_reads_no_script(self):
        # The static site answers from the storage's files alone: the script tools/publish
        # writes beside them may be missing, or be anything.
        if not STATIC:
            self.skipTest("the PHP sites run the script")
        script = os.path.join(self.tree, "info", "marbleVault", "index.php")
        os.rename(script, script + ".away")
        try:
            for action, name in (("getInfo", "info.json"),
                                 ("getInfoSignature", "info.json.minisig")):
                status, _, body = get(self.info_port, self.info_target(self.id, action))
                self.assertEqual((status, body), (200, read(self.info_file(self.id, name))))
        finally:
            os.rename(script + ".away", script)

    def test_only_the_kits_script_runs(self):
        # A PHP file anywhere else in either root is neither run nor sent.
        marker = '<?php echo "ran" . " here";\n'
        rows = [
            ("script copied into a storage's folder", self.info_port,
             os.path.join("info", "marbleVault", self.id, "index.php"),
             f"/marbleVault/{self.id}/index.php?id={self.id}&action=getInfo"),
            ("another script beside it", self.info_port,
             os.path.join("info", "marbleVault", "other.php"), "/marbleVault/other.php"),
            ("script at the root", self.info_port, os.path.join("info", "index.php"),
             "/index.php"),
            ("script on the file server", self.file_port,
             os.path.join("files", "marbleVault", self.id, "index.php"),
             f"/marbleVault/{self.id}/index.php"),
            ("script named as the module", self.file_port,
             os.path.join("files", "marbleVault", LINKED_ID, "fix.exe"),
             f"/marbleVault/{LINKED_ID}/fix.exe"),
        ]
        for name, port, path, request in rows:
            with self.subTest(name):
                path = os.path.join(self.tree, path)
                os.makedirs(os.path.dirname(path), exist_ok=True)
                os.chmod(os.path.dirname(path), 0o755)
                with open(path, "w") as file:
                    file.write(marker)
                os.chmod(path, 0o644)
                try:
                    status, _, body = get(port, request)
                finally:
                    os.remove(path)
                self.assertNotIn(b"ran here", body)
                if not name.endswith("as the module"):
                    self.assertNotEqual(status, 200, body[:200])
                    self.assertNotIn(b"<?php", body)


class TakenPorts(unittest.TestCase):
    """Ports that another program listens on: the server cannot start there and says so, rather
    than the test going on with that program answering in its place."""

    def test_refused_with_the_reason(self):
        work = webservers.scratch("mv-taken-")
        self.addCleanup(shutil.rmtree, work, True)
        tree = os.path.join(work, "tree")
        os.mkdir(tree)
        os.chmod(tree, 0o755)  # whatever the umask: the server's user must reach it
        squatters = [socket.create_server(("127.0.0.1", 0)) for _ in range(2)]
        for squatter in squatters:
            self.addCleanup(squatter.close)
        server = webservers.WebServer(options.server, tree, os.path.join(work, "server"),
                                      *(squatter.getsockname()[1] for squatter in squatters))
        self.addCleanup(server.stop)
        with self.assertRaisesRegex(RuntimeError, r"(?s)did not start.*Address already in use"):
            server.__enter__()


class UnreachableTree(unittest.TestCase):
    """A tree below a folder only its owner may enter (a clone in /root, or in one of mktemp -d):
    the server does not start to answer 403 to everything, it refuses, naming that folder."""

    @unittest.skipUnless(webservers.as_root(), "the workers run as this user")
    def test_refused_naming_the_folder(self):
        work = webservers.scratch("mv-unreachable-")
        self.addCleanup(shutil.rmtree, work, True)
        private = os.path.join(work, "private")
        os.makedirs(os.path.join(private, "clone", "tree"))
        os.chmod(private, 0o700)
        server = webservers.WebServer(options.server, os.path.join(private, "clone", "tree"),
                                      os.path.join(work, "server"), *webservers.free_ports(2))
        self.addCleanup(server.stop)
        with self.assertRaisesRegex(RuntimeError, rf"cannot reach .*: {re.escape(private)} is "
                                    r"mode 0700, owned by root"):
            server.__enter__()
        self.assertEqual(server.processes, [])


def main():
    global options, STATIC
    parser = argparse.ArgumentParser()
    parser.add_argument("--driver", required=True)
    parser.add_argument("--server", required=True, choices=("apache", "apache-fpm", "apache-static",
                                                            "nginx", "nginx-static"))
    options, rest = parser.parse_known_args()
    options.driver = os.path.abspath(options.driver)
    STATIC = options.server.endswith("-static")
    result = unittest.main(argv=[sys.argv[0], "-v"] + rest, exit=False).result
    return 0 if result.wasSuccessful() and result.testsRun else 1


if __name__ == "__main__":
    sys.exit(main())
