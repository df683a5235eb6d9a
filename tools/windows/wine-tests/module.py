#!/usr/bin/env python3
"""The error-fixing module fix.exe under Wine, run by the launcher, against a real registry.

    python3 module.py --folder <build>/marbleVault-<version>-win32 --cache <build>/CMakeCache.txt \
        --module <folder with fix.exe and fix.exe.minisig from tools/windows/module> \
        --key <minisign secret key> --rules module/sample/dera.reg \
        --programs <folder with client.exe, volatile.exe and regdump.exe> \
        --work <scratch folder> [--driver <marbleVaultDriver.exe>] [test names]

The module is the one tools/windows/module built from the sample rules with version 2, the
information server's fixVersion here, and signed with the key the launcher was built with for the
launcher's storage (and again for the driver's, on the driver's workstations). The answer is
signed with the same key, as the launcher takes it. Each
case is one workstation: a fresh copy of run.py's Wine prefix, with its own wineserver kept
running across the case's starts of the launcher (each against a fresh demo server serving the
module). Values are set and read with `wine reg`; the launcher's log, the module's fix.log and
the module folder are read from the prefix.

Python 3 standard library only. Ends with the line "N passed, N failed".
"""

import argparse
import base64
import json
import os
import re
import shutil
import signal
import subprocess
import sys
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import run  # noqa: E402  (the launcher's Wine runner: its display, prefix and helpers)

CLIENT_KEY = "HKCU\\Software\\DERA\\Client"
LEGACY_KEY = "HKCU\\Software\\DERA\\Legacy"
FIX_VERSION = "2"
FORMS_KEY = "Software\\DERA\\Forms"
CORRECTED = "Значения в реестре исправлены"
NOTHING = "Ошибок не обнаружено"

options = None


def reg_values(path):
    """The values of one key of a .reg file (UTF-16 LE with its mark, or UTF-8), continuation
    lines joined and blanks between hex bytes dropped: {name or '@': value text}."""
    with open(path, "rb") as file:
        data = file.read()
    text = data[2:].decode("utf-16-le") if data[:2] == b"\xff\xfe" else data.decode("utf-8-sig")
    values = {}
    joined = re.sub(r"\\\r?\n\s*", "", text)
    for line in joined.splitlines():
        match = re.match(r'^(@|"(?:[^"\\]|\\.)*")=(.*)$', line.strip())
        if match:
            name = match.group(1)
            values[name if name == "@" else name[1:-1]] = match.group(2).replace(" ", "") \
                if not match.group(2).startswith('"') else match.group(2)
    return values


def without_stamps(lines):
    return [re.sub(r"^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3} ", "", line) for line in lines]


