#!/usr/bin/env python3
"""The speed and the peak memory of tools/report on a year of a school's logs, beside Debian's
goaccess on the same file, and how its memory grows with ten times the lines. For a person to
run; no test runs it, and it exits 0 whatever the figures.

    bench/report.py [--lines 1500000] [--growth 10] [--workstations 2000]
        [--format apache|nginx] [--keep DIR]

It writes one access log in the kit's format (server/README.md): a school year of starts of
2,000 workstations (getInfo and getInfoSignature, and the module and its signature after each of
four releases, with a few workstations that fetch it at every start), about --lines lines, with
the history of releases that tools/publish would have written. Then it runs, on one core,
tools/report over it and goaccess with the same format given as its --log-format, in turns,
three times each, and prints the best run's rate of each in lines per second, the peak memory
(resident) of each, and their ratios. Goals: tools/report at least goaccess's rate, and at
most its memory. Then it writes the same year with --growth times the starts a day (the same
workstations, the same releases) and runs tools/report once over it: its peak memory there at
most 1.2 times that on the first file (--growth 0 leaves this out).

Needs Python 3, goaccess and taskset (bench/report-packages.txt).
"""

import argparse
import json
import os
import random
import shutil
import subprocess
import sys
import tempfile
import time

TOP = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
REPORT = os.path.join(TOP, "tools", "report")
STORAGE = "3f6c2a91-7d4e-4b08-9a1c-5e2f7b3d8c4k"
MONTHS = "Jan Feb Mar Apr May Jun Jul Aug Sep Oct Nov Dec".split()
MODULE_BYTES = (181248, 183296, 183808, 190464)
AGENT = '"Mozilla/5.0"'  # the launcher's, as the kit's log format ends


def stamp(epoch):
    t = time.gmtime(epoch)
    return (f"{t.tm_mday:02d}/{MONTHS[t.tm_mon - 1]}/{t.tm_year}:{t.tm_hour:02d}:"
            f"{t.tm_min:02d}:{t.tm_sec:02d} +0000")


