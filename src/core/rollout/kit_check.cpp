#include "core/rollout/kit_check.h"

#include "core/base/utf8_path.h"
#include "core/ssh/panel_console.h"

namespace qv {

KitCheck check_kit(const std::string& folder, const std::string& file_name) {
    KitCheck check;
    if (folder.empty() || file_name.empty()) return check;
    check.file = path_from_utf8(folder) / path_from_utf8(file_name);
    std::error_code ec;
    // A name the panels must not be sent is said first, whatever else is wrong.
    if (has_control_character(file_name)) {
        check.problem = KitProblem::unsafe_name;
    } else if (!std::filesystem::is_regular_file(check.file, ec)) {
        check.problem = KitProblem::missing;
    } else if (file_name.size() < 3 || file_name.compare(file_name.size() - 3, 3, "kit") != 0) {
        check.problem = KitProblem::not_a_kit;
    } else {
        check.problem = KitProblem::none;
    }
    return check;
}

}  // namespace qv
