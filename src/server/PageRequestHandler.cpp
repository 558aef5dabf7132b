/*
 * Answers a plain HTTP request with a page: an HTML file from one of several fixed folders or,
 * when none has it, a built-in status page. respond() first checks the client's address, then the
 * browser's fetch headers, and only then looks for a file. The status page is made in two steps:
 * currentStatus() gathers the facts and may load the card module, and statusPage() only formats
 * them. The whole answer is returned as one string, and an empty string means that nothing is to
 * be sent.
 */
#include "server/PageRequestHandler.h"

#include <Poco/File.h>
#include <Poco/Net/HTTPResponse.h>
#include <Poco/NumberFormatter.h>
#include <Poco/Path.h>
#include <Poco/StreamCopier.h>
#include <Poco/String.h>

#include <cstdlib>
#include <fstream>

#include "base/Message.h"
#include "card/CardAccess.h"
#include "server/ConsoleLog.h"
#include "server/HttpAnswer.h"
#include "server/OriginPolicy.h"
#include "server/SSLInit.h"
#include "server/TraceText.h"

#ifndef ZAV_VERSION
#error "ZAV_VERSION (the project's version) must be defined"
#endif

// Searched in this order, and the first folder holding the page wins. Each entry ends in a slash
// because the file name is appended directly; the null pointer ends the loop in respond().
const char* const FOLDERS[] = {
    "/Applications/DERavuziZozodi.app/Contents/",
    "/usr/local//lib/",
    "~/.morvessa/",
    "/var/morvessa/",
    nullptr,
};

const char* const PageRequestHandler::PAGE_FILE = "HTMLFile.html";
const char* const PageRequestHandler::BUILTIN_PAGE = "<cneter><H2>ZAVorori is ready</H2></center>";

bool allowAddress(const std::string& clientAddress) {
    return clientAddress.compare(0, 9, "127.0.0.1") == 0 || clientAddress.compare(0, 8, "10.0.2.2") == 0;
}

// Clients that send no fetch headers pass. From another site only a top-level navigation passes,
// such as following a link; a script's fetch or an embedded frame does not. A missing mode counts
// as no navigation, while a missing destination counts as a document.
bool PageRequestHandler::allowFetch(const Poco::Net::HTTPRequest& request) {
    if (!request.has("Sec-Fetch-Site")) return true;
    const std::string& site = request.get("Sec-Fetch-Site");
    if (Poco::icompare(site, "same-origin") == 0 || Poco::icompare(site, "none") == 0) return true;
    return Poco::icompare(request.get("Sec-Fetch-Mode", ""), "navigate") == 0 &&
           Poco::icompare(request.get("Sec-Fetch-Dest", "document"), "document") == 0;
}

namespace {

// Escapes text for use in the page, so that a path or setting containing markup is shown rather
// than interpreted. Each input character is handled once, so an "&" added by an escape is not
// escaped again.
std::string html(const std::string& text) {
    std::string out;
    for (char c : text) {
        if (c == '<')
            out += "&lt;";
        else if (c == '>')
            out += "&gt;";
        else if (c == '&')
            out += "&amp;";
        else if (c == '"')
            out += "&quot;";
        else
            out.push_back(c);
    }
    return out;
}

}  // namespace

// The first test must come before the list is looked at: "*" may stand beside other entries, and
// then it alone decides.
std::string PageRequestHandler::originsLine(const OriginPolicy& policy) {
    std::string list;
    if (policy.allowsAny())
        list = "any web page (*)";
    else if (policy.text().empty())
        list = "none";
    else
        list = html(policy.text());
    return "\n<p>Web pages allowed to use this service (WebSocketServer.allowedOrigins): " + list + "</p>";
}

PageRequestHandler::Status PageRequestHandler::currentStatus() {
    Status status;
    status.version = ZAV_VERSION;
    status.certificateExpiry = SSLInit::expiryDate();
    status.logFile = ConsoleLog::path();
    status.origins = OriginPolicy::current();
    status.cardModule = CardAccess::modulePath();
    // As the version service does: the module is loaded if it is not yet.
    CardAccess session(-1);
    status.cardModuleLoads = session.kit().loaded();
    // The description is asked for only once the module has loaded; otherwise it stays empty.
    if (status.cardModuleLoads) status.cardDescription = CardAccess::libraryDescription();
    return status;
}

