#!/usr/bin/env python3
"""Authenticode signing by the packaging command, with throw-away keys, and the signed files
under Wine.

    python3 signing.py --build <build folder of tools/windows/package> \
        --key <minisign secret key> --programs <folder with fix.exe and client.exe> \
        --work <scratch folder> [test names] -- <the -D settings of the package>

make-test-certificates makes a CA, a code-signing certificate, a timestamping certificate for
osslsigncode's built-in timestamping (no network), one without the code-signing usage and an
expired one, into <work>/certificates. tools/windows/package is then run on the build folder
with the -D settings given after "--": with certificates it must refuse, with a
timestamp service that cannot be reached (which must leave no output), and with the good
certificate, its password in an environment variable, while every command line on the machine is
watched for the password. The signed folder, .zip and package stay in the build folder. The
signed marbleVault.exe does run.py's happy run; the signed package installs and removes under
Wine. Run after the unsigned tests: it replaces the build folder's outputs with signed ones.

Python 3 standard library. Ends with the line "N passed, N failed".
"""

import argparse
import filecmp
import os
import shutil
import subprocess
import sys
import threading
import time
import unittest
import zipfile

HERE = os.path.dirname(os.path.abspath(__file__))
WINDOWS = os.path.dirname(HERE)
sys.path.insert(0, HERE)
import packaging  # noqa: E402  (its Prefix: a fresh prefix and msiexec in it)
import run  # noqa: E402  (the launcher's Wine runner: its display, prefix and happy run)

URL = "https://it.school.example/marbleVault"
PACKAGE_BOUND = 600  # seconds for one run of the packaging command
PASSWORD_VARIABLE = "MARBLEVAULT_TEST_SIGN_PASSWORD"

options = None
settings = []  # the package's -D settings
certificates = None
password = None
results = {}


def certificate(name):
    return os.path.join(certificates, name)


class CommandLineWatch(threading.Thread):
    """Reads every process's command line, again and again, until stopped, and keeps those that
    contain the text."""

    def __init__(self, text):
        super().__init__(daemon=True)
        self.text = text.encode()
        self.seen = []
        self.looks = 0
        self.stopping = False

    def run(self):
        while not self.stopping:
            for pid in filter(str.isdigit, os.listdir("/proc")):
                try:
                    with open(f"/proc/{pid}/cmdline", "rb") as file:
                        command = file.read()
                except OSError:
                    continue
                if self.text in command:
                    self.seen.append(command.replace(b"\0", b" ").decode(errors="replace"))
            self.looks += 1
            time.sleep(0.01)


def package(name, build, *sign_options, env=None):
    """Runs the packaging command; its output and exit status, and what it left in build."""
    scratch = os.path.join(options.work, name + "-tmp")
    shutil.rmtree(scratch, ignore_errors=True)
    os.makedirs(scratch)
    environment = dict(os.environ, TMPDIR=scratch, **(env or {}))
    done = subprocess.run(["bash", os.path.join(WINDOWS, "package"), "--build", build,
                           *sign_options, *settings], env=environment, capture_output=True,
                          text=True, errors="replace", timeout=PACKAGE_BOUND,
                          stdin=subprocess.DEVNULL)
    with open(os.path.join(options.work, name + ".log"), "w", encoding="utf-8") as log:
        log.write(done.stdout + done.stderr)
    outputs = [entry for entry in os.listdir(build) if entry.startswith("marbleVault-")
               and not entry.endswith(".wxs")] if os.path.isdir(build) else []
    return dict(status=done.returncode, output=done.stdout + done.stderr,
                outputs=sorted(outputs), scratch=os.listdir(scratch))


def good_options(**changes):
    chosen = {"--sign-pkcs12": certificate("codesign.pfx"),
              "--sign-password-env": PASSWORD_VARIABLE, "--sign-url": URL,
              "--sign-ca": certificate("ca.pem"), "--sign-tsa-ca": certificate("ca.pem"),
              "--sign-tsa-certs": certificate("tsa.pem"), "--sign-tsa-key": certificate("tsa.key")}
    chosen.update(changes)
    return [word for option, value in chosen.items() if value is not None
            for word in (option, value)]


