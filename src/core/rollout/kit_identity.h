// The identity of a picked kit file, its size and SHA-256 digest, so that the user
// can compare it with the digest the vendor publishes before rolling it out.
//
// Threading: identify_kit() has no shared state. A KitIdentifier reads on a thread
// of its own, one kit at a time: identify() (from one owning thread) stops a reading
// still under way, waits for it and starts the new one; `done` is called on the
// reading thread. The destructor stops and joins the reading.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>

namespace qv {

struct KitIdentity {
    std::string file_name;
    std::uintmax_t size = 0;
    std::string sha256;  // lower-case hex
};

// Reads the whole file once. Throws std::runtime_error naming the file when it
// cannot be read, or when `stop` is set before the end.
KitIdentity identify_kit(const std::filesystem::path& file, const std::atomic<bool>* stop = nullptr);

// "Kit {name}: {size} bytes, SHA-256 {digest}"
std::string kit_identity_line(const KitIdentity& kit);

class KitIdentifier {
public:
    KitIdentifier() = default;
    ~KitIdentifier();
    KitIdentifier(const KitIdentifier&) = delete;
    KitIdentifier& operator=(const KitIdentifier&) = delete;

    // `done` receives the log line: the identity, or why the file could not be read.
    // A reading stopped by a later identify() or by the destructor reports nothing.
    void identify(std::filesystem::path file, std::function<void(const std::string&)> done);

private:
    void stop_reading();
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

}  // namespace qv
