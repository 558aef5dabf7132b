// Load client for the service: runs N requests over C concurrent workers, each
// request the way a page makes it (a new TLS WebSocket connection, one
// message, one answer), and prints the rate and the latency percentiles.
//
//   zav_bench [--host 127.0.0.1] [--port 9991] [--path /ws/echo]
//             [--message JSON | --message-file FILE] [-n 1000] [-c 4]
//             [--timeout 10] [--expect TEXT] [--answer-file FILE]
//             [--frame-size BYTES] [--origin ORIGIN] [--interval MS]
//             [--tls 1.2|1.3] [--groups LIST]

#include <Poco/Buffer.h>
#include <Poco/Exception.h>
#include <Poco/Net/Context.h>
#include <Poco/Net/HTTPRequest.h>
#include <Poco/Net/HTTPResponse.h>
#include <Poco/Net/HTTPSClientSession.h>
#include <Poco/Net/SSLManager.h>
#include <Poco/Net/WebSocket.h>
#include <openssl/ssl.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

using Clock = std::chrono::steady_clock;
using Poco::Net::WebSocket;

namespace {

// parseOptions fills this before any thread starts, and from then on the workers read it through
// one shared reference without a lock. That works only as long as nothing writes to it after
// parsing.
struct Options {
    std::string host = "127.0.0.1";
    unsigned short port = 9991;
    std::string path = "/ws/echo";
    std::string message = "{\"data\":\"bench\"}";
    std::string expect;      // an answer must contain this text to count as good
    std::string answerFile;  // where the sample answer goes whole
    long requests = 1000;
    int concurrency = 4;
    int timeoutSeconds = 10;
    size_t frameSize = 0;  // fragments of at most this size; 0: the message in one frame
    std::string origin;    // sent as the handshake's Origin, as a page's browser does; none when empty
    long intervalMs = 0;   // each connection's pause after each request
    std::string tls;       // "1.2" or "1.3": only that version; empty: either
    std::string groups;    // the key exchange groups offered, OpenSSL's names, e.g. "X448:X25519"
};

// Goes to stderr, so stdout carries nothing but the report.
void usage() {
    std::cerr
        << "usage: zav_bench [--host H] [--port P] [--path /ws/echo] [--message JSON | --message-file F]\n"
           "                 [-n REQUESTS] [-c CONNECTIONS] [--timeout SECONDS] [--expect TEXT]\n"
           "                 [--answer-file FILE] [--frame-size BYTES] [--origin ORIGIN] [--interval MS]\n"
           "                 [--tls 1.2|1.3] [--groups LIST]\n";
}

// Returns false for a help request, an unknown name or a rejected value, and main then prints the
// usage and exits with 2. A repeated option overwrites the earlier one. As --message and
// --message-file fill the same field, the later of the two wins.
bool parseOptions(int argc, char** argv, Options& options) {
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        // Moves i onto the value itself, so that the loop's own ++i lands on the next option. For
        // "-n 50 -c 2", i is 1 at "-n", value() makes it 2, and the loop goes on at 3 with "-c".
        auto value = [&]() -> const char* { return i + 1 < argc ? argv[++i] : nullptr; };
        const char* v = nullptr;
        if (arg == "-h" || arg == "--help") return false;
        // The value is taken before the name is looked at, since each option other than help needs
        // one. An unknown option at the end of the line is therefore reported as missing its
        // value.
        if (!(v = value())) {
            std::cerr << "missing value for " << arg << "\n";
            return false;
        }
        if (arg == "--host") {
            options.host = v;
        } else if (arg == "--port") {
            long port = std::strtol(v, nullptr, 10);
            // The range is checked while the number is still a long: cast first, 70000 would wrap
            // to port 4464. Text without a leading number gives 0 from strtol and is turned away
            // here too.
            if (port <= 0 || port > 65535) return false;
            options.port = static_cast<unsigned short>(port);
        } else if (arg == "--path") {
            options.path = v;
        } else if (arg == "--message") {
            options.message = v;
        } else if (arg == "--message-file") {
            std::ifstream in(v, std::ios::binary);
            if (!in) {
                std::cerr << "cannot read " << v << "\n";
                return false;
            }
            // The file is taken byte for byte, so a line break at its end becomes part of the
            // message.
            std::ostringstream text;
            text << in.rdbuf();
            options.message = text.str();
        } else if (arg == "-n") {
            options.requests = std::strtol(v, nullptr, 10);
        } else if (arg == "-c") {
            options.concurrency = static_cast<int>(std::strtol(v, nullptr, 10));
        } else if (arg == "--timeout") {
            options.timeoutSeconds = static_cast<int>(std::strtol(v, nullptr, 10));
        } else if (arg == "--expect") {
            options.expect = v;
        } else if (arg == "--answer-file") {
            options.answerFile = v;
        } else if (arg == "--frame-size") {
            options.frameSize = static_cast<size_t>(std::strtol(v, nullptr, 10));
        } else if (arg == "--origin") {
            options.origin = v;
        } else if (arg == "--interval") {
            options.intervalMs = std::strtol(v, nullptr, 10);
        } else if (arg == "--tls") {
            options.tls = v;
            if (options.tls != "1.2" && options.tls != "1.3") return false;
        } else if (arg == "--groups") {
            options.groups = v;
        } else {
            std::cerr << "unknown option " << arg << "\n";
            return false;
        }
    }
    // A count that is not a number has become 0 by now and fails here. The frame size and the
    // interval are not checked, because 0 has a meaning for both.
    return options.requests > 0 && options.concurrency > 0 && options.timeoutSeconds > 0;
}

