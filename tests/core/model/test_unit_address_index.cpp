// The address index behind transfer reports: exact text, every unit of an address
// in list order, rebuilt only when the list's generation changes.
#include "core/model/unit_address_index.h"

#include <gtest/gtest.h>

namespace {

qv::UnitPtr unit(const std::string& ip) { return std::make_shared<qv::QuorvelUnit>(qv::QuorvelUnit::with_ip(ip)); }

TEST(UnitAddressIndex, FindsEveryUnitOfAnAddressByExactText) {
    const qv::UnitList list = {unit("10.0.0.1"), unit("10.0.0.2"), unit("10.0.0.1"), unit("10.0.0.1 "), unit("")};
    qv::UnitAddressIndex index;
    index.update(list, 1);
    const struct {
        std::string address;
        std::vector<std::size_t> rows;
    } cases[] = {
        {"10.0.0.1", {0, 2}},  // two units with one address, in list order
        {"10.0.0.2", {1}},
        {"10.0.0.1 ", {3}},    // no trimming
        {"", {4}},             // a unit added and never given an address
        {"10.0.0.3", {}},
        {"010.0.0.1", {}},     // text, not a parsed address
    };
    for (const auto& c : cases) {
        std::vector<std::size_t> rows;
        for (const auto& u : index.units_at(c.address))
            for (std::size_t r = 0; r < list.size(); ++r)
                if (list[r] == u) rows.push_back(r);
        EXPECT_EQ(rows, c.rows) << "'" << c.address << "'";
    }
}

TEST(UnitAddressIndex, RebuildsOnlyWhenTheGenerationChanges) {
    qv::UnitList list = {unit("10.0.0.1")};
    qv::UnitAddressIndex index;
    index.update(list, 7);
    list[0]->set_ip_address("10.0.0.9");
    index.update(list, 7);
    EXPECT_EQ(index.units_at("10.0.0.1").size(), 1u) << "same generation: the index is kept as built";
    index.update(list, 8);
    EXPECT_TRUE(index.units_at("10.0.0.1").empty());
    ASSERT_EQ(index.units_at("10.0.0.9").size(), 1u);
    EXPECT_EQ(index.units_at("10.0.0.9")[0], list[0]);
    index.update({}, 9);
    EXPECT_TRUE(index.units_at("10.0.0.9").empty());
}

}  // namespace
