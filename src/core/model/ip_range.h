// The IPv4 address ranges of the "Add IP Range" command: the two typed ends are
// read, the number of addresses is known before any list is made, and the list of
// addresses is made only for a range the program is willing to add.
//
// Threading: pure functions without shared state; callable from any thread.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

namespace qv {

// The most addresses one range may add to the unit list. Every address becomes a
// unit and a row of its own; beyond this the list would be too large to work with,
// so a larger range is refused before it is built.
inline constexpr std::uint64_t ip_range_ceiling = 65536;

// An inclusive range of IPv4 addresses, first <= last, as host-order numbers.
struct Ipv4Range {
    std::uint32_t first = 0;
    std::uint32_t last = 0;

    // Between 1 and 2^32; known without building anything.
    std::uint64_t size() const { return std::uint64_t{last} - first + 1; }
};

// Reads one address: four dot-separated decimal numbers of 0 to 255, without
// leading zeros (010 could be meant as octal 8 by other tools, so it is refused
// rather than guessed). Blanks around the text are ignored. Throws
// std::invalid_argument with a description meant for the user.
std::uint32_t parse_ipv4(const std::string& text);

// Reads both ends of a range. A first address above the last one is invalid input,
// not an empty range. Throws std::invalid_argument with a description for the user.
Ipv4Range parse_ip_range(const std::string& first, const std::string& last);

// Every address of the range in ascending order, both ends included, as dotted
// decimal text. Throws std::length_error when the range holds more than `limit`
// addresses, so a range of millions is never built.
std::vector<std::string> range_addresses(const Ipv4Range& range, std::uint64_t limit = ip_range_ceiling);

}  // namespace qv
