// Whether a client's TCP has acknowledged every byte sent on a connection: the kit
// counts as delivered only then, not when the connection took the bytes, nor when
// the client's end of the stream came (a panel may close its sending side with its
// request and still give up before the tail). The system's own count of bytes sent
// and not yet acknowledged tells it, by delivery_posix.cpp (SIOCOUTQ and TCP_INFO)
// or delivery_windows.cpp (SIO_TCP_INFO, where the system has it).
//
// Threading: pure queries of one socket, any thread.
#pragma once

#include <boost/asio/ip/tcp.hpp>

#include <cstdint>

namespace qv {

enum class Delivery {
    acknowledged,  // every byte sent, and the end of our stream, acknowledged
    pending,       // bytes still wait for their acknowledgement; the connection lives
    lost,          // the connection ended (a reset) with bytes unacknowledged
    unknown,       // this system does not tell
};

struct DeliveryState {
    Delivery delivery = Delivery::unknown;
    std::uint64_t outstanding = 0;  // bytes not yet acknowledged, where told
};

// For a connected socket whose sending side is shut behind the whole answer.
DeliveryState delivery_state(boost::asio::ip::tcp::socket::native_handle_type socket);

// True where delivery_state can tell (Linux; Windows 10 1703 and later, not Wine).
bool acknowledgements_known();

}  // namespace qv
