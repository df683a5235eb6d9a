#!/usr/bin/env python3
"""tools/publish: what it refuses, each with a message that names the fault and nothing
written; what it accepts; and a tree that keeps the storages a run does not name.

    python3 tst_publish.py

The keys are made by the real minisign; the Windows modules are tiny PE files with a version
resource, made by MinGW's binutils (windres, as, ld). Python 3 standard library only.
"""

import json
import os
import re
import shutil
import stat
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
        keys, ids = {}, {}
        for name, password in (("module", PASSWORD), ("info", None), ("stranger", None)):
            pub, key = (os.path.join(cls.work, name + suffix) for suffix in (".pub", ".key"))
            if password:
                run(["minisign", "-G", "-p", pub, "-s", key],
                    input=f"{password}\n{password}\n".encode())
            else:
                run(["minisign", "-G", "-W", "-p", pub, "-s", key], stdin=subprocess.DEVNULL)
            with open(pub) as file:
                comment, keys[name] = file.read().splitlines()[:2]
            # "untrusted comment: minisign public key 5C1F...": the id as minisign shows it.
            ids[name] = comment.split()[-1]
        cls.keys, cls.ids = keys, ids
        cls.password_file = os.path.join(cls.work, "password")
        with open(cls.password_file, "w") as file:
            file.write(PASSWORD + "\n")
        cls.settings = cls.write_settings("settings.txt", keys["module"], keys["info"])
        cls.script = os.path.join(cls.work, "module.sh")
        with open(cls.script, "w") as file:
            file.write("#!/bin/sh\nexit 1\n")
        cls.pe = make_pe(cls.work, "versioned", "2.1")
        cls.newer_pe = make_pe(cls.work, "newer", "2.2")
        cls.rebuilt_pe = os.path.join(cls.work, "rebuilt.exe")  # other bytes, the same version
        with open(cls.pe, "rb") as original, open(cls.rebuilt_pe, "wb") as file:
            file.write(original.read() + b"\0")
        cls.bare_pe = make_pe(cls.work, "bare", None)
        # Modules signed as tools/windows/module signs them, each in a folder of its own with
        # its signature beside it: right, and wrong in each way the launcher refuses. They are
        # signed with the answer's key, which has no password to make minisign slow, and
        # published for a launcher built with it as its module key too.
        cls.beside_settings = cls.write_settings("beside.txt", keys["info"], keys["info"])
        fields = lambda storage=STORAGE, version="2.1": "\t".join(  # noqa: E731
            ["timestamp:1798000000", "file:fix.exe", "hashed", f"storage:{storage}",
             f"version:{version}"])
        cls.signed = {name: cls.sign_module(name, *how) for name, how in {
            "good": (fields(),),
            "other storage": (fields(storage=OTHER),),
            "other version": (fields(version="2.0"),),
            "old form": (None,),
            "stranger's key": (fields(), "stranger"),
            "changed after signing": (fields(), "info", b"\0"),
        }.items()}

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.work, ignore_errors=True)

    @classmethod
    def sign_module(cls, name, comment, key="info", appended=b""):
        """The module signed by minisign beside it, with that trusted comment (None: minisign's
        own) and then, perhaps, changed."""
        folder = os.path.join(cls.work, "signed " + name)
        os.makedirs(folder)
        path = os.path.join(folder, "fix.exe")
        shutil.copy(cls.pe, path)
        run(["minisign", "-S", "-s", os.path.join(cls.work, key + ".key"), "-m", "fix.exe"]
            + (["-t", comment] if comment else []), cwd=folder,
            stdin=subprocess.DEVNULL)
        with open(path, "ab") as file:
            file.write(appended)
        return path

    @classmethod
    def write_settings(cls, name, module_key, info_key, info_host="info.school.lan",
                       file_host="files.school.lan:8080"):
        """The launcher's CMake cache, as far as publish reads it."""
        path = os.path.join(cls.work, name)
        with open(path, "w") as file:
            file.write(f"# This is the CMakeCache file.\nSTORAGE_ID:STRING={STORAGE}\n"
                       f"MODULE_PUBLIC_KEY:STRING={module_key}\n"
                       f"INFO_PUBLIC_KEY:STRING={info_key}\n"
                       f"INFO_SERVER_HOST:STRING={info_host}\n"
                       f"FILE_SERVER_HOST:STRING={file_host}\n"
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

    def publish(self, out, extra=(), env=None, umask=None, **changes):
        return subprocess.run(self.arguments(out, **changes) + list(extra),
                              capture_output=True, text=True, timeout=120,
                              stdin=subprocess.DEVNULL, env=env,
                              preexec_fn=None if umask is None else lambda: os.umask(umask))

    def published_tree(self, name):
        """A copy of a tree published with every value given, made once."""
        base = os.path.join(self.work, "published")
        if not os.path.exists(base):
            done = self.publish(base, main_version="1.4.0", main_version_text="Вышла 1.4.0",
                                message="Первое сообщение", action='"/opt/DERA/client" --one')
            self.assertEqual(done.returncode, 0, done.stdout + done.stderr)
        copy = os.path.join(self.work, name)
        shutil.rmtree(copy, ignore_errors=True)
        shutil.copytree(base, copy, symlinks=True)
        return copy

    @staticmethod
    def snapshot(folder):
        """Every entry under folder, without following a link: its mode and its bytes or
        target."""
        found = {}
        for path, folders, names in os.walk(folder):
            for name in folders + names:
                entry = os.path.join(path, name)
                status = os.lstat(entry)
                if stat.S_ISLNK(status.st_mode):
                    content = os.readlink(entry)
                elif stat.S_ISREG(status.st_mode):
                    with open(entry, "rb") as file:
                        content = file.read()
                else:
                    content = None
                found[os.path.relpath(entry, folder)] = (status.st_mode, content)
        return found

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
            ("module without a version resource", dict(module=self.bare_pe, fix_version="9"),
             "carries no version (no ProductVersion"),
            ("script as the module", dict(module=self.script, fix_version="9"),
             "carries no version (no ProductVersion"),
            ("new storage without a command line", dict(action=None), "give --action"),
            ("new storage without a module", dict(module=None), "give --module"),
            ("new storage without the launcher's version",
             dict(settings=None, module_public_key=key("module.pub"),
                  info_public_key=key("info.pub"), id=STORAGE), "give --main-version"),
            ("password without a key", dict(module_key=None), "no --module-key"),
            ("module signed nowhere", dict(module_key=None, module_password_file=None),
             "the module is not signed"),
            ("two signatures to choose from", dict(module=self.signed["good"]),
             "say which signature goes to the server"),
        ]
        beside = dict(module_key=None, module_password_file=None, settings=self.beside_settings)
        rows += [(f"signature beside the module: {name}", dict(beside, module=self.signed[name]),
                  message) for name, message in (
            ("other storage", f"has storage:{OTHER}, not storage:{STORAGE}"),
            ("other version", "has version:2.0, not version:2.1"),
            ("old form", f"has no field storage:, not storage:{STORAGE}"),
            ("stranger's key", "is not the key the launcher was built with (MODULE_PUBLIC_KEY"),
            ("changed after signing", "does not verify"))]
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
        unversioned = ["--unversioned-module"]
        rows = [
            ("module whose version matches", dict(), [], "the module says 2.1"),
            ("module without a version resource, so meant",
             dict(module=self.bare_pe, fix_version="9"), unversioned,
             "carries no version of its own"),
            ("module that is no PE file, so meant", dict(module=self.script, fix_version="9"),
             unversioned, "carries no version of its own"),
            ("password from the environment",
             dict(module_password_file=None, module_password_env="MV_TEST_PASSWORD"), [], ""),
            ("signature made by tools/windows/module",
             dict(module=self.signed["good"], module_key=None, module_password_file=None,
                  settings=self.beside_settings), [],
             "its signature beside the module"),
            ("version taken from the module", dict(fix_version=None), [], "the module says 2.1"),
        ]
        for name, changes, extra, note in rows:
            with self.subTest(name):
                out = os.path.join(self.work, "accepted")
                shutil.rmtree(out, ignore_errors=True)
                done = self.publish(out, extra, env=dict(os.environ, MV_TEST_PASSWORD=PASSWORD),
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
                self.assertEqual(answer["fixVersion"], changes.get("fix_version") or "2.1")
                self.assertEqual(answer["mainVersion"], "1.3.0")
                self.assertEqual(answer["actionVersion"], '"/opt/DERA storage/client" --main "a b"')
                module = changes.get("module", self.pe)
                with open(os.path.join(out, f"files/marbleVault/{STORAGE}/fix.exe"), "rb") as a, \
                        open(module, "rb") as b:
                    self.assertEqual(a.read(), b.read())
                # What each signature is for, as minisign itself reads it.
                version = changes.get("fix_version") or "2.1"
                module_key = "info" if changes.get("settings") == self.beside_settings else None
                self.assertEqual(self.comment_fields(out, "files", STORAGE, "fix.exe", module_key),
                                 ["file:fix.exe", "hashed", f"storage:{STORAGE}",
                                  f"version:{version}"])
                self.assertEqual(self.comment_fields(out, "info", STORAGE, "info.json"),
                                 ["file:info.json", "hashed", f"storage:{STORAGE}"])

    def test_key_lists(self):
        """Settings that trust several keys, as while a new key takes over: the command signs
        with any of them and names the key id of each signature, and refuses a key outside the
        list before anything is written, the key with a password too (whose id only its first
        signature shows)."""
        keys, ids = self.keys, self.ids
        env = dict(os.environ, MV_TEST_PASSWORD=PASSWORD)
        key = lambda name: os.path.join(self.work, name + ".key")  # noqa: E731
        trusting = lambda name, module, info: self.write_settings(  # noqa: E731
            name, ";".join(keys[k] for k in module), ";".join(keys[k] for k in info))
        rows = [
            # name, settings, changes, refusal (None: accepted), what the output says
            ("old and new trusted, signed with the new (a password)",
             trusting("both.txt", ["stranger", "module"], ["info", "stranger"]), {}, None,
             [f"the key ids {ids['stranger']}, {ids['module']}",
              f"by the key id {ids['module']}", f"made just now by the key id {ids['info']}"]),
            ("old and new trusted, signed with the old",
             trusting("both-again.txt", ["stranger", "module"], ["info", "stranger"]),
             dict(module_key=key("stranger"), module_password_file=None,
                  info_key=key("stranger")), None,
             [f"by the key id {ids['stranger']}", f"made just now by the key id "
              f"{ids['stranger']}"]),
            ("signed with a key outside the list (a password)",
             trusting("other-module-keys.txt", ["info", "stranger"], ["info"]), {},
             f"the module key {key('module')} has the key id {ids['module']}, which is none of "
             f"the keys the launcher was built with (MODULE_PUBLIC_KEY, key ids {ids['info']}, "
             f"{ids['stranger']})", []),
            ("answer signed with a key outside the list",
             trusting("other-answer-keys.txt", ["module", "stranger"], ["module", "stranger"]), {},
             f"the answer key {key('info')} has the key id {ids['info']}, which is none of the "
             f"keys the launcher was built with (INFO_PUBLIC_KEY", []),
            ("five keys", trusting("five.txt", ["module", "info", "stranger", "info", "module"],
                                   ["info"]), {},
             "the launcher's MODULE_PUBLIC_KEY holds 5 keys: the launcher trusts at most 4", []),
            ("a blank in the list",
             self.write_settings("blank.txt", f"{keys['module']}; {keys['info']}", keys["info"]),
             {}, "is not a minisign public key", []),
        ]
        for name, settings, changes, refusal, says in rows:
            with self.subTest(name):
                out = os.path.join(self.work, "keys")
                shutil.rmtree(out, ignore_errors=True)
                done = self.publish(out, env=env, settings=settings, **changes)
                self.assertEqual(done.returncode, 1 if refusal else 0, done.stdout + done.stderr)
                if refusal:
                    self.assertIn(refusal, done.stderr)
                    self.assertFalse(os.path.exists(out), "a refused run wrote its tree")
                    self.assertEqual([entry for entry in os.listdir(self.work)
                                      if entry.startswith(".keys.")], [],
                                     "a work folder was left")
                for said in says:
                    self.assertIn(said, done.stdout)

    def test_module_tool_refuses_untrusted_key(self):
        """tools/windows/module signs only with a key the launcher's settings trust: a key
        without a password shows its id, so another one stops the command before anything is
        built (programs that would build or install record being started, and none is)."""
        keys, ids = self.keys, self.ids
        shims = os.path.join(self.work, "shims")
        record = os.path.join(self.work, "started")
        os.makedirs(shims, exist_ok=True)
        for name in ("apt-get", "dpkg", "dpkg-query", "g++", "i686-w64-mingw32-g++-posix",
                     "i686-w64-mingw32-windres", "minisign"):
            path = os.path.join(shims, name)
            with open(path, "w") as file:
                file.write(f"#!/bin/sh\necho \"{name} $*\" >> '{record}'\nexit 1\n")
            os.chmod(path, 0o755)
        env = dict(os.environ, PATH=shims + os.pathsep + os.environ["PATH"])
        rules = os.path.join(TOP, "module", "sample", "dera.reg")
        key = lambda name: os.path.join(self.work, name + ".key")  # noqa: E731
        rows = [
            # name, settings (None: not given), key, the refusal
            ("no settings", None, "info", "give --settings <launcher build>/CMakeCache.txt"),
            ("a key the launcher does not trust",
             self.write_settings("tool-one.txt", keys["module"], keys["info"]), "stranger",
             f"has the key id {ids['stranger']}, which the launcher does not trust "
             f"(MODULE_PUBLIC_KEY, key id {ids['module']})"),
            ("a key outside the list",
             self.write_settings("tool-two.txt", f"{keys['module']};{keys['info']}",
                                 keys["info"]), "stranger",
             f"has the key id {ids['stranger']}, which the launcher does not trust "
             f"(MODULE_PUBLIC_KEY, key ids {ids['module']}, {ids['info']})"),
            ("a launcher without a module key", self.write_settings("tool-none.txt", "",
                                                                    keys["info"]), "info",
             "has no MODULE_PUBLIC_KEY"),
        ]
        for name, settings, signer, refusal in rows:
            with self.subTest(name):
                if os.path.exists(record):
                    os.remove(record)
                out = os.path.join(self.work, "module-out")
                command = ["bash", os.path.join(TOP, "tools", "windows", "module"), "--rules",
                           rules, "--version", "2", "--out", out, "--minisign-key", key(signer)]
                if settings:
                    command += ["--settings", settings]
                done = subprocess.run(command, capture_output=True, text=True, timeout=60,
                                      env=env, stdin=subprocess.DEVNULL)
                self.assertEqual(done.returncode, 1, done.stdout + done.stderr)
                self.assertIn(refusal, done.stderr)
                self.assertFalse(os.path.exists(out))
                self.assertFalse(os.path.exists(record),
                                 open(record).read() if os.path.exists(record) else "")

    def comment_fields(self, out, server, storage, name, key_name=None):
        """The trusted comment's fields of out's signature of name, as `minisign -V` shows them
        once it has verified it with the launcher's key (by default the module key for the
        module, else the answer key), the time aside."""
        key = self.keys[key_name or ("module" if name == "fix.exe" else "info")]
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

    def test_values_kept(self):
        # A release names only what changes; the rest of the storage's answer stays as it was,
        # and the printout names what changed. The first tree's answer:
        first = {"mainVersion": "1.4.0", "mainVersionText": "Вышла 1.4.0",
                 "message": "Первое сообщение", "fixVersion": "2.1",
                 "actionVersion": '"/opt/DERA/client" --one'}
        signer = dict(module_key=os.path.join(self.work, "module.key"),
                      module_password_file=self.password_file)
        rows = [
            ("nothing given: the answer signed anew", {}, {},
             ["(kept)", "bytes, kept (the module says 2.1)"]),
            ("a new message", dict(message="Второе"), dict(message="Второе"),
             ["message:         'Второе' (changed; it was 'Первое сообщение')"]),
            ("the message taken away", dict(message=""), dict(message=""),
             ["message:         '' (changed; it was 'Первое сообщение')"]),
            ("a new command line", dict(action="/opt/DERA/client --two"),
             dict(actionVersion="/opt/DERA/client --two"),
             ["actionVersion:   '/opt/DERA/client --two' (changed; it was "
              "'\"/opt/DERA/client\" --one')"]),
            ("a new module with its own version", dict(signer, module=self.newer_pe),
             dict(fixVersion="2.2"), ["fixVersion:      '2.2' (changed; it was '2.1')",
                                      "bytes, new (the module says 2.2)"]),
            ("the same module given again", dict(signer, module=self.pe), {},
             ["fixVersion:      '2.1' (unchanged)", "bytes, unchanged (the module says 2.1)"]),
            ("the same values given again", dict(message="Первое сообщение"), {},
             ["message:         'Первое сообщение' (unchanged)"]),
            ("without --settings", dict(settings=None, id=STORAGE,
                                        module_public_key=os.path.join(self.work, "module.pub"),
                                        info_public_key=os.path.join(self.work, "info.pub")),
             {}, ["box \"Информация\" on a launcher whose version is not '1.4.0' (without "
                  "--settings the launcher's own is not known): 'Вышла 1.4.0'"]),
        ]
        refused = [
            ("a new module with the old version", dict(signer, module=self.rebuilt_pe),
             "would never download it"),
            ("a new version for the kept module", dict(fix_version="2.2"),
             "carries the version '2.1', not the fixVersion '2.2'"),
        ]
        for name, changes, expected, printed in rows + [(name, changes, None, message)
                                                        for name, changes, message in refused]:
            with self.subTest(name):
                out = self.published_tree("kept")
                before = self.snapshot(out)
                options = dict(module=None, fix_version=None, action=None, message=None,
                               module_key=None, module_password_file=None)
                options.update(changes)
                done = self.publish(out, **options)
                if expected is None:
                    self.assertEqual(done.returncode, 1, done.stdout)
                    self.assertIn(printed, done.stderr)
                    self.assertEqual(self.snapshot(out), before)
                    continue
                self.assertEqual(done.returncode, 0, done.stdout + done.stderr)
                with open(os.path.join(out, f"info/marbleVault/{STORAGE}/info.json"), "rb") as file:
                    self.assertEqual(json.loads(file.read()), dict(first, **expected))
                for line in printed:
                    self.assertIn(line, done.stdout)
                self.assertEqual(done.stdout.count("(changed; it was"), len(expected))
                after = self.snapshot(out)
                module = f"files/marbleVault/{STORAGE}/fix.exe"
                if "module" not in changes:
                    # The module and the signature made for it stay byte for byte.
                    for name in (module, module + ".minisig"):
                        self.assertEqual(after[name], before[name], name)

    def test_tree_refusals(self):
        # A tree that holds anything publish does not write is refused with what it is, and
        # nothing in it or outside it is replaced, written through or changed in mode.
        outside = os.path.join(self.work, "outside")
        os.makedirs(outside, exist_ok=True)
        secret = os.path.join(outside, "secret.key")
        with open(secret, "w") as file:
            file.write("a secret key\n")
        os.chmod(secret, 0o600)
        script = os.path.join(outside, "index.php")
        with open(script, "w") as file:
            file.write("mine\n")
        link = os.path.join(self.work, "tree-link")
        storage = lambda root: os.path.join(root, "info/marbleVault", STORAGE)  # noqa: E731

        def replace_by_link(path, target):
            os.remove(path)
            os.symlink(target, path)

        def web_root(tree):
            for name, mode in (("tls.key", 0o600), ("deploy.sh", 0o755)):
                with open(os.path.join(tree, name), "w") as file:
                    file.write(name)
                os.chmod(os.path.join(tree, name), mode)

        rows = [
            ("--out naming a link to the tree",
             lambda tree: os.path.lexists(link) or os.symlink(tree, link), link,
             "is a symbolic link (to"),
            ("--out naming a file", lambda tree: None, secret, "is a file, not a folder"),
            ("a FIFO", lambda tree: os.mkfifo(os.path.join(storage(tree), "pipe")), None,
             f"info/marbleVault/{STORAGE}/pipe (a FIFO)"),
            ("a dangling link",
             lambda tree: os.symlink("/nonexistent/old.json", os.path.join(storage(tree),
                                                                          "old.json")),
             None, "(a symbolic link to /nonexistent/old.json, which does not exist)"),
            ("the answer a link to a secret key",
             lambda tree: replace_by_link(os.path.join(storage(tree), "info.json"), secret),
             None, f"info.json (a symbolic link to {secret})"),
            ("the script a link",
             lambda tree: replace_by_link(os.path.join(tree, "info/marbleVault/index.php"),
                                          script),
             None, f"info/marbleVault/index.php (a symbolic link to {script})"),
            ("a storage folder a link",
             lambda tree: os.symlink(outside, os.path.join(tree, "files/marbleVault", OTHER)),
             None, f"files/marbleVault/{OTHER} (a symbolic link to {outside})"),
            ("a web root with files of its own", web_root, None,
             "it holds deploy.sh (a file); tls.key (a file)"),
            ("a folder publish does not write",
             lambda tree: os.makedirs(os.path.join(storage(tree), "backup")), None,
             "backup (a folder)"),
        ]
        for name, spoil, out, message in rows:
            with self.subTest(name):
                tree = self.published_tree("spoilt")
                spoil(tree)
                before, outside_before = self.snapshot(tree), self.snapshot(outside)
                done = self.publish(out or tree, message="Новое")
                self.assertEqual(done.returncode, 1, done.stdout)
                self.assertTrue(done.stderr.startswith("publish: refused: "), done.stderr)
                self.assertIn(message, done.stderr)
                self.assertNotIn("Traceback", done.stderr)
                self.assertNotIn("Written", done.stdout)
                self.assertEqual(self.snapshot(tree), before)
                self.assertEqual(self.snapshot(outside), outside_before)
                self.assertEqual(stat.S_IMODE(os.stat(secret).st_mode), 0o600)
                self.assertEqual([entry for entry in os.listdir(self.work)
                                  if entry.startswith(".spoilt.")], [], "a work folder was left")

    def test_copy_to_one_server(self):
        # Both servers on one machine, on two ports: the whole tree goes there at once.
        with open(self.settings, encoding="utf-8") as file:
            keys = dict(re.findall(r"^(MODULE|INFO)_PUBLIC_KEY:STRING=(.*)$", file.read(), re.M))
        settings = self.write_settings("one-server.txt", keys["MODULE"], keys["INFO"],
                                       "server.school.lan", "server.school.lan:8080")
        out = os.path.join(self.work, "one-server")
        done = self.publish(out, settings=settings)
        self.assertEqual(done.returncode, 0, done.stdout + done.stderr)
        self.assertEqual(re.findall(r"^  (tools/deploy .*)$", done.stdout, re.M),
                         [f"tools/deploy --tree {out} --settings {settings} "
                          "--files root@server.school.lan:/srv/marbleVault "
                          "--info root@server.school.lan:/srv/marbleVault"])

    def test_readable_under_umask_077(self):
        # The signing machine's umask (077, as the keys are made) does not reach the tree: the
        # web server reads every file of it, whichever program wrote the file.
        out = os.path.join(self.work, "umask")
        done = self.publish(out, umask=0o077)
        self.assertEqual(done.returncode, 0, done.stdout + done.stderr)
        # The deploy names the two servers the launcher was built for.
        self.assertRegex(done.stdout, rf"\n  tools/deploy --tree {re.escape(out)} --settings \S+ "
                         "--files root@files.school.lan:/srv/marbleVault "
                         "--info root@info.school.lan:/srv/marbleVault\n")
        modes = {os.path.relpath(path, out): stat.S_IMODE(os.lstat(path).st_mode)
                 for folder, folders, names in os.walk(out)
                 for path in [folder] + [os.path.join(folder, name) for name in names]}
        self.assertEqual(len(modes), 7 + 5)  # the folders and the files
        for path, mode in modes.items():
            self.assertEqual(mode, 0o755 if os.path.isdir(os.path.join(out, path)) else 0o644,
                             path)


if __name__ == "__main__":
    unittest.main(verbosity=2)
