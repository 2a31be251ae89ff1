#include "core/ssh/ssh_jobs.h"

#include "core/ssh/ssh_client.h"

#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <algorithm>
#include <cerrno>
#include <exception>
#include <cstdio>
#include <iostream>
#include <sstream>
#include <stdexcept>
#include <system_error>

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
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

    // Throws when `subject` is not valid UTF-8, naming the first bad byte by its
    // position plus `offset`.
    void require_utf8(const std::string& subject, std::size_t offset = 0) const {
        pcre2_match_data* md = pcre2_match_data_create(1, nullptr);
        const int rc = pcre2_match(code_, reinterpret_cast<PCRE2_SPTR>(subject.data()), subject.size(), 0, 0, md, nullptr);
        const PCRE2_SIZE at = pcre2_get_startchar(md);
        pcre2_match_data_free(md);
        if (rc <= PCRE2_ERROR_UTF8_ERR1 && rc >= PCRE2_ERROR_UTF8_ERR21) {
            char byte[8];
            std::snprintf(byte, sizeof byte, "0x%02x", at < subject.size() ? static_cast<unsigned char>(subject[at]) : 0);
            throw std::runtime_error("'utf-8' codec can't decode byte " + std::string(byte) + " in position " +
                                     std::to_string(offset + at) + ": " + pcre2_message(rc));
        }
    }

private:
    pcre2_code* code_ = nullptr;
};

// A version of three numbers, standing on its own: not part of a longer run of
// dotted numbers such as an IPv4 address ("192.168.1.50") or a four-part version.
const Pattern& firmware_pattern() {
    static const Pattern p(R"((?<![\d.])(v?\d+\.\d+\.\d+)(?!\.?\d))");
    return p;
}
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

// Bytes of the UTF-8 character that `lead` begins (1 for a byte that begins none).
std::size_t character_length(unsigned char lead) {
    if (lead >= 0xC2 && lead <= 0xDF) return 2;
    if (lead >= 0xE0 && lead <= 0xEF) return 3;
    if (lead >= 0xF0 && lead <= 0xF4) return 4;
    return 1;
}

// Where the character that `bytes` ends inside begins; bytes.size() when they end
// on a whole character (or on a byte that begins none, which the check refuses).
std::size_t incomplete_tail(const std::string& bytes) {
    const std::size_t n = bytes.size();
    for (std::size_t back = 1; back <= 3 && back <= n; ++back) {
        const auto c = static_cast<unsigned char>(bytes[n - back]);
        if (is_continuation(c)) continue;
        return character_length(c) > back ? n - back : n;
    }
    return n;
}

