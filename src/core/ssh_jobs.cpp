/*
 * Works through a queue of jobs by logging in to panels over SSH, typing console commands and
 * turning the replies into unit fields and status texts. run() maps operation names to methods,
 * and run_job brackets each call with its reports. An operation passes through panel_login and
 * open_shell before it writes commands; the query and the update then read in a loop with a time
 * limit, while a reboot hands its connection to the reaper. stop() raises the atomic stopping_,
 * which is checked before a job and while connecting.
 */
#include "ssh_jobs.h"

#include "ssh_client.h"

#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <cerrno>
#include <exception>
#include <cstdio>
#include <iostream>
#include <sstream>
#include <stdexcept>
#include <system_error>

#ifdef _WIN32
#include <winsock2.h>
#else
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/time.h>
#endif

namespace qv {

namespace {

using namespace std::chrono;
using Clock = steady_clock;
using boost::asio::ip::tcp;

std::string seconds_text(milliseconds d) {
    std::ostringstream out;
    out << duration<double>(d).count();
    return out.str();
}

std::string pcre2_message(int code) {
    PCRE2_UCHAR buf[256];
    pcre2_get_error_message(code, buf, sizeof buf);
    return reinterpret_cast<const char*>(buf);
}

// A pattern compiled once and shared by every worker (compiled code is read-only).
// UTF and UCP make "." and the classes work on characters, as in the panel texts'
// own encoding; the dot excludes only a line feed.
class Pattern {
public:
    // The newline convention decides what the dot refuses, so it is set here rather than left to
    // the library's build default.
    explicit Pattern(const char* text, uint32_t options = PCRE2_UTF | PCRE2_UCP) {
        pcre2_compile_context* ctx = pcre2_compile_context_create(nullptr);
        pcre2_set_newline(ctx, PCRE2_NEWLINE_LF);
        int err = 0;
        PCRE2_SIZE offset = 0;
        code_ = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(text), PCRE2_ZERO_TERMINATED, options, &err, &offset, ctx);
        pcre2_compile_context_free(ctx);
        if (!code_) throw std::logic_error("bad pattern " + std::string(text) + ": " + pcre2_message(err));
    }
    ~Pattern() { pcre2_code_free(code_); }
    Pattern(const Pattern&) = delete;
    Pattern& operator=(const Pattern&) = delete;

    // The group of the first (leftmost) match, or no value when nothing matches.
    std::optional<std::string> first_group(const std::string& subject) const {
        pcre2_match_data* md = pcre2_match_data_create_from_pattern(code_, nullptr);
        const int rc = pcre2_match(code_, reinterpret_cast<PCRE2_SPTR>(subject.data()), subject.size(), 0, 0, md, nullptr);
        std::optional<std::string> out;
        // rc is one more than the highest group that took part. A match whose group stayed out
        // gives an empty string, which callers can tell from no match.
        if (rc >= 2) {
            const PCRE2_SIZE* ov = pcre2_get_ovector_pointer(md);
            out = ov[2] == PCRE2_UNSET ? std::string() : subject.substr(ov[2], ov[3] - ov[2]);
        } else if (rc >= 0) {
            out = std::string();
        } else if (rc != PCRE2_ERROR_NOMATCH) {
            pcre2_match_data_free(md);
            throw std::runtime_error(pcre2_message(rc));
        }
        pcre2_match_data_free(md);
        return out;
    }

