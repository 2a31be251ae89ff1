#include "core/engine/engine.h"
#include "core/engine/engine_runs.h"

#include "core/base/utf8_path.h"
#include "core/fileserver/http_server.h"
#include "core/host/adapter_reader.h"
#include "core/host/firewall_monitor.h"
#include "core/host/interface_monitor.h"
#include "core/model/unit_address_index.h"
#include "core/rollout/kit_identity.h"
#include "core/ssh/panel_console.h"
#include "core/ssh/ssh_client.h"
#include "core/storage/instance_lock.h"
#include "core/storage/preferences_file.h"
#include "core/storage/preferences_writer.h"
#include "core/update/auto_update.h"
#include "quorvel_settings.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cctype>
#include <iostream>
#include <sstream>
#include <unordered_map>
#include <unordered_set>

namespace qv {

namespace fs = std::filesystem;

EngineOptions EngineOptions::installed() {
    EngineOptions o;
    o.update_server_url = settings::update_server_url;
    o.ssh_workers = SSHJobs::pool_size;
    return o;
}

Engine::Engine(EngineOptions options)
    : options_(std::move(options)), address_index_(std::make_unique<UnitAddressIndex>()) {
    storage_folder_ =
        options_.storage_folder.empty() ? default_storage_path(options_.program_name) : options_.storage_folder;
    lock_ = std::make_unique<InstanceLock>(storage_folder_);
    // The preferences and the list; nothing is created on disk here.
    prefs_ = load_preferences();
    if (options_.run_password) {
        stored_password_token_ = prefs_.qrvl_password();
        prefs_.set_qrvl_password(*options_.run_password);
    }
    units_ = prefs_.main_list();
    // Statuses are of a run: a new run starts with none.
    for (const auto& u : units_) u->set_status("");
    ++generation_;

    PreferencesWriter::Options o;
    o.keep_unreadable_file = keep_unreadable_;
    // The record is taken on the writer's own thread: the list is guarded here, and
    // every unit's fields are read whole when it is encoded.
    writer_ = std::make_unique<PreferencesWriter>(
        storage_file(), [](std::function<void()> work) { work(); }, [this] { return record_to_save(); }, o);
}

Engine::~Engine() { shutdown(); }

fs::path Engine::storage_file() const { return storage_folder_ / path_from_utf8(storage_file_name(options_.program_name)); }

fs::path Engine::known_keys_file() const { return storage_folder_ / known_panel_keys_file; }

std::string Engine::firewall_app_name() const {
    std::istringstream words(options_.program_name);
    std::string word, out;
    while (words >> word) {
        std::transform(word.begin(), word.end(), word.begin(), [](unsigned char c) { return std::tolower(c); });
        out += (out.empty() ? "" : "_") + word;
    }
    return out + "_" + options_.version + ".exe";
}

Preferences Engine::load_preferences() {
    const fs::path file = storage_file();
    try {
        return read_preferences_file(file);
    } catch (const std::exception& e) {
        std::cout << "unable to load plk  " << e.what() << std::endl;
        std::error_code ec;
        // A file that is there but cannot be read is kept before a save replaces it.
        keep_unreadable_ = fs::exists(file, ec);
        return Preferences();
    }
}

Preferences Engine::record_to_save() const {
    Preferences record = prefs_;
    if (options_.run_password) record.set_qrvl_password_token(stored_password_token_);
    record.set_main_list(units());
    return record;
}

// ---- listeners ----

void Engine::subscribe(EngineListener& listener) {
    std::unique_lock lock(listeners_mutex_);
    listeners_.push_back(&listener);
}

void Engine::unsubscribe(EngineListener& listener) {
    std::unique_lock lock(listeners_mutex_);  // waits for calls under way
    std::erase(listeners_, &listener);
}


// ---- life ----

void Engine::start() {
    if (started_ || shut_down_) return;
    started_ = true;
    scheduler_ = std::make_unique<Scheduler>();
    // The receivers come before any worker, so that every signal a worker sends
    // finds them ready.
    connect_receivers();

    interface_monitor_ = options_.adapter_reader
                             ? std::make_unique<InterfaceMonitor>(interface_queue_, bus_, options_.adapter_reader)
                             : std::make_unique<InterfaceMonitor>(interface_queue_, bus_);
    interface_monitor_->start();
    interface_queue_.put(Job{std::string("send_update")});

    firewall_monitor_ = options_.firewall_program.empty()
                            ? std::make_unique<FirewallMonitor>(firewall_queue_, bus_, firewall_app_name())
                            : std::make_unique<FirewallMonitor>(firewall_queue_, bus_, firewall_app_name(),
                                                                options_.firewall_program);
    firewall_monitor_->start();

    http_server_ = std::make_unique<MyHTTPServer>(bus_);
    http_server_->start();
    {
        std::error_code ec;
        if (fs::exists(path_from_utf8(prefs_.firmware_path()), ec)) start_server();
    }

    for (int i = 0; i < options_.ssh_workers; ++i) {
        ssh_workers_.push_back(
            std::make_unique<SSHJobs>(ssh_queue_, prefs_, bus_, known_keys_file(), options_.ssh_limits));
        // A job's last status is the engine's to set: it may say a retry is to come.
        ssh_workers_.back()->leave_last_status_to_owner();
        ssh_workers_.back()->start();
    }

    if (options_.update_check && prefs_.check_for_updates()) {
        AutoUpdateOptions o;
        o.ca_file = options_.update_ca_file;
        auto_update_ = std::make_unique<AutoUpdate>(bus_, options_.update_server_url, options_.program_name,
                                                    options_.version, o);
        auto_update_->start();
    }

    schedule_refresh();
}

void Engine::shutdown() {
    if (shut_down_) return;
    shut_down_ = true;
    // The last save of the run; later requests are turned away. An engine that
    // never started has changed nothing worth a write.
    if (started_ && options_.save_preferences && !saving_stopped_) writer_->close(record_to_save());
    try {
        bus_.send(sig::shutdown);
    } catch (const std::exception& e) {
        std::cout << "Error: " << e.what() << std::endl;
    } catch (...) {
        std::cout << "Error: unknown error while sending Shutdown" << std::endl;
    }
    if (scheduler_) scheduler_->stop();
    auto_update_.reset();
    // A running job gives up at its next wait; jobs still waiting are passed over.
    ssh_queue_.close();
    ssh_workers_.clear();
    interface_monitor_.reset();
    firewall_monitor_.reset();
    http_server_.reset();
    // Downloads in progress run to their end before the process does.
    MyHTTPServer::wait_for_transfers();
    kit_identifier_.reset();
    life_.end();
    {
        std::unique_lock lock(listeners_mutex_);
        listeners_.clear();
    }
    writer_.reset();
}

void Engine::schedule_refresh() {
    if (options_.refresh_interval <= std::chrono::milliseconds::zero()) return;
    scheduler_->after(options_.refresh_interval, [this] {
        refresh_host();
        schedule_refresh();
    });
}

void Engine::refresh_host() {
    // A monitor whose thread has ended (no netsh on this system, a failed reading)
    // takes no more jobs: queued ones would only pile up, one per tick, for ever.
    // A check still waiting covers this tick too: a reading slower than the tick
    // (WMI and netsh can take seconds) leaves one check waiting, not a growing heap.
    auto queue_check = [](JobQueue& queue, const std::string& name) {
        queue.put_unless(Job{name}, [&](const Job& waiting) { return job_name(waiting) == name; });
    };
    if (interface_monitor_ && !interface_monitor_->finished()) queue_check(interface_queue_, "check_changes");
    if (firewall_monitor_ && !firewall_monitor_->finished()) queue_check(firewall_queue_, "check_firewall");
    watch_kit();
}

void Engine::watch_kit() {
    const KitCheck kit = kit_check();
    const bool missing = kit.problem == KitProblem::missing;
    {
        std::lock_guard lock(heard_mutex_);
        if (missing == kit_missing_) return;
        kit_missing_ = missing;
    }
    const TextMap report{{"kit", missing ? "missing" : "present"}, {"file", utf8_of(kit.file)}};
    notify([&](EngineListener& l) { l.server_status(report); });
}

bool Engine::interface_monitor_finished() const { return !interface_monitor_ || interface_monitor_->finished(); }
bool Engine::firewall_monitor_finished() const { return !firewall_monitor_ || firewall_monitor_->finished(); }

// ---- receivers ----

void Engine::connect_receivers() {
    bus_.connect(sig::status_update, life_.weak(), {"data"},
                 [this](const Payload& p) { status_update(p.get<UnitPtr>("data")); });
    bus_.connect(sig::job_update, life_.weak(), {"job", "state", "outcome"}, [this](const Payload& p) {
        job_update(p.get<Job>("job"), p.get<std::string>("state"),
                   p.has("outcome") ? std::optional<JobOutcome>(p.get<JobOutcome>("outcome")) : std::nullopt);
    });
    bus_.connect(sig::http_progress, life_.weak(), {"status"}, [this](const Payload& p) {
        const auto& [address, text] = p.get<std::pair<std::string, std::string>>("status");
        transfer_report(address, text);
    });
    bus_.connect(sig::server_status, life_.weak(), {"data"},
                 [this](const Payload& p) { server_report(p.get<TextMap>("data")); });
    bus_.connect(sig::interface_update, life_.weak(), {"interface_list"}, [this](const Payload& p) {
        interface_update(p.get<std::vector<InterfaceConfig>>("interface_list"));
    });
    bus_.connect(sig::firewall_update, life_.weak(), {"data"},
                 [this](const Payload& p) { firewall_update(p.get<FlagMap>("data")); });
    bus_.connect(sig::software_update, life_.weak(), {"message", "url"}, [this](const Payload& p) {
        const std::string message = p.has("message") ? p.get<std::string>("message") : std::string();
        const std::string url = p.get<std::string>("url");
        notify([&](EngineListener& l) { l.update_available(message, url); });
    });
    // A job's start and end change the unit's state (and its row's colour).
    tracker_.set_on_change([this](const UnitPtr& unit) { notify([&](EngineListener& l) { l.unit_changed(unit); }); });
}

void Engine::status_update(const UnitPtr& unit) {
    tracker_.record_status(unit);
    notify([&](EngineListener& l) { l.unit_changed(unit); });
    request_save();
}

void Engine::job_update(const Job& job, const std::string& state, const std::optional<JobOutcome>& outcome) {
    const UnitPtr unit = job_unit(job);
    {
        std::vector<Job> jobs;
        std::lock_guard lock(progress_mutex_);
        tracker_.job_update(job, state);
        if (!unit) return;
        if (state == "started") {
            for (auto& [id, run] : runs_)
                if (job_in_run(job, id))
                    if (Member* m = run->member_of(unit)) m->running = true;
            return;
        }
        const JobOutcome o = outcome.value_or(
            JobOutcome{state == "succeeded" ? JobEnd::succeeded : JobEnd::failed, {}, FailureCause::other});
        std::string last = o.text;
        for (auto& [id, run] : runs_) {
            if (!job_in_run(job, id)) continue;
            if (Member* m = run->member_of(unit)) last = member_ended(*run, *m, job, o, jobs);
            break;
        }
        // The last status comes with the end, under the same lock as the transfer
        // reports: none of them can stand over it.
        if (!last.empty()) publish_status(unit, last);
        put_jobs(std::move(jobs));
    }
}

void Engine::publish_status(const UnitPtr& unit, const std::string& text) {
    unit->set_status(text);
    bus_.send(sig::status_update, Payload{{"data", unit}});
}

void Engine::transfer_report(const std::string& address, const std::string& text) {
    UnitList changed;
    {
        std::lock_guard lock(progress_mutex_);
        {
            std::lock_guard units_lock(units_mutex_);
            address_index_->update(units_, generation_);
        }
        for (const auto& unit : address_index_->units_at(address)) {
            // The report may come after the SSH worker ended the job (a panel that
            // dropped the connection part way): its "Success" or failure stands. A
            // stale percentage would leave the row looking like a transfer running.
            if (tracker_.job_ended(unit)) continue;
            unit->set_status(text);
            tracker_.record_status(unit);
            changed.push_back(unit);
        }
    }
    for (const auto& unit : changed) notify([&](EngineListener& l) { l.unit_changed(unit); });
    if (!changed.empty()) request_save();
}

void Engine::server_report(const TextMap& report) {
    {
        std::lock_guard lock(heard_mutex_);
        if (auto it = report.find("server"); it != report.end()) {
            if (it->second == "started") server_.running = true;
            if (it->second == "stopped") server_.running = false;
        }
        if (auto it = report.find("port"); it != report.end()) server_.port = it->second;
    }
    notify([&](EngineListener& l) { l.server_status(report); });
    // An error answer may be the first sign that the kit is gone.
    if (report.count("code")) watch_kit();
}

void Engine::interface_update(const std::vector<InterfaceConfig>& adapters) {
    std::vector<std::string> offered = qv::offered_addresses(adapters);
    const auto offers = [&](const std::string& a) {
        return !a.empty() && std::find(offered.begin(), offered.end(), a) != offered.end();
    };
    std::string chosen, replaced;
    {
        std::lock_guard lock(heard_mutex_);
        adapters_ = adapters;
        offered_ = offered;
        // The address chosen stays while the PC has it; at the start, the one chosen
        // last time, if the PC still has it; otherwise the first offered, and the
        // log says which one went.
        const std::string saved = prefs_.pc_address();
        if (!offers(pc_address_)) {
            replaced = pc_address_;
            if (pc_address_.empty() && offers(saved))
                pc_address_ = saved;
            else
                pc_address_ = offered.empty() ? std::string() : offered.front();
        }
        chosen = pc_address_;
    }
    notify([&](EngineListener& l) { l.addresses_changed(offered, chosen); });
    if (!replaced.empty()) {
        const std::string line = "The PC address " + replaced + " is gone from this computer; " +
                                 (chosen.empty() ? std::string("no other address is left to choose")
                                                 : "the panels are now given " + chosen);
        notify([&](EngineListener& l) { l.log_line(line); });
    }
}

void Engine::firewall_update(const FlagMap& flags) {
    {
        std::lock_guard lock(heard_mutex_);
        if (!firewall_) firewall_.emplace();
        for (const auto& [key, value] : flags) (*firewall_)[key] = value;
    }
    notify([&](EngineListener& l) { l.firewall_changed(flags); });
}

// ---- the unit list ----

UnitList Engine::units() const {
    std::lock_guard lock(units_mutex_);
    return units_;
}

std::size_t Engine::unit_count() const {
    std::lock_guard lock(units_mutex_);
    return units_.size();
}

void Engine::add_units(const UnitList& units) {
    std::lock_guard lock(units_mutex_);
    units_.insert(units_.end(), units.begin(), units.end());
    ++generation_;
}

void Engine::remove_units(const UnitList& units) {
    std::unordered_set<const QuorvelUnit*> gone;
    for (const auto& u : units) gone.insert(u.get());
    std::lock_guard lock(units_mutex_);
    std::erase_if(units_, [&](const UnitPtr& u) { return gone.count(u.get()) != 0; });
    ++generation_;
}

void Engine::replace_units(UnitList units) {
    std::lock_guard lock(units_mutex_);
    units_ = std::move(units);
    ++generation_;
}

void Engine::reorder_units(UnitList units) { replace_units(std::move(units)); }

void Engine::address_edited() {
    std::lock_guard lock(units_mutex_);
    ++generation_;
}

// ---- saves ----

void Engine::save() {
    if (options_.save_preferences && !saving_stopped_) writer_->save_now(record_to_save());
}

void Engine::request_save() {
    if (writer_ && options_.save_preferences && !saving_stopped_) writer_->request_save();
}

void Engine::stop_saving() { saving_stopped_ = true; }

bool Engine::saves_settled() const { return !writer_ || writer_->idle(); }

// ---- kit and file server ----

KitCheck Engine::kit_check() const { return check_kit(prefs_.firmware_path(), prefs_.firmware_filename()); }

void Engine::choose_kit(const fs::path& kit) {
    prefs_.set_firmware_path(utf8_of(kit.parent_path()));
    prefs_.set_firmware_filename(utf8_of(kit.filename()));
    save();
    start_server();
    if (!kit_identifier_) kit_identifier_ = std::make_unique<KitIdentifier>();
    kit_identifier_->identify(kit, [this](const std::string& line) {
        notify([&](EngineListener& l) { l.log_line(line); });
    });
}

void Engine::start_server() {
    watch_kit();
    const KitCheck kit = kit_check();
    if (!kit.ok()) {
        stop_server();
        if (kit.problem == KitProblem::unsafe_name) notify([&](EngineListener& l) { l.log_line(unsafe_kit_name_line); });
        return;
    }
    notify([&](EngineListener& l) { l.log_cleared(); });
    const long long port = prefs_.auto_port() ? 0 : prefs_.http_port();
    bus_.send(sig::server_control,
              {{"data", nlohmann::json{{"server", "start"}, {"port", port}, {"directory", prefs_.firmware_path()}}}});
}

void Engine::stop_server() { bus_.send(sig::server_control, {{"data", nlohmann::json{{"server", "stop"}}}}); }

ServerState Engine::server_state() const {
    std::lock_guard lock(heard_mutex_);
    return server_;
}

// ---- PC address ----

std::vector<std::string> Engine::offered_addresses() const {
    std::lock_guard lock(heard_mutex_);
    return offered_;
}

std::string Engine::pc_address() const {
    std::lock_guard lock(heard_mutex_);
    return pc_address_;
}

void Engine::choose_pc_address(const std::string& address) {
    {
        std::lock_guard lock(heard_mutex_);
        pc_address_ = address;
    }
    prefs_.set_pc_address(address);
    request_save();
}

std::string Engine::firmware_url() const {
    std::string address, port;
    {
        std::lock_guard lock(heard_mutex_);
        address = pc_address_;
        port = server_.port;
    }
    return qv::firmware_url(address, port, prefs_.firmware_filename());
}

// ---- jobs ----

std::size_t Engine::queue_jobs(std::vector<Job> jobs) { return tracker_.queue_all(ssh_queue_, std::move(jobs)); }

RolloutPlan Engine::one_wave_plan() const {
    RolloutPlan p = plan();
    p.first_wave = p.wave_size = 0;
    p.max_failed_percent.reset();
    p.verify = false;
    return p;
}

std::size_t Engine::query(const UnitList& units) { return run("get_unit_info", units, one_wave_plan()).second; }

std::size_t Engine::reboot(const UnitList& units) { return run("reboot", units, one_wave_plan()).second; }

PreflightInput Engine::preflight_input() const {
    PreflightInput in;
    // A kit that is there and named as one (a name the panels must not be sent is
    // turned away before the check).
    const KitCheck kit = kit_check();
    in.kit_chosen = kit.ok();
    if (kit.problem == KitProblem::missing) in.kit_missing = utf8_of(kit.file);
    std::lock_guard lock(heard_mutex_);
    in.pc_address = pc_address_;
    in.kit_served = server_.running;
    in.adapters = adapters_;
    in.firewall = firewall_;
    return in;
}

PreflightResult Engine::preflight(const UnitList& units) const { return preflight_check(units, preflight_input()); }

PreflightResult Engine::update(const UnitList& units) {
    if (units.empty()) return {};
    // The name alone decides, whether or not the file is there: "Queue Anyway" on a
    // missing kit would otherwise send it to the panels.
    if (has_control_character(prefs_.firmware_filename())) {
        notify([&](EngineListener& l) { l.log_line(unsafe_kit_name_line); });
        return {};
    }
    PreflightResult check = preflight(units);
    queue_updates(check.ready);
    return check;
}

std::size_t Engine::queue_updates(const UnitList& units) {
    if (units.empty()) return 0;
    // A kit gone from disk would only be answered 404 to every panel.
    if (kit_check().problem == KitProblem::missing) return 0;
    return run("update_firmware", units, plan()).second;
}

UnitList Engine::failed_units() const {
    UnitList out;
    for (const auto& u : units())
        if (tracker_.state(u) == UnitJobState::failed) out.push_back(u);
    return out;
}

PreflightResult Engine::retry_failed() {
    UnitList updates;
    std::vector<Job> others;
    for (const auto& unit : units()) {
        const auto job = tracker_.failed_job(unit);
        if (!job) continue;
        const std::string kind = job_name(*job);
        // A failed verification repeats the update it verified.
        if (kind == "update_firmware" || kind == "verify_firmware")
            updates.push_back(unit);  // with the URL as it would be built now: the port may have changed
        else
            others.push_back(Job{kind, unit});
    }
    UnitList queries, reboots;
    for (const Job& job : others) (job_name(job) == "reboot" ? reboots : queries).push_back(job_unit(job));
    query(queries);
    reboot(reboots);
    return update(updates);
}

UnitList Engine::cancel(const UnitList& units) {
    UnitList cancelled;
    {
        std::vector<Job> jobs;
        std::lock_guard lock(progress_mutex_);
        cancelled = cancel_members(units, jobs);
        for (const auto& unit : cancelled) publish_status(unit, "Cancelled");
        put_jobs(std::move(jobs));
    }
    return cancelled;
}

void Engine::forget_panel_keys(const UnitList& units) {
    const fs::path known_keys = known_keys_file();
    for (const auto& unit : units) {
        try {
            forget_panel_key(known_keys, unit->ip_address());
        } catch (const std::exception& e) {
            std::cout << "Error forgetting panel key " << e.what() << std::endl;
        }
    }
}

RolloutCounts Engine::counts() const { return tracker_.counts(units()); }

std::size_t Engine::jobs_pending() const { return tracker_.counts({}).jobs_pending; }

// ---- results ----

std::vector<ResultRow> Engine::result_rows() const {
    std::vector<ResultRow> rows;
    for (const auto& u : units())
        rows.push_back({u->ip_address(), u->hostname(), u->mac_address(), u->firmware(), u->status(),
                        tracker_.last_change(u).value_or(u->last_update())});
    return rows;
}

void Engine::export_results(const fs::path& file) {
    const auto rows = result_rows();
    write_results(file, rows);
    const std::string line =
        "Results of " + std::to_string(rows.size()) + " units exported to " + utf8_of(file);
    notify([&](EngineListener& l) { l.log_line(line); });
}

}  // namespace qv
