#!/usr/bin/env python3
"""A key changed in three steps against the real servers, with launchers of the old and the new
packages side by side: a package that trusts the old and the new key rolled out, the servers
signed anew with the new key by tools/publish, a package that trusts only the new key. Each
workstation keeps its own home (module folder, answer state) from step to step, as a pupil's
profile does, while its package is replaced under it. Then the old key, as if it had leaked,
signs a module and an answer: the last package refuses both, the one before still takes them.
An answer the leaked key signs ten years ahead is refused by every package, and one a day ahead
that the package before took binds nothing once the package no longer trusts the key; nor does
such a time, far ahead, that launchers before kept without a key.

    python3 tst_keychange.py --driver <build>/tests/harness/marbleVaultDriver --server apache|nginx

The packages are the test driver with the key settings each would be built with; the servers are
Debian's Apache or nginx with the kit's site files (webservers.py). Python 3 standard library
only; minisign makes the keys.
"""

import argparse
import atexit
import json
import os
import re
import shutil
import subprocess
import sys
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import webservers  # noqa: E402
from tst_servers import driver_storage_id  # noqa: E402

TOP = webservers.TOP
PUBLISH = os.path.join(TOP, "tools", "publish")
SERVER_ERROR = ("Ошибка сервера", "Произошла ошибка сервера, приложение будет закрыто")
WELCOME = "Добро пожаловать в хранилище, данное окно закроется автоматический"
UPDATED = "Модуль исправления ошибок успешно обновлен"
CURRENT = "Обновления не нужны"
RAN = "Ошибок не обнаружено"
RUN_BOUND = 60

options = None


