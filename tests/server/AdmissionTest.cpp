// Who gets a worker, and when: connections that say nothing wait without
// one, a connection's time counts from when it was accepted, and clients of
// another account of this machine are turned away before TLS.

#include <Poco/Exception.h>
#include <Poco/Net/HTTPRequest.h>
#include <Poco/Net/HTTPResponse.h>
#include <Poco/Net/HTTPSClientSession.h>
#include <Poco/Net/SecureServerSocket.h>
#include <Poco/Net/SocketAddress.h>
#include <Poco/Net/StreamSocket.h>
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/fixtures/TestSupport.h"
#include "server/PeerAccount.h"
#include "server/fixtures/TestServer.h"

namespace {

BoundedHTTPServer::Limits limits(int headSeconds, int requestSeconds) {
    BoundedHTTPServer::Limits limits;
    limits.head = Poco::Timespan(headSeconds, 0);
    limits.request = Poco::Timespan(requestSeconds, 0);
    return limits;
}

// Whether the server ends the connection (rather than `seconds` passing).
bool ended(Poco::Net::StreamSocket& socket, int seconds) {
    socket.setReceiveTimeout(Poco::Timespan(seconds, 0));
    try {
        char buffer[256];
        for (;;)
            if (socket.receiveBytes(buffer, sizeof buffer) <= 0) return true;
    } catch (const Poco::TimeoutException&) {
        return false;
    } catch (const Poco::Exception&) {
        return true;  // reset
    }
}

const std::string ECHO = R"({"data":"x"})";

// Answers once the server has been told to stop, and a while after, so that
// a stop() that does not wait for it returns first.
struct LateAnswer {
    std::atomic<bool> entered{false}, stopping{false}, answered{false};
    ServiceContext context{Settings()};

    BoundedHTTPServer::Handlers handlers() {
        BoundedHTTPServer::Handlers late = BoundedHTTPServer::Handlers::service(context);
        late.page = [this](const Poco::Net::HTTPRequest&, const std::string&, Poco::Logger&) {
            entered = true;
            while (!stopping) std::this_thread::yield();
            std::this_thread::sleep_for(std::chrono::milliseconds(300));
            answered = true;
            return std::string("HTTP/1.1 200 OK\r\nContent-Length: 4\r\n\r\nlate");
        };
        return late;
    }
};

}  // namespace

TEST(Admission, StopReturnsOnceTheWorkersHaveFinishedTheirConnections) {
    // The service's process ends right after stop(): a worker still serving
    // a request then would run on into Poco's destroyed static buffers.
    Poco::Net::SecureServerSocket socket(Poco::Net::SocketAddress("127.0.0.1", 0), 64,
                                         TestServer::serverContext());
    Poco::Net::HTTPServerParams::Ptr params = WebSocketServer::serverParams(120);
    params->setMaxThreads(2);
    LateAnswer late;
    BoundedHTTPServer server(socket, params, limits(120, 120), Poco::Logger::get("ZAVorori.test"),
                             late.handlers());
    server.start();
    std::thread client([port = socket.address().port()] {
        try {
            Poco::Net::HTTPSClientSession session("127.0.0.1", port, TestServer::clientContext());
            Poco::Net::HTTPRequest request(Poco::Net::HTTPRequest::HTTP_GET, "/");
            session.sendRequest(request);
            Poco::Net::HTTPResponse response;
            session.receiveResponse(response);
        } catch (const Poco::Exception&) {
        }
    });
    while (!late.entered) std::this_thread::yield();
    late.stopping = true;
    server.stop();
    EXPECT_TRUE(late.answered);
    client.join();
}

TEST(Admission, SilentConnectionsTakeNoWorker) {
    // One worker, and limits far beyond the test: a silent connection that
    // took the worker would keep it from the request for two minutes.
    TestServer server(limits(120, 120), 1);
    std::vector<Poco::Net::StreamSocket> silent;
    for (int i = 0; i < 3; ++i) silent.push_back(server.openTcp());

    const std::string answer = server.request("/ws/echo", ECHO);
    EXPECT_NE(answer.find(R"("success":true)"), std::string::npos) << answer;
    EXPECT_EQ(server.expiredConnections(), 0u);
}

TEST(Admission, AConnectionsTimeCountsFromItsAcceptanceNotFromItsWorker) {
    // One worker, held by a session that has not sent its message (and may
    // take two minutes for it); behind it one connection that has said
    // something and waits in the queue, one that has said nothing.
    TestServer server(limits(5, 120), 1);
    Poco::Net::SecureStreamSocket holder = server.upgraded("/ws/echo");
    Poco::Net::StreamSocket queued = server.openTcp();
    TestServer::sendAll(queued, "\x16");
    Poco::Net::StreamSocket silent = server.openTcp();

    // Both are closed when their head time is up, while the worker is still
    // busy with the first.
    EXPECT_TRUE(ended(queued, 60));
    EXPECT_TRUE(ended(silent, 60));
    EXPECT_EQ(server.expiredConnections(), 2u);

    TestServer::sendAll(holder, TestServer::clientFrame(ECHO));
    int flags = 0;
    std::string answer;
    ASSERT_TRUE(TestServer::readFrame(holder, flags, answer));
    EXPECT_NE(answer.find(R"("success":true)"), std::string::npos) << answer;
}

