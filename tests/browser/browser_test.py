#!/usr/bin/env python3
"""The service in Debian's Chromium, end to end.

Starts the service built here with no identity file under a temporary HOME
(so it makes its own localhost certificate), trusts that certificate the way
the README tells users (an NSS database under that HOME), serves a test page
from a local origin, and drives the page in headless Chromium over the
DevTools protocol (--remote-debugging-pipe: no port, no third-party package).
The page calls the service through web/zavorori.js; each case's outcome is
read back with Runtime.evaluate.

    browser_test.py --zavorori build/zavorori                 the suite
    browser_test.py --zavorori build/zavorori --bench 50 \\
                    --zav-bench build/bench/zav_bench          figures

Python 3 standard library only. Every wait is bounded.
"""

import base64
import fcntl
import hashlib
import json
import os
import re
import shutil
import socket
import ssl
import sys
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
from e2e_support import (SOURCE, Failure, Service, Started, Suite, demo_keys, free_port, need,  # noqa: E402
                         options, page_config, run, serve_pages, trust, user_env, wait_or_kill)


# ---------------------------------------------------------------------------
# DevTools protocol over the pipe (fd 3: commands in, fd 4: answers out;
# each message is JSON followed by a NUL byte)


class Chromium:
    def __init__(self, binary, profile, home, extra_args, deadline):
        self.deadline = deadline
        self.next_id = 0
        self.lock = threading.Condition()
        self.answers = {}
        self.events = []
        self.console = []
        self.closed = False
        to_browser_r, self.to_browser = os.pipe()
        self.from_browser, from_browser_w = os.pipe()
        args = [
            binary,
            "--headless",
            "--remote-debugging-pipe",
            "--user-data-dir=" + profile,
            "--no-first-run",
            "--no-default-browser-check",
            "--disable-gpu",
            "--disable-extensions",
            "--disable-background-networking",
            "--disable-component-update",
            "--disable-sync",
            "--password-store=basic",
            "--use-mock-keychain",
        ]
        if os.geteuid() == 0:
            args.append("--no-sandbox")  # Chromium refuses to run as root otherwise
        args += extra_args
        args.append("about:blank")

        def pipes():
            # Out of the way first: either end may itself be fd 3 or 4.
            r = fcntl.fcntl(to_browser_r, fcntl.F_DUPFD, 10)
            w = fcntl.fcntl(from_browser_w, fcntl.F_DUPFD, 10)
            os.dup2(r, 3)
            os.dup2(w, 4)

        self.process = Started(args, os.path.join(profile, "..", "chromium.log"), user_env(home),
                               preexec_fn=pipes, pass_fds=(3, 4)).process
        os.close(to_browser_r)
        os.close(from_browser_w)
        self.reader = threading.Thread(target=self._read, daemon=True)
        self.reader.start()

    def _read(self):
        buffer = b""
        while True:
            try:
                chunk = os.read(self.from_browser, 65536)
            except OSError:
                chunk = b""
            if not chunk:
                with self.lock:
                    self.closed = True
                    self.lock.notify_all()
                return
            buffer += chunk
            while b"\0" in buffer:
                raw, buffer = buffer.split(b"\0", 1)
                message = json.loads(raw)
                with self.lock:
                    if "id" in message:
                        self.answers[message["id"]] = message
                    else:
                        self._event(message)
                    self.lock.notify_all()

    def _event(self, message):
        method = message.get("method")
        params = message.get("params", {})
        if method == "Runtime.consoleAPICalled":
            texts = [str(a.get("value", a.get("description", ""))) for a in params.get("args", [])]
            self.console.append(params.get("type", "log") + ": " + " ".join(texts))
        elif method == "Runtime.exceptionThrown":
            details = params.get("exceptionDetails", {})
            self.console.append("exception: " + json.dumps(details.get("exception", {}).get("description", details)))
        else:
            self.events.append(message)

    def send(self, method, params=None, session=None, timeout=30):
        with self.lock:
            self.next_id += 1
            ident = self.next_id
        message = {"id": ident, "method": method, "params": params or {}}
        if session:
            message["sessionId"] = session
        try:
            os.write(self.to_browser, json.dumps(message).encode() + b"\0")
        except OSError:
            raise Failure(f"Chromium went away before {method}")
        end = time.monotonic() + self.deadline.left(timeout)
        with self.lock:
            while ident not in self.answers:
                left = end - time.monotonic()
                if self.closed:
                    raise Failure(f"Chromium went away during {method}")
                if left <= 0:
                    raise Failure(f"no answer to {method} within {timeout} s")
                self.lock.wait(left)
            answer = self.answers.pop(ident)
        if "error" in answer:
            raise Failure(f"{method}: {answer['error']}")
        return answer.get("result", {})

    def wait_event(self, method, session, timeout=30):
        end = time.monotonic() + self.deadline.left(timeout)
        with self.lock:
            while True:
                for i, event in enumerate(self.events):
                    if event.get("method") == method and event.get("sessionId") == session:
                        return self.events.pop(i)
                left = end - time.monotonic()
                if self.closed or left <= 0:
                    raise Failure(f"no {method} within {timeout} s")
                self.lock.wait(left)

    def open_page(self, url, ready="document.title === 'ready'", timeout=30):
        target = self.send("Target.createTarget", {"url": "about:blank"})["targetId"]
        session = self.send("Target.attachToTarget", {"targetId": target, "flatten": True})["sessionId"]
        self.send("Page.enable", session=session)
        self.send("Runtime.enable", session=session)
        self.send("Page.navigate", {"url": url}, session=session)
        self.wait_event("Page.loadEventFired", session, timeout)
        page = Page(self, session)
        # A module script runs after the load event: wait for the page's own sign.
        page.evaluate(f"new Promise(r => {{ const f = () => ({ready}) ? r(true) : setTimeout(f, 20); f(); }})", timeout)
        return page

    def stop(self):
        try:
            self.send("Browser.close", timeout=10)
        except Failure:
            pass
        wait_or_kill(self.process, 15)
        for fd in (self.to_browser, self.from_browser):
            try:
                os.close(fd)
            except OSError:
                pass