// One request: connect, handshake, send the message, read the whole answer.
// Returns the answer text; throws on any failure.
std::string oneRequest(const Options& options, Poco::Net::Context::Ptr context) {
    // The session is local to the call, so the caller's timing covers the TCP connect, the TLS
    // handshake and the HTTP upgrade as well as the exchange.
    Poco::Net::HTTPSClientSession session(options.host, options.port, context);
    session.setTimeout(Poco::Timespan(options.timeoutSeconds, 0));
    Poco::Net::HTTPRequest request(Poco::Net::HTTPRequest::HTTP_GET, options.path,
                                   Poco::Net::HTTPMessage::HTTP_1_1);
    request.setHost(options.host, options.port);
    if (!options.origin.empty()) request.set("Origin", options.origin);
    Poco::Net::HTTPResponse response;
    // The constructor does the connecting: it sends the GET with the upgrade headers and throws if
    // the server does not accept. Headers such as Origin must be in the request before this line.
    WebSocket ws(session, request, response);
    // The timeout bounds a single wait on the socket, not the whole request, so an answer arriving
    // in several frames may take longer in total.
    ws.setReceiveTimeout(Poco::Timespan(options.timeoutSeconds, 0));
    ws.setSendTimeout(Poco::Timespan(options.timeoutSeconds, 0));
    // A frame announcing more than 64 MiB makes receiveFrame throw. The limit is for one frame,
    // not for the answer joined from several.
    ws.setMaxPayloadSize(64 * 1024 * 1024);
    const std::string& message = options.message;
    // The lower bound of 1 matters for an empty message: a step of 0 would leave the loop below at
    // position 0 for good.
    const size_t piece = options.frameSize > 0 ? options.frameSize : std::max<size_t>(message.size(), 1);
    // The test for 0 lets an empty message go out as one empty frame. A message of 10 bytes with a
    // frame size of 4 is sent as pieces at 0, 4 and 8, with lengths 4, 4 and 2.
    for (size_t at = 0; at == 0 || at < message.size(); at += piece) {
        const size_t length = std::min(piece, message.size() - at);
        // WebSocket wants the text opcode on the first fragment, the continuation opcode on the
        // later ones and FIN on the last. A message that fits one frame gets text and FIN
        // together.
        const int flags = (at == 0 ? WebSocket::FRAME_OP_TEXT : WebSocket::FRAME_OP_CONT) |
                          (at + length >= message.size() ? WebSocket::FRAME_FLAG_FIN : 0);
        ws.sendFrame(message.data() + at, static_cast<int>(length), flags);
    }

    std::string answer;
    Poco::Buffer<char> buffer(0);
    for (;;) {
        int flags = 0;
        // receiveFrame adds to what the buffer already holds. Without emptying it, the append
        // below would take the bytes of an earlier frame again.
        buffer.resize(0);
        int n = ws.receiveFrame(buffer, flags);
        int opcode = flags & WebSocket::FRAME_OP_BITMASK;
        // Poco reports a connection that ended without a close frame as zero bytes and zero flags.
        // An empty final frame is not mistaken for this, as its FIN bit makes the flags nonzero.
        if (n == 0 && flags == 0) throw Poco::IOException("connection closed before the answer");
        if (opcode == WebSocket::FRAME_OP_CLOSE) throw Poco::IOException("closed without an answer");
        if (opcode == WebSocket::FRAME_OP_PING) {
            // A pong has to carry the payload of its ping. Control frames may arrive between the
            // fragments of an answer, so the loop goes on with the text collected so far.
            ws.sendFrame(buffer.begin(), n, WebSocket::FRAME_FLAG_FIN | WebSocket::FRAME_OP_PONG);
            continue;
        }
        if (opcode == WebSocket::FRAME_OP_PONG) continue;
        answer.append(buffer.begin(), static_cast<size_t>(n));
        if (flags & WebSocket::FRAME_FLAG_FIN) break;
    }
    try {
        ws.shutdown();
    } catch (const Poco::Exception&) {
        // The service closes the connection after its answer; a close that
        // races with it is not a failed request.
    }
    return answer;
}