def verify(path, ca="ca.pem"):
    return subprocess.run(["osslsigncode", "verify", "-in", path, "-CAfile", certificate(ca),
                           "-TSA-CAfile", certificate(ca)], capture_output=True, text=True,
                          errors="replace", timeout=60)


def make_all():
    """Every run of the packaging command, in the order they must happen."""
    env = {PASSWORD_VARIABLE: password}
    empty = os.path.join(options.work, "refused-build")
    for case, pfx in (("no-code-signing", "server.pfx"), ("expired", "expired.pfx"),
                      ("wrong-password", "codesign.pfx")):
        shutil.rmtree(empty, ignore_errors=True)
        case_env = {PASSWORD_VARIABLE: "not-the-password"} if case == "wrong-password" else env
        results[case] = package(case, empty, *good_options(**{
            "--sign-pkcs12": certificate(pfx)}), env=case_env)
    # Fails while signing marbleVault.exe, after the folder was assembled.
    results["timestamp-unreachable"] = package(
        "timestamp-unreachable", options.build, *good_options(**{
            "--sign-timestamp-url": f"http://127.0.0.1:{run.free_port()}/",
            "--sign-tsa-certs": None, "--sign-tsa-key": None}), env=env)
    watch = CommandLineWatch(password)
    watch.start()
    try:
        results["signed"] = package("signed", options.build, *good_options(), env=env)
    finally:
        watch.stopping = True
        watch.join(10)
    results["watch"] = watch


class RefusedCertificates(unittest.TestCase):

    def check(self, case, reason):
        result = results[case]
        self.assertNotEqual(result["status"], 0)
        self.assertRegex(result["output"], reason)
        self.assertEqual(result["outputs"], [], "the command made outputs all the same")
        self.assertNotIn(password, result["output"])

    def test_without_code_signing_usage(self):
        self.check("no-code-signing", r"sign: the certificate .*marbleVault test server is not "
                   r"for code signing: it lacks the extended key usage Code Signing")

    def test_expired(self):
        self.check("expired", r"sign: the certificate .*marbleVault test expired expired on "
                   r"Jan  1 00:00:00 2021 GMT")

    def test_wrong_password(self):
        self.check("wrong-password", r"sign: cannot open .*codesign\.pfx: wrong password")
        self.assertNotIn("not-the-password", results["wrong-password"]["output"])


class FailedTimestamp(unittest.TestCase):

    def test_fails_and_leaves_nothing_half_signed(self):
        result = results["timestamp-unreachable"]
        self.assertNotEqual(result["status"], 0)
        self.assertRegex(result["output"], r"sign: signing .*marbleVault\.exe failed: (?s:.*)"
                         r"Connection refused")
        self.assertEqual(result["outputs"], [], "a folder, .zip or package was left behind")
        self.assertEqual(result["scratch"], [], "temporary files were left behind")


