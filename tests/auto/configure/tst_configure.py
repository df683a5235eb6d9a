#!/usr/bin/env python3
"""The configure step of the launcher: a build that takes the information server's answer
without a signature is made only when the builder asks for it by name.

    python3 tst_configure.py --source <the project> [--cmake cmake] [--generator NAME]

Each row configures the project afresh in a folder of its own (the tests off, so only the
product is set up). Python 3 standard library only.
"""

import argparse
import base64
import os
import shutil
import subprocess
import sys
import tempfile
import unittest

options = None


def configure(*settings):
    """The exit status, the output and the generated settings.cpp (None if none) of a
    configure step with these -D settings."""
    build = tempfile.mkdtemp(prefix="mv-configure-")
    try:
        command = [options.cmake, "-S", options.source, "-B", build, "-DBUILD_TESTING=OFF"]
        if options.generator:
            command += ["-G", options.generator]
        done = subprocess.run(command + list(settings), capture_output=True, text=True,
                              timeout=120, stdin=subprocess.DEVNULL)
        generated = os.path.join(build, "settings.cpp")
        text = None
        if os.path.exists(generated):
            with open(generated, encoding="utf-8") as file:
                text = file.read()
        return done.returncode, done.stdout + done.stderr, text
    finally:
        shutil.rmtree(build, ignore_errors=True)


class Configure(unittest.TestCase):
    def test_answer_key(self):
        rows = [
            # name, settings, configures, what the output must say
            ("no answer key", ["-DINFO_PUBLIC_KEY="], False,
             ["INFO_PUBLIC_KEY is not set", "ALLOW_UNSIGNED_INFO=ON",
              "chooses the program every workstation starts"]),
            ("no answer key, unsigned answers asked for",
             ["-DINFO_PUBLIC_KEY=", "-DALLOW_UNSIGNED_INFO=ON"], True,
             ["CMake Warning", "takes the information server's answer without checking a "
              "signature", "chooses the program every workstation starts"]),
        ]
        for name, settings, configures, says in rows:
            with self.subTest(name):
                status, output, _ = configure(*settings)
                self.assertEqual(status == 0, configures, output)
                flat = " ".join(output.split())
                for text in says:
                    self.assertIn(text, flat, output)

    def test_key_lists(self):
        """Each key setting takes one key or up to four separated by ;, and the launcher gets
        them as given; anything else stops the configure step, naming what is wrong."""
        keys = [key_line() for _ in range(5)]
        rows = [
            # name, the keys' text, configures, what the output must say
            ("one key", keys[0], True, []),
            ("two keys", ";".join(keys[:2]), True, []),
            ("four keys", ";".join(keys[:4]), True, []),
            ("five keys", ";".join(keys), False, ["holds 5 keys: at most 4"]),
            ("the same key twice", f"{keys[0]};{keys[0]}", False,
             ["names the same key more than once"]),
            ("a blank after the separator", f"{keys[0]}; {keys[1]}", False,
             [f'" {keys[1]}" is not the 56-character base64 line', "without blanks"]),
            ("a comma for a separator", f"{keys[0]},{keys[1]}", False,
             ["is not the 56-character base64 line"]),
            ("an empty key at the end", f"{keys[0]};", False,
             ['"" is not the 56-character base64 line']),
            ("the second key cut short", f"{keys[0]};{keys[1][:-1]}", False,
             [f'"{keys[1][:-1]}" is not the 56-character']),
        ]
        for setting in ("MODULE_PUBLIC_KEY", "INFO_PUBLIC_KEY"):
            for name, text, configures, says in rows:
                with self.subTest(setting=setting, row=name):
                    other = "INFO_PUBLIC_KEY" if setting == "MODULE_PUBLIC_KEY" else \
                        "MODULE_PUBLIC_KEY"
                    status, output, generated = configure(f"-D{setting}={text}",
                                                          f"-D{other}={keys[4]}")
                    self.assertEqual(status == 0, configures, output)
                    flat = " ".join(output.split())
                    for said in says:
                        self.assertIn(said, flat, output)
                    if configures:
                        variable = "modulePublicKey" if setting == "MODULE_PUBLIC_KEY" else \
                            "infoPublicKey"
                        self.assertIn(f'{variable} = QStringLiteral("{text}");', generated)
                    else:
                        self.assertIn(setting, flat, output)


def key_line():
    """A well-formed RW... line of a minisign public key (Ed, a key id, 32 bytes)."""
    return base64.b64encode(b"Ed" + os.urandom(40)).decode()


def main():
    global options
    parser = argparse.ArgumentParser()
    parser.add_argument("--source", required=True)
    parser.add_argument("--cmake", default="cmake")
    parser.add_argument("--generator")
    options, rest = parser.parse_known_args()
    options.source = os.path.abspath(options.source)
    unittest.main(argv=[sys.argv[0]] + rest, verbosity=2)


if __name__ == "__main__":
    main()
