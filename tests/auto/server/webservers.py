"""Debian's Apache with mod_php, with PHP-FPM or alone, and nginx with PHP-FPM or alone, started
on loopback ports with configurations of their own (every file they write stays in one work
folder) around the server kit's own site files, server/apache/marbleVault.conf and
server/nginx/marbleVault.conf, or their static variants.

    with WebServer("apache", tree, work, info_port, file_port) as server: ...

The kinds: "apache" (prefork and mod_php, as libapache2-mod-php sets Apache up), "apache-fpm"
(event and mod_proxy_fcgi, with Debian's php8.2-fpm configuration enabled, as "a2enconf
php8.2-fpm" does) and "nginx"; and the static sites, server/apache/marbleVault-static.conf and
server/nginx/marbleVault-static.conf, with no PHP at all: "apache-static" (event, mod_rewrite
and mod_headers, no PHP module loaded) and "nginx-static" (no PHP-FPM started, no FastCGI).

tree is a folder as tools/publish writes it (info/ and files/). The servers' pools are small for
the tests, or, with pools="debian", those of Debian's own configuration files (for
bench/burst.py); kit names another folder with the two site files in place of server/. As root, the servers' workers
and PHP run as www-data, as on a school's server, so the tree and the work folder must be
readable by it, and so must every folder above them: the clone may lie in a folder only its owner
may enter (/root, or one of mktemp -d). scratch() makes a folder for both where www-data can
reach it; a server given a tree or work folder it cannot reach refuses to start, naming the
folder in the way. As another user they run as that user. Every wait is bounded.
"""

import atexit
import glob
import json
import os
import pwd
import re
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time

TOP = os.path.dirname(os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(
    __file__)))))
KIT = os.path.join(TOP, "server")
START_BOUND = 30  # seconds for a server to listen
STOP_BOUND = 10
SERVER_USER = "www-data"  # the workers' user when started as root, as on a school's server


def free_ports(count):
    """count different ports on 127.0.0.1 that are free now (each probe holds its port until all
    are picked, so none comes twice)."""
    probes = [socket.socket() for _ in range(count)]
    try:
        for probe in probes:
            probe.bind(("127.0.0.1", 0))
        return [probe.getsockname()[1] for probe in probes]
    finally:
        for probe in probes:
            probe.close()


def free_port():
    return free_ports(1)[0]


def listeners(port, address="127.0.0.1"):
    """The processes that listen on address:port (127.0.0.1 by default), as {pid: command line}
    (of those whose open files this user may read)."""
    address = "%08X:%04X" % (int.from_bytes(socket.inet_aton(address), sys.byteorder), port)
    with open("/proc/net/tcp") as table:
        sockets = {f"socket:[{fields[9]}]" for fields in map(str.split, list(table)[1:])
                   if fields[1] == address and fields[3] == "0A"}  # 0A: LISTEN
    found = {}
    for pid in filter(str.isdigit, os.listdir("/proc")) if sockets else ():
        try:
            if any(os.readlink(f"/proc/{pid}/fd/{fd}") in sockets
                   for fd in os.listdir(f"/proc/{pid}/fd")):
                with open(f"/proc/{pid}/cmdline", "rb") as file:
                    found[int(pid)] = file.read().replace(b"\0", b" ").decode(errors="replace")
        except OSError:
            continue  # a process that has ended, or one of another user
    return found


def listening(port, session, address="127.0.0.1"):
    """Whether a process of the session (a server started as its leader) listens on
    address:port. Another program that has taken the port does not count: a test would talk to
    a server it did not configure."""
    for pid in listeners(port, address):
        try:
            if os.getsid(pid) == session:
                return True
        except OSError:
            continue
    return False


def wait_until(predicate, seconds, step=0.1):
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        if predicate():
            return True
        time.sleep(step)
    return predicate()


def run_driver(driver, home, info_port, file_port, module_key, info_key, pause_ms=100,
               timeout=60):
    """One start of the test driver (the launcher with test hooks) in home, against the kit's two
    hosts on 127.0.0.1: its finished process and its events (boxes, statuses, log lines)."""
    events = os.path.join(home, "events.jsonl")
    if os.path.exists(events):
        os.remove(events)
    env = {name: value for name, value in os.environ.items()
           if not name.startswith(("MV_", "QT_"))}
    env.update(HOME=home, XDG_DATA_HOME=os.path.join(home, ".local/share"),
               QT_QPA_PLATFORM="offscreen", MV_INFO_HOST=f"127.0.0.1:{info_port}",
               MV_FILE_HOST=f"127.0.0.1:{file_port}", MV_PUBLIC_KEY=module_key,
               MV_INFO_PUBLIC_KEY=info_key, MV_PAUSE_MS=str(pause_ms),
               MV_BOX_DELAY_MS=str(pause_ms), MV_EVENTS=events)
    done = subprocess.run([driver], env=env, cwd=home, capture_output=True, timeout=timeout)
    recorded = []
    if os.path.exists(events):
        with open(events, encoding="utf-8") as file:
            recorded = [json.loads(line) for line in file]
    return done, recorded


