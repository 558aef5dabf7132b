#pragma once

#include <ctime>
#include <functional>
#include <string>
#include <vector>

#include <Poco/Dynamic/Var.h>
#include <Poco/JSON/Object.h>
#include <Poco/Logger.h>
#include <Poco/Net/HTTPRequestHandler.h>
#include <Poco/Net/HTTPServerRequest.h>
#include <Poco/Net/HTTPServerResponse.h>
#include <Poco/Net/WebSocket.h>

#include "card/PCSCDevice.h"
#include "pki/PKCS12KeyStore.h"
#include "services/ServiceList.h"

class KeySource;

// One WebSocket connection from a local page: admission, handshake, one
// request message, dispatch on the exact path to one service, one result.
//
// Services are member functions `bool doXxxService(Poco::Logger&, Poco::Net::WebSocket&)`
// (implemented in src/services/*.cpp) listed in the path table of
// WebSocketRequestHandler.cpp. A service reads the request fields below, puts
// its outputs into a Poco::JSON::Object and calls `sendResult` exactly once.
// A failing service sets `errorCode`, calls `copyErrorList()` and then
// `sendResult` with the data object built so far.
class WebSocketRequestHandler : public Poco::Net::HTTPRequestHandler {
public:
    using Service = bool (WebSocketRequestHandler::*)(Poco::Logger& log, Poco::Net::WebSocket& ws);

    // The largest payload of one frame of a request message (the first frame
    // is read into a buffer of this size, and so is every other).
    static const int FIRST_FRAME_SIZE = 102400;
    // The largest request message, all its frames joined.
    static const int MAX_MESSAGE_SIZE = 1024 * 1024;
    // Empty middle fragments in a row that a message may have.
    static const int MAX_EMPTY_FRAGMENTS = 64;
    // How long the session waits for the page's answer to its close frame.
    static const int CLOSE_WAIT_SECONDS = 2;

    explicit WebSocketRequestHandler(Poco::Logger& log);

    void handleRequest(Poco::Net::HTTPServerRequest& request, Poco::Net::HTTPServerResponse& response) override;

    // Reads the request message and dispatches it; always true.
    bool doService(Poco::Logger& log, Poco::Net::WebSocket& ws, Poco::Net::HTTPServerResponse& response,
                   const std::string& uri);
    // Reads one request message into `requestText`: frames up to the final
    // fragment (FIN), joined, each at most FIRST_FRAME_SIZE bytes and all at
    // most MAX_MESSAGE_SIZE; a ping between them is answered, a pong ignored,
    // a close ends the reading. Once a message is whole, messages whose bytes
    // have already arrived are joined to it. True when a message came whole
    // (it may be empty); false when the connection ended before, or the
    // message broke a limit or the protocol (the close frame that says so has
    // then been sent).
    bool readRequest(Poco::Logger& log, Poco::Net::WebSocket& ws);
    // Ends the session: a close frame with status 1000 (unless one was sent
    // already), a short wait for the page's own close frame, then the
    // connection is closed.
    void closeSession(Poco::Net::WebSocket& ws);
    // Fills the request fields from a JSON object text; throws when the text is
    // not JSON or not an object, and when a numeric "slot" is outside the int range.
    bool parseRequest(const std::string& message);
    // The path table; always true.
    bool serviceAdaptor(Poco::Logger& log, Poco::Net::WebSocket& ws, const std::string& uri);
    // Builds the result message from the result fields and `data` (may be null),
    // sends it as one text frame and returns `success` as sent.
    bool sendResult(Poco::Logger& log, Poco::Net::WebSocket& ws, const Poco::JSON::Object::Ptr& data);
    // Appends every entry of this request's error list (Message::err) to `messages`.
    void copyErrorList();

    // Services: one member per entry of the service list.
#define ZAV_DECLARE_SERVICE(path, member) bool member(Poco::Logger& log, Poco::Net::WebSocket& ws);
#define ZAV_SKIP_PATH(path, member, flag)
    ZAV_SERVICES(ZAV_DECLARE_SERVICE, ZAV_SKIP_PATH)
#undef ZAV_DECLARE_SERVICE
#undef ZAV_SKIP_PATH

    // Parameter checks: true when the field may be used; otherwise
    // `errorCode` is set (replacing an earlier one) and a message added.
    bool checkRequestType();
    bool checkSlot();  // throws "ES0008" when the card's module cannot be loaded for a reader
    bool checkData();
    bool checkPin();
    bool checkRemoteDn();
    bool checkSignature();
    bool checkCipherData();
    bool checkalgorithm();
    bool checkReferenceId();
    bool checkCert();
    bool checkNewPin();

