#pragma once

#include <Poco/Channel.h>

#include <atomic>
#include <string>

// Passes traces on to another channel and keeps its failures to itself.
//
// A trace that cannot be written (a full disk, a log file gone read-only)
// must not cost the request that wrote it its answer: the first failure is
// told once on the console, and from then on failed traces are skipped.
class SafeChannel : public Poco::Channel {
public:
    explicit SafeChannel(Poco::Channel::Ptr inner);

    void log(const Poco::Message& message) override;
    void open() override;
    void close() override;
    void setProperty(const std::string& name, const std::string& value) override;
    std::string getProperty(const std::string& name) const override;

    // Puts every logger's channel behind a SafeChannel (one per channel,
    // shared by the loggers that share it); loggers made later take their
    // parent's. Call once the logging settings are applied, before the
    // server starts.
    static void protectAllLoggers();

private:
    void failed(const std::string& why);

    Poco::Channel::Ptr _inner;
    std::atomic<bool> _told{false};
};
