// One run of quorvel-cli: the set-up checked before anything starts (units, kit, PC
// address, preferences file), the engine made over the settings folder, the run
// with its progress on standard error, and the report. Returns the exit status: 0
// every unit succeeded, 1 some failed or the run stopped, 2 bad arguments or
// set-up (then nothing ran and nothing was saved).
//
// Threading: called once, on the main thread; the engine's listeners it installs
// write standard error under one lock.
#pragma once

#include "cli/cli_options.h"

#include <iosfwd>

namespace qv::cli {

int run_command(const CliOptions& options, std::ostream& out, std::ostream& err);

// The whole program: arguments already as UTF-8.
int cli_main(const std::vector<std::string>& args, std::ostream& out, std::ostream& err);

}  // namespace qv::cli
