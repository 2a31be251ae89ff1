/*
 * Plays the part of a panel's SSH console on libssh and serves kits over a small HTTP server. A
 * Panel binds its port in the constructor and runs a listener thread, which gives each accepted
 * connection a Session with a thread of its own; that thread goes through serve() and console(),
 * and through webu() when a download is asked for. Faults switch single steps of this dialogue to
 * misbehaviour. The records that callers read and the password are guarded by mutex_, the firmware
 * version by its own mutex. stop() must join the listener before the sessions, and the bind is
 * freed last.
 */
#include "panel_sim.h"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <libssh/libssh.h>
#include <libssh/server.h>
#include <openssl/evp.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <stdexcept>

namespace panel_sim {

namespace {

// Read in both directions, by fault_name() and fault_from_name(). A new fault needs a row here, or
// it prints as "?" and cannot be named on the command line.
const std::pair<Fault, const char*> fault_names[] = {
    {Fault::refuse_password, "refuse-password"},
    {Fault::silent_after_handshake, "silent"},
    {Fault::hang, "hang"},
    {Fault::invalid_utf8, "invalid-utf8"},
    {Fault::split_multibyte, "split-multibyte"},
    {Fault::close_mid_download, "close-mid-download"},
    {Fault::burst_exit, "burst-exit"},
    {Fault::changed_host_key, "changed-host-key"},
    {Fault::no_channel_confirm, "no-channel-confirm"},
    {Fault::reboot_stays_up, "reboot-stays-up"},
    {Fault::close_after_download, "close-after-download"},
    {Fault::keyboard_interactive, "keyboard-interactive"},
    {Fault::old_key_exchange, "old-key-exchange"},
};

// Runs once per process however many panels are built. The Panel constructor calls it before it
// starts a thread, so both libraries are set up before a session uses them.
void library_init() {
    static std::once_flag once;
    std::call_once(once, [] {
        ssh_init();
        curl_global_init(CURL_GLOBAL_DEFAULT);
    });
}

// The number is padded to three places, so blocks from 0 to 100 have the same length: 5 gives
// "Downloading:   5%" and 100 gives "Downloading: 100%", each followed by CR LF.
std::string progress_block(int percent) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "Downloading: %3d%%\r\n", percent);
    return buf;
}

}  // namespace

std::string fault_name(Fault f) {
    for (const auto& [fault, name] : fault_names)
        if (fault == f) return name;
    return "?";
}

// The exception's text is meant for the user: the command line tool prints it above the usage.
Fault fault_from_name(const std::string& name) {
    for (const auto& [fault, n] : fault_names)
        if (name == n) return fault;
    throw std::invalid_argument("unknown fault mode '" + name + "'");
}

// One client connection. The list sessions_ owns it, while its own thread works on it through a
// plain pointer, so it may be destroyed only after that thread is joined.
struct Panel::Session {
    ssh_session session = nullptr;
    std::thread thread;
    std::mutex fd_mutex;  // the fd is shut down by stop() only while the session still owns it
    // The value -1 says that the session is giving its socket up and stop() must leave it alone.
    int fd = -1;
    // Set by the session's thread as its last act, so joining a session marked done hardly waits.
    std::atomic<bool> done{false};
};

// Goes from options to host key to listening and starts the thread last, when everything it uses
// is in place. The destructor does not run if a constructor throws, so each failing step frees the
// bind itself.
Panel::Panel(PanelConfig config) : config_(std::move(config)), firmware_(config_.firmware) {
    library_init();
    ssh_bind bind = ssh_bind_new();
    if (!bind) throw std::runtime_error("ssh_bind_new failed");
    bind_ = bind;
    bool no = false;
    const std::string port_text = std::to_string(config_.port);
    // Keeps libssh from reading the machine's own configuration files, which could otherwise
    // change what the panel offers.
    ssh_bind_options_set(bind, SSH_BIND_OPTIONS_PROCESS_CONFIG, &no);
    ssh_bind_options_set(bind, SSH_BIND_OPTIONS_BINDADDR, config_.address.c_str());
    ssh_bind_options_set(bind, SSH_BIND_OPTIONS_BINDPORT_STR, port_text.c_str());
    // The panel then offers this one key exchange only, so a client that does not accept it finds
    // no algorithm in common.
    if (has(Fault::old_key_exchange)) ssh_bind_options_set(bind, SSH_BIND_OPTIONS_KEY_EXCHANGE, "diffie-hellman-group14-sha1");

    ssh_key key = nullptr;
    // With changed_host_key the key file is neither read nor written: the panel starts with a
    // fresh key, and a client that remembers the stored one sees a different key.
    const bool persistent = !config_.host_key_file.empty() && !has(Fault::changed_host_key);
    if (persistent && std::filesystem::exists(config_.host_key_file)) {
        if (ssh_pki_import_privkey_file(config_.host_key_file.string().c_str(), nullptr, nullptr, nullptr, &key) != SSH_OK) {
            ssh_bind_free(bind);
            throw std::runtime_error("cannot read host key file " + config_.host_key_file.string());
        }
    } else {
        if (ssh_pki_generate(SSH_KEYTYPE_ED25519, 0, &key) != SSH_OK) {
            ssh_bind_free(bind);
            throw std::runtime_error("cannot generate a host key");
        }
        // A key that cannot be stored is an error, since the next run would come up with another
        // one. It is freed here because the bind has not taken it over yet.
        if (persistent &&
            ssh_pki_export_privkey_file(key, nullptr, nullptr, nullptr, config_.host_key_file.string().c_str()) != SSH_OK) {
            ssh_key_free(key);
            ssh_bind_free(bind);
            throw std::runtime_error("cannot write host key file " + config_.host_key_file.string());
        }
    }
    install_key(key);

    if (ssh_bind_listen(bind) != SSH_OK) {
        // Copied before the bind is freed, because the text belongs to the bind.
        std::string err = ssh_get_error(bind);
        ssh_bind_free(bind);
        throw std::runtime_error("cannot listen on " + config_.address + ":" + port_text + ": " + err);
    }
    // Asks the socket for its real port: if the configuration says 0, the system has picked one,
    // and callers need that number to connect.
    sockaddr_in sa{};
    socklen_t len = sizeof sa;
    getsockname(ssh_bind_get_fd(bind), reinterpret_cast<sockaddr*>(&sa), &len);
    port_ = ntohs(sa.sin_port);
    listener_ = std::thread([this] { listen_loop(); });
}

