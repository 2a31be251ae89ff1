// Sorting the unit list by a column.
#include "core/model/unit_order.h"

#include <gtest/gtest.h>

#include <map>

namespace {

// Builds units that differ only in their address text, which then serves as a label to read the
// order back through ips().
qv::UnitList units(const std::vector<std::string>& ips) {
    qv::UnitList out;
    for (const auto& ip : ips) out.push_back(std::make_shared<qv::QuorvelUnit>(qv::QuorvelUnit::with_ip(ip)));
    return out;
}

std::vector<std::string> ips(const qv::UnitList& list) {
    std::vector<std::string> out;
    for (const auto& u : list) out.push_back(u->ip_address());
    return out;
}

TEST(UnitOrder, AddressesByValueThenOtherTexts) {
    struct Case {
        const char* name;
        std::vector<std::string> in, ascending;
    };
    const std::vector<Case> cases{
        {"last octet by value", {"10.0.0.10", "10.0.0.9", "10.0.0.100", "10.0.0.1"},
         {"10.0.0.1", "10.0.0.9", "10.0.0.10", "10.0.0.100"}},
        {"every octet counts", {"192.168.1.2", "10.200.0.1", "10.3.0.1", "9.255.255.255", "255.255.255.255", "0.0.0.0"},
         {"0.0.0.0", "9.255.255.255", "10.3.0.1", "10.200.0.1", "192.168.1.2", "255.255.255.255"}},
        {"names, mistakes and empty cells after the addresses, in text order",
         {"panel-b", "10.0.0.2", "", "10.0.0.256", "1.2.3", "10.0.0.1", "10.0.0.1 "},
         {"10.0.0.1", "10.0.0.2", "", "1.2.3", "10.0.0.1 ", "10.0.0.256", "panel-b"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto list = units(c.in);
        qv::sort_units(list, qv::UnitField::ip_address, true);
        EXPECT_EQ(ips(list), c.ascending);
        qv::sort_units(list, qv::UnitField::ip_address, false);
        // Descending is the full reverse, so the other texts now come first. This holds because no
        // row contains the same text twice.
        EXPECT_EQ(ips(list), std::vector<std::string>(c.ascending.rbegin(), c.ascending.rend()));
    }
}

TEST(UnitOrder, TimesChronologicallyTextsWithoutCaseAndStable) {
    auto list = units({"a", "b", "c", "d"});
    // 12-hour texts would sort 01:00PM before 11:00AM; the times themselves do not.
    list[0]->set_last_update(qv::from_iso("2026-05-01T13:00:00.000000"));
    list[1]->set_last_update(qv::from_iso("2026-05-01T11:00:00.000000"));
    // The latest time of day but the earliest date, so it comes first only if the date counts.
    list[2]->set_last_update(qv::from_iso("2025-12-31T23:59:59.000000"));
    list[3]->set_last_update(qv::from_iso("2026-05-01T11:00:00.000000"));
    qv::sort_units(list, qv::UnitField::last_update, true);
    EXPECT_EQ(ips(list), (std::vector<std::string>{"c", "b", "d", "a"}));  // b and d equal: kept in order
    qv::sort_units(list, qv::UnitField::last_update, false);
    // `b` stays before `d` in descending order too. Reversing the ascending result would give a,
    // d, b, c, so equal units must keep their order in both directions.
    EXPECT_EQ(ips(list), (std::vector<std::string>{"a", "b", "d", "c"}));

    list[0]->set_status("success");
    list[1]->set_status("Authentication failed.");
    list[2]->set_status("Success");
    list[3]->set_status("");
    // Now a, b, d, c: case is folded, the exact text breaks the tie.
    qv::sort_units(list, qv::UnitField::status, true);
    // `d` has "Success" and `a` has "success", equal once case is folded. Capital S sorts before
    // small s, so `d` comes first although `a` stood ahead of it in the list.
    EXPECT_EQ(ips(list), (std::vector<std::string>{"c", "b", "d", "a"}));
}

TEST(UnitOrder, StatusGroupsByOutcomeThenByText) {
    auto list = units({"a", "b", "c", "d", "e", "f", "g"});
    const std::vector<std::pair<std::string, qv::StatusGroup>> statuses{
        {"Success", qv::StatusGroup::succeeded},
        {"Unable to update firmware: timed out", qv::StatusGroup::failed},
        {"42%", qv::StatusGroup::running},
        {"", qv::StatusGroup::other},
        {"Authentication failed.", qv::StatusGroup::failed},
        {"Cancelled", qv::StatusGroup::other},
        {"Connecting", qv::StatusGroup::running},
    };
    std::map<const qv::QuorvelUnit*, qv::StatusGroup> group;
    for (std::size_t i = 0; i < list.size(); ++i) {
        list[i]->set_status(statuses[i].first);
        group[list[i].get()] = statuses[i].second;
    }
    auto group_of = [&](const qv::UnitPtr& u) { return group.at(u.get()); };
    // By text alone "Unable to update firmware" would come after "Success", away from
    // the other failure.
    qv::sort_units_by_status(list, true, group_of);
    EXPECT_EQ(ips(list), (std::vector<std::string>{"c", "g", "e", "b", "a", "d", "f"}));
    qv::sort_units_by_status(list, false, group_of);
    EXPECT_EQ(ips(list), (std::vector<std::string>{"f", "d", "a", "b", "e", "g", "c"}));
}

}  // namespace
