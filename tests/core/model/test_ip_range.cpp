/*
 * Checks that two address texts become an IPv4 range and that a range expands into a list of
 * address texts. Parsing reports bad input with std::invalid_argument but accepts a range of any
 * size, up to the whole address space. The size limit applies only on expansion, which throws
 * std::length_error. That is why oversized ranges appear as valid rows in the parsing table and as
 * failures in the last test.
 */
#include "core/model/ip_range.h"

#include <gtest/gtest.h>

#include <optional>

namespace {

// The size is 64 bits wide because the whole address space holds 4294967296 addresses, one more
// than a 32-bit number can express.
struct RangeCase {
    const char* name;
    const char* first;
    const char* last;
    std::optional<std::uint64_t> size;  // no value: invalid input
    const char* error_part = "";        // a piece of the description of invalid input
};

const RangeCase range_cases[] = {
    {"default range", "192.168.1.1", "192.168.1.100", 100},
    {"one address", "10.0.0.7", "10.0.0.7", 1},
    {"500 addresses", "10.0.0.1", "10.0.1.244", 500},
    {"501 addresses", "10.0.0.1", "10.0.1.245", 501},
    {"across an octet", "10.0.0.250", "10.0.1.5", 12},
    {"ceiling exactly", "10.0.0.0", "10.0.255.255", 65536},
    {"ceiling plus one", "10.0.0.0", "10.1.0.0", 65537},
    {"whole address space", "0.0.0.0", "255.255.255.255", 4294967296ULL},
    {"blanks around", "  192.168.1.1 ", "\t192.168.1.3\n", 3},
    {"zero octets", "0.0.0.0", "0.0.0.0", 1},
    {"blank inside", "192.168. 1.1", "192.168.1.3", std::nullopt, "Starting IP"},
    {"leading zero", "192.168.1.01", "192.168.1.3", std::nullopt, "Starting IP: \"192.168.1.01\""},
    {"leading zeros in last", "192.168.1.1", "192.168.001.3", std::nullopt, "Finishing IP"},
    {"five octets", "192.168.1.1.1", "192.168.1.3", std::nullopt, "192.168.1.1.1"},
    {"three octets", "192.168.1", "192.168.1.3", std::nullopt, "192.168.1"},
    {"octet above 255", "192.168.1.256", "192.168.1.3", std::nullopt, "192.168.1.256"},
    {"IPv6", "::1", "::5", std::nullopt, "::1"},
    {"IPv4-mapped IPv6", "::ffff:10.0.0.1", "10.0.0.2", std::nullopt, "::ffff:10.0.0.1"},
    {"empty first", "", "192.168.1.3", std::nullopt, "no address"},
    {"empty last", "192.168.1.1", "   ", std::nullopt, "Finishing IP: no address"},
    {"hexadecimal", "0x0a.0.0.1", "10.0.0.2", std::nullopt, "0x0a"},
    {"short form", "10.1", "10.0.0.2", std::nullopt, "10.1"},
    {"trailing dot", "10.0.0.1.", "10.0.0.2", std::nullopt, "10.0.0.1."},
    {"sign", "+10.0.0.1", "10.0.0.2", std::nullopt, "+10.0.0.1"},
    {"letters", "panel-1", "10.0.0.2", std::nullopt, "panel-1"},
    {"reversed", "192.168.1.100", "192.168.1.1", std::nullopt, "comes after"},
};

TEST(IpRange, ParsesAndCountsEveryCase) {
    for (const auto& c : range_cases) {
        SCOPED_TRACE(c.name);
        if (c.size) {
            const qv::Ipv4Range r = qv::parse_ip_range(c.first, c.last);
            EXPECT_EQ(r.size(), *c.size);
        } else {
            // A plain try block is used because the message is checked as well as the exception
            // type. The message has to name the faulty end or quote the rejected text.
            try {
                qv::parse_ip_range(c.first, c.last);
                ADD_FAILURE() << "accepted as a range";
            } catch (const std::invalid_argument& e) {
                EXPECT_NE(std::string(e.what()).find(c.error_part), std::string::npos) << e.what();
            }
        }
    }
}

TEST(IpRange, ListsAddressesInAscendingOrderBothEndsIncluded) {
    const auto list = qv::range_addresses(qv::parse_ip_range("192.168.1.1", "192.168.1.100"));
    ASSERT_EQ(list.size(), 100u);
    // The range starts at .1 while `i` starts at 0, hence i + 1.
    for (std::size_t i = 0; i < list.size(); ++i) EXPECT_EQ(list[i], "192.168.1." + std::to_string(i + 1));

    const auto across = qv::range_addresses(qv::parse_ip_range("10.0.0.254", "10.0.1.1"));
    EXPECT_EQ(across, (std::vector<std::string>{"10.0.0.254", "10.0.0.255", "10.0.1.0", "10.0.1.1"}));

    EXPECT_EQ(qv::range_addresses(qv::parse_ip_range("10.0.0.7", "10.0.0.7")),
              std::vector<std::string>{"10.0.0.7"});
}

// The last address is the largest 32-bit value. A 32-bit counter stepped past it returns to 0, so
// a loop that runs while the counter is at most `last` would never end.
TEST(IpRange, TopOfTheAddressSpaceEndsWithoutWrapping) {
    const auto list = qv::range_addresses(qv::parse_ip_range("255.255.255.253", "255.255.255.255"));
    EXPECT_EQ(list, (std::vector<std::string>{"255.255.255.253", "255.255.255.254", "255.255.255.255"}));
}

TEST(IpRange, BuildsUpToTheCeilingAndRefusesBeyond) {
    const auto at_ceiling = qv::range_addresses(qv::parse_ip_range("10.0.0.0", "10.0.255.255"));
    // Stops the test here on a wrong size, since front() and back() on an empty vector are
    // undefined.
    ASSERT_EQ(at_ceiling.size(), qv::ip_range_ceiling);
    EXPECT_EQ(at_ceiling.front(), "10.0.0.0");
    EXPECT_EQ(at_ceiling.back(), "10.0.255.255");

    // One address over the ceiling: 65537 against 65536.
    EXPECT_THROW(qv::range_addresses(qv::parse_ip_range("10.0.0.0", "10.1.0.0")), std::length_error);
    // Four thousand million addresses are refused at once, not built and then counted.
    EXPECT_THROW(qv::range_addresses(qv::parse_ip_range("0.0.0.0", "255.255.255.255")), std::length_error);
    // The second argument replaces the default ceiling. The range holds three addresses and the
    // limit is two.
    EXPECT_THROW(qv::range_addresses(qv::parse_ip_range("10.0.0.1", "10.0.0.3"), 2), std::length_error);
}

}  // namespace