class SignedOutputs(unittest.TestCase):

    @classmethod
    def setUpClass(cls):
        cls.result = results["signed"]
        version = run.cache_value("CMAKE_PROJECT_VERSION")
        cls.folder = os.path.join(options.build, f"marbleVault-{version}-win32")
        cls.exe = os.path.join(cls.folder, "marbleVault.exe")
        cls.zip = cls.folder + ".zip"
        cls.msi = cls.folder + ".msi"

    def test_command_signed_and_verified_both(self):
        self.assertEqual(self.result["status"], 0, self.result["output"][-2000:])
        for path in (self.exe, self.msi):
            self.assertIn(f"Signed and verified: {path} (", self.result["output"])
        self.assertEqual(self.result["output"].count(", timestamped)"), 2)
        self.assertNotIn("unsigned", self.result["output"])
        self.assertNotIn("WARNING: no --timestamp-url", self.result["output"])
        self.assertEqual(self.result["scratch"], [])

    def test_both_verify_against_the_ca_with_timestamp(self):
        for path in (self.exe, self.msi):
            with self.subTest(path=path):
                done = verify(path)
                self.assertEqual(done.returncode, 0, done.stdout + done.stderr)
                self.assertRegex(done.stdout, r"Message digest algorithm\s*: SHA256")
                self.assertNotIn("MsiDigitalSignatureEx stream doesn't exist", done.stdout)
                for line in ("Text description: marbleVault",
                             f"URL description: {URL}", "Timestamp Server Signature "
                             "verification: ok", "Signature verification: ok"):
                    self.assertIn(line, done.stdout)
                self.assertRegex(done.stdout, r"Subject: .*CN ?= ?marbleVault test codesign")

    def test_not_against_another_ca(self):
        other = os.path.join(options.work, "other-ca")
        subprocess.run(["bash", os.path.join(HERE, "make-test-certificates"), other],
                       check=True, timeout=120)
        done = subprocess.run(["osslsigncode", "verify", "-in", self.exe, "-CAfile",
                               os.path.join(other, "ca.pem"), "-TSA-CAfile",
                               certificate("ca.pem")], capture_output=True, timeout=60)
        self.assertNotEqual(done.returncode, 0)

    def test_changed_byte_fails_verification(self):
        for path in (self.exe, self.msi):
            with self.subTest(path=path):
                changed = os.path.join(options.work, "changed-" + os.path.basename(path))
                shutil.copy(path, changed)
                with open(changed, "r+b") as file:
                    # The middle of the file: program code, or the package's cabinet.
                    file.seek(os.path.getsize(changed) // 2)
                    byte = file.read(1)
                    file.seek(-1, os.SEEK_CUR)
                    file.write(bytes([byte[0] ^ 0x01]))
                done = verify(changed)
                self.assertNotEqual(done.returncode, 0, done.stdout)

    def test_signed_exe_is_in_the_zip_and_the_package(self):
        with zipfile.ZipFile(self.zip) as archive:
            zipped = archive.read(f"{os.path.basename(self.folder)}/marbleVault.exe")
        with open(self.exe, "rb") as file:
            self.assertEqual(zipped, file.read())
        # check-msi unpacks the package's cabinet and compares each file with the folder's.
        done = subprocess.run([sys.executable, os.path.join(WINDOWS, "check-msi"), self.msi,
                               self.folder, "--version", run.cache_value("CMAKE_PROJECT_VERSION")],
                              capture_output=True, text=True, timeout=120)
        self.assertEqual(done.returncode, 0, done.stdout)
        self.assertIn("ok   marbleVault.exe: packed byte for byte as in the folder", done.stdout)

    def test_password_never_on_a_command_line_nor_in_the_output(self):
        watch = results["watch"]
        self.assertGreater(watch.looks, 10, "the command lines were hardly watched")
        self.assertEqual(watch.seen, [])
        for name, result in results.items():
            if isinstance(result, dict):
                self.assertNotIn(password, result["output"], name)


class PemChainAndKey(unittest.TestCase):
    """The certificate as a PEM chain and an encrypted PEM key, the password from a file."""

    def test_signs_and_verifies(self):
        exe = os.path.join(options.work, "pem", "marbleVault.exe")
        os.makedirs(os.path.dirname(exe), exist_ok=True)
        version = run.cache_value("CMAKE_PROJECT_VERSION")
        shutil.copy(os.path.join(options.build, f"marbleVault-{version}-win32", "marbleVault.exe"),
                    exe)
        # The copy is signed already; osslsigncode replaces the signature.
        done = subprocess.run(["bash", os.path.join(WINDOWS, "sign"), "--certs",
                               certificate("codesign-chain.pem"), "--key",
                               certificate("codesign.key"), "--password-file",
                               certificate("password.txt"), "--tsa-certs",
                               certificate("tsa.pem"), "--tsa-key", certificate("tsa.key"),
                               exe], capture_output=True, text=True, timeout=120)
        self.assertEqual(done.returncode, 0, done.stderr)
        self.assertEqual(verify(exe).returncode, 0)

    def test_no_timestamp_warns(self):
        exe = os.path.join(options.work, "pem", "no-timestamp.exe")
        os.makedirs(os.path.dirname(exe), exist_ok=True)
        shutil.copy(os.path.join(options.programs, "client.exe"), exe)
        done = subprocess.run(["bash", os.path.join(WINDOWS, "sign"), "--certs",
                               certificate("codesign-chain.pem"), "--key",
                               certificate("codesign.key"), "--password-file",
                               certificate("password.txt"), exe], capture_output=True, text=True,
                              timeout=120)
        self.assertEqual(done.returncode, 0, done.stderr)
        self.assertIn("WARNING: no --timestamp-url given", done.stderr)

    def test_key_of_another_certificate_is_refused(self):
        done = subprocess.run(["bash", os.path.join(WINDOWS, "sign"), "--certs",
                               certificate("codesign-chain.pem"), "--key", certificate("tsa.key"),
                               "--check"], capture_output=True, text=True, timeout=60)
        self.assertNotEqual(done.returncode, 0)
        self.assertRegex(done.stderr, r"sign: the key does not belong to the certificate "
                         r".*marbleVault test codesign")

    def test_password_on_the_command_line_is_refused(self):
        done = subprocess.run(["bash", os.path.join(WINDOWS, "sign"), "--pkcs12",
                               certificate("codesign.pfx"), "--password", "x", "--check"],
                              capture_output=True, text=True, timeout=60)
        self.assertNotEqual(done.returncode, 0)
        self.assertIn("--password is not accepted", done.stderr)


class SignedHappyPath(run.HappyPath):
    """run.py's happy run by the signed marbleVault.exe of the signed folder."""

    @classmethod
    def setUpClass(cls):
        version = run.cache_value("CMAKE_PROJECT_VERSION")
        saved = run.options.folder, run.options.work
        run.options.folder = os.path.join(options.build, f"marbleVault-{version}-win32")
        run.options.work = os.path.join(options.work, "signed-run")
        try:
            super().setUpClass()
        finally:
            run.options.folder, run.options.work = saved


class SignedPackageUnderWine(unittest.TestCase):

    def test_installs_and_removes(self):
        version = run.cache_value("CMAKE_PROJECT_VERSION")
        folder = os.path.join(options.build, f"marbleVault-{version}-win32")
        prefix = packaging.Prefix("signed-package")
        try:
            self.assertEqual(prefix.msiexec("/i", folder + ".msi"), 0)
            installed = prefix.program_folder()
            self.assertEqual(packaging.folder_files(installed), packaging.folder_files(folder))
            self.assertTrue(filecmp.cmp(os.path.join(installed, "marbleVault.exe"),
                                        os.path.join(folder, "marbleVault.exe"), shallow=False))
            self.assertEqual(len(prefix.shortcuts()), 1)
            self.assertEqual(len(prefix.products()), 1)
            self.assertEqual(prefix.msiexec("/x", folder + ".msi"), 0)
            self.assertFalse(os.path.exists(installed))
            self.assertEqual(prefix.shortcuts(), [])
            self.assertEqual(prefix.products(), [])
        finally:
            prefix.remove()


def main():
    global options, certificates, password, settings
    parser = argparse.ArgumentParser()
    for name in ("build", "key", "programs", "work"):
        parser.add_argument("--" + name, required=True)
    parser.add_argument("tests", nargs="*", help="test names (default: all)")
    arguments = sys.argv[1:]
    if "--" in arguments:
        settings = arguments[arguments.index("--") + 1:]
        arguments = arguments[:arguments.index("--")]
    options = parser.parse_args(arguments)
    for name in ("build", "key", "programs", "work"):
        setattr(options, name, os.path.abspath(getattr(options, name)))
    shutil.rmtree(options.work, ignore_errors=True)
    os.makedirs(options.work)
    certificates = os.path.join(options.work, "certificates")
    subprocess.run(["bash", os.path.join(HERE, "make-test-certificates"), certificates],
                   check=True, timeout=120)
    with open(certificate("password.txt"), encoding="utf-8") as file:
        password = file.read().strip()
    cache = os.path.join(options.build, "CMakeCache.txt")
    run.options = argparse.Namespace(folder=None, cache=cache, key=options.key,
                                     programs=options.programs, work=options.work, driver=None,
                                     linux_launcher=None)
    packaging.options = options

    started = time.monotonic()
    make_all()
    run.say(f"Packaging command run {len(results) - 1} times in "
            f"{time.monotonic() - started:.0f} s")
    return run.run_tests(sys.modules[__name__], options.tests, packaging.make_template)


if __name__ == "__main__":
    sys.exit(main())