Panel::~Panel() { stop(); }

// Takes an ssh_key, publishes its fingerprint and public key line, then hands the key to the bind.
// The caller must not free or use the key afterwards.
void Panel::install_key(void* key_ptr) {
    auto key = static_cast<ssh_key>(key_ptr);
    unsigned char* hash = nullptr;
    size_t hlen = 0;
    ssh_get_publickey_hash(key, SSH_PUBLICKEY_HASH_SHA256, &hash, &hlen);
    char* fp = ssh_get_fingerprint_hash(SSH_PUBLICKEY_HASH_SHA256, hash, hlen);
    char* b64 = nullptr;
    ssh_pki_export_pubkey_base64(key, &b64);
    // Held until the bind has the new key. listen_loop() accepts under the same mutex, so a key is
    // never swapped in the middle of an accept, and readers see a fingerprint and a line of the
    // same key.
    std::lock_guard lock(mutex_);
    fingerprint_ = fp ? fp : "";
    // Key type and base64 text with a space between, as in a known_hosts entry after the host
    // name: "ssh-ed25519 " and then the key.
    key_line_ = std::string(ssh_key_type_to_char(ssh_key_type(key))) + " " + (b64 ? b64 : "");
    ssh_string_free_char(fp);
    ssh_string_free_char(b64);
    ssh_clean_pubkey_hash(&hash);
    // The bind owns the key from here on and hands each new session a copy.
    ssh_bind_options_set(static_cast<ssh_bind>(bind_), SSH_BIND_OPTIONS_IMPORT_KEY, key);
}

// Takes effect for connections accepted from now on; sessions already running keep the copy they
// were given. The port stays the same and the key file is not touched.
void Panel::change_host_key() {
    ssh_key key = nullptr;
    if (ssh_pki_generate(SSH_KEYTYPE_ED25519, 0, &key) != SSH_OK) throw std::runtime_error("cannot generate a host key");
    install_key(key);
}

// serve() compares passwords under the same mutex, so the new one counts from the next login
// attempt. Other fields of config_ are read without a lock and therefore must not change while the
// panel runs.
void Panel::set_password(const std::string& password) {
    std::lock_guard lock(mutex_);
    config_.password = password;
}

std::string Panel::host_key_fingerprint() const {
    std::lock_guard lock(mutex_);
    return fingerprint_;
}
std::string Panel::host_key_line() const {
    std::lock_guard lock(mutex_);
    return key_line_;
}
std::vector<AuthAttempt> Panel::auth_attempts() const {
    std::lock_guard lock(mutex_);
    return auth_attempts_;
}
// Hands out a copy, so the caller can go through it while sessions add more. A download appears
// here once it has ended, whether complete or failed.
std::vector<Download> Panel::downloads() const {
    std::lock_guard lock(mutex_);
    return downloads_;
}
std::vector<std::string> Panel::commands() const {
    std::lock_guard lock(mutex_);
    return commands_;
}

void Panel::stop() {
    // Only the first call does the work, so the destructor may follow an explicit stop().
    if (stopping_.exchange(true)) return;
    // The listener goes first: once it has ended, no session can be added behind the swap below.
    if (listener_.joinable()) listener_.join();
    std::vector<std::unique_ptr<Session>> sessions;
    {
        std::lock_guard lock(mutex_);
        // The list is taken out under the lock and joined without it. Session threads lock mutex_
        // to record commands and downloads, so joining while holding it could wait forever.
        sessions.swap(sessions_);
    }
    // Shutting the sockets down wakes every session blocked in libssh.
    for (auto& s : sessions) {
        std::lock_guard lock(s->fd_mutex);
        // Shuts the socket down but does not close it: the number still belongs to the session,
        // whose thread closes it with ssh_free().
        if (s->fd >= 0) ::shutdown(s->fd, SHUT_RDWR);
    }
    for (auto& s : sessions)
        if (s->thread.joinable()) s->thread.join();
    // Freed only after the threads are joined, since the listener polls and accepts on it.
    if (bind_) {
        ssh_bind_free(static_cast<ssh_bind>(bind_));
        bind_ = nullptr;
    }
}

