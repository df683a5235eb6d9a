#!/usr/bin/env python3
"""The configure step of the launcher: a build that takes the information server's answer
without a signature is made only when the builder asks for it by name.

    python3 tst_configure.py --source <the project> [--cmake cmake] [--generator NAME]

Each row configures the project afresh in a folder of its own (the tests off, so only the
product is set up). Python 3 standard library only.
"""

import argparse
import os
import shutil
import subprocess
import sys
import tempfile
import unittest

options = None


def configure(*settings):
    build = tempfile.mkdtemp(prefix="mv-configure-")
    try:
        command = [options.cmake, "-S", options.source, "-B", build, "-DBUILD_TESTING=OFF"]
        if options.generator:
            command += ["-G", options.generator]
        done = subprocess.run(command + list(settings), capture_output=True, text=True,
                              timeout=120, stdin=subprocess.DEVNULL)
        return done.returncode, done.stdout + done.stderr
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
                status, output = configure(*settings)
                self.assertEqual(status == 0, configures, output)
                flat = " ".join(output.split())
                for text in says:
                    self.assertIn(text, flat, output)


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
