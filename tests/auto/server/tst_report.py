#!/usr/bin/env python3
"""tools/report on what the kit's real servers logged: a rollout of two module versions served
by Debian's Apache or nginx on loopback to simulated workstations, each from an address of its
own (127.0.0.N), making the launcher's requests; and, without a server, logs that are rotated,
out of order, in another format or broken. The HTML page is opened in Debian's headless
Chromium.

    python3 tst_report.py [--server apache|apache-fpm|apache-static|nginx|nginx-static
        [--driver <build>/tests/harness/marbleVaultDriver]] [--screenshot FILE]

Without --server only the tests on written logs run; with --driver, the real launcher starts
three times too. Python 3 standard library; minisign and tools/publish make the tree.
"""

import argparse
import gzip
import html
import http.client
import json
import os
import re
import shutil
import subprocess
import sys
import tempfile
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import webservers  # noqa: E402

TOP = webservers.TOP
PUBLISH = os.path.join(TOP, "tools", "publish")
REPORT = os.path.join(TOP, "tools", "report")
STORAGE = "c5a1e7f2-3b94-4d08-8e6a-1f2b3c4d5e6h"
WRONG = "5e0c8a2f-1d7b-4c93-a6e4-2b9f0d3c7a1m"  # a build with an id never published
BOUND = 60


def driver_storage_id():
    with open(os.path.join(TOP, "tests/harness/CMakeLists.txt"), encoding="utf-8") as file:
        return re.search(r'set\(testStorageId "([^"]+)"\)', file.read()).group(1)


DRIVER_ID = driver_storage_id()  # the storage the test driver is built for


def random_id():
    digits = os.urandom(16).hex()
    return (f"{digits[:8]}-{digits[8:12]}-{digits[12:16]}-{digits[16:20]}-{digits[20:31]}"
            + "ghijklmnopqrstuvwxyz"[os.urandom(1)[0] % 20])

options = None


def run(command, **kwargs):
    return subprocess.run(command, check=True, timeout=120, capture_output=True, text=True,
                          stdin=subprocess.DEVNULL, **kwargs)


def report(*arguments, status=0):
    """The report's text; it fails unless the report exits with status."""
    done = subprocess.run([sys.executable, REPORT] + list(arguments), capture_output=True,
                          text=True, timeout=BOUND, stdin=subprocess.DEVNULL)
    if done.returncode != status:
        raise AssertionError(f"report exited {done.returncode}, not {status}:\n{done.stderr}")
    return done.stdout


def section(text, title):
    """The lines of the report from the heading title to the next heading of its level or
    above."""
    lines = text.split("\n")
    start = lines.index(title)
    top = start + 1 < len(lines) and re.fullmatch(r"-+", lines[start + 1])
    end = start + 2
    while end < len(lines) and not (not top and lines[end - 1] == ""
                                    and lines[end].endswith(":")) \
            and not (end + 1 < len(lines) and re.fullmatch(r"-+", lines[end + 1])):
        end += 1
    return "\n".join(lines[start:end])


def numbers(text):
    return re.findall(r"\d+(?:\.\d+)?%?", text)


def chromium(page, work, screenshot=None):
    """The page as headless Chromium shows it, with nothing but the file reachable: its DOM,
    and its picture when screenshot names a file."""
    closed = webservers.free_port()  # nothing listens there: any fetch fails
    command = ["chromium", "--headless", "--disable-gpu", "--disable-quic", "--no-first-run",
               "--disable-background-networking", "--disable-component-update",
               "--disable-sync", f"--user-data-dir={tempfile.mkdtemp(dir=work)}",
               f"--proxy-server=127.0.0.1:{closed}", "--proxy-bypass-list=<-loopback>"]
    if os.geteuid() == 0:
        command.append("--no-sandbox")
    dom = subprocess.run(command + ["--dump-dom", "file://" + page], capture_output=True,
                         text=True, timeout=BOUND, stdin=subprocess.DEVNULL)
    if screenshot:
        subprocess.run(command + [f"--screenshot={screenshot}", "--window-size=1000,2600",
                                  "--hide-scrollbars", "file://" + page],
                       capture_output=True, timeout=BOUND, stdin=subprocess.DEVNULL)
    return dom.stdout


def page_text(dom):
    """The text a reader sees, without the plots' labels."""
    dom = re.sub(r"(?s)<svg.*?</svg>", "", dom)
    dom = re.sub(r"(?s)<(style|title)>.*?</\1>", "", dom)
    return html.unescape(re.sub(r"<[^>]+>", " ", dom))