// Moves ended sessions out under the lock and joins them outside it, so that session threads
// needing mutex_ are not held up.
void Panel::reap_finished(bool all) {
    std::vector<std::unique_ptr<Session>> finished;
    {
        std::lock_guard lock(mutex_);
        for (auto it = sessions_.begin(); it != sessions_.end();) {
            if (all || (*it)->done) {
                finished.push_back(std::move(*it));
                it = sessions_.erase(it);
            } else {
                ++it;
            }
        }
    }
    for (auto& s : finished)
        if (s->thread.joinable()) s->thread.join();
}

void Panel::listen_loop() {
    auto bind = static_cast<ssh_bind>(bind_);
    pollfd pfd{ssh_bind_get_fd(bind), POLLIN, 0};
    while (!stopping_) {
        reap_finished(false);
        // Waits at most 100 ms, so a stop is noticed soon and ended sessions are collected even
        // when nobody connects.
        if (::poll(&pfd, 1, 100) <= 0 || !(pfd.revents & POLLIN)) continue;
        ssh_session session = ssh_new();
        int rc;
        {
            // Keeps install_key() from replacing the host key while the accept passes it to the
            // new session.
            std::lock_guard lock(mutex_);
            rc = ssh_bind_accept(bind, session);
        }
        if (rc != SSH_OK) {
            ssh_free(session);
            continue;
        }
        // webu() sets this time after an update. With a restart of 3 s, connections made in the 3
        // s after the download are dropped here and do not count as accepted sessions.
        if (std::chrono::steady_clock::now().time_since_epoch().count() < restarting_until_) {
            // Restarting: the connection is dropped before any word of SSH.
            ssh_silent_disconnect(session);
            ssh_free(session);
            continue;
        }
        ++sessions_accepted_;
        auto s = std::make_unique<Session>();
        s->session = session;
        s->fd = ssh_get_fd(session);
        int one = 1;  // a console answers at once, as sshd does for interactive sessions
        setsockopt(s->fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        // The pointer stays valid when the owner moves into the list and when the list grows,
        // because the Session itself does not move.
        Session* raw = s.get();
        {
            std::lock_guard lock(mutex_);
            sessions_.push_back(std::move(s));
        }
        // The thread member is set after the session is in the list. That works because this
        // listener thread is also the one that reaps, and stop() joins it before it looks at the
        // sessions.
        raw->thread = std::thread([this, raw] {
            ++sessions_open_;
            serve(*raw);
            {
                // Has to come before ssh_free(), which closes the socket. The system may reuse the
                // number at once, and a late stop() would then shut down somebody else's
                // connection.
                std::lock_guard lock(raw->fd_mutex);
                raw->fd = -1;
            }
            ssh_free(raw->session);
            --sessions_open_;
            raw->done = true;
        });
    }
}

namespace {

// Waits until the client goes away (or the panel stops), answering nothing.
void wait_for_client_to_leave(int fd, const std::atomic<bool>& stopping) {
    char buf[4096];
    while (!stopping) {
        pollfd pfd{fd, POLLIN, 0};
        // The short wait lets the loop see a stop even if the client stays connected and silent.
        if (::poll(&pfd, 1, 100) <= 0) continue;
        // What arrives is thrown away; 0 means the client closed the connection and a negative
        // result that it broke.
        if (::recv(fd, buf, sizeof buf, 0) <= 0) return;
    }
}

ssh_message next_message(ssh_session session) { return ssh_message_get(session); }

}  // namespace

// Leads one client through key exchange, login, channel and shell, in that order, and then into
// console(). Each stage takes messages one at a time; a null message means the connection is gone
// and ends the session. Returning is enough at any point, as the session's thread does the
// freeing.
void Panel::serve(Session& s) {
    ssh_session session = s.session;
    if (ssh_handle_key_exchange(session) != SSH_OK) {
        // The client reads the refusal's reason (no algorithm in common) from the
        // panel's offer; a close at once could reset the connection before it has.
        if (has(Fault::old_key_exchange)) wait_for_client_to_leave(s.fd, stopping_);
        return;
    }
    // The client has its encrypted connection but gets no answer to its login, so only its own
    // time limit can end the wait.
    if (has(Fault::silent_after_handshake)) {
        wait_for_client_to_leave(s.fd, stopping_);
        return;
    }
    // Just one method is offered, so with keyboard_interactive a plain password request is
    // refused.
    const int methods = has(Fault::keyboard_interactive) ? SSH_AUTH_METHOD_INTERACTIVE : SSH_AUTH_METHOD_PASSWORD;
    ssh_set_auth_methods(session, methods);

    bool authenticated = false;
    std::string prompted_user;  // an answer to a prompt does not name the user again
    while (!authenticated && !stopping_) {
        ssh_message m = next_message(session);
        if (!m) return;
        if (ssh_message_type(m) == SSH_REQUEST_AUTH) {
            AuthAttempt a;
            const char* user = ssh_message_auth_user(m);
            a.user = user ? user : "";
            const int sub = ssh_message_subtype(m);
            // Clients commonly begin with a "none" request to learn the methods. It is refused and
            // recorded like any other attempt, so a login with a password can leave two entries.
            a.method = sub == SSH_AUTH_METHOD_PASSWORD      ? "password"
                       : sub == SSH_AUTH_METHOD_NONE        ? "none"
                       : sub == SSH_AUTH_METHOD_INTERACTIVE ? "keyboard-interactive"
                                                            : "other";
            bool ok = false;
            if (sub == SSH_AUTH_METHOD_INTERACTIVE && has(Fault::keyboard_interactive)) {
                // This login takes two messages from the client: the request, answered with the
                // prompt, and the response with the password. Only the response is recorded as an
                // attempt.
                if (!ssh_message_auth_kbdint_is_response(m)) {
                    prompted_user = a.user;
                    // The prompt round; the answer comes as a message of its own.
                    const char* prompts[] = {"Password: "};
                    // Zero asks the client not to show what is typed.
                    char echo[] = {0};
                    ssh_message_auth_interactive_request(m, "", "", 1, prompts, echo);
                    // The continue skips the free at the end of the loop, so the message is freed
                    // here.
                    ssh_message_free(m);
                    continue;
                }
                // One prompt was sent, so exactly one answer is expected; any other number is
                // treated as an empty password.
                const char* answer = ssh_userauth_kbdint_getnanswers(session) == 1
                                         ? ssh_userauth_kbdint_getanswer(session, 0)
                                         : nullptr;
                a.password = answer ? answer : "";
                a.user = prompted_user;
                // set_password() may change the password from another thread during the
                // comparison.
                std::lock_guard lock(mutex_);
                ok = a.user == "dud" && a.password == config_.password && !has(Fault::refuse_password);
            } else if (sub == SSH_AUTH_METHOD_PASSWORD && !has(Fault::keyboard_interactive)) {
// The message API is deprecated in favour of server callbacks, but it keeps this
// simulator a plain sequential dialogue; it is only a test tool.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
                const char* pw = ssh_message_auth_password(m);
#pragma GCC diagnostic pop
                a.password = pw ? pw : "";
                std::lock_guard lock(mutex_);
                ok = a.user == "dud" && a.password == config_.password && !has(Fault::refuse_password);
            }
            {
                std::lock_guard lock(mutex_);
                // Recorded before the reply goes out, so a caller that has seen the result of a
                // login also finds the attempt.
                auth_attempts_.push_back(a);
            }
            if (ok) {
                ssh_message_auth_reply_success(m, 0);
                authenticated = true;
            } else {
                // The refusal names the method the panel takes, so the client knows what it may
                // try next.
                ssh_message_auth_set_methods(m, methods);
                ssh_message_reply_default(m);
            }
        } else {
            ssh_message_reply_default(m);
        }
        ssh_message_free(m);
    }
    if (!authenticated) return;

    ssh_channel channel = nullptr;
    while (!channel && !stopping_) {
        ssh_message m = next_message(session);
        if (!m) return;
        if (ssh_message_type(m) == SSH_REQUEST_CHANNEL_OPEN && ssh_message_subtype(m) == SSH_CHANNEL_SESSION) {
            // The login has succeeded, but the request for a channel stays unanswered until the
            // client gives up.
            if (has(Fault::no_channel_confirm)) {
                ssh_message_free(m);
                wait_for_client_to_leave(s.fd, stopping_);
                return;
            }
            channel = ssh_message_channel_request_open_reply_accept(m);
        } else {
            ssh_message_reply_default(m);
        }
        ssh_message_free(m);
    }
    if (!channel) return;

    bool shell = false;
    // A terminal may be requested before the shell but does not have to be. Other requests get the
    // default reply and the loop goes on waiting for the shell.
    while (!shell && !stopping_) {
        ssh_message m = next_message(session);
        if (!m) return;
        if (ssh_message_type(m) == SSH_REQUEST_CHANNEL) {
            const int sub = ssh_message_subtype(m);
            if (sub == SSH_CHANNEL_REQUEST_SHELL) {
                ssh_message_channel_request_reply_success(m);
                shell = true;
            } else if (sub == SSH_CHANNEL_REQUEST_PTY) {
                pty_requested_ = true;
                ssh_message_channel_request_reply_success(m);
            } else {
                ssh_message_reply_default(m);
            }
        } else {
            ssh_message_reply_default(m);
        }
        ssh_message_free(m);
    }
    if (shell) console(s, channel);
}

namespace {

// Sends the console's output, or in burst mode collects it until "exit". Nothing held here reaches
// the client if the session ends in another way.
struct Writer {
    ssh_channel channel;
    bool burst;
    std::string held;  // burst mode: everything printed, sent at "exit" in one go

    bool out(const std::string& text) {
        if (burst) {
            held += text;
            return true;
        }
        return ssh_channel_write(channel, text.data(), static_cast<uint32_t>(text.size())) ==
               static_cast<int>(text.size());
    }
};

// While corked, TCP holds back segments that are not full, so several small writes travel
// together. Removing the cork sends what is left.
void set_cork(ssh_session session, bool on) {
    int v = on ? 1 : 0;
    setsockopt(ssh_get_fd(session), IPPROTO_TCP, TCP_CORK, &v, sizeof v);
}

// The exit status has to go before the close, as nothing can follow on a closed channel.
void end_shell(ssh_channel channel) {
    ssh_channel_request_send_exit_status(channel, 0);
    ssh_channel_send_eof(channel);
    ssh_channel_close(channel);
}

// Sleeps in slices of at most 20 ms, so a long pause such as the reboot delay does not hold up
// stop().
void sleep_unless(const std::atomic<bool>& stopping, std::chrono::milliseconds d) {
    auto until = std::chrono::steady_clock::now() + d;
    while (!stopping && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::min<std::chrono::milliseconds>(d, std::chrono::milliseconds(20)));
}

}  // namespace

// Collects input until a line is complete, records it, echoes it if asked to, and answers it. It
// returns when the client leaves, the shell ends or the connection is dropped.
void Panel::console(Session& s, void* channel_ptr) {
    auto channel = static_cast<ssh_channel>(channel_ptr);
    ssh_session session = s.session;
    Writer w{channel, has(Fault::burst_exit), {}};
    const std::string greeting = config_.banner + config_.prompt;
    // Written past the Writer, so the banner appears at once even in burst mode.
    if (ssh_channel_write(channel, greeting.data(), static_cast<uint32_t>(greeting.size())) < 0) return;
    auto prompt = [&] {
        if (!config_.prompt.empty()) w.out(config_.prompt);
    };

    std::string pending;
    bool awaiting_confirmation = false;
    while (!stopping_) {
        ssh_channel_poll(channel, 0);  // takes in a close the client sent meanwhile
        if (ssh_channel_is_closed(channel) || ssh_channel_is_eof(channel)) return;
        char buf[4096];
        // Gives 0 when nothing came within 100 ms; the loop then checks for a stop and reads
        // again.
        const int n = ssh_channel_read_timeout(channel, buf, sizeof buf, 0, 100);
        if (n < 0) return;
        pending.append(buf, static_cast<std::size_t>(n));
        std::size_t pos;
        // One read may bring several commands or part of one. From "version\nexit\nre" two lines
        // are handled, and "re" waits in pending for its rest.
        while ((pos = pending.find('\n')) != std::string::npos) {
            std::string line = pending.substr(0, pos);
            pending.erase(0, pos + 1);
            if (!line.empty() && line.back() == '\r') line.pop_back();
            {
                std::lock_guard lock(mutex_);
                commands_.push_back(line);
            }
            if (config_.echo_blocks > 0) {
                // As a console that prints back what is typed, a long line perhaps
                // in pieces.
                const std::string echoed = line + "\r\n";
                const std::size_t blocks = static_cast<std::size_t>(config_.echo_blocks);
                // Rounded up, so no more pieces come out than asked for. "version" with CR LF is 9
                // bytes: in 2 blocks the piece is (9 + 1) / 2 = 5, giving 5 and 4 bytes. With more
                // blocks than bytes the piece is 1, never 0, so the loop ends.
                const std::size_t piece = (echoed.size() + blocks - 1) / blocks;
                for (std::size_t at = 0; at < echoed.size(); at += piece) {
                    if (at > 0) sleep_unless(stopping_, config_.block_gap);
                    w.out(echoed.substr(at, piece));
                }
            }
            // The line after "reboot" is taken as the answer, whatever it says. Only a bare "y"
            // confirms; "yes" or an empty line cancels.
            if (awaiting_confirmation) {
                awaiting_confirmation = false;
                if (line == "y") {
                    ++reboots_;
                    w.out("Rebooting...\r\n");
                    // The reboot is announced and counted, but the connection stays open and the
                    // console goes on taking commands.
                    if (has(Fault::reboot_stays_up)) continue;
                    sleep_unless(stopping_, config_.reboot_delay);
                    // Drops the connection without an SSH goodbye, as a machine going down does.
                    // The channel is gone with it, so nothing may be written after this.
                    ssh_silent_disconnect(session);
                    return;
                }
                w.out("Reboot cancelled\r\n");
                prompt();
                continue;
            }
            if (line == "version") {
                if (has(Fault::invalid_utf8)) {
                    // The byte 0xff cannot occur in valid UTF-8.
                    w.out("\r\n" + firmware() + "\xff\r\n");
                } else if (has(Fault::split_multibyte)) {
                    // The two bytes of one UTF-8 character are sent with a pause between them, so
                    // a client that decodes each block by itself sees half a character.
                    w.out("\r\n" + firmware() + " \xc3");
                    sleep_unless(stopping_, config_.block_gap);
                    w.out("\xa9\r\n");
                } else {
                    w.out("\r\n" + firmware() + "\r\n");
                    // Each line is 48 bytes with its CR LF, so the 24 lines make 1152 bytes.
                    if (w.burst)  // pushes the host name and MAC lines past the first 1024 bytes
                        for (int i = 0; i < 24; ++i) w.out("filler line of the console log, nothing to see\r\n");
                }
                prompt();
            } else if (line == "\\ip") {
                w.out("\r\nHost Name    " + config_.hostname + "\r\nMAC Address  " + config_.mac_address +
                      "\r\nIP Address   " + config_.address + "\r\n");
                prompt();
            } else if (line == "exit") {
                // No exit status and no close: the client's "exit" stays without any answer.
                if (has(Fault::hang)) continue;
                if (w.burst) {
                    // Everything in one TCP segment, so the client sees the output and
                    // the exit status together.
                    set_cork(session, true);
                    // The pieces and the end of the shell are all written under the cork.
                    for (std::size_t i = 0; i < w.held.size(); i += 512) {
                        const auto part = w.held.substr(i, 512);
                        ssh_channel_write(channel, part.data(), static_cast<uint32_t>(part.size()));
                    }
                    end_shell(channel);
                    set_cork(session, false);
                } else {
                    end_shell(channel);
                }
                return;
            } else if (line.rfind("webu ", 0) == 0) {
                // A dropped connection has freed the channel with it.
                if (!webu(s, channel, line.substr(5))) return;
                // webu() can end the shell itself and still return true, as with burst_exit. Lines
                // that came after the command are then dropped.
                if (ssh_channel_is_closed(channel)) return;
            } else if (line == "reboot") {
                w.out("Reboot the unit? (y/n)\r\n");
                awaiting_confirmation = true;
            } else if (!line.empty()) {
                w.out("Unknown command: " + line + "\r\n");
                prompt();
            } else {
                prompt();
            }
        }
    }
}

namespace {

// Shared between webu() and the two curl callbacks. These run inside curl_easy_perform() on the
// session's own thread, so the fields need no lock.
struct Transfer {
    ssh_channel channel;
    const std::atomic<bool>* stopping;
    Download* download;
    bool keep_body;
    // Starts below 0, so "0%" counts as a change and is printed.
    int last_percent = -1;
    // A percentage never gets to 101, so the default means that the panel does not drop the
    // transfer.
    int abort_at = 101;  // close_mid_download: the percentage at which the panel drops
    bool hang = false;
    bool aborted_mid = false;
    bool write_failed = false;
    EVP_MD_CTX* digest = nullptr;
};

// Lower-case hex of the digest of everything received so far.
std::string hex_digest(EVP_MD_CTX* ctx) {
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    // Closes the digest, so this may be called once per transfer, after the last byte.
    EVP_DigestFinal_ex(ctx, md, &n);
    static const char* digits = "0123456789abcdef";
    std::string out;
    for (unsigned int i = 0; i < n; ++i) {
        // High half first, then the low half: the byte 0xaf gives "af".
        out += digits[md[i] >> 4];
        out += digits[md[i] & 15];
    }
    return out;
}

// Takes each piece of the body: counts it, hashes it and keeps it if asked to. It returns the full
// size, since libcurl treats any other number as a failed write and ends the transfer.
size_t on_body(char* data, size_t size, size_t count, void* user) {
    auto* t = static_cast<Transfer*>(user);
    t->download->bytes += size * count;
    if (t->digest) EVP_DigestUpdate(t->digest, data, size * count);
    if (t->keep_body) t->download->body.append(data, size * count);
    return size * count;
}

// libcurl calls this often, also while no data flows, and any result but 0 aborts the transfer.
// That is how a stop, a planned drop and a client that has left end a running download.
int on_progress(void* user, curl_off_t total, curl_off_t now, curl_off_t, curl_off_t) {
    auto* t = static_cast<Transfer*>(user);
    if (*t->stopping) return 1;
    // The size is not known yet, or the server did not give one, so there is no percentage to
    // print.
    if (total <= 0) return 0;
    // Rounded down: 29,999 of 100,000 bytes is 29%, and 30,000 is 30%.
    const int percent = static_cast<int>(now * 100 / total);
    // Tested before printing, so with close_mid_download the last line shows less than 30%.
    if (percent >= t->abort_at) {
        t->aborted_mid = true;
        return 1;
    }
    // "100%" is printed once the transfer has really ended.
    if (percent != t->last_percent && percent < 100 && !(t->hang && percent > 42)) {
        t->last_percent = percent;
        const std::string block = progress_block(percent);
        if (ssh_channel_write(t->channel, block.data(), static_cast<uint32_t>(block.size())) < 0) {
            // Tells webu() that the client can no longer be written to, so it prints no failure
            // text.
            t->write_failed = true;
            return 1;
        }
    }
    return 0;
}

}  // namespace

// Answers one download command. A script comes first, then the faults that need no transfer, then
// a real download with curl. The result is false only when the connection was dropped: the channel
// is then freed and the caller must not touch it.
bool Panel::webu(Session& s, void* channel_ptr, const std::string& url) {
    auto channel = static_cast<ssh_channel>(channel_ptr);
    auto write = [&](const std::string& text) {
        ssh_channel_write(channel, text.data(), static_cast<uint32_t>(text.size()));
    };

    if (!config_.webu_script.empty()) {
        // Gathers all the blocks, so "100%" is also found when a script splits it, as in "10" and
        // "0%". Nothing is fetched or recorded in this mode.
        std::string printed;
        for (const auto& block : config_.webu_script) {
            write(block);
            printed += block;
            sleep_unless(stopping_, config_.block_gap);
        }
        // A console with a prompt shows it again; one without ends its shell.
        if (printed.find("100%") == std::string::npos) {
            if (config_.prompt.empty()) end_shell(channel);
            else write(config_.prompt);
        }
        return true;
    }
    // Progress up to 50% and the end of the shell go out under one cork; nothing is fetched and no
    // download is recorded.
    if (has(Fault::burst_exit)) {
        set_cork(s.session, true);
        for (int p : {10, 20, 30, 40, 50}) write(progress_block(p));
        end_shell(channel);
        set_cork(s.session, false);
        return true;
    }
    if (has(Fault::invalid_utf8)) {
        write("Downloading: \xff 42%\r\n");
        return true;
    }
    if (has(Fault::split_multibyte)) {
        write("Downloading:  42%\xc3");
        sleep_unless(stopping_, config_.block_gap);
        write("\xa9\r\n");
        return true;
    }

    // Filled in privately and added to downloads_ only when finished, so other threads never see
    // it half done.
    Download download;
    download.url = url;
    Transfer t{channel, &stopping_, &download, config_.keep_download_bodies};
    // Tests compare what each panel received with the kit without keeping the bytes.
    std::unique_ptr<EVP_MD_CTX, void (*)(EVP_MD_CTX*)> digest(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    if (config_.hash_downloads) {
        EVP_DigestInit_ex(digest.get(), EVP_sha256(), nullptr);
        t.digest = digest.get();
    }
    if (has(Fault::close_mid_download)) t.abort_at = 30;
    t.hang = has(Fault::hang);

    CURL* curl = curl_easy_init();
    // The prefix makes libcurl read the rest as an address and not as the name of a network
    // interface.
    const std::string interface = "host!" + config_.address;  // the file server sees the panel's own address
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_INTERFACE, interface.c_str());
    // Keeps libcurl from using signals, which do not go together with transfers on several
    // threads.
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    // An HTTP status of 400 or more becomes an error; otherwise the server's error page would
    // count as the kit.
    curl_easy_setopt(curl, CURLOPT_FAILONERROR, 1L);
    // Limits the connecting alone to 10 seconds; the transfer that follows has no limit here.
    curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT, 10L);
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, on_body);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &t);
    curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, on_progress);
    curl_easy_setopt(curl, CURLOPT_XFERINFODATA, &t);
    // Despite its name this turns progress on: libcurl does not call on_progress without it.
    curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
    const CURLcode rc = curl_easy_perform(curl);
    curl_easy_cleanup(curl);
    // Done before the outcome is looked at, so a failed download carries the hash of the part that
    // arrived.
    if (t.digest) download.sha256 = hex_digest(t.digest);

    // Has to be tested before rc: the abort also makes curl report an error, and the drop would
    // end as an ordinary failed download with the connection still open.
    if (t.aborted_mid) {
        download.error = "connection closed mid-download";
        {
            std::lock_guard lock(mutex_);
            // Recorded before the connection goes, so whoever notices the drop already finds the
            // entry.
            downloads_.push_back(download);
        }
        ssh_silent_disconnect(s.session);
        return false;
    }
    if (rc != CURLE_OK) {
        download.error = curl_easy_strerror(rc);
        {
            std::lock_guard lock(mutex_);
            downloads_.push_back(download);
        }
        // Written only if somebody is there to read it. The prompt comes with it, and the console
        // takes the next command.
        if (!t.write_failed && !stopping_) write("Download failed: " + download.error + "\r\n" + config_.prompt);
        return true;
    }
    download.complete = true;
    {
        std::lock_guard lock(mutex_);
        downloads_.push_back(download);
    }
    if (!config_.firmware_after_update.empty()) {
        // From here on "version" answers with the new firmware, in sessions already open as well.
        std::lock_guard lock(firmware_mutex_);
        firmware_ = config_.firmware_after_update;
    }
    // Set before the connection is dropped or "100%" is sent, so a client that reconnects at once
    // already meets the restart. A duration of 0 means no restart.
    if (config_.restart_after_update.count() > 0)
        restarting_until_ = (std::chrono::steady_clock::now() + config_.restart_after_update).time_since_epoch().count();
    if (has(Fault::close_after_download)) {
        // As a panel that restarts to install the kit the moment it has it.
        ssh_silent_disconnect(s.session);
        return false;
    }
    if (t.hang) return true;  // the shell stays open and "100%" never comes
    // A pause first, as a panel checks the kit before it says it is done: "100%"
    // then reaches the worker as a block of its own.
    sleep_unless(stopping_, config_.block_gap);
    write(progress_block(100));
    // The two counters show whether the client kept the shell open to the end. A text counts as
    // written only if all of its bytes were accepted.
    for (const auto& text : config_.after_download) {
        sleep_unless(stopping_, config_.block_gap);
        // A closed channel refuses what is written to it: the client closed it too soon.
        ssh_channel_poll(channel, 0);  // takes in a close the client sent meanwhile
        if (ssh_channel_is_closed(channel) ||
            ssh_channel_write(channel, text.data(), static_cast<uint32_t>(text.size())) != static_cast<int>(text.size()))
            ++after_download_refused_;
        else
            ++after_download_written_;
    }
    if (!config_.prompt.empty()) write(config_.prompt);
    return true;
}

