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

import os
import plistlib
import shutil
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
from e2e_support import SOURCE, Started, Suite, free_port, options, user_env  # noqa: E402

MACOS = os.path.join(SOURCE, "packaging", "macos")
LABEL = "org.zavorori.agent"


def main():
    opts = options(__doc__).parse_args()
    suite = Suite(opts, "zavmacos.")
    check = suite.check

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
    check('agent="$HOME/Library/LaunchAgents/$label.plist"' in install and f"label={LABEL}" in install,
          "install.sh writes the agent to ~/Library/LaunchAgents under its label")

    # The service started as the agent starts it reads the settings beside it.
    home = suite.root
    service = None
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
        service = Started([executable], os.path.join(home, "zavorori.log"), user_env(home), cwd=workdir)
        line = service.start_line()
        check(line is not None and f"https://localhost:{port}/" in line and f"settings: {settings};" in line,
              f"the agent's service reads {settings}: {line}")
    finally:
        if service:
            service.stop()
        suite.remove()

    return suite.report()


if __name__ == "__main__":
    sys.exit(main())
