#include "server/PageRequestHandler.h"

#include <Poco/File.h>
#include <Poco/Path.h>
#include <Poco/StreamCopier.h>
#include <Poco/String.h>

#include <cstdlib>
#include <fstream>

#include "base/Message.h"
#include "server/OriginPolicy.h"
#include "server/TraceText.h"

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

bool allowAddress(const Poco::Net::HTTPServerRequest& request) {
    return allowAddress(request.clientAddress().toString());
}

PageRequestHandler::PageRequestHandler(Poco::Logger& log) : _log(log) {}

bool PageRequestHandler::allowFetch(const Poco::Net::HTTPRequest& request) {
    if (!request.has("Sec-Fetch-Site")) return true;
    const std::string& site = request.get("Sec-Fetch-Site");
    if (Poco::icompare(site, "same-origin") == 0 || Poco::icompare(site, "none") == 0) return true;
    return Poco::icompare(request.get("Sec-Fetch-Mode", ""), "navigate") == 0 &&
           Poco::icompare(request.get("Sec-Fetch-Dest", "document"), "document") == 0;
}

std::string PageRequestHandler::originsLine(const OriginPolicy& policy) {
    std::string list;
    if (policy.allowsAny()) {
        list = "any web page (*)";
    } else if (policy.text().empty()) {
        list = "none";
    } else {
        for (char c : policy.text()) {
            if (c == '<')
                list += "&lt;";
            else if (c == '>')
                list += "&gt;";
            else if (c == '&')
                list += "&amp;";
            else
                list.push_back(c);
        }
    }
    return "\n<p>Web pages allowed to use this service (WebSocketServer.allowedOrigins): " + list + "</p>";
}

std::string PageRequestHandler::expandHome(const std::string& path) {
    if (path.compare(0, 2, "~/") != 0) return path;
    const char* home = std::getenv("HOME");
    std::string folder = home && *home ? std::string(home) : Poco::Path::home();
    if (folder.empty() || folder.back() != '/') folder.push_back('/');
    return folder + path.substr(2);
}

void PageRequestHandler::handleRequest(Poco::Net::HTTPServerRequest& request,
                                       Poco::Net::HTTPServerResponse& response) {
    const std::string client = request.clientAddress().toString();
    if (!allowAddress(client)) {
        // A refused request without "Host" ends here without an answer.
        _log.information(Message::format("Illegal http(s) connection %s : %s, Reject",
                                         request.get("Host").c_str(), client.c_str()));
        response.setStatusAndReason(Poco::Net::HTTPResponse::HTTP_NOT_FOUND);
        response.setContentLength(0);
        response.setKeepAlive(false);
        response.send();
        return;
    }

    // One page per connection: a kept-alive one would hold a worker between
    // pages for as long as its client keeps asking.
    response.setKeepAlive(false);
    if (!allowFetch(request)) {
        // No status, no body: to the other site's page this looks like no
        // service at all.
        _log.information(
            Message::format("Cross-site request for the status page from %s (%s, %s), closed", client.c_str(),
                            TraceText::printable(request.get("Sec-Fetch-Site"), 20).c_str(),
                            TraceText::printable(request.get("Sec-Fetch-Mode", ""), 20).c_str()));
        return;
    }
    response.setChunkedTransferEncoding(true);
    response.setContentType("text/html");
    std::ostream& body = response.send();

    std::string path;
    bool found = false;
    for (const char* const* folder = FOLDERS; *folder; ++folder) {
        path = std::string(*folder) + PAGE_FILE;
        found = Poco::File(expandHome(path)).exists();
        Message::debug("try :%s:%d", path.c_str(), found ? 1 : 0);
        if (found) break;
    }

    const std::string local = expandHome(path);
    const std::string absolute = Poco::Path(local).absolute().toString();
    if (found) {
        Message::info("Using HTMLFILE:%s", absolute.c_str());
        std::ifstream page(local, std::ios::binary);
        if (page) Poco::StreamCopier::copyStream(page, body);
    } else {
        Message::debug("HTMLFILE: notfound%s", absolute.c_str());
        body << BUILTIN_PAGE << originsLine(*OriginPolicy::current());
    }
}