    // The road of every key-using service: card library session, checks,
    // key source, work, result. A service names these in a KeyService and
    // supplies its work; the road reports every failure the same way.
    using Check = bool (WebSocketRequestHandler::*)();
    using KeyWork = std::function<void(KeySource& source, Poco::JSON::Object& result)>;
    // Where a service's keys come from.
    enum class Keys {
        BY_TYPE,  // the card for "type" "2", else the user's key files
        CARD,     // the card, whatever "type" says
        NONE,     // no key source: checks and work only
        FILES,    // the user's key files only, and no card library session at all
                  // (pair with checkFileSource to refuse "type" "2")
    };
    struct KeyService {
        const char* name;         // logged when the service starts
        const char* func;         // "func" of the result, or null
        std::vector<Check> checks;
        int files;                // KeySource::Files wanted besides the signing file
        const char* failCode;     // reported for an unexpected failure of the work
        const char* failMessage;
        Keys keys = Keys::BY_TYPE;
        // Run every check and go on whatever they report (their codes and
        // messages still reach the result).
        bool checksOnlyReport = false;
    };
    bool runKeyService(Poco::Logger& log, Poco::Net::WebSocket& ws, const KeyService& service, const KeyWork& work);
    // Runs one stage of a service. A ServiceError raised in it becomes
    // `errorCode`; anything else becomes `fallbackCode` with `fallbackMessage`.
    // On failure the error list is copied into `messages` and false returned.
    bool runStage(const char* fallbackCode, const char* fallbackMessage, const std::function<void()>& stage);
    // Runs checks up to the first failure; false when one failed. A check
    // that throws fails with its code.
    bool runChecks(const std::vector<Check>& checks);
    // Sets `errorCode` (replacing an earlier one), adds `message` when given;
    // false. How a parameter check reports a field that may not be used.
    bool checkFailed(const char* code, const char* message);
    // A check for services that work with key files only: "type" "2" is
    // refused with "EM0008" before any reader is touched.
    bool checkFileSource();
    // `checkSlot` for services that use the card whatever "type" says: the
    // slot is a reader position.
    bool checkCardSlot();

    // Only clients whose address text starts with "127.0.0.1" get a session.
    static bool admitAddress(const std::string& clientAddress);
    // Only handshakes without an "Origin" header (programs) or whose every
    // Origin is allowed by OriginPolicy::current() get a session; otherwise
    // `refused` receives the origin that was not allowed.
    static bool admitOrigin(const Poco::Net::HTTPRequest& request, std::string& refused);
    // Local time as 2017-03-01T14:05:09+08:00.
    static std::string localTimeText(std::time_t when);
    static std::string localTimeNow();
    // Bytes that can be read without waiting: what the WebSocket layer and the
    // TLS layer hold already decoded plus what waits on the socket itself.
    static int waitingBytes(Poco::Net::WebSocket& ws);
    // Whether the page has ended its side of the connection and nothing it
    // sent is left to read.
    static bool peerFinished(Poco::Net::WebSocket& ws);

    // The wire form of the result for the current result fields; converts
    // `messages` to UTF-8 in place and sets `success` false when there is an error code.
    std::string resultText(const Poco::JSON::Object::Ptr& data, const std::string& transaction);
    // Compact JSON with members in byte order of their names, "/" written as
    // "\/", other control bytes as \u00XX and ill-formed UTF-8 as U+FFFD.
    static void writeJson(const Poco::Dynamic::Var& value, std::string& out);
    static void writeJsonString(const std::string& text, std::string& out);
    // The text that goes (as a string) into "messages": [ "a", "b" ].
    static std::string messagesText(const std::vector<std::string>& messages);

    // Request and result fields; all belong to this connection's thread.
    int frameFlags = 0;
    std::string requestText;
    int slot = -1;
    int remoteIndex = -1;
    std::string slotName;
    std::string type;
    std::string data;
    std::string sign;
    std::string pin;
    std::string newPin;
    std::string algo;
    std::string ciph;
    std::string remoteDn;
    std::string refId;
    std::string sigId;
    std::string authCert;
    std::string confCert;
    bool detached = false;
    bool smime = false;
    std::vector<std::string> messages;
    std::string errorCode;
    bool success = false;

    // The lists the checks resolved `slot` and `remoteIndex` in; kept for the
    // request while other requests rescan.
    PKCS12KeyStore::ListPtr _users;
    PKCS12KeyStore::ListPtr _partners;
    PCSCDevice::ListPtr _readers;

private:
    // Sends a close frame with `status` and gives up the message; false.
    bool refuseMessage(Poco::Logger& log, Poco::Net::WebSocket& ws, int status, const std::string& why);

    Poco::Logger& _log;
    bool _closeSent = false;  // this side's close frame has gone
    bool _peerDone = false;   // the page sent a close frame or ended the connection
};
