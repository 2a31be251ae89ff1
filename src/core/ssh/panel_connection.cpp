#include "core/ssh/panel_connection.h"

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <algorithm>
#include <cerrno>
#include <stdexcept>
#include <system_error>

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>
#endif

namespace qv {

namespace {

using namespace std::chrono;
using Clock = steady_clock;
using boost::asio::ip::tcp;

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

native_socket connect_to_panel(const std::string& address, unsigned short port, milliseconds limit,
                               const std::atomic<bool>& stopping, std::string* peer_address) {
    boost::asio::io_context io;
    tcp::resolver resolver(io);
    boost::system::error_code ec;
    // No flags: the system's ordinary lookup, where a dotted address stands for itself.
    const auto endpoints = resolver.resolve(address, std::to_string(port), tcp::resolver::numeric_service, ec);
    if (ec) throw PanelNotFound(ec.message());
#ifdef _WIN32
    const native_socket fd = connect_plain(endpoints, Clock::now() + limit, stopping, peer_address);
#else
    tcp::socket socket(io);
    boost::system::error_code result = boost::asio::error::would_block;
    boost::asio::async_connect(socket, endpoints,
                               [&](const boost::system::error_code& e, const tcp::endpoint&) { result = e; });
    const auto deadline = Clock::now() + limit;
    while (result == boost::asio::error::would_block && Clock::now() < deadline && !stopping)
        io.run_for(std::min<Clock::duration>(deadline - Clock::now(), milliseconds(100)));
    if (result == boost::asio::error::would_block) {
        socket.close();
        io.run();
        throw std::runtime_error(
            boost::system::error_code(stopping ? boost::asio::error::operation_aborted : boost::asio::error::timed_out)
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
        set_socket_limits(fd, limit);
    } catch (...) {
#ifdef _WIN32
        ::closesocket(static_cast<SOCKET>(fd));
#else
        ::close(fd);
#endif
        throw;
    }
    return fd;
}

}  // namespace qv