class Workstation:
    """A launcher at one address: what it asks, in its order, and what its module folder
    records."""

    def __init__(self, number, storage=STORAGE, keyed=True, keeps=True, profiles=1):
        self.address = f"127.0.0.{number}"
        self.storage, self.keyed, self.keeps = storage, keyed, keeps
        # A shared workstation: a module folder per pupil profile, the profiles in turn.
        self.recorded, self.profile = [None] * profiles, 0

    def get(self, port, path):
        connection = http.client.HTTPConnection("127.0.0.1", port, timeout=BOUND,
                                                source_address=(self.address, 0))
        try:
            # What Qt's network library sends for the launcher, which sets no header of its own.
            connection.request("GET", path, headers={"Connection": "close",
                                                     "User-Agent": "Mozilla/5.0"})
            response = connection.getresponse()
            return response.status, response.read()
        finally:
            connection.close()

    def start(self, server):
        """One start; returns what it did, as the report should count it."""
        query = f"/marbleVault/index.php?id={self.storage}&action="
        status, body = self.get(server.info_port, query + "getInfo")
        done = {"address": self.address, "storage": self.storage, "status": status,
                "signed": False, "fetched": False}
        if status != 200:
            return done  # "Ошибка сервера"
        if self.keyed:
            self.get(server.info_port, query + "getInfoSignature")
            done["signed"] = True
        version = json.loads(body)["fixVersion"]
        profile, self.profile = self.profile, (self.profile + 1) % len(self.recorded)
        if version != self.recorded[profile]:
            files = f"/marbleVault/{self.storage}/fix.exe"
            module_status, _ = self.get(server.file_port, files)
            self.get(server.file_port, files + ".minisig")
            done["fetched"] = module_status == 200
            if self.keeps:
                self.recorded[profile] = version
        done["version"] = version
        return done


