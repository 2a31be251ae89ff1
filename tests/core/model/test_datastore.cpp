#include "core/model/datastore.h"
#include "support/eventually.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace {

using qv::InterfaceConfig;
using qv::Preferences;
using qv::QuorvelUnit;

TEST(QuorvelUnit, DefaultsAndTextForm) {
    QuorvelUnit u;
    EXPECT_EQ(u.last_update(), qv::program_start_time());
    for (const auto& f : {u.mac_address(), u.ip_address(), u.serial_number(), u.hostname(), u.firmware(), u.status()})
        EXPECT_EQ(f, "");
    EXPECT_EQ(QuorvelUnit::with_ip("10.1.2.3").to_string(), "QuorvelUnit 10.1.2.3");
    EXPECT_EQ(u.to_string(), "QuorvelUnit ");
}

TEST(QuorvelUnit, EqualityComparesEveryField) {
    // Two units made at different moments carry the same start-up instant.
    const QuorvelUnit a = QuorvelUnit::with_ip("192.168.1.5");
    const auto made = qv::local_now();
    ASSERT_TRUE(eventually([&] { return qv::local_now() > made; }, std::chrono::seconds(10)));
    const QuorvelUnit b = QuorvelUnit::with_ip("192.168.1.5");
    EXPECT_EQ(a, b);

    using Setter = void (*)(QuorvelUnit&);
    const std::pair<const char*, Setter> changes[] = {
        {"last_update", [](QuorvelUnit& u) { u.set_last_update(qv::local_now() + std::chrono::seconds(5)); }},
        {"mac_address", [](QuorvelUnit& u) { u.set_mac_address("00:11"); }},
        {"ip_address", [](QuorvelUnit& u) { u.set_ip_address("192.168.1.6"); }},
        {"serial_number", [](QuorvelUnit& u) { u.set_serial_number("S1"); }},
        {"hostname", [](QuorvelUnit& u) { u.set_hostname("h"); }},
        {"firmware", [](QuorvelUnit& u) { u.set_firmware("v1.0.0"); }},
        {"status", [](QuorvelUnit& u) { u.set_status("Success"); }},
    };
    for (const auto& [name, change] : changes) {
        QuorvelUnit c = a;
        EXPECT_EQ(c, a) << name;
        change(c);
        EXPECT_FALSE(c == a) << name;
    }
}

TEST(Preferences, DefaultsAndOwnLists) {
    Preferences p, q;
    EXPECT_TRUE(p.main_list().empty());
    EXPECT_TRUE(p.check_for_updates());
    EXPECT_EQ(p.qrvl_username(), "dud");
    EXPECT_TRUE(p.auto_port());
    EXPECT_EQ(p.http_port(), 0);
    EXPECT_EQ(p.start_ip(), "192.168.1.1");
    EXPECT_EQ(p.end_ip(), "192.168.1.100");
    EXPECT_EQ(p.firmware_path(), "");
    EXPECT_EQ(p.firmware_filename(), "");
    p.set_main_list({std::make_shared<QuorvelUnit>()});
    // `q` stays empty after `p` gets a unit, which would fail if the default list were one object
    // shared by all instances.
    EXPECT_TRUE(q.main_list().empty());
}

TEST(Preferences, EqualityComparesEveryFieldAndUnitsByValue) {
    Preferences a, b;
    b.set_qrvl_password_token(a.qrvl_password());
    EXPECT_EQ(a, b);
    a.set_main_list({std::make_shared<QuorvelUnit>(QuorvelUnit::with_ip("1.1.1.1"))});
    b.set_main_list({std::make_shared<QuorvelUnit>(QuorvelUnit::with_ip("1.1.1.1"))});
    EXPECT_EQ(a, b);  // different unit objects, equal values
    // The unit is changed through the pointer in `b`'s list, without calling a setter on `b`.
    // Equality therefore has to look through the pointers at the units as they are now, not at a
    // stored result.
    b.main_list()[0]->set_status("x");
    EXPECT_FALSE(a == b);
    b.main_list()[0]->set_status("");

    using Setter = void (*)(Preferences&);
    const std::pair<const char*, Setter> changes[] = {
        {"main_list", [](Preferences& p) { p.set_main_list({}); }},
        {"firmware_path", [](Preferences& p) { p.set_firmware_path("/x"); }},
        {"firmware_filename", [](Preferences& p) { p.set_firmware_filename("a.kit"); }},
        {"check_for_updates", [](Preferences& p) { p.set_check_for_updates(false); }},
        {"qrvl_username", [](Preferences& p) { p.set_qrvl_username("root"); }},
        {"qrvl_password", [](Preferences& p) { p.set_qrvl_password("pw"); }},
        {"auto_port", [](Preferences& p) { p.set_auto_port(false); }},
        {"http_port", [](Preferences& p) { p.set_http_port(8080); }},
        {"start_ip", [](Preferences& p) { p.set_start_ip("10.0.0.1"); }},
        {"end_ip", [](Preferences& p) { p.set_end_ip("10.0.0.9"); }},
    };
    for (const auto& [name, change] : changes) {
        Preferences c = a;
        EXPECT_EQ(c, a) << name;
        change(c);
        EXPECT_FALSE(c == a) << name;
    }
}

