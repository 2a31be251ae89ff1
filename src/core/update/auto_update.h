// The update check: once per program start, one HTTPS GET of the version the
// maker's update server names; when it is newer than the program's own, the signal
// "Software Update" carries the download page to whoever offers it to the user.
//
// Threading: start() runs the check on a thread of its own, which ends after the
// one check. The owner ends it with stop() (the transfer is abandoned at once,
// without a console line) and join(); the destructor does both, so the check never
// holds the program open. "Software Update" is sent on the check's thread.
// parse_strict_version() and compare_versions() are pure and callable anywhere.
#pragma once

#include "core/base/signal_bus.h"

#include <atomic>
#include <chrono>
#include <compare>
#include <cstddef>
#include <string>
#include <string_view>
#include <thread>

namespace qv {

// A strict version number: major.minor[.patch][{a|b}N]. The numbers are kept as
// decimal digit texts without leading zeros, so that no number is too long to
// compare.
struct StrictVersion {
    std::string major, minor, patch = "0";
    char tag = 0;  // 0 without a pre-release tag, else 'a' or 'b'
    std::string tag_number;

    bool operator==(const StrictVersion&) const = default;
};

// Reads a strict version number. One line feed at the very end is allowed; any
// other character out of the grammar (a carriage return, blanks, a fourth part, a
// letter other than a or b) makes it invalid. Throws std::invalid_argument
// "invalid version number '{text}'".
StrictVersion parse_strict_version(std::string_view text);

// Major, minor, patch numerically; then a release above any pre-release, 'a'
// below 'b', and the greater tag number above the lesser.
std::strong_ordering compare_versions(const StrictVersion& a, const StrictVersion& b);

// The program's name as the update server's paths write it: lower case, runs of
// white space made one "_", white space at both ends dropped ("quorvel_updater").
std::string update_name(const std::string& program_name);

struct AutoUpdateOptions {
    // Trust only this CA bundle (PEM) instead of the system's store. For tests with
    // a certificate made on the spot; the program leaves it empty.
    std::string ca_file;
    // The whole GET, connection included, ends with an error after this long, so a
    // server that accepts and never answers cannot hold the check for ever.
    std::chrono::milliseconds timeout{30000};
    // An answer is a short text; a longer body is an error, not read to the end.
    std::size_t max_body = 64 * 1024;
};

class AutoUpdate {
public:
    AutoUpdate(SignalBus& bus, std::string server_url, std::string program_name, std::string program_version,
               AutoUpdateOptions options = {});
    ~AutoUpdate();
    AutoUpdate(const AutoUpdate&) = delete;
    AutoUpdate& operator=(const AutoUpdate&) = delete;

    // Runs run() on the check's own thread. Called once; a second call throws
    // std::logic_error.
    void start();
    // Abandons a check in progress; it ends without a console line or signal.
    void stop();
    // Waits for the check's thread to end; nothing when it was never started.
    void join();

    // One check: GET the version address, compare, send "update" when newer. Every
    // failure becomes the console line "Error in update_check:  {description}".
    void run();
    // Sends "Software Update" with `message` and `url`.
    void send(const std::string& message, const std::string& url);

    // "{server_url}/updates/{name}/current_version"
    std::string version_address() const;
    // "{server_url}/updates/{name}"
    std::string download_page() const;

    const std::string server_url;
    const std::string program_name;
    const std::string program_version;

private:
    std::string fetch(const std::string& address);

    SignalBus& bus_;
    const AutoUpdateOptions options_;
    void* multi_ = nullptr;  // the CURLM handle; curl_multi_wakeup() lets stop() end a wait at once
    std::atomic<bool> stop_requested_{false};
    std::thread thread_;
};

}  // namespace qv
