/*
 * Copies each getifaddrs entry into an InterfaceAddress that owns its data, and hands out one
 * shared instance for the whole process.
 */
#include "Platform/NetworkInterfaces.hpp"

#include <ifaddrs.h>
#include <net/if.h>

namespace tolvan {

namespace {

class SystemNetworkInterfaces final : public NetworkInterfaces {
public:
    std::vector<InterfaceAddress> addresses() const override {
        ifaddrs* list = nullptr;
        if (::getifaddrs(&list) != 0)
            return {};
        std::vector<InterfaceAddress> out;
        for (ifaddrs* entry = list; entry; entry = entry->ifa_next) {
            InterfaceAddress address;
            address.name = entry->ifa_name ? entry->ifa_name : "";
            // getifaddrs can list an entry without an address; it is marked AF_UNSPEC and gets no
            // IPv4 fields.
            address.family = entry->ifa_addr ? entry->ifa_addr->sa_family : AF_UNSPEC;
            address.up = (entry->ifa_flags & IFF_UP) != 0;
            address.loopback = (entry->ifa_flags & IFF_LOOPBACK) != 0;
            if (address.family == AF_INET) {
                // The AF_INET check is what makes the cast to sockaddr_in valid; the netmask is
                // read only when the entry has one.
                address.ipv4Address = reinterpret_cast<const sockaddr_in*>(entry->ifa_addr)->sin_addr;
                if (entry->ifa_netmask)
                    address.ipv4Netmask = reinterpret_cast<const sockaddr_in*>(entry->ifa_netmask)->sin_addr;
            }
            // Every field is copied out of the list, so nothing returned points into it once it is
            // freed.
            out.push_back(std::move(address));
        }
        ::freeifaddrs(list);
        return out;
    }
};

} // namespace

std::shared_ptr<const NetworkInterfaces> NetworkInterfaces::system() {
    // A function-local static: built once, with thread-safe initialisation, and shared by every
    // caller.
    static const auto interfaces = std::make_shared<const SystemNetworkInterfaces>();
    return interfaces;
}

} // namespace tolvan
