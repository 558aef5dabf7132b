/*
 * Examines an installed service from the outside and reports what keeps it from working.
 * Doctor::run gathers one list of Check values: settings, the answer on the port, certificate,
 * browser trust, card module, XML signatures, key store and log. The helpers turn the failures
 * they expect into a Check with advice, so one broken part does not hide the others. The
 * certificate that `answers` fetches from the running service is passed on to the certificate and
 * trust checks. Printing comes last, and the return value is 0 only when each outcome is OK.
 */
#include "server/Doctor.h"

#include <Poco/Buffer.h>
#include <Poco/Exception.h>
#include <Poco/JSON/Object.h>
#include <Poco/JSON/Parser.h>
#include <Poco/Net/Context.h>
#include <Poco/Net/HTTPRequest.h>
#include <Poco/Net/HTTPResponse.h>
#include <Poco/Net/HTTPSClientSession.h>
#include <Poco/Net/NetException.h>
#include <Poco/Net/SecureStreamSocket.h>
#include <Poco/Net/SocketAddress.h>
#include <Poco/Net/WebSocket.h>
#include <Poco/Net/X509Certificate.h>
#include <Poco/TemporaryFile.h>
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <stdexcept>

#include "base/Message.h"
#include "base/ServiceError.h"
#include "card/CardAccess.h"
#include "card/ReaderList.h"
#include "formats/XmlStack.h"
#include "pki/KeyStoreFolder.h"
#include "server/ConsoleLog.h"
#include "server/OriginPolicy.h"
#include "server/SSLInit.h"
#include "server/SettingsFiles.h"
#include "server/TrustStep.h"
#include "server/WebSocketServer.h"

