#include "core/ssh/ssh_jobs.h"

#include "core/ssh/download_watch.h"
#include "core/ssh/panel_connection.h"
#include "core/ssh/panel_console.h"
#include "core/ssh/ssh_client.h"

#include <algorithm>
#include <condition_variable>
#include <exception>
#include <iostream>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <utility>
#include <vector>

namespace qv {

namespace {

using namespace std::chrono;
using Clock = steady_clock;

std::string seconds_text(milliseconds d) {
    std::ostringstream out;
    out << duration<double>(d).count();
    return out.str();
}

}  // namespace

// Connections that reboots leave open: released when the panel closes them, or
// once their time is up, on a thread of their own so the worker goes on.
struct SSHJobs::Reaper {
    std::mutex mutex;
    std::condition_variable wake;
    bool stopping = false;
    std::vector<std::pair<std::unique_ptr<SSHClient>, Clock::time_point>> held;
    std::thread thread;

    void hold(std::unique_ptr<SSHClient> client, Clock::time_point release_at) {
        std::lock_guard lock(mutex);
        if (stopping) return;  // released at once
        held.emplace_back(std::move(client), release_at);
        if (!thread.joinable()) thread = std::thread([this] { loop(); });
        wake.notify_one();
    }

    void loop() {
        std::unique_lock lock(mutex);
        while (!stopping) {
            if (held.empty()) {
                wake.wait(lock, [&] { return stopping || !held.empty(); });
                continue;
            }
            std::vector<std::unique_ptr<SSHClient>> released;
            const auto now = Clock::now();
            for (auto it = held.begin(); it != held.end();) {
                if (now >= it->second || it->first->closed_by_panel()) {
                    released.push_back(std::move(it->first));
                    it = held.erase(it);
                } else {
                    ++it;
                }
            }
            lock.unlock();
            released.clear();
            lock.lock();
            wake.wait_for(lock, milliseconds(200), [&] { return stopping; });
        }
    }

