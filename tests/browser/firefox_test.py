#!/usr/bin/env python3
"""The service in Debian's Firefox ESR, end to end.

Starts the service built here under a temporary HOME (it makes its own
localhost certificate), makes a Firefox profile where Debian's firefox-esr
keeps them (~/.config/mozilla/firefox, listed in profiles.ini), trusts the
certificate with the README's trust step (scripts/trust.sh, no certificate
error override), and drives a page of a local origin in headless Firefox
through its own remote protocol (Marionette: LENGTH:JSON frames over TCP on
127.0.0.1; no driver, no third-party package). The page signs, verifies and
sees the service close the connection normally, through web/zavorori.js.

    firefox_test.py --zavorori build/zavorori

Python 3 standard library only. Every wait is bounded.
"""

import json
import os
import shutil
import socket
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
from e2e_support import (Failure, Service, Started, Suite, demo_keys, free_port, need, options,  # noqa: E402
                         page_config, serve_pages, trust, until, user_env, wait_or_kill)

CASES = [
    "a key file signature verifies in WebCrypto and through selfVerify and verify",
    "the service closes every connection normally after its answer",
]

PREFS = {
    "browser.shell.checkDefaultBrowser": False,
    "browser.startup.homepage_override.mstone": "ignore",
    "datareporting.policy.dataSubmissionEnabled": False,
    "toolkit.telemetry.reportingpolicy.firstRun": False,
    "app.update.disabledForTesting": True,
    "network.captive-portal-service.enabled": False,
    "network.connectivity-service.enabled": False,
    "browser.safebrowsing.update.enabled": False,
    "services.settings.server": "http://127.0.0.1:1/",
    "remote.prefs.recommended": True,
}


class Marionette:
    """One connection to Firefox's Marionette server."""

    def __init__(self, port, process, deadline):
        self.deadline = deadline
        self.next_id = 0
        self.buffer = b""

        def connect():
            try:
                return socket.create_connection(("127.0.0.1", port), timeout=5)
            except OSError:
                return None

        self.sock = until(connect, deadline.left(90), process, 0.2)
        if self.sock is None:
            if process.poll() is not None:
                raise Failure(f"Firefox ended at start (rc {process.returncode})")
            raise Failure("Firefox's Marionette server did not listen")
        self.sock.settimeout(deadline.left(120))
        hello = self._receive()
        if hello.get("marionetteProtocol") != 3:
            raise Failure(f"not Marionette protocol 3: {hello}")

    def _receive(self):
        while b":" not in self.buffer:
            self._fill()
        length, _, rest = self.buffer.partition(b":")
        self.buffer = rest
        while len(self.buffer) < int(length):
            self._fill()
        frame, self.buffer = self.buffer[: int(length)], self.buffer[int(length):]
        return json.loads(frame)

    def _fill(self):
        chunk = self.sock.recv(65536)
        if not chunk:
            raise Failure("Firefox closed the Marionette connection")
        self.buffer += chunk

    def send(self, command, params=None, timeout=60):
        self.next_id += 1
        body = json.dumps([0, self.next_id, command, params or {}]).encode()
        self.sock.settimeout(self.deadline.left(timeout))
        self.sock.sendall(str(len(body)).encode() + b":" + body)
        while True:
            kind, ident, error, result = self._receive()
            if kind == 1 and ident == self.next_id:
                break
        if error:
            raise Failure(f"{command}: {error.get('error')}: {error.get('message')}")
        return result

    def close(self):
        try:
            self.send("Marionette:Quit", {"flags": ["eForceQuit"]}, timeout=20)
        except (Failure, OSError):
            pass
        self.sock.close()


def make_profile(home, marionette_port):
    """A profile where Debian's firefox-esr makes new ones, listed in profiles.ini."""
    base = os.path.join(home, ".config", "mozilla", "firefox")
    profile = os.path.join(base, "zavtest.default-esr")
    os.makedirs(profile)
    with open(os.path.join(base, "profiles.ini"), "w") as f:
        f.write("[General]\nStartWithLastProfile=1\nVersion=2\n\n"
                "[Profile0]\nName=default-esr\nIsRelative=1\nPath=zavtest.default-esr\nDefault=1\n")
    prefs = dict(PREFS, **{"marionette.port": marionette_port})
    with open(os.path.join(profile, "user.js"), "w") as f:
        for name, value in prefs.items():
            f.write(f"user_pref({json.dumps(name)}, {json.dumps(value)});\n")
    return profile


def main():
    parser = options(__doc__, time_limit=300)
    parser.add_argument("--firefox", default=shutil.which("firefox-esr") or "/usr/bin/firefox-esr")
    opts = parser.parse_args()

    need(os.path.exists(opts.firefox) and shutil.which("certutil"),
         "firefox-esr or certutil missing: scripts/deps.sh installs them")

    suite = Suite(opts, "zavfirefox.")
    service = firefox = marionette = pages = None
    try:
        keys, env = demo_keys(suite.root)
        pages = serve_pages()
        origin = f"http://127.0.0.1:{pages.server_address[1]}"
        service = Service(opts.zavorori, os.path.join(suite.root, "service"), keys, suite.deadline, [origin])
        port = free_port()
        profile = make_profile(service.home, port)

        said = trust(service.home, service.cert)
        suite.check(f"trusted in {profile} (firefox, C,,)" in said,
                    "the trust step trusts the certificate in the Firefox profile", f"trust.sh said:\n{said}")

        firefox = Started([opts.firefox, "--headless", "--marionette", "--no-remote", "--profile", profile,
                           "about:blank"], os.path.join(suite.root, "firefox.log"),
                          user_env(service.home, MOZ_CRASHREPORTER_DISABLE="1"))
        marionette = Marionette(port, firefox.process, suite.deadline)
        marionette.send("WebDriver:NewSession", {"capabilities": {"alwaysMatch": {"acceptInsecureCerts": False}}})
        marionette.send("WebDriver:SetTimeouts", {"script": 90000, "pageLoad": 60000})
        marionette.send("WebDriver:Navigate", {"url": origin + "/tests/browser/page/index.html"})
        ready = ("const done = arguments[arguments.length - 1];"
                 "const f = () => window.zavTest ? done(true) : setTimeout(f, 20); f();")
        marionette.send("WebDriver:ExecuteAsyncScript", {"script": ready, "args": []})
        cfg = page_config(service, env)
        script = ("const done = arguments[arguments.length - 1];"
                  "window.zavTest.run(arguments[0], arguments[1]).then(done,"
                  " (e) => done({ ok: false, error: String(e) }));")
        for name in CASES:
            outcome = marionette.send("WebDriver:ExecuteAsyncScript", {"script": script, "args": [name, cfg]},
                                      timeout=120)["value"]
            if outcome.get("ok"):
                suite.passes("Firefox: " + name)
            else:
                suite.fails("Firefox: " + name, outcome.get("error") or outcome.get("skipped"))
    except (Failure, OSError) as e:
        suite.fails("setup", e)
    finally:
        if marionette:
            marionette.close()
        if firefox:
            wait_or_kill(firefox.process)
        if pages:
            pages.shutdown()
        if service:
            service.finish(suite)
        if suite.failed and firefox:
            print("Firefox output (last lines):\n" + firefox.output(2000))
        suite.remove()
    return suite.report("firefox")


if __name__ == "__main__":
    sys.exit(main())