class Workstation:
    """A Wine prefix on which the launcher is started several times, as a pupil logs on day
    after day; its wineserver (and so its registry) stays up until close()."""

    def __init__(self, name, driver=False):
        self.name = name
        self.driver = driver
        self.work = os.path.join(options.work, name)
        shutil.rmtree(self.work, ignore_errors=True)
        os.makedirs(self.work)
        self.prefix = os.path.join(self.work, "prefix")
        run.copy_prefix(run.template, self.prefix)
        self.env = run.wine_environment(self.prefix)
        subprocess.run(["wineserver", "-p"], env=self.env, timeout=30, check=True)
        self.data = os.path.join(self.prefix, "drive_c/users/root/AppData/Roaming")
        self.storage_id = run.driver_storage_id() if driver else run.cache_value("STORAGE_ID")
        self.module_dir = os.path.join(self.data, "marblVault", self.storage_id)
        self.fix_log = os.path.join(self.data, "marbleVault", "fix.log")
        self.files = os.path.join(self.work, "files")
        os.makedirs(os.path.join(self.files, self.storage_id))
        for name in ("fix.exe", "fix.exe.minisig"):
            shutil.copy(os.path.join(options.module, name),
                        os.path.join(self.files, self.storage_id, name))
        if driver:
            run.sign(os.path.join(self.files, self.storage_id), "fix.exe",
                     [f"storage:{self.storage_id}", f"version:{FIX_VERSION}"])
        self.starts = 0
        self.fix_lines_seen = 0

    def wine(self, *args):
        """The exit status of a Wine program. Its output goes to a file: the services that the
        first program of the prefix starts would hold pipes open for as long as they run."""
        log = os.path.join(self.work, "wine-commands.log")
        with open(log, "a", encoding="utf-8") as output:
            output.write(f"$ wine {' '.join(args)}\n")
            output.flush()
            return subprocess.run(["wine", *args], env=self.env, stdout=output, stderr=output,
                                  stdin=subprocess.DEVNULL, timeout=120).returncode

    def reg(self, *args):
        if self.wine("reg", *args) != 0:
            raise RuntimeError(f"wine reg {' '.join(args)} failed, see "
                               f"{os.path.join(self.work, 'wine-commands.log')}")

    def dump(self, key):
        """HKCU\\key and everything below it, byte for byte (regdump.exe): {(path, name): (type,
        data)}, name None for a key itself."""
        path = os.path.join(self.work, "dump.txt")
        if self.wine(os.path.join(options.programs, "regdump.exe"), key,
                     run.windows_path(path)) != 0:
            raise RuntimeError(f"regdump.exe could not read {key}")
        text = lambda field: "" if field == "-" else bytes.fromhex(field).decode("utf-16-le")  # noqa: E731
        entries = {}
        with open(path, encoding="ascii") as file:
            for line in file.read().splitlines():
                fields = line.split(" ")
                if fields[0] == "key":
                    entries[(text(fields[1]), None)] = None
                else:
                    entries[(text(fields[1]), text(fields[2]))] = (
                        int(fields[3]), b"" if fields[4] == "-" else bytes.fromhex(fields[4]))
        return entries

    def key_exists(self, key):
        return self.wine("reg", "query", key) == 0

    def exported(self, key):
        """The values of key, exported by Wine's reg as the registry editor exports them."""
        path = os.path.join(self.work, "export.reg")
        if os.path.exists(path):
            os.remove(path)
        self.reg("export", key, run.windows_path(path), "/y")
        return reg_values(path)

    def start(self):
        """One start of the launcher; returns what it showed, asked and logged."""
        self.starts += 1
        label = f"start-{self.starts}"
        if self.driver:
            info_port, file_port = run.free_ports(2)
            events = os.path.join(self.work, label + "-events.jsonl")
            env = dict(self.env, MV_INFO_HOST=f"127.0.0.1:{info_port}",
                       MV_FILE_HOST=f"127.0.0.1:{file_port}",
                       MV_PUBLIC_KEY=run.cache_value("MODULE_PUBLIC_KEY"), MV_PAUSE_MS="300",
                       MV_BOX_DELAY_MS="300", MV_EVENTS=run.windows_path(events))
            folder, program = run.driver_folder, "marbleVaultDriver.exe"
        else:
            info_port = run.port_of(run.cache_value("INFO_SERVER_HOST"))
            file_port = run.port_of(run.cache_value("FILE_SERVER_HOST"))
            for port in (info_port, file_port):
                if not run.wait_until(lambda: run.port_free(port), 60, 0.5):
                    raise RuntimeError(f"port {port} on 127.0.0.1 is taken")
            env = self.env
            folder, program = options.folder, "marbleVault.exe"
        server_log = os.path.join(self.work, label + "-demoserver.log")
        info = os.path.join(self.work, label + "-info")
        os.makedirs(info)
        command = [sys.executable, "-u", os.path.join(run.TOP, "demo/demoserver.py"),
                   "--info-port", str(info_port), "--file-port", str(file_port),
                   "--files", self.files, "--main-version", "1.3.0", "--main-version-text", "",
                   "--message", "", "--fix-version", FIX_VERSION, "--action", "",
                   "--signed-info", info]
        with open(server_log, "w", encoding="utf-8") as log:
            server = subprocess.Popen(command, stdout=log, stderr=subprocess.STDOUT)
        try:
            if not run.wait_until(lambda: " ready " in open(server_log, encoding="utf-8").read(),
                                  10):
                raise RuntimeError("the demo server did not start")
            run.sign(info, "info.json", [f"storage:{self.storage_id}"])
            with open(os.path.join(self.work, label + "-wine.log"), "w") as log:
                process = subprocess.Popen(["wine", os.path.join(folder, program)], env=env,
                                           cwd=folder, stdout=log, stderr=log,
                                           start_new_session=True)
                try:
                    status = process.wait(run.RUN_BOUND)
                except subprocess.TimeoutExpired:
                    os.killpg(process.pid, signal.SIGKILL)
                    process.wait(10)
                    status = None
        finally:
            server.terminate()
            server.wait(10)
        with open(server_log, encoding="utf-8") as file:
            requests = re.findall(r"^\S+ (?:info|files)\s+GET (\S+) -> \d+", file.read(), re.M)
        _, launcher_log = run.Run.read_log(os.path.join(self.data, "marbleVault",
                                                        "launcher.log"))
        fix_lines = []
        if os.path.exists(self.fix_log):
            with open(self.fix_log, encoding="utf-8") as file:
                lines = file.read().splitlines()
            fix_lines = without_stamps(lines[self.fix_lines_seen:])
            self.fix_lines_seen = len(lines)
        statuses = None
        if self.driver and os.path.exists(events):
            with open(events, encoding="utf-8") as file:
                statuses = [event["text"] for event in map(json.loads, file)
                            if event["kind"] == "status"]
        return dict(status=status, requests=requests, log=launcher_log or [],
                    verdicts=[line for line in launcher_log or []
                              if line.startswith("Проверка завершена:")],
                    fix_log=fix_lines, statuses=statuses)

    def version_file(self):
        path = os.path.join(self.module_dir, "fixVersion")
        if not os.path.exists(path):
            return None
        with open(path, "rb") as file:
            return file.read()

    def close(self):
        run.wineserver_kill(self.prefix)
        # The logs stay beside the case; the prefix goes, as it would fill the disk.
        for path in (self.fix_log, os.path.join(self.data, "marbleVault", "launcher.log")):
            if os.path.exists(path):
                shutil.copy(path, self.work)
        shutil.rmtree(self.prefix, ignore_errors=True)


