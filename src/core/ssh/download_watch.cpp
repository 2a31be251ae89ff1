#include "core/ssh/download_watch.h"

#include <algorithm>
#include <utility>

namespace qv {

DownloadWatch::DownloadWatch(SignalBus& bus, std::vector<std::string> addresses) : state_(std::make_shared<State>()) {
    state_->addresses = std::move(addresses);
    // The bus holds the state alive for the length of each call, and calls
    // nothing once this watch (its one owner) is gone.
    bus.connect(sig::http_progress, state_, {"status"}, [state = state_.get()](const Payload& p) {
        const auto& [address, text] = p.get<std::pair<std::string, std::string>>("status");
        if (std::find(state->addresses.begin(), state->addresses.end(), address) == state->addresses.end())
            return;
        {
            std::lock_guard lock(state->mutex);
            if (text == "Transfer Complete") state->complete = true;
            else if (!text.empty() && text.back() == '%') state->last_share = text;
        }
        state->changed.notify_all();
    });
}

bool DownloadWatch::complete(std::chrono::milliseconds limit) {
    std::unique_lock lock(state_->mutex);
    if (state_->last_share.empty()) return state_->complete;
    return state_->changed.wait_for(lock, limit, [&] { return state_->complete; });
}

std::string DownloadWatch::seen() {
    std::lock_guard lock(state_->mutex);
    if (state_->complete) return "file server sent the whole kit";
    if (state_->last_share.empty()) return "file server saw no download";
    return "file server sent " + state_->last_share;
}

}  // namespace qv
