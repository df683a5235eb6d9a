#!/usr/bin/env python3
"""Authenticode signing by the packaging command, with throw-away keys, and the signed files
under Wine.

    python3 signing.py --build <build folder of tools/windows/package> \
        --key <minisign secret key> --programs <folder with fix.exe and client.exe> \
        --work <scratch folder> --linux-launcher <the Linux marbleVault built alike> \
        --rebuilt <an unsigned build folder of the package with the same settings> \
        [test names] -- <the -D settings of the package>

make-test-certificates makes a CA, a code-signing certificate, a timestamping certificate for
osslsigncode's built-in timestamping (no network), one without the code-signing usage and an
expired one, into <work>/certificates; make-test-token a SoftHSM2 token whose key pair is made
inside it, with a certificate from the same CA, into <work>/token. tools/windows/package is then
run on the build folder with the -D settings given after "--": with certificates and token
settings it must refuse, with a timestamp service that cannot be reached (which must leave no
output), and with the good certificate, its password in an environment variable, then with the
token, its PIN in an environment variable, while every command line on the machine is watched for
the password and the PIN. Every program, DLL and package is signed and verified. The outputs of
the certificate's run are kept in <work>/file-key; the token's stay in the build folder. The
signed marbleVault.exe of each does run.py's happy run; each signed package installs and removes
under Wine. tools/windows/verify-release finds each signed release identical to the unsigned
rebuild with its signatures set on, and names a byte changed or a DLL added after signing, and a
link into the rebuild (a file, a folder, the release itself) as a link. Run after the unsigned
tests: it replaces the build folder's outputs with signed ones.

Python 3 standard library. Ends with the line "N passed, N failed".
"""

import argparse
import filecmp
import glob
import os
import re
import shutil
import struct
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
PIN_VARIABLE = "MARBLEVAULT_TEST_SIGN_PIN"

options = None
settings = []  # the package's -D settings
certificates = None
token = None
password = None
pin = None
results = {}


def certificate(name):
    return os.path.join(certificates, name)


def token_file(name):
    return os.path.join(token, name)


def token_setting(name):
    with open(token_file(name), encoding="utf-8") as file:
        return file.read().strip()


def spy_module():
    """OpenSC's PKCS#11 module that passes every call on to the module named by PKCS11SPY and
    logs it (to PKCS11SPY_OUTPUT)."""
    return glob.glob("/usr/lib/*/pkcs11-spy.so")[0]


def outputs_of(build):
    return sorted(entry for entry in os.listdir(build) if entry.startswith("marbleVault-")
                  and not entry.endswith(".wxs")) if os.path.isdir(build) else []


def windows_files(folder):
    """Every program and DLL of a folder, by its path relative to it."""
    return sorted(path for path in packaging.folder_files(folder)
                  if path.lower().endswith((".exe", ".dll")))


class CommandLineWatch(threading.Thread):
    """Reads every process's command line, again and again, until stopped, and keeps those that
    contain one of the texts."""

    def __init__(self, *texts):
        super().__init__(daemon=True)
        self.texts = [text.encode() for text in texts]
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
                if any(text in command for text in self.texts):
                    self.seen.append(command.replace(b"\0", b" ").decode(errors="replace"))
            self.looks += 1
            time.sleep(0.01)


def package(name, build, *sign_options, env=None):
    """Runs the packaging command; its output and exit status, and what it left in build."""
    scratch = os.path.join(options.work, name + "-tmp")
    shutil.rmtree(scratch, ignore_errors=True)
    os.makedirs(scratch)
    environment = dict(os.environ, TMPDIR=scratch, SOFTHSM2_CONF=token_file("softhsm2.conf"),
                       **(env or {}))
    done = subprocess.run(["bash", os.path.join(WINDOWS, "package"), "--build", build,
                           *sign_options, *settings], env=environment, capture_output=True,
                          text=True, errors="replace", timeout=PACKAGE_BOUND,
                          stdin=subprocess.DEVNULL, preexec_fn=private_umask)
    with open(os.path.join(options.work, name + ".log"), "w", encoding="utf-8") as log:
        log.write(done.stdout + done.stderr)
    return dict(status=done.returncode, output=done.stdout + done.stderr,
                outputs=outputs_of(build), scratch=os.listdir(scratch))


def private_umask():
    """The umask of a signing machine kept private (077): the outputs must be readable all the
    same."""
    os.umask(0o077)


def mode(path):
    return oct(os.stat(path).st_mode & 0o7777)