def preset_wrong(station):
    """A pupil's registry as the rules must not leave it: a wrong text, a number stored as text,
    binary data changed, a value the rules delete, and a key the rules delete, with a subkey."""
    station.reg("add", CLIENT_KEY, "/v", "Server", "/t", "REG_SZ", "/d", "evil.example", "/f")
    station.reg("add", CLIENT_KEY, "/v", "AutoConnect", "/t", "REG_SZ", "/d", "1", "/f")
    station.reg("add", CLIENT_KEY, "/v", "Token", "/t", "REG_BINARY", "/d", "00", "/f")
    station.reg("add", CLIENT_KEY, "/v", "OfflineMode", "/t", "REG_DWORD", "/d", "1", "/f")
    station.reg("add", CLIENT_KEY, "/v", "Unrelated", "/t", "REG_SZ", "/d", "kept", "/f")
    station.reg("add", LEGACY_KEY + "\\Cache", "/v", "Path", "/t", "REG_SZ", "/d", "x", "/f")


def rules_values():
    """The values the sample rules set, as an export of the key shows them."""
    values = reg_values(options.rules)
    return {name: value for name, value in values.items() if value != "-"}


class CorrectedThenKept(unittest.TestCase):
    """The real launcher on one workstation, twice: the first start downloads the module, which
    corrects every wrong value, deletes what the rules delete and writes the version file; the
    second downloads nothing, and the module finds everything right."""

    @classmethod
    def setUpClass(cls):
        cls.station = Workstation("corrected-then-kept")
        try:
            preset_wrong(cls.station)
            cls.first = cls.station.start()
            cls.first_values = cls.station.exported(CLIENT_KEY)
            cls.legacy_after_first = cls.station.key_exists(LEGACY_KEY)
            cls.version_after_first = cls.station.version_file()
            cls.second = cls.station.start()
            cls.second_values = cls.station.exported(CLIENT_KEY)
        finally:
            cls.station.close()

    def test_first_start_downloads_and_corrects(self):
        storage = self.station.storage_id
        self.assertEqual(self.first["status"], 0)
        self.assertEqual(self.first["requests"][2:], [f"/marbleVault/{storage}/fix.exe",
                                                      f"/marbleVault/{storage}/fix.exe.minisig"])
        self.assertEqual(self.first["verdicts"], ["Проверка завершена:  0"])

    def test_registry_is_the_rules(self):
        expected = dict(rules_values(), Unrelated='"kept"')
        self.assertEqual(self.first_values, expected)
        self.assertNotIn("OfflineMode", self.first_values)
        self.assertFalse(self.legacy_after_first, "the key the rules delete is still there")
        self.assertEqual(self.second_values, expected)

    def test_version_file_written_without_line_break(self):
        self.assertEqual(self.version_after_first, FIX_VERSION.encode())

    def test_second_start_downloads_nothing_and_finds_nothing(self):
        self.assertEqual(self.second["status"], 0)
        self.assertEqual([request.rsplit("=", 1)[-1] for request in self.second["requests"]],
                         ["getInfo", "getInfoSignature"])
        self.assertEqual(self.second["verdicts"], ["Проверка завершена:  1"])

    def test_fix_log(self):
        first, second = self.first["fix_log"], self.second["fix_log"]
        self.assertEqual(first[0], "fix.exe 2, 10 rules from dera.reg")
        self.assertRegex(first[1], r"^Version file C:\\users\\root\\AppData\\Roaming\\marblVault"
                                   r"\\[^\\]+\\fixVersion: written 2$")
        rules = "HKEY_CURRENT_USER\\Software\\DERA\\Client"
        for line in (f'{rules} "Server" (line 6): its data differed; corrected',
                     f'{rules} "AutoConnect" (line 8): it had type 1 instead of 4; corrected',
                     f'{rules} "School" (line 7): it was missing; corrected',
                     f'{rules} "OfflineMode"=- (line 15): it was there; deleted',
                     "[-HKEY_CURRENT_USER\\Software\\DERA\\Legacy] (line 18): the key was there; "
                     "deleted"):
            self.assertIn(line, first)
        self.assertEqual(first[-1], "Exit code 0: 10 corrected, all right now")
        self.assertEqual(len(first), 13)
        self.assertIn(f'{rules} "Server" (line 6): right', second)
        self.assertEqual([line for line in second if line.endswith(": right")], second[2:-1])
        self.assertEqual(len(second), 13)
        self.assertRegex(second[1], r"fixVersion: already 2$")
        self.assertEqual(second[-1], "Exit code 1: every value was right")


