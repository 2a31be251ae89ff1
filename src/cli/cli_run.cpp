#include "cli/cli_run.h"

#include "cli/cli_progress.h"
#include "cli/cli_report.h"
#include "cli/console.h"
#include "core/base/utf8_path.h"
#include "core/engine/engine.h"
#include "core/host/adapter_reader.h"
#include "core/host/interface_monitor.h"
#include "core/model/ip_range.h"
#include "core/rollout/kit_check.h"
#include "core/storage/atomic_file.h"
#include "core/storage/csv_import.h"
#include "core/storage/instance_lock.h"
#include "core/storage/preferences_file.h"
#include "core/storage/results_export.h"

#include <boost/asio/ip/address_v4.hpp>

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <ostream>
#include <set>

namespace qv::cli {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// A set-up that cannot go on: its text is the one line the user sees, status 2.
class SetupError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

std::string trimmed(const std::string& s) {
    const auto b = s.find_first_not_of(" \t");
    if (b == std::string::npos) return std::string();
    return s.substr(b, s.find_last_not_of(" \t") - b + 1);
}

std::string joined(const std::vector<std::string>& items) {
    std::string out;
    for (const auto& i : items) out += (out.empty() ? "" : ", ") + i;
    return out;
}

UnitList units_of(const std::vector<std::string>& addresses) {
    UnitList units;
    for (const auto& a : addresses) units.push_back(std::make_shared<QuorvelUnit>(QuorvelUnit::with_ip(a)));
    return units;
}

UnitList units_from_csv(const std::string& file) {
    const CsvFirstFields read = read_csv_first_fields(path_from_utf8(file));
    if (!read.complete()) throw SetupError("--units " + file + ": " + read.error);
    std::vector<std::string> addresses;
    for (std::size_t i = 0; i < read.fields.size(); ++i) {
        const std::string a = trimmed(read.fields[i]);
        try {
            parse_ipv4(a);
        } catch (const std::invalid_argument& e) {
            throw SetupError("--units " + file + ", row " + std::to_string(i + 1) + ": " + e.what());
        }
        addresses.push_back(a);
    }
    if (addresses.empty()) throw SetupError("--units " + file + " holds no address");
    return units_of(addresses);
}

UnitList units_from_range(const std::string& range) {
    const auto dash = range.find('-');
    if (dash == std::string::npos || range.find('-', dash + 1) != std::string::npos)
        throw SetupError("--range takes FIRST-LAST, such as 192.168.1.10-192.168.1.60, not \"" + range + "\"");
    try {
        return units_of(range_addresses(parse_ip_range(range.substr(0, dash), range.substr(dash + 1))));
    } catch (const std::invalid_argument& e) {
        throw SetupError(std::string("--range ") + range + ": " + e.what());
    } catch (const std::length_error&) {
        throw SetupError("--range " + range + " holds more than " + std::to_string(ip_range_ceiling) + " addresses");
    }
}

bool is_loopback(const std::string& address) {
    boost::system::error_code ec;
    const auto v4 = boost::asio::ip::make_address_v4(address, ec);
    return !ec && v4.is_loopback();
}

// The address the panels download from: the one given, else the saved one while
// the PC has it, else the only one the PC has. Loopback addresses count only on a
// PC without any other (a dry run with simulated panels): no panel reaches them.
struct PcChoice {
    std::string address;
    std::vector<InterfaceConfig> adapters;
};

PcChoice choose_pc_address(const std::string& given, const std::string& saved) {
    PcChoice choice;
    try {
        auto reader = make_platform_adapter_reader();
        reader->begin_thread();
        try {
            choice.adapters = reader->read();
        } catch (...) {
            reader->end_thread();
            throw;
        }
        reader->end_thread();
    } catch (const std::exception& e) {
        throw SetupError(std::string("the PC's network adapters cannot be read: ") + e.what());
    }
    const std::vector<std::string> offered = offered_addresses(choice.adapters);
    const auto offers = [&](const std::string& a) {
        return std::find(offered.begin(), offered.end(), a) != offered.end();
    };
    if (!given.empty()) {
        try {
            parse_ipv4(given);
        } catch (const std::invalid_argument& e) {
            throw SetupError("--pc-address " + given + ": " + e.what());
        }
        if (!offers(given))
            throw SetupError("--pc-address " + given + " is not an address of this PC" +
                             (offered.empty() ? std::string(", which has none") : "; it has " + joined(offered)));
        choice.address = given;
        return choice;
    }
    if (!saved.empty() && offers(saved)) {
        choice.address = saved;
        return choice;
    }
    std::vector<std::string> candidates;
    for (const auto& a : offered)
        if (!is_loopback(a)) candidates.push_back(a);
    if (candidates.empty()) candidates = offered;
    if (candidates.empty()) throw SetupError("this PC has no IPv4 address the panels could download the kit from");
    if (candidates.size() > 1)
        throw SetupError("this PC has several addresses (" + joined(candidates) +
                         ") and none is saved: choose the one the panels reach with --pc-address");
    choice.address = candidates.front();
    return choice;
}

const char* kind_of(Command c) {
    switch (c) {
    case Command::query: return "get_unit_info";
    case Command::update: return "update_firmware";
    case Command::reboot: return "reboot";
    }
    return "get_unit_info";
}

const char* command_word(Command c) {
    switch (c) {
    case Command::query: return "query";
    case Command::update: return "update";
    case Command::reboot: return "reboot";
    }
    return "query";
}

// What the run waits for, heard on the engine's threads.
class Waiter : public EngineListener {
public:
    explicit Waiter(Progress& progress) : progress_(progress) {}