// Behind a mutex of its own, as a session that finishes an update may change the version while
// another one prints it.
std::string Panel::firmware() const {
    std::lock_guard lock(firmware_mutex_);
    return firmware_;
}

// The reference stays valid as more panels are added, because the list holds pointers and the
// panels do not move. If the constructor throws, the list is unchanged.
Panel& Simulator::add(PanelConfig config) {
    panels_.push_back(std::make_unique<Panel>(std::move(config)));
    return *panels_.back();
}

// Stops the panels one after another and keeps them in the list, so their records can still be
// read.
void Simulator::stop() {
    for (auto& p : panels_) p->stop();
}

// Leaves the port at 0 in the address, so the system picks a free one, and reads it back after
// listening. Its thread starts last, when the socket and the port are ready.
KitServer::KitServer(std::string body, std::string address) : body_(std::move(body)), address_(std::move(address)) {
    listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    inet_pton(AF_INET, address_.c_str(), &sa.sin_addr);
    if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || ::listen(listen_fd_, 256) != 0) {
        ::close(listen_fd_);
        throw std::runtime_error("kit server cannot listen on " + address_);
    }
    socklen_t len = sizeof sa;
    getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&sa), &len);
    port_ = ntohs(sa.sin_port);
    thread_ = std::thread([this] { loop(); });
}

