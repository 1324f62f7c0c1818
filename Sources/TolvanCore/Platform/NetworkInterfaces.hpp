#pragma once

// The machine's network interface addresses, behind an interface so that
// tests can give a loopback-only list.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <netinet/in.h>
#include <sys/socket.h>

namespace tolvan {

// One address entry of an interface, in the system's order.
struct InterfaceAddress {
    std::string name;
    sa_family_t family = AF_UNSPEC;
    bool up = false;
    bool loopback = false;
    // IPv4 entries only; absent when the system gives none.
    std::optional<in_addr> ipv4Address;
    std::optional<in_addr> ipv4Netmask;
};

class NetworkInterfaces {
public:
    virtual ~NetworkInterfaces() = default;
    // Every address entry; empty when the list cannot be read.
    virtual std::vector<InterfaceAddress> addresses() const = 0;

    // The system's list (getifaddrs).
    static std::shared_ptr<const NetworkInterfaces> system();
};

} // namespace tolvan