class Page:
    def __init__(self, browser, session):
        self.browser = browser
        self.session = session

    def evaluate(self, expression, timeout=60):
        result = self.browser.send(
            "Runtime.evaluate",
            {"expression": expression, "awaitPromise": True, "returnByValue": True, "timeout": int(timeout * 1000)},
            session=self.session, timeout=timeout + 5,
        )
        if "exceptionDetails" in result:
            details = result["exceptionDetails"]
            raise Failure(details.get("exception", {}).get("description") or json.dumps(details))
        return result["result"].get("value")


# ---------------------------------------------------------------------------
# Servers: a TLS server nobody trusts, a WebSocket server that never answers


class SocketServer:
    """Accepts on 127.0.0.1 and hands each connection to `handle` on a thread."""

    def __init__(self, handle):
        self.handle = handle
        self.sock = socket.socket()
        self.sock.bind(("127.0.0.1", 0))
        self.sock.listen(16)
        self.port = self.sock.getsockname()[1]
        self.held = []
        threading.Thread(target=self._accept, daemon=True).start()

    def _accept(self):
        while True:
            try:
                conn, _ = self.sock.accept()
            except OSError:
                return
            threading.Thread(target=self._run, args=(conn,), daemon=True).start()

    def _run(self, conn):
        conn.settimeout(30)
        try:
            self.handle(self, conn)
        except (OSError, ssl.SSLError):
            conn.close()

    def close(self):
        self.sock.close()
        for conn in self.held:
            conn.close()


def untrusted_tls(cert, key):
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(cert, key)

    def handle(server, conn):
        with context.wrap_socket(conn, server_side=True) as tls:  # the browser gives up in the handshake
            tls.recv(1)

    return SocketServer(handle)


def silent_websocket():
    def handle(server, conn):
        request = b""
        while b"\r\n\r\n" not in request:
            chunk = conn.recv(4096)
            if not chunk:
                conn.close()
                return
            request += chunk
        key = re.search(rb"(?im)^sec-websocket-key:\s*(\S+)", request).group(1)
        accept = base64.b64encode(hashlib.sha1(key + b"258EAFA5-E914-47DA-95CA-C5AB0DC85B11").digest())
        conn.sendall(b"HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                     b"Sec-WebSocket-Accept: " + accept + b"\r\n\r\n")
        server.held.append(conn)  # and never a word more

    return SocketServer(handle)


# ---------------------------------------------------------------------------
# The trust, a certificate nobody trusts


def trust_for_chromium(home, cert, command=None):
    """The README's trust step: on a fresh profile it also makes the NSS database."""
    trust(home, cert, command)
    if not os.path.isfile(os.path.join(home, ".pki", "nssdb", "cert9.db")):
        raise Failure("trust.sh made no NSS database for Chromium")


def self_signed(folder):
    cert, key = os.path.join(folder, "untrusted.pem"), os.path.join(folder, "untrusted.key")
    run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-subj", "/CN=localhost", "-days", "2",
         "-addext", "subjectAltName=DNS:localhost,IP:127.0.0.1", "-keyout", key, "-out", cert])
    return cert, key