// The last `n` characters of UTF-8 text.
std::string last_characters(const std::string& text, std::size_t n) {
    std::size_t start = text.size();
    for (std::size_t k = 0; k < n && start > 0; ++k) {
        --start;
        while (start > 0 && is_continuation(static_cast<unsigned char>(text[start]))) --start;
    }
    return text.substr(start);
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// The number that `text` ends with ("42", "99.5"); "" when it ends in no digit.
std::string trailing_number(const std::string& text) {
    std::size_t i = text.size();
    while (i > 0 && is_digit(text[i - 1])) --i;
    if (i == text.size()) return {};
    if (i >= 2 && text[i - 1] == '.' && is_digit(text[i - 2])) {
        --i;
        while (i > 0 && is_digit(text[i - 1])) --i;
    }
    return text.substr(i);
}

bool is_hundred(const std::string& number) {
    if (number.rfind("100", 0) != 0) return false;
    if (number.size() == 3) return true;
    return number[3] == '.' && number.find_first_not_of('0', 4) == std::string::npos;
}

std::string trimmed(std::string_view text) {
    const auto first = text.find_first_not_of(" \t\r\n");
    if (first == std::string_view::npos) return {};
    const auto last = text.find_last_not_of(" \t\r\n");
    return std::string(text.substr(first, last - first + 1));
}

// What the file server reports about the downloads of one panel while a job runs:
// the last share sent and whether the whole kit arrived. The receiver runs on the
// request threads; the worker reads under the same lock.
class DownloadWatch {
public:
    DownloadWatch(SignalBus& bus, std::vector<std::string> addresses) : state_(std::make_shared<State>()) {
        state_->addresses = std::move(addresses);
        // The bus holds the state alive for the length of each call, and calls
        // nothing once this watch (its one owner) is gone.
        bus.connect(sig::http_progress, state_, {"status"}, [state = state_.get()](const Payload& p) {
            const auto& [address, text] = p.get<std::pair<std::string, std::string>>("status");
            if (std::find(state->addresses.begin(), state->addresses.end(), address) == state->addresses.end())
                return;
            {
                std::lock_guard lock(state->mutex);
                if (text == "Transfer Complete") state->complete = true;
                else if (!text.empty() && text.back() == '%') state->last_share = text;
            }
            state->changed.notify_all();
        });
    }

    // Whether the whole kit arrived, waiting at most `limit` for it when the
    // download has begun.
    bool complete(milliseconds limit) {
        std::unique_lock lock(state_->mutex);
        if (state_->last_share.empty()) return state_->complete;
        return state_->changed.wait_for(lock, limit, [&] { return state_->complete; });
    }

    std::string seen() {
        std::lock_guard lock(state_->mutex);
        if (state_->complete) return "file server sent the whole kit";
        if (state_->last_share.empty()) return "file server saw no download";
        return "file server sent " + state_->last_share;
    }

private:
    struct State {
        std::vector<std::string> addresses;
        std::mutex mutex;
        std::condition_variable changed;
        bool complete = false;
        std::string last_share;
    };
    std::shared_ptr<State> state_;
};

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

#ifdef _WIN32
// Asio ties every socket it opens to its I/O completion port on Windows, and not
// every Windows (nor Wine) lets a socket leave that port again: release() fails with
// "operation not supported". The socket handed to the SSH session is therefore
// connected with plain Winsock calls, tried address by address within one deadline
// as Asio's connect does.
native_socket connect_plain(const tcp::resolver::results_type& endpoints, Clock::time_point deadline,
                            const std::atomic<bool>& stopping, std::string* peer_address) {
    const auto winsock_error = [](int code) {
        return boost::system::error_code(code, boost::asio::error::get_system_category());
    };
    boost::system::error_code last = boost::asio::error::host_not_found;
    for (const auto& entry : endpoints) {
        const tcp::endpoint endpoint = entry.endpoint();
        const SOCKET s = ::socket(endpoint.protocol().family(), SOCK_STREAM, IPPROTO_TCP);
        if (s == INVALID_SOCKET) {
            last = winsock_error(WSAGetLastError());
            continue;
        }
        u_long non_blocking = 1;
        ::ioctlsocket(s, FIONBIO, &non_blocking);
        bool connected = false;
        if (::connect(s, endpoint.data(), static_cast<int>(endpoint.size())) == 0) {
            connected = true;
        } else if (WSAGetLastError() != WSAEWOULDBLOCK) {
            last = winsock_error(WSAGetLastError());
        } else {
            for (;;) {
                if (stopping || Clock::now() >= deadline) {
                    ::closesocket(s);
                    throw std::runtime_error(
                        boost::system::error_code(stopping ? boost::asio::error::operation_aborted
                                                           : boost::asio::error::timed_out)
                            .message());
                }
                const auto slice = duration_cast<microseconds>(
                    std::min<Clock::duration>(deadline - Clock::now(), milliseconds(100)));
                fd_set writable, failed;
                FD_ZERO(&writable);
                FD_ZERO(&failed);
                FD_SET(s, &writable);
                FD_SET(s, &failed);
                timeval wait{0, static_cast<long>(slice.count())};
                const int ready = ::select(0, nullptr, &writable, &failed, &wait);
                if (ready == SOCKET_ERROR) {
                    last = winsock_error(WSAGetLastError());
                    break;
                }
                if (ready == 0) continue;
                int error = 0;
                int length = sizeof error;
                ::getsockopt(s, SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&error), &length);
                if (error == 0 && FD_ISSET(s, &writable)) {
                    connected = true;
                } else {
                    last = winsock_error(error != 0 ? error : WSAECONNREFUSED);
                }
                break;
            }
        }
        if (connected) {
            // Console lines are small: sent at once rather than held back for a full segment.
            BOOL no_delay = TRUE;
            ::setsockopt(s, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&no_delay), sizeof no_delay);
            if (peer_address) *peer_address = endpoint.address().to_string();
            return static_cast<native_socket>(s);
        }
        ::closesocket(s);
    }
    throw std::runtime_error(last.message());
}
#endif

}  // namespace

