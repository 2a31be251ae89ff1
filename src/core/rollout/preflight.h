// The check that runs before an update is queued: is a kit chosen and served, is the
// chosen PC address on the same subnet as each panel (by its adapter's mask), and,
// where the firewall state is known, does the firewall let the file server through.
// Units without a problem can be queued at once; the others are grouped by problem,
// so that one line stands for hundreds of units that share it.
//
// Threading: pure functions without shared state; any thread.
#pragma once

#include "core/model/datastore.h"
#include "core/base/signal_bus.h"

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

namespace qv {

// What the check looks at, gathered by the window when the command runs.
struct PreflightInput {
    bool kit_chosen = false;  // a kit file that exists and whose name ends in "kit"
    // The kit file chosen but gone from disk (moved or deleted), as a path in UTF-8;
    // "" when it is there or none is chosen.
    std::string kit_missing;
    bool kit_served = false;  // the file server reports that it runs
    std::string pc_address;   // the chosen PC address; empty when none is chosen
    std::vector<InterfaceConfig> adapters;  // the PC's adapters as last reported
    std::optional<FlagMap> firewall;        // {"domain","private","public"}, once known
};

enum class PreflightProblem {
    no_kit,
    kit_missing,
    not_served,
    no_pc_address,
    firewall_blocks,
    no_unit_address,
    other_subnet
};

struct PreflightGroup {
    PreflightProblem kind;
    std::string text;  // what is wrong, for the user
    UnitList units;    // the units it holds back, in the order given
    bool every_unit = false;  // a problem of the PC, not of particular panels
    bool blocking = false;    // no update can work: they are not to be queued anyway
};

struct PreflightResult {
    UnitList ready;  // no problem: queue at once
    UnitList held;   // at least one problem, in the order given
    std::vector<PreflightGroup> groups;

    // Whether the held units may still be queued at the user's word: not when a
    // problem leaves the panels nothing to fetch (the kit is gone from disk).
    bool can_queue_anyway() const;
};

PreflightResult preflight_check(const UnitList& units, const PreflightInput& input);

// The text of the box that lists the problems: one paragraph per group, naming at
// most `listed` addresses of each; it asks whether to queue them anyway only when
// they may be.
std::string preflight_message(const PreflightResult& result, std::size_t units_asked, std::size_t listed = 8);

}  // namespace qv
