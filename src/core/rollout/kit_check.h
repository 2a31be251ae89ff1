// Whether the preferences name a kit that can be served and sent to the panels: a
// file chosen, present, whose name ends in "kit" and holds no control character
// (a line feed in the name would end the panel's "webu" command early and type the
// rest as further console commands). One check for the file server's start, the
// check before an update and every other place that asks.
//
// Threading: pure function over the file system; any thread.
#pragma once

#include <filesystem>
#include <string>

namespace qv {

enum class KitProblem { none, not_chosen, missing, not_a_kit, unsafe_name };

struct KitCheck {
    KitProblem problem = KitProblem::not_chosen;
    std::filesystem::path file;  // the kit's path, when one is chosen

    bool ok() const { return problem == KitProblem::none; }
};

// `folder` and `file_name` as the preferences keep them (UTF-8).
KitCheck check_kit(const std::string& folder, const std::string& file_name);

// The log line for a kit whose name holds a control character.
inline constexpr const char* unsafe_kit_name_line =
    "The firmware file name contains a control character (such as a line feed); it is not served and not sent to "
    "the panels. Rename the file and pick it again.";

}  // namespace qv
