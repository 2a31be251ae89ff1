#include "core/ssh/ssh_client.h"
#include "core/base/utf8_path.h"

#include <libssh/callbacks.h>
#include <libssh/libssh.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>
#include <vector>

#ifdef _WIN32
#include <winsock2.h>
#include <windows.h>
#else
#include <poll.h>
#include <unistd.h>
#endif

namespace qv {

namespace {

using namespace std::chrono;
using Clock = steady_clock;

// One lock for the known-hosts file of every worker: libssh reads and appends it
// without locking, and "Forget Panel Key" rewrites it.
#ifdef _WIN32
std::string narrow_acp(const std::wstring& wide, bool* lost) {
    BOOL lost_any = FALSE;
    const int n = WideCharToMultiByte(CP_ACP, WC_NO_BEST_FIT_CHARS, wide.c_str(), static_cast<int>(wide.size()),
                                      nullptr, 0, nullptr, &lost_any);
    std::string out(static_cast<std::size_t>(n), '\0');
    WideCharToMultiByte(CP_ACP, WC_NO_BEST_FIT_CHARS, wide.c_str(), static_cast<int>(wide.size()), out.data(), n,
                        nullptr, &lost_any);
    if (lost) *lost = lost_any != FALSE;
    return out;
}

// libssh takes the known-hosts file's name as a plain char string and opens it with
// the C runtime's fopen() as it stands; nothing in libssh reads it as UTF-8, so on
// Windows it must be in the ANSI code page. A folder that the code page cannot spell
// (a user name in another script) is given by its short name, which is plain ASCII.
std::string libssh_file_name(const std::filesystem::path& file) {
    bool lost = false;
    std::string whole = narrow_acp(file.wstring(), &lost);
    if (!lost) return whole;
    const std::wstring folder = file.parent_path().wstring();
    const DWORD n = GetShortPathNameW(folder.c_str(), nullptr, 0);
    if (n == 0) return whole;
    std::wstring short_folder(n, L'\0');
    const DWORD got = GetShortPathNameW(folder.c_str(), short_folder.data(), n);
    if (got == 0 || got >= n) return whole;
    short_folder.resize(got);
    return narrow_acp(short_folder + L"\\" + file.filename().wstring(), nullptr);
}
#else
// libssh hands the name to fopen() as it stands: the path's own bytes.
std::string libssh_file_name(const std::filesystem::path& file) { return file.native(); }
#endif

std::mutex& known_hosts_mutex() {
    static std::mutex m;
    return m;
}

void close_native(native_socket s) {
#ifdef _WIN32
    ::closesocket(static_cast<SOCKET>(s));
#else
    ::close(s);
#endif
}

// Waits at most `ms` for the socket to become readable.
bool wait_readable(native_socket s, int ms) {
#ifdef _WIN32
    WSAPOLLFD p{static_cast<SOCKET>(s), POLLIN, 0};
    return ::WSAPoll(&p, 1, ms) > 0;
#else
    pollfd p{s, POLLIN, 0};
    return ::poll(&p, 1, ms) > 0;
#endif
}

// libssh states why a key exchange failed ("no match for method ...") as a warning
// and as the session's error, but a panel that drops the connection at once has
// the error replaced by the socket's. The warnings of this thread's handshake are
// kept here while it runs; every other libssh message is dropped (nothing of it is
// for the user, and libssh would otherwise print it).
thread_local std::string* handshake_warnings = nullptr;

void keep_handshake_warning(int, const char*, const char* text, void*) {
    if (handshake_warnings && text && std::strstr(text, "no match for method")) *handshake_warnings = text;
}

// libssh keeps its log level and log callback per thread.
void route_libssh_messages() {
    thread_local bool routed = false;
    if (routed) return;
    ssh_set_log_callback(keep_handshake_warning);
    routed = true;
}

std::string seconds_text(milliseconds d) {
    std::ostringstream out;
    out.setf(std::ios::fixed);
    out.precision(1);
    out << duration<double>(d).count();
    return out.str();
}

}  // namespace

struct SSHClient::Impl {
    ssh_session session = nullptr;
    ssh_channel channel = nullptr;
    native_socket socket;
    bool socket_handed_over = false;  // once the handshake starts, libssh owns and closes it
    std::string host;
    unsigned short port;
    std::filesystem::path known_hosts;
    milliseconds io_limit;
    const std::atomic<bool>* cancel;
    ssh_channel_callbacks_struct callbacks{};
    bool exit_status_reported = false;
    bool channel_closed_by_panel = false;

