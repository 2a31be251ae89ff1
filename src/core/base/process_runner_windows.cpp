// The process layer on Windows: CreateProcessW with our own command line (Boost's
// quoting doubles inner double quotes, which netsh does not read back as written),
// no console window, and both output pipes read at once on two threads.
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include "core/base/process_runner.h"

#include <mutex>
#include <system_error>
#include <thread>

namespace qv {

struct ProcessRunner::Impl {
    std::mutex mutex;
    bool cancelled = false;
    HANDLE running = nullptr;  // the child that cancel() may end; open until run() closes it
};

ProcessRunner::ProcessRunner() : impl_(std::make_unique<Impl>()) {}
ProcessRunner::~ProcessRunner() = default;

namespace {

// Converts in two calls: the first only measures, the second fills. The length is passed
// explicitly, so n counts no terminating null. Empty text returns early because
// MultiByteToWideChar rejects a length of zero.
std::wstring widen(const std::string& text) {
    if (text.empty()) return {};
    int n = MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
    std::wstring wide(static_cast<std::size_t>(n), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), wide.data(), n);
    return wide;
}

std::string last_error_text(DWORD code) {
    return std::system_category().message(static_cast<int>(code));
}

// Owns one handle and closes it at scope exit, so a throw in run() releases whatever was opened
// before it. Copying is disabled because two owners would close the same handle twice.
class Handle {
public:
    Handle() = default;
    explicit Handle(HANDLE h) : h_(h) {}
    ~Handle() { reset(); }
    Handle(const Handle&) = delete;
    Handle& operator=(const Handle&) = delete;
    HANDLE get() const { return h_; }
    // For calls that return a handle through a pointer. It does not close a handle already held,
    // so use it only on an empty object.
    HANDLE* out() { return &h_; }
    void reset() {
        if (h_ != nullptr && h_ != INVALID_HANDLE_VALUE) CloseHandle(h_);
        h_ = nullptr;
    }

private:
    HANDLE h_ = nullptr;
};

// Blocks until the pipe ends: ReadFile fails once every write end is closed and the buffered bytes
// are read.
void read_all(HANDLE pipe, std::string& text) {
    char buffer[65536];
    DWORD n = 0;
    while (ReadFile(pipe, buffer, sizeof buffer, &n, nullptr) && n > 0) text.append(buffer, n);
}

}  // namespace

ProcessResult ProcessRunner::run(const std::string& program, const std::vector<std::string>& arguments) {
    ProcessResult result;
    {
        std::lock_guard lock(impl_->mutex);
        if (impl_->cancelled) {
            result.cancelled = true;
            return result;
        }
    }

    SECURITY_ATTRIBUTES inherit{};
    inherit.nLength = sizeof inherit;
    inherit.bInheritHandle = TRUE;
    Handle out_read, out_write, err_read, err_write;
    if (!CreatePipe(out_read.out(), out_write.out(), &inherit, 0) ||
        !CreatePipe(err_read.out(), err_write.out(), &inherit, 0)) {
        throw ProcessStartError("cannot start " + program + ": " + last_error_text(GetLastError()));
    }
    // Only the child's ends are inherited.
    SetHandleInformation(out_read.get(), HANDLE_FLAG_INHERIT, 0);
    SetHandleInformation(err_read.get(), HANDLE_FLAG_INHERIT, 0);
    Handle null_in(CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit, OPEN_EXISTING,
                               FILE_ATTRIBUTE_NORMAL, nullptr));

    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = null_in.get();
    startup.hStdOutput = out_write.get();
    startup.hStdError = err_write.get();

    std::vector<std::string> words{program};
    words.insert(words.end(), arguments.begin(), arguments.end());
    // CreateProcessW may modify the command line in place, so it gets a writable buffer. The
    // program comes first as argv[0]: program C:\a b.exe with argument x gives "C:\a b.exe" x.
    std::wstring command_line = widen(windows_command_line(words));
    std::wstring application = widen(program);

    PROCESS_INFORMATION info{};
    if (!CreateProcessW(application.c_str(), command_line.data(), nullptr, nullptr, TRUE,
                        CREATE_NO_WINDOW | CREATE_UNICODE_ENVIRONMENT, nullptr, nullptr, &startup, &info)) {
        throw ProcessStartError("cannot start " + program + ": " + last_error_text(GetLastError()));
    }
    Handle process(info.hProcess);
    Handle thread(info.hThread);
    // Our copies of the child's ends must go, or the reads never see the end.
    out_write.reset();
    err_write.reset();
    null_in.reset();

    {
        std::lock_guard lock(impl_->mutex);
        // A cancel() that came after the first check found no handle to end, so the child just
        // started is ended here. The reads below still run and collect what it printed.
        if (impl_->cancelled) {
            TerminateProcess(process.get(), 1);
            result.cancelled = true;
        } else {
            impl_->running = process.get();
        }
    }

    // Each thread fills its own string, so the result needs no lock; the join must come before it
    // is returned.
    std::thread err_reader([&] { read_all(err_read.get(), result.standard_error); });
    read_all(out_read.get(), result.standard_output);
    err_reader.join();
    WaitForSingleObject(process.get(), INFINITE);

    {
        // Forgets the handle under the lock before `process` closes it on return, so cancel()
        // cannot end a closed or reused handle.
        std::lock_guard lock(impl_->mutex);
        impl_->running = nullptr;
        if (impl_->cancelled) result.cancelled = true;
    }
    // A child ended by TerminateProcess above or in cancel() reports exit code 1, which a program
    // may also return itself; `cancelled` tells the two apart.
    DWORD code = 0;
    GetExitCodeProcess(process.get(), &code);
    result.exit_code = static_cast<int>(code);
    return result;
}

// Flag and handle change under one lock, so either run() sees the flag or this call sees the
// handle.
void ProcessRunner::cancel() {
    std::lock_guard lock(impl_->mutex);
    impl_->cancelled = true;
    if (impl_->running != nullptr) TerminateProcess(impl_->running, 1);
}

std::string system_program_path(const std::string& name) {
    wchar_t dir[MAX_PATH];
    UINT n = GetSystemDirectoryW(dir, MAX_PATH);
    // The call returns 0 on failure and the size it needs when the buffer is too small, so `dir`
    // holds no usable path in either case.
    if (n == 0 || n >= MAX_PATH) return name + ".exe";
    std::wstring wide(dir, n);
    wide += L"\\" + std::wstring(name.begin(), name.end()) + L".exe";
    int len = WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()), nullptr, 0, nullptr,
                                  nullptr);
    std::string path(static_cast<std::size_t>(len), '\0');
    WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()), path.data(), len, nullptr, nullptr);
    return path;
}

}  // namespace qv