bool has_control_character(std::string_view text) {
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (c < 0x20 || c == 0x7F) return true;
        if (c == 0xC2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) >= 0x80 &&
            static_cast<unsigned char>(text[i + 1]) <= 0x9F)
            return true;
    }
    return false;
}

std::string Utf8Stream::feed(const std::string& block) {
    std::string bytes = held_ + block;
    const std::size_t cut = incomplete_tail(bytes);
    held_ = bytes.substr(cut);
    bytes.resize(cut);
    utf8_checker().require_utf8(bytes, position_);
    position_ += cut;
    return bytes;
}

void Utf8Stream::finish() const {
    if (!held_.empty()) utf8_checker().require_utf8(held_, position_);
}

std::optional<std::string> WebuProgress::feed(std::string_view text) {
    std::optional<std::string> shown;
    for (std::size_t i = 0; i < text.size();) {
        const auto c = static_cast<unsigned char>(text[i]);
        const std::string_view ch = text.substr(i, std::min(character_length(c), text.size() - i));
        i += ch.size();
        if (c == '%') {
            const std::string number = trailing_number(since_percent_);
            // Three characters and the "%" ("  5%", " 42%"), or the whole number
            // when it is longer ("99.5%", not "9.5%").
            shown = (number.size() > 3 ? number : last_characters(since_percent_, 3)) + "%";
            if (!number.empty()) {
                last_percent_ = number + "%";
                if (is_hundred(number)) complete_ = true;
            }
            since_percent_.clear();
            line_.clear();
            continue;
        }
        since_percent_.append(ch);
        if (since_percent_.size() > 64) since_percent_ = last_characters(since_percent_, 16);
        if (c == '\n' || c == '\r') end_line();
        else if (line_.size() + ch.size() <= 200) line_.append(ch);
    }
    return shown;
}

void WebuProgress::end_line() {
    std::string words = trimmed(line_);
    if (!words.empty()) words_ = std::move(words);
    line_.clear();
}

std::string WebuProgress::last_words() const {
    std::string words = trimmed(line_);
    return words.empty() ? words_ : words;
}

std::string firmware_url(std::string_view address, std::string_view port, std::string_view kit_file) {
    static const char hex[] = "0123456789ABCDEF";
    std::string url = "http://" + std::string(address) + ":" + std::string(port) + "/";
    for (const char ch : kit_file) {
        const auto c = static_cast<unsigned char>(ch);
        const bool unreserved = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || is_digit(ch) || c == '-' ||
                                c == '.' || c == '_' || c == '~';
        if (unreserved) {
            url += ch;
        } else {
            url += '%';
            url += hex[c >> 4];
            url += hex[c & 15];
        }
    }
    return url;
}

