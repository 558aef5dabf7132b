#pragma once

#include <memory>
#include <string>
#include <vector>

// Which web pages may open a WebSocket session: the origins of the setting
// `WebSocketServer.allowedOrigins`.
//
// A browser names the page that opens a WebSocket in the "Origin" header of
// the handshake, and a page cannot forge it; the client address cannot tell
// pages apart, since every page in the user's browser connects from
// 127.0.0.1. A program that is not a browser sends no Origin and is served.
//
// The setting is a list of origins separated by commas or spaces, each
// scheme://host or scheme://host:port, where the port may be "*" (any port).
// An origin without a port stands for the scheme's default port (80 for
// http, 443 for https). "*" alone allows every origin, "null" included.
class OriginPolicy {
public:
    // The pages of this machine, on any port.
    static const char* const DEFAULT_ORIGINS;

    // Throws std::invalid_argument naming the first entry that is not an
    // origin. An empty setting allows no web page at all.
    explicit OriginPolicy(const std::string& setting);

    // True when a handshake whose "Origin" header holds `origin` is served.
    bool allows(const std::string& origin) const;
    bool allowsAny() const { return _any; }
    // The list as a user reads it: the entries as given, separated by ", ".
    std::string text() const;
    // The entries as given.
    const std::vector<std::string>& entries() const { return _entries; }

    // One entry of a setting in one spelling ("scheme://host:port", the port
    // "*" or written out), so that two spellings of an origin compare equal;
    // empty for "*" and for anything that is no origin.
    static std::string canonical(const std::string& entry);

    // The policy every session applies; the default until set. Set once at
    // start (and by tests); sessions read it at any time.
    static std::shared_ptr<const OriginPolicy> current();
    static void setCurrent(std::shared_ptr<const OriginPolicy> policy);

private:
    struct Origin {
        std::string scheme, host, port;  // port: digits, "*" or empty (no default port known)
    };
    // False when `text` is no serialised origin; `wildcardPort` lets ":*" through.
    static bool parse(const std::string& text, bool wildcardPort, Origin& out);

    std::vector<std::string> _entries;
    std::vector<Origin> _origins;
    bool _any = false;
};
