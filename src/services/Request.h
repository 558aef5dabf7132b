#pragma once

#include <string>

// The fields of one request message. A field whose member is missing, or is
// not a JSON string (for "slot" also a number or a flag), stays empty.
struct Request {
    // Parses a JSON object text; throws (a Poco exception) when the text is
    // not JSON or not an object, and when a numeric "slot" is outside the int range.
    static Request parse(const std::string& text);

    std::string text;  // the message as it came
    // A reader position, or -1; a key store user's name goes to `slotName`.
    int slot = -1;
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
};
