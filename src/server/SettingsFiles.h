#pragma once

#include <string>
#include <vector>

// The settings files of the service and the web pages they allow.
//
// Keys count from the first file that sets them, in this order: the file
// beside the executable (or in a folder above it), the user's own
// ~/.config/zavorori/zavorori.properties, the machine's
// /etc/zavorori/zavorori.properties. One key breaks the order: the machine's
// `WebSocketServer.allowedOriginsLocked = true` makes its own list of
// allowed pages (or the built-in one when it names none) the only one, for
// desktops an administrator manages.
class SettingsFiles {
public:
    static const char* const MACHINE_FILE;  // "/etc/zavorori/zavorori.properties"
    // Names another file for the machine's settings (tests; trying out a
    // managed set-up): the lock, like every setting, stops no program of
    // the user's own account.
    static const char* const MACHINE_FILE_VARIABLE;  // "ZAV_MACHINE_SETTINGS"
    static const char* const ORIGINS_KEY;            // "WebSocketServer.allowedOrigins"
    static const char* const LOCK_KEY;               // "WebSocketServer.allowedOriginsLocked"

    static std::string machineFile();
    // $XDG_CONFIG_HOME/zavorori/zavorori.properties (~/.config/... when unset).
    static std::string userFile();

    // The files read, in order: `besideExecutable` (as the framework found
    // them), then the user's and the machine's where they exist. A file
    // reached twice (the user's file linked beside the executable) counts once,
    // where it comes first.
    static std::vector<std::string> inForce(const std::vector<std::string>& besideExecutable);

    // Where the allowed web pages come from.
    struct Origins {
        std::string setting;               // the value in force
        std::string file;                  // the file it comes from; empty: the built-in default
        bool locked = false;               // the machine's lock holds
        std::vector<std::string> ignored;  // files whose value the lock sets aside
    };
    // The value in force among `files` (in the order of inForce). Throws
    // std::runtime_error naming the file that cannot be read.
    static Origins origins(const std::vector<std::string>& files);

    // Why `origin` may not be added from the command line, or empty when it
    // may: it must be one origin, and a site of another machine must use
    // HTTPS (anyone on the network can change a page sent over plain HTTP).
    static std::string refusal(const std::string& origin);

    // `text` (a properties file) with every assignment of `key` (and its
    // continuation lines) replaced by one line "key = value" where the first
    // was, or that line appended; the other lines stay as they are.
    static std::string withValue(const std::string& text, const std::string& key, const std::string& value);

    // Runs one change of the user's allowed web pages from the command line
    // ("allow", "disallow"; `origin` as given), or lists them ("allowed",
    // `origin` unused), printing what it did or why not to `out`. Edits the
    // user's file whole and at once, one edit at a time. 0 when the list is
    // as asked (changed or already so), 1 otherwise.
    static int edit(const std::string& what, const std::string& origin,
                    const std::vector<std::string>& besideExecutable, std::ostream& out);
};
