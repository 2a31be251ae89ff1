// Entry of quorvel-cli, the command line of Quorvel Updater: one rollout over the
// engine of the window, for a schedule or a script. See cli_run.h and --help.
#include "cli/cli_run.h"
#include "cli/console.h"

#include <iostream>

int main(int argc, char** argv) {
    qv::cli::prepare_console();
    return qv::cli::cli_main(qv::cli::utf8_arguments(argc, argv), std::cout, std::cerr);
}