def sign_options(key, changes):
    chosen = dict(key, **{"--sign-url": URL, "--sign-ca": certificate("ca.pem"),
                          "--sign-tsa-ca": certificate("ca.pem"),
                          "--sign-tsa-certs": certificate("tsa.pem"),
                          "--sign-tsa-key": certificate("tsa.key")})
    chosen.update(changes)
    return [word for option, value in chosen.items() if value is not None
            for word in (option, value)]


def good_options(**changes):
    return sign_options({"--sign-pkcs12": certificate("codesign.pfx"),
                         "--sign-password-env": PASSWORD_VARIABLE}, changes)


def token_options(**changes):
    return sign_options({"--sign-certs": token_file("codesign-chain.pem"),
                         "--sign-pkcs11-module": token_setting("module.txt"),
                         "--sign-pkcs11-key": token_setting("uri.txt"),
                         "--sign-pin-env": PIN_VARIABLE}, changes)


# The token's refusals: (case, option changes, PIN, what the command says). A value ending in
# .pem names a file among the throw-away certificates.
TOKEN_REFUSALS = [
    ("wrong-pin", {}, "0000-not-the-pin",
     r"sign: wrong PIN for the token of pkcs11:token=marbleVault%20test%20token;"
     r"object=codesign;type=private \(PIN incorrect\)\. It was tried once and not again"),
    ("no-such-object", {"--sign-pkcs11-key": "pkcs11:token=marbleVault%20test%20token;"
                                             "object=no-such-key;type=private"}, None,
     r"sign: the token holds no private key pkcs11:.*object=no-such-key"),
    ("no-such-token", {"--sign-pkcs11-key": "pkcs11:token=unplugged;object=codesign"}, None,
     r"sign: no token matches pkcs11:token=unplugged;object=codesign: is it plugged in\?"),
    ("certificate-of-another-key", {"--sign-certs": "codesign-chain.pem"}, None,
     r"sign: the key pkcs11:.*object=codesign;type=private on the token does not belong to "
     r"the certificate .*marbleVault test codesign"),
    ("no-such-module", {"--sign-pkcs11-module": "/usr/lib/no-such-vendor/pkcs11.so"}, None,
     r"sign: the PKCS#11 module /usr/lib/no-such-vendor/pkcs11\.so does not exist"),
    ("not-a-module", {"--sign-pkcs11-module": "ca.pem"}, None,
     r"sign: the PKCS#11 module .*/ca\.pem does not load: .*ca\.pem: "),
    ("pin-in-the-uri", {"--sign-pkcs11-key": "pkcs11:token=marbleVault%20test%20token;"
                                             "object=codesign?pin-value=1234"}, None,
     r"sign: the PIN goes in --pin-file or --pin-env, not into the URI"),
]


def signer_subject(name):
    """The signer's subject as osslsigncode verify shows it, by its common name."""
    return rf"(?m)Signer #0:\s*Subject: \S*CN ?= ?{re.escape(name)}(/|,|$)"


def verify(path, ca="ca.pem"):
    return subprocess.run(["osslsigncode", "verify", "-in", path, "-CAfile", certificate(ca),
                           "-TSA-CAfile", certificate(ca)], capture_output=True, text=True,
                          errors="replace", timeout=60)


def other_ca():
    """Throw-away certificates of another CA, made once."""
    other = os.path.join(options.work, "other-ca")
    if not os.path.exists(os.path.join(other, "ca.pem")):
        subprocess.run(["bash", os.path.join(HERE, "make-test-certificates"), other],
                       check=True, timeout=120)
    return other


