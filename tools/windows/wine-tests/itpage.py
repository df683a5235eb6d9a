#!/usr/bin/env python3
"""The IT staff's page, docs/it-staff.md, run as it is written.

    python3 itpage.py --work <scratch folder> --programs <folder with client.exe>

Every ```sh block of the page runs, in order, in one copy of the work tree (as a fresh clone
holds it, without build folders), with HOME in the scratch folder. The one block that writes
school.env keeps its values but three: the two hosts become 127.0.0.1 with ports of this run,
and the timestamp service none (no test reaches beyond loopback). tools/deploy (and its rsync)
reaches "the server" through a remote shell that runs its other end here, with /srv/marbleVault
in the scratch folder; Debian's Apache, started before the first deploy, serves that folder with
the kit's own site file (tests/auto/server/webservers.py, as the page's server step sets it up),
and the deploy's check and the page's curl commands ask it.
The ```text blocks (the server's own commands as root, the crontab line) are not run. The built
package is checked as the packaging command checks it (tools/windows/check-msi), the answer and
the module as a workstation reads them; under Wine, as the workstation stand-in, the signed
package installs silently (msiexec /i ... /qn, as Group Policy installs it), the installed
launcher's first start against the page's server downloads the module and its second downloads
nothing, and the package removes.

Python 3 standard library. Needs the Windows toolchain (tools/windows/toolchain), rsync, curl,
Apache (the static site, no PHP) and minisign.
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

# The remote shell rsync is given: "-l USER HOST COMMAND..." or "USER@HOST COMMAND...", run
# here with the server's folder moved into the scratch folder.
REMOTE_SHELL = """#!/bin/sh
[ "$1" = -l ] && shift 2
shift
for word; do
    case $word in /srv/marbleVault*) word=$SERVER_ROOT$word ;; esac
    set -- "$@" "$word"
    shift
done
exec "$@"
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
        cls.server = os.path.join(cls.work, "server")
        for folder in (cls.tree, cls.home, os.path.join(cls.server, "srv", "marbleVault")):
            os.makedirs(folder)
        # The files of the commit checked out, as a clone holds them.
        files = subprocess.run(["git", "-C", TOP, "-c", f"safe.directory={TOP}", "ls-files",
                                "-z"], check=True, capture_output=True).stdout
        subprocess.run(["tar", "-C", TOP, "--null", "-T", "-", "-cf", "-"], input=files,
                       check=True, stdout=open(os.path.join(cls.work, "tree.tar"), "wb"))
        subprocess.run(["tar", "-C", cls.tree, "-xf", os.path.join(cls.work, "tree.tar")],
                       check=True)
        shell = os.path.join(cls.work, "remote-shell")
        with open(shell, "w") as file:
            file.write(REMOTE_SHELL)
        os.chmod(shell, 0o755)
        cls.ports = webservers.free_ports(2)
        epoch = subprocess.run(["git", "-C", TOP, "-c", f"safe.directory={TOP}", "log", "-1",
                                "--format=%ct"], check=True, capture_output=True,
                               text=True).stdout.strip()
        cls.env = dict(os.environ, HOME=cls.home, RSYNC_RSH=shell, SERVER_ROOT=cls.server,
                       SOURCE_DATE_EPOCH=epoch)

    def run_block(self, number, block):
        done = subprocess.run(["bash", "-euo", "pipefail", "-c", block], cwd=self.tree,
                              env=self.env, capture_output=True, text=True, errors="replace",
                              timeout=BLOCK_BOUND, stdin=subprocess.DEVNULL)
        with open(os.path.join(self.work, f"block-{number}.log"), "w") as log:
            log.write(f"$ {block}\n{done.stdout}{done.stderr}")
        self.assertEqual(done.returncode, 0, f"block {number}:\n{block}\n"
                         f"{done.stdout[-3000:]}{done.stderr[-3000:]}")
        return done.stdout

    def test_the_page_as_written(self):
        page = blocks()
        values = [index for index, block in enumerate(page) if "> school.env" in block]
        self.assertEqual(len(values), 1, "one block writes school.env")
        # The page's values, but for the hosts and the timestamp service.
        changed, count = re.subn(
            r"(?m)^(info_host|file_host|timestamp)=.*$",
            lambda match: {"info_host": f"info_host=127.0.0.1:{self.ports[0]}",
                           "file_host": f"file_host=127.0.0.1:{self.ports[1]}",
                           "timestamp": "timestamp=()"}[match.group(1)], page[values[0]])
        self.assertEqual(count, 3)
        page[values[0]] = changed
        served = os.path.join(self.server, "srv", "marbleVault")
        answers = []
        server = None
        try:
            for number, block in enumerate(page, 1):
                if ("curl " in block or "tools/deploy " in block) and server is None:
                    # The server as the page's server step sets it up, there before the first
                    # deploy, whose check asks it.
                    server = webservers.WebServer("apache-static", served,
                                                  os.path.join(self.work, "apache"),
                                                  *self.ports).__enter__()
                output = self.run_block(number, block)
                if "curl " in block:
                    answers.append(output)
            self.assertEqual(len(answers), 1, "one block checks the servers")
            self.check_outputs(served, answers[0])
            self.check_workstation()
        finally:
            if server is not None:
                server.stop()

    def check_outputs(self, served, answer_text):
        with open(os.path.join(self.tree, "school.env"), encoding="utf-8") as file:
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
                                   os.path.join(self.tree, "module.pub")],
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
                                 "-CAfile", os.path.join(self.tree, "school-codesign.pem")],
                                capture_output=True, text=True, timeout=60)
        self.assertIn("Your School Code Signing (trial)", signed.stdout)

    def check_workstation(self):
        """The workstation stand-in: the package installs silently, as Group Policy installs
        it; the installed launcher's first start against the page's server downloads the
        module, the second downloads nothing; the package removes."""
        package = self.folder + ".msi"
        prefix = packaging.Prefix("it-page-workstation")
        try:
            self.assertEqual(prefix.msiexec("/i", package), 0)
            installed = os.path.join(prefix.program_folder(), "marbleVault.exe")
            with open(installed, "rb") as a, open(os.path.join(self.folder, "marbleVault.exe"),
                                                 "rb") as b:
                self.assertEqual(a.read(), b.read())
            self.assertEqual(len([line for line in prefix.products()
                                  if line.endswith("|||marbleVault")]), 1, prefix.products())
            log = os.path.join(prefix.path, "drive_c/users/root/AppData/Roaming/marbleVault",
                               "launcher.log")
            runs = []
            for start in ("first", "second"):
                done = prefix.wine(installed, bound=120)
                self.assertEqual(done.returncode, 0, done.stdout + done.stderr)
                with open(log, encoding="utf-8", errors="replace") as file:
                    runs.append(file.read()[sum(len(text) for text in runs):])
            first, second = runs
            # The request for the module from the file server (the module folder is spelt
            # marblVault).
            download = r"(?m)Запрос .*/marbleVault/[^/]+/fix\.exe\b(?!\.)"
            self.assertEqual(len(re.findall(download, first)), 1, first)
            self.assertIn("Файл загружен", first)
            self.assertEqual(re.findall(download, second), [], second)
            self.assertIn("Проверка завершена:", second)
            self.assertEqual(prefix.msiexec("/x", package), 0)
            self.assertFalse(os.path.exists(installed))
            self.assertEqual([line for line in prefix.products() if "marbleVault" in line], [])
        finally:
            prefix.remove()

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
