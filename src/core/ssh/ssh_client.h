// The SSH client of the panel jobs: libssh on a TCP socket that the job has already
// connected, with the store of known panel keys (an OpenSSH known-hosts file).
//
// Threading: one SSHClient is used by one thread at a time. The known-hosts file is
// read and written under one process-wide lock, so the twenty workers and the
// "Forget Panel Key" command may use it at once.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <filesystem>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace qv {

// File name of the store of known panel keys inside the program's storage folder.
inline constexpr const char* known_panel_keys_file = "known_panel_keys";

// Native socket handle (a SOCKET on Windows).
#ifdef _WIN32
using native_socket = unsigned long long;
#else
using native_socket = int;
#endif

// An error of the SSH client, described in words fit for a unit's status.
class SSHError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// The panel refused the login: the password (or the account) is wrong.
class SSHLoginRefused : public SSHError {
public:
    using SSHError::SSHError;
};

// The panel shows another host key than the one recorded for its address.
class SSHHostKeyChanged : public SSHError {
public:
    using SSHError::SSHError;
};

// The handshake found no algorithm of some kind that both sides know: the
// description is one short sentence; the panel's offer, long and technical, is
// kept apart for a console line.
class SSHAlgorithmMismatch : public SSHError {
public:
    SSHAlgorithmMismatch(const std::string& sentence, std::string panel_offer)
        : SSHError(sentence), panel_offer_(std::move(panel_offer)) {}
    const std::string& panel_offer() const { return panel_offer_; }

private:
    std::string panel_offer_;
};

// The short sentence and the panel's offer for a handshake error of libssh that
// names a kind of algorithm without a match ("kex error : no match for method kex
// algos: server [...], client [...]"); no value for any other error.
std::optional<SSHAlgorithmMismatch> algorithm_mismatch(const std::string& handshake_error);

class SSHClient {
public:
    // Takes the connected socket over: it is closed, with everything the session
    // holds, when the client is destroyed (and nothing is sent to the panel then).
    // `host` and `port` name the panel in the known-hosts file; `io_limit` bounds
    // each wait for the panel during the handshake and the login. A set `cancel`
    // makes every wait give up with an SSHError.
    SSHClient(native_socket socket, std::string host, unsigned short port, std::filesystem::path known_hosts_file,
              std::chrono::milliseconds io_limit, const std::atomic<bool>* cancel = nullptr);
    ~SSHClient();
    SSHClient(const SSHClient&) = delete;
    SSHClient& operator=(const SSHClient&) = delete;

    // Client side of the SSH handshake.
    void start();
    // The panel's host key as "SHA256:..." (after start()).
    std::string host_key_fingerprint() const;
    // Compares the panel's key with the one recorded for its address: records it on
    // first sight, throws an SSHError naming the new key's fingerprint when it differs.
    void check_host_key();
    // Password authentication; a panel that offers "keyboard-interactive" instead
    // (or as well, and refused the password) has each of its prompts answered with
    // the same password, as common SSH clients do.
    void authenticate_password(const std::string& user, const std::string& password);
    // Opens a channel of the type ("session"), failing when the panel has not
    // confirmed it within `limit`.
    void open_channel(const std::string& type, std::chrono::milliseconds limit);
    // An interactive shell, without a pseudo-terminal.
    void start_shell();
    // At most `max` bytes, waiting until at least one has arrived; empty once the
    // channel has closed.
    std::string read(std::size_t max);
    // Waits at most `limit` until the channel has bytes to read; tells whether it has.
    bool wait_for_output(std::chrono::milliseconds limit);
    void write(std::string_view bytes);
    // The panel has reported the shell's exit status, or the channel has closed.
    bool exit_status_ready();
    // The connection ended without the panel ending the shell or its channel first.
    bool connection_lost();
    void close_channel();
    // For a connection left open: reads and drops whatever the panel sent and tells
    // whether the panel has closed the connection or the channel. Never waits.
    bool closed_by_panel();

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// Removes every key recorded for `ip_address` (on any port) from the known-hosts
// file, so a replaced panel at that address is accepted again. Returns how many
// entries were removed; a missing file removes none.
int forget_panel_key(const std::filesystem::path& known_hosts_file, const std::string& ip_address);

}  // namespace qv
