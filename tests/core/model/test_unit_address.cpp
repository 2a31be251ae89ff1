// The addresses a unit may be given.
#include "core/model/unit_address.h"

#include <gtest/gtest.h>

namespace {

TEST(UnitAddress, AcceptsAddressesAndHostNamesRefusesTheRest) {
    struct Case {
        const char* text;
        const char* address;  // as kept; nullptr: refused
        const char* why_part;
    };
    const std::string long_label(64, 'a');
    const std::string long_name = std::string(63, 'a') + "." + std::string(63, 'b') + "." + std::string(63, 'c') +
                                  "." + std::string(63, 'd');  // 255 characters
    const Case cases[] = {
        {"10.0.0.1", "10.0.0.1", ""},
        {"  10.0.0.1\t", "10.0.0.1", ""},
        {"0.0.0.0", "0.0.0.0", ""},
        {"255.255.255.255", "255.255.255.255", ""},
        {"panel-12", "panel-12", ""},
        {" room12.example.test. ", "room12.example.test.", ""},
        {"2panel", "2panel", ""},
        {"300.1.1.1", nullptr, "0 to 255"},
        {"10.0.0.256", nullptr, "0 to 255"},
        {"10.0.0", nullptr, "four numbers"},
        {"10.0.0.1.5", nullptr, "four numbers"},
        {"10.0.0.01", nullptr, "leading zeros"},
        {"", nullptr, "an address is needed"},
        {"   ", nullptr, "an address is needed"},
        {"panel 12", nullptr, "only letters"},
        {"panel_12", nullptr, "only letters"},
        {"-panel", nullptr, "begin or end"},
        {"panel-", nullptr, "begin or end"},
        {"a..b", nullptr, "empty part"},
        {".panel", nullptr, "empty part"},
        {"fe80::1", nullptr, "only letters"},
        {"caf\xc3\xa9", nullptr, "only letters"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        const auto r = qv::check_unit_address(c.text);
        EXPECT_EQ(r.ok(), c.address != nullptr) << r.problem;
        if (c.address) {
            EXPECT_EQ(r.address, c.address);
        }
        EXPECT_NE(r.problem.find(c.why_part), std::string::npos) << r.problem;
    }
    EXPECT_FALSE(qv::check_unit_address(long_label + ".test").ok());
    EXPECT_FALSE(qv::check_unit_address(long_name).ok());
    EXPECT_TRUE(qv::check_unit_address(long_name.substr(0, 253)).ok());
}

}  // namespace
