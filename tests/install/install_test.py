#!/usr/bin/env python3
"""scripts/install.sh, trust.sh and uninstall.sh on a fresh user account.

A temporary HOME stands in for the account (with a Firefox profile that has
its own NSS database); no systemd user instance is used (--no-start), so the
install makes the certificate by starting the service for a moment.

    install_test.py --zavorori build/zavorori
"""

import argparse
import os
import shutil
import stat
import subprocess
import sys
import tempfile

SOURCE = os.path.abspath(os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", ".."))
SKIP = 77


class Checks:
    def __init__(self):
        self.failed = []
        self.passed = 0
        self.current = ""
        self.problems = []

    def start(self, name):
        self.current = name
        self.problems = []

    def ok(self, condition, what):
        if not condition:
            self.problems.append(what)

    def end(self):
        if self.problems:
            self.failed.append(self.current)
            print(f"[ FAIL ] {self.current}: " + "; ".join(self.problems))
        else:
            self.passed += 1
            print(f"[   OK ] {self.current}")


def sh(args, home, check=True):
    env = dict(os.environ, HOME=home)
    env.pop("XDG_CONFIG_HOME", None)
    result = subprocess.run(args, cwd=SOURCE, env=env, capture_output=True, text=True, timeout=120)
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


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--zavorori", required=True)
    opts = parser.parse_args()
    if not shutil.which("certutil"):
        print("SKIP: certutil missing: scripts/deps.sh installs libnss3-tools")
        return 1 if os.environ.get("CI") else SKIP

    c = Checks()
    home = tempfile.mkdtemp(prefix="zavinstall.")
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

        c.start("uninstall removes the service, the unit and the trust, and keeps the settings")
        sh(["bash", "scripts/uninstall.sh"], home)
        for gone in ("zavorori", "zavorori-trust", "zavorori.properties"):
            c.ok(not os.path.lexists(os.path.join(bin_dir, gone)), f"{gone} removed")
        c.ok(not os.path.exists(unit), "unit removed")
        for db in (chromium_db, firefox_db):
            c.ok(nss_entries(db) == [], f"{db} no longer trusts it: {nss_entries(db)}")
        c.ok(os.path.isfile(settings) and os.path.isfile(cert), "settings and certificate kept")
        sh(["bash", "scripts/uninstall.sh", "--purge"], home)
        c.ok(not os.path.exists(config), "--purge removes ~/.config/zavorori")
        c.end()
    except (RuntimeError, OSError, subprocess.SubprocessError) as e:
        c.failed.append(c.current)
        print(f"[ FAIL ] {c.current}: {e}")
    finally:
        shutil.rmtree(home, ignore_errors=True)
    print(f"{c.passed} passed, {len(c.failed)} failed")
    return 1 if c.failed else 0


if __name__ == "__main__":
    sys.exit(main())
