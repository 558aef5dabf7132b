#pragma once

#include <Poco/Net/SocketAddress.h>
#include <sys/types.h>

#include <string>
#include <vector>

// Which account of this machine owns the other end of a TCP connection.
//
// Loopback TCP carries no credentials, but on Linux the kernel lists every
// TCP socket of the machine with its owner in /proc/net/tcp and tcp6. The
// client's socket is the row whose local end is the client's address and
// whose remote end is ours.
class PeerAccount {
public:
    static const std::vector<std::string>& kernelTables();  // /proc/net/tcp, /proc/net/tcp6

    // The owner (uid) of the socket at `peer` connected to `local`, from the
    // table files `tables` (the kernel's format); -1 when none lists it.
    static long owner(const Poco::Net::SocketAddress& peer, const Poco::Net::SocketAddress& local,
                      const std::vector<std::string>& tables = kernelTables());

    // The same, asked of the kernel for that one socket (Linux socket
    // diagnostics); -2 where the kernel cannot be asked.
    static long askKernel(const Poco::Net::SocketAddress& peer, const Poco::Net::SocketAddress& local);

    // Whether an accepted connection between `peer` and `local` may go on:
    // its client runs under this process's account. A client on another
    // machine is in no table and is left to the address checks of the
    // handlers; one on a loopback address that no table lists (it is already
    // gone) is refused. `uid` is the owner found, or -1. Where the kernel has
    // no such tables every client passes.
    static bool admit(const Poco::Net::SocketAddress& peer, const Poco::Net::SocketAddress& local, long& uid);
};
