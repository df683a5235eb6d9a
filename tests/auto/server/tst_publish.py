#!/usr/bin/env python3
"""tools/publish: what it refuses, each with a message that names the fault and nothing
written; what it accepts; and a tree that keeps the storages a run does not name.

    python3 tst_publish.py

The keys are made by the real minisign; the Windows modules are tiny PE files with a version
resource, made by MinGW's binutils (windres, as, ld). Python 3 standard library only.
"""

import json
import os
import shutil
import subprocess
import sys
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
TOP = os.path.dirname(os.path.dirname(os.path.dirname(HERE)))
PUBLISH = os.path.join(TOP, "tools", "publish")
STORAGE = "c5a1e7f2-3b94-4d08-8e6a-1f2b3c4d5e6h"
OTHER = "5e0c8a2f-1d7b-4c93-a6e4-2b9f0d3c7a1m"
PASSWORD = "correct horse"

VERSION_RC = """1 VERSIONINFO
FILEVERSION 2,1,0,0
PRODUCTVERSION 2,1,0,0
BEGIN
  BLOCK "StringFileInfo"
  BEGIN
    BLOCK "040904B0"
    BEGIN
      VALUE "FileDescription", "error-fixing module"
      VALUE "ProductVersion", "%s"
    END
  END
  BLOCK "VarFileInfo"
  BEGIN
    VALUE "Translation", 0x409, 1200
  END
END
"""


def run(command, **kwargs):
    return subprocess.run(command, check=True, timeout=60, capture_output=True, **kwargs)


def make_pe(folder, name, version):
    """A 32-bit PE that only returns, with a version resource whose ProductVersion is version
    (none: no resource at all)."""
    tool = "i686-w64-mingw32-"
    source = os.path.join(folder, name + ".s")
    with open(source, "w") as file:
        file.write(".globl _start\n_start:\n    ret\n")
    objects = [os.path.join(folder, name + ".o")]
    run([tool + "as", source, "-o", objects[0]])
    if version is not None:
        script = os.path.join(folder, name + ".rc")
        with open(script, "w") as file:
            file.write(VERSION_RC % version)
        objects.append(os.path.join(folder, name + ".res.o"))
        # The host's C preprocessor (g++ brings it): windres would ask for MinGW's gcc, which
        # only the Windows toolchain's packages install.
        run([tool + "windres", "--preprocessor=cpp", script, "-O", "coff", "-o", objects[1]])
    path = os.path.join(folder, name + ".exe")
    run([tool + "ld", "-e", "_start", "-o", path] + objects)
    return path