    // Throws when `subject` is not valid UTF-8, naming the first bad byte.
    void require_utf8(const std::string& subject) const {
        // In UTF mode pcre2_match checks the whole subject before matching. When that check fails,
        // the start character is the offset of the bad sequence.
        pcre2_match_data* md = pcre2_match_data_create(1, nullptr);
        const int rc = pcre2_match(code_, reinterpret_cast<PCRE2_SPTR>(subject.data()), subject.size(), 0, 0, md, nullptr);
        const PCRE2_SIZE at = pcre2_get_startchar(md);
        pcre2_match_data_free(md);
        // The UTF-8 error codes are negative and run downward from ERR1 to ERR21, so ERR1 is the
        // upper bound.
        if (rc <= PCRE2_ERROR_UTF8_ERR1 && rc >= PCRE2_ERROR_UTF8_ERR21) {
            char byte[8];
            std::snprintf(byte, sizeof byte, "0x%02x", at < subject.size() ? static_cast<unsigned char>(subject[at]) : 0);
            throw std::runtime_error("'utf-8' codec can't decode byte " + std::string(byte) + " in position " +
                                     std::to_string(at) + ": " + pcre2_message(rc));
        }
    }

private:
    pcre2_code* code_ = nullptr;
};

// A repeated group keeps its last repetition: "v1.2.3v1.2.4" gives "v1.2.4". The function-local
// static is compiled on first use, and C++ lets only one thread run that initialisation while
// others wait.
const Pattern& firmware_pattern() {
    static const Pattern p(R"(\r?\n?(v?\d.\d.\d{1,2}){1,2})");
    return p;
}
// The leading line break is required, so a label on the very first line of the text is not found.
const Pattern& hostname_pattern() {
    static const Pattern p(R"(\r\nHost Name\s*(\S*)\s)");
    return p;
}
const Pattern& mac_pattern() {
    static const Pattern p(R"(\r\nMAC Address\s*(\S*)\s*\r\n)");
    return p;
}
const Pattern& utf8_checker() {
    static const Pattern p("", PCRE2_UTF);
    return p;
}

bool is_continuation(unsigned char c) { return (c & 0xC0) == 0x80; }

// The two timeouts act only on a blocking socket, and Asio's asynchronous connect leaves it
// non-blocking, so that mode is cleared first. The limit bounds each single send or receive, not a
// whole exchange.
void set_socket_limits(native_socket s, milliseconds limit) {
#ifdef _WIN32
    u_long blocking = 0;
    ioctlsocket(static_cast<SOCKET>(s), FIONBIO, &blocking);
    DWORD ms = static_cast<DWORD>(limit.count());
    setsockopt(static_cast<SOCKET>(s), SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<const char*>(&ms), sizeof ms);
    setsockopt(static_cast<SOCKET>(s), SOL_SOCKET, SO_SNDTIMEO, reinterpret_cast<const char*>(&ms), sizeof ms);
#else
    const int flags = fcntl(s, F_GETFL);
    if (flags < 0 || fcntl(s, F_SETFL, flags & ~O_NONBLOCK) < 0) throw std::system_error(errno, std::generic_category());
    timeval tv{static_cast<time_t>(limit.count() / 1000), static_cast<suseconds_t>((limit.count() % 1000) * 1000)};
    if (setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv) != 0 ||
        setsockopt(s, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv) != 0)
        throw std::system_error(errno, std::generic_category());
#endif
}

}  // namespace

bool has_control_character(std::string_view text) {
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (c < 0x20 || c == 0x7F) return true;
        // C1 controls are U+0080 to U+009F, in UTF-8 the byte C2 followed by 80 to 9F. The second
        // byte alone proves nothing: "É" is C3 89 and passes.
        if (c == 0xC2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) >= 0x80 &&
            static_cast<unsigned char>(text[i + 1]) <= 0x9F)
            return true;
    }
    return false;
}

void check_utf8(const std::string& block) { utf8_checker().require_utf8(block); }

void parse_unit_info(QuorvelUnit& unit, const std::string& text) {
    // All three searches run before the unit is touched, so a PCRE2 error leaves its old values.
    // value_or replaces only a missing match; an empty group stays empty.
    const auto firmware = firmware_pattern().first_group(text);
    const auto hostname = hostname_pattern().first_group(text);
    const auto mac = mac_pattern().first_group(text);
    unit.set_unit_info(firmware.value_or("Not Found"), hostname.value_or("Not Found"), mac.value_or("Not Found"));
}

