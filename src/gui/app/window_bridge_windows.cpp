#include "gui/app/window_bridge.h"

#include "core/base/utf8_path.h"

#include <wx/msw/wrapwin.h>
#include <wx/toplevel.h>

#include <cstdint>
#include <cstring>
#include <cwctype>
#include <string>

namespace {

// What the running window leaves in its block: the window's handle and its process.
struct Block {
    std::uint64_t window;
    std::uint32_t process;
};

// The block's name in the user's session: the settings folder (its case does not
// count on Windows) hashed, so that each folder has one.
std::wstring block_name(const std::filesystem::path& folder) {
    std::wstring text = folder.lexically_normal().wstring();
    std::uint64_t hash = 1469598103934665603ull;  // FNV-1a
    for (wchar_t c : text) {
        hash ^= static_cast<std::uint64_t>(std::towlower(c));
        hash *= 1099511628211ull;
    }
    wchar_t name[64];
    swprintf(name, 64, L"Local\\QuorvelUpdater.window.%016llx", static_cast<unsigned long long>(hash));
    return name;
}

}  // namespace

struct WindowBridge::Impl {
    HANDLE mapping = nullptr;
};

WindowBridge::WindowBridge(const std::filesystem::path& settings_folder, wxTopLevelWindow& window)
    : impl_(std::make_unique<Impl>()) {
    const std::wstring name = block_name(settings_folder);
    HANDLE mapping = ::CreateFileMappingW(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, sizeof(Block), name.c_str());
    if (!mapping) return;
    void* view = ::MapViewOfFile(mapping, FILE_MAP_WRITE, 0, 0, sizeof(Block));
    if (!view) {
        ::CloseHandle(mapping);
        return;
    }
    Block block{reinterpret_cast<std::uint64_t>(window.GetHWND()), ::GetCurrentProcessId()};
    std::memcpy(view, &block, sizeof block);
    ::UnmapViewOfFile(view);
    impl_->mapping = mapping;
}

WindowBridge::~WindowBridge() {
    if (impl_->mapping) ::CloseHandle(impl_->mapping);
}

bool WindowBridge::open() const { return impl_->mapping != nullptr; }

bool raise_running_window(const std::filesystem::path& settings_folder) {
    const std::wstring name = block_name(settings_folder);
    HANDLE mapping = ::OpenFileMappingW(FILE_MAP_READ, FALSE, name.c_str());
    if (!mapping) return false;
    Block block{};
    if (const void* view = ::MapViewOfFile(mapping, FILE_MAP_READ, 0, 0, sizeof(Block))) {
        std::memcpy(&block, view, sizeof block);
        ::UnmapViewOfFile(view);
    }
    ::CloseHandle(mapping);
    const HWND window = reinterpret_cast<HWND>(block.window);
    // Only the window the block names, of the process that left it there.
    DWORD process = 0;
    if (!window || !::IsWindow(window) || (::GetWindowThreadProcessId(window, &process), process) != block.process)
        return false;
    // This start was the user's last action: it may hand the foreground on.
    ::AllowSetForegroundWindow(block.process);
    if (::IsIconic(window)) ::ShowWindow(window, SW_RESTORE);
    ::SetForegroundWindow(window);
    ::BringWindowToTop(window);
    return true;
}

void bring_to_front(wxTopLevelWindow& window) {
    if (window.IsIconized()) window.Iconize(false);
    window.Show();
    window.Raise();
}
