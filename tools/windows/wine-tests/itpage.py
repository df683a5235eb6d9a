#!/usr/bin/env python3
"""The IT staff's page, docs/it-staff.md, run as it is written.

    python3 itpage.py --work <scratch folder> --programs <folder with client.exe>

Every ```sh block of the page runs, in order, in one copy of the work tree (as a fresh clone
holds it, without build folders), with HOME in the scratch folder and umask 077, as an admin's
shell may have it. The one block that writes school.env keeps its values but three: the two hosts
become 127.0.0.1 with ports of this run, and the timestamp service none (no test reaches beyond
loopback). One machine is both the signing machine and the server: the server's folders,
/srv/marbleVault and /var/log/apache2, are in a scratch folder that Apache's user can reach
(webservers.scratch(), wherever the clone is), a block's local paths to them are changed to
those, and "ssh" (also under rsync) is a stand-in that runs its command here with sh, as sshd
does, with the same paths changed. Debian's Apache serves that folder with the kit's own site
file (tests/auto/server/webservers.py, as the page's server step sets it up) and logs where the
page's report reads; it is started before the first block that runs tools/deploy, whose check
asks it, as do the page's curl commands. The ```text blocks (the server's own
commands as root, the crontab line, the look under Wine) are not run.

The secrets must end up in their folder (0700, files 0600), none in the work tree, whose
.gitignore ignores their names too. The built package is checked as the packaging command checks
it (tools/windows/check-msi), the answer and the module as a workstation reads them; then, at the
page's report, under Wine as the workstation stand-in: the signed package installs silently
(msiexec /i ... /qn, as Group Policy installs it), the installed launcher's first start against
the page's server downloads the module and starts the storage client, its second downloads
nothing, and the log says what the page's try-out says it does; the page's report blocks count
those two starts (the curl check's shown apart); a third start without the storage client shows in its
log only, as the page says; and the package removes.

Python 3 standard library. Needs the Windows toolchain (tools/windows/toolchain), rsync, curl,
ssh-keygen, Apache (the static site, no PHP) and minisign.
"""

import argparse
import json
import os
import re
import shutil
import subprocess
import sys
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
TOP = os.path.dirname(os.path.dirname(os.path.dirname(HERE)))
sys.path.insert(0, os.path.join(TOP, "tests", "auto", "server"))
sys.path.insert(0, HERE)
import webservers  # noqa: E402  (Debian's Apache around the kit's site file, on loopback)
import packaging  # noqa: E402  (its Prefix: a fresh Wine prefix and msiexec in it)
import run  # noqa: E402  (the Wine runner's display and prefix template)

PAGE = os.path.join(TOP, "docs", "it-staff.md")
BLOCK_BOUND = 1800  # seconds for one block: the first package run may build the toolchain
options = None

SECRETS = "marbleVault-secrets"  # the page's folder for them, in HOME
SECRET_NAMES = ("school.env", "module.key", "info.key", "school-codesign.pfx",
                "school-codesign.key", "sign.pass")
# The server's folders, which live in the run's scratch folder.
SERVER_PATHS = ("/srv/marbleVault", "/var/log/apache2")

# "ssh [options] [user@]host [command...]" as sshd runs it: the command's words joined, run by
# a shell here (which expands the globs of rsync's remote paths), with the server's folders moved
# into the scratch folder.
SSH = """#!/bin/sh
while [ $# -gt 0 ]; do
    case $1 in
        --) shift; break ;;
        -[BbcDEeFIiJLlmOopQRSWw]) shift 2 ;;
        -*) shift ;;
        *) break ;;
    esac
done
shift
command=$(printf '%s ' "$@" | sed -e "s#/srv/marbleVault#$SERVER_ROOT/srv/marbleVault#g" \
    -e "s#/var/log/apache2#$SERVER_ROOT/var/log/apache2#g")
exec sh -c "$command"
"""


def blocks(kind="sh"):
    """The page's fenced blocks of a kind, in order."""
    with open(PAGE, encoding="utf-8") as file:
        return re.findall(rf"^```{kind}\n(.*?)^```", file.read(), re.M | re.S)


