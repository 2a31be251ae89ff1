// The TCP connection to a panel that a job hands to its SSHClient: the panel's
// address resolved, connected within a time limit, and made a blocking socket whose
// every send and receive gives up after the same limit.
//
// Threading: connect_to_panel runs on the calling worker's thread and shares
// nothing, so the workers connect at once; it looks at `stopping` at least every
// 100 ms and then gives up.
#pragma once

#include "core/ssh/ssh_client.h"

#include <atomic>
#include <chrono>
#include <stdexcept>
#include <string>

namespace qv {

// The panel's name could not be looked up: trying again soon will not help.
class PanelNotFound : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Connects to `address` (a dotted address stands for itself; a name is looked up the
// system's ordinary way) on `port`, trying its addresses in turn within `limit`, with
// console lines sent at once (no Nagle delay). Throws std::runtime_error with the
// system's own text: the lookup's error (as PanelNotFound) or the connection's, a time-out once `limit`
// has passed, an abort once `stopping` is set. `peer_address`, when given, receives
// the address the connection reached. The caller owns the socket it returns.
native_socket connect_to_panel(const std::string& address, unsigned short port, std::chrono::milliseconds limit,
                               const std::atomic<bool>& stopping, std::string* peer_address);

}  // namespace qv
