/*
 * Groups units by address text, rebuilding only when the change count moves.
 */
#include "core/model/unit_address_index.h"

namespace qv {

void UnitAddressIndex::update(const UnitList& units, std::uint64_t generation) {
    // generation_ starts at 0, so built_ lets a first update at 0 through.
    if (built_ && generation == generation_) return;
    by_address_.clear();
    by_address_.reserve(units.size());
    for (const auto& u : units) by_address_[u->ip_address()].push_back(u);
    generation_ = generation;
    built_ = true;
}

const UnitList& UnitAddressIndex::units_at(const std::string& address) const {
    // Returned by reference, so it must outlive the call.
    static const UnitList none;
    const auto it = by_address_.find(address);
    return it == by_address_.end() ? none : it->second;
}

}  // namespace qv
