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

import argparse
import json
import os
import shutil
import socket
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from browser_test import (SKIP, SOURCE, Deadline, Failure, Service, free_port,  # noqa: E402
                          read_env, run, serve_pages)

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
        end = time.monotonic() + deadline.left(90)
        while True:
            if process.poll() is not None:
                raise Failure(f"Firefox ended at start (rc {process.returncode})")
            try:
                self.sock = socket.create_connection(("127.0.0.1", port), timeout=5)
                break
            except OSError:
                if time.monotonic() > end:
                    raise Failure("Firefox's Marionette server did not listen")
                time.sleep(0.2)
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
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--zavorori", required=True, help="the service executable")
    parser.add_argument("--firefox", default=shutil.which("firefox-esr") or "/usr/bin/firefox-esr")
    parser.add_argument("--keep", action="store_true", help="keep the temporary folder")
    parser.add_argument("--time-limit", type=float, default=300, help="seconds for the whole run")
    opts = parser.parse_args()

    if not os.path.exists(opts.firefox) or not shutil.which("certutil"):
        message = "firefox-esr or certutil missing: scripts/deps.sh installs them"
        if os.environ.get("CI"):
            print(message)
            return 1
        print("SKIP: " + message)
        return SKIP

    deadline = Deadline(opts.time_limit)
    started = time.monotonic()
    root = tempfile.mkdtemp(prefix="zavfirefox.")
    service = firefox = marionette = pages = log = None
    failed = []
    passed = 0
    try:
        keys = os.path.join(root, "keys")
        run(["bash", os.path.join(SOURCE, "scripts", "demo-keys.sh"), keys])
        env = read_env(os.path.join(keys, "keys.env"))
        pages = serve_pages()
        origin = f"http://127.0.0.1:{pages.server_address[1]}"
        service = Service(opts.zavorori, os.path.join(root, "service"), keys, deadline, [origin])
        port = free_port()
        profile = make_profile(service.home, port)

        trust_env = dict(os.environ, HOME=service.home)
        trust_env.pop("XDG_CONFIG_HOME", None)
        said = run(["bash", os.path.join(SOURCE, "scripts", "trust.sh"), service.cert], env=trust_env)
        name = "the trust step trusts the certificate in the Firefox profile"
        if f"trusted in {profile} (firefox, C,,)" in said:
            passed += 1
            print(f"[   OK ] {name}")
        else:
            failed.append(name)
            print(f"[ FAIL ] {name}: trust.sh said:\n{said}")

        log = open(os.path.join(root, "firefox.log"), "wb")
        firefox_env = dict(trust_env, MOZ_CRASHREPORTER_DISABLE="1")
        firefox = subprocess.Popen(
            [opts.firefox, "--headless", "--marionette", "--no-remote", "--profile", profile, "about:blank"],
            env=firefox_env, stdin=subprocess.DEVNULL, stdout=log, stderr=subprocess.STDOUT)
        marionette = Marionette(port, firefox, deadline)
        marionette.send("WebDriver:NewSession", {"capabilities": {"alwaysMatch": {"acceptInsecureCerts": False}}})
        marionette.send("WebDriver:SetTimeouts", {"script": 90000, "pageLoad": 60000})
        marionette.send("WebDriver:Navigate", {"url": origin + "/tests/browser/page/index.html"})
        ready = ("const done = arguments[arguments.length - 1];"
                 "const f = () => window.zavTest ? done(true) : setTimeout(f, 20); f();")
        marionette.send("WebDriver:ExecuteAsyncScript", {"script": ready, "args": []})
        cfg = {
            "port": service.port,
            "timeout": 30000,
            "alicePassword": env["ALICE_PASSWORD"],
            "bobPassword": env["BOB_PASSWORD"],
            "aliceSignSerial": env["ALICE_SIGN_SERIAL"],
            "cardPin": env["CARD_PIN"],
        }
        script = ("const done = arguments[arguments.length - 1];"
                  "window.zavTest.run(arguments[0], arguments[1]).then(done,"
                  " (e) => done({ ok: false, error: String(e) }));")
        for name in CASES:
            outcome = marionette.send("WebDriver:ExecuteAsyncScript", {"script": script, "args": [name, cfg]},
                                      timeout=120)["value"]
            if outcome.get("ok"):
                passed += 1
                print(f"[   OK ] Firefox: {name}")
            else:
                failed.append(name)
                print(f"[ FAIL ] Firefox: {name}: {outcome.get('error') or outcome.get('skipped')}")
    except (Failure, OSError) as e:
        failed.append("setup")
        print(f"[ FAIL ] {e}")
    finally:
        if marionette:
            marionette.close()
        if firefox:
            try:
                firefox.wait(timeout=30)
            except subprocess.TimeoutExpired:
                firefox.kill()
                firefox.wait(timeout=30)
        if log:
            log.close()
        if pages:
            pages.shutdown()
        if service:
            rc = service.stop()
            if rc != 0:
                failed.append("service stop")
                print(f"[ FAIL ] the service stopped with {rc}:\n{service.log()}")
        if failed:
            if service:
                print("service output (last lines):\n" + service.log()[-2000:])
            try:
                with open(os.path.join(root, "firefox.log"), "rb") as f:
                    print("Firefox output (last lines):\n" + f.read()[-2000:].decode("utf-8", "replace"))
            except OSError:
                pass
        if opts.keep:
            print("kept " + root)
        else:
            shutil.rmtree(root, ignore_errors=True)
    print(f"firefox suite: {time.monotonic() - started:.1f} s")
    print(f"{passed} passed, {len(failed)} failed")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