class DriverStatuses(unittest.TestCase):
    """The same two starts through the test driver, which shows the status line: the verdict
    texts, and "Обновления не нужны" on the second start."""

    @classmethod
    def setUpClass(cls):
        if not options.driver:
            raise unittest.SkipTest("no --driver given")
        cls.station = Workstation("driver-statuses", driver=True)
        try:
            preset_wrong(cls.station)
            cls.first = cls.station.start()
            cls.second = cls.station.start()
        finally:
            cls.station.close()

    def test_first_start(self):
        self.assertEqual(self.first["status"], 0)
        self.assertIn("Модуль исправления ошибок успешно обновлен", self.first["statuses"])
        self.assertEqual(run.without_progress(self.first["statuses"])[-2:],
                         [CORRECTED, run.WELCOME])

    def test_second_start(self):
        self.assertEqual(self.second["status"], 0)
        self.assertEqual(run.without_progress(self.second["statuses"])[-3:],
                         ["Обновления не нужны", NOTHING, run.WELCOME])
        self.assertEqual(len(self.second["requests"]), 2, self.second["requests"])


class CorrectionFails(unittest.TestCase):
    """A correction the registry refuses: the client's key must be made below a volatile key,
    which the registry does not allow. The module logs it and never exits 1, on any start; it
    still writes the version file, so nothing is downloaded again."""

    @classmethod
    def setUpClass(cls):
        cls.station = Workstation("correction-fails")
        try:
            if cls.station.wine(os.path.join(options.programs, "volatile.exe"),
                                "Software\\DERA") != 0:
                raise RuntimeError("volatile.exe could not make the volatile key")
            cls.first = cls.station.start()
            cls.second = cls.station.start()
            cls.client_key = cls.station.key_exists(CLIENT_KEY)
        finally:
            cls.station.close()

    def test_never_exit_1(self):
        self.assertEqual(self.first["status"], 0)
        self.assertEqual(self.first["verdicts"], ["Проверка завершена:  2"])
        self.assertEqual(self.second["verdicts"], ["Проверка завершена:  2"])
        self.assertEqual(len(self.second["requests"]), 2, self.second["requests"])
        self.assertFalse(self.client_key)

    def test_logged(self):
        refused = ('HKEY_CURRENT_USER\\Software\\DERA\\Client "Server" (line 6): it was missing; '
                   "NOT corrected: error 1021")
        for lines in (self.first["fix_log"], self.second["fix_log"]):
            self.assertTrue(any(line.startswith(refused) for line in lines), lines)
            self.assertEqual(lines[-1], "Exit code 2: NOT every value could be kept")
        self.assertRegex(self.first["fix_log"][1], r"fixVersion: written 2$")


