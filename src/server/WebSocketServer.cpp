#include "server/WebSocketServer.h"

#include <Poco/File.h>
#include <Poco/FileStream.h>
#include <Poco/Logger.h>
#include <Poco/Net/SSLManager.h>
#include <Poco/Net/SecureServerSocket.h>
#include <Poco/Path.h>
#include <Poco/StreamCopier.h>
#include <Poco/String.h>
#include <Poco/Util/HelpFormatter.h>
#include <Poco/Util/Option.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <sstream>
#include <stdexcept>

#include "base/AtomicFile.h"
#include "base/CryptoSetup.h"
#include "base/Message.h"
#include "card/CardAccess.h"
#include "pki/KeyStoreFolder.h"
#include "server/ConsoleLog.h"
#include "server/DesktopAutostart.h"
#include "server/Doctor.h"
#include "server/OriginPolicy.h"
#include "server/SSLInit.h"
#include "server/SafeChannel.h"
#include "server/ServiceWatch.h"
#include "server/SettingsFiles.h"
#include "server/TrustStep.h"
#include "services/ServiceContext.h"

#ifndef ZAV_VERSION
#error "ZAV_VERSION (the project's version) must be defined"
#endif

const char* const WebSocketServer::VERSION = ZAV_VERSION;

WebSocketServer::WebSocketServer() {
    CryptoSetup::init();
    Poco::Net::initializeSSL();
}

WebSocketServer::~WebSocketServer() { Poco::Net::uninitializeSSL(); }

Poco::Net::HTTPServerParams::Ptr WebSocketServer::serverParams(int requestTimeout) {
    Poco::Net::HTTPServerParams::Ptr params = new Poco::Net::HTTPServerParams;
    params->setMaxQueued(100);
    params->setMaxThreads(16);
    params->setKeepAlive(true);
    params->setKeepAliveTimeout(Poco::Timespan(10, 0));
    // The server's own deadlines are connectionLimits'; this one is for
    // whatever else reads the parameters.
    params->setTimeout(Poco::Timespan(std::max(requestTimeout, 1), 0));
    return params;
}

BoundedHTTPServer::Limits WebSocketServer::connectionLimits(int requestTimeout) {
    BoundedHTTPServer::Limits limits;
    limits.request = Poco::Timespan(std::max(requestTimeout, 1), 0);
    limits.head = std::min(limits.request, Poco::Timespan(HEAD_TIMEOUT, 0));
    return limits;
}

const char* const WebSocketServer::DEFAULT_BIND_ADDRESS = "127.0.0.1";

Poco::Net::IPAddress WebSocketServer::bindAddress(const std::string& setting) {
    const std::string text = Poco::trim(setting);
    Poco::Net::IPAddress address;
    // Host names are not taken: what a name resolves to can change.
    if (text == "*") return Poco::Net::IPAddress();
    if (!Poco::Net::IPAddress::tryParse(text, address))
        throw Poco::InvalidArgumentException("WebSocketServer.bindAddress", "not an IP address: " + text);
    return address;
}

Settings WebSocketServer::readSettings(const Poco::Util::AbstractConfiguration& config) {
    Settings settings;
    settings.keyStoreFolder = config.getString("KeyStore.folder", "");
    settings.partnerEditsByPages = partnerEditsByPages(config.getString("KeyStore.partnerEdits", "pages"));
    settings.cardModuleFolder = config.getString("Card.moduleFolder", CardAccess::DEFAULT_MODULE_FOLDER);
    settings.cardModuleName = config.getString("Card.moduleName", CardAccess::DEFAULT_MODULE_NAME);
    return settings;
}

bool WebSocketServer::partnerEditsByPages(const std::string& setting) {
    const std::string text = Poco::trim(setting);
    if (text == "pages") return true;
    if (text == "off") return false;
    throw Poco::InvalidArgumentException("KeyStore.partnerEdits", "neither pages nor off: " + text);
}

std::string WebSocketServer::identitySetting(const std::string& value) {
    std::string path = Poco::trim(value);
    if (path.empty()) return path;
    if (value.find("-----BEGIN") != std::string::npos) return value;
    Poco::FileInputStream in(Poco::Path::expand(path));
    std::string content;
    Poco::StreamCopier::copyToString(in, content);
    return content;
}

