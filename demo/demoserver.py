#!/usr/bin/env python3
"""Demo servers for the marbleVault launcher, on loopback only.

The information server answers GET /marbleVault/index.php?id=<storage id>&action=getInfo with
the five-key JSON object. With --signed-info FOLDER it writes that answer to FOLDER/info.json
when it starts and then serves the two files as the deployed index.php does: info.json for
getInfo and info.json.minisig (signed with minisign -Sm after the start) for getInfoSignature,
both read afresh for each request, so that they can be signed or changed while it runs. The file server answers GET /marbleVault/<storage id>/fix.exe and
/marbleVault/<storage id>/fix.exe.minisig from a folder laid out as <folder>/<storage id>/<file>.
Every request is logged on standard output, one line each.

Python 3 standard library only.
"""

import argparse
import errno
import json
import os
import re
import sys
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from urllib.parse import parse_qs, urlsplit

HOST = "127.0.0.1"
SERVED_FILES = ("fix.exe", "fix.exe.minisig")
STORAGE_ID = re.compile(r"^[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{11}[g-z]$")

log_lock = threading.Lock()


def log(server, text):
    stamp = time.strftime("%H:%M:%S") + "." + "%03d" % (time.time() * 1000 % 1000)
    with log_lock:
        print(f"{stamp} {server:<5} {text}", flush=True)


def info_answer(options):
    """The status, body and content type of the information server's answer."""
    if options.server_error == "empty":
        return 200, b"", "text/plain"
    if options.server_error == "html":
        body = "<html><body><h1>500 Internal Server Error</h1></body></html>\n"
        return 500, body.encode(), "text/html; charset=utf-8"
    if options.server_error == "blank":
        info = dict.fromkeys(("mainVersion", "fixVersion", "actionVersion", "message",
                              "mainVersionText"), "")
    else:
        info = {
            "mainVersion": options.main_version,
            "fixVersion": options.fix_version,
            "actionVersion": options.action,
            "message": options.message,
            "mainVersionText": options.main_version_text,
        }
    body = json.dumps(info, ensure_ascii=False, indent=1) + "\n"
    return 200, body.encode("utf-8"), "application/json; charset=utf-8"


class Handler(BaseHTTPRequestHandler):
    server_version = "marbleVaultDemo/1.0"
    name = "?"

    def log_message(self, format, *args):
        pass  # every request gets one line of its own, written by answer()

    def answer(self, status, body, content_type, note=""):
        self.send_response(status)
        self.send_header("Content-Type", content_type)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        log(self.name, f"{self.command} {self.path} -> {status}, {len(body)} bytes{note}")
        if self.command != "HEAD":
            self.send_body(body)

    def send_body(self, body):
        self.wfile.write(body)

    def do_HEAD(self):
        self.do_GET()


class InfoHandler(Handler):
    name = "info"

    def do_GET(self):
        url = urlsplit(self.path)
        action = parse_qs(url.query).get("action")
        signed = self.server.options.signed_info
        actions = (["getInfo"], ["getInfoSignature"]) if signed else (["getInfo"],)
        if url.path != "/marbleVault/index.php" or action not in actions:
            self.answer(404, b"not found\n", "text/plain")
            return
        status, body, content_type = info_answer(self.server.options)
        note = f" (server error: {self.server.options.server_error})" \
            if self.server.options.server_error else ""
        if signed:
            name = "info.json" if action == ["getInfo"] else "info.json.minisig"
            try:
                with open(os.path.join(signed, name), "rb") as file:
                    body = file.read()
            except OSError:
                self.answer(404, b"not found\n", "text/plain", f" (no {name})")
                return
            if name == "info.json.minisig":
                status, content_type = 200, "text/plain"
            note += f" ({name})"
        self.answer(status, body, content_type, note)