class Rollout(unittest.TestCase):
    """Two releases through the kit's real server, and the report's figures checked against
    what the simulated school did."""

    @classmethod
    def setUpClass(cls):
        cls.work = work = webservers.scratch("mv-report-")
        keys = {}
        for name in ("module", "info"):
            pub, key = (os.path.join(work, name + suffix) for suffix in (".pub", ".key"))
            run(["minisign", "-G", "-W", "-p", pub, "-s", key])
            with open(pub) as file:
                keys[name] = file.read().splitlines()[1]
        settings = os.path.join(work, "CMakeCache.txt")
        with open(settings, "w") as file:
            file.write(f"STORAGE_ID:STRING={STORAGE}\nMODULE_PUBLIC_KEY:STRING={keys['module']}\n"
                       f"INFO_PUBLIC_KEY:STRING={keys['info']}\n"
                       "CMAKE_PROJECT_VERSION:STATIC=1.3.0\n")
        cls.tree, cls.history = os.path.join(work, "tree"), os.path.join(work, "history.jsonl")

        def publish(version, size, *extra):
            """A release of a new module of size random bytes; extra options after the
            command's, an option followed by None leaving out one of them."""
            module = os.path.join(work, f"fix-{version}.exe")
            with open(module, "wb") as file:
                file.write(os.urandom(size))
            command = [sys.executable, PUBLISH, "--out", cls.tree, "--settings", settings,
                       "--unversioned-module", "--fix-version", version,
                       "--module-key", os.path.join(work, "module.key"),
                       "--info-key", os.path.join(work, "info.key"), "--history", cls.history]
            extra = dict(zip(extra[::2], extra[1::2]))
            extra.setdefault("--module", module)
            for name, value in extra.items():
                if value is not None:
                    command += [name, value]
            run(command)

        info_port, file_port = webservers.free_ports(2)
        publish("1", 4000, "--action", '"C:\\Program Files\\DERA\\client.exe" --storage main')
        cls.server = webservers.WebServer(options.server, cls.tree, os.path.join(work, "server"),
                                          info_port, file_port)
        cls.server.__enter__()
        school = [Workstation(number) for number in range(10, 30)]
        broken = school[0]
        broken.keeps = False  # a module folder that never keeps the module
        # The logs count whole seconds, and a launcher's run takes seconds: one start of a
        # workstation, or a release, per second at most.
        tick = lambda: time.sleep(1.1)  # noqa: E731
        tick()
        starts = [station.start(cls.server) for station in school]
        tick()
        # The second release; five workstations are never started again. First the IT page's
        # two checks with curl, before any launcher asks: no start, no fetch, no alarm.
        publish("2", 5000)
        check = "127.0.0.60"
        query = f"marbleVault/index.php?id={STORAGE}&action=getInfo"
        run(["curl", "-fsS", "--interface", check, f"http://127.0.0.1:{info_port}/{query}"])
        run(["curl", "-fsS", "--interface", check, "-o", "/dev/null", "-w", "%{http_code}",
             f"http://127.0.0.1:{file_port}/marbleVault/{STORAGE}/fix.exe"])
        tick()
        cls.v2_starts = []
        keyless = Workstation(41, keyed=False)
        # Shared by three pupil profiles: a fetch each, then current.
        shared = [Workstation(number, profiles=3) for number in (31, 32)]
        misbuilt = [Workstation(number, storage=WRONG) for number in (40, 42)]
        for round_ in range(5):
            for station in school[:max(0, 15 - 5 * round_)] + shared:
                cls.v2_starts.append(station.start(cls.server))
            cls.v2_starts.append(keyless.start(cls.server))
            tick()
        cls.wrong = [station.start(cls.server) for station in misbuilt]
        # One address asking for ever new well-formed ids, more than the report keeps.
        flooder = Workstation(35)
        for _ in range(2500):
            flooder.get(info_port, f"/marbleVault/index.php?id={random_id()}&action=getInfo")
        # A launcher started in a loop, in a minute of its own: many requests, one
        # workstation; the busiest minute is the one with the most workstations starting.
        looper = Workstation(33)
        last_minute = time.strftime("%H:%M")  # of the starts before it
        webservers.wait_until(lambda: time.strftime("%H:%M") != last_minute, 65)
        cls.loop_minutes = {time.strftime("%Y-%m-%d %H:%M")}
        cls.v2_starts += [looper.start(cls.server) for _ in range(150)]
        cls.loop_minutes.add(time.strftime("%Y-%m-%d %H:%M"))
        # A launcher's requests to the host that does not serve them.
        astray = Workstation(34)
        cls.astray = [astray.get(file_port, "/" + query)[0],
                      astray.get(info_port, f"/marbleVault/{STORAGE}/fix.exe")[0]]
        cls.starts = starts + cls.v2_starts
        # A pupil trying other paths.
        prober = Workstation(50)
        cls.refused = [prober.get(file_port, f"/marbleVault/{STORAGE}/info.json")[0],
                       prober.get(info_port, "/marbleVault/index.php?id=../x&action=getInfo")[0],
                       prober.get(info_port, "/")[0]]
        cls.shared, cls.looper, cls.check = shared, looper, check
        cls.school, cls.broken, cls.keyless, cls.misbuilt = school, broken, keyless, misbuilt
        if options.driver:
            cls.launches = cls.real_launcher(publish, keys)
        cls.server.stop()  # the logs written whole
        cls.html = os.path.join(work, "report.html")
        cls.text = report("--history", cls.history, "--html", cls.html,
                          *cls.server.access_logs())
        cls.checked = report("--check", "--history", cls.history, *cls.server.access_logs(),
                             status=1)

    @classmethod
    def real_launcher(cls, publish, keys):
        """The launcher itself (the test driver), three starts from 127.0.0.1 with one module
        folder, for its storage: a module that never writes fixVersion, so each start fetches
        it. Returns their exit statuses."""
        module = os.path.join(cls.work, "module.sh")
        with open(module, "w") as file:
            file.write("#!/bin/sh\nexit 0\n")
        publish("3", 0, "--id", DRIVER_ID, "--module", module, "--action", "/bin/true",
                "--main-version", "1.3.0")
        home = tempfile.mkdtemp(prefix="mv home ", dir=cls.work)
        env = {name: value for name, value in os.environ.items()
               if not name.startswith(("MV_", "QT_"))}
        env.update(HOME=home, XDG_DATA_HOME=os.path.join(home, ".local/share"),
                   QT_QPA_PLATFORM="offscreen", MV_INFO_HOST=f"127.0.0.1:{cls.server.info_port}",
                   MV_FILE_HOST=f"127.0.0.1:{cls.server.file_port}",
                   MV_PUBLIC_KEY=keys["module"], MV_INFO_PUBLIC_KEY=keys["info"],
                   MV_PAUSE_MS="100", MV_BOX_DELAY_MS="100")
        statuses = []
        for _ in range(3):
            statuses.append(subprocess.run([options.driver], env=env, cwd=home,
                                           capture_output=True, timeout=BOUND).returncode)
            time.sleep(1.1)
        return statuses

    @classmethod
    def tearDownClass(cls):
        cls.server.stop()
        shutil.rmtree(cls.work, ignore_errors=True)

    def test_history(self):
        with open(self.history) as file:
            releases = [release for release in map(json.loads, file)
                        if release["storage"] == STORAGE]
        self.assertEqual([(r["storage"], r["fixVersion"], r["moduleBytes"], r["signed"])
                          for r in releases],
                         [(STORAGE, "1", 4000, True), (STORAGE, "2", 5000, True)])
        self.assertTrue(releases[0]["new"])
        self.assertEqual(releases[1]["changed"], ["fixVersion", "module"])

    def test_starts_and_rollout(self):
        text = section(self.text, f"Storage {STORAGE}")
        ours = [start for start in self.starts if start["storage"] == STORAGE]
        addresses = {start["address"] for start in ours}
        self.assertIn(f"{len(ours)} starts from {len(addresses)} addresses.", text)
        days = section(text, "Starts per day:")
        self.assertEqual(sum(int(line.split()[1]) for line in days.split("\n")
                             if re.match(r"  \d{4}-", line)), len(ours))

        v1 = section(text, "fixVersion 1:")
        first = [start for start in self.starts if start.get("version") == "1"]
        self.assertIn(f"{len(first)} starts since, 0 of them already current (0%); fetched by "
                      f"{len(first)} addresses.", v1)

        v2 = section(text, "fixVersion 2:")
        second = [start for start in self.v2_starts if start["status"] == 200]
        current = [start for start in second if not start["fetched"]]
        fetched = sorted({start["address"] for start in second if start["fetched"]},
                         key=lambda address: int(address.rsplit(".", 1)[1]))
        self.assertIn(f"{len(second)} starts since, {len(current)} of them already current "
                      f"({100 * len(current) // len(second)}%); fetched by {len(fetched)} "
                      "addresses.", v2)
        self.assertIn("Fetched by: " + ", ".join(fetched) + ".", v2)
        # Never current: started for the first release, never since.
        absent = [station.address for station in self.school[15:]]
        self.assertIn(f"{len(absent)} addresses seen before have not started since: "
                      + ", ".join(absent) + ".", v2)
        # The curve's rows add up to the starts, and its last row is the share so far.
        rows = [line.split() for line in v2.split("\n") if re.match(r"  \d{4}-", line)]
        self.assertEqual(sum(int(row[2]) for row in rows), len(second))
        self.assertEqual(sum(int(row[3]) for row in rows), len(current))
        # The one that fetches at every start, as a suspect, with how often; the shared
        # ones apart.
        broken = sum(1 for start in second if start["address"] == self.broken.address)
        self.assertGreaterEqual(broken, 3)
        self.assertIn("1 address fetched the module at every start and 3 times or more", v2)
        self.assertRegex(v2, rf"\n  {re.escape(self.broken.address)} +{broken} +{broken}\n")
        self.assertIn("2 addresses fetched it several times but not at every start", v2)
        for station in self.shared:
            self.assertRegex(v2, rf"\n  {re.escape(station.address)} +3 +5\n")
        # The busiest minute is the one with the most workstations starting, not the loop's.
        busiest = re.search(r"The busiest minute: (\S+ \S+), (\d+) workstations starting",
                            text)
        self.assertGreaterEqual(int(busiest.group(2)), 10, busiest.group(0))
        if len(self.loop_minutes) == 1:
            self.assertNotIn(busiest.group(1), self.loop_minutes)

    def test_first_screen(self):
        """The headline: the current version's reach, the suspects apart from the shared
        workstations, and what to act on, marked."""
        head = self.text.split("\nLogs\n")[0]
        self.assertRegex(head, r"Made \d{4}-\d\d-\d\d \d\d:\d\d:\d\d; the logs cover \S+ \S+ to "
                               r"\S+ \S+; times in UTC[+-]\d\d:\d\d")
        second = [start for start in self.v2_starts if start["status"] == 200]
        seen = {start["address"] for start in second}
        have = len(seen) - 1  # all but the one that never keeps it
        self.assertIn(f"  fixVersion 2 is on {have} of the {len(seen)} workstations seen since "
                      f"({100 * have // len(seen)}%), as of the last line", head)
        self.assertIn("; 5 workstations seen before have not been seen since.", head)
        self.assertIn("  2 workstations shared by several profiles, one fetch each, as "
                      "expected: 127.0.0.31 (3 fetches in 5 starts), 127.0.0.32 (3 fetches in "
                      "5 starts).", head)
        broken = sum(1 for start in second if start["address"] == self.broken.address)
        self.assertIn(f"! 1 workstation fetches fixVersion 2 at every start: "
                      f"{self.broken.address} ({broken} fetches in {broken} starts)", head)
        self.assertIn("! Launchers without the answer key: 1 workstation took the signed answer "
                      f"without its signature: {self.keyless.address} (5 starts).", head)
        # The wrong build first among the ids, ranked by its two addresses; the flood in
        # one line of its own, not one of the things to act on.
        self.assertIn(f"! Storage id never published: {WRONG}, 2 requests from 2 addresses "
                      "(127.0.0.40, 127.0.0.42)", head)
        self.assertIn("  127.0.0.35 asked for 2500 storage ids never published (2500 "
                      "requests)", head)
        self.assertEqual(head.count("! Storage id never published"), 1)
        # The checks and the requests to the wrong host change nothing there.
        self.assertNotIn(self.check, head)
        self.assertNotIn("127.0.0.34", head)
        self.assertNotIn("answered 404", head)

    def test_check(self):
        lines = self.checked.splitlines()
        self.assertEqual(lines, [line[2:] for line in self.text.splitlines()
                                 if line.startswith("! ")])
        joined = "\n".join(lines)
        for needle in (self.broken.address, self.keyless.address, WRONG):
            self.assertIn(needle, joined)
        for station in self.shared + [self.looper]:
            self.assertNotIn(station.address + " ", joined)

    def test_wrong_id_unsigned_errors_refused(self):
        text = self.text
        self.assertLess(len(text.encode()), 1 << 20)
        self.assertLess(os.path.getsize(self.html), 1 << 20)
        storage = section(text, f"Storage {STORAGE}")
        self.assertEqual({start["status"] for start in self.wrong}, {404})
        strangers = section(text, "Storage ids never published")
        self.assertRegex(strangers, rf"\n  {WRONG} +2 +2 +2 .* 127\.0\.0\.40, 127\.0\.0\.42\n")
        self.assertLessEqual(len(strangers.splitlines()), 25)
        unsigned = section(storage, "Answers fetched without their signature:")
        self.assertIn("5 starts from 1 address fetched the signed answer but not its "
                      "signature", unsigned)
        self.assertRegex(unsigned, rf"\n  {re.escape(self.keyless.address)} +5")
        # The requests to the wrong host are no error of the tree.
        self.assertTrue(all(400 <= status < 500 for status in self.astray), self.astray)
        self.assertIn("No launcher request of this storage failed", storage)
        astray = section(text, "Requests to the other virtual host")
        self.assertRegex(astray, r"\n  getInfo +files +1 +1 .* 127\.0\.0\.34\n")
        self.assertRegex(astray, r"\n  fix\.exe +info +1 +1 .* 127\.0\.0\.34\n")
        # The IT page's checks with curl, apart.
        others = section(text, "Not from a launcher")
        self.assertRegex(others, rf"\n  curl/\S+ +getInfo +1 +1 .* {re.escape(self.check)}\n")
        self.assertRegex(others, rf"\n  curl/\S+ +fix\.exe +1 +1 .* {re.escape(self.check)}\n")
        refused = section(text, "Refused requests")
        self.assertIn(f"{len(self.refused)} requests that are not a launcher's", refused)
        self.assertRegex(refused, rf"\n  {re.escape('127.0.0.50')} +{len(self.refused)}")
        self.assertIn("2 log files,", text)
        self.assertRegex(text, r"lines: (\d+) read, 0 unreadable")

    def test_real_launcher(self):
        if not options.driver:
            self.skipTest("no --driver")
        self.assertEqual(self.launches, [0, 0, 0])
        text = section(self.text, f"Storage {DRIVER_ID}")
        # Its requests, in its order, make one start each.
        self.assertIn("3 starts from 1 address.", text)
        self.assertIn("0 starts from 0 addresses fetched the signed answer but not its "
                      "signature", text)
        self.assertIn("3 starts since, 0 of them already current (0%); fetched by 1 "
                      "address.", text)
        self.assertRegex(text, r"\n  127\.0\.0\.1 +3 +3\n")

    def test_page(self):
        with open(self.html, encoding="utf-8") as file:
            page = file.read()
        # Nothing that a browser would fetch or run.
        self.assertNotRegex(page, r"(?i)<script|\bsrc\s*=|\bhref\s*=|url\(|@import|https?:|"
                                  r"<link|<iframe|<object|<embed|<img")
        self.assertIn("<svg", page)
        if options.screenshot:  # the text beside the picture, to compare them by eye
            with open(options.screenshot + ".txt", "w", encoding="utf-8") as file:
                file.write(self.text)
        dom = chromium(self.html, self.work, options.screenshot)
        self.assertIn("fixVersion 2", dom, "Chromium showed no page")
        self.assertIn("<svg", dom)
        # The page's numbers are the text's, in the same order.
        self.assertEqual(numbers(page_text(dom)), numbers(self.text))
        # Its first screen is the headline, before any table: the same lines as the text's,
        # those to act on marked.
        head = re.search(r'(?s)<ul class="head">(.*?)</ul>', dom)
        self.assertLess(head.start(), dom.index("<table"))
        shown = [(bool(mark), html.unescape(text)) for mark, text in re.findall(
            r'<li(?: class="(act)"| class="storage")?>(.*?)</li>', head.group(1))]
        text_head = self.text.split("\nLogs\n")[0].split("\n\n")[1].strip("\n").split("\n")
        self.assertEqual(shown, [(line.startswith("!"), line[2:]) for line in text_head])


