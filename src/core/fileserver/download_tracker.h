// The progress of one download as the rows show it: the body counted in blocks, each
// change of the whole percentage sent as "HTTP Progress" for the client's address,
// and "Transfer Complete" once the client has taken the whole file.
//
// Threading: one HTTPDownloadTracker per download, stepped on its request thread;
// complete() may run later on the ClosingWatch's thread, after the last step. Its
// "HTTP Progress" sends run on the thread that steps it, so receivers are entered
// from several request threads at once. download_percent is pure.
#pragma once

#include "core/base/signal_bus.h"

#include <cstddef>
#include <cstdint>
#include <string>

namespace qv {

// The body is counted in blocks of this size; each block is one tracker step.
inline constexpr std::size_t http_copy_block = 16384;

// Counts one download's blocks and reports each change of the whole percentage.
// "100%" and then "Transfer Complete" are reported once, by complete(), when the
// client has taken the whole file; until then the share shown stops at 99, so a
// row never reads "100%" for a kit that did not arrive whole.
class HTTPDownloadTracker {
public:
    HTTPDownloadTracker(SignalBus& bus, std::uint64_t totalSize, std::string client_ip);
    // One step: `bytes` more of the file taken by the connection, a block of 16384
    // or the shorter last one. Never counts past the file's size.
    void handle(std::uint64_t bytes = http_copy_block);
    // The client has the whole file: "100%" and "Transfer Complete", once.
    void complete();

    std::uint64_t sizeWritten = 0;
    std::uint64_t totalSize = 0;
    long long lastShownPercent = 0;
    std::string client_ip;

private:
    void show(long long percent);

    SignalBus& bus_;
    bool complete_ = false;
};

// Whole percentage of `written` of `total`, the quotient taken first, halves rounded
// to the even neighbour.
long long download_percent(std::uint64_t written, std::uint64_t total);

}  // namespace qv
