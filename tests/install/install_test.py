#!/usr/bin/env python3
"""scripts/install.sh, trust.sh, uninstall.sh and demo.sh on a fresh user account.

A temporary HOME stands in for the account (with a Firefox profile that has
its own NSS database); no systemd user instance is used (--no-start), so the
install makes the certificate by starting the service for a moment and
writes an autostart entry for the desktop session.

    install_test.py --zavorori build/zavorori
"""

import configparser
import os
import shutil
import stat
import subprocess
import sys
import socket
import tempfile

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
from e2e_support import SOURCE, Started, Suite, free_port, need, options, user_env  # noqa: E402


class Checks(Suite):
    """The checks of one case gathered, the case judged at its end."""

    def __init__(self, opts, prefix):
        super().__init__(opts, prefix)
        self.current = ""
        self.problems = []

    def start(self, name):
        self.current = name
        self.problems = []

    def ok(self, condition, what):
        if not condition:
            self.problems.append(what)

    def end(self):
        self.judge(self.current, self.problems)


def sh(args, home, check=True):
    result = subprocess.run(args, cwd=SOURCE, env=user_env(home), capture_output=True, text=True, timeout=120)
    if check and result.returncode != 0:
        raise RuntimeError(f"{' '.join(args)} failed ({result.returncode}):\n{result.stdout}{result.stderr}")
    return result


def mode(path):
    return stat.S_IMODE(os.stat(path).st_mode)


def nss_entries(db):
    """Nicknames with their trust in an NSS database."""
    out = subprocess.run(["certutil", "-L", "-d", db], capture_output=True, text=True).stdout
    entries = []
    for line in out.splitlines()[3:]:
        if line.strip():
            name, _, trust = line.rstrip().rpartition(" ")
            entries.append((name.strip(), trust))
    return entries


def nss_cert_pem(db):
    return subprocess.run(["certutil", "-L", "-d", db, "-n", "zavorori", "-a"],
                          capture_output=True, text=True).stdout.strip()


def fingerprint(pem_text):
    out = subprocess.run(["openssl", "x509", "-noout", "-fingerprint", "-sha256"], input=pem_text,
                         capture_output=True, text=True)
    return out.stdout.strip()


def own_certificate(folder, name, names):
    """A self-signed CA:FALSE certificate with the given subjectAltName."""
    cert = os.path.join(folder, name + ".pem")
    subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-subj", "/CN=localhost",
                    "-days", "2", "-addext", "basicConstraints=critical,CA:FALSE", "-addext",
                    "subjectAltName=" + names, "-keyout", os.path.join(folder, name + ".key"), "-out", cert],
                   check=True, capture_output=True)
    return cert