KitServer::~KitServer() { stop(); }

// The name serves for the URL alone: loop() does not look at the path and answers any request with
// the same body.
std::string KitServer::url(const std::string& name) const {
    return "http://" + address_ + ":" + std::to_string(port_) + "/" + name;
}

// One entry per connection in the order of arrival, so a panel that downloads twice is listed
// twice.
std::vector<std::string> KitServer::client_addresses() const {
    std::lock_guard lock(mutex_);
    return clients_;
}

void KitServer::stop() {
    if (stopping_.exchange(true)) return;
    // The thread ends only after its connections have, and the socket is closed after that, so
    // loop() never polls a closed descriptor.
    if (thread_.joinable()) thread_.join();
    ::close(listen_fd_);
}

// Accepts connections until stopped and gives each a thread. All of them use this object's body,
// so they are joined before the loop returns.
void KitServer::loop() {
    std::vector<std::thread> connections;
    while (!stopping_) {
        pollfd pfd{listen_fd_, POLLIN, 0};
        if (::poll(&pfd, 1, 100) <= 0) continue;
        sockaddr_in peer{};
        socklen_t len = sizeof peer;
        const int fd = ::accept4(listen_fd_, reinterpret_cast<sockaddr*>(&peer), &len, SOCK_CLOEXEC);
        if (fd < 0) continue;
        char text[INET_ADDRSTRLEN] = {};
        inet_ntop(AF_INET, &peer.sin_addr, text, sizeof text);
        {
            std::lock_guard lock(mutex_);
            // Shows which address a download came from, which is the panel's own because webu()
            // binds to it.
            clients_.push_back(text);
        }
        connections.emplace_back([this, fd] {
            // A single read or write waits at most 5 seconds, so a silent client cannot keep its
            // thread, and with it stop(), waiting without end.
            timeval tv{5, 0};
            setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
            setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
            std::string request;
            char buf[2048];
            // The blank line ends the request's headers, and it may arrive split over several
            // reads.
            while (request.find("\r\n\r\n") == std::string::npos && !stopping_) {
                const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
                if (n <= 0) break;
                request.append(buf, static_cast<std::size_t>(n));
            }
            // The length is what gives on_progress() its total; without it a panel would print no
            // percentages.
            const std::string head = "HTTP/1.0 200 OK\r\nContent-Type: application/octet-stream\r\nContent-Length: " +
                                     std::to_string(body_.size()) + "\r\n\r\n";
            std::string all = head + body_;
            std::size_t sent = 0;
            while (sent < all.size() && !stopping_) {
                // Sends at most 16 KB at a time, so a stop is noticed between the pieces.
                // MSG_NOSIGNAL turns a write to a client that has left, as after a mid-download
                // drop, into an error; the signal would end the whole process.
                const ssize_t n = ::send(fd, all.data() + sent, std::min<std::size_t>(16384, all.size() - sent), MSG_NOSIGNAL);
                if (n <= 0) break;
                // The system may take less than was offered, so the next send starts after what
                // really went out.
                sent += static_cast<std::size_t>(n);
            }
            ::close(fd);
        });
    }
    for (auto& t : connections) t.join();
}

}  // namespace panel_sim
