// The progress of a command-line run on standard error: on a terminal one bar,
// drawn again in place, with the log's lines above it; otherwise (a file, a pipe, a
// scheduler's log) one line per change of a unit's status and each line of the log.
// A download's percentages are shown in steps of 25 % in lines, so that ten
// thousand panels make a log that can be read.
//
// Threading: unit_changed() and line() come on the engine's threads, begin(),
// draw() and end() on the main thread; one lock orders every write.
#pragma once

#include "core/engine/engine.h"

#include <mutex>
#include <ostream>
#include <string>
#include <unordered_map>

namespace qv::cli {

class Progress {
public:
    Progress(std::ostream& err, bool terminal) : err_(err), terminal_(terminal) {}

    void begin(std::size_t units);
    void unit_changed(const UnitPtr& unit);
    void line(const std::string& text);
    void draw(const RunStatus& status);
    // The closing line: how many succeeded, failed, were held back, and why it stopped.
    void end(const RunStatus& status, std::size_t held);

private:
    void clear_bar();
    std::ostream& err_;
    const bool terminal_;
    std::mutex mutex_;
    std::size_t units_ = 0;
    bool bar_shown_ = false;
    std::unordered_map<const QuorvelUnit*, std::string> last_;
};

}  // namespace qv::cli
