// What quorvel-cli needs of the console and the process, one source per platform:
// the arguments and the environment as UTF-8, whether standard error is a terminal,
// standard output for bytes as they are, and Ctrl-C (or a stop request of the
// system) turned into a flag the run looks at.
//
// Threading: prepare_console() and watch_interrupts() on the main thread before
// anything else; interrupted() from any thread.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace qv::cli {

// The arguments after the program's name, as UTF-8.
std::vector<std::string> utf8_arguments(int argc, char** argv);
// The variable's value as UTF-8; none when it is not set.
std::optional<std::string> environment_text(const char* name);
bool stderr_is_terminal();
// Standard output writes the report's bytes unchanged (no CR added before LF), and
// UTF-8 text shows as such on a console.
void prepare_console();
// From now on an interrupt sets interrupted() instead of ending the process.
void watch_interrupts();
bool interrupted();

}  // namespace qv::cli
