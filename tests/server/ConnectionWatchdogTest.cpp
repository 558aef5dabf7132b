// The watchdog alone, on a loopback connection: what it shuts down, and that
// every connection that ends past its deadline is reported once, whoever
// ends it first.

#include <Poco/AutoPtr.h>
#include <Poco/Channel.h>
#include <Poco/Logger.h>
#include <Poco/Message.h>
#include <Poco/Net/ServerSocket.h>
#include <Poco/Net/SocketAddress.h>
#include <Poco/Net/StreamSocket.h>
#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <string>
#include <vector>

#include "server/ConnectionWatchdog.h"

namespace {

class Lines : public Poco::Channel {
public:
    void log(const Poco::Message& message) override {
        std::lock_guard<std::mutex> guard(_lock);
        _lines.push_back(message.getText());
    }
    std::vector<std::string> lines() {
        std::lock_guard<std::mutex> guard(_lock);
        return _lines;
    }

private:
    std::mutex _lock;
    std::vector<std::string> _lines;
};

// Both ends of one loopback TCP connection.
struct Connection {
    Poco::Net::ServerSocket listener{Poco::Net::SocketAddress("127.0.0.1", 0)};
    Poco::Net::StreamSocket client{Poco::Net::SocketAddress("127.0.0.1", listener.address().port())};
    Poco::Net::StreamSocket server = listener.acceptConnection();
};

class ConnectionWatchdogTest : public ::testing::Test {
protected:
    ConnectionWatchdogTest() : lines(new Lines), log(Poco::Logger::get("ConnectionWatchdogTest")) {
        log.setChannel(lines);
        log.setLevel(Poco::Message::PRIO_WARNING);
    }

    Poco::AutoPtr<Lines> lines;
    Poco::Logger& log;
    Connection connection;
};

}  // namespace

TEST_F(ConnectionWatchdogTest, ShutsDownABlockedReadAtTheDeadlineAndSaysWhy) {
    ConnectionWatchdog watchdog(log);
    {
        ConnectionWatchdog::Watch watch(watchdog, connection.server);
        ConnectionWatchdog::limit(Poco::Timespan(0, 200000), "no request within 1 s");
        // Far longer than the deadline: only the watchdog can end this read.
        connection.server.setReceiveTimeout(Poco::Timespan(60, 0));
        char byte = 0;
        EXPECT_EQ(connection.server.receiveBytes(&byte, 1), 0);
        EXPECT_TRUE(ConnectionWatchdog::expired());
    }
    EXPECT_EQ(watchdog.expiredCount(), 1u);
    const std::vector<std::string> said = lines->lines();
    ASSERT_EQ(said.size(), 1u);
    EXPECT_EQ(said[0],
              "Connection from " + connection.client.address().toString() + " closed: no request within 1 s");
}

TEST_F(ConnectionWatchdogTest, AConnectionEndedPastItsDeadlineIsReportedOnceWhoeverEndsIt) {
    ConnectionWatchdog watchdog(log);
    {
        ConnectionWatchdog::Watch watch(watchdog, connection.server);
        // The deadline has passed the moment it is set; the connection ends
        // at once, as one ended by the worker's own socket time-out does.
        ConnectionWatchdog::limitFromStart(Poco::Timespan(0), "request not complete within 4 s");
    }
    EXPECT_EQ(watchdog.expiredCount(), 1u);
    const std::vector<std::string> said = lines->lines();
    ASSERT_EQ(said.size(), 1u);
    EXPECT_NE(said[0].find("closed: request not complete within 4 s"), std::string::npos) << said[0];
}

TEST_F(ConnectionWatchdogTest, AConnectionDoneInTimeIsLeftAlone) {
    ConnectionWatchdog watchdog(log);
    {
        ConnectionWatchdog::Watch watch(watchdog, connection.server);
        ConnectionWatchdog::limit(Poco::Timespan(3600, 0), "no request within 1 h");
        EXPECT_FALSE(ConnectionWatchdog::expired());
    }
    EXPECT_EQ(watchdog.expiredCount(), 0u);
    EXPECT_TRUE(lines->lines().empty());
    // The watched socket itself is still usable: the watchdog only ever
    // touched its own copy of the descriptor.
    EXPECT_EQ(connection.client.sendBytes("x", 1), 1);
    char byte = 0;
    EXPECT_EQ(connection.server.receiveBytes(&byte, 1), 1);
    EXPECT_EQ(byte, 'x');
}

TEST_F(ConnectionWatchdogTest, AQueuedConnectionIsClosedAtItsDeadlineWithNoWorker) {
    ConnectionWatchdog watchdog(log);
    watchdog.queued(connection.server, std::chrono::steady_clock::now(), Poco::Timespan(0, 200000),
                    "no request within 1 s");
    // No thread of the test touches the server end: only the watchdog can
    // end this read.
    connection.client.setReceiveTimeout(Poco::Timespan(60, 0));
    char byte = 0;
    EXPECT_EQ(connection.client.receiveBytes(&byte, 1), 0);
    EXPECT_EQ(watchdog.expiredCount(), 1u);
    {
        // The worker that takes it up later finds it over.
        ConnectionWatchdog::Watch watch(watchdog, connection.server);
        EXPECT_TRUE(ConnectionWatchdog::expired());
    }
    EXPECT_EQ(watchdog.expiredCount(), 1u);
    EXPECT_EQ(lines->lines().size(), 1u);
}

TEST_F(ConnectionWatchdogTest, AQueuedConnectionTakenUpKeepsItsTimeFromAcceptance) {
    ConnectionWatchdog watchdog(log);
    // Accepted an hour ago with two hours to go: taken up in time, but an
    // hour of a limit counted from its start is already over.
    watchdog.queued(connection.server, std::chrono::steady_clock::now() - std::chrono::hours(1),
                    Poco::Timespan(7200, 0), "no request within 2 h");
    {
        ConnectionWatchdog::Watch watch(watchdog, connection.server);
        EXPECT_FALSE(ConnectionWatchdog::expired());
        ConnectionWatchdog::limitFromStart(Poco::Timespan(3600, 0) - Poco::Timespan(1, 0),
                                           "no request within 1 h");
    }
    EXPECT_EQ(watchdog.expiredCount(), 1u);
    const std::vector<std::string> said = lines->lines();
    ASSERT_EQ(said.size(), 1u);
    EXPECT_NE(said[0].find("closed: no request within 1 h"), std::string::npos) << said[0];
}