// Counts characters, not bytes, so a multi-byte character is not cut in half. In "at 45%" the sign
// is at byte 5, and three steps back give byte 2, so the result is " 45%"; "5%" has one character
// in front and gives no value.
std::optional<std::string> progress_text(const std::string& held) {
    const auto pct = held.find('%');
    if (pct == std::string::npos) return std::nullopt;
    std::size_t chars_before = 0;
    for (std::size_t i = 0; i < pct; ++i)
        if (!is_continuation(static_cast<unsigned char>(held[i]))) ++chars_before;
    if (chars_before < 3) return std::nullopt;
    std::size_t start = pct;
    // The count above guarantees three characters to step over, so start cannot run below zero.
    for (int back = 0; back < 3; ++back) {
        --start;
        while (start > 0 && is_continuation(static_cast<unsigned char>(held[start]))) --start;
    }
    return held.substr(start, pct + 1 - start);
}

// Connections that reboots leave open: released when the panel closes them, or
// once their time is up, on a thread of their own so the worker goes on.
struct SSHJobs::Reaper {
    // Guards stopping and held. The thread is created with the first held connection, so a worker
    // that reboots no panel has none.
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
            // Clients are moved out under the mutex but destroyed after it is released, so a slow
            // close does not block hold() or stop().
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
            // A close by the panel is found by polling, about every 200 ms. The predicate looks
            // only at stopping, so a notify from hold() does not cut this wait short.
            wake.wait_for(lock, milliseconds(200), [&] { return stopping; });
        }
    }

    // The mutex is released before the join because the loop needs it to finish. held can then be
    // cleared without it: the thread is gone and hold() turns new clients away. A second call
    // finds nothing left to do.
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

// Defined here because unique_ptr needs the complete Reaper to delete it. Destroying a std::thread
// that is still joinable would end the program, hence stop().
SSHJobs::~SSHJobs() { stop(); }

void SSHJobs::start() {
    if (!thread_.joinable()) thread_ = std::thread([this] { run(); });
}

void SSHJobs::stop() {
    // The flag goes up before the join so a running job can give up early. A reboot that finishes
    // after the reaper has stopped has its connection released by hold().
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
    };
    run_consumer(queue, operations, "SSHJobs");
}

// succeeded_ carries the outcome out of the operation, whose handled failures end in a plain
// return. Only job_succeeded sets it, so an early return is reported as "failed".
void SSHJobs::run_job(const Job& job, void (SSHJobs::*operation)(const Job&)) {
    if (stopping_) return;
    succeeded_ = false;
    bus_.send(sig::job_update, Payload{{"job", job}, {"state", std::string("started")}});
    // An error escaping the operation ends this worker (the consumer loop writes
    // it); the job is over all the same, and it did not succeed.
    std::exception_ptr escaped;
    try {
        (this->*operation)(job);
    } catch (...) {
        escaped = std::current_exception();
    }
    const bool succeeded = succeeded_ && !escaped;
    bus_.send(sig::job_update, Payload{{"job", job}, {"state", std::string(succeeded ? "succeeded" : "failed")}});
    if (escaped) std::rethrow_exception(escaped);
}

// The flag is set last: if sending the status throws, the job still counts as failed.
void SSHJobs::job_succeeded(const UnitPtr& unit) {
    set_status(unit, "Success");
    succeeded_ = true;
}

void SSHJobs::set_status(const UnitPtr& unit, const std::string& status) {
    unit->set_status(status);
    bus_.send(sig::status_update, Payload{{"data", unit}});
}

