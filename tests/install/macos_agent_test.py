#!/usr/bin/env python3
"""The macOS launchd agent (packaging/macos) against what the service does.

Parses the agent with plistlib and checks that it starts the executable that
packaging/macos/install.sh installs, in the folder where the settings are
read. Then lays that folder out under a temporary HOME with the service built
here and starts it the way the agent does (the executable's path, the
working folder): its start line must name the settings file the agent and
the install script promise, and the port set there.

    macos_agent_test.py --zavorori build/zavorori
"""

import argparse
import os
import plistlib
import shutil
import socket
import subprocess
import sys
import tempfile
import time

SOURCE = os.path.abspath(os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", ".."))
MACOS = os.path.join(SOURCE, "packaging", "macos")
LABEL = "org.zavorori.agent"


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--zavorori", required=True)
    opts = parser.parse_args()
    failed = []
    checked = []

    def check(condition, what):
        checked.append(what)
        if not condition:
            failed.append(what)
            print(f"[ FAIL ] {what}")

    with open(os.path.join(MACOS, LABEL + ".plist"), "rb") as f:
        agent = plistlib.load(f)
    with open(os.path.join(MACOS, "install.sh")) as f:
        install = f.read()

    program = agent.get("ProgramArguments", [])
    folder = "@HOME@/Library/Application Support/ZAVorori"
    check(agent.get("Label") == LABEL, f"Label {agent.get('Label')} names the file")
    check(program == [folder + "/zavorori"], f"ProgramArguments {program}")
    check(agent.get("WorkingDirectory") == folder, f"WorkingDirectory {agent.get('WorkingDirectory')}")
    check(agent.get("RunAtLoad") is True, "RunAtLoad")
    check(agent.get("KeepAlive") == {"SuccessfulExit": False}, "KeepAlive restarts it when it fails")
    check(agent.get("Umask") == 0o077, "Umask 077: what it makes is the user's alone")
    for key in ("StandardOutPath", "StandardErrorPath"):
        check(str(agent.get(key, "")).startswith("@HOME@/Library/Logs/"), f"{key} {agent.get(key)}")
    # The install script puts the executable and the settings where the agent looks.
    check('folder="$HOME/Library/Application Support/ZAVorori"' in install, "install.sh installs into the folder")
    check('mv -f "$folder/.zavorori.new" "$folder/zavorori"' in install, "install.sh installs the executable")
    check('"$folder/zavorori.properties"' in install, "install.sh writes the settings beside it")
    check(f'agent="$HOME/Library/LaunchAgents/$label.plist"' in install and f"label={LABEL}" in install,
          "install.sh writes the agent to ~/Library/LaunchAgents under its label")

    # The service started as the agent starts it reads the settings beside it.
    home = tempfile.mkdtemp(prefix="zavmacos.")
    process = None
    try:
        executable = program[0].replace("@HOME@", home) if program else os.path.join(home, "missing")
        workdir = agent.get("WorkingDirectory", "").replace("@HOME@", home)
        os.makedirs(os.path.dirname(executable))
        os.makedirs(workdir, exist_ok=True)
        shutil.copy(os.path.abspath(opts.zavorori), executable)
        settings = os.path.join(os.path.dirname(executable), "zavorori.properties")
        port = free_port()
        with open(settings, "w") as f:
            f.write(f"WebSocketServer.port = {port}\n")
        log = os.path.join(home, "zavorori.log")
        env = dict(os.environ, HOME=home)
        env.pop("XDG_CONFIG_HOME", None)
        with open(log, "wb") as out:
            process = subprocess.Popen([executable], cwd=workdir, env=env, stdin=subprocess.DEVNULL,
                                       stdout=out, stderr=subprocess.STDOUT)
        line = None
        for _ in range(600):
            with open(log, encoding="utf-8", errors="replace") as f:
                line = next((l for l in f if l.startswith("ZAVorori listens on")), None)
            if line or process.poll() is not None:
                break
            time.sleep(0.1)
        check(line is not None and f"https://localhost:{port}/" in line and f"settings: {settings};" in line,
              f"the agent's service reads {settings}: {line}")
    finally:
        if process and process.poll() is None:
            process.terminate()
            try:
                process.wait(timeout=30)
            except subprocess.TimeoutExpired:
                process.kill()
                process.wait(timeout=30)
        shutil.rmtree(home, ignore_errors=True)

    print(f"{len(checked) - len(failed)} passed, {len(failed)} failed")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
