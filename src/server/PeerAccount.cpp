#include "server/PeerAccount.h"

#include <Poco/Exception.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#ifdef __linux__
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#endif

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <sstream>

namespace {

// An address as 16 bytes (IPv4 as IPv4-mapped IPv6) and a port.
struct End {
    unsigned char address[16] = {};
    unsigned port = 0;
    bool operator==(const End& other) const {
        return port == other.port && std::memcmp(address, other.address, 16) == 0;
    }
};

void mapped(const unsigned char v4[4], unsigned char out[16]) {
    std::memset(out, 0, 16);
    out[10] = out[11] = 0xFF;
    std::memcpy(out + 12, v4, 4);
}

End fromSocketAddress(const Poco::Net::SocketAddress& address) {
    End end;
    end.port = address.port();
    const Poco::Net::IPAddress host = address.host();
    if (host.family() == Poco::Net::IPAddress::IPv4) {
        mapped(static_cast<const unsigned char*>(host.addr()), end.address);
    } else {
        std::memcpy(end.address, host.addr(), 16);
    }
    return end;
}

bool hexWord(const std::string& text, size_t at, std::uint32_t& out) {
    out = 0;
    for (size_t i = at; i < at + 8; ++i) {
        const char c = text[i];
        int digit;
        if (c >= '0' && c <= '9')
            digit = c - '0';
        else if (c >= 'A' && c <= 'F')
            digit = c - 'A' + 10;
        else if (c >= 'a' && c <= 'f')
            digit = c - 'a' + 10;
        else
            return false;
        out = (out << 4) | static_cast<std::uint32_t>(digit);
    }
    return true;
}

// "0100007F:1F07" or 32 hex digits and a port. The kernel prints each 32-bit
// word of the address as it lies in memory, read as a native integer, and
// the port as a number.
bool parseEnd(const std::string& text, End& end) {
    const size_t colon = text.find(':');
    if (colon != 8 && colon != 32) return false;
    unsigned char bytes[16];
    for (size_t word = 0; word < colon / 8; ++word) {
        std::uint32_t value;
        if (!hexWord(text, word * 8, value)) return false;
        std::memcpy(bytes + word * 4, &value, 4);
    }
    if (colon == 8)
        mapped(bytes, end.address);
    else
        std::memcpy(end.address, bytes, 16);
    const std::string port = text.substr(colon + 1);
    if (port.empty() || port.size() > 4) return false;
    end.port = 0;
    for (char c : port) {
        const int digit = c >= '0' && c <= '9' ? c - '0' : c >= 'A' && c <= 'F' ? c - 'A' + 10 : -1;
        if (digit < 0) return false;
        end.port = end.port * 16 + static_cast<unsigned>(digit);
    }
    return true;
}

bool isLoopback(const Poco::Net::IPAddress& address) {
    if (address.isLoopback()) return true;
    // ::ffff:127.x.y.z, as a dual-stack socket sees an IPv4 client
    if (address.family() == Poco::Net::IPAddress::IPv6 && address.isIPv4Mapped()) {
        const unsigned char* bytes = static_cast<const unsigned char*>(address.addr());
        return bytes[12] == 127;
    }
    return false;
}

}  // namespace

const std::vector<std::string>& PeerAccount::kernelTables() {
    static const std::vector<std::string> tables = {"/proc/net/tcp", "/proc/net/tcp6"};
    return tables;
}

long PeerAccount::owner(const Poco::Net::SocketAddress& peer, const Poco::Net::SocketAddress& local,
                        const std::vector<std::string>& tables) {
    const End theirs = fromSocketAddress(peer);
    const End ours = fromSocketAddress(local);
    for (const std::string& table : tables) {
        std::ifstream in(table);
        std::string line;
        std::getline(in, line);  // the column names
        while (std::getline(in, line)) {
            // sl local_address rem_address st tx_queue:rx_queue tr:tm->when retrnsmt uid ...
            std::istringstream row(line);
            std::string sl, localText, remoteText, state, queues, timer, retransmits;
            long uid = -1;
            if (!(row >> sl >> localText >> remoteText >> state >> queues >> timer >> retransmits >> uid))
                continue;
            End rowLocal, rowRemote;
            if (!parseEnd(localText, rowLocal) || !parseEnd(remoteText, rowRemote)) continue;
            if (rowLocal == theirs && rowRemote == ours && uid >= 0) return uid;
        }
    }
    return -1;
}

