// The rollout report: the unit list written as a CSV file that a customer's
// spreadsheet opens and that "Import IP List from CSV" reads back as a unit list.
//
// One row per unit, in list order, no header row (the import takes every row's
// first field as an address): IP, host name, MAC, firmware, status, and the time of
// the last change as local ISO 8601 date and time to the second. UTF-8 with a
// byte-order mark, so that spreadsheets on Windows do not read it in the system's
// code page; rows end in CR LF; fields holding a comma, a quote or a line end are
// quoted. A field that a spreadsheet would take for a formula (one that begins with
// "=", "+", "-", "@", a tab or a carriage return) is written with a leading "'", so
// that text from a panel never runs as a formula on the customer's PC.
//
// Threading: no shared state; any thread.
#pragma once

#include "core/model/datastore.h"

#include <filesystem>
#include <string>
#include <vector>

namespace qv {

struct ResultRow {
    std::string ip_address, hostname, mac_address, firmware, status;
    LocalDateTime last_change;
};

// The file's whole content, byte-order mark first.
std::string results_csv(const std::vector<ResultRow>& rows);

// Writes the report in one step: a crash or a full disk leaves either the old file
// or the whole new one. The file gets the process's default permissions (the
// umask), as the user's other files do. Throws std::runtime_error naming the file
// on failure.
void write_results(const std::filesystem::path& file, const std::vector<ResultRow>& rows);

}  // namespace qv