    void unit_changed(const UnitPtr& unit) override { progress_.unit_changed(unit); }
    void log_line(const std::string& text) override { progress_.line(text); }
    void server_status(const TextMap& report) override {
        if (auto it = report.find("error"); it != report.end()) {
            const auto m = report.find("message");
            std::lock_guard lock(mutex_);
            server_error_ = it->second + (m != report.end() ? ": " + m->second : std::string());
        }
        poke();
    }
    void addresses_changed(const std::vector<std::string>&, const std::string&) override { poke(); }
    void firewall_changed(const FlagMap&) override {
        {
            std::lock_guard lock(mutex_);
            firewall_heard_ = true;
        }
        poke();
    }
    void run_changed(const RunStatus&) override { poke(); }

    // Waits until `done` holds, the time passes or an interrupt comes; looks again
    // at each change heard and at least every `step`. `done` runs without the
    // waiter's lock: it asks the engine, whose threads call this listener while they
    // hold the engine's own locks.
    template <class Done>
    bool wait_until(Done done, std::chrono::milliseconds limit, std::chrono::milliseconds step = 200ms) {
        const auto end = std::chrono::steady_clock::now() + limit;
        for (;;) {
            std::uint64_t seen;
            {
                std::lock_guard lock(mutex_);
                seen = changes_;
            }
            if (done()) return true;
            const auto now = std::chrono::steady_clock::now();
            if (now >= end || interrupted()) return false;
            std::unique_lock lock(mutex_);
            cv_.wait_for(lock, std::min<std::chrono::steady_clock::duration>(step, end - now),
                         [&] { return changes_ != seen; });
        }
    }
    std::string server_error() const {
        std::lock_guard lock(mutex_);
        return server_error_;
    }
    bool firewall_heard() const {
        std::lock_guard lock(mutex_);
        return firewall_heard_;
    }

private:
    void poke() {
        {
            std::lock_guard lock(mutex_);
            ++changes_;
        }
        cv_.notify_all();
    }
    Progress& progress_;
    mutable std::mutex mutex_;
    std::condition_variable cv_;
    std::uint64_t changes_ = 0;
    std::string server_error_;
    bool firewall_heard_ = false;
};

const char* result_of(UnitJobState s) {
    switch (s) {
    case UnitJobState::succeeded: return "succeeded";
    case UnitJobState::failed: return "failed";
    case UnitJobState::cancelled: return "cancelled";
    default: return "not run";
    }
}

void write_report(const CliOptions& o, const RunReport& report, std::ostream& out) {
    std::vector<ResultRow> rows;
    for (const auto& u : report.units) rows.push_back(u.row);
    const std::string text = o.format == ReportFormat::json ? report_json(report) : results_csv(rows);
    if (o.report_file.empty()) {
        out.write(text.data(), static_cast<std::streamsize>(text.size()));
        out.flush();
        if (!out) throw std::runtime_error("the report cannot be written to standard output");
        return;
    }
    try {
        replace_file_durably(path_from_utf8(o.report_file), text);
    } catch (const std::exception& e) {
        throw std::runtime_error("the report cannot be written to " + o.report_file + ": " + e.what());
    }
}

}  // namespace