def as_root():
    return os.geteuid() == 0


# Run as the servers' user with the folders from / down to a folder: prints the first it may not
# enter, or the last when it may not list it; nothing when it may do both. (A shell: this
# Python may itself lie where that user cannot reach.)
REACH = 'for p; do [ -x "$p" ] || { echo "$p"; exit; }; done; [ -r "$p" ] || echo "$p"'


def unreachable(folder):
    """None when the servers' workers may enter and list folder; otherwise why not, naming the
    folder in the way with its mode and owner. Asked of the kernel as the servers' user, so
    ACLs and groups count as they do for the workers."""
    folder = os.path.abspath(folder)
    if not as_root():
        return None  # the workers run as this user
    # A tree that is yet to be made (a deploy puts it in place) is reached through the folder
    # it will be made in.
    while not os.path.lexists(folder) and folder != os.path.dirname(folder):
        folder = os.path.dirname(folder)
    above = [folder]
    while above[-1] != os.path.dirname(above[-1]):
        above.append(os.path.dirname(above[-1]))
    done = subprocess.run(["/bin/sh", "-c", REACH, "sh", *reversed(above)], user=SERVER_USER,
                          group=SERVER_USER, extra_groups=[], cwd="/", env={},
                          capture_output=True, text=True, timeout=30)
    if done.returncode:
        raise RuntimeError(f"cannot check {folder} as {SERVER_USER}: {done.stderr}")
    blocker = done.stdout.strip()
    if not blocker:
        return None
    status = os.stat(blocker)
    owner = pwd.getpwuid(status.st_uid).pw_name
    return (f"{SERVER_USER}, the web server's user, cannot reach {folder}: {blocker} is mode "
            f"{status.st_mode & 0o7777:04o}, owned by {owner}. Serve from a folder it can "
            f"reach (webservers.scratch() makes one under the system's temporary folder).")


def scratch(prefix):
    """A new folder (mode 0755) for a test's served tree and the servers' work folder, which the
    servers' workers can reach: in the temporary folder ($TMPDIR), or in /tmp when that is one
    only its owner may enter (as libpam-tmpdir's /tmp/user/0). Raises, saying why, when neither
    is reachable. The caller removes it."""
    reasons = []
    for base in dict.fromkeys([tempfile.gettempdir(), "/tmp"]):
        reason = unreachable(base)
        if reason is None:
            folder = tempfile.mkdtemp(prefix=prefix, dir=base)
            os.chmod(folder, 0o755)
            return folder
        reasons.append(reason)
    raise RuntimeError("no temporary folder for the web servers' files: " + " ".join(reasons))


# The workers, and how long a connection may wait idle: small for the tests (the compiled-in
# keep-alive of Apache, nginx's 75 s), or as Debian's apache2.conf, mpm_*.conf, php-fpm's www.conf
# and nginx.conf set them.
POOLS = {
    "test": {
        "prefork": "StartServers 1\nMinSpareServers 1\nMaxSpareServers 3\nMaxRequestWorkers 8\n",
        "event": "StartServers 1\nThreadsPerChild 8\nMaxRequestWorkers 8\nMinSpareThreads 1\n"
                 "MaxSpareThreads 8\n",
        "apache": "Timeout 30\n",
        "fpm": "pm = static\npm.max_children = 2\n",
        "nginx": "worker_processes 1;\n",
        "nginx events": "worker_connections 64;",
        "nginx http": "",
    },
    "debian": {
        "prefork": "StartServers 5\nMinSpareServers 5\nMaxSpareServers 10\n"
                   "MaxRequestWorkers 150\nMaxConnectionsPerChild 0\n",
        "event": "StartServers 2\nMinSpareThreads 25\nMaxSpareThreads 75\nThreadLimit 64\n"
                 "ThreadsPerChild 25\nMaxRequestWorkers 150\nMaxConnectionsPerChild 0\n",
        "apache": "Timeout 300\nKeepAlive On\nMaxKeepAliveRequests 100\nKeepAliveTimeout 5\n",
        "fpm": "pm = dynamic\npm.max_children = 5\npm.start_servers = 2\n"
               "pm.min_spare_servers = 1\npm.max_spare_servers = 3\n",
        "nginx": "worker_processes auto;\n",
        "nginx events": "worker_connections 768;",
        "nginx http": "    sendfile on;\n    tcp_nopush on;\n    keepalive_timeout 65;\n",
    },
}