    std::string error() const {
        const char* e = ssh_get_error(session);
        return e && *e ? e : "SSH error";
    }

    void check_cancel() const {
        if (cancel && cancel->load()) throw SSHError("the job was stopped because the program is closing");
    }

    // Runs a non-blocking libssh step until it no longer asks to be called again,
    // waiting for the panel in between. With `per_receive` the limit applies to
    // each wait (like the socket's own receive limit), otherwise to the whole step.
    template <class Step, class Again>
    int drive(Step step, Again again, milliseconds limit, bool per_receive, const std::string& what) {
        ssh_set_blocking(session, 0);
        auto deadline = Clock::now() + limit;
        for (;;) {
            const int rc = step();
            if (!again(rc)) return rc;
            check_cancel();
            const auto now = Clock::now();
            if (now >= deadline) throw SSHError(what + ": timed out after " + seconds_text(limit) + " seconds");
            const auto slice = std::min<milliseconds>(duration_cast<milliseconds>(deadline - now), milliseconds(50));
            if (wait_readable(socket, static_cast<int>(slice.count()) + 1) && per_receive)
                deadline = Clock::now() + limit;
        }
    }

    bool connection_gone() const { return !ssh_is_connected(session); }

    // Handles whatever the panel sends within `ms`, running the channel callbacks.
    void pump(int ms) {
        ssh_event event = ssh_event_new();
        if (event && ssh_event_add_session(event, session) == SSH_OK) {
            ssh_event_dopoll(event, ms);
            ssh_event_remove_session(event, session);
        } else {
            std::this_thread::sleep_for(milliseconds(ms));
        }
        if (event) ssh_event_free(event);
    }
};

SSHClient::SSHClient(native_socket socket, std::string host, unsigned short port, std::filesystem::path known_hosts_file,
                     std::chrono::milliseconds io_limit, const std::atomic<bool>* cancel)
    : impl_(std::make_unique<Impl>()) {
    auto& d = *impl_;
    d.socket = socket;
    d.host = std::move(host);
    d.port = port;
    d.known_hosts = std::move(known_hosts_file);
    d.io_limit = io_limit;
    d.cancel = cancel;
    d.session = ssh_new();
    if (!d.session) {
        close_native(socket);
        throw SSHError("cannot create an SSH session");
    }
    bool no = false;
    unsigned int port_value = port;
    socket_t fd = static_cast<socket_t>(socket);
    long timeout_s = static_cast<long>(io_limit.count() / 1000);
    long timeout_us = static_cast<long>((io_limit.count() % 1000) * 1000);
    route_libssh_messages();
    int verbosity = SSH_LOG_WARNING;
    const std::string kh = libssh_file_name(d.known_hosts);
    ssh_options_set(d.session, SSH_OPTIONS_LOG_VERBOSITY, &verbosity);
    ssh_options_set(d.session, SSH_OPTIONS_PROCESS_CONFIG, &no);
    ssh_options_set(d.session, SSH_OPTIONS_HOST, d.host.c_str());
    ssh_options_set(d.session, SSH_OPTIONS_PORT, &port_value);
    ssh_options_set(d.session, SSH_OPTIONS_FD, &fd);
    ssh_options_set(d.session, SSH_OPTIONS_TIMEOUT, &timeout_s);
    ssh_options_set(d.session, SSH_OPTIONS_TIMEOUT_USEC, &timeout_us);
    // Only the program's own store counts, not the system-wide one.
    ssh_options_set(d.session, SSH_OPTIONS_KNOWNHOSTS, kh.c_str());
    ssh_options_set(d.session, SSH_OPTIONS_GLOBAL_KNOWNHOSTS, kh.c_str());
}

SSHClient::~SSHClient() {
    auto& d = *impl_;
    // ssh_free releases the channel without telling the panel and closes the socket
    // once the session holds it; before that the socket is still ours to close.
    ssh_free(d.session);
    if (!d.socket_handed_over) close_native(d.socket);
}

std::optional<SSHAlgorithmMismatch> algorithm_mismatch(const std::string& handshake_error) {
    static const std::pair<const char*, const char*> kinds[] = {
        {"kex algos", "key-exchange algorithm"},
        {"server host key algo", "host key type"},
        {"encryption", "cipher"},
        {"mac algo", "message authentication code"},
        {"compression algo", "compression method"},
    };
    const std::string lead = "no match for method ";
    const std::size_t at = handshake_error.find(lead);
    if (at == std::string::npos) return std::nullopt;
    const std::size_t method = at + lead.size();
    const std::size_t server = handshake_error.find(": server [", method);
    if (server == std::string::npos) return std::nullopt;
    const std::size_t offer_start = server + 10;
    const std::size_t offer_end = handshake_error.find("], client [", offer_start);
    if (offer_end == std::string::npos) return std::nullopt;
    const std::string name = handshake_error.substr(method, server - method);
    for (const auto& [libssh_name, words] : kinds) {
        if (name.rfind(libssh_name, 0) != 0) continue;
        return SSHAlgorithmMismatch(std::string("The panel and this program share no ") + words + ".",
                                    "the panel offers " + std::string(words) + "s " +
                                        handshake_error.substr(offer_start, offer_end - offer_start));
    }
    return std::nullopt;
}

void SSHClient::start() {
    auto& d = *impl_;
    d.socket_handed_over = true;
    std::string warning;
    struct Keep {
        explicit Keep(std::string* to) { handshake_warnings = to; }
        ~Keep() { handshake_warnings = nullptr; }
    } keep(&warning);
    const int rc = d.drive([&] { return ssh_connect(d.session); }, [](int r) { return r == SSH_AGAIN; }, d.io_limit,
                           true, "SSH handshake");
    if (rc == SSH_OK) return;
    const std::string error = d.error();
    if (auto mismatch = algorithm_mismatch(error)) throw *mismatch;
    if (auto mismatch = algorithm_mismatch(warning)) throw *mismatch;
    throw SSHError(error);
}

std::string SSHClient::host_key_fingerprint() const {
    auto& d = *impl_;
    ssh_key key = nullptr;
    if (ssh_get_server_publickey(d.session, &key) != SSH_OK) throw SSHError(d.error());
    unsigned char* hash = nullptr;
    size_t len = 0;
    const int rc = ssh_get_publickey_hash(key, SSH_PUBLICKEY_HASH_SHA256, &hash, &len);
    ssh_key_free(key);
    if (rc != 0) throw SSHError("cannot hash the panel's host key");
    char* text = ssh_get_fingerprint_hash(SSH_PUBLICKEY_HASH_SHA256, hash, len);
    ssh_clean_pubkey_hash(&hash);
    std::string out = text ? text : "";
    ssh_string_free_char(text);
    return out;
}

void SSHClient::check_host_key() {
    auto& d = *impl_;
    std::lock_guard lock(known_hosts_mutex());
    switch (ssh_session_is_known_server(d.session)) {
        case SSH_KNOWN_HOSTS_OK:
            return;
        case SSH_KNOWN_HOSTS_CHANGED:
        case SSH_KNOWN_HOSTS_OTHER:
            throw SSHHostKeyChanged("Host key of panel " + d.host + " has changed: it now offers " + host_key_fingerprint() +
                           ", not the key recorded for this address; the password was not sent. If the panel was "
                           "replaced, use Forget Panel Key");
        case SSH_KNOWN_HOSTS_NOT_FOUND:
        case SSH_KNOWN_HOSTS_UNKNOWN:
            if (ssh_session_update_known_hosts(d.session) != SSH_OK)
                throw SSHError("cannot record the panel's host key: " + d.error());
            return;
        case SSH_KNOWN_HOSTS_ERROR:
        default:
            throw SSHError("cannot check the panel's host key: " + d.error());
    }
}

void SSHClient::authenticate_password(const std::string& user, const std::string& password) {
    auto& d = *impl_;
    auto again = [](int r) { return r == SSH_AUTH_AGAIN; };
    int rc = d.drive([&] { return ssh_userauth_password(d.session, user.c_str(), password.c_str()); }, again,
                     d.io_limit, true, "Authentication");
    // The refusal names the methods the panel still offers.
    if ((rc == SSH_AUTH_DENIED || rc == SSH_AUTH_PARTIAL) &&
        (ssh_userauth_list(d.session, nullptr) & SSH_AUTH_METHOD_INTERACTIVE)) {
        // A few rounds of prompts at most: a panel that keeps asking is refusing.
        for (int round = 0; round < 4; ++round) {
            rc = d.drive([&] { return ssh_userauth_kbdint(d.session, user.c_str(), nullptr); }, again, d.io_limit,
                         true, "Authentication");
            if (rc != SSH_AUTH_INFO) break;
            const int prompts = ssh_userauth_kbdint_getnprompts(d.session);
            for (int i = 0; i < prompts; ++i)
                if (ssh_userauth_kbdint_setanswer(d.session, static_cast<unsigned int>(i), password.c_str()) < 0)
                    throw SSHError(d.error());
        }
        if (rc == SSH_AUTH_INFO) rc = SSH_AUTH_DENIED;
    }
    switch (rc) {
        case SSH_AUTH_SUCCESS:
            return;
        case SSH_AUTH_DENIED:
        case SSH_AUTH_PARTIAL:
            throw SSHLoginRefused("Authentication failed.");
        default:
            throw SSHError(d.error());
    }
}

void SSHClient::open_channel(const std::string& type, std::chrono::milliseconds limit) {
    auto& d = *impl_;
    if (type != "session") throw SSHError("unsupported channel type " + type);
    d.channel = ssh_channel_new(d.session);
    if (!d.channel) throw SSHError(d.error());
    ssh_callbacks_init(&d.callbacks);
    d.callbacks.userdata = &d;
    d.callbacks.channel_exit_status_function = [](ssh_session, ssh_channel, int, void* user) {
        static_cast<Impl*>(user)->exit_status_reported = true;
    };
    d.callbacks.channel_close_function = [](ssh_session, ssh_channel, void* user) {
        static_cast<Impl*>(user)->channel_closed_by_panel = true;
    };
    ssh_set_channel_callbacks(d.channel, &d.callbacks);
    std::string what = "the panel did not confirm the session channel";
    const int rc = d.drive([&] { return ssh_channel_open_session(d.channel); }, [](int r) { return r == SSH_AGAIN; },
                           limit, false, what);
    if (rc != SSH_OK) throw SSHError(d.error());
}

void SSHClient::start_shell() {
    auto& d = *impl_;
    const int rc = d.drive([&] { return ssh_channel_request_shell(d.channel); }, [](int r) { return r == SSH_AGAIN; },
                           d.io_limit, true, "Shell request");
    if (rc != SSH_OK) throw SSHError("the panel refused the shell: " + d.error());
}

bool SSHClient::wait_for_output(std::chrono::milliseconds limit) {
    auto& d = *impl_;
    const auto deadline = Clock::now() + limit;
    for (;;) {
        d.check_cancel();
        const auto left = duration_cast<milliseconds>(deadline - Clock::now());
        const int slice = static_cast<int>(std::clamp<long long>(left.count(), 0, 100));
        const int n = ssh_channel_poll_timeout(d.channel, slice, 0);
        if (n > 0) return true;
        if (n == SSH_ERROR) {
            // What the panel sent before the connection ended is still to be read.
            if (d.connection_gone()) return ssh_channel_poll(d.channel, 0) > 0;
            throw SSHError(d.error());
        }
        if (n == SSH_EOF) {
            // No more output will come. The channel's polls no longer read the
            // connection after its end of file, so the exit status and the close
            // that follow it are taken in here.
            if (d.channel_closed_by_panel || d.exit_status_reported || ssh_channel_is_closed(d.channel)) return false;
            d.pump(slice);
        }
        if (Clock::now() >= deadline) return false;
    }
}

std::string SSHClient::read(std::size_t max) {
    auto& d = *impl_;
    std::string out(max, '\0');
    for (;;) {
        d.check_cancel();
        const int n = ssh_channel_read_nonblocking(d.channel, out.data(), static_cast<uint32_t>(max), 0);
        if (n > 0) {
            out.resize(static_cast<std::size_t>(n));
            return out;
        }
        if (n == SSH_EOF || ssh_channel_is_eof(d.channel) || ssh_channel_is_closed(d.channel)) return {};
        if (n == SSH_ERROR) {
            if (d.connection_gone()) return {};
            throw SSHError(d.error());
        }
        wait_for_output(milliseconds(100));
    }
}

void SSHClient::write(std::string_view bytes) {
    auto& d = *impl_;
    d.check_cancel();
    ssh_set_blocking(d.session, 1);
    const int n = ssh_channel_write(d.channel, bytes.data(), static_cast<uint32_t>(bytes.size()));
    ssh_set_blocking(d.session, 0);
    if (n != static_cast<int>(bytes.size())) throw SSHError(d.error());
}

bool SSHClient::exit_status_ready() {
    auto& d = *impl_;
    return d.exit_status_reported || d.channel_closed_by_panel || ssh_channel_is_closed(d.channel) ||
           d.connection_gone();
}

bool SSHClient::connection_lost() {
    auto& d = *impl_;
    return d.connection_gone() && !d.exit_status_reported && !d.channel_closed_by_panel;
}

void SSHClient::close_channel() {
    auto& d = *impl_;
    // A channel the panel has already closed, or whose connection is gone, is closed.
    if (d.channel_closed_by_panel || ssh_channel_is_closed(d.channel) || d.connection_gone()) return;
    ssh_set_blocking(d.session, 1);
    const int rc = ssh_channel_close(d.channel);
    ssh_set_blocking(d.session, 0);
    if (rc != SSH_OK && !d.connection_gone()) throw SSHError(d.error());
}

bool SSHClient::closed_by_panel() {
    auto& d = *impl_;
    ssh_set_blocking(d.session, 0);
    char buf[1024];
    while (d.channel && !d.connection_gone() && ssh_channel_read_nonblocking(d.channel, buf, sizeof buf, 0) > 0) {
    }
    return d.connection_gone() || !d.channel || d.channel_closed_by_panel || ssh_channel_is_closed(d.channel) ||
           ssh_channel_is_eof(d.channel);
}

int forget_panel_key(const std::filesystem::path& known_hosts_file, const std::string& ip_address) {
    std::lock_guard lock(known_hosts_mutex());
    std::ifstream in(known_hosts_file, std::ios::binary);
    if (!in) return 0;
    std::vector<std::string> kept;
    int removed = 0;
    std::string line;
    const std::string bracketed = "[" + ip_address + "]:";
    while (std::getline(in, line)) {
        // Fields: an optional "@marker", the comma-separated host names, the key.
        std::size_t start = line.find_first_not_of(" \t");
        if (start == std::string::npos || line[start] == '#') {
            kept.push_back(line);
            continue;
        }
        if (line[start] == '@') start = line.find_first_not_of(" \t", line.find_first_of(" \t", start));
        if (start == std::string::npos) {
            kept.push_back(line);
            continue;
        }
        std::size_t end = line.find_first_of(" \t", start);
        if (end == std::string::npos) end = line.size();
        std::string others;
        bool match = false;
        std::istringstream names(line.substr(start, end - start));
        for (std::string name; std::getline(names, name, ',');) {
            if (name == ip_address || name.rfind(bracketed, 0) == 0) {
                match = true;
            } else {
                others += (others.empty() ? "" : ",") + name;
            }
        }
        if (!match) {
            kept.push_back(line);
        } else {
            ++removed;
            // A line shared with other addresses keeps them.
            if (!others.empty()) kept.push_back(line.substr(0, start) + others + line.substr(end));
        }
    }
    in.close();
    if (removed == 0) return 0;
    // Written beside the store and renamed over it, so a crash leaves one whole file.
    auto temp = known_hosts_file;
    temp += ".new";
    {
        std::ofstream out(temp, std::ios::binary | std::ios::trunc);
        for (const auto& k : kept) out << k << '\n';
        if (!out) throw std::runtime_error("cannot write " + utf8_of(temp));
    }
    std::filesystem::rename(temp, known_hosts_file);
    return removed;
}

}  // namespace qv