class RegeditForms(unittest.TestCase):
    """Rules written as Wine's regedit exports them (UTF-16 LE): a line break, a carriage return
    and a NUL in a text, a line break in a name, and keys without values. The module built from
    them must leave the registry as regedit's own import of the same file does, byte for byte."""

    RULES = ("Windows Registry Editor Version 5.00\r\n\r\n"
             f"[HKEY_CURRENT_USER\\{FORMS_KEY}]\r\n"
             '"NL"="line1\\nline2"\r\n'
             '"CRLF"="a\\r\\nb"\r\n'
             '"Name\\nwith a line break"="x"\r\n'
             '"quote\\"back\\\\"="\\\\\\"x"\r\n'
             '"NUL"="a\\0b"\r\n\r\n'
             f"[HKEY_CURRENT_USER\\{FORMS_KEY}\\Пусто]\r\n\r\n"
             f"[HKEY_CURRENT_USER\\{FORMS_KEY}\\Only a deletion]\r\n"
             '"gone"=-\r\n')

    @classmethod
    def setUpClass(cls):
        work = os.path.join(options.work, "regedit-forms")
        shutil.rmtree(work, ignore_errors=True)
        os.makedirs(work)
        rules = os.path.join(work, "forms.reg")
        with open(rules, "wb") as file:
            file.write(b"\xff\xfe" + cls.RULES.encode("utf-16-le"))
        module = os.path.join(work, "module")
        done = subprocess.run(["bash", os.path.join(os.path.dirname(HERE), "module"), "--rules",
                               rules, "--version", "3", "--out", module], capture_output=True,
                              text=True, errors="replace", timeout=300, stdin=subprocess.DEVNULL)
        if done.returncode != 0:
            raise RuntimeError("the module of forms.reg was not built: " + done.stderr[-2000:])
        fix = os.path.join(module, "fix.exe")
        cls.station = Workstation("regedit-forms-station")
        try:
            if cls.station.wine("regedit", "/s", run.windows_path(rules)) != 0:
                raise RuntimeError("Wine's regedit did not import forms.reg")
            cls.imported = cls.station.dump(FORMS_KEY)
            cls.station.reg("delete", "HKCU\\" + FORMS_KEY, "/f")
            cls.codes = [cls.station.wine(fix)]
            cls.kept = cls.station.dump(FORMS_KEY)
            cls.codes.append(cls.station.wine(fix))
            cls.upper_case = cls.station.key_exists("HKCU\\" + FORMS_KEY.upper() + "\\ПУСТО")
        finally:
            cls.station.close()

    def test_registry_as_regedit_imports_the_file(self):
        self.assertEqual(self.codes, [0, 1])
        # Wine 8's regedit skips a text with \0 on import (and cuts it at the NUL on export): that
        # one value is compared with its bytes below.
        without_nul = lambda dump: {entry: value for entry, value in dump.items()  # noqa: E731
                                    if entry != ("", "NUL")}
        self.assertEqual(without_nul(self.kept), without_nul(self.imported))
        self.assertEqual(self.kept[("", "NL")], (1, "line1\nline2\0".encode("utf-16-le")))
        self.assertEqual(self.kept[("", "CRLF")], (1, "a\r\nb\0".encode("utf-16-le")))
        self.assertEqual(self.kept[("", "Name\nwith a line break")], (1, "x\0".encode("utf-16-le")))
        self.assertEqual(self.kept[("", 'quote"back\\')], (1, '\\"x\0'.encode("utf-16-le")))
        self.assertIn(("Пусто", None), self.kept)
        self.assertIn(("Only a deletion", None), self.kept)

    def test_nul_in_a_text(self):
        self.assertEqual(self.kept[("", "NUL")], (1, "a\0b\0".encode("utf-16-le")))

    def test_registry_folds_cyrillic_case(self):
        # Why the rules' reader takes "Школа" and "ШКОЛА" for one name.
        self.assertTrue(self.upper_case)


