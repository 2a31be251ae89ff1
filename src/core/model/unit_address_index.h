// The units of the list by IP address, so that a transfer report finds the rows of
// its client without reading every unit of a long list.
//
// Threading: one thread (the window's) builds and reads it, like the list it mirrors.
#pragma once

#include "core/model/datastore.h"

#include <cstdint>
#include <string>
#include <unordered_map>

namespace qv {

class UnitAddressIndex {
public:
    // Rebuilds the index from `units` when `generation` (the list's change count)
    // differs from the one it was built from.
    void update(const UnitList& units, std::uint64_t generation);
    // The units whose IP address equals `address` (exact text), in list order.
    const UnitList& units_at(const std::string& address) const;

private:
    std::unordered_map<std::string, UnitList> by_address_;
    std::uint64_t generation_ = 0;
    bool built_ = false;
};

}  // namespace qv
