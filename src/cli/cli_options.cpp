/*
 * Turns the command line into a CliOptions record, or throws UsageError with a message for the
 * user at the first fault found. A first pass sorts the arguments into options with their values
 * and bare words; a second checks them against the command and one another and fills the record.
 * The second pass depends on its order: the command comes before the options that belong to it,
 * and the verify flag before its time limit. The help text is written by hand beside this, so a
 * new option needs an entry in one of the two sets, a step in the second pass and a line in the
 * help.
 */
#include "cli/cli_options.h"

#include <map>
#include <set>

namespace qv::cli {

namespace {

// Options that take a value, and the flags that take none.
const std::set<std::string> valued{"--kit",        "--units",      "--range",      "--pc-address", "--port",
                                   "--first-wave", "--wave-size",  "--max-failed", "--retries",
                                   "--verify-minutes", "--report", "--format",     "--settings-folder"};
// An option in neither set is refused as unknown. One in the wrong set either swallows the next
// argument or refuses its own value.
const std::set<std::string> flags{"--verify", "--other-subnets", "--help", "-h", "--version"};

// A whole number of decimal digits within [low, high].
long long number(const std::string& option, const std::string& text, long long low, long long high) {
    const std::string bounds = "a whole number from " + std::to_string(low) + " to " + std::to_string(high);
    // Nine digits at most always fit a long long, so std::stoll cannot throw here. Digits only
    // also turns away signs and spaces: "-1" and "+5" fail, while "007" passes and gives 7.
    if (text.empty() || text.size() > 9 || text.find_first_not_of("0123456789") != std::string::npos)
        throw UsageError(option + " takes " + bounds + ", not \"" + text + "\"");
    const long long v = std::stoll(text);
    // "--port 70000" passes the digit test and ends here, since 70000 is above 65535.
    if (v < low || v > high) throw UsageError(option + " " + text + " is out of range: " + bounds);
    return v;
}

}  // namespace

// Options and command may come in any order: "--kit F update" equals "update --kit F". Files and
// address ranges are kept as text; nothing is opened or parsed as an address here.
CliOptions parse_arguments(const std::vector<std::string>& args) {
    CliOptions o;
    std::map<std::string, std::string> given;
    std::vector<std::string> words;
    for (std::size_t i = 0; i < args.size(); ++i) {
        std::string arg = args[i];
        // Apart from "-h", a single dash does not make an option: "-x" counts as a word and is
        // later reported as an unknown command or an unexpected argument.
        if (arg.rfind("--", 0) != 0 && arg != "-h") {
            words.push_back(arg);
            continue;
        }
        std::string value;
        bool has_value = false;
        // Only the first "=" splits, so "--report=a=b.csv" gives the value "a=b.csv". "--kit="
        // counts as having a value, an empty one, which take() refuses later.
        if (const auto eq = arg.find('='); eq != std::string::npos) {
            value = arg.substr(eq + 1);
            arg = arg.substr(0, eq);
            has_value = true;
        }
        // Tested after the split, so "--password=abc" is caught too, and the message does not
        // repeat what was typed.
        if (arg == "--password" || arg == "--pass" || arg == "--passwd")
            throw UsageError(std::string("the panel password is never taken from the command line: set ") +
                             password_variable + " or save it in the window's Preferences");
        if (flags.count(arg)) {
            if (has_value) throw UsageError(arg + " takes no value");
        } else if (valued.count(arg)) {
            // Only a double dash marks a missing value: "--retries -1" takes "-1", which number()
            // then refuses. A value that itself begins with "--" has to be joined with "=".
            if (!has_value) {
                // "--retries --verify" is a value left out, not a value "--verify".
                if (i + 1 >= args.size() || args[i + 1].rfind("--", 0) == 0) throw UsageError(arg + " needs a value");
                // Moves past the value, or the next turn of the loop would take it for a word.
                value = args[++i];
            }
        } else {
            throw UsageError("unknown option " + arg);
        }
        // Both spellings share one key, so the lookup below needs only "--help", and "-h --help"
        // counts as given twice.
        if (arg == "-h") arg = "--help";
        if (!given.emplace(arg, value).second) throw UsageError(arg + " is given twice");
    }
    // Help and version return before the command is required, so either works alone; help wins
    // when both are given. Faults found in the first pass, such as an unknown option, are still
    // thrown first.
    if (given.count("--help")) {
        o.help = true;
        return o;
    }
    if (given.count("--version")) {
        o.version = true;
        return o;
    }
    if (words.empty()) throw UsageError("no command given: query, update or reboot");
    if (words.size() > 1) throw UsageError("unexpected argument \"" + words[1] + "\" after the command");
    const std::string& command = words.front();
    if (command == "query")
        o.command = Command::query;
    else if (command == "update")
        o.command = Command::update;
    else if (command == "reboot")
        o.command = Command::reboot;
    else
        throw UsageError("unknown command \"" + command + "\": query, update or reboot");

    // Empty when the option was not given; a returned value is never an empty string. Use it for
    // options with a value only: flags are stored with an empty one and would throw, so they are
    // looked up with given.count().
    auto take = [&](const char* name) -> std::optional<std::string> {
        auto it = given.find(name);
        if (it == given.end()) return std::nullopt;
        if (it->second.empty()) throw UsageError(std::string(name) + " needs a value");
        return it->second;
    };

    if (auto kit = take("--kit")) {
        if (o.command != Command::update) throw UsageError("--kit belongs to the update command");
        o.kit = *kit;
    } else if (o.command == Command::update) {
        throw UsageError("update needs --kit FILE");
    }
    if (auto f = take("--units")) o.units_file = *f;
    if (auto r = take("--range")) o.range = *r;
    // Empty text stands for "not given" here, which holds because take() refuses empty values.
    if (!o.units_file.empty() && !o.range.empty()) throw UsageError("--units and --range cannot be given together");
    if (auto a = take("--pc-address")) {
        if (o.command != Command::update) throw UsageError("--pc-address belongs to the update command");
        o.pc_address = *a;
    }
    if (auto p = take("--port")) {
        if (o.command != Command::update) throw UsageError("--port belongs to the update command");
        o.port = number("--port", *p, 0, 65535);
    }
    if (given.count("--other-subnets")) {
        if (o.command != Command::update) throw UsageError("--other-subnets belongs to the update command");
        o.other_subnets = true;
    }
    if (auto f = take("--settings-folder")) o.settings_folder = *f;

    // Waves: a first wave of N, then waves of M; M alone makes every wave M.
    auto first = take("--first-wave");
    // Both sizes are read before either is stored, because the first wave's size can depend on the
    // second option. "--wave-size 20" alone gives 20 and 20; with "--first-wave 5" it gives 5,
    // then 20. "--first-wave" alone leaves wave_size at its initial value.
    auto size = take("--wave-size");
    if (first) o.plan.first_wave = static_cast<std::size_t>(number("--first-wave", *first, 1, 1000000));
    if (size) o.plan.wave_size = static_cast<std::size_t>(number("--wave-size", *size, 1, 1000000));
    if (size && !first) o.plan.first_wave = o.plan.wave_size;
    if (auto m = take("--max-failed")) {
        if (!first && !size) throw UsageError("--max-failed needs waves: give --first-wave or --wave-size");
        o.plan.max_failed_percent = static_cast<unsigned>(number("--max-failed", *m, 0, 100));
    }
    if (auto r = take("--retries")) o.plan.retries = static_cast<unsigned>(number("--retries", *r, 0, 20));
    if (given.count("--verify")) {
        if (o.command != Command::update) throw UsageError("--verify belongs to the update command");
        o.plan.verify = true;
    }
    if (auto t = take("--verify-minutes")) {
        // Relies on the verify flag having been stored just above. As that flag is refused outside
        // update, this option is tied to update as well.
        if (!o.plan.verify) throw UsageError("--verify-minutes needs --verify");
        o.plan.verify_limit = std::chrono::minutes(number("--verify-minutes", *t, 1, 1440));
    }
    if (auto r = take("--report")) o.report_file = *r;
    if (auto f = take("--format")) {
        if (*f == "csv")
            o.format = ReportFormat::csv;
        else if (*f == "json")
            o.format = ReportFormat::json;
        else
            throw UsageError("--format is csv or json, not \"" + *f + "\"");
    }
    return o;
}

// Raw strings, printed with the line breaks and indentation they have here; a closing parenthesis
// directly followed by a double quote would end one early. The text is in two pieces so that the
// variable's name comes from password_variable, the same constant the password error uses. The
// defaults it states, such as 2 retries and 10 minutes, are plain text and do not follow a change
// in the code.
std::string help_text() {
    return std::string(R"(Usage: quorvel-cli COMMAND [OPTIONS]

Runs one rollout over Quorvel panels with the engine of Quorvel Updater, for a
schedule (Windows Task Scheduler, cron) or a script, and writes its report.

Commands:
  query                  read each panel's firmware, host name and MAC address
  update --kit FILE      send the kit FILE (its name ends in "kit") to each panel;
                         the panels download it from this PC's own file server
  reboot                 restart each panel

Units (one of these; the saved list of the window when neither is given):
  --units FILE.csv       the first field of every row is a panel's address (the
                         rules of the window's "Import IP List from CSV")
  --range A-B            every address from A to B, both included
  A run over --units or --range leaves the saved list as it is; a run over the
  saved list keeps its results in it, as the window does.

File server (update only):
  --pc-address ADDRESS   the address of this PC the panels download from; else
                         the saved one, else the only one this PC has. With
                         several and none saved or given, nothing runs (status 2)
                         and the addresses are named.
  --port N               the kit server's port; 0: one the system chooses; else
                         the saved port setting
  --other-subnets        also update the panels outside the subnet of the PC
                         address (they reach it through a router); without it
                         the check before the update holds them back, and they
                         count as failed

Waves, retries, verification:
  --first-wave N         the first wave has N panels ...
  --wave-size M          ... each later one M (M alone: every wave M). The next
                         wave starts only when the last one has ended.
                         Default: all panels in one wave.
  --max-failed PCT       a wave with more than PCT % failed stops the run: later
                         waves are not started. Default: no limit.
  --retries K            a job that failed for a cause that can pass (no answer,
                         out of connections, a time limit, a dropped download) is
                         tried again up to K times, after a growing pause.
                         Default: 2. A wrong password, a changed host key or a
                         refused kit are never tried again.
  --verify               after an update, read the panel's firmware again once it
                         answers; a version in the kit's name is the one expected
  --verify-minutes T     how long a panel may take to answer again (default 10)

Report:
  --report FILE          write the report to FILE (else to standard output)
  --format csv|json      csv (default): the file of the window's "Export
                         Results..."; json: the run and every unit

Settings:
  --settings-folder DIR  the folder of the preferences and the known panel keys;
                         default: the window's own (the application-data folder's
                         "Quorvel Updater"). The login name, the saved password,
                         the known panel keys and the saved choices come from it.
                         Only one program (window or command line) runs on a
                         folder at a time.

The panel password is never given on the command line: it is the one saved in
the window's Preferences, or the value of the environment variable
)") + password_variable +
           R"( when it is set (it is not saved).

Progress goes to standard error: a bar on a terminal, otherwise one line per
change. Ctrl-C stops the run: no further job starts; running jobs end first.

Exit status:
  0   every panel succeeded
  1   some panel failed or was not reached, or the run stopped
  2   bad arguments or set-up (nothing was run and nothing saved), or another
      program runs on the same settings folder

  --help                 this text
  --version              the program's version
)";
}

}  // namespace qv::cli