// Tries the resolved addresses in turn under one common limit. would_block marks an attempt as
// unfinished until the completion handler replaces it with the real outcome. The name lookup is
// not counted in the limit.
std::unique_ptr<SSHClient> SSHJobs::connect_socket(const UnitPtr& unit) {
    boost::asio::io_context io;
    tcp::resolver resolver(io);
    boost::system::error_code ec;
    // No flags: the system's ordinary lookup, where a dotted address stands for itself.
    const auto endpoints = resolver.resolve(unit->ip_address(), std::to_string(limits_.port),
                                            tcp::resolver::numeric_service, ec);
    if (ec) throw std::runtime_error(ec.message());
    tcp::socket socket(io);
    boost::system::error_code result = boost::asio::error::would_block;
    boost::asio::async_connect(socket, endpoints,
                               [&](const boost::system::error_code& e, const tcp::endpoint&) { result = e; });
    const auto deadline = Clock::now() + limits_.connect;
    // The event loop runs in slices of at most 100 ms so that stop() is noticed while an attempt
    // hangs.
    while (result == boost::asio::error::would_block && Clock::now() < deadline && !stopping_)
        io.run_for(std::min<Clock::duration>(deadline - Clock::now(), milliseconds(100)));
    if (result == boost::asio::error::would_block) {
        // The handler refers to local variables, so the attempt is cancelled and run() lets the
        // handler finish before they go. That overwrites result, which is why the message is
        // picked from stopping_ instead.
        socket.close();
        io.run();
        throw std::runtime_error(
            boost::system::error_code(stopping_ ? boost::asio::error::operation_aborted : boost::asio::error::timed_out)
                .message());
    }
    if (result) throw std::runtime_error(result.message());
    // Console lines are small: sent at once rather than held back for a full segment.
    socket.set_option(tcp::no_delay(true));
    // A blocking socket whose every send and receive gives up after the limit.
    socket.non_blocking(true);
    // From release() on Asio no longer closes the descriptor, so a failure to set the limits has
    // to close it here.
    const native_socket fd = socket.release();
    try {
        set_socket_limits(fd, limits_.connect);
    } catch (...) {
#ifdef _WIN32
        ::closesocket(static_cast<SOCKET>(fd));
#else
        ::close(fd);
#endif
        throw;
    }
    return std::make_unique<SSHClient>(fd, unit->ip_address(), limits_.port, known_hosts_file_, limits_.connect,
                                       &stopping_);
}

// The order matters: the password goes out only after check_host_key has returned without
// throwing.
void SSHJobs::login(SSHClient& client) {
    client.start();
    client.check_host_key();
    client.authenticate_password("dud", prefs.get_qrvl_password());
}

// Waits for the first output and discards that block, so the caller's commands follow it. Each
// wait is the smaller of wait_pass and the time left: with the defaults, a silent query shell gets
// waits of 4 s until 60 s are used up.
void SSHJobs::open_shell(SSHClient& client, Clock::time_point deadline) {
    client.open_channel("session", limits_.channel_confirm);
    client.start_shell();
    for (;;) {
        const auto left = duration_cast<milliseconds>(deadline - Clock::now());
        if (left <= milliseconds::zero()) throw std::runtime_error("no output from the panel after the shell started");
        if (client.wait_for_output(std::min(limits_.wait_pass, left))) {
            client.read(1024);
            return;
        }
        if (client.exit_status_ready()) return;  // nothing will come; the read would give no bytes
    }
}

// A connection error is shown as it is, while an error after connecting gets login_failure_hint
// added. A null return means the status is already set, so callers just return and run_job reports
// the failure.
std::unique_ptr<SSHClient> SSHJobs::panel_login(const UnitPtr& unit) {
    std::unique_ptr<SSHClient> client;
    std::string failure;
    try {
        client = connect_socket(unit);
    } catch (const std::exception& e) {
        failure = e.what();
    }
    if (!client) {
        set_status(unit, failure);
        return nullptr;
    }
    try {
        login(*client);
        return client;
    } catch (const std::exception& e) {
        failure = e.what() + std::string(login_failure_hint);
    }
    set_status(unit, failure);
    return nullptr;  // the socket is closed here, after the status
}

void SSHJobs::get_unit_info(const Job& job) {
    const auto unit = job_arg<UnitPtr>(job, 1);
    set_status(unit, "Getting Details");

    auto client = panel_login(unit);
    if (!client) return;

    const auto deadline = Clock::now() + limits_.query_limit;
    try {
        open_shell(*client, deadline);
        set_status(unit, "Requesting Panel Details");
        // All commands go out in one write. The final "exit" asks the shell to end, and its exit
        // status is what ends the loop below.
        client->write("version\n\\ip\nexit\n");
        std::string collected;
        for (;;) {
            const auto left = duration_cast<milliseconds>(deadline - Clock::now());
            if (left > milliseconds::zero() && client->wait_for_output(std::min(limits_.wait_pass, left))) {
                const std::string block = client->read(1024);
                check_utf8(block);
                // Joined before searching, because a label and its value may arrive in different
                // blocks.
                collected += block;
            }
            if (client->exit_status_ready()) {
                client->close_channel();
                break;
            }
            if (Clock::now() >= deadline)
                throw std::runtime_error("the panel did not finish answering within " +
                                         seconds_text(limits_.query_limit) + " seconds");
        }
        parse_unit_info(*unit, collected);
        client.reset();
        unit->set_last_update(local_now());
    } catch (const std::exception& e) {
        const std::string error = e.what();
        set_status(unit, "Unable to get status: " + error);
        std::cout << "Error getting status " << error << std::endl;
        client.reset();
        return;
    }
    job_succeeded(unit);
}

