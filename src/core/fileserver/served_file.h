// The body of a file server answer: a file of the served folder, sent on the
// connection in the platform's own way, by served_file_posix.cpp (sendfile) or
// served_file_windows.cpp (blocks read and written).
//
// Threading: one ServedFile per request, used only on that request's thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>

namespace qv {

class Connection;

// A file of the served folder, open for sending. One source per platform.
class ServedFile {
public:
    // No value when the path is not a regular file that can be opened for reading.
    static std::unique_ptr<ServedFile> open(const std::filesystem::path& file);
    virtual ~ServedFile() = default;
    virtual std::uint64_t size() const = 0;
    virtual std::int64_t modified() const = 0;  // seconds since 1970
    // Sends some of the next at most `max` bytes of the file, waiting (within the
    // connection's time limit) until the connection takes at least one; returns how
    // many it took, 0 at the end of the file. Throws on a failed or timed-out write.
    virtual std::size_t send_some(Connection& out, std::size_t max) = 0;
};

}  // namespace qv
