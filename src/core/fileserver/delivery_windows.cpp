// SIO_TCP_INFO (Windows 10 1703 and later) gives the connection's state and the
// bytes in flight: once the end of our stream, sent behind the whole body, is
// acknowledged (FIN_WAIT_2, TIME_WAIT) every byte is. Where the query is refused
// (older Windows, Wine) nothing is known, and the client's clean close is all the
// file server goes by.
#include "core/fileserver/delivery.h"

#include <winsock2.h>
#include <mstcpip.h>

namespace qv {

namespace {

// TCP_INFO_v0 and its states, which the SDK headers declare only for builds that
// require Windows 10: the program also runs where the query is refused.
struct TcpInfoV0 {
    int State;
    ULONG Mss;
    ULONG64 ConnectionTimeMs;
    BOOLEAN TimestampsEnabled;
    ULONG RttUs;
    ULONG MinRttUs;
    ULONG BytesInFlight;
    ULONG Cwnd;
    ULONG SndWnd;
    ULONG RcvWnd;
    ULONG RcvBuf;
    ULONG64 BytesOut;
    ULONG64 BytesIn;
    ULONG BytesReordered;
    ULONG BytesRetrans;
    ULONG FastRetrans;
    ULONG DupAcksIn;
    ULONG TimeoutEpisodes;
    UCHAR SynRetrans;
};
constexpr DWORD sio_tcp_info = _WSAIORW(IOC_VENDOR, 39);
constexpr int tcp_state_closed = 0, tcp_state_fin_wait_2 = 6, tcp_state_time_wait = 10;

bool query(SOCKET socket, TcpInfoV0& info) {
    DWORD version = 0;
    DWORD returned = 0;
    return ::WSAIoctl(socket, sio_tcp_info, &version, sizeof version, &info, sizeof info, &returned, nullptr,
                      nullptr) == 0;
}

}  // namespace

DeliveryState delivery_state(boost::asio::ip::tcp::socket::native_handle_type socket) {
    TcpInfoV0 info{};
    if (!query(socket, info)) return {};
    const std::uint64_t outstanding = info.BytesInFlight;
    if (info.State == tcp_state_fin_wait_2 || info.State == tcp_state_time_wait) return {Delivery::acknowledged, 0};
    if (info.State == tcp_state_closed)
        return outstanding == 0 ? DeliveryState{Delivery::acknowledged, 0} : DeliveryState{Delivery::lost, outstanding};
    return {Delivery::pending, outstanding};
}

bool acknowledgements_known() {
    static const bool known = [] {
        const SOCKET probe = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
        if (probe == INVALID_SOCKET) return false;
        TcpInfoV0 info{};
        const bool ok = query(probe, info) || ::WSAGetLastError() == WSAENOTCONN;
        ::closesocket(probe);
        return ok;
    }();
    return known;
}

}  // namespace qv
