#pragma once

#include <Poco/Net/HTTPServerParams.h>
#include <Poco/Net/IPAddress.h>
#include <Poco/Util/AbstractConfiguration.h>
#include <Poco/Util/OptionSet.h>
#include <Poco/Util/ServerApplication.h>

#include <string>
#include <utility>
#include <vector>

#include "base/Settings.h"
#include "server/BoundedHTTPServer.h"
#include "server/SSLInit.h"

// The service process: options, configuration, TLS context and the HTTPS
// server that hands WebSocket sessions and status pages to worker threads.
class WebSocketServer : public Poco::Util::ServerApplication {
public:
    static const int DEFAULT_PORT = 9991;
    // Seconds a connection has for its whole request message
    // (`WebSocketServer.requestTimeout`), and for its TLS handshake and
    // upgrade request.
    static const int DEFAULT_REQUEST_TIMEOUT = 10;
    static const int HEAD_TIMEOUT = 5;
    // The address the service listens on (`WebSocketServer.bindAddress`).
    static const char* const DEFAULT_BIND_ADDRESS;  // "127.0.0.1"
    // The version the service says it is (--version, the status page).
    static const char* const VERSION;

    WebSocketServer();
    ~WebSocketServer() override;

    // Parameters of the HTTP server: 16 workers, keep-alive with a
    // 10-second time-out between the requests of a connection.
    static Poco::Net::HTTPServerParams::Ptr serverParams(int requestTimeout = DEFAULT_REQUEST_TIMEOUT);
    // How long a connection may take for its upgrade request, for its
    // request message, and for reading its answer (at least one second each).
    static BoundedHTTPServer::Limits connectionLimits(int requestTimeout = DEFAULT_REQUEST_TIMEOUT);

    // The address of a `WebSocketServer.bindAddress` setting; throws
    // Poco::InvalidArgumentException when it is none.
    static Poco::Net::IPAddress bindAddress(const std::string& setting);

    // Whether a `KeyStore.partnerEdits` setting lets pages import into and
    // delete from the partner file: "pages" (the default) does, "off" (the
    // administrator manages the file) does not; throws
    // Poco::InvalidArgumentException for anything else.
    static bool partnerEditsByPages(const std::string& setting);
    // The settings of `config` that the service's objects are built from;
    // throws Poco::InvalidArgumentException for a value it cannot take.
    static Settings readSettings(const Poco::Util::AbstractConfiguration& config);

    // A fallback-identity setting: empty, a PEM text, or the path of a PEM file.
    static std::string identitySetting(const std::string& value);

    // Makes every existing log file named by the logging settings readable
    // by its owner only (new ones are, through the process's file mask).
    static void restrictLogFiles(const Poco::Util::AbstractConfiguration& config);

protected:
    void initialize(Poco::Util::Application& self) override;
    void uninitialize() override;
    void defineOptions(Poco::Util::OptionSet& options) override;
    void handleOption(const std::string& name, const std::string& value) override;
    int main(const std::vector<std::string>& args) override;

    void displayHelp();

    // The settings files found beside the executable (or in a folder above
    // it), as the framework found them (absolute paths).
    std::vector<std::string> settingsFiles() const;
    // Every settings file read, in the order its keys count.
    std::vector<std::string> settingsInForce() const;
    // The one line said once the service listens: where, with which settings
    // and identity, and the trust step when the certificate is new.
    std::string startLine(const Poco::Net::IPAddress& address, Poco::UInt16 port,
                          const SSLInit::Made& tls) const;

private:
    // The allowed web pages of the settings, made the ones in force and told.
    void applyAllowedOrigins();
    // The directory of the executable as the framework knows it.
    std::string executableFolder() const;

    bool helpRequested = false;
    // A command to run instead of the service ("version", "doctor",
    // "allow", "disallow", "allowed"), with its origins.
    std::string command;
    std::vector<std::pair<std::string, std::string>> edits;
    // Started by the desktop's autostart entry.
    bool autostart = false;
};
