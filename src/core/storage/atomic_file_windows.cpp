#include "core/storage/atomic_file.h"
#include "core/base/utf8_path.h"

#include <windows.h>

#include <stdexcept>
#include <string>

namespace qv {

namespace {
std::string last_error_text() {
    const DWORD code = GetLastError();
    char* text = nullptr;
    FormatMessageA(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                   nullptr, code, 0, reinterpret_cast<LPSTR>(&text), 0, nullptr);
    std::string out = text ? text : ("error " + std::to_string(code));
    if (text) LocalFree(text);
    while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
    return out;
}
}  // namespace

void replace_file_durably(const std::filesystem::path& file, std::string_view content, FileAccess) {
    std::wstring tmp = file.wstring() + L".tmp-" + std::to_wstring(GetCurrentProcessId()) + L"-" +
                       std::to_wstring(GetTickCount64());
    HANDLE h = CreateFileW(tmp.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) throw std::runtime_error("cannot write '" + utf8_of(file) + "': " + last_error_text());
    auto fail = [&](const char* what) {
        const std::string why = last_error_text();
        DeleteFileW(tmp.c_str());
        throw std::runtime_error(std::string("cannot ") + what + " '" + utf8_of(file) + "': " + why);
    };
    std::size_t done = 0;
    while (done < content.size()) {
        DWORD written = 0;
        const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(content.size() - done, 1u << 30));
        if (!WriteFile(h, content.data() + done, chunk, &written, nullptr)) {
            CloseHandle(h);
            fail("write");
        }
        done += written;
    }
    if (!FlushFileBuffers(h)) {
        CloseHandle(h);
        fail("flush");
    }
    CloseHandle(h);
    if (!MoveFileExW(tmp.c_str(), file.wstring().c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH))
        fail("replace");
}

}  // namespace qv