void WebSocketServer::initialize(Poco::Util::Application& self) {
    // Everything the service creates is its user's alone: traces, key
    // files, folders. Set again here because running as a daemon sets a
    // looser mask after main() began.
    ::umask(S_IRWXG | S_IRWXO);
    // The file beside the executable (or in a folder above it) comes first;
    // the user's own settings, then the machine's, fill in what it leaves
    // out. An installed service in /usr/bin has none beside it.
    loadConfiguration();
    int priority = Poco::Util::Application::PRIO_DEFAULT;
    for (const std::string& path : {SettingsFiles::userFile(), SettingsFiles::machineFile()})
        if (Poco::File(path).exists()) loadConfiguration(path, ++priority);
    Poco::Util::ServerApplication::initialize(self);
    // The framework starts every logger on the console; the service's traces
    // go only where the logging settings send them.
    Poco::Util::AbstractConfiguration::Keys logging;
    config().keys("logging", logging);
    if (logging.empty()) Poco::Logger::setChannel("", nullptr);
    // A command prints its own answer and leaves the service's log alone.
    if (helpRequested || !command.empty()) return;
    const bool debug = config().getBool("Console.debug", false);
    Message::setDebug(debug);
    ConsoleLog::start(config(), debug);
    restrictLogFiles(config());
    // A trace that cannot be written must not fail the request that wrote it.
    SafeChannel::protectAllLoggers();
    Message::info("Current page =%s", Poco::Path::current().c_str());
}

namespace {

// Every "path" under the logging settings, however deep (a file channel may
// be defined inside a formatting channel).
void logFilePaths(const Poco::Util::AbstractConfiguration& config, const std::string& key,
                  std::vector<std::string>& paths) {
    Poco::Util::AbstractConfiguration::Keys keys;
    config.keys(key, keys);
    for (const std::string& name : keys) {
        const std::string full = key + "." + name;
        if (name == "path" && config.hasProperty(full)) paths.push_back(config.getString(full));
        logFilePaths(config, full, paths);
    }
}

}  // namespace

void WebSocketServer::restrictLogFiles(const Poco::Util::AbstractConfiguration& config) {
    std::vector<std::string> paths;
    logFilePaths(config, "logging", paths);
    for (const std::string& setting : paths) {
        const std::string path = Poco::Path::expand(setting);
        struct stat info;
        // Files made from now on get the owner-only mask; one left by an
        // earlier run (or made by hand) may be readable by others.
        if (::lstat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) continue;
        if ((info.st_mode & (S_IRWXG | S_IRWXO)) == 0) continue;
        if (info.st_uid == ::geteuid() && ::chmod(path.c_str(), S_IRUSR | S_IWUSR) == 0)
            Message::info("Log file made readable by you only: %s", path.c_str());
        else
            Message::warning("Log file is readable by others and cannot be restricted: %s", path.c_str());
    }
}

std::vector<std::string> WebSocketServer::settingsFiles() const {
    // The files the framework's configuration loading reads, found the same way.
    std::vector<std::string> files;
    for (const char* extension : {"properties", "ini", "json", "xml"}) {
        Poco::Path path(config().getString("application.baseName", commandName()));
        path.setExtension(extension);
        if (findFile(path)) files.push_back(path.toString());
    }
    return files;
}

std::vector<std::string> WebSocketServer::settingsInForce() const {
    return SettingsFiles::inForce(settingsFiles());
}

std::string WebSocketServer::executableFolder() const { return config().getString("application.dir", ""); }

std::string WebSocketServer::startLine(const Poco::Net::IPAddress& address, Poco::UInt16 port,
                                       const SSLInit::Made& tls) const {
    std::string settings;
    for (const std::string& file : settingsInForce()) settings += (settings.empty() ? "" : ", ") + file;
    if (settings.empty()) settings = "none (defaults)";
    const std::string identity =
        tls.identityFile.empty() ? "SSLInit.sslCert and SSLInit.sslKey of the settings" : tls.identityFile;
    const std::string where = address.isWildcard() ? std::string("every IPv4 address") : address.toString();
    std::string line = Message::format(
        "ZAVorori listens on https://localhost:%u/ (port %u of %s); settings: %s; TLS identity: %s",
        static_cast<unsigned>(port), static_cast<unsigned>(port), where.c_str(), settings.c_str(),
        identity.c_str());
    if (tls.identityMade) {
        // Installed, the trust step sits beside the service; else it is the source tree's script.
        Poco::Path trust(executableFolder(), "zavorori-trust");
        const std::string step = ::access(trust.toString().c_str(), X_OK) == 0
                                     ? trust.toString()
                                     : std::string("scripts/trust.sh");
        line += "; new certificate, let your browsers trust it: " + step + " " + tls.identityFile;
    }
    return line;
}

