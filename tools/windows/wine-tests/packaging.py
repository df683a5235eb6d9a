#!/usr/bin/env python3
"""The Windows Installer package under Wine, end to end.

    python3 packaging.py --msi <build>/marbleVault-<version>-win32.msi \
        --folder <build>/marbleVault-<version>-win32 --cache <build>/CMakeCache.txt \
        --key <minisign secret key> --programs <folder with fix.exe and client.exe> \
        --work <scratch folder> --linux-launcher <the Linux marbleVault built alike> [test names]

The package that tools/windows/package made is installed with msiexec /qn into a fresh Wine
prefix (a copy of one made at the start, as run.py makes it); the installed marbleVault.exe does
the happy run of run.py (its HappyPath, by the installed program, its log compared with the Linux
launcher's); a package of a higher version, made here by tools/windows/msi from the same folder,
replaces it; the older package then refuses to install over it; msiexec /x removes the program
and its shortcut and leaves the users' module folders and logs alone. A package made from a
folder with a file missing fails check-msi.

Python 3 standard library. Ends with the line "N passed, N failed".
"""

import argparse
import filecmp
import os
import re
import shutil
import subprocess
import sys
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
WINDOWS = os.path.dirname(HERE)
sys.path.insert(0, HERE)
import run  # noqa: E402  (the launcher's Wine runner: its display, prefix and happy run)

PROGRAM_FOLDER = "drive_c/Program Files (x86)/marbleVault"
PROGRAM = "C:\\Program Files (x86)\\marbleVault\\marbleVault.exe"
# Where the shortcut belongs with ALLUSERS=1, as Windows resolves ProgramMenuFolder, and where
# Wine 8 puts it: its msi takes the installing user's Programs folder whatever ALLUSERS says.
COMMON_MENU = "drive_c/ProgramData/Microsoft/Windows/Start Menu/Programs"
USER_MENU = "drive_c/users/root/AppData/Roaming/Microsoft/Windows/Start Menu/Programs"
BUMPED_VERSION = "1.3.1"
MSIEXEC_BOUND = 180  # seconds for one msiexec run

options = None


def folder_files(folder):
    found = set()
    for root, _, names in os.walk(folder):
        for name in names:
            found.add(os.path.relpath(os.path.join(root, name), folder).replace(os.sep, "/"))
    return found


def make_package(folder, version, output):
    subprocess.run([sys.executable, os.path.join(WINDOWS, "msi"), folder, "--version", version,
                    "--output", output], check=True, stdout=subprocess.DEVNULL, timeout=300)
    return output


class Prefix:
    """A fresh copy of the runner's template prefix, and what Windows Installer did in it."""

    def __init__(self, name):
        self.path = os.path.join(options.work, name, "prefix")
        shutil.rmtree(os.path.dirname(self.path), ignore_errors=True)
        os.makedirs(os.path.dirname(self.path))
        run.copy_prefix(run.template, self.path)
        self.env = run.wine_environment(self.path)

    def wine(self, *args, bound=MSIEXEC_BOUND):
        return subprocess.run(["wine", *args], env=self.env, capture_output=True, text=True,
                              errors="replace", timeout=bound)

    def msiexec(self, action, package):
        log = os.path.join(os.path.dirname(self.path),
                           f"msiexec-{action.strip('/')}-{os.path.basename(package)}.log")
        done = self.wine("msiexec", action, run.windows_path(package), "/qn", "/l*",
                         run.windows_path(log))
        return done.returncode

    def products(self):
        """The lines of `wine uninstaller --list`: product code|||name."""
        done = self.wine("uninstaller", "--list", bound=60)
        return [line.strip() for line in done.stdout.splitlines() if line.strip()]

    def display_version(self, product_code):
        done = self.wine("reg", "query",
                         f"HKLM\\Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\"
                         f"{product_code}", "/v", "DisplayVersion", "/reg:32", bound=60)
        for line in done.stdout.splitlines():
            words = line.split()
            if words[:2] == ["DisplayVersion", "REG_SZ"]:
                return words[2] if len(words) > 2 else ""
        return None

    def program_folder(self):
        return os.path.join(self.path, PROGRAM_FOLDER)

    def shortcuts(self):
        return [menu for menu in (COMMON_MENU, USER_MENU)
                if os.path.exists(os.path.join(self.path, menu, "marbleVault.lnk"))]

    def kill(self):
        run.wineserver_kill(self.path)

    def remove(self):
        """Ends its wineserver and deletes it: prefixes are large."""
        self.kill()
        shutil.rmtree(self.path, ignore_errors=True)


def link_bytes(path):
    with open(path, "rb") as file:
        return file.read()


