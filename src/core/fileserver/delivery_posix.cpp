// SIOCOUTQ gives the bytes written and not yet acknowledged (the end of our stream
// counts as one while it waits); TCP_INFO's state tells a reset apart from a
// connection that still waits for its acknowledgements.
#include "core/fileserver/delivery.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#if defined(__linux__)
#include <linux/sockios.h>
#endif

namespace qv {

DeliveryState delivery_state(boost::asio::ip::tcp::socket::native_handle_type socket) {
#if defined(__linux__) && defined(SIOCOUTQ)
    int unacknowledged = 0;
    if (::ioctl(socket, SIOCOUTQ, &unacknowledged) != 0 || unacknowledged < 0) return {};
    if (unacknowledged == 0) return {Delivery::acknowledged, 0};
    const auto outstanding = static_cast<std::uint64_t>(unacknowledged);
    tcp_info info{};
    socklen_t len = sizeof info;
    if (::getsockopt(socket, IPPROTO_TCP, TCP_INFO, &info, &len) != 0) return {Delivery::unknown, outstanding};
    // Closed with bytes unacknowledged: the client reset the connection (or it was
    // given up), they never reach it.
    if (info.tcpi_state == TCP_CLOSE) return {Delivery::lost, outstanding};
    return {Delivery::pending, outstanding};
#else
    (void)socket;
    return {};
#endif
}

bool acknowledgements_known() {
#if defined(__linux__) && defined(SIOCOUTQ)
    return true;
#else
    return false;
#endif
}

}  // namespace qv