class SignedModule(unittest.TestCase):
    """The one command with a code-signing certificate (throw-away ones, made by
    make-test-certificates) and a minisign key: Authenticode first, then minisign over the
    final bytes, so both signatures hold for the fix.exe that is written."""

    @classmethod
    def setUpClass(cls):
        cls.certificates = os.path.join(options.work, "certificates")
        subprocess.run(["bash", os.path.join(HERE, "make-test-certificates"), cls.certificates],
                       check=True, timeout=120, stdout=subprocess.DEVNULL)
        cls.signed = cls.build("signed", "codesign.pfx")
        cls.refused = cls.build("refused", "expired.pfx")

    @classmethod
    def build(cls, name, pfx):
        out = os.path.join(options.work, "module-" + name)
        shutil.rmtree(out, ignore_errors=True)
        with open(os.path.join(cls.certificates, "password.txt"), encoding="utf-8") as file:
            password = file.read().strip()
        certificate = lambda name: os.path.join(cls.certificates, name)  # noqa: E731
        done = subprocess.run(
            ["bash", os.path.join(os.path.dirname(HERE), "module"), "--rules", options.rules,
             "--version", FIX_VERSION, "--out", out, "--minisign-key", options.key,
             "--settings", options.cache, "--storage-id", run.cache_value("STORAGE_ID"),
             "--sign-pkcs12", certificate(pfx), "--sign-password-env", "MV_MODULE_PASSWORD",
             "--sign-ca", certificate("ca.pem"), "--sign-tsa-ca", certificate("ca.pem"),
             "--sign-tsa-certs", certificate("tsa.pem"), "--sign-tsa-key", certificate("tsa.key")],
            env=dict(os.environ, MV_MODULE_PASSWORD=password), capture_output=True, text=True,
            errors="replace", timeout=300, stdin=subprocess.DEVNULL)
        return dict(status=done.returncode, output=done.stdout + done.stderr, out=out,
                    files=sorted(os.listdir(out)) if os.path.isdir(out) else [],
                    password=password)

    def test_both_signatures_hold(self):
        self.assertEqual(self.signed["status"], 0, self.signed["output"])
        self.assertEqual(self.signed["files"], ["fix.exe", "fix.exe.minisig"])
        exe = os.path.join(self.signed["out"], "fix.exe")
        authenticode = subprocess.run(
            ["osslsigncode", "verify", "-in", exe, "-CAfile",
             os.path.join(self.certificates, "ca.pem"), "-TSA-CAfile",
             os.path.join(self.certificates, "ca.pem")], capture_output=True, text=True,
            errors="replace", timeout=60)
        self.assertEqual(authenticode.returncode, 0, authenticode.stdout + authenticode.stderr)
        self.assertIn("marbleVault error-fixing module", authenticode.stdout)
        minisign = subprocess.run(["minisign", "-V", "-m", exe, "-P",
                                   run.cache_value("MODULE_PUBLIC_KEY")], capture_output=True,
                                  text=True, timeout=60)
        self.assertEqual(minisign.returncode, 0, minisign.stdout + minisign.stderr)
        self.assertRegex(minisign.stdout, r"Trusted comment: .*\tfile:fix\.exe(\t|$)")
        self.assertRegex(minisign.stdout, "Trusted comment: .*\tstorage:"
                         + re.escape(run.cache_value("STORAGE_ID")) + f"\tversion:{FIX_VERSION}\n")
        self.assertNotIn(self.signed["password"], self.signed["output"])

    def test_expired_certificate_refused_before_building(self):
        self.assertNotEqual(self.refused["status"], 0)
        self.assertEqual(self.refused["files"], [])


