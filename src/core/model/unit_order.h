// Orders of the unit list by one of its columns: addresses by their numeric value
// (10.0.0.9 before 10.0.0.10), times chronologically, other texts alphabetically
// without regard to case.
//
// Threading: pure functions; the units' fields are read through their own locks.
#pragma once

#include "core/model/datastore.h"

#include <functional>

namespace qv {

enum class UnitField { last_update, mac_address, ip_address, firmware, status, hostname };

// Sorts `units` by `field`, ascending or descending. Stable: units that compare
// equal keep their order. IPv4 addresses come before any other text in the
// address column (names, typing mistakes, empty cells), which follow in text order.
void sort_units(UnitList& units, UnitField field, bool ascending);

// How a unit's last job stands, for the order of the Status column: jobs under way
// first, then failures, then successes, then everything else (no job, cancelled).
enum class StatusGroup { running, failed, succeeded, other };

// Sorts by the group `group_of` gives each unit, then by status text as
// sort_units() does; descending reverses both. Stable.
void sort_units_by_status(UnitList& units, bool ascending, const std::function<StatusGroup(const UnitPtr&)>& group_of);

}  // namespace qv