# ---------------------------------------------------------------------------
# Checks made here rather than in the page


def readme_error_codes():
    """Rows `| "EM0006" | "憑證密碼錯誤" | meaning |` of the README's table."""
    rows = {}
    with open(os.path.join(SOURCE, "README.md"), encoding="utf-8") as f:
        for line in f:
            m = re.match(r'\|\s*"?(E[MSC]\d{4})"?\s*\|\s*"([^"]*)"\s*\|\s*(.*?)\s*\|\s*$', line)
            if m:
                rows[m.group(1)] = (m.group(2), m.group(3))
    return rows


def service_paths():
    """Every "/ws/..." path literal in the service's sources."""
    paths = set()
    for folder, _, files in os.walk(os.path.join(SOURCE, "src")):
        for name in files:
            if name.endswith((".cpp", ".h")):
                with open(os.path.join(folder, name), encoding="utf-8", errors="replace") as f:
                    paths.update(re.findall(r'"(/ws/[A-Za-z0-9_]+)"', f.read()))
    return paths


def check_tables(tables):
    problems = []
    client_paths = set(tables["paths"].values())
    routed = service_paths()
    if not routed:
        problems.append("no service paths found in src/")
    if routed - client_paths:
        problems.append(f"paths the service serves without a client function: {sorted(routed - client_paths)}")
    readme = readme_error_codes()
    codes = tables["errorCodes"]
    if set(readme) != set(codes):
        problems.append(f"README error codes differ from the client's: only README {sorted(set(readme) - set(codes))}, "
                        f"only client {sorted(set(codes) - set(readme))}")
    for code in sorted(set(readme) & set(codes)):
        if readme[code] != (codes[code]["text"], codes[code]["meaning"]):
            problems.append(f"{code}: README {readme[code]} but client {codes[code]}")
    return problems


def percentile(values, p):
    ordered = sorted(values)
    index = max(0, min(len(ordered) - 1, int(round(p / 100.0 * len(ordered) + 0.5)) - 1))
    return ordered[index]


# ---------------------------------------------------------------------------


