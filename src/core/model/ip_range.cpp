#include "core/model/ip_range.h"

#include <boost/asio/ip/address_v4.hpp>
#include <boost/asio/ip/address_v4_iterator.hpp>

namespace qv {
namespace {

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v'; }

std::string trim_blanks(const std::string& text) {
    std::size_t b = 0, e = text.size();
    while (b < e && is_blank(text[b])) ++b;
    while (e > b && is_blank(text[e - 1])) --e;
    return text.substr(b, e - b);
}

// The shape a.b.c.d with 1 to 3 digits per part and no leading zero. The address
// parser of some systems also takes forms such as "10.1" or "0x0a.0.0.1"; these
// are refused here so that every system reads the same texts the same way.
bool is_dotted_decimal(const std::string& text) {
    int parts = 0;
    std::size_t i = 0;
    while (true) {
        std::size_t digits = 0;
        const std::size_t start = i;
        while (i < text.size() && text[i] >= '0' && text[i] <= '9') {
            ++i;
            ++digits;
        }
        if (digits == 0 || digits > 3) return false;
        if (digits > 1 && text[start] == '0') return false;
        ++parts;
        if (i == text.size()) return parts == 4;
        if (text[i] != '.' || parts == 4) return false;
        ++i;
    }
}

}  // namespace

std::uint32_t parse_ipv4(const std::string& text) {
    const std::string address = trim_blanks(text);
    if (address.empty()) throw std::invalid_argument("no address was entered");
    boost::system::error_code ec;
    const auto parsed = boost::asio::ip::make_address_v4(address, ec);
    if (ec || !is_dotted_decimal(address)) {
        throw std::invalid_argument("\"" + address +
                                    "\" is not an IPv4 address of the form 192.168.1.10 "
                                    "(four numbers of 0 to 255 without leading zeros)");
    }
    return parsed.to_uint();
}

Ipv4Range parse_ip_range(const std::string& first, const std::string& last) {
    Ipv4Range range;
    try {
        range.first = parse_ipv4(first);
    } catch (const std::invalid_argument& e) {
        throw std::invalid_argument(std::string("Starting IP: ") + e.what());
    }
    try {
        range.last = parse_ipv4(last);
    } catch (const std::invalid_argument& e) {
        throw std::invalid_argument(std::string("Finishing IP: ") + e.what());
    }
    if (range.first > range.last) {
        throw std::invalid_argument("the starting IP " + boost::asio::ip::address_v4(range.first).to_string() +
                                    " comes after the finishing IP " +
                                    boost::asio::ip::address_v4(range.last).to_string());
    }
    return range;
}

std::vector<std::string> range_addresses(const Ipv4Range& range, std::uint64_t limit) {
    const std::uint64_t count = range.size();
    if (count > limit) {
        throw std::length_error("the range holds " + std::to_string(count) + " addresses, more than " +
                                std::to_string(limit));
    }
    std::vector<std::string> addresses;
    addresses.reserve(count);
    // Counted rather than compared against an end iterator: the range may end at
    // 255.255.255.255, past which there is no address to stop at.
    boost::asio::ip::address_v4_iterator it(boost::asio::ip::address_v4(range.first));
    for (std::uint64_t i = 0; i < count; ++i, ++it) addresses.push_back(it->to_string());
    return addresses;
}

}  // namespace qv