namespace {

using Check = Doctor::Check;
using Outcome = Doctor::Outcome;

Check ok(const std::string& text) { return {Outcome::OK, text}; }
Check warn(const std::string& text) { return {Outcome::WARN, text}; }
Check failed(const std::string& text) { return {Outcome::FAIL, text}; }

// The service on `port`: its version, and the certificate it presents (PEM).
Check answers(unsigned port, std::string& presented) {
    const std::string start = "start it: systemctl --user start zavorori, or zavorori --daemon";
    try {
        // With verification off, an expired or self-signed certificate still gets through the
        // handshake; judging it is left to `certificate` and `trust`.
        Poco::Net::Context::Ptr context = new Poco::Net::Context(
            Poco::Net::Context::TLS_CLIENT_USE, "", "", "", Poco::Net::Context::VERIFY_NONE, 9, false);
        const Poco::Net::SocketAddress address("127.0.0.1", static_cast<Poco::UInt16>(port));
        {
            // What a browser is shown; the WebSocket below keeps no hold on it.
            Poco::Net::SecureStreamSocket tls(address, context);
            tls.setReceiveTimeout(Poco::Timespan(10, 0));
            std::ostringstream pem;
            tls.peerCertificate().save(pem);
            // Set before the WebSocket exchange, so the caller can examine the certificate even
            // when a later step here fails.
            presented = pem.str();
        }
        Poco::Net::HTTPSClientSession session("127.0.0.1", static_cast<Poco::UInt16>(port), context);
        session.setTimeout(Poco::Timespan(10, 0));
        Poco::Net::HTTPRequest request(Poco::Net::HTTPRequest::HTTP_GET, "/ws/version",
                                       Poco::Net::HTTPMessage::HTTP_1_1);
        Poco::Net::HTTPResponse response;
        // The constructor performs the upgrade and throws when the other side refuses it, which
        // ends in the Poco::Exception branch below.
        Poco::Net::WebSocket ws(session, request, response);
        ws.setReceiveTimeout(Poco::Timespan(10, 0));
        ws.sendFrame("{}", 2, Poco::Net::WebSocket::FRAME_TEXT);
        // The buffer starts empty because receiveFrame grows it to the size of the frame. When
        // nothing is received the text is empty, no object can be extracted from it, and the
        // exception reports the service as not answering.
        Poco::Buffer<char> answer(0);
        int flags = 0;
        const int n = ws.receiveFrame(answer, flags);
        Poco::JSON::Object::Ptr result =
            Poco::JSON::Parser()
                .parse(std::string(answer.begin(), n > 0 ? static_cast<size_t>(n) : 0))
                .extract<Poco::JSON::Object::Ptr>();
        // getObject gives null when "data" is missing. A JSON object without the echoed "version"
        // therefore counts as another program, while an answer that is no JSON at all throws and
        // counts as no answer.
        Poco::JSON::Object::Ptr data = result->getObject("data");
        if (!data || data->optValue<std::string>("func", "") != "version")
            return failed("Something other than this service answers on port " + std::to_string(port) +
                          ": stop it, or give this service another WebSocketServer.port");
        return ok("The service answers on port " + std::to_string(port) + " (version " +
                  data->optValue<std::string>("version", "?") + ")");
    } catch (const Poco::Net::ConnectionRefusedException&) {
        // ConnectionRefusedException is itself a Poco::Exception, so its branch must stay ahead of
        // the general one to give this plainer message.
        return failed("Nothing listens on port " + std::to_string(port) + ": " + start);
    } catch (const Poco::Exception& e) {
        return failed("The service does not answer on port " + std::to_string(port) + " (" + e.displayText() +
                      "): " + start);
    } catch (const std::exception& e) {
        return failed("The service does not answer on port " + std::to_string(port) + " (" + e.what() +
                      "): " + start);
    }
}

Check card() {
    // The card code says what it does on the console: not here.
    Message::setConsole(false);
    // The destructor runs on each way out, by return or by exception. It switches the console on
    // and does not bring back an earlier state, so a caller that had it off finds it on
    // afterwards.
    struct Restore {
        ~Restore() { Message::setConsole(true); }
    } restore;
    // Fetched outside the try block so that the catch branch can still name the module.
    const std::string module = CardAccess::modulePath();
    try {
        CardAccess session(-1);
        if (!session.kit().loaded())
            return failed(
                "The card module " + module +
                " cannot be loaded: install it (Debian: p11-kit-modules for p11-kit-proxy.so, or your "
                "card's own), or name your card's module with Card.moduleName and Card.moduleFolder");
        std::string readers;
        // Kept apart from the outer try: a failure to list readers leaves `readers` empty and is
        // told as "none", while the module itself still passes.
        try {
            ReaderList::ListPtr list = ReaderList::refresh(session);
            // Builds a text such as "Reader A" (no card), "Reader B" (card 123); a card whose
            // serial is empty is called "a card".
            for (const ReaderList::Record& reader : *list)
                readers += (readers.empty() ? "" : ", ") + std::string("\"") + reader->readerName + "\" (" +
                           (!reader->hasCard         ? std::string("no card")
                            : reader->serial.empty() ? std::string("a card")
                                                     : "card " + reader->serial) +
                           ")";
        } catch (const ServiceError&) {
            // no reader listed: said below
        }
        const std::string description = CardAccess::libraryDescription();
        return ok("The card module " + module + " loads" +
                  (description.empty() ? "" : " (" + description + ")") +
                  "; readers: " + (readers.empty() ? std::string("none") : readers));
    } catch (const ServiceError&) {
        return failed("The card module " + module +
                      " cannot be loaded: name your card's module with "
                      "Card.moduleName and Card.moduleFolder");
    }
}

Check xmlSignatures() {
    if (XmlStack::get()) return ok("XML signatures are available");
    return failed(
        "XML signatures are not available: the module zav_xml.so is neither beside the program nor in "
        "../lib/zavorori from it; reinstall the service");
}

// Makes PEM texts comparable whatever their line ends and wrapping: "AB\r\nCD" and "ABC\nD" both
// become "ABCD".
std::string withoutSpace(const std::string& text) {
    std::string out;
    for (char c : text)
        if (c != ' ' && c != '\n' && c != '\r' && c != '\t') out.push_back(c);
    return out;
}

// Both the owner and the mode count: 0700 and 0600 pass, 0640 does not because 040 remains, and a
// file of another account fails whatever its mode.
bool privateTo(const struct stat& info) {
    return info.st_uid == ::geteuid() && (info.st_mode & (S_IRWXG | S_IRWXO)) == 0;
}

// The first entries of `folder` (and of its folders, one level down) that others may use.
void openEntries(const std::string& folder, int depth, std::vector<std::string>& found) {
    DIR* dir = ::opendir(folder.c_str());
    if (!dir) return;
    while (dirent* entry = ::readdir(dir)) {
        const std::string name = entry->d_name;
        if (name == "." || name == "..") continue;
        const std::string path = folder + "/" + name;
        struct stat info;
        // Links are left out because Linux gives a link itself mode 0777, which would be reported
        // each time. It also keeps the walk from leaving the folder through a link.
        if (::lstat(path.c_str(), &info) != 0 || S_ISLNK(info.st_mode)) continue;
        if (!privateTo(info)) found.push_back(path);
        // An open folder is entered as well as listed. Starting with depth 1, folder/a and
        // folder/a/b are looked at, but folder/a/b/c is not.
        if (S_ISDIR(info.st_mode) && depth > 0) openEntries(path, depth - 1, found);
    }
    ::closedir(dir);
}

}  // namespace