class Lifecycle(unittest.TestCase):
    """Install, upgrade, refused downgrade and removal in one prefix, step by step."""

    @classmethod
    def setUpClass(cls):
        folder = options.folder
        cls.files = folder_files(folder)
        # The higher version comes from the same folder with one file more, so that the test can
        # tell its files from the older package's.
        newer_folder = os.path.join(options.work, "newer", os.path.basename(folder))
        shutil.rmtree(os.path.dirname(newer_folder), ignore_errors=True)
        shutil.copytree(folder, newer_folder)
        with open(os.path.join(newer_folder, "only-in-1.3.1.txt"), "w") as file:
            file.write("added by the package of version 1.3.1\n")
        cls.newer_files = folder_files(newer_folder)
        cls.newer_folder = newer_folder
        cls.newer = make_package(newer_folder, BUMPED_VERSION, os.path.join(
            os.path.dirname(newer_folder), f"marbleVault-{BUMPED_VERSION}-win32.msi"))

        prefix = cls.prefix = Prefix("lifecycle")
        try:
            cls.installed = prefix.msiexec("/i", options.msi)
            cls.installed_files = folder_files(prefix.program_folder())
            cls.installed_same = all(filecmp.cmp(os.path.join(prefix.program_folder(), path),
                                                 os.path.join(folder, path), shallow=False)
                                     for path in cls.files & cls.installed_files)
            cls.installed_products = prefix.products()
            cls.installed_shortcuts = prefix.shortcuts()
            cls.shortcut = (link_bytes(os.path.join(
                prefix.path, cls.installed_shortcuts[0], "marbleVault.lnk"))
                if cls.installed_shortcuts else b"")

            # What a user's runs leave: the module folder and the launcher's log.
            data = os.path.join(prefix.path, "drive_c/users/root/AppData/Roaming")
            cls.user_files = {
                os.path.join(data, "marblVault", run.cache_value("STORAGE_ID"), name): content
                for name, content in (("fix.exe", b"MZ module"), ("fix.exe.minisig", b"sig"),
                                      ("fixVersion", b"2"))}
            cls.user_files[os.path.join(data, "marbleVault", "launcher.log")] = b"a log line\n"
            for path, content in cls.user_files.items():
                os.makedirs(os.path.dirname(path), exist_ok=True)
                with open(path, "wb") as file:
                    file.write(content)

            cls.upgraded = prefix.msiexec("/i", cls.newer)
            cls.upgraded_files = folder_files(prefix.program_folder())
            cls.upgraded_products = prefix.products()
            cls.upgraded_versions = [prefix.display_version(line.split("|")[0])
                                     for line in cls.upgraded_products]
            cls.upgraded_shortcuts = prefix.shortcuts()

            cls.downgraded = prefix.msiexec("/i", options.msi)
            cls.downgraded_files = folder_files(prefix.program_folder())
            cls.downgraded_products = prefix.products()

            cls.removed = prefix.msiexec("/x", cls.newer)
            cls.removed_folder = os.path.exists(prefix.program_folder())
            cls.removed_products = prefix.products()
            cls.removed_shortcuts = prefix.shortcuts()
            cls.user_files_after = {}
            for path in cls.user_files:
                if os.path.exists(path):
                    with open(path, "rb") as file:
                        cls.user_files_after[path] = file.read()
        finally:
            prefix.remove()

    def test_install_puts_every_file_under_program_files(self):
        self.assertEqual(self.installed, 0)
        self.assertEqual(self.installed_files, self.files)
        self.assertTrue(self.installed_same, "an installed file differs from the folder's")
        self.assertEqual([line.split("|||")[1] for line in self.installed_products],
                         ["marbleVault"])

    def test_install_creates_the_shortcut(self):
        # Windows puts it into the Start menu of all users; Wine 8 into the installing user's.
        self.assertEqual(len(self.installed_shortcuts), 1, self.installed_shortcuts)
        # A shell link holds the target's path as an ANSI string (its link info), and the
        # working folder and the icon's location as UTF-16 strings.
        self.assertIn(PROGRAM.encode("ascii") + b"\0", self.shortcut)
        self.assertIn((PROGRAM.rsplit("\\", 1)[0] + "\\").encode("utf-16-le"), self.shortcut)
        self.assertIn("\\marbleVault.ico".encode("utf-16-le"), self.shortcut)

    def test_higher_version_replaces_it(self):
        self.assertEqual(self.upgraded, 0)
        self.assertEqual(len(self.upgraded_products), 1, self.upgraded_products)
        self.assertNotEqual(self.upgraded_products, self.installed_products)
        self.assertEqual(self.upgraded_versions, [BUMPED_VERSION])
        self.assertEqual(self.upgraded_files, self.newer_files)
        self.assertEqual(len(self.upgraded_shortcuts), 1)

    def test_lower_version_is_refused(self):
        self.assertNotEqual(self.downgraded, 0)
        self.assertEqual(self.downgraded_products, self.upgraded_products)
        self.assertEqual(self.downgraded_files, self.newer_files)

    def test_remove_takes_program_and_shortcut_and_leaves_user_data(self):
        self.assertEqual(self.removed, 0)
        self.assertFalse(self.removed_folder, "the program folder is still there")
        self.assertEqual(self.removed_products, [])
        self.assertEqual(self.removed_shortcuts, [])
        self.assertEqual(self.user_files_after, self.user_files)