class Publish(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.work = tempfile.mkdtemp(prefix="mv-publish-")
        keys = {}
        for name, password in (("module", PASSWORD), ("info", None), ("stranger", None)):
            pub, key = (os.path.join(cls.work, name + suffix) for suffix in (".pub", ".key"))
            if password:
                run(["minisign", "-G", "-p", pub, "-s", key],
                    input=f"{password}\n{password}\n".encode())
            else:
                run(["minisign", "-G", "-W", "-p", pub, "-s", key], stdin=subprocess.DEVNULL)
            with open(pub) as file:
                keys[name] = file.read().splitlines()[1]
        cls.keys = keys
        cls.password_file = os.path.join(cls.work, "password")
        with open(cls.password_file, "w") as file:
            file.write(PASSWORD + "\n")
        cls.settings = cls.write_settings("settings.txt", keys["module"], keys["info"])
        cls.script = os.path.join(cls.work, "module.sh")
        with open(cls.script, "w") as file:
            file.write("#!/bin/sh\nexit 1\n")
        cls.pe = make_pe(cls.work, "versioned", "2.1")
        cls.bare_pe = make_pe(cls.work, "bare", None)

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.work, ignore_errors=True)

    @classmethod
    def write_settings(cls, name, module_key, info_key):
        """The launcher's CMake cache, as far as publish reads it."""
        path = os.path.join(cls.work, name)
        with open(path, "w") as file:
            file.write(f"# This is the CMakeCache file.\nSTORAGE_ID:STRING={STORAGE}\n"
                       f"MODULE_PUBLIC_KEY:STRING={module_key}\n"
                       f"INFO_PUBLIC_KEY:STRING={info_key}\n"
                       "INFO_SERVER_HOST:STRING=info.school.lan\n"
                       "FILE_SERVER_HOST:STRING=files.school.lan:8080\n"
                       "INFO_MAX_AGE_DAYS:STRING=14\n"
                       "CMAKE_PROJECT_VERSION:STATIC=1.3.0\n")
        return path

    def arguments(self, out, **changes):
        """A command that publishes; each change replaces an option (None drops it)."""
        options = {"--out": out, "--settings": self.settings, "--module": self.pe,
                   "--fix-version": "2.1", "--action": '"/opt/DERA storage/client" --main "a b"',
                   "--message": "Сегодня хранилище недоступно.",
                   "--module-key": os.path.join(self.work, "module.key"),
                   "--module-password-file": self.password_file,
                   "--info-key": os.path.join(self.work, "info.key")}
        for name, value in changes.items():
            options["--" + name.replace("_", "-")] = value
        command = [sys.executable, PUBLISH]
        for name, value in options.items():
            if value is not None:
                command += [name, value]
        return command

    def publish(self, out, extra=(), env=None, **changes):
        return subprocess.run(self.arguments(out, **changes) + list(extra),
                              capture_output=True, text=True, timeout=120,
                              stdin=subprocess.DEVNULL, env=env)

    def test_refusals(self):
        key = lambda name: os.path.join(self.work, name)  # noqa: E731
        rows = [
            ("line break after the version", dict(fix_version="2.1\n"), "line break"),
            ("line break inside the version", dict(fix_version="2\r\n1"), "line break"),
            ("blank before the version", dict(fix_version=" 2.1"), "blanks around"),
            ("blank after the version", dict(fix_version="2.1 "), "blanks around"),
            ("empty version", dict(fix_version=""), "the module version is empty"),
            ("tab in the version", dict(fix_version="2\t1"), "holds a tab"),
            ("program version with a blank", dict(main_version="1.3.0 "), "blanks around"),
            ("module version differs", dict(fix_version="2.2"),
             "carries the version '2.1', not the fixVersion '2.2'"),
            ("module key not the launcher's",
             dict(module_key=key("stranger.key"), module_password_file=None),
             "is not the key the launcher was built with (MODULE_PUBLIC_KEY"),
            ("answer key not the launcher's", dict(info_key=key("stranger.key")),
             "is not the key the launcher was built with (INFO_PUBLIC_KEY"),
            ("the two keys swapped",
             dict(module_key=key("info.key"), module_password_file=None,
                  info_key=key("module.key"), info_password_file=self.password_file),
             "is not the key the launcher was built with (MODULE_PUBLIC_KEY"),
            ("empty command line", dict(action=""), "does not split into a program"),
            ("command line of blanks", dict(action=" \t "), "does not split into a program"),
            ("command line of empty quotes", dict(action='"" ""'),
             "does not split into a program"),
            ("malformed storage id", dict(id=STORAGE.upper()), "is malformed"),
            ("storage id climbing out", dict(id="../" + STORAGE), "is malformed"),
            ("wrong password", dict(module_password_file=key("settings.txt")),
             "Wrong password"),
            ("password needed, none given", dict(module_password_file=None), "has a password"),
            ("password of an unknown variable",
             dict(module_password_file=None, module_password_env="MV_TEST_NO_SUCH_VARIABLE"),
             "MV_TEST_NO_SUCH_VARIABLE"),
            ("launcher without a module key",
             dict(settings=self.write_settings("nokey.txt", "", self.keys["info"])),
             "no MODULE_PUBLIC_KEY"),
            ("signed answer wanted, no answer key", dict(info_key=None), "give --info-key"),
            ("public key that is none", dict(settings=None, module_public_key=self.script,
                                             main_version="1.3.0", id=STORAGE),
             "is not a minisign public key"),
            ("empty module", dict(module=os.devnull), "is empty"),
        ]
        for name, changes, message in rows:
            with self.subTest(name):
                out = os.path.join(self.work, "out")
                done = self.publish(out, **changes)
                self.assertEqual(done.returncode, 1, done.stdout + done.stderr)
                self.assertIn(message, done.stderr)
                self.assertTrue(done.stderr.startswith("publish: refused: "), done.stderr)
                self.assertFalse(os.path.exists(out), "a refused run wrote its tree")
                self.assertEqual([entry for entry in os.listdir(self.work)
                                  if entry.startswith(".out.")], [], "a work folder was left")

    def test_no_password_on_the_command_line(self):
        # Only a prompt, a file or the environment: no option takes the password itself.
        out = os.path.join(self.work, "out-password")
        for option in ("--password", "--module-password", "--module-pass"):
            with self.subTest(option):
                done = self.publish(out, extra=[option, PASSWORD], module_password_file=None)
                self.assertEqual(done.returncode, 2, done.stdout + done.stderr)
                self.assertFalse(os.path.exists(out))

    def test_accepted(self):
        rows = [
            ("module whose version matches", dict(), "the module says 2.1"),
            ("module without a version resource", dict(module=self.bare_pe, fix_version="9"),
             "carries no version of its own"),
            ("module that is no PE file", dict(module=self.script, fix_version="9"),
             "carries no version of its own"),
            ("password from the environment",
             dict(module_password_file=None, module_password_env="MV_TEST_PASSWORD"), ""),
        ]
        for name, changes, note in rows:
            with self.subTest(name):
                out = os.path.join(self.work, "accepted")
                shutil.rmtree(out, ignore_errors=True)
                done = self.publish(out, env=dict(os.environ, MV_TEST_PASSWORD=PASSWORD),
                                    **changes)
                self.assertEqual(done.returncode, 0, done.stdout + done.stderr)
                self.assertIn(note, done.stdout)
                self.assertIn("starts the program '/opt/DERA storage/client'", done.stdout)
                self.assertIn("with the arguments '--main', 'a b'", done.stdout)
                self.assertIn("box \"Системное сообщение\": 'Сегодня хранилище недоступно.'",
                              done.stdout)
                self.assertIn("no box \"Информация\"", done.stdout)
                self.assertIn("every 14 days", done.stdout)
                self.assertEqual(sorted(os.path.relpath(os.path.join(folder, name), out)
                                        for folder, _, names in os.walk(out) for name in names),
                                 [f"files/marbleVault/{STORAGE}/fix.exe",
                                  f"files/marbleVault/{STORAGE}/fix.exe.minisig",
                                  f"info/marbleVault/{STORAGE}/info.json",
                                  f"info/marbleVault/{STORAGE}/info.json.minisig",
                                  "info/marbleVault/index.php"])
                with open(os.path.join(out, f"info/marbleVault/{STORAGE}/info.json"),
                          "rb") as file:
                    answer = json.loads(file.read().decode("utf-8"))
                self.assertEqual(answer["fixVersion"], changes.get("fix_version", "2.1"))
                self.assertEqual(answer["mainVersion"], "1.3.0")
                self.assertEqual(answer["actionVersion"], '"/opt/DERA storage/client" --main "a b"')
                module = changes.get("module", self.pe)
                with open(os.path.join(out, f"files/marbleVault/{STORAGE}/fix.exe"), "rb") as a, \
                        open(module, "rb") as b:
                    self.assertEqual(a.read(), b.read())
                # What each signature is for, as minisign itself reads it.
                version = changes.get("fix_version", "2.1")
                self.assertEqual(self.comment_fields(out, "files", STORAGE, "fix.exe"),
                                 ["file:fix.exe", "hashed", f"storage:{STORAGE}",
                                  f"version:{version}"])
                self.assertEqual(self.comment_fields(out, "info", STORAGE, "info.json"),
                                 ["file:info.json", "hashed", f"storage:{STORAGE}"])

    def comment_fields(self, out, server, storage, name):
        """The trusted comment's fields of out's signature of name, as `minisign -V` shows them
        once it has verified it with the launcher's key, the time aside."""
        key = self.keys["module" if name == "fix.exe" else "info"]
        path = os.path.join(out, server, "marbleVault", storage, name)
        done = subprocess.run(["minisign", "-V", "-P", key, "-m", path], capture_output=True,
                              text=True, timeout=60, stdin=subprocess.DEVNULL)
        self.assertEqual(done.returncode, 0, done.stdout + done.stderr)
        comment = [line for line in done.stdout.splitlines()
                   if line.startswith("Trusted comment: ")]
        self.assertEqual(len(comment), 1, done.stdout)
        fields = comment[0][len("Trusted comment: "):].split("\t")
        self.assertRegex(fields[0], r"^timestamp:\d+$")
        return fields[1:]

    def test_one_run_for_two_storages(self):
        # One answer and one module for both, each signed for its own storage: a copy of the
        # other's would be refused.
        out = os.path.join(self.work, "two")
        done = self.publish(out, extra=["--id", OTHER], id=STORAGE)
        self.assertEqual(done.returncode, 0, done.stdout + done.stderr)
        for storage in (STORAGE, OTHER):
            with self.subTest(storage):
                self.assertEqual(self.comment_fields(out, "files", storage, "fix.exe")[2:],
                                 [f"storage:{storage}", "version:2.1"])
                self.assertEqual(self.comment_fields(out, "info", storage, "info.json")[2:],
                                 [f"storage:{storage}"])

    def test_storages_kept_and_republished(self):
        out = os.path.join(self.work, "tree")
        info = lambda storage: os.path.join(out, "info/marbleVault", storage)  # noqa: E731

        def contents(storage):
            found = {}
            for name in ("info.json", "info.json.minisig"):
                with open(os.path.join(info(storage), name), "rb") as file:
                    found[name] = file.read()
            return found

        self.assertEqual(self.publish(out, id=STORAGE).returncode, 0)
        done = self.publish(out, id=OTHER, message="Другая гимназия.")
        self.assertEqual(done.returncode, 0, done.stderr)
        first, other = contents(STORAGE), contents(OTHER)
        # Each storage's module and answer are signed for it.
        self.assertIn(f"storage:{OTHER}", self.comment_fields(out, "files", OTHER, "fix.exe"))
        self.assertIn(f"storage:{OTHER}", self.comment_fields(out, "info", OTHER, "info.json"))
        self.assertIn("Другая гимназия.".encode(), other["info.json"])
        self.assertNotIn("Другая гимназия.".encode(), first["info.json"])
        # The same command again signs the same answer anew and leaves the other storage be.
        done = self.publish(out, id=STORAGE)
        self.assertEqual(done.returncode, 0, done.stderr)
        again = contents(STORAGE)
        self.assertEqual(again["info.json"], first["info.json"])
        self.assertEqual(contents(OTHER), other)
        self.assertTrue(os.path.isdir(os.path.join(out, "files/marbleVault", OTHER)))
        # A folder that is not such a tree is never overwritten.
        stranger = os.path.join(self.work, "stranger")
        os.makedirs(stranger)
        with open(os.path.join(stranger, "keep"), "w") as file:
            file.write("mine")
        done = self.publish(stranger)
        self.assertEqual(done.returncode, 1)
        self.assertIn("neither empty nor a tree this command wrote", done.stderr)
        self.assertEqual(os.listdir(stranger), ["keep"])


if __name__ == "__main__":
    unittest.main(verbosity=2)
