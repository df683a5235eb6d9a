#!/usr/bin/env python3
"""8:00: a whole school starting the launcher within a minute, against the server kit.

    python3 bench/burst.py                      # 2,000 launchers in 60 s, every kit and pattern
    python3 bench/burst.py --launchers 500 --seconds 15 --kits nginx --patterns close

Publishes a tree with tools/publish (a signed answer and a module) and serves it, in turn, with
the kit's Apache and mod_php, Apache and PHP-FPM, nginx and PHP-FPM, and the static sites of
Apache and nginx alone, on loopback ports with
Debian's own pools and keep-alive settings (tests/auto/server/webservers.py). Against each, it
starts simulated launchers at random moments of the window, each as the launcher talks to the
information server: one connection, the answer (getInfo), the answer's signature
(getInfoSignature) on the same connection when the server keeps it, then

- "close": the connection closed at once, as the launcher does now;
- "hold": the connection left open and idle for --hold seconds (the boxes, the module and the
  pauses of the rest of the run), as launchers before did until they exited.

"kit with keep-alive" is the Apache kit as it was before its virtual hosts said KeepAlive Off,
for comparison. While the launchers run, a probe fetches a static file (fix.exe.minisig) from
the file server every 50 ms on a connection of its own: the anchor, what the same server gives
a request that needs no PHP at that moment.

It prints, per kit and pattern, the wait for the answer (from the connection's start to the
answer's last byte) as median, p99 and maximum, how many launchers waited over a second, the
failures (no complete answer within 30 s, the launcher's own bound), and the anchor's p99.
For a person to run, as root (the servers' workers run as www-data) on Debian 12 with the test
packages (tests/packages.txt); it is not part of the tests.
"""

import argparse
import asyncio
import os
import random
import re
import shutil
import statistics
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
TOP = os.path.dirname(HERE)
sys.path.insert(0, os.path.join(TOP, "tests", "auto", "server"))
import webservers  # noqa: E402

STORAGE = "3f6c2a91-7d4e-4b08-9a1c-5e2f7b3d8c4k"
BOUND = 30.0  # the launcher's bound for an answer that does not come
# What Qt's network layer sends with every request of the launcher.
HEADERS = ("Connection: Keep-Alive\r\nAccept-Encoding: gzip, deflate\r\n"
           "Accept-Language: en-US,*\r\nUser-Agent: Mozilla/5.0\r\n")
KITS = {  # name: (web server, whether the Apache site keeps its keep-alive)
    "apache": ("apache", False),
    "apache-fpm": ("apache-fpm", False),
    "nginx": ("nginx", False),
    "apache-static": ("apache-static", False),
    "nginx-static": ("nginx-static", False),
    "kit with keep-alive": ("apache", True),
}


def percentile(values, share):
    ordered = sorted(values)
    return ordered[min(len(ordered) - 1, int(share * len(ordered)))] if ordered else float("nan")


async def exchange(reader, writer, port, target):
    """One request on the connection; returns whether the server keeps the connection."""
    writer.write(f"GET {target} HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\n{HEADERS}\r\n".encode())
    head = await reader.readuntil(b"\r\n\r\n")
    status = int(head.split(b" ", 2)[1])
    if status != 200:
        raise RuntimeError(f"status {status}")
    length = re.search(rb"(?im)^content-length:\s*(\d+)", head)
    if length:
        await reader.readexactly(int(length.group(1)))
    elif re.search(rb"(?im)^transfer-encoding:\s*chunked", head):
        while size := int((await reader.readuntil(b"\r\n")).split(b";")[0], 16):
            await reader.readexactly(size + 2)
        await reader.readuntil(b"\r\n")
    else:
        raise RuntimeError("an answer of unknown length")
    return not re.search(rb"(?im)^connection:\s*close", head)


async def launcher(port, pattern, hold, waits, failures):
    """One launcher's exchange with the information server: the wait for the answer."""
    started = time.monotonic()
    writer = None
    try:
        async with asyncio.timeout(BOUND):
            reader, writer = await asyncio.open_connection("127.0.0.1", port)
            kept = await exchange(reader, writer, port, f"/marbleVault/index.php?id={STORAGE}"
                                  "&action=getInfo")
            waits.append(time.monotonic() - started)
            if pattern == "close" or not kept:
                writer.close()
                reader, writer = await asyncio.open_connection("127.0.0.1", port)
            kept = await exchange(reader, writer, port, f"/marbleVault/index.php?id={STORAGE}"
                                  "&action=getInfoSignature")
        if pattern == "hold" and kept:
            # Idle until the run would end, or until the server closes it.
            try:
                async with asyncio.timeout(hold):
                    await reader.read()
            except TimeoutError:
                pass
    except (OSError, RuntimeError, TimeoutError, asyncio.IncompleteReadError) as error:
        failures.append(repr(error))
    finally:
        if writer:
            writer.close()