def make_all():
    """Every run of the packaging command, in the order they must happen."""
    env = {PASSWORD_VARIABLE: password, PIN_VARIABLE: pin}
    empty = os.path.join(options.work, "refused-build")
    for case, pfx, changes in (("no-code-signing", "server.pfx", {}),
                               ("expired", "expired.pfx", {}),
                               ("wrong-password", "codesign.pfx", {}),
                               ("without-its-root", "codesign-noroot.pfx", {"--sign-ca": None})):
        shutil.rmtree(empty, ignore_errors=True)
        case_env = {PASSWORD_VARIABLE: "not-the-password"} if case == "wrong-password" else env
        results[case] = package(case, empty, *good_options(**{
            "--sign-pkcs12": certificate(pfx), **changes}), env=case_env)
    for case, changes, case_pin, _ in TOKEN_REFUSALS:
        shutil.rmtree(empty, ignore_errors=True)
        changes = {option: certificate(value) if value.endswith(".pem") else value
                   for option, value in changes.items()}
        case_env = dict(env)
        if case_pin:
            case_env[PIN_VARIABLE] = case_pin
        if case == "wrong-pin":
            # Through the spy, which logs every call the command makes to the token.
            changes["--sign-pkcs11-module"] = spy_module()
            case_env.update(PKCS11SPY=token_setting("module.txt"),
                            PKCS11SPY_OUTPUT=os.path.join(options.work, "wrong-pin-spy.log"))
        results[case] = package(case, empty, *token_options(**changes), env=case_env)
    # Fails while signing the first program, after the folder was assembled.
    results["timestamp-unreachable"] = package(
        "timestamp-unreachable", options.build, *good_options(**{
            "--sign-timestamp-url": f"http://127.0.0.1:{run.free_port()}/",
            "--sign-tsa-certs": None, "--sign-tsa-key": None}), env=env)
    watch = CommandLineWatch(password, pin)
    watch.start()
    try:
        results["signed"] = package("signed", options.build, *good_options(), env=env)
        # The certificate's outputs move aside; the token's take their place.
        shutil.rmtree(file_key_folder(), ignore_errors=True)
        os.makedirs(file_key_folder())
        for entry in outputs_of(options.build):
            shutil.move(os.path.join(options.build, entry), file_key_folder())
        results["token-signed"] = package("token-signed", options.build, *token_options(),
                                          env=env)
    finally:
        watch.stopping = True
        watch.join(10)
    results["watch"] = watch


def file_key_folder():
    return os.path.join(options.work, "file-key")


def signed_folder(build):
    return os.path.join(build, f"marbleVault-{run.cache_value('CMAKE_PROJECT_VERSION')}-win32")


def verify_release(*releases):
    """tools/windows/verify-release against the unsigned rebuild that ci made elsewhere and
    later for its own comparison: its exit status and output."""
    done = subprocess.run(["bash", os.path.join(WINDOWS, "verify-release"), "--rebuilt",
                           options.rebuilt, *releases], capture_output=True, text=True,
                          timeout=300)
    return done.returncode, done.stdout + done.stderr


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

    def test_without_its_root(self):
        # Refused before the build, not by the first signature after it.
        self.check("without-its-root", r"sign: the certificate .*marbleVault test codesign does "
                   r"not lead to a root that can be trusted: unable to get local issuer "
                   r"certificate\. Put its CA certificates into .*codesign-noroot\.pfx, or give "
                   r"them in PEM with --ca FILE")
        self.assertNotIn("cmake", results["without-its-root"]["output"].lower())


class FailedTimestamp(unittest.TestCase):

    def test_fails_and_leaves_nothing_half_signed(self):
        result = results["timestamp-unreachable"]
        self.assertNotEqual(result["status"], 0)
        self.assertRegex(result["output"], r"sign: signing .*/marbleVault-[^/]*-win32/\S+ "
                         r"failed: (?s:.*)Connection refused")
        self.assertEqual(result["outputs"], [], "a folder, .zip or package was left behind")
        self.assertEqual(result["scratch"], [], "temporary files were left behind")


class TokenRefusals(unittest.TestCase):
    """Each token setting that cannot sign stops the command with its reason before anything
    is built."""

    def test_refused_before_anything_is_built(self):
        for case, _, case_pin, reason in TOKEN_REFUSALS:
            with self.subTest(case):
                result = results[case]
                self.assertNotEqual(result["status"], 0)
                self.assertRegex(result["output"], reason)
                self.assertEqual(result["outputs"], [], "the command made outputs all the same")
                self.assertNotIn(case_pin or pin, result["output"])

    def test_wrong_pin_is_tried_once(self):
        with open(os.path.join(options.work, "wrong-pin-spy.log"), encoding="utf-8",
                  errors="replace") as file:
            calls = re.findall(r"^\d+: (C_\w+)", file.read(), re.M)
        self.assertEqual(calls.count("C_Login"), 1, calls)
        self.assertNotIn("C_Sign", calls)


