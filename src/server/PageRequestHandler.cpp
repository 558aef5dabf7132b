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
#include "server/HttpAnswer.h"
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

std::string PageRequestHandler::builtinPage(const OriginPolicy& policy) {
    return BUILTIN_PAGE + originsLine(policy);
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
    response.setChunkedTransferEncoding(true);
    response.setContentType("text/html");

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
    std::string body;
    if (found) {
        Message::info("Using HTMLFILE:%s", absolute.c_str());
        std::ifstream page(local, std::ios::binary);
        if (page) Poco::StreamCopier::copyToString(page, body);
    } else {
        Message::debug("HTMLFILE: notfound%s", absolute.c_str());
        body = builtinPage(*OriginPolicy::current());
    }
    // The body as one chunk, then the last chunk.
    std::string out = HttpAnswer::text(response);
    if (!body.empty()) out += Poco::NumberFormatter::formatHex(body.size()) + "\r\n" + body + "\r\n";
    return out + "0\r\n\r\n";
}