def generate(path, history, lines, workstations, form, seed=1, calendar_days=300):
    """A year's log in the kit's format, Apache's (microseconds) or nginx's (seconds)."""
    rng = random.Random(seed)
    start = 1788220800  # 1 Sep 2026, 00:00 UTC
    days = [start + day * 86400 for day in range(calendar_days)
            if time.gmtime(start + day * 86400).tm_wday < 5]
    # A start is two lines; the releases add four per fetch.
    per_day = max(1, lines // (2 * len(days)))
    releases = [days[0] - 3600] + [days[len(days) * n // 4] + 7 * 3600 for n in (1, 2, 3)]
    with open(history, "w") as file:
        for number, epoch in enumerate(releases):
            file.write(json.dumps({"time": "", "epoch": epoch, "storage": STORAGE,
                                   "fixVersion": str(number + 1), "changed": ["fixVersion"],
                                   "new": number == 0, "moduleBytes": MODULE_BYTES[number],
                                   "signed": True}) + "\n")
    addresses = [f"10.{20 + n // 250}.{n % 250 // 10}.{10 + n % 10}" for n in range(workstations)]
    version = {address: None for address in addresses}
    repeaters = set(addresses[::400])
    took = (lambda: str(rng.randint(150, 4000))) if form == "apache" else \
        (lambda: f"{rng.randint(0, 4) / 1000:.3f}")
    written = 0
    with open(path, "w") as log:
        for day in days:
            if written >= lines:
                break
            out = []
            runs = sorted((day + int(rng.gauss(8.2, 1.5) * 3600) % 86400, rng.choice(addresses))
                          for _ in range(int(per_day * rng.uniform(0.85, 1.1))))
            for epoch, address in runs:
                current = sum(1 for release in releases if release <= epoch)
                info = f"GET /marbleVault/index.php?id={STORAGE}&action="
                out.append((epoch, f'{address} [{stamp(epoch)}] "{info}getInfo HTTP/1.1" 200 '
                                   f'402 {took()} {AGENT}\n'))
                out.append((epoch, f'{address} [{stamp(epoch)}] "{info}getInfoSignature '
                                   f'HTTP/1.1" 200 332 {took()} {AGENT}\n'))
                if version[address] != current or address in repeaters:
                    version[address] = current
                    files = f"GET /marbleVault/{STORAGE}/fix.exe"
                    out.append((epoch + 1, f'{address} [{stamp(epoch + 1)}] "{files} HTTP/1.1" '
                                           f'200 {MODULE_BYTES[current - 1]} {took()} {AGENT}\n'))
                    out.append((epoch + 1, f'{address} [{stamp(epoch + 1)}] "{files}.minisig '
                                           f'HTTP/1.1" 200 390 {took()} {AGENT}\n'))
            out.sort()
            log.writelines(line for _, line in out)
            written += len(out)
    return written


def run(command):
    """Seconds taken and peak resident memory in MB of one run of command."""
    begin = time.perf_counter()
    process = subprocess.Popen(command, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                               stdin=subprocess.DEVNULL)
    _, status, usage = os.wait4(process.pid, 0)
    process.returncode = os.waitstatus_to_exitcode(status)
    taken = time.perf_counter() - begin
    # The command's own exit status matters not: only that it ran to its end.
    if process.returncode < 0:
        raise RuntimeError(f"{command[0]} ended by signal {-process.returncode}")
    return taken, usage.ru_maxrss / 1024  # Linux counts kB


def log_of(work, lines, options):
    """The log and history in work, made unless an earlier run with --keep left them."""
    os.makedirs(work, exist_ok=True)
    log, history = os.path.join(work, "access.log"), os.path.join(work, "history.jsonl")
    if options.keep and os.path.exists(log) and os.path.exists(history):
        with open(log, "rb") as file:
            lines = sum(chunk.count(b"\n") for chunk in iter(lambda: file.read(1 << 20), b""))
    else:
        lines = generate(log, history, lines, options.workstations, options.format)
    print(f"{lines} lines, {os.path.getsize(log) / 1e6:.0f} MB, in {log}", flush=True)
    return log, history, lines


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--lines", type=int, default=1500000)
    parser.add_argument("--growth", type=int, default=10, metavar="N",
                        help="also a log of N times the lines, for the memory's growth; 0: not")
    parser.add_argument("--workstations", type=int, default=2000)
    parser.add_argument("--format", choices=("apache", "nginx"), default="apache")
    parser.add_argument("--keep", metavar="DIR", help="write the logs there and keep them, or "
                        "take those an earlier run kept there")
    options = parser.parse_args()
    if not shutil.which("goaccess"):
        print("bench: goaccess is missing (apt-get install goaccess)", file=sys.stderr)
        return 1
    work = options.keep or tempfile.mkdtemp(prefix="mv-bench-report-")
    try:
        log, history, lines = log_of(work, options.lines, options)
        one_core = ["taskset", "-c", str(sorted(os.sched_getaffinity(0))[0])]
        # goaccess reads the same format: %D microseconds (Apache's), %T seconds (nginx's).
        taken = "%D" if options.format == "apache" else "%T"
        report = lambda log, history: one_core + [  # noqa: E731
            sys.executable, REPORT, "--history", history, log]
        commands = {
            "tools/report": report(log, history),
            "goaccess": one_core + [
                "goaccess", log, "--no-global-config", "--date-format=%d/%b/%Y",
                "--time-format=%H:%M:%S", f'--log-format=%h [%d:%t %^] "%r" %s %b {taken} "%u"',
                "-o", os.path.join(work, "goaccess.json")]}
        # Taken in turns, so that a machine busy with something else slows both alike; the best
        # of three runs counts, and the highest peak.
        times = {name: [] for name in commands}
        peaks = {name: [] for name in commands}
        for _ in range(3):
            for name, command in commands.items():
                seconds, peak = run(command)
                times[name].append(seconds)
                peaks[name].append(peak)
        for name in commands:
            best = min(times[name])
            print(f"{name + ':':14}{best:6.2f} s, {lines / best:9.0f} lines/s, "
                  f"peak {max(peaks[name]):6.1f} MB")
        ours, theirs = min(times["tools/report"]), min(times["goaccess"])
        memory = max(peaks["tools/report"]) / max(peaks["goaccess"])
        print(f"rate: {theirs / ours:.2f} of goaccess's (goal: at least 1.00)")
        print(f"memory: {memory:.2f} of goaccess's (goal: at most 1.00)")
        if options.growth:
            big, big_history, big_lines = log_of(os.path.join(work, f"x{options.growth}"),
                                                 options.lines * options.growth, options)
            seconds, peak = run(report(big, big_history))
            print(f"tools/report: {seconds:6.2f} s, {big_lines / seconds:9.0f} lines/s, peak "
                  f"{peak:6.1f} MB on {big_lines} lines")
            print(f"memory growth: {peak / max(peaks['tools/report']):.2f} for "
                  f"{big_lines / lines:.1f} times the lines (goal: at most 1.20)")
    finally:
        if not options.keep:
            shutil.rmtree(work, ignore_errors=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
