#pragma once

#include <Poco/Logger.h>
#include <Poco/Net/HTTPRequest.h>

#include <memory>
#include <string>

class OriginPolicy;

// Folders searched, in order, for the status page file; null-terminated.
// A leading "~/" stands for the user's home folder.
extern const char* const FOLDERS[];

// True when the client may see the status page: its address text begins with
// "127.0.0.1" or with "10.0.2.2" (the host as a virtual machine sees it).
bool allowAddress(const std::string& clientAddress);

// Answers every plain HTTPS request: a small status page for local clients,
// 404 for everyone else; the connection closes after the answer. A request
// another web site makes in the background gets no answer at all (the
// connection closes), so that its page cannot tell whether the service is
// installed. Runs on a worker (it reads the page file).
class PageRequestHandler {
public:
    static const char* const PAGE_FILE;     // "HTMLFile.html"
    static const char* const BUILTIN_PAGE;  // used when no page file is installed

    // The whole HTTP answer to `request` from `client` (address and port);
    // empty when the request gets no answer. Throws Poco::NotFoundException
    // for a refused request without "Host".
    static std::string respond(const Poco::Net::HTTPRequest& request, const std::string& client,
                               Poco::Logger& log);

    // Whether a browser's request may load the page, by the Fetch Metadata
    // headers browsers add (and pages cannot forge): a request of the page
    // itself, one the user made (address bar, bookmark), or a top-level
    // navigation from a link elsewhere. Another site's page may not load it
    // into itself (frame, image, script, fetch). A request without these
    // headers (not from such a browser) may.
    static bool allowFetch(const Poco::Net::HTTPRequest& request);

    // The line after the built-in page that names the origins whose pages
    // may open sessions, so that a user can see why a site is refused.
    static std::string originsLine(const OriginPolicy& policy);

    // What the built-in page shows besides "ZAVorori is ready".
    struct Status {
        std::string version;
        std::string certificateExpiry;  // YYYY-MM-DD; empty: not known
        std::string logFile;            // empty: as the logging settings say
        std::shared_ptr<const OriginPolicy> origins;
        std::string cardModule;  // the module file looked for
        bool cardModuleLoads = false;
        std::string cardDescription;  // the module's description when it loads
    };
    // The service as it is now (loads the card module to tell whether it loads).
    static Status currentStatus();
    // The built-in page for `status`; every text in it is escaped for HTML.
    static std::string statusPage(const Status& status);

    // "~/x" as a path below the home folder ($HOME when set); other paths unchanged.
    static std::string expandHome(const std::string& path);
};