class WrittenLogs(unittest.TestCase):
    """Logs as a year leaves them: rotated and compressed, from two servers, out of order, with
    lines cut or in another format."""

    def setUp(self):
        self.work = tempfile.mkdtemp(prefix="mv-report-logs-")
        self.addCleanup(shutil.rmtree, self.work, True)

    def write(self, name, lines, compress=False):
        path = os.path.join(self.work, name)
        data = "".join(line + "\n" for line in lines).encode()
        with (gzip.open if compress else open)(path, "wb") as file:
            file.write(data)
        return path

    def test_files_of_a_school(self):
        def line(address, stamp, what, status=200, size=400, took="512"):
            path = (f"/marbleVault/index.php?id={STORAGE}&action={what}" if what.startswith("get")
                    else f"/marbleVault/{STORAGE}/{what}")
            return f'{address} [{stamp}] "GET {path} HTTP/1.1" {status} {size} {took}'

        history = self.write("history.jsonl", [json.dumps(
            {"epoch": 1800000000, "storage": STORAGE, "fixVersion": "7", "moduleBytes": 900,
             "signed": False, "changed": ["fixVersion", "module"]}), "{broken"])
        # Apache's microseconds, rotated and compressed, the newer file given first; nginx's
        # seconds in +0100.
        newer = self.write("info-access.log", [
            line("10.0.0.1", "16/Jan/2027:08:00:05 +0000", "getInfo", took="1500"),
            "10.0.0.1 [16/Jan/2027:08:00:0",  # cut by a crash
            line("10.0.0.2", "16/Jan/2027:08:00:09 +0000", "getInfo", status=503, took="90000"),
        ])
        older = self.write("info-access.log.2.gz", [
            line("10.0.0.1", "15/Jan/2027:07:59:58 +0000", "getInfo", took="2000"),
            line("10.0.0.2", "15/Jan/2027:08:00:01 +0000", "getInfo", took="3000"),
            line("10.0.0.1", "15/Jan/2027:08:00:02 +0000", "getInfo", took="1000"),
            line("10.0.0.3", "31/Feb/2027:08:00:02 +0000", "getInfo"),  # no such day
        ], compress=True)
        files = self.write("files-access.log", [
            line("10.0.0.1", "15/Jan/2027:08:00:03 +0000", "fix.exe", size=900, took="0.004"),
            line("10.0.0.1", "15/Jan/2027:08:00:03 +0000", "fix.exe.minisig", took="0.001"),
        ])
        combined = self.write("other_vhosts_access.log", [
            '10.0.0.9 - - [15/Jan/2027:08:00:01 +0000] "GET / HTTP/1.1" 200 10 "-" "curl/7"'])
        missing = os.path.join(self.work, "gone.log")
        # The missing file is a failure, whatever was read beside it.
        text = report("--history", history, newer, files, combined, missing, older, status=1)

        self.assertIn("5 log files, 10 lines: 8 read, 2 unreadable.", text)
        self.assertRegex(text, re.escape(newer) + r" +3 +2 +1\n")
        self.assertRegex(text, re.escape(older) + r" +4 +3 +1\n")
        # Debian's combined line is read: a curl check, apart.
        self.assertRegex(text, re.escape(combined) + r" +1 +1 +0 +in Debian's combined format")
        self.assertRegex(text, r"\n  curl/7 +- +1 +1 ")
        self.assertRegex(text, re.escape(missing) + r" +0 +0 +0 +cannot be read")
        self.assertIn("2: 10.0.0.1 [16/Jan/2027:08:00:0", text)  # shown, not guessed at
        self.assertIn("History: 1 unreadable line (line 2), left out.", text)

        self.assertIn("5 starts from 2 addresses.", text)
        self.assertRegex(text, r"\n  2027-01-15 +3\n  2027-01-16 +2\n")
        self.assertRegex(text, r"\n  07:00 +1\n  08:00 +4\n")
        # 08:00:xx of the 15th holds two getInfo and the module pair, whichever server wrote it.
        self.assertIn("The busiest minute: 2027-01-15 08:00, 2 workstations starting; the "
                      "server's time p50 1.0 ms, p99 4.0 ms.", text)
        self.assertRegex(text, r"\n  getInfo +503 +1 +1 +2027-01-16 08:00:09 +2027-01-16 "
                               r"08:00:09\n")
        self.assertIn("! Storage " + STORAGE + ": getInfo answered 503 1 time to 1 address, "
                      "first 2027-01-16 08:00:09, last 2027-01-16 08:00:09.", text)
        v7 = section(text, "fixVersion 7:")
        self.assertIn("first fetched 2027-01-15 08:00:03", v7)
        # The version is out from the start that first fetched it, at 08:00:02; the 503 is
        # no start that could be current.
        self.assertIn("2 starts since, 1 of them already current (50%); fetched by 1 "
                      "address.", v7)
        self.assertIn("0 addresses seen before have not started since.", v7)

    def history(self, *releases):
        """A history of releases (epoch, fixVersion, module size) of STORAGE."""
        return self.write("history.jsonl", [json.dumps(
            {"epoch": epoch, "storage": STORAGE, "fixVersion": version, "moduleBytes": size,
             "signed": True, "changed": ["fixVersion", "module"]})
            for epoch, version, size in releases])

    def test_debian_formats(self):
        """Debian's combined and vhost_combined read for what they hold; its common format
        and a file that is no access log refused, naming what to change."""
        get = f"GET /marbleVault/index.php?id={STORAGE}&action=getInfo"
        history = self.history((1800000000, "7", 900))
        combined = self.write("access.log", [
            f'10.0.0.1 - - [15/Jan/2027:09:00:00 +0100] "{get} HTTP/1.1" 200 402 "-" '
            '"Mozilla/5.0"',
            f'10.0.0.1 - - [15/Jan/2027:09:00:00 +0100] "{get}Signature HTTP/1.1" 200 332 '
            '"-" "Mozilla/5.0"',
            f'10.0.0.5 - - [15/Jan/2027:09:00:30 +0100] "{get} HTTP/1.1" 200 402 "-" '
            '"curl/7.88.1"'])
        vhost = self.write("other_vhosts_access.log", [
            f'files.school.lan:80 10.0.0.1 - - [15/Jan/2027:09:00:01 +0100] "GET /marbleVault/'
            f'{STORAGE}/fix.exe HTTP/1.1" 200 900 "-" "Mozilla/5.0"'])
        text = report("--history", history, combined, vhost)
        for path, lines in ((combined, 3), (vhost, 1)):
            self.assertRegex(text, re.escape(path) + rf" +{lines} +{lines} +0 +in Debian's "
                             "combined format: without the server's time")
        self.assertIn("times in UTC+01:00", text)
        self.assertIn("1 start from 1 address.", text)
        self.assertIn("1 workstation starting; the server's time is not in these logs", text)
        self.assertIn("1 start since, 0 of them already current (0%); fetched by 1 address.",
                      text)
        self.assertRegex(text, r"\n  curl/7\.88\.1 +getInfo +1 +1 ")

        common = self.write("common.log", [
            '10.0.0.1 - - [15/Jan/2027:09:00:00 +0100] "GET / HTTP/1.1" 200 10'])
        errors = self.write("error.log", ["[Fri Jan 15 09:00:00 2027] [core:error] x"])
        for path, note in ((common, 'give the site the kit\'s log line, "CustomLog ... '
                            'marbleVault" (Apache) or "access_log ... marbleVault;" (nginx)'),
                           (errors, "is not an access log in the kit's format")):
            text = report(combined, path, status=1)
            head = text.split("\nLogs\n")[0]
            self.assertRegex(head, rf"\n! The log {re.escape(path)} .*{re.escape(note)}")

    def test_check(self):
        """--check: one line per thing to act on, and a monitoring plugin's exit status."""
        def line(address, stamp, what, status=200, size=900):
            path = (f"/marbleVault/index.php?id={STORAGE}&action={what}"
                    if what.startswith("get") else f"/marbleVault/{STORAGE}/{what}")
            return (f'{address} [{stamp} +0000] "GET {path} HTTP/1.1" {status} {size} 700 '
                    '"Mozilla/5.0"')

        def start(address, stamp, fetch=False):
            return [line(address, stamp, "getInfo"), line(address, stamp, "getInfoSignature")] \
                + ([line(address, stamp, "fix.exe")] if fetch else [])

        history = self.history((1800000000, "7", 900))  # 2027-01-15 08:00:00 UTC
        day = ["15/Jan/2027:08:00:0", "16/Jan/2027:08:00:0", "17/Jan/2027:08:00:0"]
        clean = self.write("clean-info-access.log", start("10.0.0.1", day[0] + "1", True)
                           + start("10.0.0.1", day[1] + "1") + start("10.0.0.2", day[1] + "2",
                                                                      True))
        # 10.0.0.3 fetches at every start: two days on, 1 of 2 workstations has the version.
        looping = self.write("looping-access.log", [
            text for stamp in day for text in start("10.0.0.3", stamp + "3", True)]
            + start("10.0.0.1", day[0] + "1", True))
        missing = os.path.join(self.work, "gone.log")
        typo = STORAGE[:9] + "7" + STORAGE[10:]  # a build with one character wrong
        mistyped = self.write("typo-access.log", [line("10.0.0.9", day[0] + "5", "getInfo",
                                                       status=404).replace(STORAGE, typo)])
        cases = [([clean], 0, ["report: nothing to act on in 8 lines of 1 log file."]),
                 ([mistyped], 1, [f"Storage id never published: {typo}, 1 request from 1 "
                                  "address (10.0.0.9), 2027-01-15 08:00:05 to 2027-01-15 "
                                  f"08:00:05; it resembles the published {STORAGE}:"]),
                 ([looping], 1, ["1 workstation fetches fixVersion 7 at every start: 10.0.0.3 "
                                 "(3 fetches in 3 starts)",
                                 "fixVersion 7 is on 50% of the workstations seen since, a day "
                                 "after it went out (less than 90%)."]),
                 ([clean, missing], 3, [f"The log {missing} cannot be read"])]
        for logs, status, expected in cases:
            with self.subTest(logs=logs):
                lines = report("--check", "--history", history, *logs,
                               status=status).splitlines()
                self.assertEqual(len(lines), len(expected), lines)
                for text, want in zip(lines, expected):
                    self.assertTrue(text.startswith(want), (text, want))

    def test_curve_on_a_time_axis(self):
        """The rollout curve places its points by their time: an hour without starts is a
        gap, and the days are labelled."""
        def start(address, stamp):
            return (f'{address} [{stamp} +0000] "GET /marbleVault/index.php?id={STORAGE}'
                    f'&action=getInfo HTTP/1.1" 200 402 700 "Mozilla/5.0"')

        history = self.history((1800000000, "7", 900))  # 2027-01-15 08:00:00 UTC
        hours = ["15/Jan/2027:08:10:00", "15/Jan/2027:09:10:00", "15/Jan/2027:11:10:00",
                 "16/Jan/2027:08:10:00"]
        log = self.write("info-access.log", [start("10.0.0.1", "15/Jan/2027:08:00:01")]
                         + [start(f"10.0.0.{n + 2}", stamp) for n, stamp in enumerate(hours)])
        page = os.path.join(self.work, "report.html")
        report("--history", history, "--html", page, log)
        with open(page, encoding="utf-8") as file:
            page = file.read()
        curve = re.search(r"Each point:.*?(<svg.*?</svg>)", page, re.S).group(1)
        # Every day of the per-day chart labelled, not only its first.
        days = re.search(r"Starts per day</h3>\s*(<svg.*?</svg>)", page, re.S).group(1)
        self.assertEqual(re.findall(r">(01-1\d)</text>", days), ["01-15", "01-16"])
        xs = [float(x) for x in re.findall(r'<circle cx="([\d.]+)"', curve)]
        self.assertEqual(len(xs), 4, curve)
        # 08:30, 09:30, 11:30 and the next day's 08:30: steps of 1, 2 and 21 hours.
        steps = [b - a for a, b in zip(xs, xs[1:])]
        for step, hours_between in zip(steps, (1, 2, 21)):
            self.assertAlmostEqual(step / steps[0], hours_between, delta=0.05)
        # One line, joining 08:00 and 09:00 only; the night and the empty 10:00 are gaps.
        self.assertEqual(curve.count("<polyline"), 1)
        self.assertIn(">16 Jan</text>", curve)

    def test_one_address_floods(self):
        """A year's worth of one address's noise: ever new ids, ever new long paths, ever new
        User-Agents. The report stays small, and the wrong build at three workstations heads
        its list."""
        history = self.history((1800000000, "7", 900))
        wrong = "5e0c8a2f-1d7b-4c93-a6e4-2b9f0d3c7a1m"

        def get(address, target, agent="Mozilla/5.0", second=0):
            return (f'{address} [15/Jan/2027:09:{second // 60 % 60:02d}:{second % 60:02d} '
                    f'+0000] "GET {target} HTTP/1.1" 404 0 300 "{agent}"')

        noise = []
        for n in range(30000):
            noise += [get("10.9.9.9", f"/marbleVault/index.php?id={random_id()}&action=getInfo",
                          second=n),
                      get("10.9.9.9", "/" + os.urandom(60).hex(), second=n),
                      get("10.9.9.9", "/", agent=f"probe {n}", second=n)]
        builds = [get(f"10.0.0.{n}", f"/marbleVault/index.php?id={wrong}&action=getInfo",
                      second=3000) for n in (1, 2, 3)]
        log = self.write("marbleVault-info-access.log", builds[:1] + noise + builds[1:])
        page = os.path.join(self.work, "report.html")
        text = report("--history", history, "--html", page, log)
        self.assertLess(len(text.encode()), 1 << 20)
        self.assertLess(os.path.getsize(page), 1 << 20)
        head = text.split("\nLogs\n")[0]
        self.assertIn(f"! Storage id never published: {wrong}, 3 requests from 3 addresses",
                      head)
        self.assertIn("  10.9.9.9 asked for 30000 storage ids never published", head)
        self.assertRegex(section(text, "Storage ids never published"),
                         rf"storage id .*\n  {wrong} +3 +3 +3 ")
        self.assertIn("30000 requests with a User-Agent other than the launchers'", text)
        self.assertIn("30000 requests that are not a launcher's", text)

    def test_cut_and_hostile_files(self):
        getinfo = (f'"GET /marbleVault/index.php?id={STORAGE}&action=getInfo HTTP/1.1" 200 402 '
                   '900')
        whole = "".join(f"10.0.{n // 250}.{n % 250} [15/Jan/2027:08:{n // 60 % 60:02d}:"
                        f"{n % 60:02d} +0000] {getinfo}\n" for n in range(20000)).encode()
        cut = os.path.join(self.work, "access.log.3.gz")
        with open(cut, "wb") as file:
            file.write(gzip.compress(whole)[:-2000])  # a copy that stopped short
        hostile = self.write("access.log", [
            '10.0.0.1\x1b[2J [15/Jan/2027:08:00:00 +0000] "GET /\x1b[5m HTTP/1.1" 404 0 9',
            "\x1b]0;owned\x07 not a line\xff", "x" * (40 << 20)])
        text = report(cut, hostile)
        match = re.search(re.escape(cut) + r" +(\d+) +\1 +0 +ends unreadably after line \1:",
                          text)
        self.assertTrue(match, text)
        self.assertGreater(int(match.group(1)), 10000)  # what came before the cut counts
        # Nothing of a log reaches the terminal as a control character.
        self.assertNotRegex(text, "[\x00-\x09\x0b-\x1f\x7f]")
        self.assertRegex(text, r"\n  10\.0\.0\.1\\x1b\[2J +1 ")
        self.assertRegex(text, r"\n  GET /\\x1b\[5m HTTP/1\.1 +1 +1 ")
        self.assertIn("2: \\x1b]0;owned\\x07 not a line", text)
        # A line of 40 MiB is one unreadable line, not the end of the report.
        self.assertRegex(text, re.escape(hostile) + r" +3 +1 +2\n")
        self.assertIn("3: " + "x" * 100, text)


def main():
    global options
    parser = argparse.ArgumentParser()
    parser.add_argument("--server", choices=("apache", "apache-fpm", "apache-static", "nginx", "nginx-static"))
    parser.add_argument("--driver", help="the test driver, for starts of the real launcher")
    parser.add_argument("--screenshot", help="keep the page's picture as this PNG, and the "
                        "text beside it as FILE.txt")
    options, rest = parser.parse_known_args()
    for name in ("driver", "screenshot"):
        if getattr(options, name):
            setattr(options, name, os.path.abspath(getattr(options, name)))
    loader = unittest.TestLoader()
    suite = unittest.TestSuite([loader.loadTestsFromTestCase(WrittenLogs)])
    if options.server:
        suite = unittest.TestSuite([loader.loadTestsFromTestCase(Rollout)])
    result = unittest.TextTestRunner(verbosity=2).run(suite)
    return 0 if result.wasSuccessful() and result.testsRun else 1


if __name__ == "__main__":
    sys.exit(main())
