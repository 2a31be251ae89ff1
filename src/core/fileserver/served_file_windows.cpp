// Files are read in blocks of 16384 bytes into one buffer kept for the whole
// download and written to the connection, each block one step of its progress.
#include "core/fileserver/served_file.h"

#include "core/fileserver/connection.h"
#include "core/fileserver/download_tracker.h"

#include <windows.h>

#include <system_error>
#include <vector>

namespace qv {

namespace {

// Owns the handle from construction on. The read position lives in the handle, so no offset is
// kept here.
class WindowsServedFile : public ServedFile {
public:
    WindowsServedFile(HANDLE file, std::uint64_t size, std::int64_t modified)
        : file_(file), size_(size), modified_(modified) {}
    ~WindowsServedFile() override { CloseHandle(file_); }

    std::uint64_t size() const override { return size_; }
    std::int64_t modified() const override { return modified_; }

    // A larger `max` is cut to one block: asked for 50000, it sends at most 16384, so the caller
    // has to loop. The read moves the position before the write, so a block whose write throws is
    // not read again.
    std::size_t send_some(Connection& out, std::size_t max) override {
        if (max > http_copy_block) max = http_copy_block;
        // Grows straight to a full block, so a small first request does not cause a second
        // allocation later.
        if (buffer_.size() < max) buffer_.resize(http_copy_block);
        DWORD got = 0;
        if (!ReadFile(file_, buffer_.data(), static_cast<DWORD>(max), &got, nullptr))
            throw std::system_error(static_cast<int>(GetLastError()), std::system_category());
        out.write_all(buffer_.data(), got);
        return got;
    }

private:
    HANDLE file_;
    std::uint64_t size_;
    std::int64_t modified_;
    std::vector<char> buffer_;
};

}  // namespace

std::unique_ptr<ServedFile> ServedFile::open(const std::filesystem::path& file) {
    // The sharing flags let other programs write, rename or delete the file during a download; the
    // size is the one read at opening.
    HANDLE h = CreateFileW(file.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                           nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_SEQUENTIAL_SCAN, nullptr);
    if (h == INVALID_HANDLE_VALUE) return nullptr;
    BY_HANDLE_FILE_INFORMATION info{};
    // The disk test turns away pipes and character devices, which can also be opened by name.
    if (!GetFileInformationByHandle(h, &info) || (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) ||
        GetFileType(h) != FILE_TYPE_DISK) {
        CloseHandle(h);
        return nullptr;
    }
    // Widened before the shift, since shifting a 32-bit value by 32 is undefined; high 1 and low 0
    // give 4294967296.
    const std::uint64_t size = (static_cast<std::uint64_t>(info.nFileSizeHigh) << 32) | info.nFileSizeLow;
    // FILETIME counts 100 ns steps from 1601; the HTTP dates count seconds from 1970.
    const std::uint64_t ticks =
        (static_cast<std::uint64_t>(info.ftLastWriteTime.dwHighDateTime) << 32) | info.ftLastWriteTime.dwLowDateTime;
    // 116444736000000000 ticks become 11644473600 seconds and so 0; the signed subtraction lets
    // earlier times come out negative.
    const std::int64_t modified = static_cast<std::int64_t>(ticks / 10000000ULL) - 11644473600LL;
    return std::make_unique<WindowsServedFile>(h, size, modified);
}

}  // namespace qv
