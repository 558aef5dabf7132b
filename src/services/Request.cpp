/*
 * Turns one JSON message into a flat Request for the services to read. String members are copied
 * across as they are. Only the slot needs interpreting, and how a string slot is read depends on
 * the type, so the type is taken first. A member of another kind is passed over without an error,
 * whereas a text that is not a JSON object ends in an exception.
 */
#include "services/Request.h"

#include <Poco/Dynamic/Var.h>
#include <Poco/JSON/JSONException.h>
#include <Poco/JSON/Object.h>
#include <Poco/JSON/Parser.h>

#include <climits>
#include <typeinfo>

using Poco::Dynamic::Var;
using Poco::JSON::Object;

Request Request::parse(const std::string& message) {
    Poco::JSON::Parser parser;
    Var parsed = parser.parse(message);
    if (parsed.type() != typeid(Object::Ptr) || parsed.extract<Object::Ptr>().isNull())
        throw Poco::JSON::JSONException("the request is not a JSON object");
    Object::Ptr object = parsed.extract<Object::Ptr>();

    Request request;
    request.text = message;
    auto text = [&object](const char* key, std::string& field) {
        const Var& value = object->get(key);
        if (value.type() == typeid(std::string)) field = value.extract<std::string>();
    };

    text("type", request.type);

    const Var& slotValue = object->get("slot");
    if (slotValue.type() == typeid(bool)) {
        request.slot = slotValue.extract<bool>() ? 1 : 0;
    } else if (slotValue.type() == typeid(std::string)) {
        const std::string& slotText = slotValue.extract<std::string>();
        // Only type "2" reads a leading digit as a position, and it stops at the first other
        // character: "3abc" gives 3, and "2147483648" gives -1. With another type "3abc" becomes
        // slotName.
        if (request.type == "2" && !slotText.empty() && slotText[0] >= '0' && slotText[0] <= '9') {
            // A reader number too long for an int names no reader: slot stays -1.
            long long number = 0;
            for (char c : slotText) {
                if (c < '0' || c > '9') break;
                number = number * 10 + (c - '0');
                // Tested after each digit, so the sum stays far below the limit of a long long.
                if (number > INT_MAX) {
                    number = -1;
                    break;
                }
            }
            request.slot = static_cast<int>(number);
        } else {
            request.slotName = slotText;
        }
    } else if (!slotValue.isEmpty() && slotValue.isNumeric()) {
        request.slot = slotValue.convert<int>();  // RangeException outside the int range
    }

    text("data", request.data);
    text("pin", request.pin);
    text("newPin", request.newPin);
    text("sign", request.sign);
    text("algo", request.algo);
    text("ciph", request.ciph);
    text("authCert", request.authCert);
    text("confCert", request.confCert);
    text("remoteDn", request.remoteDn);
    text("refId", request.refId);
    text("sigId", request.sigId);
    return request;
}