async def anchor(port, stop, waits):
    """The static file, fetched every 50 ms on a fresh connection while the launchers run."""
    while not stop.is_set():
        started = time.monotonic()
        try:
            async with asyncio.timeout(BOUND):
                reader, writer = await asyncio.open_connection("127.0.0.1", port)
                await exchange(reader, writer, port, f"/marbleVault/{STORAGE}/fix.exe.minisig")
                writer.close()
            waits.append(time.monotonic() - started)
        except (OSError, RuntimeError, TimeoutError, asyncio.IncompleteReadError):
            waits.append(BOUND)
        await asyncio.sleep(0.05)


async def burst(info_port, file_port, options, pattern):
    waits, failures, anchored = [], [], []
    randomness = random.Random(8)
    starts = sorted(randomness.uniform(0, options.seconds) for _ in range(options.launchers))
    stop = asyncio.Event()
    probe = asyncio.create_task(anchor(file_port, stop, anchored))
    begin = time.monotonic()
    tasks = []
    for start in starts:
        await asyncio.sleep(max(0.0, begin + start - time.monotonic()))
        tasks.append(asyncio.create_task(launcher(info_port, pattern, options.hold, waits,
                                                  failures)))
    await asyncio.gather(*tasks)
    stop.set()
    await probe
    return waits, failures, anchored


def publish(work):
    """The tree the servers serve: a signed answer and a module, by tools/publish."""
    keys = {}
    for name in ("module", "info"):
        pub, key = (os.path.join(work, name + suffix) for suffix in (".pub", ".key"))
        subprocess.run(["minisign", "-G", "-W", "-p", pub, "-s", key], check=True,
                       stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, timeout=60)
        keys[name] = pub, key
    module = os.path.join(work, "fix.sh")
    with open(module, "w") as file:
        file.write("#!/bin/sh\nexit 1\n")
    tree = os.path.join(work, "tree")
    subprocess.run([sys.executable, os.path.join(TOP, "tools", "publish"), "--out", tree,
                    "--id", STORAGE, "--module-public-key", keys["module"][0],
                    "--info-public-key", keys["info"][0], "--module", module,
                    "--unversioned-module", "--fix-version", "2", "--main-version", "1.3.0",
                    "--message", "Сегодня хранилище работает до 18:00.",
                    "--action", '"C:\\Program Files\\DERA\\client.exe" --storage main',
                    "--module-key", keys["module"][1], "--info-key", keys["info"][1]],
                   check=True, stdout=subprocess.DEVNULL, timeout=120)
    return tree


def kit_with_keepalive(work):
    """The kit as it was before: its site files without the lines about keep-alive."""
    kit = os.path.join(work, "kit-keepalive")
    for server in ("apache", "nginx"):
        os.makedirs(os.path.join(kit, server))
        with open(os.path.join(webservers.KIT, server, "marbleVault.conf")) as file:
            site = file.read()
        site = re.sub(r"(?m)^\s*(KeepAlive Off|keepalive_timeout [^;]*;)\n", "", site)
        with open(os.path.join(kit, server, "marbleVault.conf"), "w") as file:
            file.write(site)
    return kit


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--launchers", type=int, default=2000)
    parser.add_argument("--seconds", type=float, default=60.0, help="the window they start in")
    parser.add_argument("--hold", type=float, default=6.0,
                        help="how long a launcher of the hold pattern keeps its connection")
    parser.add_argument("--kits", default=",".join(KITS), help="of " + ", ".join(KITS))
    parser.add_argument("--patterns", default="close,hold")
    options = parser.parse_args()
    kits = options.kits.split(",")
    patterns = options.patterns.split(",")
    if not set(kits) <= set(KITS) or not set(patterns) <= {"close", "hold"}:
        parser.error("unknown kit or pattern")

    work = webservers.scratch("mv-burst-")
    try:
        tree = publish(work)
        old_kit = kit_with_keepalive(work)
        print(f"{options.launchers} launchers within {options.seconds:g} s, Debian's pools; "
              f"wait for the answer in ms (hold: {options.hold:g} s idle)")
        print(f"{'kit':22}{'pattern':8}{'median':>8}{'p99':>8}{'max':>8}{'>1 s':>6}"
              f"{'failed':>8}{'anchor p99':>12}")
        for name in kits:
            kind, keepalive = KITS[name]
            for pattern in patterns:
                info_port, file_port = webservers.free_ports(2)
                server = webservers.WebServer(
                    kind, tree, os.path.join(work, f"server-{name}-{pattern}".replace(" ", "-")),
                    info_port, file_port, pools="debian",
                    kit=old_kit if keepalive else webservers.KIT)
                with server:
                    time.sleep(2)  # the pools' first workers
                    waits, failures, anchored = asyncio.run(
                        burst(info_port, file_port, options, pattern))
                ms = lambda value: f"{1000 * value:8.1f}"  # noqa: E731
                print(f"{name:22}{pattern:8}{ms(statistics.median(waits) if waits else 0)}"
                      f"{ms(percentile(waits, 0.99))}{ms(max(waits, default=0))}"
                      f"{sum(wait > 1 for wait in waits):6}{len(failures):8}"
                      f"{1000 * percentile(anchored, 0.99):12.1f}", flush=True)
                if failures:
                    print(f"    first failure: {failures[0]}")
    finally:
        shutil.rmtree(work, ignore_errors=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
