// Reading the PC's IP-enabled network adapters: WMI on Windows, getifaddrs and the
// routing table elsewhere. The interface monitor holds one reader and calls it only
// from its own thread.
#pragma once

#include "core/model/datastore.h"

#include <memory>
#include <vector>

namespace qv {

class AdapterReader {
public:
    virtual ~AdapterReader() = default;

    // Called once on the reading thread before its first read(), and once when that
    // thread is about to end (COM's apartment on Windows lives in between).
    virtual void begin_thread() {}
    virtual void end_thread() {}

    // The adapters now, in the system's order, one record each, with index,
    // description, addresses, subnets, gateways (no value when the adapter has no
    // default gateway) and DHCP filled in; broadcast addresses are left empty.
    // Throws when the adapters cannot be read.
    virtual std::vector<InterfaceConfig> read() = 0;
};

// The reader of this platform.
std::shared_ptr<AdapterReader> make_platform_adapter_reader();

}  // namespace qv