class Page(unittest.TestCase):

    @classmethod
    def setUpClass(cls):
        cls.work = os.path.join(options.work, "page")
        shutil.rmtree(cls.work, ignore_errors=True)
        cls.tree = os.path.join(cls.work, "tree")
        cls.home = os.path.join(cls.work, "home")
        bin_folder = os.path.join(cls.work, "bin")
        for folder in (cls.tree, cls.home, bin_folder):
            os.makedirs(folder)
        # The server's root, where Apache's user reaches it; its folders as the page's server
        # step leaves them on a new Debian server, whatever this process's umask.
        cls.server = webservers.scratch("mv-it-page-server-")
        cls.addClassCleanup(shutil.rmtree, cls.server, True)
        for path in ("srv", "srv/marbleVault", "var", "var/log", "var/log/apache2"):
            os.mkdir(os.path.join(cls.server, path))
            os.chmod(os.path.join(cls.server, path), 0o755)
        # The files of the commit checked out, as a clone holds them.
        files = subprocess.run(["git", "-C", TOP, "-c", f"safe.directory={TOP}", "ls-files",
                                "-z"], check=True, capture_output=True).stdout
        subprocess.run(["tar", "-C", TOP, "--null", "-T", "-", "-cf", "-"], input=files,
                       check=True, stdout=open(os.path.join(cls.work, "tree.tar"), "wb"))
        subprocess.run(["tar", "-C", cls.tree, "-xf", os.path.join(cls.work, "tree.tar")],
                       check=True)
        shell = os.path.join(bin_folder, "ssh")
        with open(shell, "w") as file:
            file.write(SSH)
        os.chmod(shell, 0o755)
        cls.ports = webservers.free_ports(2)
        epoch = subprocess.run(["git", "-C", TOP, "-c", f"safe.directory={TOP}", "log", "-1",
                                "--format=%ct"], check=True, capture_output=True,
                               text=True).stdout.strip()
        cls.env = dict(os.environ, HOME=cls.home, SERVER_ROOT=cls.server,
                       PATH=bin_folder + os.pathsep + os.environ["PATH"],
                       SOURCE_DATE_EPOCH=epoch)
        cls.env.pop("RSYNC_RSH", None)

    @classmethod
    def tearDownClass(cls):
        # The server's logs stay beside the blocks' for a look; the scratch folder goes.
        shutil.copytree(os.path.join(cls.server, "var/log/apache2"),
                        os.path.join(cls.work, "apache"), dirs_exist_ok=True,
                        ignore=shutil.ignore_patterns("run"))

    def run_block(self, number, block):
        done = subprocess.run(["bash", "-euo", "pipefail", "-c", block], cwd=self.tree,
                              env=self.env, capture_output=True, text=True, errors="replace",
                              timeout=BLOCK_BOUND, stdin=subprocess.DEVNULL, umask=0o077)
        with open(os.path.join(self.work, f"block-{number}.log"), "w") as log:
            log.write(f"$ {block}\n{done.stdout}{done.stderr}")
        self.assertEqual(done.returncode, 0, f"block {number}:\n{block}\n"
                         f"{done.stdout[-3000:]}{done.stderr[-3000:]}")
        return done.stdout

    def test_the_page_as_written(self):
        page = blocks()
        values = [index for index, block in enumerate(page)
                  if f"> ~/{SECRETS}/school.env" in block]
        self.assertEqual(len(values), 1, "one block writes school.env")
        # The page's values, but for the hosts and the timestamp service.
        changed, count = re.subn(
            r"(?m)^(info_host|file_host|timestamp)=.*$",
            lambda match: {"info_host": f"info_host=127.0.0.1:{self.ports[0]}",
                           "file_host": f"file_host=127.0.0.1:{self.ports[1]}",
                           "timestamp": "timestamp=()"}[match.group(1)], page[values[0]])
        self.assertEqual(count, 3)
        page[values[0]] = changed
        # The server's folders named as local paths (one machine), not after "host:".
        for path in SERVER_PATHS:
            page = [re.sub(rf"(?<![:\w/]){re.escape(path)}", self.server + path, block)
                    for block in page]
        served = os.path.join(self.server, "srv", "marbleVault")
        answers, reports = [], []
        server = prefix = None
        try:
            for number, block in enumerate(page, 1):
                if ("curl " in block or "tools/deploy " in block) and server is None:
                    # The server as the page's server step sets it up, there before the first
                    # deploy, whose check asks it; started as a service is, not from the
                    # blocks' umask.
                    server = webservers.WebServer("apache-static", served,
                                                  os.path.join(self.server, "var/log/apache2"),
                                                  *self.ports).__enter__()
                if "tools/report " in block and prefix is None:
                    # The try-out comes before its report.
                    self.check_outputs(served, answers[0])
                    self.check_secrets()
                    prefix = self.try_out()
                output = self.run_block(number, block)
                if "curl " in block:
                    answers.append(output)
                if "tools/report " in block:
                    reports.append(output)
            self.assertEqual(len(answers), 1, "one block checks the servers")
            self.assertTrue(reports, "a block makes the report")
            # The try-out's two starts, from loopback here: the first fetched the module, the
            # second found it current. The page's curl check and the deploy's are no launcher's
            # and count in no figure.
            for report in reports:
                self.assertIn("2 starts from 1 address", report)
                self.assertIn("2 starts since, 1 of them already current", report)
            self.without_the_client(prefix)
        finally:
            if prefix is not None:
                prefix.remove()
            if server is not None:
                server.stop()

    def check_secrets(self):
        """The school's secrets in their folder, only for their owner, and none in the tree."""
        folder = os.path.join(self.home, SECRETS)
        self.assertEqual(os.stat(folder).st_mode & 0o777, 0o700)
        for name in os.listdir(folder):
            self.assertEqual(os.stat(os.path.join(folder, name)).st_mode & 0o777, 0o600, name)
        self.assertLessEqual({"school.env", "module.key", "info.key", "school-codesign.pfx",
                              "sign.pass"}, set(os.listdir(folder)))
        strays = [os.path.join(top, name) for top, _, names in os.walk(self.tree)
                  for name in names if name in SECRET_NAMES]
        self.assertEqual(strays, [])

    def check_outputs(self, served, answer_text):
        with open(os.path.join(self.home, SECRETS, "school.env"), encoding="utf-8") as file:
            storage = re.search(r"(?m)^storage_id=(\S+)$", file.read()).group(1)
        # The answer as published, and the module's size.
        answer = json.loads(answer_text[:answer_text.rindex("}") + 1])
        self.assertEqual(answer["fixVersion"], "1")
        self.assertEqual(answer["actionVersion"],
                         '"C:\\Program Files\\DERA\\client.exe" --storage main')
        module = os.path.join(self.tree, "build-module", "fix.exe")
        self.assertIn(f"200 {os.path.getsize(module)} bytes", answer_text)
        # What went to the server is what publish wrote, readable by the web server.
        for name in ("fix.exe", "fix.exe.minisig"):
            with open(os.path.join(served, "files", "marbleVault", storage, name), "rb") as a, \
                    open(os.path.join(self.tree, "marbleVault-servers", "files", "marbleVault",
                                      storage, name), "rb") as b:
                self.assertEqual(a.read(), b.read(), name)
        # The module's signature names the storage and the version, by the page's key.
        verified = subprocess.run(["minisign", "-V", "-m", module, "-p",
                                   os.path.join(self.home, SECRETS, "module.pub")],
                                  capture_output=True, text=True, timeout=60)
        self.assertEqual(verified.returncode, 0, verified.stderr)
        self.assertIn(f"storage:{storage}\tversion:1", verified.stdout)
        # The signed package, as the packaging command checks it, and the school's name in
        # the program.
        self.folder = os.path.join(self.tree, "build-win", "marbleVault-1.3.0-win32")
        checked = subprocess.run([os.path.join(self.tree, "tools/windows/check-msi"),
                                  self.folder + ".msi", self.folder, "--version", "1.3.0"],
                                 capture_output=True, text=True, timeout=120)
        self.assertEqual(checked.returncode, 0, checked.stdout)
        checked = subprocess.run([os.path.join(self.tree, "tools/windows/check"), self.folder,
                                  os.path.join(self.tree, "build-win", "CMakeCache.txt")],
                                 capture_output=True, text=True, timeout=120)
        self.assertEqual(checked.returncode, 0, checked.stdout)
        self.assertIn("'CompanyName': 'Сольвейнская гимназия'", checked.stdout)
        signed = subprocess.run(["osslsigncode", "verify", "-in", self.folder + ".msi",
                                 "-CAfile", os.path.join(self.home, SECRETS, "school-codesign.pem")],
                                capture_output=True, text=True, timeout=60)
        self.assertIn("Your School Code Signing (trial)", signed.stdout)

    def try_out(self):
        """The page's try-out with the workstation stand-in: the package installs silently, as
        Group Policy installs it; the installed launcher's first start against the page's
        server downloads the module and starts the storage client, the second downloads
        nothing; the log says what the page says it does. Returns the prefix."""
        package = self.folder + ".msi"
        prefix = packaging.Prefix("it-page-workstation")
        self.assertEqual(prefix.msiexec("/i", package), 0)
        installed = os.path.join(prefix.program_folder(), "marbleVault.exe")
        with open(installed, "rb") as a, open(os.path.join(self.folder, "marbleVault.exe"),
                                             "rb") as b:
            self.assertEqual(a.read(), b.read())
        self.assertEqual(len([line for line in prefix.products()
                              if line.endswith("|||marbleVault")]), 1, prefix.products())
        # The storage client where the page's command line names it, exiting at once.
        self.client = os.path.join(prefix.path, "drive_c/Program Files/DERA/client.exe")
        os.makedirs(os.path.dirname(self.client))
        shutil.copy(os.path.join(run.options.programs, "client.exe"), self.client)
        record, stop = (os.path.join(prefix.path, name) for name in ("client-record", "stop"))
        open(stop, "w").close()
        prefix.env.update(MARBLEVAULT_CLIENT_RECORD=run.windows_path(record),
                          MARBLEVAULT_CLIENT_STOP=run.windows_path(stop))
        first, second = self.starts(prefix, 2)
        # The request for the module from the file server (the module folder is spelt
        # marblVault).
        download = r"(?m)Запрос .*/marbleVault/[^/]+/fix\.exe\b(?!\.)"
        self.assertEqual(len(re.findall(download, first)), 1, first)
        for text in ("Подпись ответа сервера верна", "Файл загружен",
                     "ЗАпускаю на исполнение fix", "Проверка завершена:"):
            self.assertIn(text, first)
        self.assertEqual(re.findall(download, second), [], second)
        for text in ('Версия модуля исправления ошибок "1"', "ЗАпускаю на исполнение fix",
                     "Проверка завершена:"):
            self.assertIn(text, second)
        for log in (first, second):
            self.assertNotIn("Клиент хранилища не запущен", log)
        self.assertTrue(os.path.exists(record), "the storage client started")
        return prefix

    def starts(self, prefix, count):
        """count starts of the installed launcher, each one's lines of its log."""
        installed = os.path.join(prefix.program_folder(), "marbleVault.exe")
        log = os.path.join(prefix.path, "drive_c/users/root/AppData/Roaming/marbleVault",
                           "launcher.log")
        done_before = 0
        if os.path.exists(log):
            done_before = os.path.getsize(log)
        runs = []
        for _ in range(count):
            done = prefix.wine(installed, bound=120)
            self.assertEqual(done.returncode, 0, done.stdout + done.stderr)
            with open(log, "rb") as file:
                file.seek(done_before)
                text = file.read()
            done_before += len(text)
            runs.append(text.decode("utf-8", "replace"))
        return runs

    def without_the_client(self, prefix):
        """A workstation without the storage client ends as usual, exit code 0; only its log
        says so, as the page's table has it. Then the package removes."""
        os.remove(self.client)
        log, = self.starts(prefix, 1)
        self.assertIn("Клиент хранилища не запущен:", log)
        package = self.folder + ".msi"
        self.assertEqual(prefix.msiexec("/x", package), 0)
        installed = os.path.join(prefix.program_folder(), "marbleVault.exe")
        self.assertFalse(os.path.exists(installed))
        self.assertEqual([line for line in prefix.products() if "marbleVault" in line], [])

    def test_secret_names_ignored(self):
        # The second guard: the names the page keeps in its folder, ignored in the work tree.
        names = [*SECRET_NAMES, f"{SECRETS}/school.env", "school-codesign.p12"]
        done = subprocess.run(["git", "-C", TOP, "-c", f"safe.directory={TOP}", "check-ignore",
                               "--no-index", "--verbose", "--non-matching", *names],
                              capture_output=True, text=True, timeout=60)
        self.assertEqual([line for line in done.stdout.splitlines() if line.startswith("::")],
                         [], done.stdout + done.stderr)

    def test_no_block_names_other_files(self):
        # One set of names: the page's keys and certificate, never minisign's defaults.
        for block in blocks() + blocks("text"):
            for name in ("minisign.key", "minisign.pub", "~/.minisign", "trial-codesign"):
                self.assertNotIn(name, block)


def main():
    global options
    parser = argparse.ArgumentParser()
    parser.add_argument("--work", required=True)
    parser.add_argument("--programs", required=True,
                        help="the folder with client.exe that the Wine prefixes are made with")
    parser.add_argument("tests", nargs="*", help="test names (default: all)")
    options = parser.parse_args()
    options.work = os.path.abspath(options.work)
    # The Wine runner's and the package tests' own options: their prefixes live in work.
    run.options = argparse.Namespace(work=os.path.join(options.work, "wine"),
                                     programs=os.path.abspath(options.programs))
    os.makedirs(run.options.work, exist_ok=True)
    packaging.options = run.options
    return run.run_tests(sys.modules[__name__], options.tests, run.make_template)


if __name__ == "__main__":
    sys.exit(main())
