#include "cli/cli_report.h"

#include <nlohmann/json.hpp>

namespace qv::cli {

namespace {
const char* state_name(RunState s) {
    switch (s) {
    case RunState::running: return "running";
    case RunState::paused: return "paused";
    case RunState::stopped: return "stopped";
    case RunState::finished: return "finished";
    }
    return "finished";
}
}  // namespace

std::string report_json(const RunReport& report) {
    nlohmann::json units = nlohmann::json::array();
    for (const auto& u : report.units) {
        units.push_back({{"ip_address", u.row.ip_address},
                         {"hostname", u.row.hostname},
                         {"mac_address", u.row.mac_address},
                         {"firmware", u.row.firmware},
                         {"status", u.row.status},
                         {"result", u.result},
                         {"last_change", format_local(u.row.last_change, "%Y-%m-%dT%H:%M:%S")}});
    }
    const RunStatus& r = report.run;
    nlohmann::json doc{{"command", report.command},
                       {"run",
                        {{"state", state_name(r.state)},
                         {"text", report.run_text},
                         {"waves", r.waves},
                         {"last_wave", r.wave},
                         {"units", r.units},
                         {"succeeded", r.succeeded},
                         {"failed", r.failed},
                         {"cancelled", r.cancelled},
                         {"not_started", r.not_started},
                         {"retries", r.retries}}},
                       {"units", units},
                       {"exit_status", report.exit_status}};
    if (!report.kit.empty()) doc["kit"] = report.kit;
    // Text from a panel may hold bytes that are not UTF-8: they are replaced, so the
    // report is always written.
    return doc.dump(2, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
}

}  // namespace qv::cli
