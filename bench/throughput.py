#!/usr/bin/env python3
"""The information server's answers per second against a plain file of the same server.

    python3 bench/throughput.py                       # every kit, 5 rounds of 3 s each
    python3 bench/throughput.py --kits nginx-static,nginx-static-links --instructions 300

Publishes a tree with tools/publish (bench/burst.py's) and serves it, in turn, with each kit on
loopback ports with Debian's own pools (tests/auto/server/webservers.py; nginx with one worker
unless --nginx-workers says otherwise, so that nginx, not wrk, is what limits the figure): the
static sites of nginx and Apache, nginx with PHP-FPM, Apache with mod_php and Apache with
PHP-FPM. Against each, wrk asks for the answer (getInfo) as a launcher does, and for the same
file by its path from a plain static server that the same web server runs beside the kit's two,
with the information server's settings (Apache: KeepAlive Off, Options None; nginx:
disable_symlinks, keepalive_timeout 2 s; both: Cache-Control: no-store). Rounds alternate
between the two; the figure is getInfo ÷ the plain file, each the median of its rounds; beside
it the same ratio of requests per CPU second that the server's processes (PHP-FPM's among them)
used, which other load on the machine disturbs less than the rate. "nginx-static-links" is
nginx's static site without disable_symlinks in any server, the plain one too, to see what the
check of every path costs.

With --instructions N, each of nginx's static sites is then run once more under valgrind's
callgrind as one process (master_process off), for N requests of each kind on kept-alive
connections: the instructions nginx runs in user space a request, which no other load changes
(the system calls, the kernel's part, strace shows to be the same for both).

wrk keeps its connections where the server keeps them (nginx: keepalive_timeout 2 s; the Apache
sites say KeepAlive Off, so there every request has its own connection); --close sends
"Connection: close" with every request, as a launcher does. For a person to run, as root (the
servers' workers run as www-data) on Debian 12 with the test packages (tests/packages.txt) and
wrk (apt-get install wrk; valgrind for --instructions); it is not part of the tests and exits 0
whatever the figures.
"""

import argparse
import http.client
import os
import re
import shutil
import signal
import statistics
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
TOP = os.path.dirname(HERE)
sys.path.insert(0, os.path.join(TOP, "tests", "auto", "server"))
sys.path.insert(0, HERE)
import burst  # noqa: E402
import webservers  # noqa: E402

STORAGE = burst.STORAGE
KITS = {  # name: (web server kind, site files without disable_symlinks)
    "nginx-static": ("nginx-static", False),
    "apache-static": ("apache-static", False),
    "nginx": ("nginx", False),
    "apache": ("apache", False),
    "apache-fpm": ("apache-fpm", False),
    "nginx-static-links": ("nginx-static", True),
}


# The yardstick: a plain static server beside the kit's two, with the information server's own
# settings, that sends the tree's files by their paths.
PLAIN_NGINX = """
server {
    listen 127.0.0.1:%(port)d;
    root /srv/marbleVault/info;
    autoindex off;
    disable_symlinks on from=$document_root;
    keepalive_timeout 2s;
    add_header Cache-Control no-store always;
}
"""
PLAIN_APACHE = """
Listen 127.0.0.1:%(port)d
<VirtualHost *:%(port)d>
    DocumentRoot ${MARBLEVAULT_ROOT}/info
    KeepAlive Off
    <Directory ${MARBLEVAULT_ROOT}/info>
        Options None
        AllowOverride None
        Require all granted
    </Directory>
    <IfModule headers_module>
        Header always set Cache-Control no-store
    </IfModule>
</VirtualHost>
"""