// Picks the nearest rank without interpolating; the values must be in ascending order and p
// between 0 and 1. With 5 values, p 0.50 gives 0.5 * 4 + 0.5 = 2.5, so index 2, and p 0.99 gives
// 4.46, so index 4, the largest.
double percentile(const std::vector<double>& sorted, double p) {
    if (sorted.empty()) return 0;
    size_t index = static_cast<size_t>(p * static_cast<double>(sorted.size() - 1) + 0.5);
    return sorted[std::min(index, sorted.size() - 1)];
}

}  // namespace

// The exit code is 0 when no request failed and no answer lacked the expected text, 1 when one
// did, and 2 when the options or the group list were rejected.
int main(int argc, char** argv) {
    Options options;
    if (!parseOptions(argc, argv, options)) {
        usage();
        return 2;
    }

    Poco::Net::initializeSSL();
    // The service runs with its own (self-signed) identity on this machine.
    Poco::Net::Context::Ptr context = new Poco::Net::Context(Poco::Net::Context::TLS_CLIENT_USE, "", "", "",
                                                             Poco::Net::Context::VERIFY_NONE, 9, false);
    // The pointer still belongs to the Poco context. What is set on it holds for the connections
    // made from that context later, so it is done before the workers start.
    SSL_CTX* ssl = context->sslContext();
    if (!options.tls.empty()) {
        // Giving the same version as minimum and maximum leaves the handshake no other choice.
        const int version = options.tls == "1.2" ? TLS1_2_VERSION : TLS1_3_VERSION;
        SSL_CTX_set_min_proto_version(ssl, version);
        SSL_CTX_set_max_proto_version(ssl, version);
    }
    // An empty option skips the call and keeps OpenSSL's default groups. A list that OpenSSL
    // rejects ends the run before any request is sent.
    if (!options.groups.empty() && SSL_CTX_set1_groups_list(ssl, options.groups.c_str()) != 1) {
        std::cerr << "unknown groups: " << options.groups << "\n";
        return 2;
    }

    std::atomic<long> next{0};
    std::atomic<long> failures{0};
    std::atomic<long> unexpected{0};
    // Guards latencies, firstError and sampleAnswer; the counters above are atomic and need no
    // lock.
    std::mutex lock;
    std::vector<double> latencies;
    std::string firstError, sampleAnswer;
    latencies.reserve(static_cast<size_t>(options.requests));

    auto worker = [&] {
        std::vector<double> mine;
        // fetch_add returns the old value, so with 1000 requests the numbers 0 to 999 are each
        // handed out once and a worker stops at its first number past them. Workers beyond the
        // number of requests stop at once.
        for (bool first = true; next.fetch_add(1) < options.requests; first = false) {
            // The pause comes before the clock is read, so it stays out of the latency, though it
            // does count in the elapsed time and the rate.
            if (!first && options.intervalMs > 0)
                std::this_thread::sleep_for(std::chrono::milliseconds(options.intervalMs));
            auto start = Clock::now();
            try {
                std::string answer = oneRequest(options, context);
                double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
                // An answer without the expected text still gives a latency and counts as
                // answered; a failed request gives none. The sample goes into the worker's own
                // vector, which needs no lock.
                mine.push_back(ms);
                bool good = options.expect.empty() || answer.find(options.expect) != std::string::npos;
                if (!good) ++unexpected;
                std::lock_guard<std::mutex> guard(lock);
                // Keeps the first answer, but lets a bad one replace a good one. Expecting "ok",
                // the answers "ok 1", "err 2", "err 3" leave "err 2": the second lacks the text
                // while the kept one has it, and the third finds a bad one already kept.
                if (sampleAnswer.empty() || (!good && sampleAnswer.find(options.expect) != std::string::npos))
                    sampleAnswer = answer;
            } catch (const Poco::Exception& e) {
                // Poco::Exception is itself a std::exception, so this handler must come first. Its
                // displayText includes the message, where what() would give only the kind of
                // error.
                ++failures;
                std::lock_guard<std::mutex> guard(lock);
                if (firstError.empty()) firstError = e.displayText();
            } catch (const std::exception& e) {
                ++failures;
                std::lock_guard<std::mutex> guard(lock);
                if (firstError.empty()) firstError = e.what();
            }
        }
        std::lock_guard<std::mutex> guard(lock);
        latencies.insert(latencies.end(), mine.begin(), mine.end());
    };

    auto start = Clock::now();
    std::vector<std::thread> threads;
    for (int i = 0; i < options.concurrency; ++i) threads.emplace_back(worker);
    // The workers use main's locals by reference, so they must all have ended before the results
    // are read below.
    for (auto& thread : threads) thread.join();
    double seconds = std::chrono::duration<double>(Clock::now() - start).count();

    // The percentiles, the maximum taken from back() and the binary search for slow requests all
    // rely on this order.
    std::sort(latencies.begin(), latencies.end());
    const long answered = static_cast<long>(latencies.size());
    std::printf("target        https://%s:%u%s\n", options.host.c_str(), options.port, options.path.c_str());
    std::printf("requests      %ld (concurrency %d)\n", options.requests, options.concurrency);
    std::printf("answered      %ld   failed %ld   unexpected answers %ld\n", answered, failures.load(),
                unexpected.load());
    std::printf("elapsed       %.3f s\n", seconds);
    std::printf("rate          %.1f requests/s\n",
                seconds > 0 ? static_cast<double>(answered) / seconds : 0.0);
    if (answered > 0) {
        std::printf("latency ms    p50 %.2f   p99 %.2f   max %.2f\n", percentile(latencies, 0.50),
                    percentile(latencies, 0.99), latencies.back());
        // upper_bound finds the first latency above 1000, so one of exactly 1000 ms is not
        // counted: 900, 1000 and 1200 give 1.
        const long slow =
            static_cast<long>(latencies.end() - std::upper_bound(latencies.begin(), latencies.end(), 1000.0));
        std::printf("over 1 s      %ld\n", slow);
    }
    if (!firstError.empty()) std::printf("first error   %s\n", firstError.c_str());
    if (!options.answerFile.empty()) {
        // A later request can be built from a whole answer (a signature to verify, say).
        std::ofstream out(options.answerFile, std::ios::binary | std::ios::trunc);
        // The file is emptied and written even when no answer came. It gets the whole text, while
        // the console line below is cut at 300 bytes.
        out << sampleAnswer;
    }
    if (!sampleAnswer.empty()) {
        std::string shown = sampleAnswer.size() > 300 ? sampleAnswer.substr(0, 300) + "..." : sampleAnswer;
        std::printf("sample answer %s\n", shown.c_str());
    }

    Poco::Net::uninitializeSSL();
    return (failures.load() == 0 && unexpected.load() == 0) ? 0 : 1;
}