def main():
    parser = options(__doc__, time_limit=400)
    parser.add_argument("--chromium", default=shutil.which("chromium") or "/usr/bin/chromium")
    parser.add_argument("--bench", type=int, default=0, metavar="RUNS", help="measure instead of testing")
    parser.add_argument("--zav-bench", help="the load client, for figures beside the browser's")
    parser.add_argument("--installed", metavar="TRUST", help="--zavorori is an installed service: start it by its "
                        "path with the settings in the home folder, and trust its certificate with this command")
    opts = parser.parse_args()

    need(os.path.exists(opts.chromium) and shutil.which("certutil"),
         "chromium or certutil missing: scripts/deps.sh installs them")

    suite = Suite(opts, "zavbrowser.")
    service = browser = pages = public_pages = insecure_pages = disallowed_pages = untrusted = silent = None
    try:
        keys, env = demo_keys(suite.root)
        pages = serve_pages()
        public_pages = serve_pages()
        insecure_pages = serve_pages()
        disallowed_pages = serve_pages()
        untrusted = untrusted_tls(*self_signed(suite.root))
        silent = silent_websocket()
        origins = {
            "local": f"http://127.0.0.1:{pages.server_address[1]}",
            "public": f"http://127.0.0.1:{public_pages.server_address[1]}",
            # not a secure context: a name that is not localhost, plain HTTP
            "public-http": f"http://zav.test:{insecure_pages.server_address[1]}",
            # a local origin left out of the service's allowed origins
            "disallowed": f"http://127.0.0.1:{disallowed_pages.server_address[1]}",
        }
        # Every page origin but "disallowed": the service refuses that one's handshakes.
        service = Service(opts.zavorori, os.path.join(suite.root, "service"), keys, suite.deadline,
                          [origin for name, origin in origins.items() if name != "disallowed"],
                          installed=bool(opts.installed))
        trust_for_chromium(service.home, service.cert, opts.installed)
        profile = os.path.join(suite.root, "profile")
        os.makedirs(profile)
        # The second and third page servers count as public sites (Local Network Access).
        public_address = (f"--ip-address-space-overrides=127.0.0.1:{public_pages.server_address[1]}=public,"
                          f"127.0.0.1:{insecure_pages.server_address[1]}=public")
        browser = Chromium(opts.chromium, profile, service.home,
                           [public_address, "--host-resolver-rules=MAP zav.test 127.0.0.1"], suite.deadline)
        page_path = "/tests/browser/page/index.html"
        page = browser.open_page(origins["local"] + page_path)
        opened = {"local": page}

        if opts.bench:
            return figures(page, service, opts, env)

        cfg = page_config(service, env, closedPort=free_port(), untrustedPort=untrusted.port, silentPort=silent.port)
        for case in page.evaluate("zavTest.names()"):
            name = case["name"]
            where = case["origin"]
            if where not in opened:
                opened[where] = browser.open_page(origins[where] + page_path)
            if case["permission"]:
                browser.send("Browser.setPermission", {"permission": {"name": "loopback-network"},
                                                       "setting": case["permission"], "origin": origins[where]})
            t0 = time.monotonic()
            outcome = opened[where].evaluate(f"zavTest.run({json.dumps(name)}, {json.dumps(cfg)})", timeout=90)
            ms = (time.monotonic() - t0) * 1000
            notes = "; ".join(outcome.get("notes") or [])
            notes = "  " + notes if notes else ""
            if outcome.get("skipped"):
                suite.skips(name, outcome["skipped"])
            elif outcome.get("ok"):
                suite.passes(name, f" ({ms:.0f} ms){notes}")
            else:
                suite.fails(name, f"{outcome.get('error')}{notes}")

        suite.check(f"Refused a web page of {origins['disallowed']}" in service.output(),
                    "the service refused the disallowed page by its origin",
                    f"no refusal of {origins['disallowed']} in the service's output")

        demo = browser.open_page(f"{origins['local']}/web/demo.html?port={service.port}&demo",
                                 ready="document.body.dataset.ready === '1'")
        suite.judge("the demo page shows users, readers, certificates, signatures, digests and card ciphers",
                    demo.evaluate("import('/tests/browser/page/demo_check.js').then(m => m.check())", timeout=90))

        suite.judge("the client has every path the service serves, and the README's error codes",
                    check_tables(page.evaluate("zavTest.tables()")))
    except Failure as e:
        suite.fails("setup", e)
    finally:
        if browser:
            browser.stop()
        for server in (untrusted, silent):
            if server:
                server.close()
        for server in (pages, public_pages, insecure_pages, disallowed_pages):
            if server:
                server.shutdown()
        if service:
            service.finish(suite, judge=not opts.bench)
        if suite.failed and browser and browser.console:
            print("page console:\n  " + "\n  ".join(browser.console[-40:]))
        suite.remove()
    if opts.bench:
        return 1 if suite.failed else 0
    return suite.report("browser")


def figures(page, service, opts, env):
    slot = page.evaluate(f"zavTest.benchCardSlot({service.port})")
    requests = [
        ("echo", "/ws/echo", {"data": "bench"}),
        ("sign, key file", "/ws/sign", {"type": "0", "slot": "alice", "pin": env["ALICE_PASSWORD"], "data": "bench"}),
        ("sign, card", "/ws/sign", {"type": "2", "slot": slot, "pin": env["CARD_PIN"], "data": "bench"}),
    ]
    runs = opts.bench
    print(f"{runs} runs each, one after another; ms from new WebSocket() to the result (browser) "
          f"and from connect to the answer (zav_bench -c 1)")
    print(f"{'request':16} {'browser p50':>12} {'p99':>8} {'zav_bench p50':>14} {'p99':>8}")
    for label, path, request in requests:
        times = page.evaluate(f"zavTest.bench({service.port}, {json.dumps(path)}, {json.dumps(request)}, {runs})",
                              timeout=300)
        line = f"{label:16} {percentile(times, 50):12.1f} {percentile(times, 99):8.1f}"
        if opts.zav_bench:
            out = run([opts.zav_bench, "--port", str(service.port), "--path", path,
                       "--message", json.dumps(request), "-n", str(runs), "-c", "1"])
            m = re.search(r"p50\s+([\d.]+)\s+p99\s+([\d.]+)", out)
            if m:
                line += f" {float(m.group(1)):14.1f} {float(m.group(2)):8.1f}"
        print(line)
    return 0


if __name__ == "__main__":
    sys.exit(main())