TEST(Admission, PeerOwnerFromTheSocketTable) {
    zavtest::TempDir dir;
    // Rows as the kernel writes them: 127.0.0.1:40000 -> 127.0.0.1:9991 owned
    // by 1000, its other end (the service's) owned by 0, and the same client
    // port to another server port owned by 1001; in tcp6 a client of a
    // dual-stack socket and one on ::1.
    const std::string header =
        "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode\n";
    zavtest::TempDir::write(
        dir / "tcp",
        header +
            "   0: 0100007F:9C40 0100007F:2707 01 00000000:00000000 00:00000000 00000000  1000        0 1\n"
            "   1: 0100007F:2707 0100007F:9C40 01 00000000:00000000 00:00000000 00000000     0        0 2\n"
            "   2: 0100007F:9C40 0100007F:0050 01 00000000:00000000 00:00000000 00000000  1001        0 3\n"
            "   3: garbage\n");
    zavtest::TempDir::write(
        dir / "tcp6",
        header +
            "   0: 0000000000000000FFFF00000100007F:9C41 0000000000000000FFFF00000100007F:2707 01 "
            "00000000:00000000 00:00000000 00000000  1002        0 4\n"
            "   1: 00000000000000000000000001000000:9C42 00000000000000000000000001000000:2707 01 "
            "00000000:00000000 00:00000000 00000000  1003        0 5\n");
    const std::vector<std::string> tables = {dir / "tcp", dir / "tcp6"};
    struct Case {
        const char* peer;
        const char* local;
        long owner;
    } cases[] = {
        {"127.0.0.1:40000", "127.0.0.1:9991", 1000},
        {"127.0.0.1:9991", "127.0.0.1:40000", 0},
        {"127.0.0.1:40000", "127.0.0.1:80", 1001},
        {"127.0.0.1:40000", "127.0.0.1:9992", -1},
        {"127.0.0.2:40000", "127.0.0.1:9991", -1},
        {"127.0.0.1:40001", "127.0.0.1:9991", 1002},
        {"[::ffff:127.0.0.1]:40001", "[::ffff:127.0.0.1]:9991", 1002},
        {"[::1]:40002", "[::1]:9991", 1003},
        {"[::1]:40000", "[::1]:9991", -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.peer) + " -> " + c.local);
        EXPECT_EQ(
            PeerAccount::owner(Poco::Net::SocketAddress(c.peer), Poco::Net::SocketAddress(c.local), tables),
            c.owner);
    }
}

#ifdef __linux__
TEST(Admission, OnlyThisAccountsProgramsGetTheHandshake) {
    TestServer server;
    // A connection of ours: the kernel's own table names us.
    Poco::Net::StreamSocket own = server.openTcp();
    EXPECT_EQ(PeerAccount::owner(own.address(), own.peerAddress()), static_cast<long>(::geteuid()));
    // The kernel asked for that one socket says the same, and knows no
    // socket of a port nobody holds.
    EXPECT_EQ(PeerAccount::askKernel(own.address(), own.peerAddress()), static_cast<long>(::geteuid()));
    Poco::Net::SocketAddress nobodysEnd(own.address().host(), own.address().port() == 1 ? 2 : 1);
    EXPECT_EQ(PeerAccount::askKernel(nobodysEnd, own.peerAddress()), -1);

    if (::geteuid() != 0) GTEST_SKIP() << "a client of another account needs root to make";
    const passwd* nobody = ::getpwnam("nobody");
    ASSERT_NE(nobody, nullptr);
    struct Case {
        bool asNobody;
        bool handshake;
    } cases[] = {{false, true}, {true, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.asNobody ? "nobody" : "this account");
        zavtest::TempDir dir;
        const std::string outPath = dir / "s_client.txt";
        const int out = ::open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        ASSERT_GE(out, 0);
        const std::string target = "127.0.0.1:" + std::to_string(server.port());
        const uid_t uid = nobody->pw_uid;
        const gid_t gid = nobody->pw_gid;
        const pid_t child = ::fork();
        if (child == 0) {
            // Only calls that are safe in the child of a threaded process, then exec.
            const int in = ::open("/dev/null", O_RDONLY);
            ::dup2(in, 0);
            ::dup2(out, 1);
            ::dup2(out, 2);
            if (c.asNobody && (::setgroups(0, nullptr) != 0 || ::setgid(gid) != 0 || ::setuid(uid) != 0))
                _exit(3);
            ::execlp("openssl", "openssl", "s_client", "-connect", target.c_str(),
                     static_cast<char*>(nullptr));
            _exit(4);
        }
        ::close(out);
        ASSERT_GT(child, 0);
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        std::ifstream saidFile(outPath);
        const std::string said((std::istreambuf_iterator<char>(saidFile)), std::istreambuf_iterator<char>());
        ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) < 3) << said;
        EXPECT_EQ(said.find("BEGIN CERTIFICATE") != std::string::npos, c.handshake) << said;
    }
    EXPECT_EQ(server.foreignConnections(), 1u);
    // Ours are served as before.
    EXPECT_NE(server.request("/ws/echo", ECHO).find(R"("success":true)"), std::string::npos);
}
#endif