std::string Doctor::line(const Check& check) {
    // The marks are equally wide, so the texts line up below each other.
    const char* mark = check.outcome == Outcome::OK     ? "[ OK ] "
                       : check.outcome == Outcome::WARN ? "[WARN] "
                                                        : "[FAIL] ";
    return mark + check.text;
}

Doctor::Check Doctor::certificate(const std::string& certPem, const std::string& where, std::time_t now) {
    std::time_t expires = 0;
    if (!SSLInit::notAfter(certPem, expires))
        return failed("The TLS certificate " + where +
                      " cannot be read: remove it and restart the service, which "
                      "makes a new one");
    // The division drops the part of a day: 36 hours give 1, and the last 24 hours give 0.
    const long days = static_cast<long>((expires - now) / (24 * 3600));
    const std::string until = SSLInit::day(expires);
    // Compares the times and not `days`, which is 0 both shortly before and shortly after the end.
    // A certificate that ends exactly at `now` counts as expired.
    if (expires <= now)
        return failed("The TLS certificate " + where + " expired on " + until +
                      ": restart the service (it renews its own certificate at start), then zavorori-trust");
    // Exactly WARN_DAYS left is still OK; the warning begins with one day fewer.
    if (days < WARN_DAYS)
        return warn(
            "The TLS certificate " + where + " expires on " + until + " (" + std::to_string(days) +
            " days left): the service renews its own " + std::to_string(SSLInit::RENEW_DAYS) +
            " days before at start and while it runs; restart it, or renew a certificate of your own");
    return ok("The TLS certificate " + where + " is valid until " + until + " (" + std::to_string(days) +
              " days left)");
}

Doctor::Check Doctor::keyStore(const std::string& folder) {
    struct stat info;
    // stat follows links, so a key store reached through a link is judged by the folder it points
    // to.
    if (::stat(folder.c_str(), &info) != 0)
        return ok("The key store folder " + folder + " does not exist yet (no key files)");
    if (!S_ISDIR(info.st_mode)) return failed("The key store " + folder + " is not a folder: move it away");
    // Must come before the privacy test, which a foreign owner fails too: the chmod advised there
    // would not help with a folder that belongs to someone else.
    if (info.st_uid != ::geteuid())
        return failed("The key store folder " + folder + " belongs to another account: it must be yours");
    std::vector<std::string> open;
    if (!privateTo(info)) open.push_back(folder);
    openEntries(folder, 1, open);
    if (!open.empty()) {
        std::string names;
        // Names at most three entries to keep the line short; with five found, three are named and
        // ", ..." follows.
        for (size_t i = 0; i < open.size() && i < 3; ++i) names += (i ? ", " : "") + open[i];
        if (open.size() > 3) names += ", ...";
        return failed("The key store folder " + folder + " is not private (" + names +
                      "): chmod -R go= " + folder);
    }
    return ok("The key store folder " + folder + " is yours alone");
}

std::vector<Doctor::Check> Doctor::trust(const std::string& trustStep, const std::string& certFile) {
    if (trustStep.empty())
        return {
            warn("The browsers' trust cannot be checked: the trust step zavorori-trust is not installed "
                 "beside the service")};
    std::vector<std::string> lines;
    // The step's exit code and its output are both needed: the lines become checks, and the code
    // decides whether they are enough.
    const int rc = TrustStep::run(trustStep, {"--check", certFile}, lines);
    std::vector<Check> checks;
    for (const std::string& l : lines) {
        // rfind with position 0 tests for a prefix, and substr then cuts it off, 4 characters for
        // "ok: " and 6 for the other two. Lines with no known prefix make no check and appear only
        // in the fallback text below.
        if (l.rfind("ok: ", 0) == 0)
            checks.push_back(ok(l.substr(4)));
        else if (l.rfind("fail: ", 0) == 0)
            checks.push_back(failed(l.substr(6)));
        else if (l.rfind("note: ", 0) == 0)
            checks.push_back(ok(l.substr(6)));
    }
    // A non-zero code alone adds nothing when the step has explained itself: code 1 with a "fail:
    // " line gives just that failure. Code 1 without a recognised line, or a negative code with
    // whatever lines, adds this one.
    if (rc != 0 && (checks.empty() || rc < 0)) {
        std::string said;
        for (const std::string& l : lines) said += (said.empty() ? "" : " ") + l;
        checks.push_back(
            failed("The browsers' trust could not be checked (" + trustStep + ": " + said + ")"));
    }
    return checks;
}