TEST(InterfaceConfig, EqualByIndexOnly) {
    InterfaceConfig a, b;
    // Only the index matches here. The addresses and the description differ, and the two still
    // have to compare equal.
    a.index = b.index = 7;
    a.ip_addresses = {"10.0.0.1"};
    b.ip_addresses = {"10.0.0.2"};
    b.description = "other";
    EXPECT_EQ(a, b);
    b.index = 8;
    EXPECT_FALSE(a == b);
    EXPECT_TRUE(InterfaceConfig().gateway_addresses.has_value());
}

TEST(InterfaceConfig, BroadcastAddresses) {
    const struct {
        std::vector<std::string> ips, subnets;
        std::vector<std::optional<std::string>> expected;
    } cases[] = {
        {{"192.168.1.20"}, {"255.255.255.0"}, {"192.168.1.255"}},
        {{"10.1.2.3"}, {"255.0.0.0"}, {"10.255.255.255"}},
        {{"172.16.5.4"}, {"20"}, {"172.16.15.255"}},
        {{"fe80::1"}, {"64"}, {std::nullopt}},
        {{"192.168.1.20", "10.0.0.1"}, {"255.255.255.0"}, {"192.168.1.255", std::nullopt}},
        {{"192.168.1.300"}, {"255.255.255.0"}, {std::nullopt}},
        {{"192.168.1.1"}, {"255.0.255.0"}, {std::nullopt}},
        {{}, {"255.255.255.0"}, {}},
    };
    for (const auto& c : cases) {
        InterfaceConfig cfg;
        cfg.ip_addresses = c.ips;
        cfg.subnet_addresses = c.subnets;
        cfg.populate_broadcast_addresses();
        EXPECT_EQ(cfg.broadcast_addresses, c.expected) << (c.ips.empty() ? "" : c.ips[0]);
    }
    InterfaceConfig twice;
    twice.ip_addresses = {"192.168.1.20"};
    twice.subnet_addresses = {"255.255.255.0"};
    twice.populate_broadcast_addresses();
    twice.populate_broadcast_addresses();
    // A second call appends to the list instead of replacing it, so one address gives two entries.
    // Code that needs one entry per address must call this once on an empty list.
    EXPECT_EQ(twice.broadcast_addresses.size(), 2u);
}

TEST(LocalDateTime, FormatsAndRoundTrips) {
    const auto t = qv::from_iso("2026-03-04T14:05:09.123456");
    EXPECT_EQ(qv::format_local(t, "%I:%M:%S%p"), "02:05:09PM");
    EXPECT_EQ(qv::to_iso(t), "2026-03-04T14:05:09.123456");
    // A missing fraction reads as zero, and the output has six fractional digits either way.
    EXPECT_EQ(qv::to_iso(qv::from_iso("2026-03-04T00:00:00")), "2026-03-04T00:00:00.000000");
    for (const char* bad : {"", "2026-13-01T00:00:00", "2026-02-30T00:00:00", "2026-01-01 00:00:00",
                            "2026-01-01T00:00:00.", "2026-01-01T00:00:00Z", "x"})
        EXPECT_THROW(qv::from_iso(bad), std::invalid_argument) << bad;
}

TEST(QuorvelUnit, ReadersNeverSeeHalfAValue) {
    // Two long values written in turn from one thread; readers must only ever see one of them.
    QuorvelUnit u;
    const std::string a(4096, 'a'), b(4096, 'b');
    // Set before any reader starts, because the default status is neither `a` nor `b` and would be
    // counted as torn.
    u.set_status(a);
    std::atomic<bool> stop{false};
    std::atomic<int> torn{0};
    std::vector<std::thread> readers;
    for (int r = 0; r < 3; ++r)
        readers.emplace_back([&] {
            while (!stop) {
                const std::string s = u.status();
                if (s != a && s != b) ++torn;
            }
        });
    // Even steps write `b` and odd steps `a`. As the status starts as `a`, each write really
    // changes the value.
    for (int i = 0; i < 20000; ++i) u.set_status(i % 2 ? a : b);
    // Must come before the joins: the readers loop until they see it, so joining first would never
    // return.
    stop = true;
    for (auto& t : readers) t.join();
    EXPECT_EQ(torn.load(), 0);
}

}  // namespace