class FileHandler(Handler):
    name = "files"
    throttled = False

    def do_GET(self):
        parts = urlsplit(self.path).path.split("/")
        # ["", "marbleVault", "<storage id>", "<file>"]
        if (len(parts) != 4 or parts[0] or parts[1] != "marbleVault"
                or not STORAGE_ID.match(parts[2]) or parts[3] not in SERVED_FILES):
            self.answer(404, b"not found\n", "text/plain")
            return
        path = os.path.join(self.server.options.files, parts[2], parts[3])
        try:
            with open(path, "rb") as file:
                body = file.read()
        except OSError:
            self.answer(404, b"not found\n", "text/plain", f" (no {path})")
            return
        self.throttled = parts[3] == "fix.exe" and self.server.options.throttle > 0
        note = f" over {self.server.options.throttle:g} s" if self.throttled else ""
        self.answer(200, body, "application/octet-stream", note)

    # The module goes out in small pieces spread over the throttle time, so that the launcher's
    # progress line can be watched.
    def send_body(self, body):
        if not self.throttled:
            self.wfile.write(body)
            return
        chunk = self.server.options.chunk
        pieces = max(1, (len(body) + chunk - 1) // chunk)
        delay = self.server.options.throttle / max(1, pieces - 1)
        started = time.monotonic()
        try:
            for offset in range(0, len(body), chunk):
                if offset:
                    time.sleep(delay)
                self.wfile.write(body[offset:offset + chunk])
                self.wfile.flush()
        except (BrokenPipeError, ConnectionResetError):
            log(self.name, f"{self.path}: the client went away after {offset} bytes")
            return
        log(self.name, f"{self.path}: sent in {time.monotonic() - started:.1f} s")


# A port that another program holds (another run's test of a launcher built for the same
# ports, say) is waited for, at most this long.
PORT_WAIT = 60


def serve(handler, port, options):
    deadline = time.monotonic() + PORT_WAIT
    said = False
    while True:
        try:
            server = ThreadingHTTPServer((HOST, port), handler)
            break
        except OSError as error:
            if error.errno != errno.EADDRINUSE or time.monotonic() > deadline:
                raise
            if not said:
                print(f"demoserver: port {port} on {HOST} is taken; waiting up to {PORT_WAIT} s "
                      "for it", flush=True)
                said = True
            time.sleep(0.5)
    server.daemon_threads = True
    server.options = options
    threading.Thread(target=server.serve_forever, daemon=True).start()
    return server


def main():
    parser = argparse.ArgumentParser(
        description="Play the launcher's information server and file server on 127.0.0.1.")
    parser.add_argument("--info-port", type=int, default=8471,
                        help="port of the information server (default %(default)s)")
    parser.add_argument("--file-port", type=int, default=8472,
                        help="port of the file server (default %(default)s)")
    parser.add_argument("--files", required=True,
                        help="folder holding <storage id>/fix.exe and <storage id>/fix.exe.minisig")
    parser.add_argument("--main-version", default="1.3.0",
                        help="mainVersion; anything but 1.3.0 shows the \"Информация\" box")
    parser.add_argument("--main-version-text", default="",
                        help="mainVersionText, the text of the \"Информация\" box")
    parser.add_argument("--fix-version", default="1",
                        help="fixVersion; a version the launcher has not recorded makes it "
                             "download the module")
    parser.add_argument("--action", default="",
                        help="actionVersion, the storage client's command line")
    parser.add_argument("--message", default="",
                        help="message; a non-empty one shows the \"Системное сообщение\" box")
    parser.add_argument("--server-error", choices=("empty", "html", "blank"),
                        help="answer the information query unusably: an empty body, an HTML "
                             "error page with status 500, or the five keys all empty")
    parser.add_argument("--signed-info", metavar="FOLDER",
                        help="write the answer to FOLDER/info.json and serve it and its signature "
                             "FOLDER/info.json.minisig from there")
    parser.add_argument("--throttle", type=float, default=0, metavar="SECONDS",
                        help="spread the transfer of fix.exe over this many seconds")
    parser.add_argument("--chunk", type=int, default=32 * 1024, metavar="BYTES",
                        help="piece size of a throttled transfer (default %(default)s)")
    options = parser.parse_args()
    if options.signed_info:
        # The exact bytes that IT staff would sign; the answer's status stays as it is.
        with open(os.path.join(options.signed_info, "info.json"), "wb") as file:
            file.write(info_answer(options)[1])

    try:
        servers = [serve(InfoHandler, options.info_port, options),
                   serve(FileHandler, options.file_port, options)]
    except OSError as error:
        sys.exit(f"demoserver: cannot listen on {HOST}: {error}")
    log("ready", f"information server http://{HOST}:{options.info_port}/marbleVault/index.php, "
        f"file server http://{HOST}:{options.file_port}/marbleVault/ from "
        f"{os.path.abspath(options.files)}")
    try:
        threading.Event().wait()
    except KeyboardInterrupt:
        pass
    for server in servers:
        server.shutdown()


if __name__ == "__main__":
    main()