class UntrustedKey(unittest.TestCase):
    """tools/windows/module with a minisign key that the launcher's settings do not trust, one
    with a password, whose id only its signature shows: refused once it has signed, naming the
    key id and the trusted ones, with nothing written."""

    def test_refused_nothing_written(self):
        keys = os.path.join(options.work, "untrusted-key")
        shutil.rmtree(keys, ignore_errors=True)
        os.makedirs(keys)
        secret, public = os.path.join(keys, "key"), os.path.join(keys, "key.pub")
        subprocess.run(["minisign", "-G", "-p", public, "-s", secret], check=True, timeout=60,
                       input=b"words\nwords\n", stdout=subprocess.DEVNULL,
                       stderr=subprocess.DEVNULL)
        with open(public, encoding="ascii") as file:
            key_id = file.readline().split()[-1]
        out = os.path.join(options.work, "module-untrusted")
        shutil.rmtree(out, ignore_errors=True)
        done = subprocess.run(
            ["bash", os.path.join(os.path.dirname(HERE), "module"), "--rules", options.rules,
             "--version", FIX_VERSION, "--out", out, "--minisign-key", secret,
             "--minisign-password-env", "MV_MODULE_PASSWORD", "--settings", options.cache],
            env=dict(os.environ, MV_MODULE_PASSWORD="words"), capture_output=True, text=True,
            errors="replace", timeout=300, stdin=subprocess.DEVNULL)
        self.assertEqual(done.returncode, 1, done.stdout + done.stderr)
        trusted = format(int.from_bytes(base64.b64decode(
            run.cache_value("MODULE_PUBLIC_KEY"))[2:10], "little"), "X")
        self.assertIn(f"has the key id {key_id}, which the launcher does not trust "
                      f"(MODULE_PUBLIC_KEY, key id {trusted})", done.stderr)
        self.assertFalse(os.path.exists(out))


def main():
    global options
    parser = argparse.ArgumentParser()
    parser.add_argument("--folder", required=True)
    parser.add_argument("--cache", required=True)
    parser.add_argument("--module", required=True)
    parser.add_argument("--key", required=True, help="the minisign secret key of the launcher's "
                        "MODULE_PUBLIC_KEY, for the module the signing case builds")
    parser.add_argument("--rules", required=True)
    parser.add_argument("--programs", required=True)
    parser.add_argument("--work", required=True)
    parser.add_argument("--driver")
    parser.add_argument("tests", nargs="*", help="test names (default: all)")
    options = parser.parse_args()
    for name in ("folder", "cache", "module", "key", "rules", "programs", "work"):
        setattr(options, name, os.path.abspath(getattr(options, name)))
    os.makedirs(options.work, exist_ok=True)
    run.options = options
    if options.driver:
        run.prepare_driver_folder()
    return run.run_tests(sys.modules[__name__], options.tests, run.make_template)


if __name__ == "__main__":
    sys.exit(main())
