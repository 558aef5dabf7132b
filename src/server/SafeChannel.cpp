/*
 * Wraps another Poco channel so that an exception thrown while logging, opening or closing ends
 * here, and tells the first one on the console through failed. Property calls are forwarded bare,
 * so their exceptions do reach the caller.
 */
#include "server/SafeChannel.h"

#include <Poco/Exception.h>
#include <Poco/Logger.h>

#include <exception>
#include <map>
#include <vector>

#include "base/Message.h"
#include "server/TraceText.h"

SafeChannel::SafeChannel(Poco::Channel::Ptr inner) : _inner(std::move(inner)) {}

void SafeChannel::failed(const std::string& why) {
    // exchange returns the former value, so when several threads fail together exactly one of them
    // prints. The flag mutes the report only: log still offers each later message to the inner
    // channel.
    if (_told.exchange(true)) return;
    Message::info("The trace log cannot be written; traces are skipped from now on (%s)",
                  TraceText::printable(why).c_str());
}

void SafeChannel::log(const Poco::Message& message) {
    try {
        _inner->log(message);
    } catch (const Poco::Exception& e) {
        failed(e.displayText());
    } catch (const std::exception& e) {
        failed(e.what());
    } catch (...) {
        failed("unknown failure");
    }
}

void SafeChannel::open() {
    try {
        _inner->open();
    } catch (const Poco::Exception& e) {
        failed(e.displayText());
    } catch (const std::exception& e) {
        failed(e.what());
    }
}

void SafeChannel::close() {
    try {
        _inner->close();
    } catch (const Poco::Exception& e) {
        failed(e.displayText());
    } catch (const std::exception& e) {
        failed(e.what());
    }
}

void SafeChannel::setProperty(const std::string& name, const std::string& value) {
    _inner->setProperty(name, value);
}

std::string SafeChannel::getProperty(const std::string& name) const { return _inner->getProperty(name); }

void SafeChannel::protectAllLoggers() {
    std::vector<std::string> names;
    Poco::Logger::names(names);
    names.push_back(std::string());  // the root logger, should it not be listed
    std::map<Poco::Channel*, Poco::Channel::Ptr> wrapped;
    for (const std::string& name : names) {
        Poco::Logger& logger = Poco::Logger::get(name);
        Poco::Channel::Ptr channel = logger.getChannel();
        // Skipping a channel that is already wrapped keeps a second call from nesting wrappers.
        if (channel.isNull() || dynamic_cast<SafeChannel*>(channel.get())) continue;
        // Keyed by the channel's address: two loggers that share one channel get the same wrapper,
        // hence one report between them.
        Poco::Channel::Ptr& safe = wrapped[channel.get()];
        if (safe.isNull()) safe = new SafeChannel(channel);
        logger.setChannel(safe);
    }
}
