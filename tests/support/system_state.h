// What the system tells of this process, for suites that wait on a state rather
// than for a while: its threads and whether one sleeps, the files it holds open,
// and the TCP sockets of its network namespace. Linux tells it through /proc;
// where nothing tells it, the answers say that nothing is known.
#pragma once

#include <atomic>
#include <cstddef>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <system_error>
#include <vector>

#ifdef __linux__
#include <sys/syscall.h>
#include <unistd.h>
#endif

namespace qv::test {

// Threads of the process now; nothing where the system does not tell. (Wine shows
// the Linux /proc to the Windows build too, as drive Z:.)
inline std::optional<std::size_t> thread_count() {
    std::size_t n = 0;
    std::error_code ec;
    for (std::filesystem::directory_iterator it("/proc/self/task", ec), end; !ec && it != end; it.increment(ec)) ++n;
    if (ec) return std::nullopt;
    return n;
}

#ifdef __linux__
// The state letter of one thread of the process ('R' runs, 'S' and 'D' sleep);
// nothing once the thread has gone.
inline std::optional<char> thread_state(long tid) {
    std::ifstream in("/proc/self/task/" + std::to_string(tid) + "/stat");
    std::string stat;
    if (!std::getline(in, stat)) return std::nullopt;
    const auto close = stat.rfind(')');  // the name in parentheses may hold anything
    if (close == std::string::npos || close + 2 >= stat.size()) return std::nullopt;
    return stat[close + 2];
}

inline bool asleep(char state) { return state == 'S' || state == 'D'; }
#endif

// Tells when a thread has gone to sleep: the thread calls here() just before the
// call that should make it wait (a get() on an empty queue, say); asleep() then
// holds once it sleeps. Where the system does not tell, asleep() holds as soon as
// here() has run: a wait on it then only keeps the steps in order.
class SleepWatch {
public:
    void here() {
#ifdef __linux__
        tid_ = static_cast<long>(::syscall(SYS_gettid));
#else
        tid_ = 1;
#endif
    }
    bool asleep() const {
        const long tid = tid_;
        if (tid == 0) return false;
#ifdef __linux__
        const auto state = thread_state(tid);
        return state && qv::test::asleep(*state);
#else
        return true;
#endif
    }

private:
    std::atomic<long> tid_{0};
};

// Every thread of the process but the caller sleeps: whatever the others were
// woken for has been done. True where the system does not tell.
inline bool other_threads_asleep() {
#ifdef __linux__
    const std::string self = std::to_string(::syscall(SYS_gettid));
    std::error_code ec;
    for (std::filesystem::directory_iterator it("/proc/self/task", ec), end; !ec && it != end; it.increment(ec)) {
        const std::string tid = it->path().filename().string();
        if (tid == self) continue;
        const auto state = thread_state(std::stol(tid));
        if (state && !asleep(*state)) return false;
    }
#endif
    return true;
}

// The process holds `file` open; nothing where the system does not tell.
inline std::optional<bool> file_open(const std::filesystem::path& file) {
#ifdef __linux__
    std::error_code ec;
    const auto wanted = std::filesystem::canonical(file, ec);
    if (ec) return false;
    for (std::filesystem::directory_iterator it("/proc/self/fd", ec), end; !ec && it != end; it.increment(ec)) {
        std::error_code gone;  // the descriptor may close while it is looked at
        if (std::filesystem::read_symlink(it->path(), gone) == wanted) return true;
    }
    if (!ec) return false;
#else
    (void)file;
#endif
    return std::nullopt;
}

// One IPv4 TCP socket of the network namespace, as /proc/net/tcp shows it.
struct TcpSocket {
    unsigned short local_port = 0;
    unsigned short remote_port = 0;
    int state = 0;                  // the kernel's TCP state number, below
    std::size_t send_queue = 0;     // bytes written and not yet acknowledged
    std::size_t receive_queue = 0;  // bytes not yet read; on a listener, the connections not yet accepted
};
inline constexpr int tcp_established = 0x01, tcp_fin_wait1 = 0x04, tcp_fin_wait2 = 0x05, tcp_listen = 0x0A;

// Every IPv4 TCP socket of the network namespace; nothing where the system does not tell.
inline std::optional<std::vector<TcpSocket>> tcp_sockets() {
    std::ifstream in("/proc/net/tcp");
    if (!in) return std::nullopt;
    std::vector<TcpSocket> out;
    std::string line;
    std::getline(in, line);  // the column names
    while (std::getline(in, line)) {
        // "  0: 0100007F:1F90 00000000:0000 0A 00000000:00000000 ..."
        std::istringstream fields(line);
        std::string slot, local, remote, state, queues;
        if (!(fields >> slot >> local >> remote >> state >> queues)) continue;
        const auto port = [](const std::string& address) {
            return static_cast<unsigned short>(std::stoul(address.substr(address.find(':') + 1), nullptr, 16));
        };
        TcpSocket s;
        s.local_port = port(local);
        s.remote_port = port(remote);
        s.state = std::stoi(state, nullptr, 16);
        s.send_queue = std::stoul(queues.substr(0, queues.find(':')), nullptr, 16);
        s.receive_queue = std::stoul(queues.substr(queues.find(':') + 1), nullptr, 16);
        out.push_back(s);
    }
    return out;
}

// Connections that wait in the queue of the socket listening on `port`, not yet
// accepted; nothing where the system does not tell or no socket listens there.
inline std::optional<std::size_t> accept_queue_length(unsigned short port) {
    const auto sockets = tcp_sockets();
    if (!sockets) return std::nullopt;
    for (const auto& s : *sockets)
        if (s.local_port == port && s.state == tcp_listen) return s.receive_queue;
    return std::nullopt;
}

// The state of the connection from local port `local` to remote port `remote`;
// nothing where the system does not tell or there is no such connection.
inline std::optional<int> tcp_state(unsigned short local, unsigned short remote) {
    const auto sockets = tcp_sockets();
    if (!sockets) return std::nullopt;
    for (const auto& s : *sockets)
        if (s.local_port == local && s.remote_port == remote) return s.state;
    return std::nullopt;
}

}  // namespace qv::test
