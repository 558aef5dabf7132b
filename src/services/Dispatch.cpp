#include "services/Dispatch.h"

#include <exception>

#include "base/ServiceError.h"
#include "base/TextCodec.h"
#include "services/Call.h"
#include "services/ServiceList.h"

namespace {

// The route table, from the service list.
struct Route {
    const char* path;
    void (*service)(Call&);
    bool Call::*flag;
};

#define ZAV_ROUTE(path, function) {path, &function, nullptr},
#define ZAV_FLAGGED_ROUTE(path, function, flag) {path, &function, &Call::flag},
const Route ROUTES[] = {ZAV_SERVICES(ZAV_ROUTE, ZAV_FLAGGED_ROUTE)};
#undef ZAV_ROUTE
#undef ZAV_FLAGGED_ROUTE

}  // namespace

Dispatched dispatch(ServiceContext& context, const std::string& path, const std::string& text,
                    const std::string& origin, Poco::Logger& log) {
    Dispatched out;
    Request request;
    try {
        request = Request::parse(text);
    } catch (const std::exception& e) {
        out.why = e.what();
        return out;
    }

    const Route* route = nullptr;
    for (const Route& candidate : ROUTES) {
        if (path == candidate.path) {
            route = &candidate;
            break;
        }
    }
    if (!route) {
        out.kind = Dispatched::UNKNOWN_PATH;
        // A text frame must be UTF-8, and the path may hold any bytes.
        out.frame = TextCodec::validUtf8("Service not implemented:" + path);
        return out;
    }

    Call call(context, log, std::move(request), origin);
    if (route->flag) call.*route->flag = true;
    try {
        route->service(call);
    } catch (const ServiceError& e) {
        call.reply.fail(e, call.errors);
    } catch (const std::exception& e) {
        // Every stage of a service names the code of its failures; one that
        // still escapes is a fault of the service, answered with no result.
        out.why = e.what();
        return out;
    } catch (...) {
        out.why = "a failure of no known kind";
        return out;
    }
    out.kind = Dispatched::ANSWERED;
    out.transaction = Reply::localTimeNow();
    out.frame = call.reply.text(out.transaction);
    out.reply = std::move(call.reply);
    return out;
}