class InstalledHappyPath(run.HappyPath):
    """run.py's happy run (download, verified module, client started, exit 0), by the
    marbleVault.exe that msiexec installed, in its prefix."""

    @classmethod
    def setUpClass(cls):
        prefix = Prefix("installed")
        try:
            if prefix.msiexec("/i", options.msi) != 0:
                raise RuntimeError("the package did not install")
        finally:
            prefix.kill()
        saved = run.template, run.options.folder, run.options.work
        # run.Run copies run.template to <work>/happy/prefix and starts the program from
        # options.folder: the program folder inside that copy.
        run.template = prefix.path
        run.options.work = os.path.join(options.work, "installed-run")
        run.options.folder = os.path.join(run.options.work, "happy", "prefix", PROGRAM_FOLDER)
        try:
            super().setUpClass()
        finally:
            run.template, run.options.folder, run.options.work = saved
            prefix.remove()


class CheckCatchesAMissingFile(unittest.TestCase):

    def test_missing_file(self):
        partial = os.path.join(options.work, "partial", os.path.basename(options.folder))
        shutil.rmtree(os.path.dirname(partial), ignore_errors=True)
        shutil.copytree(options.folder, partial)
        os.remove(os.path.join(partial, "platforms", "qwindows.dll"))
        package = make_package(partial, "1.3.0", os.path.join(options.work, "partial",
                                                              "partial.msi"))
        done = subprocess.run([sys.executable, os.path.join(WINDOWS, "check-msi"), package,
                               options.folder, "--version", "1.3.0"], capture_output=True,
                              text=True, timeout=120)
        self.assertNotEqual(done.returncode, 0)
        self.assertIn("missing: platforms/qwindows.dll", done.stdout)


class CheckReadsTheVersionResource(unittest.TestCase):
    """tools/windows/check compares marbleVault.exe's version resource with the settings it was
    built with: another version or name in the cache fails it, naming the resource's values."""

    def test_settings_that_differ(self):
        with open(options.cache, encoding="utf-8") as file:
            cache = file.read()
        rows = [
            ("the settings themselves", {}, 0),
            ("another version", {"CMAKE_PROJECT_VERSION:STATIC": "1.4.0"}, 1),
            ("another school", {"COMPANY_NAME:STRING": "Another school"}, 1),
            ("another product", {"PRODUCT_NAME:STRING": "DERA"}, 1),
        ]
        for name, changes, status in rows:
            with self.subTest(name):
                changed = cache
                for key, value in changes.items():
                    changed, count = re.subn(rf"(?m)^{re.escape(key)}=.*$", f"{key}={value}",
                                             changed)
                    self.assertEqual(count, 1, key)
                path = os.path.join(options.work, "check-cache.txt")
                with open(path, "w", encoding="utf-8") as file:
                    file.write(changed)
                done = subprocess.run([sys.executable, os.path.join(WINDOWS, "check"),
                                       options.folder, path], capture_output=True, text=True,
                                      timeout=120)
                self.assertEqual(done.returncode, status, done.stdout)
                line = next(line for line in done.stdout.splitlines()
                            if "the version strings" in line)
                self.assertTrue(line.startswith("FAIL " if status else "ok   "), line)
                # The program's own values, whatever the cache says: the version and the
                # school's name given to ci in Cyrillic.
                self.assertIn("'FileVersion': '1.3.0'", line)
                self.assertIn("'CompanyName': 'Сольвейнская гимназия'", line)


def make_template():
    """run.py's template prefix. wineboot has once been seen here to fail at random (exit status
    53) right after another runner's prefixes had been shut down; one more try is made then."""
    try:
        run.make_template()
    except subprocess.CalledProcessError as error:
        run.say(f"Making the Wine prefix failed ({error}); trying once more")
        run.wineserver_kill(run.template)
        run.make_template()


def main():
    global options
    parser = argparse.ArgumentParser()
    for name in ("msi", "folder", "cache", "key", "programs", "work", "linux-launcher"):
        parser.add_argument("--" + name, required=True)
    parser.add_argument("tests", nargs="*", help="test names (default: all)")
    options = parser.parse_args()
    for name in ("msi", "folder", "cache", "key", "programs", "work", "linux_launcher"):
        setattr(options, name, os.path.abspath(getattr(options, name)))
    os.makedirs(options.work, exist_ok=True)
    # The launcher runner's own options: its Run reads them.
    run.options = argparse.Namespace(folder=options.folder, cache=options.cache, key=options.key,
                                     programs=options.programs, work=options.work, driver=None,
                                     linux_launcher=options.linux_launcher)

    return run.run_tests(sys.modules[__name__], options.tests, make_template)


if __name__ == "__main__":
    sys.exit(main())
