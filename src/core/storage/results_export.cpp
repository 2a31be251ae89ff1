#include "core/storage/results_export.h"

#include "core/storage/atomic_file.h"

namespace qv {

namespace {

std::string csv_field(std::string text) {
    // The apostrophe goes in before the test for quoting, so it ends up inside the quotes: =A,"B"
    // becomes "'=A,""B""".
    if (!text.empty() && std::string_view("=+-@\t\r").find(text.front()) != std::string_view::npos)
        text.insert(text.begin(), '\'');
    if (text.find_first_of(",\"\r\n") == std::string::npos) return text;
    std::string quoted = "\"";
    for (char c : text) {
        if (c == '"') quoted += '"';
        quoted += c;
    }
    return quoted + '"';
}

}  // namespace

std::string results_csv(const std::vector<ResultRow>& rows) {
    std::string out = "\xEF\xBB\xBF";
    for (const auto& r : rows) {
        out += csv_field(r.ip_address) + ',' + csv_field(r.hostname) + ',' + csv_field(r.mac_address) + ',' +
               csv_field(r.firmware) + ',' + csv_field(r.status) + ',' +
               format_local(r.last_change, "%Y-%m-%dT%H:%M:%S") + "\r\n";
    }
    return out;
}

void write_results(const std::filesystem::path& file, const std::vector<ResultRow>& rows) {
    // A report is the user's to share: readable as the user's other files are.
    replace_file_durably(file, results_csv(rows), FileAccess::usual);
}

}  // namespace qv