void SSHJobs::update_firmware(const Job& job) {
    const auto unit = job_arg<UnitPtr>(job, 1);
    const auto url = job_arg<std::string>(job, 2);
    set_status(unit, "Updating Firmware");
    if (has_control_character(url)) {
        const std::string error = "the firmware URL contains a control character; no command was sent";
        set_status(unit, "Unable to update firmware: " + error);
        std::cout << "Error updating firmware " << error << std::endl;
        return;
    }

    auto client = panel_login(unit);
    if (!client) return;

    try {
        open_shell(*client, Clock::now() + limits_.update_silence);
        set_status(unit, "Sending webu command");
        bus_.send(sig::server_status,
                  Payload{{"data", TextMap{{"log", "Sending command to " + unit->ip_address() + ": webu " + url}}}});
        client->write("webu " + url + "\n");
        std::string held;
        auto last_heard = Clock::now();
        for (;;) {
            // The limit is on silence, not on the whole update: each block moves last_heard
            // forward. With the default of 600 s, a 30-minute update goes on while no gap reaches
            // 10 minutes.
            const auto quiet_left = duration_cast<milliseconds>(last_heard + limits_.update_silence - Clock::now());
            if (quiet_left > milliseconds::zero() && client->wait_for_output(std::min(limits_.wait_pass, quiet_left))) {
                held = client->read(1024);
                check_utf8(held);
                last_heard = Clock::now();
            }
            if (held.find('%') != std::string::npos) {
                if (const auto progress = progress_text(held)) {
                    set_status(unit, *progress);
                    // Completion ends the dialogue without waiting for the shell to exit; an exit
                    // without this text leaves the loop for the same success path.
                    if (*progress == "100%") {
                        client->close_channel();
                        break;
                    }
                }
                // Without this, a pass that reads nothing would find the same "%" again and repeat
                // the status.
                held.clear();
            }
            if (client->exit_status_ready()) {
                client->close_channel();
                break;
            }
            if (Clock::now() - last_heard >= limits_.update_silence)
                throw std::runtime_error("no output from the panel for " + seconds_text(limits_.update_silence) +
                                         " seconds");
        }
        client.reset();
        unit->set_last_update(local_now());
    } catch (const std::exception& e) {
        const std::string error = e.what();
        set_status(unit, "Unable to update firmware: " + error);
        std::cout << "Error updating firmware " << error << std::endl;
        client.reset();
        return;
    }
    job_succeeded(unit);
}

void SSHJobs::reboot(const Job& job) {
    const auto unit = job_arg<UnitPtr>(job, 1);
    set_status(unit, "Rebooting Unit");

    auto client = panel_login(unit);
    if (!client) return;

    try {
        open_shell(*client, Clock::now() + limits_.query_limit);
        set_status(unit, "Requesting Quorvel Details");
        // Both lines are sent together, with no wait between them. Success below means that they
        // were written, not that the panel has come back.
        client->write("reboot\ny\n");
    } catch (const std::exception& e) {
        const std::string error = e.what();
        set_status(unit, "Unable to reboot: " + error);
        std::cout << "Error rebooting " << error << std::endl;
        client.reset();
        return;
    }
    // The panel closes the connection as it restarts; until then it stays open,
    // held by the reaper rather than by this worker.
    reaper_->hold(std::move(client), Clock::now() + limits_.reboot_release);
    job_succeeded(unit);
}

}  // namespace qv