class WebServer:
    def __init__(self, kind, tree, work, info_port, file_port, pools="test", kit=KIT,
                 address="127.0.0.1"):
        """address: the loopback address both ports listen on (127.0.0.x: several servers on
        the same ports, as several machines behind one name)."""
        self.kind, self.tree, self.work = kind, os.path.abspath(tree), os.path.abspath(work)
        self.address = address
        self.info_port, self.file_port = info_port, file_port
        self.pools, self.kit = POOLS[pools], kit
        self.processes = []
        os.makedirs(self.work, exist_ok=True)
        os.chmod(self.work, 0o755)

    def __enter__(self):
        # A worker that cannot reach the tree answers 403 to every request, which would read as
        # a fault of the site; refused here with the reason instead.
        for folder in (self.tree, self.work):
            reason = unreachable(folder)
            if reason is not None:
                raise RuntimeError(reason)
        # Stopped however the test ends, also when ctest ends it past its time.
        atexit.register(self.stop)
        signal.signal(signal.SIGTERM, lambda *_: sys.exit(1))
        try:
            if self.kind in ("apache", "apache-fpm", "apache-static"):
                self.start_apache({"apache": "mod_php", "apache-fpm": "fpm"}.get(self.kind))
            elif self.kind in ("nginx", "nginx-static"):
                self.start_nginx(php=self.kind == "nginx")
            else:
                raise ValueError(self.kind)
        except BaseException:
            self.stop()
            raise
        return self

    def __exit__(self, *exception):
        self.stop()

    def logs(self):
        """The servers' own logs, for a failure's message."""
        text = []
        for path in sorted(glob.glob(os.path.join(self.work, "*.log"))):
            with open(path, errors="replace") as file:
                text.append(f"--- {os.path.basename(path)}\n{file.read()[-4000:]}")
        return "\n".join(text)

    def access_logs(self):
        """The kit's access logs of the two virtual hosts, as its site files name them."""
        return [os.path.join(self.work, f"marbleVault-{host}-access.log")
                for host in ("info", "files")]

    def spawn(self, name, command):
        with open(os.path.join(self.work, name + ".log"), "w") as log:
            self.processes.append(subprocess.Popen(command, stdout=log, stderr=subprocess.STDOUT,
                                                   stdin=subprocess.DEVNULL,
                                                   start_new_session=True))

    def wait_for(self, ready, what):
        if not wait_until(lambda: ready() or any(p.poll() is not None for p in self.processes),
                          START_BOUND) or not ready():
            raise RuntimeError(f"{what} did not start:\n{self.logs()}")

    def listening(self):
        """Whether the server last started listens on both ports."""
        session = self.processes[-1].pid
        return (listening(self.info_port, session, self.address)
                and listening(self.file_port, session, self.address))

    def start_php_fpm(self):
        """Debian's PHP-FPM with a pool of its own; returns its socket."""
        fpm = sorted(glob.glob("/usr/sbin/php-fpm*"))
        if not fpm:
            raise RuntimeError("no php-fpm in /usr/sbin")
        socket_path = os.path.join(self.work, "php-fpm.sock")
        pool_user = f"user = {SERVER_USER}\ngroup = {SERVER_USER}\n" if as_root() else ""
        fpm_config = os.path.join(self.work, "php-fpm.conf")
        with open(fpm_config, "w") as file:
            file.write(f"""[global]
pid = {self.work}/php-fpm.pid
error_log = {self.work}/php-fpm-error.log
daemonize = no
[marbleVault]
{pool_user}listen = {socket_path}
listen.mode = 0666
{self.pools["fpm"]}""")
        self.spawn("php-fpm", [fpm[-1], "--fpm-config", fpm_config, "--nodaemonize"])
        self.wait_for(lambda: os.path.exists(socket_path), "PHP-FPM")
        return socket_path

    def start_apache(self, php):
        """php: "mod_php", "fpm" or None (the static site, and no PHP module loaded)."""
        run = os.path.join(self.work, "run")
        os.makedirs(run, exist_ok=True)
        user = f"User {SERVER_USER}\nGroup {SERVER_USER}\n" if as_root() else ""
        site = "marbleVault.conf"
        if not php:
            # Debian's Apache as it comes (event), with the two modules the static site needs.
            site = "marbleVault-static.conf"
            modules = f"""Include /etc/apache2/mods-available/mpm_event.load
Include /etc/apache2/mods-available/rewrite.load
Include /etc/apache2/mods-available/headers.load
{self.pools["event"]}"""
        elif php == "fpm":
            socket_path = self.start_php_fpm()
            # Debian's own handler for every .php file, pointed at this run's pool.
            with open(glob.glob("/etc/apache2/conf-available/php*-fpm.conf")[-1]) as file:
                debian_fpm = file.read()
            debian_fpm = re.sub(r"unix:/run/php/php[0-9.]+-fpm\.sock", f"unix:{socket_path}",
                                debian_fpm)
            modules = f"""Include /etc/apache2/mods-available/mpm_event.load
Include /etc/apache2/mods-available/proxy.load
Include /etc/apache2/mods-available/proxy_fcgi.load
Include /etc/apache2/mods-available/setenvif.load
{debian_fpm}
Define MARBLEVAULT_PHP_FPM_SOCKET {socket_path}
{self.pools["event"]}"""
        else:
            modules = f"""Include /etc/apache2/mods-available/mpm_prefork.load
IncludeOptional /etc/apache2/mods-available/php*.load
IncludeOptional /etc/apache2/mods-available/php*.conf
{self.pools["prefork"]}"""
        config = os.path.join(self.work, "apache2.conf")
        with open(config, "w") as file:
            file.write(f"""ServerRoot "{self.work}"
DefaultRuntimeDir "{run}"
PidFile "{run}/apache2.pid"
ErrorLog "{self.work}/apache-error.log"
LogLevel warn
LogFormat "%{{local}}p \\"%r\\" %>s %b" kit
CustomLog "{self.work}/apache-access.log" kit
ServerName 127.0.0.1
{user}Include /etc/apache2/mods-available/authz_core.load
Include /etc/apache2/mods-available/mime.load
TypesConfig /etc/mime.types
{modules}{self.pools["apache"]}Listen {self.address}:{self.info_port}
Listen {self.address}:{self.file_port}
Define MARBLEVAULT_ROOT {self.tree}
Define MARBLEVAULT_INFO_NAME 127.0.0.1
Define MARBLEVAULT_INFO_PORT {self.info_port}
Define MARBLEVAULT_FILE_NAME 127.0.0.1
Define MARBLEVAULT_FILE_PORT {self.file_port}
Define MARBLEVAULT_LOG_DIR {self.work}
Include {self.kit}/apache/{site}
""")
        self.spawn("apache", ["/usr/sbin/apache2", "-f", config, "-DFOREGROUND"])
        self.wait_for(self.listening, "Apache")

    def start_nginx(self, php=True):
        # The kit's server blocks, with this run's ports, tree and PHP-FPM socket in place of
        # the values an admin changes. The static site has no PHP-FPM, and none is started.
        name = "marbleVault.conf" if php else "marbleVault-static.conf"
        values = [("listen 80;", f"listen {self.address}:{self.info_port};"),
                  ("listen 8080;", f"listen {self.address}:{self.file_port};"),
                  ("/srv/marbleVault", self.tree)]
        if php:
            values.append(("unix:/run/php/php8.2-fpm.sock", f"unix:{self.start_php_fpm()}"))
        with open(os.path.join(self.kit, "nginx", name)) as file:
            site = file.read()
        for old, new in values + [("/var/log/nginx/", self.work + "/")]:
            if site.count(old) < 1:
                raise RuntimeError(f"server/nginx/{name} no longer has {old!r}")
            site = site.replace(old, new)
        if not php and "fastcgi" in site:
            raise RuntimeError(f"server/nginx/{name} names FastCGI")
        with open(os.path.join(self.work, "marbleVault.conf"), "w") as file:
            file.write(site)
        if php:
            shutil.copy("/etc/nginx/fastcgi_params", self.work)
        user = f"user {SERVER_USER};\n" if as_root() else ""
        temp = os.path.join(self.work, "temp")
        os.makedirs(temp, exist_ok=True)
        os.chmod(temp, 0o777)
        config = os.path.join(self.work, "nginx.conf")
        with open(config, "w") as file:
            file.write(f"""{user}daemon off;
{self.pools["nginx"]}pid {self.work}/nginx.pid;
error_log {self.work}/nginx-error.log warn;
events {{ {self.pools["nginx events"]} }}
http {{
{self.pools["nginx http"]}    access_log {self.work}/nginx-access.log;
    client_body_temp_path {temp}/body;
    proxy_temp_path {temp}/proxy;
    fastcgi_temp_path {temp}/fastcgi;
    uwsgi_temp_path {temp}/uwsgi;
    scgi_temp_path {temp}/scgi;
    include {self.work}/marbleVault.conf;
}}
""")
        self.spawn("nginx", ["/usr/sbin/nginx", "-p", self.work + "/", "-c", config,
                             "-e", os.path.join(self.work, "nginx-startup.log")])
        self.wait_for(self.listening, "nginx")

    def stop(self):
        for process in reversed(self.processes):
            if process.poll() is None:
                os.killpg(process.pid, signal.SIGTERM)
            try:
                process.wait(STOP_BOUND)
            except subprocess.TimeoutExpired:
                os.killpg(process.pid, signal.SIGKILL)
                process.wait(STOP_BOUND)
        self.processes = []
