// Idle connections against a running service on this machine: keeps N plain
// TCP connections open to 127.0.0.1:PORT, sending nothing, and opens a new
// one whenever the service closes one, for a bounded time; then closes them
// all and says how many it opened and how many the service closed.
//
//   zav_flood --port P [-c 120] [--seconds 60]
//
// Only the loopback address is ever connected to; at most 1000 connections,
// at most 600 seconds.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

int openIdle(unsigned short port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

}  // namespace

int main(int argc, char** argv) {
    long port = 0, connections = 120, seconds = 60;
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string name = argv[i];
        const long value = std::strtol(argv[i + 1], nullptr, 10);
        if (name == "--port")
            port = value;
        else if (name == "-c")
            connections = value;
        else if (name == "--seconds")
            seconds = value;
        else
            port = -1;
    }
    if (port <= 0 || port > 65535 || connections < 1 || connections > 1000 || seconds < 1 || seconds > 600 ||
        argc % 2 != 1) {
        std::fprintf(stderr, "usage: zav_flood --port P [-c CONNECTIONS (1-1000)] [--seconds S (1-600)]\n");
        return 2;
    }
    using Clock = std::chrono::steady_clock;
    const Clock::time_point end = Clock::now() + std::chrono::seconds(seconds);
    std::vector<int> fds(static_cast<size_t>(connections), -1);
    long opened = 0, closedByService = 0, failedToOpen = 0;
    while (Clock::now() < end) {
        for (int& fd : fds) {
            if (fd >= 0) continue;
            fd = openIdle(static_cast<unsigned short>(port));
            if (fd >= 0)
                ++opened;
            else
                ++failedToOpen;
        }
        std::vector<pollfd> polls;
        for (int fd : fds) polls.push_back(pollfd{fd, POLLIN, 0});
        // Failed opens are retried after a short pause, not in a tight loop.
        ::poll(polls.data(), polls.size(), 100);
        for (size_t i = 0; i < polls.size(); ++i) {
            if (polls[i].fd < 0 || polls[i].revents == 0) continue;
            char buffer[512];
            if (::recv(polls[i].fd, buffer, sizeof buffer, MSG_DONTWAIT) > 0)
                continue;  // not expected; ignored
            ::close(polls[i].fd);
            fds[i] = -1;
            ++closedByService;
        }
    }
    for (int fd : fds)
        if (fd >= 0) ::close(fd);
    std::printf(
        "idle connections %ld held for %ld s: opened %ld, closed by the service %ld, failed to open %ld\n",
        connections, seconds, opened, closedByService, failedToOpen);
    return 0;
}