def bench_kit(work, name, port, links):
    """The kit's site files with the plain server on port appended, and with links followed
    (nginx's disable_symlinks lines taken out of every server) when links is true."""
    kit = os.path.join(work, "kit-" + name)
    shutil.copytree(webservers.KIT, kit)
    for server, plain in (("nginx", PLAIN_NGINX), ("apache", PLAIN_APACHE)):
        for site in ("marbleVault.conf", "marbleVault-static.conf"):
            path = os.path.join(kit, server, site)
            with open(path) as file:
                text = file.read() + plain % {"port": port}
            if links:
                text = re.sub(r"(?m)^\s*disable_symlinks [^;]*;\n", "", text)
            with open(path, "w") as file:
                file.write(text)
    return kit


def cpu_seconds(server):
    """The CPU time that the server's processes (and PHP-FPM's) have used so far, with that of
    the workers that have ended (PHP-FPM's pool shrinks after a round), which their parent
    counts once it has reaped them."""
    sessions = {process.pid for process in server.processes}
    ticks = 0
    for pid in filter(str.isdigit, os.listdir("/proc")):
        try:
            if os.getsid(int(pid)) in sessions:
                with open(f"/proc/{pid}/stat") as file:
                    fields = file.read().rsplit(")", 1)[1].split()
                ticks += sum(map(int, fields[11:15]))  # utime, stime, cutime, cstime
        except (OSError, ValueError):
            continue  # a process that has ended
    return ticks / os.sysconf("SC_CLK_TCK")


def wrk(port, target, options, server):
    """One round of wrk: requests per second, and requests per CPU second of the server."""
    command = ["wrk", "-t", str(options.threads), "-c", str(options.connections),
               "-d", f"{options.seconds:g}s", f"http://127.0.0.1:{port}{target}"]
    if options.close:
        command[1:1] = ["-H", "Connection: close"]
    used = cpu_seconds(server)
    done = subprocess.run(command, capture_output=True, text=True, timeout=options.seconds + 60)
    used = cpu_seconds(server) - used
    rate = re.search(r"Requests/sec:\s*([\d.]+)", done.stdout)
    count = re.search(r"(\d+) requests in", done.stdout)
    errors = re.search(r"Non-2xx or 3xx responses: (\d+)", done.stdout)
    if done.returncode or not rate or not count or errors:
        raise RuntimeError(f"wrk failed:\n{done.stdout}{done.stderr}")
    return float(rate.group(1)), int(count.group(1)) / max(used, 0.01)