class KeyChange(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.work = webservers.scratch("mv-keychange-")
        atexit.register(shutil.rmtree, cls.work, True)
        cls.id = driver_storage_id()
        # One key pair signs the module and the answer, as one key may; old, new and a spare
        # one for the leak.
        cls.keys, cls.ids = {}, {}
        for name in ("old", "new"):
            pub = os.path.join(cls.work, name + ".pub")
            subprocess.run(["minisign", "-G", "-W", "-p", pub, "-s", cls.secret(name)],
                           stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, check=True,
                           timeout=60)
            with open(pub) as file:
                comment, cls.keys[name] = file.read().splitlines()[:2]
            cls.ids[name] = comment.split()[-1]
        cls.client_mark = os.path.join(cls.work, "client ran")
        cls.client = os.path.join(cls.work, "client.sh")
        with open(cls.client, "w") as file:
            file.write(f"#!/bin/sh\necho ran > '{cls.client_mark}'\n")
        os.chmod(cls.client, 0o755)
        cls.tree = os.path.join(cls.work, "tree")
        # Step 0: the servers as they are, signed with the old key.
        cls.publish("old", ["old"], "1", action=cls.client, main_version="1.3.0")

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
    def secret(cls, name):
        return os.path.join(cls.work, name + ".key")

    @classmethod
    def settings(cls, trusted):
        """The CMake cache of a package that trusts these keys for the module and the answer, as
        far as publish reads it."""
        keys = ";".join(cls.keys[name] for name in trusted)
        path = os.path.join(cls.work, "-".join(trusted) + ".CMakeCache.txt")
        with open(path, "w") as file:
            file.write(f"STORAGE_ID:STRING={cls.id}\nMODULE_PUBLIC_KEY:STRING={keys}\n"
                       f"INFO_PUBLIC_KEY:STRING={keys}\nINFO_MAX_AGE_DAYS:STRING=0\n")
        return path

    @classmethod
    def publish(cls, signer, trusted, fix_version, tree=None, info_signer=None, **values):
        """tools/publish as IT runs it: the module and the answer signed with the signer's key
        (the answer with info_signer's, when given), for the settings of a package that trusts
        trusted. Its output and exit status."""
        # The module records its version in its folder, as the real one does, and finds
        # nothing to correct. (It runs from a sealed copy, so it names the folder.)
        module = os.path.join(cls.work, f"module-{fix_version}.sh")
        with open(module, "w") as file:
            file.write(f"#!/bin/sh\nprintf %s '{fix_version}' > "
                       f"\"$XDG_DATA_HOME/marblVault/{cls.id}/fixVersion\"\nexit 1\n")
        command = [sys.executable, PUBLISH, "--out", tree or cls.tree,
                   "--settings", cls.settings(trusted), "--module", module,
                   "--unversioned-module", "--fix-version", fix_version,
                   "--module-key", cls.secret(signer),
                   "--info-key", cls.secret(info_signer or signer)]
        for name, value in values.items():
            command += ["--" + name.replace("_", "-"), value]
        done = subprocess.run(command, capture_output=True, text=True, timeout=120,
                              stdin=subprocess.DEVNULL)
        if tree is None and done.returncode:
            raise RuntimeError(f"publish failed:\n{done.stdout}{done.stderr}")
        return done

    def forge(self, signer, ahead):
        """Signs the answer on the servers anew with signer's key, as if ahead seconds from now:
        what whoever holds a leaked key can serve."""
        folder = os.path.join(self.tree, "info", "marbleVault", self.id)
        comment = (f"timestamp:{int(time.time()) + ahead}\tfile:info.json\thashed"
                   f"\tstorage:{self.id}")
        subprocess.run(["minisign", "-S", "-m", os.path.join(folder, "info.json"),
                        "-x", os.path.join(folder, "info.json.minisig"), "-s",
                        self.secret(signer), "-t", comment], stdin=subprocess.DEVNULL,
                       stdout=subprocess.DEVNULL, check=True, timeout=60)

    def state(self, workstation):
        """The path of the answer state a workstation keeps."""
        return os.path.join(self.work, "workstation " + workstation, ".local/share",
                            "marbleVaultDriver", "infoTimestamp")

    def launch(self, workstation, trusted):
        """One start on workstation (a home kept from start to start) of the package that trusts
        trusted: its exit, the boxes, statuses and log lines, whether the client ran, and the
        log file's header."""
        if os.path.exists(self.client_mark):
            os.remove(self.client_mark)
        home = os.path.join(self.work, "workstation " + workstation)
        os.makedirs(home, exist_ok=True)
        keys = ";".join(self.keys[name] for name in trusted)
        data = os.path.join(home, ".local/share")
        done, recorded = webservers.run_driver(options.driver, home, self.info_port,
                                               self.file_port, keys, keys, timeout=RUN_BOUND)
        self.assertEqual(done.returncode, 0, done.stderr.decode(errors="replace"))
        of = lambda kind, *keys: [tuple(event[key] for key in keys) if len(keys) > 1  # noqa
                                  else event[keys[0]] for event in recorded
                                  if event["kind"] == kind]
        statuses = [text for text in of("status", "text") if not text.startswith("Загружаю ")]
        ran = webservers.wait_until(lambda: os.path.exists(self.client_mark), 3)
        with open(os.path.join(data, "marbleVaultDriver", "launcher.log"),
                  encoding="utf-8") as file:
            header = file.read().splitlines()
        # The header of this start: the last one in the file.
        header = [line for line in header if re.match(r"\S+ \S+ marbleVault \d", line)][-1]
        return {"boxes": of("box", "title", "text"), "statuses": statuses,
                "log": of("log", "text"), "client": ran, "header": header}

    def assertStarts(self, run, module):
        """A whole start: the answer taken, the module (UPDATED or CURRENT) run, the client."""
        self.assertEqual(run["boxes"], [], run["log"])
        self.assertEqual(run["statuses"][-3:], [module, RAN, WELCOME], run["log"])
        self.assertTrue(run["client"])

    def assertRefusesAnswer(self, run, key):
        self.assertEqual(run["boxes"], [SERVER_ERROR], run["log"])
        refusals = [line for line in run["log"] if line.startswith("Ответ сервера отклонён")]
        self.assertEqual(len(refusals), 1, run["log"])
        self.assertIn(f"no trusted key has the id {self.ids[key]}", refusals[0])
        self.assertFalse(run["client"])

    def assertTrusts(self, run, trusted):
        ids = ", ".join(self.ids[name] for name in trusted)
        word = "keys" if len(trusted) > 1 else "key"
        self.assertTrue(run["header"].endswith(f"module {word} {ids}, answer {word} {ids}"),
                        run["header"])

    def test_three_steps_then_the_old_key_leaks(self):
        old, both, new = ["old"], ["old", "new"], ["new"]
        # Before: every workstation on the old package, the servers signed with the old key.
        for workstation in ("a", "b", "laggard"):
            with self.subTest(step=0, workstation=workstation):
                run = self.launch(workstation, old)
                self.assertStarts(run, UPDATED)
                self.assertTrusts(run, old)

        # Step 1: the package that trusts both keys reaches a and b, over days; the laggard
        # stays on the old one. Nothing changes for anyone.
        for workstation, package in (("a", both), ("b", both), ("laggard", old)):
            with self.subTest(step=1, workstation=workstation):
                run = self.launch(workstation, package)
                self.assertStarts(run, CURRENT)
                self.assertTrusts(run, package)

        # Step 2: the servers signed with the new key, the module at a new version so that
        # every workstation fetches it signed so. publish names the key it signs with and
        # refuses one the settings do not trust.
        refused = self.publish("new", old, "2", tree=os.path.join(self.work, "refused"))
        self.assertEqual(refused.returncode, 1, refused.stdout + refused.stderr)
        self.assertIn(f"has the key id {self.ids['new']}, which is not the key the launcher "
                      f"was built with (MODULE_PUBLIC_KEY, key id {self.ids['old']})",
                      refused.stderr)
        done = self.publish("new", both, "2")
        self.assertIn(f"by the key id {self.ids['new']}", done.stdout)
        for workstation in ("a", "b"):
            with self.subTest(step=2, workstation=workstation):
                self.assertStarts(self.launch(workstation, both), UPDATED)
        with self.subTest(step=2, workstation="laggard"):
            # The old package, still out there, refuses the new answer: the servers' logs show
            # it asking for the answer and never for the module.
            self.assertRefusesAnswer(self.launch("laggard", old), "new")

        # Step 3: the package that trusts only the new key; the laggard gets it straight from
        # the old one. The module each fetched in step 2 is kept: no download.
        for workstation, module in (("a", CURRENT), ("laggard", UPDATED), ("fresh", UPDATED)):
            with self.subTest(step=3, workstation=workstation):
                run = self.launch(workstation, new)
                self.assertStarts(run, module)
                self.assertTrusts(run, new)
        refused = self.publish("old", new, "3", tree=os.path.join(self.work, "refused"))
        self.assertEqual(refused.returncode, 1, refused.stdout + refused.stderr)
        self.assertIn(f"has the key id {self.ids['old']}, which is not the key", refused.stderr)

        # The old key leaks: whoever holds it signs a module of their own, served beside the
        # genuine answer, and then an answer of their own, in the servers' place. The last
        # package refuses both; b, still on the package before it, takes them: that package
        # must go as well.
        self.publish("old", both, "4", info_signer="new")
        run = self.launch("a", new)
        refusals = [line for line in run["log"]
                    if line.startswith("Модуль исправления ошибок отклонён")]
        self.assertTrue(refusals, run["log"])
        self.assertIn(f"no trusted key has the id {self.ids['old']}", refusals[0])
        self.assertEqual(run["statuses"][-2:], ["Модуль исправления ошибок не запущен", WELCOME])
        self.assertStarts(self.launch("b", both), UPDATED)
        self.publish("old", old, "5", action="/bin/true", message="Поддельный ответ")
        self.assertRefusesAnswer(self.launch("a", new), "old")
        forged = self.launch("b", both)
        self.assertEqual(forged["boxes"], [("Системное сообщение", "Поддельный ответ")])

        # The leaked key signs its answer ten years ahead: refused by every package, its time
        # not kept; the box and the log name the workstation's clock.
        self.forge("old", 10 * 365 * 86400)
        with open(self.state("b"), "rb") as file:
            kept = file.read()
        far = self.launch("b", both)
        self.assertEqual(far["boxes"], [SERVER_ERROR], far["log"])
        refusals = [line for line in far["log"] if line.startswith("Ответ сервера отклонён")]
        self.assertEqual(len(refusals), 1, far["log"])
        self.assertIn("more than 24 hours ahead of this workstation's clock", refusals[0])
        with open(self.state("b"), "rb") as file:
            self.assertEqual(file.read(), kept)
        self.assertRefusesAnswer(self.launch("a", new), "old")

        # A day ahead, within the margin: the package before takes it, and its time binds the
        # genuine answer IT signs next. The last package, which no longer trusts the leaked key,
        # is not bound by it: b starts once its package is replaced, with no visit.
        self.forge("old", 20 * 3600)
        self.assertEqual(self.launch("b", both)["boxes"],
                         [("Системное сообщение", "Поддельный ответ")])
        self.publish("new", new, "6", action=self.client, message="")
        bound = self.launch("b", both)
        self.assertEqual(bound["boxes"], [SERVER_ERROR], bound["log"])
        self.assertTrue(any("before the last accepted one" in line for line in bound["log"]),
                        bound["log"])
        self.assertStarts(self.launch("b", new), UPDATED)
        self.assertStarts(self.launch("a", new), UPDATED)
        with open(self.state("b")) as file:
            self.assertEqual([line.split()[0] for line in file], [self.ids["new"]])

        # A launcher before this one kept the leaked key's far time without a key: the new
        # package is not bound by it either, and says so in its log.
        with open(self.state("laggard"), "w") as file:
            file.write(f"{int(time.time()) + 10 * 365 * 86400}\n")
        run = self.launch("laggard", new)
        self.assertStarts(run, UPDATED)
        self.assertTrue(any(line.startswith("Записанное время ответа сервера не учитываю")
                            for line in run["log"]), run["log"])


def main():
    global options
    parser = argparse.ArgumentParser()
    parser.add_argument("--driver", required=True)
    parser.add_argument("--server", required=True, choices=("apache", "apache-fpm", "nginx"))
    options, rest = parser.parse_known_args()
    options.driver = os.path.abspath(options.driver)
    unittest.main(argv=[sys.argv[0]] + rest, verbosity=2)


if __name__ == "__main__":
    main()
