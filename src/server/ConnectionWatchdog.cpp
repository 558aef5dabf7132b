#include "server/ConnectionWatchdog.h"

#include <Poco/Exception.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

// The watch of the connection that the calling worker thread serves.
thread_local ConnectionWatchdog::Watch* current = nullptr;

}  // namespace

ConnectionWatchdog::ConnectionWatchdog(Poco::Logger& log) : _log(log) {
    _thread = std::thread([this] { run(); });
}

ConnectionWatchdog::~ConnectionWatchdog() {
    {
        std::lock_guard<std::mutex> guard(_lock);
        _stopping = true;
    }
    _changed.notify_all();
    _thread.join();
    // Connections still queued when the server stopped never met a Watch.
    for (auto& item : _entries)
        if (item.second.fd >= 0) ::close(item.second.fd);
}

namespace {

std::string peerText(const Poco::Net::StreamSocket& socket) {
    try {
        return socket.peerAddress().toString();
    } catch (const Poco::Exception&) {
        return "(gone)";
    }
}

}  // namespace

void ConnectionWatchdog::queued(const Poco::Net::StreamSocket& socket, Clock::time_point accepted,
                                Poco::Timespan within, const std::string& what) {
    Entry entry;
    entry.start = accepted;
    entry.fd = ::fcntl(socket.impl()->sockfd(), F_DUPFD_CLOEXEC, 0);
    entry.socketFd = socket.impl()->sockfd();
    entry.queued = true;
    entry.client = peerText(socket);
    entry.limited = true;
    entry.deadline = accepted + std::chrono::microseconds(within.totalMicroseconds());
    entry.what = what;
    {
        std::lock_guard<std::mutex> guard(_lock);
        _entries.emplace(_nextId++, std::move(entry));
    }
    _changed.notify_all();
}

ConnectionWatchdog::Watch::Watch(ConnectionWatchdog& watchdog, const Poco::Net::StreamSocket& socket)
    : _watchdog(watchdog), _outer(current) {
    {
        // A queued socket is open until its worker is done with it, so no
        // other connection can hold its number meanwhile.
        std::lock_guard<std::mutex> guard(watchdog._lock);
        for (auto& item : watchdog._entries) {
            Entry& queued = item.second;
            if (!queued.queued || queued.socketFd != socket.impl()->sockfd()) continue;
            queued.queued = false;
            queued.socketFd = -1;
            _id = item.first;
            break;
        }
    }
    if (_id != 0) {
        current = this;
        return;
    }
    Entry entry;
    entry.start = Clock::now();
    // A descriptor of the watchdog's own: while it is open the number cannot
    // name another connection, whatever the worker closes meanwhile.
    entry.fd = ::fcntl(socket.impl()->sockfd(), F_DUPFD_CLOEXEC, 0);
    entry.client = peerText(socket);
    {
        std::lock_guard<std::mutex> guard(watchdog._lock);
        _id = watchdog._nextId++;
        watchdog._entries.emplace(_id, std::move(entry));
    }
    current = this;
}

ConnectionWatchdog::Watch::~Watch() {
    current = _outer;
    int fd = -1;
    std::string missed;
    {
        std::lock_guard<std::mutex> guard(_watchdog._lock);
        auto it = _watchdog._entries.find(_id);
        if (it != _watchdog._entries.end()) {
            Entry& entry = it->second;
            // The worker's own socket time-out can end the connection just as
            // its deadline passes, before this watchdog's thread gets to it;
            // it missed the deadline all the same and is reported as such.
            if (entry.limited && !entry.expired && Clock::now() >= entry.deadline)
                missed = _watchdog.expire(entry);
            fd = entry.fd;
            _watchdog._entries.erase(it);
        }
    }
    if (!missed.empty()) _watchdog._log.warning(missed);
    if (fd >= 0) ::close(fd);
}

void ConnectionWatchdog::setLimit(std::uint64_t id, Clock::time_point deadline, const std::string& what) {
    {
        std::lock_guard<std::mutex> guard(_lock);
        auto it = _entries.find(id);
        if (it == _entries.end()) return;
        it->second.limited = deadline != Clock::time_point::max();
        it->second.deadline = deadline;
        it->second.what = what;
    }
    _changed.notify_all();
}

void ConnectionWatchdog::limit(Poco::Timespan within, const std::string& what) {
    if (!current) return;
    current->_watchdog.setLimit(current->_id,
                                Clock::now() + std::chrono::microseconds(within.totalMicroseconds()), what);
}

void ConnectionWatchdog::limitFromStart(Poco::Timespan within, const std::string& what) {
    if (!current) return;
    ConnectionWatchdog& watchdog = current->_watchdog;
    Clock::time_point start;
    {
        std::lock_guard<std::mutex> guard(watchdog._lock);
        auto it = watchdog._entries.find(current->_id);
        if (it == watchdog._entries.end()) return;
        start = it->second.start;
    }
    watchdog.setLimit(current->_id, start + std::chrono::microseconds(within.totalMicroseconds()), what);
}

void ConnectionWatchdog::startOver(Poco::Timespan within, const std::string& what) {
    if (!current) return;
    ConnectionWatchdog& watchdog = current->_watchdog;
    const Clock::time_point now = Clock::now();
    {
        std::lock_guard<std::mutex> guard(watchdog._lock);
        auto it = watchdog._entries.find(current->_id);
        if (it == watchdog._entries.end()) return;
        it->second.start = now;
    }
    watchdog.setLimit(current->_id, now + std::chrono::microseconds(within.totalMicroseconds()), what);
}

void ConnectionWatchdog::unlimited() {
    if (!current) return;
    current->_watchdog.setLimit(current->_id, Clock::time_point::max(), std::string());
}

bool ConnectionWatchdog::expired() {
    if (!current) return false;
    std::lock_guard<std::mutex> guard(current->_watchdog._lock);
    auto it = current->_watchdog._entries.find(current->_id);
    return it != current->_watchdog._entries.end() && it->second.expired;
}

std::uint64_t ConnectionWatchdog::expiredCount() const {
    std::lock_guard<std::mutex> guard(_lock);
    return _expired;
}

std::string ConnectionWatchdog::expire(Entry& entry) {
    entry.expired = true;
    ++_expired;
    return entry.what.empty() ? std::string() : "Connection from " + entry.client + " closed: " + entry.what;
}

void ConnectionWatchdog::run() {
    std::unique_lock<std::mutex> guard(_lock);
    while (!_stopping) {
        const Clock::time_point now = Clock::now();
        Clock::time_point next = Clock::time_point::max();
        for (auto& item : _entries) {
            Entry& entry = item.second;
            if (!entry.limited || entry.expired) continue;
            if (entry.deadline > now) {
                if (entry.deadline < next) next = entry.deadline;
                continue;
            }
            // Said before it happens, so that whoever sees the connection end
            // finds the reason already in the log.
            const std::string line = expire(entry);
            if (!line.empty()) _log.warning(line);
            // Reads and writes blocked on the socket return at once; the
            // worker then ends the connection as it would for a client that
            // went away.
            if (entry.fd >= 0) ::shutdown(entry.fd, SHUT_RDWR);
        }
        if (next == Clock::time_point::max())
            _changed.wait(guard);
        else
            _changed.wait_until(guard, next);
    }
}
