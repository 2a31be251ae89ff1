#include "core/ssh/download_watch.h"

#include <algorithm>
#include <utility>

namespace qv {

namespace {

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// A request path as the file server reads it: without query and fragment, its
// percent-escapes decoded, so that a panel that escapes other characters than the
// URL it was given still asks for the same kit.
std::string decoded_path(const std::string& path) {
    const std::string raw = path.substr(0, path.find_first_of("?#"));
    std::string out;
    for (std::size_t i = 0; i < raw.size(); ++i) {
        if (raw[i] == '%' && i + 2 < raw.size() && hex_value(raw[i + 1]) >= 0 && hex_value(raw[i + 2]) >= 0) {
            out += static_cast<char>(hex_value(raw[i + 1]) * 16 + hex_value(raw[i + 2]));
            i += 2;
        } else {
            out += raw[i];
        }
    }
    return out;
}

}  // namespace

DownloadWatch::DownloadWatch(SignalBus& bus, std::vector<std::string> addresses, std::string kit_path)
    : state_(std::make_shared<State>()) {
    state_->addresses = std::move(addresses);
    state_->kit_path = kit_path.empty() ? std::string() : decoded_path(kit_path);
    auto ours = [state = state_.get()](const std::string& address) {
        return std::find(state->addresses.begin(), state->addresses.end(), address) != state->addresses.end();
    };
    // The bus holds the state alive for the length of each call, and calls
    // nothing once this watch (its one owner) is gone.
    bus.connect(sig::http_progress, state_, {"status"}, [state = state_.get(), ours](const Payload& p) {
        const auto& [address, text] = p.get<std::pair<std::string, std::string>>("status");
        if (!ours(address)) return;
        {
            std::lock_guard lock(state->mutex);
            if (text == "Transfer Complete") state->complete = true;
            else if (!text.empty() && text.back() == '%') state->last_share = text;
        }
        state->changed.notify_all();
    });
    // The file server's error answers: {"client", "path", "code", "reason"}.
    bus.connect(sig::server_status, state_, {"data"}, [state = state_.get(), ours](const Payload& p) {
        const auto& data = p.get<TextMap>("data");
        const auto client = data.find("client"), path = data.find("path"), code = data.find("code");
        if (client == data.end() || path == data.end() || code == data.end() || state->kit_path.empty()) return;
        if (!ours(client->second) || decoded_path(path->second) != state->kit_path) return;
        const auto reason = data.find("reason");
        std::lock_guard lock(state->mutex);
        if (!state->refusal.empty()) return;
        state->refusal = "the file server answered " + code->second +
                         (reason == data.end() || reason->second.empty() ? "" : " (" + reason->second + ")") +
                         " for " + path->second;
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

std::string DownloadWatch::refusal() {
    std::lock_guard lock(state_->mutex);
    return state_->refusal;
}

}  // namespace qv
