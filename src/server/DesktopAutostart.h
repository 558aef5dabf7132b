#pragma once

#include <string>

// The desktop's autostart entry starts the service at login (zavorori
// --autostart) on every desktop; where a systemd user instance runs with
// the service's unit enabled, the unit starts it instead and the entry
// stands aside.
class DesktopAutostart {
public:
    // Why the entry stands aside now, or empty when it is to start the
    // service: a systemd user instance runs ($XDG_RUNTIME_DIR/systemd/private)
    // and zavorori.service is enabled for this user
    // ($XDG_CONFIG_HOME/systemd/user/*.wants/) or for every user
    // (/etc/systemd/user/*.wants/). A unit enabled while no instance runs
    // (where `systemctl --user enable` failed half-way) does not count.
    static std::string standAside();
};
