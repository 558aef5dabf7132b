// Who gets a session, who gets the status page, and which handler a request gets.

#include <Poco/Net/HTTPRequest.h>
#include <gtest/gtest.h>

#include "server/PageRequestHandler.h"
#include "server/RequestRouter.h"
#include "server/WebSocketRequestHandler.h"

// Runs two tables of cases through static checks, with no server or connection involved. Each
// address goes through two separate filters, because the status page admits some clients that a
// session refuses. The upgrade cases vary only the header on a request built in memory. A failed
// row prints its input and the remaining rows still run.
TEST(Filter, AddressTexts) {
    struct Case {
        const char* address;
        bool session;
        bool page;
    } cases[] = {
        {"127.0.0.1:50000", true, true},
        {"127.0.0.1:1", true, true},
        {"127.0.0.15:443", true, true},  // prefix test on the text
        {"127.0.0.2:50000", false, false},
        {"10.0.2.2:50000", false, true},  // the host as a virtual machine sees it
        {"10.0.2.25:80", false, true},
        {"10.0.2.3:80", false, false},
        {"192.168.1.5:50000", false, false},
        {"[::1]:50000", false, false},
        {"[::ffff:127.0.0.1]:50000", false, false},
        {"", false, false},
        {"127.0.0", false, false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(WebSocketRequestHandler::admitAddress(c.address), c.session) << c.address;
        EXPECT_EQ(allowAddress(std::string(c.address)), c.page) << c.address;
    }
}

TEST(Filter, UpgradeHeaderChoosesTheSession) {
    struct Case {
        const char* upgrade;  // nullptr: no header
        // The whole value counts, in any letter case: "WebSocket" passes, while "websocket2" fails
        // despite its matching start.
        bool session;
    } cases[] = {
        {"websocket", true},   {"WebSocket", true}, {"WEBSOCKET", true}, {"h2c", false},
        {"websocket2", false}, {"", false},         {nullptr, false},
    };
    for (const Case& c : cases) {
        Poco::Net::HTTPRequest request(Poco::Net::HTTPRequest::HTTP_GET, "/ws/echo");
        // Skipping the call for nullptr keeps a missing header distinct from the "" row, which
        // sets an empty one.
        if (c.upgrade) request.set("Upgrade", c.upgrade);
        EXPECT_EQ(RequestRouter::wantsWebSocket(request), c.session) << (c.upgrade ? c.upgrade : "(none)");
    }
}