// Works from `status` alone, so it can be called with made-up values and without a card module.
// Empty values get a substitute text, and a null `origins` leaves its line out.
std::string PageRequestHandler::statusPage(const Status& status) {
    std::string page = BUILTIN_PAGE;
    if (status.origins) page += originsLine(*status.origins);
    page += "\n<p>Version: " + html(status.version) + "</p>";
    page += "\n<p>TLS certificate expires on: " +
            (status.certificateExpiry.empty() ? std::string("unknown") : html(status.certificateExpiry)) +
            "</p>";
    page += "\n<p>Log: " +
            (status.logFile.empty() ? std::string("as the logging settings say") : html(status.logFile)) +
            "</p>";
    page += "\n<p>Card module: " + html(status.cardModule) +
            (status.cardModuleLoads
                 ? " loads" + (status.cardDescription.empty() ? std::string()
                                                              : " (" + html(status.cardDescription) + ")")
                 : std::string(" cannot be loaded (Card.moduleName, Card.moduleFolder)")) +
            "</p>";
    return page;
}

// Only a leading "~/" is expanded; other paths come back unchanged. With HOME set to "/home/u",
// "~/.morvessa/" becomes "/home/u/.morvessa/". An unset or empty HOME falls back to Poco's idea of
// the home folder.
std::string PageRequestHandler::expandHome(const std::string& path) {
    if (path.compare(0, 2, "~/") != 0) return path;
    const char* home = std::getenv("HOME");
    std::string folder = home && *home ? std::string(home) : Poco::Path::home();
    // The slash after "~" is cut off with it below, so the folder must bring its own.
    if (folder.empty() || folder.back() != '/') folder.push_back('/');
    return folder + path.substr(2);
}

std::string PageRequestHandler::respond(const Poco::Net::HTTPRequest& request, const std::string& client,
                                        Poco::Logger& log) {
    Poco::Net::HTTPResponse response;
    // One page per connection: a kept-alive one would hold a place between
    // pages for as long as its client keeps asking.
    HttpAnswer::start(request, response, false);
    if (!allowAddress(client)) {
        // A refused request without "Host" ends here without an answer.
        log.information(Message::format("Illegal http(s) connection %s : %s, Reject",
                                        request.get("Host").c_str(), client.c_str()));
        response.setStatusAndReason(Poco::Net::HTTPResponse::HTTP_NOT_FOUND);
        response.setContentLength(0);
        return HttpAnswer::text(response);
    }
    if (!allowFetch(request)) {
        // No status, no body: to the other site's page this looks like no
        // service at all.
        log.information(Message::format("Cross-site request for the status page from %s (%s, %s), closed",
                                        client.c_str(),
                                        TraceText::printable(request.get("Sec-Fetch-Site"), 20).c_str(),
                                        TraceText::printable(request.get("Sec-Fetch-Mode", ""), 20).c_str()));
        return std::string();
    }
    // Set only after the refusals: the 404 above announces a length of 0 instead, and an answer
    // should not carry both framings.
    response.setChunkedTransferEncoding(true);
    response.setContentType("text/html");

    std::string path;
    bool found = false;
    for (const char* const* folder = FOLDERS; *folder; ++folder) {
        path = std::string(*folder) + PAGE_FILE;
        found = Poco::File(expandHome(path)).exists();
        Message::debug("try :%s:%d", path.c_str(), found ? 1 : 0);
        // Leaves `path` at the folder that matched. Without a match it holds the last folder
        // tried, which then serves only the debug line below.
        if (found) break;
    }

    const std::string local = expandHome(path);
    const std::string absolute = Poco::Path(local).absolute().toString();
    std::string body;
    if (found) {
        Message::info("Using HTMLFILE:%s", absolute.c_str());
        std::ifstream page(local, std::ios::binary);
        if (page) Poco::StreamCopier::copyToString(page, body);
    } else {
        Message::debug("HTMLFILE: notfound%s", absolute.c_str());
        // Gathered only when no file was found, so serving a file never loads the card module.
        body = statusPage(currentStatus());
    }
    // The body as one chunk, then the last chunk.
    std::string out = HttpAnswer::text(response);
    // A chunk is its size in hexadecimal, then the data: 300 bytes are announced as "12C". An
    // empty body must skip this, since a chunk of size 0 is itself the end mark.
    if (!body.empty()) out += Poco::NumberFormatter::formatHex(body.size()) + "\r\n" + body + "\r\n";
    return out + "0\r\n\r\n";
}
