#include "core/base/process_runner.h"

namespace qv {

std::string windows_command_line(const std::vector<std::string>& arguments) {
    std::string line;
    for (const std::string& arg : arguments) {
        if (!line.empty()) line += ' ';
        const bool quote = arg.empty() || arg.find_first_of(" \t") != std::string::npos;
        if (quote) line += '"';
        std::size_t backslashes = 0;
        for (char c : arg) {
            if (c == '\\') {
                ++backslashes;
            } else if (c == '"') {
                // Each backslash before a quote is doubled, then the quote escaped.
                line.append(backslashes + 1, '\\');
                line += '"';
                backslashes = 0;
                continue;
            } else {
                backslashes = 0;
            }
            line += c;
        }
        // Backslashes before the closing quote would escape it: double them.
        if (quote) {
            line.append(backslashes, '\\');
            line += '"';
        }
    }
    return line;
}

}  // namespace qv
