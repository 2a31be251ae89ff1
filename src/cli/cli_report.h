// The report of a command-line run: the CSV of the window's "Export Results..."
// (results_export.h), or JSON with the run and every unit.
//
// Threading: pure functions; any thread.
#pragma once

#include "core/engine/engine.h"
#include "core/storage/results_export.h"

#include <string>
#include <vector>

namespace qv::cli {

struct UnitResult {
    ResultRow row;
    // "succeeded", "failed", "cancelled" (a wave not started, a stopped run),
    // "held" (the check before the update held it back) or "not run".
    std::string result;
};

struct RunReport {
    std::string command;  // "query", "update", "reboot"
    std::string kit;      // the kit's file name, for an update
    RunStatus run;
    std::string run_text;  // run_status_text(), or what ended the run
    std::vector<UnitResult> units;
    int exit_status = 0;
};

std::string report_json(const RunReport& report);

}  // namespace qv::cli