void WebSocketServer::applyAllowedOrigins() {
    SettingsFiles::Origins found;
    std::shared_ptr<const OriginPolicy> origins;
    try {
        found = SettingsFiles::origins(settingsInForce());
        origins = std::make_shared<const OriginPolicy>(found.setting);
    } catch (const std::exception& e) {
        throw Poco::InvalidArgumentException(
            SettingsFiles::ORIGINS_KEY, e.what() + (found.file.empty() ? "" : " (in " + found.file + ")"));
    }
    OriginPolicy::setCurrent(origins);
    for (const std::string& file : found.ignored)
        Message::warning("Warning: %s in %s is not used: this machine's settings fix the list (%s in %s)",
                         SettingsFiles::ORIGINS_KEY, file.c_str(), SettingsFiles::LOCK_KEY,
                         SettingsFiles::machineFile().c_str());
    Message::info("Web pages allowed to use this service: %s%s",
                  origins->allowsAny()      ? "any (*)"
                  : origins->text().empty() ? "none"
                                            : origins->text().c_str(),
                  found.locked ? " (fixed by this machine's settings)" : "");
}

void WebSocketServer::uninitialize() {
    ConsoleLog::stop();
    Poco::Util::ServerApplication::uninitialize();
}

void WebSocketServer::defineOptions(Poco::Util::OptionSet& options) {
    Poco::Util::ServerApplication::defineOptions(options);
    options.addOption(Poco::Util::Option("help", "h", "display help information on command line arguments")
                          .required(false)
                          .repeatable(false));
    options.addOption(
        Poco::Util::Option("version", "", "print the version and exit").required(false).repeatable(false));
    options.addOption(
        Poco::Util::Option("doctor", "",
                           "check the service, its certificate and the browsers' trust, the card "
                           "module, the key store and the settings; exit 1 when a check fails")
            .required(false)
            .repeatable(false));
    options.addOption(Poco::Util::Option("allow", "", "let the web pages of ORIGIN use the service")
                          .required(false)
                          .repeatable(true)
                          .argument("ORIGIN"));
    options.addOption(
        Poco::Util::Option("disallow", "", "no longer let the web pages of ORIGIN use the service")
            .required(false)
            .repeatable(true)
            .argument("ORIGIN"));
    options.addOption(Poco::Util::Option("allowed", "", "list the web pages allowed to use the service")
                          .required(false)
                          .repeatable(false));
    options.addOption(
        Poco::Util::Option("autostart", "",
                           "as the desktop's autostart entry starts it: stand aside where the systemd "
                           "user unit starts the service")
            .required(false)
            .repeatable(false));
}

void WebSocketServer::handleOption(const std::string& name, const std::string& value) {
    Poco::Util::ServerApplication::handleOption(name, value);
    if (name == "help") helpRequested = true;
    if (name == "autostart") autostart = true;
    if (name == "version" || name == "doctor") command = name;
    if (name == "allow" || name == "disallow" || name == "allowed") {
        if (command.empty()) command = "edit";
        edits.emplace_back(name, value);
    }
}

void WebSocketServer::displayHelp() {
    Poco::Util::HelpFormatter helpFormatter(options());
    helpFormatter.setCommand(commandName());
    helpFormatter.setUsage("OPTIONS");
    helpFormatter.setHeader("A sample HTTP server supporting the WebSocket protocol.");
    helpFormatter.format(std::cout);
}

