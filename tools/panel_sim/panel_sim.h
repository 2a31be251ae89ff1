// A simulated Quorvel panel: an SSH server on libssh's server API that speaks the
// panel console ("version", "\ip", "exit", "webu {url}", "reboot" then "y"), so the
// SSH workers can be tested and measured without real panels.
//
// Threading: each Panel listens on its own thread and serves every session on a
// thread of its own, so one panel handles several sessions at once. The record
// getters may be called from any thread while it serves. stop() (or the
// destructor) ends the listener and every session and joins all of them.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace panel_sim {

enum class Fault {
    refuse_password,         // every password is refused
    silent_after_handshake,  // key exchange done, then nothing is ever answered
    hang,                    // the shell stays open: "exit" ignored, "webu" stops before "100%"
    invalid_utf8,            // console output carries a byte that is not UTF-8
    split_multibyte,         // a two-byte character is split across two blocks
    close_mid_download,      // the connection is dropped part way through "webu"
    burst_exit,              // several blocks, then the exit status at once
    changed_host_key,        // a fresh host key instead of the one in the key file
    no_channel_confirm,      // the session channel is never confirmed
    reboot_stays_up,         // "reboot" is confirmed but the connection is never closed
    close_after_download,    // "webu" takes the whole kit, then drops the connection without "100%"
    keyboard_interactive,    // offers "keyboard-interactive" only: the password is asked for by a prompt
    old_key_exchange,        // offers only a key exchange that clients no longer offer by default
};

// Text form used by the program's command line ("refuse-password", ...).
std::string fault_name(Fault f);
Fault fault_from_name(const std::string& name);  // throws std::invalid_argument

struct PanelConfig {
    std::string address = "127.0.0.2";
    std::uint16_t port = 22;  // 0: the system chooses (see Panel::port())
    std::string password = "dud";
    // Persistent host key (created on first use); empty: a fresh key for this run.
    std::filesystem::path host_key_file;
    std::set<Fault> faults;

    std::string firmware = "v2.4.15";
    std::string hostname = "PANEL-12";
    std::string mac_address = "00:60:9f:a1:b2:c3";
    std::string banner = "\r\nQuorvel Panel Console\r\nReady.\r\n";
    // The console's prompt ("PANEL-12> "): shown after the banner and again after
    // the answer to each command; "" for none.
    std::string prompt;
    // Echo mode: each line typed is printed back first, with CR LF, in this many
    // blocks (block_gap apart); 0 echoes nothing.
    int echo_blocks = 0;
    // After "100%" of a whole download the console prints these lines (block_gap
    // apart) before its prompt, as a panel that goes on to install; each write is
    // recorded in after_download_writes().
    std::vector<std::string> after_download;

    // When not empty, "webu" prints these blocks (gap between them) instead of
    // downloading, then ends its shell unless a block holds "100%".
    std::vector<std::string> webu_script;
    std::chrono::milliseconds block_gap{150};
    std::chrono::milliseconds reboot_delay{200};
    // A panel that installs what it took: after a whole download it reports this
    // firmware ("" keeps the old one) and, for `restart_after_update`, drops every
    // new connection as it restarts (0: it stays up).
    std::string firmware_after_update;
    std::chrono::milliseconds restart_after_update{0};
    bool keep_download_bodies = false;  // keep the bytes received, not only their count
    bool hash_downloads = false;        // record the SHA-256 of the bytes received
};

struct AuthAttempt {
    std::string user;
    std::string method;  // "password", "none", ...
    std::string password;
};

struct Download {
    std::string url;
    std::uint64_t bytes = 0;
    bool complete = false;
    std::string error;  // empty when the transfer succeeded
    std::string body;   // only with keep_download_bodies
    std::string sha256;  // with hash_downloads: SHA-256 of the bytes received, lower-case hex
};

class Panel {
public:
    // Binds and starts listening; throws std::runtime_error when it cannot.
    explicit Panel(PanelConfig config);
    ~Panel();
    Panel(const Panel&) = delete;
    Panel& operator=(const Panel&) = delete;

    void stop();

    const PanelConfig& config() const { return config_; }
    const std::string& address() const { return config_.address; }
    std::uint16_t port() const { return port_; }

    // "SHA256:..." of the key the panel offers now, and its OpenSSH public form.
    std::string host_key_fingerprint() const;
    std::string host_key_line() const;  // "ssh-ed25519 AAAA..."
    // The panel is replaced: new sessions see a fresh host key.
    void change_host_key();
    void set_password(const std::string& password);

    std::vector<AuthAttempt> auth_attempts() const;
    std::vector<Download> downloads() const;
    std::vector<std::string> commands() const;  // console lines received, in order
    int sessions_accepted() const { return sessions_accepted_; }
    int sessions_open() const { return sessions_open_; }
    int reboots() const { return reboots_; }
    // The firmware the console reports now.
    std::string firmware() const;
    bool pty_requested() const { return pty_requested_; }
    // Of the lines printed after a whole download, how many reached an open channel
    // and how many found it closed.
    int after_download_written() const { return after_download_written_; }
    int after_download_refused() const { return after_download_refused_; }

private:
    struct Session;
    void listen_loop();
    void serve(Session& s);
    void console(Session& s, void* channel);
    bool webu(Session& s, void* channel, const std::string& url);  // false: connection dropped
    void reap_finished(bool all);
    void install_key(void* key);
    bool has(Fault f) const { return config_.faults.count(f) != 0; }

    PanelConfig config_;
    std::uint16_t port_ = 0;
    void* bind_ = nullptr;  // ssh_bind
    std::atomic<bool> stopping_{false};
    std::thread listener_;

    mutable std::mutex mutex_;  // guards everything below and the bind's key
    std::string fingerprint_, key_line_;
    std::vector<std::unique_ptr<Session>> sessions_;
    std::vector<AuthAttempt> auth_attempts_;
    std::vector<Download> downloads_;
    std::vector<std::string> commands_;
    std::atomic<int> sessions_accepted_{0}, sessions_open_{0}, reboots_{0};
    std::atomic<bool> pty_requested_{false};
    std::atomic<int> after_download_written_{0}, after_download_refused_{0};
    mutable std::mutex firmware_mutex_;
    std::string firmware_;
    std::atomic<std::int64_t> restarting_until_{0};  // steady-clock nanoseconds
};

// Several panels in one process.
class Simulator {
public:
    Simulator() = default;
    ~Simulator() { stop(); }
    Panel& add(PanelConfig config);
    void stop();
    std::vector<std::unique_ptr<Panel>>& panels() { return panels_; }

private:
    std::vector<std::unique_ptr<Panel>> panels_;
};

// A minimal HTTP/1.0 file server on loopback that serves one body for any GET and
// records the client address of every request (the panels download from it).
class KitServer {
public:
    KitServer(std::string body, std::string address = "127.0.0.1");
    ~KitServer();
    std::uint16_t port() const { return port_; }
    std::string url(const std::string& name) const;
    std::vector<std::string> client_addresses() const;
    void stop();

private:
    void loop();
    std::string body_;
    int listen_fd_ = -1;
    std::uint16_t port_ = 0;
    std::atomic<bool> stopping_{false};
    std::thread thread_;
    mutable std::mutex mutex_;
    std::vector<std::string> clients_;
    std::string address_;
};

}  // namespace panel_sim