    void stop() {
        {
            std::lock_guard lock(mutex);
            stopping = true;
        }
        wake.notify_all();
        if (thread.joinable()) thread.join();
        held.clear();
    }
};

SSHJobs::SSHJobs(JobQueue& queue, Preferences& prefs, SignalBus& bus, std::filesystem::path known_hosts_file,
                 SSHJobLimits limits)
    : queue(queue),
      prefs(prefs),
      bus_(bus),
      known_hosts_file_(std::move(known_hosts_file)),
      limits_(limits),
      reaper_(std::make_unique<Reaper>()) {}

SSHJobs::~SSHJobs() { stop(); }

void SSHJobs::start() {
    if (!thread_.joinable()) thread_ = std::thread([this] { run(); });
}

void SSHJobs::stop() {
    stopping_ = true;
    reaper_->stop();
    if (thread_.joinable()) thread_.join();
}

void SSHJobs::run() {
    // After stop() the jobs still in the closed queue are passed over untouched.
    const OperationTable operations{
        {"get_unit_info", [this](const Job& j) { run_job(j, &SSHJobs::get_unit_info); }},
        {"update_firmware", [this](const Job& j) { run_job(j, &SSHJobs::update_firmware); }},
        {"reboot", [this](const Job& j) { run_job(j, &SSHJobs::reboot); }},
        {"verify_firmware", [this](const Job& j) { run_job(j, &SSHJobs::verify_firmware); }},
    };
    run_consumer(queue, operations, "SSHJobs");
}

void SSHJobs::run_job(const Job& job, void (SSHJobs::*operation)(const Job&)) {
    if (stopping_) return;
    outcome_.reset();
    bus_.send(sig::job_update, Payload{{"job", job}, {"state", std::string("started")}});
    // An error escaping the operation ends this worker (the consumer loop writes
    // it); the job is over all the same, and it did not succeed.
    std::exception_ptr escaped;
    try {
        (this->*operation)(job);
    } catch (...) {
        escaped = std::current_exception();
    }
    JobOutcome outcome;
    if (outcome_ && !escaped) outcome = std::move(*outcome_);
    bus_.send(sig::job_update,
              Payload{{"job", job}, {"state", std::string(job_end_state(outcome.end))}, {"outcome", outcome}});
    if (!outcome.text.empty() && !owner_sets_last_status_) set_status(job_arg<UnitPtr>(job, 1), outcome.text);
    if (escaped) std::rethrow_exception(escaped);
}

void SSHJobs::job_succeeded() { outcome_ = JobOutcome{JobEnd::succeeded, "Success", FailureCause::none}; }

void SSHJobs::job_failed(std::string text, FailureCause cause) {
    outcome_ = JobOutcome{JobEnd::failed, std::move(text), cause};
}

void SSHJobs::set_status(const UnitPtr& unit, const std::string& status) {
    unit->set_status(status);
    bus_.send(sig::status_update, Payload{{"data", unit}});
}

std::unique_ptr<SSHClient> SSHJobs::connect_socket(const UnitPtr& unit, std::string* peer_address) {
    const native_socket fd =
        connect_to_panel(unit->ip_address(), limits_.port, limits_.connect, stopping_, peer_address);
    return std::make_unique<SSHClient>(fd, unit->ip_address(), limits_.port, known_hosts_file_, limits_.connect,
                                       &stopping_);
}

void SSHJobs::login(SSHClient& client) {
    client.start();
    client.check_host_key();
    client.authenticate_password("dud", prefs.get_qrvl_password());
}

std::string SSHJobs::open_shell(SSHClient& client, Clock::time_point deadline) {
    client.open_channel("session", limits_.channel_confirm);
    client.start_shell();
    for (;;) {
        const auto left = duration_cast<milliseconds>(deadline - Clock::now());
        if (left <= milliseconds::zero()) throw std::runtime_error("no output from the panel after the shell started");
        if (client.wait_for_output(std::min(limits_.wait_pass, left))) return client.read(1024);
        if (client.exit_status_ready()) return {};  // nothing will come; the read would give no bytes
    }
}

std::unique_ptr<SSHClient> SSHJobs::panel_login(const UnitPtr& unit, std::string* peer_address) {
    std::unique_ptr<SSHClient> client;
    std::string failure;
    FailureCause cause = FailureCause::unreachable;
    try {
        client = connect_socket(unit, peer_address);
    } catch (const PanelNotFound& e) {
        failure = e.what();
        cause = FailureCause::not_found;
    } catch (const std::exception& e) {
        failure = e.what();
    }
    if (!client) {
        job_failed(failure, stopping_ ? FailureCause::other : cause);
        return nullptr;
    }
    std::string console_line;
    try {
        login(*client);
        return client;
    } catch (const SSHAlgorithmMismatch& e) {
        failure = e.what() + std::string(login_failure_hint);
        console_line = "Error logging in to " + unit->ip_address() + ": " + e.panel_offer();
        cause = FailureCause::other;
    } catch (const SSHLoginRefused& e) {
        failure = e.what() + std::string(login_failure_hint);
        cause = FailureCause::wrong_password;
    } catch (const SSHHostKeyChanged& e) {
        // No password was sent, so rebooting the panel changes nothing: the recorded
        // key has to go once the panel is known to have been replaced.
        failure = e.what() + std::string(" (right-click the unit in the list), then try again.");
        cause = FailureCause::host_key_changed;
    } catch (const std::exception& e) {
        // The handshake or the login broke off: a panel out of connections does so.
        failure = e.what() + std::string(login_failure_hint);
        cause = FailureCause::no_session;
    }
    job_failed(failure, stopping_ ? FailureCause::other : cause);
    if (!console_line.empty()) std::cout << console_line << std::endl;
    return nullptr;  // the socket is closed here; the failure is the status once the job ends
}

void SSHJobs::get_unit_info(const Job& job) {
    const auto unit = job_arg<UnitPtr>(job, 1);
    set_status(unit, "Getting Details");
    if (read_unit_info(unit, "Unable to get status: ")) job_succeeded();
}

void SSHJobs::verify_firmware(const Job& job) {
    const auto unit = job_arg<UnitPtr>(job, 1);
    set_status(unit, "Verifying Firmware");
    if (read_unit_info(unit, "Unable to verify firmware: ")) job_succeeded();
}

bool SSHJobs::read_unit_info(const UnitPtr& unit, const char* prefix) {
    auto client = panel_login(unit);
    if (!client) return false;

    const auto deadline = Clock::now() + limits_.query_limit;
    FailureCause cause = FailureCause::other;
    try {
        open_shell(*client, deadline);
        set_status(unit, "Requesting Panel Details");
        client->write("version\n\\ip\nexit\n");
        Utf8Stream utf8;
        std::string collected;
        for (;;) {
            const auto left = duration_cast<milliseconds>(deadline - Clock::now());
            // The end of the shell is taken only once no output waits: a panel that
            // reports its exit together with the rest of its answer is read to the end.
            if (left > milliseconds::zero() && client->wait_for_output(std::min(limits_.wait_pass, left))) {
                collected += utf8.feed(client->read(1024));
            } else if (client->exit_status_ready()) {
                client->close_channel();
                break;
            }
            if (Clock::now() >= deadline) {
                cause = FailureCause::time_limit;
                throw std::runtime_error("the panel did not finish answering within " +
                                         seconds_text(limits_.query_limit) + " seconds");
            }
        }
        utf8.finish();
        parse_unit_info(*unit, collected);
        client.reset();
        unit->set_last_update(local_now());
    } catch (const std::exception& e) {
        const std::string error = e.what();
        if (cause == FailureCause::other && client && client->connection_lost()) cause = FailureCause::dropped;
        job_failed(prefix + error, stopping_ ? FailureCause::other : cause);
        std::cout << "Error getting status " << error << std::endl;
        client.reset();
        return false;
    }
    return true;
}

void SSHJobs::update_firmware(const Job& job) {
    const auto unit = job_arg<UnitPtr>(job, 1);
    const auto url = job_arg<std::string>(job, 2);
    set_status(unit, "Updating Firmware");
    std::string refusal;
    if (has_control_character(url)) {
        refusal = "the firmware URL contains a control character; no command was sent";
    } else if (const auto problem = firmware_url_problem(url)) {
        // The panel could fetch nothing: no PC address was chosen, or the server
        // has no port yet.
        refusal = "the firmware URL \"" + url + "\" " + *problem + "; no command was sent";
    }
    if (!refusal.empty()) {
        job_failed("Unable to update firmware: " + refusal, FailureCause::refused_kit);
        std::cout << "Error updating firmware " << refusal << std::endl;
        return;
    }

    std::string peer_address;
    auto client = panel_login(unit, &peer_address);
    if (!client) return;

    // A firmware update succeeds only on proof that the kit arrived: the console's
    // "100%", or the file server's word that this panel took the whole kit. A
    // console that ends, a dropped connection or a silent panel is no proof; a
    // console back at its prompt, or the file server's error answer to the panel's
    // request for the kit, ends the update at once.
    std::string failure;
    FailureCause cause = FailureCause::other;
    try {
        const std::string greeting = open_shell(*client, Clock::now() + limits_.update_silence);
        set_status(unit, "Sending webu command");
        std::vector<std::string> addresses{unit->ip_address()};
        if (!peer_address.empty() && peer_address != unit->ip_address()) addresses.push_back(peer_address);
        DownloadWatch server(bus_, std::move(addresses), url_path(url));
        bus_.send(sig::server_status,
                  Payload{{"data", TextMap{{"log", "Sending command to " + unit->ip_address() + ": webu " + url}}}});
        const std::string command = "webu " + url;
        client->write(command + "\n");
        // The greeting is not checked as output: only its last line, the prompt.
        const std::string prompt = console_prompt(greeting);
        CommandEcho echo(command);
        Utf8Stream utf8;
        WebuProgress progress;
        progress.expect_prompt(prompt);
        std::string ending;
        auto last_heard = Clock::now();
        std::optional<Clock::time_point> completed_at;
        for (;;) {
            const auto now = Clock::now();
            if (completed_at) {
                // The whole kit arrived: what the panel prints after it is read, not
                // shown, until it is quiet or back at its prompt.
                if (progress.prompt_again() || now - last_heard >= limits_.after_complete_quiet ||
                    now - *completed_at >= limits_.after_complete_limit || client->exit_status_ready()) {
                    client->close_channel();
                    break;
                }
                const auto left = std::min(duration_cast<milliseconds>(last_heard + limits_.after_complete_quiet - now),
                                           duration_cast<milliseconds>(*completed_at + limits_.after_complete_limit - now));
                try {
                    if (client->wait_for_output(std::max(left, milliseconds(1)))) {
                        last_heard = Clock::now();
                        // Taken as bytes: nothing printed now changes the outcome.
                        progress.feed(echo.feed(client->read(1024)));
                    }
                } catch (const std::exception&) {
                    break;  // the panel went away after it had the whole kit
                }
                continue;
            }
            if (const std::string refused = server.refusal(); !refused.empty()) {
                ending = refused;
                cause = FailureCause::refused_kit;
                break;
            }
            const auto quiet_left = duration_cast<milliseconds>(last_heard + limits_.update_silence - now);
            const auto wait = std::min({limits_.wait_pass, limits_.server_look, quiet_left});
            if (quiet_left > milliseconds::zero() && client->wait_for_output(wait)) {
                last_heard = Clock::now();
                const bool echoed = echo.seen();
                const std::string answer = echo.feed(utf8.feed(client->read(1024)));
                if (!echoed && echo.seen()) {
                    // What came before the echo was the console's own: its prompt.
                    progress = WebuProgress();
                    const std::string shown_before = console_prompt(greeting + echo.before());
                    progress.expect_prompt(shown_before.empty() ? prompt : shown_before);
                }
                // Every percentage of the block counts; the row shows the latest.
                if (const auto shown = progress.feed(answer)) set_status(unit, *shown);
                if (progress.complete()) {
                    completed_at = last_heard;
                    continue;
                }
                if (progress.prompt_again()) {
                    ending = "the panel's console showed its prompt again before the kit arrived whole";
                    break;
                }
                continue;  // the end of the shell is taken once no output waits
            }
            if (quiet_left > milliseconds::zero() && !client->exit_status_ready()) continue;
            if (client->exit_status_ready()) {
                ending = client->connection_lost() ? "the connection to the panel dropped before the kit arrived whole"
                                                   : "the panel's console ended before the kit arrived whole";
                if (client->connection_lost()) cause = FailureCause::dropped;
                // What the echo held back stays out: a beginning of the echo is no answer.
                utf8.finish();
                client->close_channel();
                break;
            }
            ending = "no output from the panel for " + seconds_text(limits_.update_silence) + " seconds";
            cause = FailureCause::time_limit;
            break;
        }
        // The file server's error answer goes out before the panel hears it: when the
        // panel's error or prompt ended the loop, the answer is the cause to name.
        if (const std::string refused = server.refusal(); !refused.empty() && !progress.complete()) {
            ending = refused;
            cause = FailureCause::refused_kit;
        }
        if (cause == FailureCause::refused_kit ||
            (!progress.complete() && !server.complete(limits_.server_report_grace))) {
            if (cause == FailureCause::refused_kit) {
                failure = ending;
            } else {
                std::string seen = progress.last_percent().empty() ? "panel showed no progress"
                                                                   : "panel showed " + progress.last_percent();
                seen += "; " + server.seen();
                if (const std::string words = progress.last_lines(); !words.empty()) seen += "; panel said: " + words;
                failure = ending + " (" + seen + ")";
            }
        } else {
            client.reset();
            unit->set_last_update(local_now());
        }
    } catch (const std::exception& e) {
        failure = e.what();
        if (client && client->connection_lost()) cause = FailureCause::dropped;
    }
    if (!failure.empty()) {
        job_failed("Unable to update firmware: " + failure, stopping_ ? FailureCause::other : cause);
        std::cout << "Error updating firmware " << failure << std::endl;
        client.reset();
        return;
    }
    job_succeeded();
}

void SSHJobs::reboot(const Job& job) {
    const auto unit = job_arg<UnitPtr>(job, 1);
    set_status(unit, "Rebooting Unit");

    auto client = panel_login(unit);
    if (!client) return;

    try {
        open_shell(*client, Clock::now() + limits_.query_limit);
        set_status(unit, "Requesting Quorvel Details");
        client->write("reboot\ny\n");
    } catch (const std::exception& e) {
        const std::string error = e.what();
        job_failed("Unable to reboot: " + error,
                   !stopping_ && client->connection_lost() ? FailureCause::dropped : FailureCause::other);
        std::cout << "Error rebooting " << error << std::endl;
        client.reset();
        return;
    }
    // The panel closes the connection as it restarts; until then it stays open,
    // held by the reaper rather than by this worker.
    reaper_->hold(std::move(client), Clock::now() + limits_.reboot_release);
    job_succeeded();
}

}  // namespace qv