std::optional<std::string> firmware_url_problem(std::string_view url) {
    constexpr std::string_view scheme = "http://";
    if (url.substr(0, scheme.size()) != scheme) return "does not begin with http://";
    const std::string_view rest = url.substr(scheme.size());
    const std::size_t slash = rest.find('/');
    const std::string_view authority = rest.substr(0, slash);
    const std::size_t colon = authority.rfind(':');
    if (authority.substr(0, colon).empty()) return "names no PC address";
    if (colon == std::string_view::npos || colon + 1 == authority.size()) return "names no port";
    const std::string_view port = authority.substr(colon + 1);
    unsigned long value = 0;
    for (char c : port) value = is_digit(c) && value <= 65535 ? value * 10 + static_cast<unsigned>(c - '0') : 65536;
    if (value == 0 || value > 65535) return "names no usable port";
    if (slash == std::string_view::npos || slash + 1 == rest.size()) return "names no kit file";
    return std::nullopt;
}

void parse_unit_info(QuorvelUnit& unit, const std::string& text) {
    const auto firmware = firmware_pattern().first_group(text);
    const auto hostname = hostname_pattern().first_group(text);
    const auto mac = mac_pattern().first_group(text);
    unit.set_unit_info(firmware.value_or("Not Found"), hostname.value_or("Not Found"), mac.value_or("Not Found"));
}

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
    };
    run_consumer(queue, operations, "SSHJobs");
}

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

void SSHJobs::job_succeeded(const UnitPtr& unit) {
    set_status(unit, "Success");
    succeeded_ = true;
}

void SSHJobs::set_status(const UnitPtr& unit, const std::string& status) {
    unit->set_status(status);
    bus_.send(sig::status_update, Payload{{"data", unit}});
}