class SignedOutputs(unittest.TestCase):
    """What the packaging command signed with the certificate and its key file: every program
    and DLL of the folder, and the package."""

    case = "signed"
    signer = "marbleVault test codesign"

    @classmethod
    def outputs(cls):
        """The build folder the outputs are in now."""
        return file_key_folder()

    @classmethod
    def setUpClass(cls):
        cls.result = results[cls.case]
        cls.folder = signed_folder(cls.outputs())
        cls.exe = os.path.join(cls.folder, "marbleVault.exe")
        cls.zip = cls.folder + ".zip"
        cls.msi = cls.folder + ".msi"
        cls.programs = windows_files(cls.folder)

    def test_command_signed_and_verified_every_program_dll_and_the_package(self):
        self.assertEqual(self.result["status"], 0, self.result["output"][-2000:])
        # The command ran in the build folder.
        built = signed_folder(options.build)
        expected = [os.path.join(built, path) for path in self.programs] + [built + ".msi"]
        self.assertEqual(sorted(re.findall(r"^Signed and verified: (.*) \(.*, timestamped\)$",
                                           self.result["output"], re.M)), sorted(expected))
        self.assertTrue({"marbleVault.exe", "Qt5Core.dll", "libsodium-23.dll", "libstdc++-6.dll",
                         "platforms/qwindows.dll", "styles/qwindowsvistastyle.dll"}
                        <= set(self.programs), self.programs)
        self.assertNotIn("unsigned", self.result["output"])
        self.assertNotIn("WARNING: no timestamp service", self.result["output"])
        self.assertEqual(self.result["scratch"], [])

    def test_modes_are_those_of_unsigned_outputs(self):
        # Made under umask 077: the package and the .zip 0644, the folder and its files 0755.
        self.assertEqual((mode(self.msi), mode(self.zip)), ("0o644", "0o644"))
        self.assertEqual({path: mode(os.path.join(self.folder, path)) for path in self.programs},
                         {path: "0o755" for path in self.programs})
        self.assertEqual(mode(self.folder), "0o755")

    def test_all_verify_against_the_ca_with_timestamp(self):
        for path in [os.path.join(self.folder, path) for path in self.programs] + [self.msi]:
            with self.subTest(path=path):
                done = verify(path)
                self.assertEqual(done.returncode, 0, done.stdout + done.stderr)
                self.assertRegex(done.stdout, r"Message digest algorithm\s*: SHA256")
                self.assertNotIn("MsiDigitalSignatureEx stream doesn't exist", done.stdout)
                for line in ("Text description: marbleVault",
                             f"URL description: {URL}", "Timestamp Server Signature "
                             "verification: ok", "Signature verification: ok"):
                    self.assertIn(line, done.stdout)
                self.assertRegex(done.stdout, signer_subject(self.signer))

    def test_not_against_another_ca(self):
        other = other_ca()
        done = subprocess.run(["osslsigncode", "verify", "-in", self.exe, "-CAfile",
                               os.path.join(other, "ca.pem"), "-TSA-CAfile",
                               certificate("ca.pem")], capture_output=True, timeout=60)
        self.assertNotEqual(done.returncode, 0)

    def test_changed_byte_fails_verification(self):
        for path in (self.exe, os.path.join(self.folder, "Qt5Core.dll"), self.msi):
            with self.subTest(path=path):
                changed = os.path.join(options.work, f"changed-{self.case}-"
                                       + os.path.basename(path))
                shutil.copy(path, changed)
                with open(changed, "r+b") as file:
                    # The middle of the file: program code, or the package's cabinet.
                    file.seek(os.path.getsize(changed) // 2)
                    byte = file.read(1)
                    file.seek(-1, os.SEEK_CUR)
                    file.write(bytes([byte[0] ^ 0x01]))
                done = verify(changed)
                self.assertNotEqual(done.returncode, 0, done.stdout)

    def test_signed_files_are_in_the_zip_and_the_package(self):
        name = os.path.basename(self.folder)
        with zipfile.ZipFile(self.zip) as archive:
            for path in self.programs:
                with open(os.path.join(self.folder, path), "rb") as file:
                    self.assertEqual(archive.read(f"{name}/{path}"), file.read(), path)
        # check-msi unpacks the package's cabinet and compares each file with the folder's.
        done = subprocess.run([sys.executable, os.path.join(WINDOWS, "check-msi"), self.msi,
                               self.folder, "--version", run.cache_value("CMAKE_PROJECT_VERSION")],
                              capture_output=True, text=True, timeout=120)
        self.assertEqual(done.returncode, 0, done.stdout)
        for path in self.programs:
            self.assertIn(f"ok   {path}: packed byte for byte as in the folder", done.stdout)


    def test_release_is_the_unsigned_rebuild_with_its_signatures(self):
        # The rebuild ci made elsewhere, later and unsigned, for its own comparison.
        status, output = verify_release(self.folder, self.zip, self.msi)
        self.assertEqual(status, 0, output)
        count = len(self.programs)
        self.assertEqual(output.count(f"{count} programs and DLLs of the release carry an "
                                      "Authenticode signature"), 3, output)
        for path in self.programs:
            self.assertEqual(output.count(f"same       {path}\n"), 3, path)
        for path in (self.zip, self.msi):
            self.assertIn(f"same       {os.path.basename(path)}\n", output)
        self.assertRegex(output, r"The release is identical, byte for byte, to the rebuild")


class TokenSignedOutputs(SignedOutputs):
    """The same, signed with the key on the token: the key pair made in it, the certificate
    issued to a request the token signed."""

    case = "token-signed"
    signer = "marbleVault test token"

    @classmethod
    def outputs(cls):
        return options.build


class ChangedRelease(unittest.TestCase):
    """verify-release against the certificate's signed outputs, changed after signing."""

    def test_changed_or_added_file_is_named(self):
        """A byte changed after signing; the same, signed again with the certificate (by whoever
        holds the key); a DLL put beside the program (which Windows would load first), signed
        too: each is named, a changed byte by its offset."""
        signed = signed_folder(file_key_folder())
        for case in ("changed", "changed and signed again", "added"):
            with self.subTest(case):
                folder = os.path.join(options.work, case.replace(" ", "-"),
                                      os.path.basename(signed))
                shutil.rmtree(os.path.dirname(folder), ignore_errors=True)
                shutil.copytree(signed, folder)
                if case.startswith("changed"):
                    path = os.path.join(folder, "Qt5Core.dll")
                    offset = os.path.getsize(path) // 2
                    with open(path, "r+b") as file:
                        file.seek(offset)
                        byte = file.read(1)
                        file.seek(offset)
                        file.write(bytes([byte[0] ^ 0x01]))
                    expected = f"offset {offset} (0x{offset:x})\n"
                    if case == "changed":
                        expected = "DIFFERENT  Qt5Core.dll: first at " + expected
                    else:
                        done = subprocess.run(
                            ["bash", os.path.join(WINDOWS, "sign"), "--certs",
                             certificate("codesign-chain.pem"), "--key",
                             certificate("codesign.key"), "--password-file",
                             certificate("password.txt"), "--tsa-certs", certificate("tsa.pem"),
                             "--tsa-key", certificate("tsa.key"), path],
                            capture_output=True, text=True, timeout=120)
                        self.assertEqual(done.returncode, 0, done.stderr)
                        # The new signature's PE checksum follows the changed byte.
                        with open(path, "rb") as file:
                            checksum = struct.unpack("<I", file.read(0x40)[0x3C:])[0] + 88
                        expected = (f"DIFFERENT  Qt5Core.dll: first at offset {checksum} "
                                    f"(0x{checksum:x}), the PE header's checksum, then at "
                                    + expected)
                else:
                    shutil.copy(os.path.join(folder, "libsodium-23.dll"),
                                os.path.join(folder, "version.dll"))
                    expected = "MISSING    version.dll: only in the release\n"
                status, output = verify_release(folder)
                self.assertEqual(status, 1, output)
                self.assertIn(expected, output)
                self.assertIn("1 of ", output)
                self.assertIn("The release is NOT what this commit builds", output)
                self.assertIn("Its marbleVault.exe carries the rebuild's build-time settings.",
                              output)

    def test_other_settings_are_named(self):
        """A release built for another storage (its id changed in marbleVault.exe): the verdict
        names the setting, the rebuild's value and the release's."""
        signed = signed_folder(file_key_folder())
        folder = os.path.join(options.work, "other-storage", os.path.basename(signed))
        shutil.rmtree(os.path.dirname(folder), ignore_errors=True)
        shutil.copytree(signed, folder)
        ours = run.cache_value("STORAGE_ID")
        other = "0123abcd-0123-4567-89ab-0123456789az"
        path = os.path.join(folder, "marbleVault.exe")
        with open(path, "rb") as file:
            data = file.read()
        self.assertEqual(data.count(ours.encode("utf-16-le")), 1)
        with open(path, "wb") as file:
            file.write(data.replace(ours.encode("utf-16-le"), other.encode("utf-16-le")))
        status, output = verify_release(folder)
        self.assertEqual(status, 1, output)
        self.assertIn("DIFFERENT  marbleVault.exe", output)
        self.assertIn("Its marbleVault.exe was built with other settings than the rebuild", output)
        self.assertIn(f"  STORAGE_ID: the rebuild's is {ours!r}; the release carries {other}\n",
                      output)
        self.assertNotIn("INFO_SERVER_HOST:", output)


    def test_link_into_the_rebuild_is_named(self):
        """The release's files, one of its folders, or the release itself, links into the
        auditor's own rebuild: each link is named, never read through."""
        signed = signed_folder(file_key_folder())
        rebuilt = signed_folder(options.rebuilt)
        name = os.path.basename(signed)
        for case, linked in (("file", "Qt5Core.dll"), ("folder", "platforms"), ("release", "")):
            with self.subTest(case):
                work = os.path.join(options.work, f"linked-{case}")
                shutil.rmtree(work, ignore_errors=True)
                os.makedirs(work)
                folder = os.path.join(work, name)
                if linked:
                    shutil.copytree(signed, folder)
                    shutil.rmtree(os.path.join(folder, linked), ignore_errors=True)
                    if os.path.lexists(os.path.join(folder, linked)):
                        os.remove(os.path.join(folder, linked))
                    os.symlink(os.path.join(rebuilt, linked), os.path.join(folder, linked))
                else:
                    os.symlink(rebuilt, folder)
                status, output = verify_release(folder)
                self.assertEqual(status, 1, output)
                self.assertIn(f"LINK       {linked or name}: a symbolic link", output)
                self.assertIn("The release is NOT what this commit builds", output)


class SecretsKeptOff(unittest.TestCase):

    def test_password_and_pin_never_on_a_command_line_nor_in_the_output(self):
        watch = results["watch"]
        self.assertGreater(watch.looks, 10, "the command lines were hardly watched")
        self.assertEqual(watch.seen, [])
        for name, result in results.items():
            if isinstance(result, dict):
                for secret in (password, pin):
                    self.assertNotIn(secret, result["output"], name)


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
        # It names the options that give one, as package and module take it and as sign does.
        self.assertIn("WARNING: no timestamp service given (--sign-timestamp-url URL", done.stderr)
        self.assertIn("--timestamp-url URL here", done.stderr)

    def test_key_of_another_certificate_is_refused(self):
        done = subprocess.run(["bash", os.path.join(WINDOWS, "sign"), "--certs",
                               certificate("codesign-chain.pem"), "--key", certificate("tsa.key"),
                               "--check"], capture_output=True, text=True, timeout=60)
        self.assertNotEqual(done.returncode, 0)
        self.assertRegex(done.stderr, r"sign: the key does not belong to the certificate "
                         r".*marbleVault test codesign")

    def test_password_or_pin_on_the_command_line_is_refused(self):
        for option in ("--password", "--pin"):
            with self.subTest(option):
                done = subprocess.run(["bash", os.path.join(WINDOWS, "sign"), "--pkcs12",
                                       certificate("codesign.pfx"), option, "x", "--check"],
                                      capture_output=True, text=True, timeout=60)
                self.assertNotEqual(done.returncode, 0)
                self.assertIn(f"{option} is not accepted", done.stderr)


def readme_certificates(folder):
    """Runs, in folder and with HOME there, the top README's commands that make a certificate of
    one's own: the password file, the self-signed one for trying and the school's small CA."""
    with open(os.path.join(run.TOP, "README.md"), encoding="utf-8") as file:
        readme = file.read()
    section = readme[readme.index("### Making a certificate of your own"):]
    section = section[:section.index("\n### ", 1)]
    blocks = re.findall(r"^```sh\n(.*?)^```", section, re.M | re.S)
    shutil.rmtree(folder, ignore_errors=True)
    os.makedirs(folder)
    for block in blocks:
        subprocess.run(["bash", "-e", "-c", block], cwd=folder, check=True, timeout=120,
                       env=dict(os.environ, HOME=folder), capture_output=True)
    return len(blocks)


class CertificateShapes(unittest.TestCase):
    """The certificates a school has, signed with alone (no --ca unless the case says so): each
    checked before anything is signed, and a signature that verifies against its root."""

    # (case, .pfx, password file, options, root to verify against or what the refusal says). A
    # name with a folder is in the README's folder.
    SHAPES = [
        ("trial, self-signed (README)", "readme/trial-codesign.pfx",
         "readme/marbleVault-sign.pass", [], "readme/trial-codesign.pem"),
        ("the school's small CA, root in the .pfx (README)", "readme/school-codesign.pfx",
         "readme/marbleVault-sign.pass", [], "readme/school-root.pem"),
        ("a CA's, root in the .pfx", "codesign.pfx", "password.txt", [], "ca.pem"),
        ("a CA's, root given with --ca", "codesign-noroot.pfx", "password.txt",
         ["--ca", "ca.pem"], "ca.pem"),
        ("a CA's, root nowhere", "codesign-noroot.pfx", "password.txt", [],
         r"^sign: the certificate O=marbleVault tests,CN=marbleVault test codesign does not lead "
         r"to a root that can be trusted: unable to get local issuer certificate\."),
    ]

    @classmethod
    def setUpClass(cls):
        cls.blocks = readme_certificates(os.path.join(certificates, "readme"))

    def sign(self, name, *arguments):
        exe = os.path.join(options.work, "shapes", name + ".exe")
        os.makedirs(os.path.dirname(exe), exist_ok=True)
        shutil.copy(os.path.join(options.programs, "client.exe"), exe)
        done = subprocess.run(["bash", os.path.join(WINDOWS, "sign"), *arguments, exe],
                              capture_output=True, text=True, timeout=120)
        return done, exe

    def test_each_shape(self):
        self.assertEqual(self.blocks, 3)
        for case, pfx, password_file, extra, expected in self.SHAPES:
            with self.subTest(case):
                arguments = ["--pkcs12", certificate(pfx), "--password-file",
                             certificate(password_file),
                             *[certificate(word) if word.endswith(".pem") else word
                               for word in extra]]
                check = subprocess.run(["bash", os.path.join(WINDOWS, "sign"), *arguments,
                                        "--check"], capture_output=True, text=True, timeout=60)
                done, exe = self.sign(re.sub(r"\W+", "-", case), *arguments)
                if expected.endswith(".pem"):
                    self.assertEqual(check.returncode, 0, check.stderr)
                    self.assertIn("can sign", check.stdout)
                    self.assertEqual(done.returncode, 0, done.stderr)
                    verified = verify(exe, expected)
                    self.assertEqual(verified.returncode, 0, verified.stdout)
                else:
                    for refused in (check, done):
                        self.assertNotEqual(refused.returncode, 0)
                        self.assertRegex(refused.stderr, expected)
                    self.assertTrue(filecmp.cmp(exe, os.path.join(options.programs, "client.exe"),
                                                shallow=False))

    def test_the_verifiers_reason(self):
        # A timestamp from a service whose root nobody gave: the verifier's words, not the end of
        # its report (which shows the certificate's dates).
        other = other_ca()
        done, exe = self.sign("foreign-timestamp", "--pkcs12", certificate("codesign.pfx"),
                              "--password-file", certificate("password.txt"), "--tsa-certs",
                              os.path.join(other, "tsa.pem"), "--tsa-key",
                              os.path.join(other, "tsa.key"))
        self.assertNotEqual(done.returncode, 0)
        self.assertRegex(done.stderr, r"^sign: the signature of \S+foreign-timestamp\.exe carries "
                         r"no valid timestamp: unable to get local issuer certificate")


class TokenPinFile(unittest.TestCase):
    """The token's PIN from a file that ends in a line break, as editors leave it: the PIN is
    the line, not the line break."""

    def test_signs_and_verifies(self):
        exe = os.path.join(options.work, "pin-file", "client.exe")
        os.makedirs(os.path.dirname(exe), exist_ok=True)
        shutil.copy(os.path.join(options.programs, "client.exe"), exe)
        with open(token_file("pin.txt"), encoding="utf-8") as file:
            self.assertTrue(file.read().endswith("\n"))
        done = subprocess.run(["bash", os.path.join(WINDOWS, "sign"), "--certs",
                               token_file("codesign-chain.pem"), "--pkcs11-module",
                               token_setting("module.txt"), "--pkcs11-key",
                               token_setting("uri.txt"), "--pin-file", token_file("pin.txt"),
                               "--tsa-certs", certificate("tsa.pem"), "--tsa-key",
                               certificate("tsa.key"), "--ca", certificate("ca.pem"), exe],
                              capture_output=True, text=True, timeout=120,
                              env=dict(os.environ, SOFTHSM2_CONF=token_file("softhsm2.conf")))
        self.assertEqual(done.returncode, 0, done.stderr)
        verified = verify(exe)
        self.assertEqual(verified.returncode, 0, verified.stdout)
        self.assertRegex(verified.stdout, signer_subject("marbleVault test token"))



class TokenSignedModule(unittest.TestCase):
    """The error-fixing module's one command signs fix.exe through the token as well, before
    minisign signs the final bytes."""

    def test_signs_with_the_token_then_minisign(self):
        out = os.path.join(options.work, "token-module")
        shutil.rmtree(out, ignore_errors=True)
        done = subprocess.run(
            ["bash", os.path.join(WINDOWS, "module"), "--rules",
             os.path.join(run.TOP, "module/sample/dera.reg"), "--version", "2", "--out", out,
             "--minisign-key", options.key, "--settings", run.options.cache,
             "--storage-id", run.cache_value("STORAGE_ID"),
             "--sign-certs", token_file("codesign-chain.pem"),
             "--sign-pkcs11-module", token_setting("module.txt"), "--sign-pkcs11-key",
             token_setting("uri.txt"), "--sign-pin-env", PIN_VARIABLE, "--sign-tsa-certs",
             certificate("tsa.pem"), "--sign-tsa-key", certificate("tsa.key"), "--sign-ca",
             certificate("ca.pem"), "--sign-tsa-ca", certificate("ca.pem")],
            capture_output=True, text=True, errors="replace", timeout=300,
            stdin=subprocess.DEVNULL, preexec_fn=private_umask,
            env=dict(os.environ, SOFTHSM2_CONF=token_file("softhsm2.conf"),
                     **{PIN_VARIABLE: pin}))
        self.assertEqual(done.returncode, 0, done.stdout + done.stderr)
        self.assertNotIn(pin, done.stdout + done.stderr)
        exe = os.path.join(out, "fix.exe")
        # What goes to the file server, readable there whatever the umask here.
        self.assertEqual((mode(out), mode(exe), mode(exe + ".minisig")),
                         ("0o755", "0o644", "0o644"))
        verified = verify(exe)
        self.assertEqual(verified.returncode, 0, verified.stdout)
        self.assertRegex(verified.stdout, signer_subject("marbleVault test token"))
        public_key = next(setting.split("=", 1)[1] for setting in settings
                          if setting.startswith("-DMODULE_PUBLIC_KEY="))
        minisign = subprocess.run(["minisign", "-V", "-m", exe, "-P", public_key],
                                  capture_output=True, text=True, timeout=60)
        self.assertEqual(minisign.returncode, 0, minisign.stdout + minisign.stderr)


class SignedHappyPath(run.HappyPath):
    """run.py's happy run by the signed marbleVault.exe of the folder signed with the key file,
    its DLLs signed too."""

    @classmethod
    def outputs(cls):
        return file_key_folder()

    @classmethod
    def setUpClass(cls):
        saved = run.options.folder, run.options.work
        run.options.folder = signed_folder(cls.outputs())
        run.options.work = os.path.join(options.work, cls.__name__)
        try:
            super().setUpClass()
        finally:
            run.options.folder, run.options.work = saved


class TokenSignedHappyPath(SignedHappyPath):
    """The same by the folder signed with the token's key."""

    @classmethod
    def outputs(cls):
        return options.build


class SignedPackageUnderWine(unittest.TestCase):

    @classmethod
    def outputs(cls):
        return file_key_folder()

    def test_installs_and_removes(self):
        folder = signed_folder(self.outputs())
        prefix = packaging.Prefix(type(self).__name__)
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


class TokenSignedPackageUnderWine(SignedPackageUnderWine):

    @classmethod
    def outputs(cls):
        return options.build


def main():
    global options, certificates, token, password, pin, settings
    parser = argparse.ArgumentParser()
    for name in ("build", "key", "programs", "work", "linux-launcher", "rebuilt"):
        parser.add_argument("--" + name, required=True)
    parser.add_argument("tests", nargs="*", help="test names (default: all)")
    arguments = sys.argv[1:]
    if "--" in arguments:
        settings = arguments[arguments.index("--") + 1:]
        arguments = arguments[:arguments.index("--")]
    options = parser.parse_args(arguments)
    for name in ("build", "key", "programs", "work", "linux_launcher", "rebuilt"):
        setattr(options, name, os.path.abspath(getattr(options, name)))
    shutil.rmtree(options.work, ignore_errors=True)
    os.makedirs(options.work)
    certificates = os.path.join(options.work, "certificates")
    subprocess.run(["bash", os.path.join(HERE, "make-test-certificates"), certificates],
                   check=True, timeout=120)
    with open(certificate("password.txt"), encoding="utf-8") as file:
        password = file.read().strip()
    token = os.path.join(options.work, "token")
    subprocess.run(["bash", os.path.join(HERE, "make-test-token"), certificates, token],
                   check=True, timeout=120)
    pin = token_setting("pin.txt")
    cache = os.path.join(options.build, "CMakeCache.txt")
    run.options = argparse.Namespace(folder=None, cache=cache, key=options.key,
                                     programs=options.programs, work=options.work, driver=None,
                                     linux_launcher=options.linux_launcher)
    packaging.options = options

    started = time.monotonic()
    make_all()
    run.say(f"Packaging command run {len(results) - 1} times in "
            f"{time.monotonic() - started:.0f} s")
    return run.run_tests(sys.modules[__name__], options.tests, packaging.make_template)


if __name__ == "__main__":
    sys.exit(main())