int WebSocketServer::main(const std::vector<std::string>&) {
    if (helpRequested) {
        displayHelp();
        return Poco::Util::Application::EXIT_OK;
    }
    if (command == "version") {
        std::cout << "zavorori " << VERSION << std::endl;
        return Poco::Util::Application::EXIT_OK;
    }
    if (command == "edit") {
        int rc = 0;
        for (const auto& [what, origin] : edits)
            rc = std::max(rc, SettingsFiles::edit(what, origin, settingsFiles(), std::cout));
        return rc;
    }
    if (command == "doctor") {
        CardAccess::configure(config().getString("Card.moduleFolder", CardAccess::DEFAULT_MODULE_FOLDER),
                              config().getString("Card.moduleName", CardAccess::DEFAULT_MODULE_NAME));
        return Doctor::run(config(), settingsInForce(), settingsFiles(), TrustStep::find(executableFolder()),
                           std::cout);
    }
    if (autostart) {
        const std::string why = DesktopAutostart::standAside();
        if (!why.empty()) {
            std::cout << "Not started by the autostart entry: " << why << std::endl;
            return Poco::Util::Application::EXIT_OK;
        }
        // Where the systemd unit runs it too: the user's own folder, not
        // whatever folder the desktop session started in.
        std::string folder = SSLInit::defaultIdentityFolder();
        while (folder.size() > 1 && folder.back() == '/') folder.pop_back();
        if (AtomicFile::makeFolders(folder) == 0 && ::chdir(folder.c_str()) == 0)
            Message::info("Current page =%s", folder.c_str());
    }
    try {
        const Poco::UInt16 port =
            static_cast<Poco::UInt16>(config().getInt("WebSocketServer.port", DEFAULT_PORT));
        const int requestTimeout = config().getInt("WebSocketServer.requestTimeout", DEFAULT_REQUEST_TIMEOUT);
        Poco::Net::HTTPServerParams::Ptr params = serverParams(requestTimeout);

        applyAllowedOrigins();

        TlsIdentity fallback;
        fallback.cert = identitySetting(config().getString("SSLInit.sslCert", ""));
        fallback.key = identitySetting(config().getString("SSLInit.sslKey", ""));
        fallback.publicKey = identitySetting(config().getString("SSLInit.sslPublicKey", ""));
        const SSLInit::Made tls = SSLInit::init(fallback);
        const std::string trustStep = TrustStep::find(executableFolder());
        if (!tls.replacedCertificate.empty() &&
            ServiceWatch::transferTrust(trustStep, tls.replacedCertificate, tls.identityFile) > 0)
            Message::info("Restart your browsers that are open: they keep the trust they read at start");

        // Read once: the objects built from them keep what they need.
        const Settings settings = readSettings(config());
        CardAccess::configure(settings.cardModuleFolder, settings.cardModuleName);
        ServiceContext context(settings, &logger());
        if (!context.keyStore.partnerEditsByPages())
            Message::info(
                "The partner file is managed by the administrator: pages neither import nor delete");
        // A password change or partner file write that the last run did not
        // live to finish is put right before any request reads the files.
        context.keyStore.recover();

        // Only programs of this machine have any business here; the other
        // checks come after the TLS handshake, which need not be offered
        // to the whole network.
        const Poco::Net::IPAddress listenOn =
            bindAddress(config().getString("WebSocketServer.bindAddress", DEFAULT_BIND_ADDRESS));
        if (!listenOn.isLoopback())
            std::cerr << "Warning: WebSocketServer.bindAddress is " << listenOn.toString()
                      << ": other machines can reach this service's port" << std::endl;

        Poco::Net::SecureServerSocket socket;
        try {
            // No port reuse: a second copy must not share the port (and the
            // card) with the first; it stops here instead.
            socket.bind(Poco::Net::SocketAddress(listenOn, port), true, false);
            socket.listen(64);
        } catch (const Poco::Exception& e) {
            throw Poco::IOException(
                Message::format("cannot listen on port %u (%s): is the service already running?",
                                static_cast<unsigned>(port), e.displayText().c_str()));
        }
        // From here on a termination request waits for the wait below, in
        // every thread started from now on: one that comes while the
        // start line is said, or the watch starts, still ends the service
        // cleanly.
        sigset_t termination;
        sigemptyset(&termination);
        if (!std::getenv("POCO_ENABLE_DEBUGGER")) sigaddset(&termination, SIGINT);
        sigaddset(&termination, SIGQUIT);
        sigaddset(&termination, SIGTERM);
        pthread_sigmask(SIG_BLOCK, &termination, nullptr);
        BoundedHTTPServer server(socket, params, connectionLimits(requestTimeout), logger(),
                                 BoundedHTTPServer::Handlers::service(context));
        server.start();
        Message::info("%s", startLine(listenOn, port, tls).c_str());
        // Changed allowed web pages apply without a restart; the certificate renews itself.
        ServiceWatch watch(settingsFiles(), trustStep, tls.identityFile);
        watch.start();
        waitForTerminationRequest();
        server.stop();
        socket.close();
    } catch (const Poco::Exception& e) {
        // The application logger writes nowhere unless configured: say why
        // the service cannot run where the user sees it.
        std::cerr << e.displayText() << std::endl;
        throw;
    }
    return Poco::Util::Application::EXIT_OK;
}
