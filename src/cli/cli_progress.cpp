#include "cli/cli_progress.h"

namespace qv::cli {

namespace {
// "42%": a download's share, as the file server and the panel's console report it.
std::optional<int> percent(const std::string& s) {
    if (s.size() < 2 || s.size() > 4 || s.back() != '%') return std::nullopt;
    int v = 0;
    for (std::size_t i = 0; i + 1 < s.size(); ++i) {
        if (s[i] < '0' || s[i] > '9') return std::nullopt;
        v = v * 10 + (s[i] - '0');
    }
    return v;
}
}  // namespace

void Progress::begin(std::size_t units) {
    std::lock_guard lock(mutex_);
    units_ = units;
}

void Progress::clear_bar() {
    if (bar_shown_) err_ << "\r\033[K";
    bar_shown_ = false;
}

void Progress::unit_changed(const UnitPtr& unit) {
    if (terminal_ || !unit) return;
    const std::string status = unit->status();
    if (status.empty()) return;
    if (auto p = percent(status); p && *p % 25 != 0) return;
    std::lock_guard lock(mutex_);
    std::string& last = last_[unit.get()];
    if (last == status) return;
    last = status;
    err_ << unit->ip_address() << ": " << status << "\n" << std::flush;
}

void Progress::line(const std::string& text) {
    std::lock_guard lock(mutex_);
    clear_bar();
    err_ << text << "\n" << std::flush;
}

void Progress::draw(const RunStatus& s) {
    if (!terminal_) return;
    std::lock_guard lock(mutex_);
    const std::size_t total = units_ ? units_ : s.units;
    const std::size_t done = s.succeeded + s.failed + s.cancelled;
    constexpr std::size_t width = 30;
    const std::size_t filled = total ? std::min(width, done * width / total) : width;
    std::string bar = "\r[" + std::string(filled, '#') + std::string(width - filled, '.') + "] " +
                      std::to_string(done) + "/" + std::to_string(total) + "  ok " + std::to_string(s.succeeded) +
                      "  failed " + std::to_string(s.failed);
    if (s.retries) bar += "  retries " + std::to_string(s.retries);
    const std::string text = run_status_text(s);
    if (!text.empty()) bar += "  " + text;
    err_ << bar << "\033[K" << std::flush;
    bar_shown_ = true;
}

void Progress::end(const RunStatus& s, std::size_t held) {
    std::lock_guard lock(mutex_);
    clear_bar();
    std::string text = std::to_string(s.succeeded) + " of " + std::to_string(s.units + held) + " succeeded, " +
                       std::to_string(s.failed) + " failed";
    if (s.cancelled) text += ", " + std::to_string(s.cancelled) + " not run";
    if (held) text += ", " + std::to_string(held) + " held back by the check before the update";
    if (s.retries) text += " (" + std::to_string(s.retries) + " retries)";
    if (!s.stop_text.empty()) text += ". " + s.stop_text;
    err_ << text << "\n" << std::flush;
}

}  // namespace qv::cli
