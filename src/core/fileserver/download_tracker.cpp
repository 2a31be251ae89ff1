#include "core/fileserver/download_tracker.h"

#include <algorithm>
#include <cmath>
#include <string>
#include <utility>

namespace qv {

long long download_percent(std::uint64_t written, std::uint64_t total) {
    const double pct = (static_cast<double>(written) / static_cast<double>(total)) * 100.0;
    const double below = std::floor(pct);
    const double diff = pct - below;  // exact for the magnitudes of a file size
    double r = below;
    if (diff > 0.5 || (diff == 0.5 && std::fmod(below, 2.0) != 0.0)) r = below + 1.0;
    return static_cast<long long>(r);
}

HTTPDownloadTracker::HTTPDownloadTracker(SignalBus& bus, std::uint64_t total, std::string ip)
    : totalSize(total), client_ip(std::move(ip)), bus_(bus) {}

void HTTPDownloadTracker::handle(std::uint64_t bytes) {
    if (complete_) return;
    sizeWritten = std::min(totalSize, sizeWritten + bytes);
    // All taken by the connection is not yet all received: complete() says that.
    if (sizeWritten == totalSize) return;
    show(std::min(download_percent(sizeWritten, totalSize), 99LL));
}

void HTTPDownloadTracker::complete() {
    if (complete_) return;
    complete_ = true;
    sizeWritten = totalSize;
    show(100);
    bus_.send(sig::http_progress, {{"status", std::make_pair(client_ip, std::string("Transfer Complete"))}});
}

void HTTPDownloadTracker::show(long long percent) {
    if (percent == lastShownPercent) return;
    lastShownPercent = percent;
    bus_.send(sig::http_progress, {{"status", std::make_pair(client_ip, std::to_string(percent) + "%")}});
}

}  // namespace qv
