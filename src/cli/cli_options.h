// The command line of quorvel-cli: what a run is asked to do, read from the
// arguments alone (no file is opened here, nothing is written). Every argument that
// cannot be taken becomes one line for the user and status 2.
//
// Threading: pure functions; any thread.
#pragma once

#include "core/model/rollout_plan.h"

#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace qv::cli {

// A bad argument: its text is the one line the user sees.
class UsageError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

enum class Command { query, update, reboot };
enum class ReportFormat { csv, json };

struct CliOptions {
    bool help = false;
    bool version = false;
    Command command = Command::query;
    std::string kit;          // update: the kit file, as given (UTF-8)
    std::string units_file;   // --units: a CSV file whose first fields are the addresses
    std::string range;        // --range: "A-B"
    std::string pc_address;   // --pc-address
    std::optional<long long> port;  // --port: the kit server's port, 0: the system chooses
    bool other_subnets = false;     // --other-subnets: update panels outside the PC address's subnet too
    std::string settings_folder;    // --settings-folder: else the application-data folder's
    RolloutPlan plan;               // waves, limit, retries, verification
    std::string report_file;        // --report: else stdout
    ReportFormat format = ReportFormat::csv;
};

// The words after the program's name. Throws UsageError.
CliOptions parse_arguments(const std::vector<std::string>& args);

// What --help prints.
std::string help_text();

inline constexpr const char* program_name = "quorvel-cli";
// The panel password of a run, when set; else the saved one.
inline constexpr const char* password_variable = "QUORVEL_PANEL_PASSWORD";

}  // namespace qv::cli
