#!/usr/bin/env python3
"""The README's main command as a new machine's caller runs it: `bash demo/run --headless` with
no UTF-8 locale in the environment (LANG=C, as cron, a bare ssh session or a container give it)
and no display. The demo must see its whole run through by itself: the launcher ends with status
0 after its last stage, every stage has its screenshot, and the demo says so with exit status 0.
The demo's information server's port is held by the test at first, as another run's test of the
real marbleVault (built for the same port) would hold it: the demo waits for it and says so.

    python3 tst_demo.py

It builds into build-demo/ and runs in the work tree, as the README writes it. Python 3 standard
library only.
"""

import os
import socket
import subprocess
import tempfile
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
TOP = os.path.dirname(os.path.dirname(os.path.dirname(HERE)))
# The port of the demo's information server, which another run's test of a launcher built for
# the same port may hold for a while: the demo waits for it, and says so.
INFO_PORT = 8471
STAGES = ["01-fade-in.png", "02-checking.png", "03-new-version.png", "04-message.png",
          "05-progress.png", "06-updated.png", "07-verdict.png", "08-welcome.png"]


class Demo(unittest.TestCase):
    def test_whole_run_without_a_utf8_locale(self):
        env = {name: value for name, value in os.environ.items()
               if not name.startswith("LC_") and name not in ("LANG", "LANGUAGE", "DISPLAY")}
        env["LANG"] = "C"
        build = os.path.join(TOP, "build-demo")
        server_log = os.path.join(build, "demoserver.log")
        if os.path.exists(server_log):
            os.remove(server_log)
        # The information server's port held, as another run's test would hold it, until the
        # demo's servers say they wait for it.
        holder = socket.socket()
        holder.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        holder.bind(("127.0.0.1", INFO_PORT))
        holder.listen()
        with tempfile.TemporaryFile("w+", encoding="utf-8", errors="replace") as output_file:
            demo = subprocess.Popen(["bash", "demo/run", "--headless"], cwd=TOP, env=env,
                                    stdin=subprocess.DEVNULL, stdout=output_file,
                                    stderr=subprocess.STDOUT)
            try:
                deadline = time.monotonic() + 600
                while demo.poll() is None and time.monotonic() < deadline \
                        and "waiting up to" not in read(server_log):
                    time.sleep(0.2)
                holder.close()
                demo.wait(timeout=600)
            finally:
                holder.close()
                if demo.poll() is None:
                    demo.kill()
                    demo.wait()
            output_file.seek(0)
            output = output_file.read()
        self.assertEqual(demo.returncode, 0, output[-4000:])
        self.assertIn(f"port {INFO_PORT} on 127.0.0.1 is taken; waiting", output)
        self.assertIn("The launcher exited with status 0", output)
        self.assertNotIn("FAILED", output)
        shots = sorted(os.listdir(os.path.join(build, "screenshots")))
        self.assertEqual(shots, STAGES, output[-4000:])


def read(path):
    try:
        with open(path, encoding="utf-8", errors="replace") as file:
            return file.read()
    except OSError:
        return ""


if __name__ == "__main__":
    unittest.main()