int Doctor::run(const Poco::Util::AbstractConfiguration& config,
                const std::vector<std::string>& settingsFiles,
                const std::vector<std::string>& besideExecutable, const std::string& trustStep,
                std::ostream& out) {
    std::vector<Check> checks;
    // Settings first: the others read them.
    {
        std::string files;
        for (const std::string& file : settingsFiles) files += (files.empty() ? "" : ", ") + file;
        std::string origins;
        try {
            // The list is taken from SettingsFiles and not from `config`, since the result also
            // tells whether the machine's file locks it.
            const SettingsFiles::Origins found =
                SettingsFiles::origins(SettingsFiles::inForce(besideExecutable));
            const OriginPolicy policy(found.setting);
            origins = policy.allowsAny() ? "any (*)" : policy.text().empty() ? "none" : policy.text();
            if (found.locked) origins += " (locked by " + SettingsFiles::machineFile() + ")";
            checks.push_back(ok("Settings read: " + (files.empty() ? std::string("none (defaults)") : files) +
                                "; web pages allowed: " + origins));
        } catch (const std::exception& e) {
            checks.push_back(failed("Settings read: " + (files.empty() ? std::string("none") : files) + "; " +
                                    SettingsFiles::ORIGINS_KEY + " is not valid (" + e.what() +
                                    "): correct it (zavorori --allowed shows the list)"));
        }
        try {
            // Called only for the exception it throws on a bad address; the result is dropped.
            WebSocketServer::bindAddress(config.getString("WebSocketServer.bindAddress", "127.0.0.1"));
        } catch (const Poco::Exception& e) {
            checks.push_back(failed(e.displayText() + ": give an IP address"));
        }
    }

    const unsigned port =
        static_cast<unsigned>(config.getInt("WebSocketServer.port", WebSocketServer::DEFAULT_PORT));
    // Stays empty when the service cannot be reached, and the steps below then fall back to the
    // certificate in the setting or the file.
    std::string presented;
    checks.push_back(answers(port, presented));

    // The certificate the browsers get: the one the running service presents,
    // else the one it would use.
    std::string certFile = SSLInit::defaultIdentityFolder() + SSLInit::CERT_FILE;
    std::string pem;
    std::string where = certFile;
    const std::string setting = config.getString("SSLInit.sslCert", "");
    try {
        if (!setting.empty()) {
            pem = WebSocketServer::identitySetting(setting);
            where = "of SSLInit.sslCert";
        }
    } catch (const Poco::Exception& e) {
        checks.push_back(
            failed("SSLInit.sslCert cannot be read (" + e.displayText() + "): correct the setting"));
    }
    // Also reached when the setting could not be read, so the default file is examined then. A
    // file that cannot be opened leaves `pem` empty without throwing.
    if (pem.empty()) {
        std::ifstream in(certFile, std::ios::binary);
        std::ostringstream text;
        text << in.rdbuf();
        pem = text.str();
    }
    // Deletes its file when destroyed, so it is declared at function level: the trust step still
    // reads the file through certFile further down.
    Poco::TemporaryFile served;
    if (!presented.empty()) {
        // Searches instead of comparing for equality, because the configured PEM may hold a chain
        // or a key besides the one certificate presented. The check is skipped when nothing is
        // configured to compare with.
        if (!pem.empty() && withoutSpace(pem).find(withoutSpace(presented)) == std::string::npos)
            checks.push_back(warn("The running service presents another certificate than " + where +
                                  ": restart it to use that one"));
        // The unnamed stream is destroyed at the end of this statement, which flushes and closes
        // the file before another process reads it.
        std::ofstream(served.path(), std::ios::binary) << presented;
        pem = presented;
        where = "the service presents";
        // From here on the trust step is given the certificate that browsers really receive.
        certFile = served.path();
    }
    if (pem.empty()) {
        // Reached only when the service presented nothing and neither the setting nor the file
        // gave a text; validity and trust have nothing to work on then.
        checks.push_back(failed("There is no TLS certificate yet (" + certFile +
                                "): start the service once, it makes one"));
    } else {
        checks.push_back(certificate(pem, where, std::time(nullptr)));
        for (const Check& c : trust(trustStep, certFile)) checks.push_back(c);
    }

    checks.push_back(card());
    checks.push_back(xmlSignatures());
    checks.push_back(keyStore(KeyStoreFolder::folderFor(config.getString("KeyStore.folder", ""))));
    const std::string log = ConsoleLog::defaultPath();
    // This entry only tells where to look: it is OK whether or not the file exists.
    checks.push_back(ok("The log of the service: " + log));

    bool all = true;
    for (const Check& c : checks) {
        out << line(c) << "\n";
        // A warning counts against the result just like a failure, so a certificate near its end
        // already makes the return value 1.
        all = all && c.outcome == Outcome::OK;
    }
    out << (all ? "All checks passed." : "Not all checks passed: see above.") << std::endl;
    return all ? 0 : 1;
}