int run_command(const CliOptions& o, std::ostream& out, std::ostream& err) {
    Progress progress(err, stderr_is_terminal());
    const std::string program = "Quorvel Updater";
    const bool update = o.command == Command::update;
    const bool saved_list = o.units_file.empty() && o.range.empty();

    // ---- set-up: everything is checked before the engine takes the folder ----
    const fs::path folder =
        o.settings_folder.empty() ? default_storage_path(program) : path_from_utf8(o.settings_folder);
    const fs::path prefs_file = folder / path_from_utf8(storage_file_name(program));
    Preferences saved;
    std::optional<PcChoice> pc;
    fs::path kit;
    UnitList units;
    std::string password;
    try {
        std::error_code ec;
        if (!o.settings_folder.empty() && !fs::is_directory(folder, ec))
            throw SetupError("--settings-folder " + o.settings_folder + " is not a folder");
        if (fs::exists(prefs_file, ec)) {
            try {
                saved = read_preferences_file(prefs_file);
            } catch (const std::exception& e) {
                // The window keeps such a file aside and starts afresh; a run without
                // anyone watching does not.
                throw SetupError("the preferences file " + utf8_of(prefs_file) + " cannot be read (" + e.what() +
                                 "); start Quorvel Updater once to set it up again");
            }
        }
        if (!o.report_file.empty()) {
            const fs::path parent = fs::absolute(path_from_utf8(o.report_file), ec).parent_path();
            if (!fs::is_directory(parent, ec)) throw SetupError("--report " + o.report_file + ": its folder does not exist");
            if (fs::is_directory(path_from_utf8(o.report_file), ec))
                throw SetupError("--report " + o.report_file + " is a folder");
        }
        if (!o.units_file.empty())
            units = units_from_csv(o.units_file);
        else if (!o.range.empty())
            units = units_from_range(o.range);
        else if (saved.main_list().empty())
            throw SetupError("the saved unit list is empty: give the panels with --units FILE.csv or --range A-B");
        if (update) {
            kit = fs::absolute(path_from_utf8(o.kit), ec);
            const KitCheck check = check_kit(utf8_of(kit.parent_path()), utf8_of(kit.filename()));
            switch (check.problem) {
            case KitProblem::none: break;
            case KitProblem::not_chosen:
            case KitProblem::missing: throw SetupError("--kit " + o.kit + ": no such file");
            case KitProblem::not_a_kit: throw SetupError("--kit " + o.kit + ": a kit's file name ends in \"kit\"");
            case KitProblem::unsafe_name: throw SetupError(std::string("--kit: ") + unsafe_kit_name_line);
            }
            if (!fs::is_regular_file(kit, ec)) throw SetupError("--kit " + o.kit + " is not a file");
            pc = choose_pc_address(o.pc_address, saved.pc_address());
        }
        if (auto env = environment_text(password_variable); env && !env->empty()) password = *env;
    } catch (const SetupError& e) {
        err << program_name << ": " << e.what() << std::endl;
        return 2;
    }

    // ---- the engine over the folder ----
    EngineOptions eo = EngineOptions::installed();
    eo.storage_folder = folder;
    // A run on a schedule does not look for a newer program.
    eo.update_check = false;
    // A run over units of its own leaves the saved list as it is.
    eo.save_preferences = saved_list;
    // The environment's password logs in; no save holds it.
    if (!password.empty()) eo.run_password = password;
    std::optional<Engine> engine;
    try {
        engine.emplace(eo);
    } catch (const AlreadyRunning& e) {
        err << e.what() << std::endl;
        return 2;
    } catch (const std::exception& e) {
        err << program_name << ": cannot start: " << e.what() << std::endl;
        return 2;
    }

    // The run's own choices are the engine's for this run only: the saved ones are
    // put back before the last save.
    Preferences& prefs = engine->preferences();
    const Preferences original = prefs;
    auto put_back = [&] {
        prefs.set_firmware_path(original.firmware_path());
        prefs.set_firmware_filename(original.firmware_filename());
        prefs.set_auto_port(original.auto_port());
        prefs.set_http_port(original.http_port());
        prefs.set_pc_address(original.pc_address());
    };
    if (update) {
        prefs.set_firmware_path(utf8_of(kit.parent_path()));
        prefs.set_firmware_filename(utf8_of(kit.filename()));
        if (o.port) {
            prefs.set_auto_port(*o.port == 0);
            prefs.set_http_port(*o.port);
        }
        // The engine takes the saved choice at its first reading of the adapters.
        prefs.set_pc_address(pc->address);
    }
    if (saved_list)
        units = engine->units();
    else
        engine->replace_units(units);

    Waiter waiter(progress);
    engine->subscribe(waiter);
    watch_interrupts();
    engine->start();

    auto give_up = [&](const std::string& why) {
        engine->stop_saving();
        put_back();
        engine->unsubscribe(waiter);
        engine->shutdown();
        progress.line(std::string(program_name) + ": " + why);
        return 2;
    };

    std::set<const QuorvelUnit*> held;
    if (update) {
        const bool served = waiter.wait_until(
            [&] {
                const auto s = engine->server_state();
                return (s.running && !s.port.empty() && engine->pc_address() == pc->address) ||
                       !waiter.server_error().empty();
            },
            30s);
        const std::string error = waiter.server_error();
        if (!error.empty()) return give_up("the kit server cannot start: " + error);
        if (interrupted()) return give_up("interrupted before the run began");
        if (!served) return give_up("the kit server did not start within 30 seconds");
        // The firewall's first check, where the system has one (netsh).
        waiter.wait_until([&] { return waiter.firewall_heard() || engine->firewall_monitor_finished(); }, 15s);
        const PreflightResult check = engine->preflight(units);
        // The firewall's rules are looked up under the window program's name; they
        // say nothing sure about this program's own server, so they are a warning
        // here: a panel the firewall keeps out fails its download and is reported.
        for (const auto& g : check.groups) {
            if (!g.every_unit) continue;
            if (g.kind != PreflightProblem::firewall_blocks) return give_up(g.text);
            progress.line("Warning: " + g.text);
        }
        for (const auto& g : check.groups) {
            if (g.every_unit) continue;
            const bool anyway = o.other_subnets && g.kind == PreflightProblem::other_subnet;
            progress.line(anyway ? g.text + " (updated anyway: --other-subnets)" : g.text);
            if (anyway) continue;
            for (const auto& u : g.units) {
                held.insert(u.get());
                u->set_status(g.text);
            }
        }
        UnitList go;
        for (const auto& u : units)
            if (!held.count(u.get())) go.push_back(u);
        units = go;
    }

    RolloutPlan plan = o.plan;
    if (!update) plan.verify = false;
    const auto [id, taken] = engine->run(kind_of(o.command), units, plan);
    progress.begin(taken);
    bool stopping = false;
    auto ended = [&] {
        const auto s = engine->run_status(id);
        return (!s || s->ended()) && engine->idle();
    };
    while (!waiter.wait_until(ended, 250ms)) {
        if (auto s = engine->run_status(id)) progress.draw(*s);
        if (interrupted() && !stopping) {
            stopping = true;
            progress.line("Stopping: no further job starts; the jobs under way end first");
            if (update)
                engine->stop_updates();
            else
                engine->cancel(units);
        }
    }

    RunReport report;
    report.command = command_word(o.command);
    if (update) report.kit = utf8_of(kit.filename());
    if (auto s = engine->run_status(id)) report.run = *s;
    report.run_text = run_status_text(report.run);
    const UnitList listed = engine->units();
    const auto rows = engine->result_rows();
    bool all_succeeded = report.run.state == RunState::finished && !stopping;
    for (std::size_t i = 0; i < listed.size() && i < rows.size(); ++i) {
        UnitResult r;
        r.row = rows[i];
        r.result = held.count(listed[i].get()) ? "held" : result_of(engine->tracker().state(listed[i]));
        if (r.result != "succeeded") all_succeeded = false;
        report.units.push_back(std::move(r));
    }
    report.exit_status = all_succeeded ? 0 : 1;
    progress.end(report.run, held.size());

    put_back();
    engine->unsubscribe(waiter);
    engine->shutdown();
    engine.reset();

    try {
        write_report(o, report, out);
    } catch (const std::exception& e) {
        err << program_name << ": " << e.what() << std::endl;
        return 1;
    }
    return report.exit_status;
}

int cli_main(const std::vector<std::string>& args, std::ostream& out, std::ostream& err) {
    CliOptions o;
    try {
        o = parse_arguments(args);
    } catch (const UsageError& e) {
        err << program_name << ": " << e.what() << std::endl;
        return 2;
    }
    if (o.help) {
        out << help_text();
        return 0;
    }
    if (o.version) {
        out << program_name << " " << EngineOptions::installed().version << "\n";
        return 0;
    }
    try {
        return run_command(o, out, err);
    } catch (const std::exception& e) {
        err << program_name << ": " << e.what() << std::endl;
        return 2;
    }
}

}  // namespace qv::cli
