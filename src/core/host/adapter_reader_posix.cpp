// Adapters on POSIX systems: getifaddrs gives every up interface with its addresses
// and masks; the default gateways come from the kernel's routing tables under
// /proc/net (where there is none, as on systems without /proc, no gateway is known).
// DHCP cannot be told from here, so it is given as on (the record's default).
#include "core/host/adapter_reader.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <bit>
#include <cerrno>
#include <charconv>
#include <optional>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <system_error>

namespace qv {
namespace {

std::string address_text(int family, const void* address) {
    char text[INET6_ADDRSTRLEN] = {};
    if (inet_ntop(family, address, text, sizeof text) == nullptr) return {};
    return text;
}

// The value of a hex field of the routing tables; no value when it is not one.
std::optional<unsigned long> hex_value(const std::string& text) {
    unsigned long value = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value, 16);
    if (ec != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
    return value;
}

int prefix_length(const in6_addr& mask) {
    int bits = 0;
    for (unsigned char byte : mask.s6_addr) bits += std::popcount(static_cast<unsigned>(byte));
    return bits;
}

// Default gateways per interface name, IPv4 ones first: /proc/net/route holds
// destination and gateway as the bytes of the address in memory order, written in hex.
std::map<std::string, std::vector<std::string>> default_gateways() {
    std::map<std::string, std::vector<std::string>> gateways;
    std::ifstream route("/proc/net/route");
    std::string line;
    std::getline(route, line);  // heading
    while (std::getline(route, line)) {
        std::istringstream fields(line);
        std::string iface, destination, gateway, flag_text;
        if (!(fields >> iface >> destination >> gateway >> flag_text)) continue;
        auto flags = hex_value(flag_text);
        auto gateway_value = hex_value(gateway);
        constexpr unsigned long route_up = 0x1, route_gateway = 0x2;
        if (destination != "00000000" || !flags || !gateway_value ||
            (*flags & (route_up | route_gateway)) != (route_up | route_gateway))
            continue;
        in_addr addr{};
        addr.s_addr = static_cast<in_addr_t>(*gateway_value);
        gateways[iface].push_back(address_text(AF_INET, &addr));
    }
    std::ifstream route6("/proc/net/ipv6_route");
    while (std::getline(route6, line)) {
        std::istringstream fields(line);
        std::string destination, destination_length, source, source_length, next_hop, metric, refs, use, flags,
            iface;
        if (!(fields >> destination >> destination_length >> source >> source_length >> next_hop >> metric >> refs >>
              use >> flags >> iface))
            continue;
        if (destination != std::string(32, '0') || destination_length != "00" || next_hop == std::string(32, '0') ||
            next_hop.size() != 32)
            continue;
        in6_addr addr{};
        bool readable = true;
        for (int i = 0; i < 16 && readable; ++i) {
            auto byte = hex_value(next_hop.substr(2 * i, 2));
            readable = byte.has_value();
            if (readable) addr.s6_addr[i] = static_cast<unsigned char>(*byte);
        }
        if (!readable) continue;
        gateways[iface].push_back(address_text(AF_INET6, &addr));
    }
    return gateways;
}

class PosixAdapterReader : public AdapterReader {
public:
    std::vector<InterfaceConfig> read() override {
        ifaddrs* list = nullptr;
        if (getifaddrs(&list) != 0) throw std::system_error(errno, std::generic_category(), "getifaddrs");
        std::unique_ptr<ifaddrs, decltype(&freeifaddrs)> owner(list, &freeifaddrs);

        struct Found {
            InterfaceConfig config;
            std::vector<std::string> v6_addresses, v6_subnets;
        };
        std::vector<Found> found;  // in the order the system lists the interfaces
        for (ifaddrs* a = list; a != nullptr; a = a->ifa_next) {
            if (a->ifa_addr == nullptr || (a->ifa_flags & IFF_UP) == 0) continue;
            const int family = a->ifa_addr->sa_family;
            if (family != AF_INET && family != AF_INET6) continue;
            // An IPv4 alias ("eth0:1") is an address of its device, not an adapter.
            const std::string device = std::string(a->ifa_name).substr(0, std::string(a->ifa_name).find(':'));
            auto it = found.begin();
            while (it != found.end() && it->config.description != device) ++it;
            if (it == found.end()) {
                Found f;
                f.config.index = if_nametoindex(device.c_str());
                f.config.description = device;
                f.config.gateway_addresses = std::nullopt;
                found.push_back(std::move(f));
                it = found.end() - 1;
            }
            if (family == AF_INET) {
                auto* addr = reinterpret_cast<const sockaddr_in*>(a->ifa_addr);
                auto* mask = reinterpret_cast<const sockaddr_in*>(a->ifa_netmask);
                it->config.ip_addresses.push_back(address_text(AF_INET, &addr->sin_addr));
                it->config.subnet_addresses.push_back(mask ? address_text(AF_INET, &mask->sin_addr) : "");
            } else {
                auto* addr = reinterpret_cast<const sockaddr_in6*>(a->ifa_addr);
                auto* mask = reinterpret_cast<const sockaddr_in6*>(a->ifa_netmask);
                it->v6_addresses.push_back(address_text(AF_INET6, &addr->sin6_addr));
                it->v6_subnets.push_back(mask ? std::to_string(prefix_length(mask->sin6_addr)) : "");
            }
        }

        auto gateways = default_gateways();
        std::vector<InterfaceConfig> adapters;
        for (Found& f : found) {
            // IPv4 addresses first, then IPv6, as the Windows adapter query lists them.
            auto& c = f.config;
            c.ip_addresses.insert(c.ip_addresses.end(), f.v6_addresses.begin(), f.v6_addresses.end());
            c.subnet_addresses.insert(c.subnet_addresses.end(), f.v6_subnets.begin(), f.v6_subnets.end());
            if (auto g = gateways.find(c.description); g != gateways.end()) c.gateway_addresses = g->second;
            adapters.push_back(std::move(c));
        }
        return adapters;
    }
};

}  // namespace

std::shared_ptr<AdapterReader> make_platform_adapter_reader() { return std::make_shared<PosixAdapterReader>(); }

}  // namespace qv
