#pragma once

// Ports for tests that must name a port before the code under test binds it.
//
// A port the kernel hands out for bind(0) comes from the ephemeral range, the
// same range it takes the local ports of outgoing connections from. Tests run
// side by side, so once the probe socket closes, another test's connection can
// take the port before the code under test binds it. Ports below that range
// are never handed out by the kernel, so only two pickers choosing the same
// port at once could meet, and the choice is random over some 20,000 ports.

#include "Platform/FileDescriptor.hpp"

#include <algorithm>
#include <cstdint>
#include <fstream>
#include <random>
#include <utility>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace tolvan::testsupport {

namespace testports {

inline bool bindsAt(const FileDescriptor& socket, std::uint32_t address, std::uint16_t port) {
    sockaddr_in where{};
    where.sin_family = AF_INET;
    where.sin_port = htons(port);
    where.sin_addr.s_addr = htonl(address);
    return socket.get() >= 0 && ::bind(socket.get(), reinterpret_cast<sockaddr*>(&where), sizeof where) == 0;
}

// The first port of the kernel's ephemeral range (32768 when it cannot be read).
inline std::uint16_t ephemeralLow() {
    std::ifstream range("/proc/sys/net/ipv4/ip_local_port_range");
    unsigned low = 0;
    unsigned high = 0;
    if (range >> low >> high && low > 0 && low <= 65535)
        return static_cast<std::uint16_t>(low);
    return 32768;
}

} // namespace testports

// A port free for UDP on every address and for TCP on 127.0.0.1, with the UDP
// socket still bound to it (closed with the returned descriptor). The port is
// outside the kernel's ephemeral range when that leaves room; port 0 when no
// port was found.
inline std::pair<std::uint16_t, FileDescriptor> reservedTestPort() {
    const unsigned ceiling = testports::ephemeralLow();
    // No room below the range: let the kernel choose, as before.
    const unsigned floor = ceiling > 11024 ? std::max(1024u, ceiling - 22000u) : 0;
    static thread_local std::mt19937 random(std::random_device{}() ^ static_cast<unsigned>(::getpid()));
    for (int attempt = 0; attempt < 200; ++attempt) {
        std::uint16_t port = 0;
        if (floor > 0)
            port = static_cast<std::uint16_t>(std::uniform_int_distribution<unsigned>(floor, ceiling - 1)(random));
        FileDescriptor udp(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
        if (!testports::bindsAt(udp, INADDR_ANY, port))
            continue;
        sockaddr_in bound{};
        socklen_t length = sizeof bound;
        if (::getsockname(udp.get(), reinterpret_cast<sockaddr*>(&bound), &length) != 0)
            continue;
        port = ntohs(bound.sin_port);
        FileDescriptor tcp(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
        if (testports::bindsAt(tcp, INADDR_LOOPBACK, port))
            return {port, std::move(udp)};
    }
    return {0, FileDescriptor()};
}

} // namespace tolvan::testsupport
