"""What the end-to-end launchers (tests/browser, tests/install) share.

The service built here started under a temporary HOME with the demo key
store, the README's trust step, the page server, processes started with
their output in a file and ended for sure, bounded waits, and the tally the
launchers print as they check.

Python 3 standard library only. Every wait is bounded.
"""

import argparse
import http.server
import os
import shutil
import socket
import subprocess
import sys
import tempfile
import threading
import time

SOURCE = os.path.abspath(os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
SKIP = 77  # CTest's SKIP_RETURN_CODE
START_LINE = "ZAVorori listens on"


class Failure(Exception):
    pass


class Deadline:
    """The time left for the whole run; every wait takes from it."""

    def __init__(self, seconds):
        self.end = time.monotonic() + seconds

    def left(self, cap=None):
        left = self.end - time.monotonic()
        if left <= 0:
            raise Failure("the suite ran out of time")
        return left if cap is None else min(left, cap)


# ---------------------------------------------------------------------------
# The run: its command line, its folder, its tally


def options(description, time_limit=None):
    """The command line every launcher takes; add to it, then parse."""
    parser = argparse.ArgumentParser(description=description, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--zavorori", required=True, help="the service executable")
    parser.add_argument("--keep", action="store_true", help="keep the temporary folder")
    if time_limit:
        parser.add_argument("--time-limit", type=float, default=time_limit, help="seconds for the whole run")
    return parser


def need(present, message):
    """Ends the run when a tool it needs is not installed: a skip, but a failure under CI."""
    if present:
        return
    if os.environ.get("CI"):
        print(message)
        sys.exit(1)
    print("SKIP: " + message)
    sys.exit(SKIP)


class Suite:
    """One run of a launcher: its temporary folder (kept with --keep), its time limit (where it takes
    --time-limit) and the tally of its checks, each printed as it is made."""

    def __init__(self, opts, prefix):
        self.started = time.monotonic()
        self.deadline = Deadline(opts.time_limit) if getattr(opts, "time_limit", None) else None
        self.keep = opts.keep
        self.root = tempfile.mkdtemp(prefix=prefix)
        self.passed = 0
        self.skipped = 0
        self.failed = []

    def remove(self):
        if self.keep:
            print("kept " + self.root)
        else:
            shutil.rmtree(self.root, ignore_errors=True)

    def passes(self, name, note=""):
        self.passed += 1
        print(f"[   OK ] {name}{note}")

    def fails(self, name, why=None):
        self.failed.append(name)
        print(f"[ FAIL ] {name}" + ("" if why is None else f": {why}"))

    def skips(self, name, why):
        self.skipped += 1
        print(f"[ SKIP ] {name}: {why}")

    def check(self, condition, name, why=None):
        """One check of a condition; `why` says what was seen instead."""
        if condition:
            self.passes(name)
        else:
            self.fails(name, why)

    def judge(self, name, problems):
        """One check that passes when it found no problem."""
        if problems:
            self.fails(name, "; ".join(problems))
        else:
            self.passes(name)

    def report(self, name=None):
        """The closing lines; the exit status."""
        if name:
            print(f"{name} suite: {time.monotonic() - self.started:.1f} s")
        skipped = f", {self.skipped} skipped" if self.skipped else ""
        print(f"{self.passed} passed, {len(self.failed)} failed{skipped}")
        return 1 if self.failed else 0


# ---------------------------------------------------------------------------
# Processes and waits


def user_env(home, **extra):
    """The environment of a user whose home is `home` (settings under ~/.config and the service's log under
    ~/.local/state, not our XDG_CONFIG_HOME and XDG_STATE_HOME)."""
    env = dict(os.environ, HOME=home, **extra)
    for name in ("XDG_CONFIG_HOME", "XDG_STATE_HOME"):
        if name not in extra:
            env.pop(name, None)
    return env


def run(args, **kwargs):
    result = subprocess.run(args, capture_output=True, text=True, timeout=120, **kwargs)
    if result.returncode != 0:
        raise Failure(f"{' '.join(args)}: {result.stdout}{result.stderr}")
    return result.stdout


def until(answer, seconds, process=None, interval=0.1):
    """Asks `answer()` until it gives something other than None, for `seconds` at the most or until
    `process` ends (then once more, with its output complete); what it gave last."""
    end = time.monotonic() + seconds
    while True:
        ended = process is not None and process.poll() is not None
        got = answer()
        if got is not None or ended or time.monotonic() > end:
            return got
        time.sleep(interval)


def wait_or_kill(process, timeout=30):
    """Waits for `process` to end, killing it after `timeout` s; False when it had to be killed."""
    try:
        process.wait(timeout=timeout)
        return True
    except subprocess.TimeoutExpired:
        process.kill()
        process.wait(timeout=timeout)
        return False


def terminate(process, timeout=30):
    """Asks `process` to end and waits, killing it after `timeout` s; False when it had to be killed."""
    if process.poll() is None:
        process.terminate()
        return wait_or_kill(process, timeout)
    return True


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class Started:
    """A process with its output (stdout and stderr) in a file."""

    def __init__(self, command, output_file, env, cwd=None, **popen):
        self.output_file = output_file
        with open(output_file, "wb") as out:
            self.process = subprocess.Popen(command, cwd=cwd, env=env, stdin=subprocess.DEVNULL, stdout=out,
                                            stderr=subprocess.STDOUT, **popen)

    def output(self, tail=None):
        with open(self.output_file, "rb") as f:
            text = f.read().decode("utf-8", "replace")
        return text[-tail:] if tail else text

    def start_line(self, seconds=60):
        """The line the service says once it listens; None when it ended or said none within `seconds`."""
        return until(lambda: next((line for line in self.output().splitlines() if line.startswith(START_LINE)), None),
                     seconds, self.process)

    def stop(self):
        return terminate(self.process)


# ---------------------------------------------------------------------------
# The world: key store and card, the service, the trust, the pages


def demo_keys(root):
    """scripts/demo-keys.sh's key store and card in root/keys: the folder, and its keys.env (passwords, PIN)."""
    keys = os.path.join(root, "keys")
    run(["bash", os.path.join(SOURCE, "scripts", "demo-keys.sh"), keys])
    values = {}
    with open(os.path.join(keys, "keys.env")) as f:
        for line in f:
            name, _, value = line.strip().partition("=")
            values[name] = value.strip("'")
    return keys, values


class Service(Started):
    """The service with no identity file under root/home (so it makes its own localhost certificate)."""

    def __init__(self, binary, root, keys, deadline, allowed_origins, installed=False):
        self.root = root
        self.port = free_port()
        self.home = os.path.join(root, "home")
        bin_dir = os.path.join(root, "bin")
        work = os.path.join(root, "work")
        for d in (self.home, bin_dir, work):
            os.makedirs(d, exist_ok=True)
        if installed:
            # As a user starts an installed service: by its own path, with
            # the settings in the user's folder.
            program = binary
            settings = os.path.join(self.home, ".config", "zavorori")
            os.makedirs(settings, mode=0o700)
        else:
            # The service reads zavorori.properties next to the executable it
            # was started as: a link of its own, with settings of its own.
            program = os.path.join(bin_dir, "zavorori")
            os.symlink(os.path.abspath(binary), program)
            settings = bin_dir
        with open(os.path.join(settings, "zavorori.properties"), "w") as f:
            f.write(f"WebSocketServer.port = {self.port}\n"
                    "Card.moduleFolder = /usr/lib/softhsm/\n"
                    "Card.moduleName = libsofthsm2.so\n"
                    f"KeyStore.folder = {os.path.join(keys, 'morvessa')}\n"
                    f"WebSocketServer.allowedOrigins = {', '.join(allowed_origins)}\n")
        env = user_env(self.home, SOFTHSM2_CONF=os.path.join(keys, "softhsm2.conf"))
        super().__init__([program], os.path.join(root, "service.log"), env, cwd=work)
        self.cert = os.path.join(self.home, ".config", "zavorori", "localhost-cert.pem")

        # Ready once it accepts: poll the port, bounded.
        def accepts():
            try:
                socket.create_connection(("127.0.0.1", self.port), timeout=1).close()
                return True
            except OSError:
                return None

        if not until(accepts, deadline.left(60), self.process, 0.05):
            if self.process.poll() is not None:
                raise Failure(f"the service ended at start (rc {self.process.returncode}):\n{self.output(4000)}")
            raise Failure("the service did not start listening:\n" + self.output(4000))
        if not os.path.isfile(self.cert):
            raise Failure("the service made no localhost certificate:\n" + self.output(4000))

    def stop(self):
        """Stops the service; returns its exit status."""
        return self.process.returncode if terminate(self.process) else "killed after 30 s"

    def finish(self, suite, judge=True):
        """Stops the service, and shows its output when the run failed."""
        rc = self.stop()
        # A clean stop matters: a sanitizer's report also ends here.
        if rc != 0 and judge:
            suite.fails("service stop", f"the service stopped with {rc}:\n{self.output(4000)}")
        if suite.failed:
            print("service output (last lines):\n" + self.output(2000))


def page_config(service, keys_env, **more):
    """What the test page's cases (tests/browser/page) need: the service, and the demo key store's
    passwords, serial and PIN."""
    return dict({
        "port": service.port,
        "timeout": 30000,
        "alicePassword": keys_env["ALICE_PASSWORD"],
        "bobPassword": keys_env["BOB_PASSWORD"],
        "aliceSignSerial": keys_env["ALICE_SIGN_SERIAL"],
        "cardPin": keys_env["CARD_PIN"],
    }, **more)


def trust(home, cert, command=None):
    """The README's trust step for the user at `home` (an installed service's own `command`, or
    scripts/trust.sh); what it said."""
    return run([command] if command else ["bash", os.path.join(SOURCE, "scripts", "trust.sh"), cert],
               env=user_env(home))


class QuietHandler(http.server.SimpleHTTPRequestHandler):
    extensions_map = dict(http.server.SimpleHTTPRequestHandler.extensions_map,
                          **{".js": "text/javascript", ".mjs": "text/javascript"})

    def __init__(self, *args, **kwargs):
        super().__init__(*args, directory=SOURCE, **kwargs)

    def log_message(self, *args):
        pass


def serve_pages():
    """The source tree over HTTP on 127.0.0.1 (the test pages and web/)."""
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), QuietHandler)
    server.daemon_threads = True
    threading.Thread(target=server.serve_forever, daemon=True).start()
    return server
