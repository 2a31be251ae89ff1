// The check before an update: each rule, the grouping of the units it holds back,
// and the text that lists them.
#include "core/rollout/preflight.h"

#include <gtest/gtest.h>

namespace {

using qv::PreflightProblem;

// Makes one new record for each address, in the order given, so results can be compared with the
// input by position. An empty string makes a unit without an address, the input for the rule on
// missing addresses.
qv::UnitList units(const std::vector<std::string>& ips) {
    qv::UnitList out;
    for (const auto& ip : ips) out.push_back(std::make_shared<qv::QuorvelUnit>(qv::QuorvelUnit::with_ip(ip)));
    return out;
}

// Turns a result back into addresses in its own order, so a mismatch prints as readable text and a
// changed order fails too.
std::vector<std::string> ips(const qv::UnitList& list) {
    std::vector<std::string> out;
    for (const auto& u : list) out.push_back(u->ip_address());
    return out;
}

// The two lists run side by side: the mask at one position belongs to the address at the same
// position. The IPv6 entry comes first on purpose, so a check that took the first mask would read
// 64 instead of the one passed in.
qv::InterfaceConfig adapter(const std::string& ip, const std::string& mask) {
    qv::InterfaceConfig a;
    a.index = 1;
    a.ip_addresses = {"fe80::1", ip};
    a.subnet_addresses = {"64", mask};
    return a;
}

qv::PreflightInput good(const std::string& pc = "192.168.1.10", const std::string& mask = "255.255.255.0") {
    qv::PreflightInput in;
    in.kit_chosen = true;
    in.kit_served = true;
    in.pc_address = pc;
    in.adapters = {adapter("10.9.9.9", "255.0.0.0"), adapter(pc, mask)};
    return in;
}

TEST(Preflight, RulesTable) {
    struct Case {
        const char* name;
        qv::PreflightInput input;
        std::vector<std::string> units;
        std::vector<std::string> ready;
        std::vector<PreflightProblem> problems;
    };
    const std::vector<std::string> mixed{"192.168.1.20", "192.168.2.20", "", "panel-7.local", "192.168.1.254"};
    auto with = [](qv::PreflightInput in, auto change) {
        change(in);
        return in;
    };
    const std::vector<Case> cases{
        {"all well", good(), {"192.168.1.20", "192.168.1.21"}, {"192.168.1.20", "192.168.1.21"}, {}},
        {"other subnet, no address; names are not checked",
         good(),
         mixed,
         {"192.168.1.20", "panel-7.local", "192.168.1.254"},
         {PreflightProblem::no_unit_address, PreflightProblem::other_subnet}},
        {"a prefix length as the mask", good("10.1.2.3", "16"), {"10.1.200.1", "10.2.0.1"}, {"10.1.200.1"},
         {PreflightProblem::other_subnet}},
        {"a wider mask takes more in", good("192.168.1.10", "255.255.0.0"), {"192.168.2.20"}, {"192.168.2.20"}, {}},
        {"no kit: every unit, and no word of serving",
         with(good(), [](auto& in) { in.kit_chosen = in.kit_served = false; }), {"192.168.1.20"}, {},
         {PreflightProblem::no_kit}},
        {"kit not served", with(good(), [](auto& in) { in.kit_served = false; }), {"192.168.1.20"}, {},
         {PreflightProblem::not_served}},
        {"kit gone from disk while served: said first, instead of no kit",
         with(good(), [](auto& in) {
             in.kit_chosen = false;
             in.kit_missing = "/kits/TP-100 kit.kit";
         }),
         {"192.168.1.20"}, {}, {PreflightProblem::kit_missing}},
        {"no PC address: no subnet to check by", with(good(), [](auto& in) { in.pc_address.clear(); }),
         {"192.168.1.20", "172.16.0.1"}, {}, {PreflightProblem::no_pc_address}},
        {"a PC address no adapter reports: nothing to check by",
         with(good(), [](auto& in) { in.pc_address = "192.168.5.5"; }), {"10.0.0.1"}, {"10.0.0.1"}, {}},
        {"firewall known, no profile allows",
         with(good(), [](auto& in) { in.firewall = qv::FlagMap{{"domain", false}, {"private", false}, {"public", false}}; }),
         {"192.168.1.20"}, {}, {PreflightProblem::firewall_blocks}},
        {"firewall known, one profile allows",
         with(good(), [](auto& in) { in.firewall = qv::FlagMap{{"domain", false}, {"private", true}, {"public", false}}; }),
         {"192.168.1.20"}, {"192.168.1.20"}, {}},
        {"everything wrong at once",
         with(good(), [](auto& in) {
             in.kit_chosen = false;
             in.firewall = qv::FlagMap{{"domain", false}, {"private", false}, {"public", false}};
         }),
         {"192.168.1.20", "10.0.0.1"}, {},
         {PreflightProblem::no_kit, PreflightProblem::firewall_blocks, PreflightProblem::other_subnet}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto list = units(c.units);
        const auto r = qv::preflight_check(list, c.input);
        EXPECT_EQ(ips(r.ready), c.ready);
        EXPECT_EQ(r.ready.size() + r.held.size(), list.size());
        std::vector<PreflightProblem> kinds;
        for (const auto& g : r.groups) kinds.push_back(g.kind);
        EXPECT_EQ(kinds, c.problems);
        // Only a kit gone from disk leaves nothing to queue anyway.
        EXPECT_EQ(r.can_queue_anyway(), c.problems != std::vector<PreflightProblem>{PreflightProblem::kit_missing});
        for (const auto& g : r.groups) {
            EXPECT_FALSE(g.text.empty());
            EXPECT_FALSE(g.units.empty());
            if (g.every_unit) {
                EXPECT_EQ(g.units.size(), list.size());
            }
        }
    }
}

TEST(Preflight, HundredsSharingAProblemMakeOneLine) {
    std::vector<std::string> many;
    for (int i = 1; i <= 300; ++i) many.push_back("10.20." + std::to_string(i / 250) + "." + std::to_string(i % 250));
    many.push_back("");
    many.push_back("192.168.1.77");
    const auto list = units(many);
    const auto r = qv::preflight_check(list, good());
    ASSERT_EQ(r.groups.size(), 2u);
    // Group 0 is the unit without an address, which comes before the subnet problem.
    EXPECT_EQ(r.groups[1].units.size(), 300u);
    EXPECT_EQ(ips(r.ready), std::vector<std::string>{"192.168.1.77"});

    // 300 units off the subnet and one without an address make 301 of 302. Eight addresses are
    // spelled out and 300 - 8 = 292 are summed up; the first group has no addresses to print, so
    // it ends at its count.
    const std::string text = qv::preflight_message(r, list.size());
    EXPECT_EQ(text,
              "301 of 302 units to update have a problem; the others were queued.\n"
              "\n\u2022 These units have no IP address. (1)\n"
              "\n\u2022 These units are not on the subnet of the computer IP 192.168.1.10 (192.168.1.0/24), so they "
              "may not reach it. (300): 10.20.0.1, 10.20.0.2, 10.20.0.3, 10.20.0.4, 10.20.0.5, 10.20.0.6, "
              "10.20.0.7, 10.20.0.8 and 292 more\n"
              "\nQueue them anyway, or leave them out?");
}

// Nothing is ready here, so the first line leaves out the words about the others being queued, and
// the group says "all 3" without addresses.
TEST(Preflight, AProblemOfThePcIsOneLineForAllUnits) {
    auto in = good();
    in.kit_served = false;
    const auto list = units({"192.168.1.20", "192.168.1.21", "192.168.1.22"});
    const auto text = qv::preflight_message(qv::preflight_check(list, in), list.size());
    EXPECT_EQ(text,
              "3 of 3 units to update have a problem.\n"
              "\n\u2022 The kit is not being served: the file server is not running. (all 3)\n"
              "\nQueue them anyway, or leave them out?");
    // With one unit the opening and the question turn singular, while the group's own sentence
    // stays plural. A subnet problem prints "(1)" and the address even when it covers the whole
    // list.
    const auto one = units({"192.168.9.9"});
    EXPECT_EQ(qv::preflight_message(qv::preflight_check(one, good()), 1),
              "1 of 1 unit to update has a problem.\n"
              "\n\u2022 These units are not on the subnet of the computer IP 192.168.1.10 (192.168.1.0/24), so they "
              "may not reach it. (1): 192.168.9.9\n"
              "\nQueue it anyway, or leave it out?");
}

// A kit gone from disk is named, and the box offers nothing to queue anyway.
TEST(Preflight, AMissingKitIsNamedAndNothingIsOfferedAnyway) {
    auto in = good();
    in.kit_chosen = false;
    in.kit_missing = "/kits/TP-100 kit.kit";
    const auto list = units({"192.168.1.20", "192.168.9.9"});
    const auto r = qv::preflight_check(list, in);
    EXPECT_FALSE(r.can_queue_anyway());
    EXPECT_TRUE(r.ready.empty());
    EXPECT_EQ(qv::preflight_message(r, list.size()),
              "2 of 2 units to update have a problem.\n"
              "\n\u2022 The firmware kit /kits/TP-100 kit.kit is missing: it was moved or deleted. Pick the kit "
              "again. (all 2)\n"
              "\n\u2022 These units are not on the subnet of the computer IP 192.168.1.10 (192.168.1.0/24), so they "
              "may not reach it. (1): 192.168.9.9\n"
              "\nNothing was queued for them.");
}

}  // namespace