def instructions(config, port, target, count, work):
    """The instructions that nginx (one process, under callgrind) runs in user space for count
    requests on kept-alive connections, its start and stop included."""
    out = os.path.join(work, f"callgrind.{port}.{count}")
    nginx = subprocess.Popen(["valgrind", "--tool=callgrind", f"--callgrind-out-file={out}",
                              "/usr/sbin/nginx", "-c", config, "-g", "master_process off;"],
                             stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        if not webservers.wait_until(lambda: webservers.listeners(port), 60):
            raise RuntimeError("nginx did not start under valgrind")
        done = 0
        while done < count:
            connection = http.client.HTTPConnection("127.0.0.1", port, timeout=30)
            for _ in range(min(500, count - done)):  # within nginx's keepalive_requests
                connection.request("GET", target)
                response = connection.getresponse()
                response.read()
                if response.status != 200:
                    raise RuntimeError(f"status {response.status}")
                done += 1
            connection.close()
    finally:
        nginx.send_signal(signal.SIGINT)
        nginx.wait(150)
    with open(out) as file:
        return int(re.search(r"(?m)^(?:summary|totals): (\d+)", file.read()).group(1))


def count_instructions(server, work, answer, plain, plain_port, count):
    """getInfo's and the plain file's instructions a request, for the nginx just stopped."""
    config = os.path.join(server.work, "nginx.conf")
    start = instructions(config, server.info_port, answer, 0, work)
    getinfo = (instructions(config, server.info_port, answer, count, work) - start) / count
    file = (instructions(config, plain_port, plain, count, work) - start) / count
    return getinfo, file


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--kits", default=",".join(KITS), help="of " + ", ".join(KITS))
    parser.add_argument("--rounds", type=int, default=5)
    parser.add_argument("--seconds", type=float, default=3.0, help="of each round")
    parser.add_argument("--connections", type=int, default=32)
    parser.add_argument("--threads", type=int, default=2)
    parser.add_argument("--nginx-workers", default="1",
                        help="nginx's worker_processes (Debian's: auto, one a core, which wrk "
                             "cannot keep busy)")
    parser.add_argument("--pcre-jit", action="store_true",
                        help="nginx's pcre_jit on (Debian's nginx.conf leaves it off)")
    parser.add_argument("--instructions", type=int, default=0, metavar="N",
                        help="also count, with valgrind's callgrind, the instructions nginx runs "
                             "in user space for N requests of each kind")
    parser.add_argument("--close", action="store_true",
                        help="a connection per request, as the launcher")
    options = parser.parse_args()
    kits = options.kits.split(",")
    if not set(kits) <= set(KITS):
        parser.error("unknown kit")
    if not shutil.which("wrk"):
        parser.error("needs wrk (apt-get install wrk)")

    webservers.POOLS["bench"] = dict(webservers.POOLS["debian"],
                                     nginx=f"worker_processes {options.nginx_workers};\n"
                                     + ("pcre_jit on;\n" if options.pcre_jit else ""))
    work = webservers.scratch("mv-throughput-")
    try:
        tree = burst.publish(work)
        answer = f"/marbleVault/index.php?id={STORAGE}&action=getInfo"
        plain = f"/marbleVault/{STORAGE}/info.json"
        print(f"wrk -t {options.threads} -c {options.connections}, {options.rounds} rounds of "
              f"{options.seconds:g} s, nginx worker_processes {options.nginx_workers}"
              f"{' and pcre_jit on' if options.pcre_jit else ''}, "
              f"{'Connection: close' if options.close else 'keep-alive'}; medians")
        for name in kits:
            kind, links = KITS[name]
            info_port, file_port, plain_port = webservers.free_ports(3)
            server = webservers.WebServer(kind, tree, os.path.join(work, "server-" + name),
                                          info_port, file_port, pools="bench",
                                          kit=bench_kit(work, name, plain_port, links))
            rates = {"getInfo": [], "plain": []}
            per_cpu = {"getInfo": [], "plain": []}
            with server:
                time.sleep(2)  # the pools' first workers
                wrk(info_port, answer, options, server)  # warms the caches, not counted
                for _ in range(options.rounds):
                    for key, port, target in (("getInfo", info_port, answer),
                                              ("plain", plain_port, plain)):
                        rate, efficiency = wrk(port, target, options, server)
                        rates[key].append(rate)
                        per_cpu[key].append(efficiency)
            rate = {key: statistics.median(values) for key, values in rates.items()}
            cpu = {key: statistics.median(values) for key, values in per_cpu.items()}
            print(f"{name:20} getInfo {rate['getInfo']:7.0f}/s  plain file {rate['plain']:7.0f}/s"
                  f"  getInfo / plain {rate['getInfo'] / rate['plain']:.2f}"
                  f"  (per CPU second of the server: {cpu['getInfo']:.0f} / {cpu['plain']:.0f}"
                  f" = {cpu['getInfo'] / cpu['plain']:.2f})", flush=True)
            print(f"    rounds, getInfo: {', '.join(f'{value:.0f}' for value in rates['getInfo'])}"
                  f"; plain: {', '.join(f'{value:.0f}' for value in rates['plain'])}")
            if options.instructions and kind == "nginx-static":
                getinfo, file = count_instructions(server, work, answer, plain, plain_port,
                                                   options.instructions)
                print(f"    instructions a request in user space: getInfo {getinfo:.0f}, "
                      f"plain file {file:.0f}; plain / getInfo {file / getinfo:.2f}", flush=True)
    finally:
        shutil.rmtree(work, ignore_errors=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