#ifdef __linux__
namespace {

// The owner of the one socket at `peer` connected to `local`, asked of the
// kernel's socket diagnostics: a lookup by the connection's addresses, where
// the tables list every socket of the machine (thousands of closed
// connections still waiting out their time on a busy loopback) and cost
// each accepted connection a read of all of them. -1 when the kernel knows
// no such socket, -2 when it cannot be asked.
long diagnosedOwner(const Poco::Net::SocketAddress& peer, const Poco::Net::SocketAddress& local) {
    const int family = peer.family() == Poco::Net::SocketAddress::IPv6 ? AF_INET6 : AF_INET;
    if ((local.family() == Poco::Net::SocketAddress::IPv6 ? AF_INET6 : AF_INET) != family) return -2;
    struct {
        nlmsghdr header;
        inet_diag_req_v2 request;
    } question{};
    question.header.nlmsg_len = sizeof question;
    question.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
    question.header.nlmsg_flags = NLM_F_REQUEST;
    question.request.sdiag_family = static_cast<__u8>(family);
    question.request.sdiag_protocol = IPPROTO_TCP;
    question.request.idiag_states = ~0U;
    inet_diag_sockid& id = question.request.id;
    // The client's socket: its own end is the peer, its other end is us.
    id.idiag_sport = htons(peer.port());
    id.idiag_dport = htons(local.port());
    std::memcpy(id.idiag_src, peer.host().addr(), peer.host().length());
    std::memcpy(id.idiag_dst, local.host().addr(), local.host().length());
    id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
    id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;

    const int fd = ::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
    if (fd < 0) return -2;
    long owner = -2;
    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    timeval wait{1, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
    if (::sendto(fd, &question, sizeof question, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) ==
        static_cast<ssize_t>(sizeof question)) {
        alignas(nlmsghdr) char answer[8192];
        const ssize_t got = ::recv(fd, answer, sizeof answer, 0);
        if (got > 0) {
            const nlmsghdr* header = reinterpret_cast<const nlmsghdr*>(answer);
            // NLMSG_OK by hand: the macro compares the kernel's unsigned length with an int.
            const size_t left = static_cast<size_t>(got);
            if (left >= sizeof(nlmsghdr) && header->nlmsg_len >= sizeof(nlmsghdr) &&
                header->nlmsg_len <= left) {
                if (header->nlmsg_type == SOCK_DIAG_BY_FAMILY &&
                    header->nlmsg_len >= NLMSG_LENGTH(sizeof(inet_diag_msg))) {
                    owner = static_cast<const inet_diag_msg*>(NLMSG_DATA(header))->idiag_uid;
                } else if (header->nlmsg_type == NLMSG_ERROR &&
                           header->nlmsg_len >= NLMSG_LENGTH(sizeof(nlmsgerr))) {
                    const int error = -static_cast<const nlmsgerr*>(NLMSG_DATA(header))->error;
                    if (error == ENOENT) owner = -1;
                }
            }
        }
    }
    ::close(fd);
    return owner;
}

}  // namespace
#endif

long PeerAccount::askKernel(const Poco::Net::SocketAddress& peer, const Poco::Net::SocketAddress& local) {
#ifdef __linux__
    return diagnosedOwner(peer, local);
#else
    (void)peer;
    (void)local;
    return -2;
#endif
}

bool PeerAccount::admit(const Poco::Net::SocketAddress& peer, const Poco::Net::SocketAddress& local,
                        long& uid) {
    uid = -1;
#ifdef __linux__
    uid = askKernel(peer, local);
    if (uid == -2) uid = owner(peer, local);
    if (uid >= 0) return uid == static_cast<long>(::geteuid());
    return !isLoopback(peer.host());
#else
    (void)peer;
    (void)local;
    return true;
#endif
}