def main():
    opts = options(__doc__).parse_args()
    need(shutil.which("certutil"), "certutil missing: scripts/deps.sh installs libnss3-tools")

    c = Checks(opts, "zavinstall.")
    home = c.root
    try:
        firefox = os.path.join(home, ".mozilla", "firefox", "abcd.default-release")
        os.makedirs(firefox)
        subprocess.run(["certutil", "-N", "-d", "sql:" + firefox, "--empty-password"], check=True)
        bin_dir = os.path.join(home, ".local", "bin")
        config = os.path.join(home, ".config", "zavorori")
        unit = os.path.join(home, ".config", "systemd", "user", "zavorori.service")
        cert = os.path.join(config, "localhost-cert.pem")
        chromium_db = "sql:" + os.path.join(home, ".pki", "nssdb")
        firefox_db = "sql:" + firefox
        # Chromium trusts a peer certificate; Firefox only an issuer (this one can issue nothing).
        flags = {chromium_db: "P,,", firefox_db: "C,,"}

        c.start("install puts the service, its settings, the unit and the trust in place")
        sh(["bash", "scripts/install.sh", "--binary", opts.zavorori, "--no-start"], home)
        service = os.path.join(bin_dir, "zavorori")
        c.ok(os.path.isfile(service) and mode(service) == 0o755, "service executable, mode 755")
        with open(service, "rb") as a, open(opts.zavorori, "rb") as b:
            c.ok(a.read() == b.read(), "the installed service is the built one")
        c.ok(os.access(os.path.join(bin_dir, "zavorori-trust"), os.X_OK), "zavorori-trust")
        uninstaller = os.path.join(bin_dir, "zavorori-uninstall")
        c.ok(os.path.isfile(uninstaller) and mode(uninstaller) == 0o755, "zavorori-uninstall, mode 755")
        settings = os.path.join(config, "zavorori.properties")
        c.ok(os.path.isfile(settings) and mode(settings) == 0o600, "settings, mode 600")
        c.ok(os.path.realpath(os.path.join(bin_dir, "zavorori.properties")) == os.path.realpath(settings),
             "the settings next to the service are the ones in ~/.config/zavorori")
        c.ok(mode(config) == 0o700, "config folder owner-only")
        c.ok(os.path.isfile(cert) and mode(os.path.join(config, "localhost-key.pem")) == 0o600,
             "the service made its certificate, key owner-only")
        with open(unit) as f:
            text = f.read()
        for line in (f"ExecStart={service}", "Restart=on-failure", "WantedBy=default.target",
                     f"WorkingDirectory={config}"):
            c.ok(line in text.splitlines(), f"unit has {line}")
        if shutil.which("systemd-analyze"):
            verify = subprocess.run(["systemd-analyze", "verify", unit], capture_output=True, text=True)
            c.ok(verify.returncode == 0 and "zavorori.service" not in verify.stdout + verify.stderr,
                 f"systemd-analyze verify: {verify.stdout}{verify.stderr}")
        with open(cert) as f:
            made = fingerprint(f.read())
        for db in (chromium_db, firefox_db):
            c.ok(nss_entries(db) == [("zavorori", flags[db])], f"{db}: {nss_entries(db)}")
            c.ok(fingerprint(nss_cert_pem(db)) == made, f"{db} holds the service's certificate")
        # certutil's own verifier wants an issuer to be a CA, which Firefox's
        # does not ask of a trusted self-signed certificate (firefox_test.py
        # shows Firefox accepting it): checked for Chromium's database only.
        ok = subprocess.run(["certutil", "-V", "-u", "V", "-n", "zavorori", "-d", chromium_db],
                            capture_output=True, text=True)
        c.ok("certificate is valid" in ok.stdout, f"accepted as a TLS server: {ok.stdout}{ok.stderr}")
        c.end()

        c.start("installing again keeps the settings, and a renewed certificate replaces the trusted one")
        with open(settings, "a") as f:
            f.write("WebSocketServer.port = 9443\n")
        with open(settings) as f:
            edited = f.read()
        # A renewal: the service makes a new certificate when its own is gone.
        os.remove(cert)
        os.remove(os.path.join(config, "localhost-key.pem"))
        sh(["bash", "scripts/install.sh", "--binary", opts.zavorori, "--no-start"], home)
        with open(settings) as f:
            c.ok(f.read() == edited, "settings unchanged")
        with open(cert) as f:
            renewed = fingerprint(f.read())
        c.ok(renewed != made, "a new certificate was made")
        for db in (chromium_db, firefox_db):
            c.ok(nss_entries(db) == [("zavorori", flags[db])], f"{db}: one entry: {nss_entries(db)}")
            c.ok(fingerprint(nss_cert_pem(db)) == renewed, f"{db} trusts the renewed certificate")
        c.end()

        c.start("without systemd an autostart entry starts it; uninstall stops the installed service "
                "however it was started, and only it")
        autostart = os.path.join(home, ".config", "autostart", "zavorori.desktop")
        entry = configparser.ConfigParser(interpolation=None)
        entry.optionxform = str
        entry.read(autostart)
        c.ok(entry.has_section("Desktop Entry"), f"autostart entry {autostart}")
        if entry.has_section("Desktop Entry"):
            desktop = entry["Desktop Entry"]
            c.ok(desktop.get("Type") == "Application", "Type=Application")
            c.ok(desktop.get("Exec") == f'env "XDG_CONFIG_HOME={home}/.config" "{service}"',
                 f"Exec starts the installed service: {desktop.get('Exec')}")
            c.ok(desktop.get("Path") == config, f"runs in the settings folder: {desktop.get('Path')}")
        with open(settings, "a") as f:
            f.write(f"WebSocketServer.port = {free_port()}\n")
        # By hand in a shell, and another copy of the service elsewhere with its own settings.
        by_hand = Started([service], os.path.join(home, "by-hand.log"), user_env(home), cwd=config)
        elsewhere_home = tempfile.mkdtemp(prefix="zavelsewhere.")
        other_bin = os.path.join(elsewhere_home, "bin")
        os.makedirs(other_bin)
        os.symlink(os.path.abspath(opts.zavorori), os.path.join(other_bin, "zavorori"))
        with open(os.path.join(other_bin, "zavorori.properties"), "w") as f:
            f.write(f"WebSocketServer.port = {free_port()}\n")
        elsewhere = Started([os.path.join(other_bin, "zavorori")], os.path.join(elsewhere_home, "service.log"),
                            user_env(elsewhere_home), cwd=elsewhere_home)
        try:
            for started in (by_hand, elsewhere):
                line = started.start_line()
                c.ok(line is not None, f"the service said where it listens: {started.output()}")
            c.ok(f"settings: {bin_dir}/zavorori.properties; TLS identity: {cert}" in (by_hand.start_line() or ""),
                 f"the start line names the settings and the certificate: {by_hand.start_line()}")
            # The installed uninstaller, run away from the checkout (a user who deleted it).
            result = subprocess.run([os.path.join(bin_dir, "zavorori-uninstall")], cwd=home, env=user_env(home),
                                    capture_output=True, text=True, timeout=120)
            c.ok(result.returncode == 0, f"zavorori-uninstall: {result.returncode} {result.stdout}{result.stderr}")
            c.ok(f"stopped the running service (process {by_hand.process.pid})" in result.stdout,
                 f"says what it stopped: {result.stdout}")
            try:
                by_hand.process.wait(timeout=30)
            except subprocess.TimeoutExpired:
                c.ok(False, "the service started by hand still runs after uninstall")
            c.ok(elsewhere.process.poll() is None, "the copy elsewhere still runs")
            c.ok(not os.path.exists(autostart), "autostart entry removed")
        finally:
            by_hand.stop()
            elsewhere.stop()
            shutil.rmtree(elsewhere_home, ignore_errors=True)
        c.end()

        c.start("the installed uninstaller removes the service, itself, the unit and the trust, and keeps the settings")
        for gone in ("zavorori", "zavorori-trust", "zavorori-uninstall", "zavorori.properties"):
            c.ok(not os.path.lexists(os.path.join(bin_dir, gone)), f"{gone} removed")
        c.ok(not os.path.exists(unit), "unit removed")
        for db in (chromium_db, firefox_db):
            c.ok(nss_entries(db) == [], f"{db} no longer trusts it: {nss_entries(db)}")
        c.ok(os.path.isfile(settings) and os.path.isfile(cert), "settings and certificate kept")
        log_dir = os.path.join(home, ".local", "state", "zavorori")
        c.ok(os.path.isfile(os.path.join(log_dir, "zavorori.log")), "the service started by hand kept its log")
        sh(["bash", "scripts/uninstall.sh", "--purge"], home)
        c.ok(not os.path.exists(config), "--purge removes ~/.config/zavorori")
        c.ok(not os.path.exists(log_dir), "--purge removes the log")
        c.end()

        c.start("the trust step fails loudly where it cannot trust, and gives Firefox only a local certificate")
        other = os.path.join(home, "trust-home")
        profiles = os.path.join(other, ".config", "mozilla", "firefox")
        good, broken = os.path.join(profiles, "good"), os.path.join(profiles, "broken")
        os.makedirs(good)
        os.makedirs(broken)
        subprocess.run(["certutil", "-N", "-d", "sql:" + good, "--empty-password"], check=True)
        with open(os.path.join(broken, "cert9.db"), "w") as f:
            f.write("not a database\n")
        local = own_certificate(other, "local", "DNS:localhost,IP:127.0.0.1")
        result = sh(["bash", "scripts/trust.sh", local], other, check=False)
        c.ok(result.returncode != 0, f"exit status {result.returncode} with a damaged database")
        c.ok(f"trusted in {good} (firefox, C,,)" in result.stdout, f"the good profile: {result.stdout}")
        c.ok(f"FAILED in {broken}" in result.stderr, f"the damaged one named: {result.stderr}")
        shutil.rmtree(broken)
        wider = own_certificate(other, "wider", "DNS:localhost,DNS:example.com")
        result = sh(["bash", "scripts/trust.sh", wider], other, check=False)
        c.ok(result.returncode != 0, f"exit status {result.returncode} for a certificate naming another host")
        c.ok(f"FAILED in {good}" in result.stderr and nss_entries("sql:" + good) == [],
             f"Firefox does not trust it as an issuer: {result.stderr} {nss_entries('sql:' + good)}")
        c.ok(nss_entries("sql:" + os.path.join(other, ".pki", "nssdb")) == [("zavorori", "P,,")],
             "Chromium trusts it as a peer")
        c.end()

        c.start("the demo stops and says why when its service's port or its page port is taken")
        demo_home = os.path.join(home, "demo-home")
        os.makedirs(demo_home)
        for taken, address in (("service", "0.0.0.0"), ("page", "127.0.0.1")):
            with socket.socket() as holder:
                holder.bind((address, 0))
                holder.listen(1)
                held = holder.getsockname()[1]
                ports = {"service": free_port(), "page": free_port()}
                ports[taken] = held
                env = user_env(demo_home, ZAV_DEMO_PORT=str(ports["service"]), ZAV_DEMO_PAGE_PORT=str(ports["page"]),
                               ZAV_DEMO_BINARY=os.path.abspath(opts.zavorori), ZAV_DEMO_DIR=os.path.join(home, "demo"))
                demo = subprocess.run(["bash", "scripts/demo.sh"], cwd=SOURCE, env=env, capture_output=True,
                                      text=True, timeout=240)
            said = demo.stdout + demo.stderr
            c.ok(demo.returncode != 0, f"{taken} port taken: exit status {demo.returncode}")
            c.ok("The demo is running" not in said, f"{taken} port taken: it said the demo runs:\n{said}")
            reason = f"cannot listen on port {held}" if taken == "service" else "Address already in use"
            c.ok(reason in demo.stderr, f"{taken} port taken: the reason ({reason}) shown:\n{said}")
            if taken == "page":
                with socket.socket() as probe:  # the service it had started is gone
                    try:
                        probe.bind(("0.0.0.0", ports["service"]))
                    except OSError:
                        c.ok(False, f"the demo's service still holds port {ports['service']}")
        c.end()
    except (RuntimeError, OSError, subprocess.SubprocessError) as e:
        c.fails(c.current, e)
    finally:
        c.remove()
    return c.report()


if __name__ == "__main__":
    sys.exit(main())
