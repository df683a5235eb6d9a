#!/usr/bin/env python3
"""The README's main command as a new machine's caller runs it: `bash demo/run --headless` with
no UTF-8 locale in the environment (LANG=C, as cron, a bare ssh session or a container give it)
and no display. The demo must see its whole run through by itself: the launcher ends with status
0 after its last stage, every stage has its screenshot, and the demo says so with exit status 0.

    python3 tst_demo.py

It builds into build-demo/ and runs in the work tree, as the README writes it. Python 3 standard
library only.
"""

import os
import socket
import subprocess
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
TOP = os.path.dirname(os.path.dirname(os.path.dirname(HERE)))
# The demo's servers take the ports the launcher is built for by default, which another run's
# test of the real marbleVault on this machine may hold for a while.
PORTS = (8471, 8472)
STAGES = ["01-fade-in.png", "02-checking.png", "03-new-version.png", "04-message.png",
          "05-progress.png", "06-updated.png", "07-verdict.png", "08-welcome.png"]


def ports_free():
    for port in PORTS:
        with socket.socket() as probe:
            try:
                probe.bind(("127.0.0.1", port))
            except OSError:
                return False
    return True


class Demo(unittest.TestCase):
    def test_whole_run_without_a_utf8_locale(self):
        deadline = time.monotonic() + 120
        while not ports_free():
            self.assertLess(time.monotonic(), deadline, f"ports {PORTS} taken for two minutes")
            time.sleep(1)
        env = {name: value for name, value in os.environ.items()
               if not name.startswith("LC_") and name not in ("LANG", "LANGUAGE", "DISPLAY")}
        env["LANG"] = "C"
        done = subprocess.run(["bash", "demo/run", "--headless"], cwd=TOP, env=env,
                              stdin=subprocess.DEVNULL, capture_output=True, text=True,
                              encoding="utf-8", errors="replace", timeout=840)
        output = done.stdout + done.stderr
        self.assertEqual(done.returncode, 0, output[-4000:])
        self.assertIn("The launcher exited with status 0", output)
        self.assertNotIn("FAILED", output)
        shots = sorted(os.listdir(os.path.join(TOP, "build-demo", "screenshots")))
        self.assertEqual(shots, STAGES, output[-4000:])


if __name__ == "__main__":
    unittest.main()