std::unique_ptr<SSHClient> SSHJobs::connect_socket(const UnitPtr& unit, std::string* peer_address) {
    boost::asio::io_context io;
    tcp::resolver resolver(io);
    boost::system::error_code ec;
    // No flags: the system's ordinary lookup, where a dotted address stands for itself.
    const auto endpoints = resolver.resolve(unit->ip_address(), std::to_string(limits_.port),
                                            tcp::resolver::numeric_service, ec);
    if (ec) throw std::runtime_error(ec.message());
#ifdef _WIN32
    const native_socket fd = connect_plain(endpoints, Clock::now() + limits_.connect, stopping_, peer_address);
#else
    tcp::socket socket(io);
    boost::system::error_code result = boost::asio::error::would_block;
    boost::asio::async_connect(socket, endpoints,
                               [&](const boost::system::error_code& e, const tcp::endpoint&) { result = e; });
    const auto deadline = Clock::now() + limits_.connect;
    while (result == boost::asio::error::would_block && Clock::now() < deadline && !stopping_)
        io.run_for(std::min<Clock::duration>(deadline - Clock::now(), milliseconds(100)));
    if (result == boost::asio::error::would_block) {
        socket.close();
        io.run();
        throw std::runtime_error(
            boost::system::error_code(stopping_ ? boost::asio::error::operation_aborted : boost::asio::error::timed_out)
                .message());
    }
    if (result) throw std::runtime_error(result.message());
    if (peer_address) {
        boost::system::error_code peer_error;
        const auto peer = socket.remote_endpoint(peer_error);
        if (!peer_error) *peer_address = peer.address().to_string();
    }
    // Console lines are small: sent at once rather than held back for a full segment.
    socket.set_option(tcp::no_delay(true));
    // A blocking socket whose every send and receive gives up after the limit.
    socket.non_blocking(true);
    const native_socket fd = socket.release();
#endif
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

void SSHJobs::login(SSHClient& client) {
    client.start();
    client.check_host_key();
    client.authenticate_password("dud", prefs.get_qrvl_password());
}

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

std::unique_ptr<SSHClient> SSHJobs::panel_login(const UnitPtr& unit, std::string* peer_address) {
    std::unique_ptr<SSHClient> client;
    std::string failure;
    try {
        client = connect_socket(unit, peer_address);
    } catch (const std::exception& e) {
        failure = e.what();
    }
    if (!client) {
        set_status(unit, failure);
        return nullptr;
    }
    std::string console_line;
    try {
        login(*client);
        return client;
    } catch (const SSHAlgorithmMismatch& e) {
        failure = e.what() + std::string(login_failure_hint);
        console_line = "Error logging in to " + unit->ip_address() + ": " + e.panel_offer();
    } catch (const std::exception& e) {
        failure = e.what() + std::string(login_failure_hint);
    }
    set_status(unit, failure);
    if (!console_line.empty()) std::cout << console_line << std::endl;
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
            if (Clock::now() >= deadline)
                throw std::runtime_error("the panel did not finish answering within " +
                                         seconds_text(limits_.query_limit) + " seconds");
        }
        utf8.finish();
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
    std::string refusal;
    if (has_control_character(url)) {
        refusal = "the firmware URL contains a control character; no command was sent";
    } else if (const auto problem = firmware_url_problem(url)) {
        // The panel could fetch nothing: no PC address was chosen, or the server
        // has no port yet.
        refusal = "the firmware URL \"" + url + "\" " + *problem + "; no command was sent";
    }
    if (!refusal.empty()) {
        set_status(unit, "Unable to update firmware: " + refusal);
        std::cout << "Error updating firmware " << refusal << std::endl;
        return;
    }

    std::string peer_address;
    auto client = panel_login(unit, &peer_address);
    if (!client) return;

    // A firmware update succeeds only on proof that the kit arrived: the console's
    // "100%", or the file server's word that this panel took the whole kit. A
    // console that ends, a dropped connection or a silent panel is no proof.
    std::string failure;
    try {
        open_shell(*client, Clock::now() + limits_.update_silence);
        set_status(unit, "Sending webu command");
        std::vector<std::string> addresses{unit->ip_address()};
        if (!peer_address.empty() && peer_address != unit->ip_address()) addresses.push_back(peer_address);
        DownloadWatch server(bus_, std::move(addresses));
        bus_.send(sig::server_status,
                  Payload{{"data", TextMap{{"log", "Sending command to " + unit->ip_address() + ": webu " + url}}}});
        client->write("webu " + url + "\n");
        Utf8Stream utf8;
        WebuProgress progress;
        std::string ending;
        auto last_heard = Clock::now();
        for (;;) {
            const auto quiet_left = duration_cast<milliseconds>(last_heard + limits_.update_silence - Clock::now());
            if (quiet_left > milliseconds::zero() && client->wait_for_output(std::min(limits_.wait_pass, quiet_left))) {
                last_heard = Clock::now();
                // Every percentage of the block counts; the row shows the latest.
                if (const auto shown = progress.feed(utf8.feed(client->read(1024)))) set_status(unit, *shown);
                if (progress.complete()) {
                    client->close_channel();
                    break;
                }
                continue;  // the end of the shell is taken once no output waits
            }
            if (client->exit_status_ready()) {
                ending = client->connection_lost() ? "the connection to the panel dropped before the kit arrived whole"
                                                   : "the panel's console ended before the kit arrived whole";
                utf8.finish();
                client->close_channel();
                break;
            }
            if (Clock::now() - last_heard >= limits_.update_silence) {
                ending = "no output from the panel for " + seconds_text(limits_.update_silence) + " seconds";
                break;
            }
        }
        if (!progress.complete() && !server.complete(limits_.server_report_grace)) {
            std::string seen = progress.last_percent().empty() ? "panel showed no progress"
                                                               : "panel showed " + progress.last_percent();
            seen += "; " + server.seen();
            if (const std::string words = progress.last_words(); !words.empty()) seen += "; panel said: " + words;
            failure = ending + " (" + seen + ")";
        } else {
            client.reset();
            unit->set_last_update(local_now());
        }
    } catch (const std::exception& e) {
        failure = e.what();
    }
    if (!failure.empty()) {
        set_status(unit, "Unable to update firmware: " + failure);
        std::cout << "Error updating firmware " << failure << std::endl;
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
