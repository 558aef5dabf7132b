#pragma once

#include <Poco/Logger.h>

#include <string>

#include "services/Reply.h"

struct ServiceContext;

// What one request message to one path comes to.
struct Dispatched {
    enum Kind {
        ANSWERED,      // `frame` is the result message; `reply` what it was built from
        UNKNOWN_PATH,  // `frame` is "Service not implemented:" and the path, made UTF-8
        NO_RESULT,     // no answer: the text is no request (`why` says so)
    };
    Kind kind = NO_RESULT;
    std::string frame;
    Reply reply;
    std::string transaction;
    std::string why;
};

// Parses `text` as a request, runs the service the route table gives for the
// exact `path` and builds the answer. The one place where whatever a service
// throws becomes its reply. The service works with `context`, the state the
// requests share; its traces go to `log`.
Dispatched dispatch(ServiceContext& context, const std::string& path, const std::string& text,
                    const std::string& origin, Poco::Logger& log);
