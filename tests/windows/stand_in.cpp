// A stand-in program for the Windows suites, which cannot start a shell script.
//
// Named netsh.exe, it stands in for the firewall program: it records its command line
// (cmdline.N, UTF-8) and its arguments (argv.N, NUL-separated) beside itself, counts
// its calls (calls), waits while a file "hold" exists, prints out.N (or out) on
// standard output and err on standard error, and ends with status 1, as netsh does
// when no rule matches.
//
// Under any other name it follows its arguments in order:
//   out TEXT | err TEXT        print TEXT (\0 in it stands for a NUL byte)
//   out-repeat N C | err-repeat N C   print the character C N times
//   args FILE                  write the arguments received (UTF-8, NUL-separated) to FILE
//   sleep MS                   wait
//   exit N                     end with status N (the default is 0)
#include <windows.h>

#include <shellapi.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

namespace {

std::string utf8(const std::wstring& w) {
    if (w.empty()) return {};
    const int n = WideCharToMultiByte(CP_UTF8, 0, w.data(), static_cast<int>(w.size()), nullptr, 0, nullptr, nullptr);
    std::string out(static_cast<std::size_t>(n), '\0');
    WideCharToMultiByte(CP_UTF8, 0, w.data(), static_cast<int>(w.size()), out.data(), n, nullptr, nullptr);
    return out;
}

std::wstring wide(const std::string& s) {
    if (s.empty()) return {};
    const int n = MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), nullptr, 0);
    std::wstring out(static_cast<std::size_t>(n), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), out.data(), n);
    return out;
}

void write_all(HANDLE h, const std::string& bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
        DWORD n = 0;
        if (!WriteFile(h, bytes.data() + done, static_cast<DWORD>(bytes.size() - done), &n, nullptr)) return;
        done += n;
    }
}

std::string unescape(const std::string& text) {
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\\' && i + 1 < text.size() && text[i + 1] == '0') {
            out += '\0';
            ++i;
        } else {
            out += text[i];
        }
    }
    return out;
}

std::string read_file(const std::wstring& path, bool* found = nullptr) {
    std::ifstream in(std::filesystem::path(path), std::ios::binary);
    if (found) *found = static_cast<bool>(in);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

bool exists(const std::wstring& path) { return GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES; }

int as_netsh(const std::wstring& dir, const std::vector<std::string>& args) {
    int n = 1;
    {
        bool found = false;
        const std::string calls = read_file(dir + L"calls", &found);
        if (found) n = std::stoi(calls) + 1;
    }
    std::ofstream(std::filesystem::path(dir + L"cmdline." + std::to_wstring(n)), std::ios::binary) << utf8(GetCommandLineW());
    {
        std::ofstream out(std::filesystem::path(dir + L"argv." + std::to_wstring(n)), std::ios::binary);
        for (std::size_t i = 1; i < args.size(); ++i) out << args[i] << '\0';
    }
    std::ofstream(std::filesystem::path(dir + L"calls"), std::ios::binary) << n;
    while (exists(dir + L"hold")) Sleep(20);
    bool found = false;
    std::string out = read_file(dir + L"out." + std::to_wstring(n), &found);
    if (!found) out = read_file(dir + L"out");
    write_all(GetStdHandle(STD_OUTPUT_HANDLE), out);
    write_all(GetStdHandle(STD_ERROR_HANDLE), read_file(dir + L"err"));
    return 1;
}

}  // namespace

int main() {
    int argc = 0;
    LPWSTR* argv = CommandLineToArgvW(GetCommandLineW(), &argc);
    std::vector<std::string> args;
    for (int i = 0; i < argc; ++i) args.push_back(utf8(argv[i]));
    LocalFree(argv);

    wchar_t self[MAX_PATH * 4];
    const DWORD len = GetModuleFileNameW(nullptr, self, MAX_PATH * 4);
    std::wstring path(self, len);
    const std::size_t slash = path.find_last_of(L"\\/");
    const std::wstring dir = path.substr(0, slash + 1);
    std::wstring name = path.substr(slash + 1);
    CharLowerW(name.data());
    if (name == L"netsh.exe") return as_netsh(dir, args);

    const HANDLE out = GetStdHandle(STD_OUTPUT_HANDLE), err = GetStdHandle(STD_ERROR_HANDLE);
    int status = 0;
    for (std::size_t i = 1; i < args.size(); ++i) {
        const std::string& a = args[i];
        const bool has_value = i + 1 < args.size();
        if (a == "out" && has_value) {
            write_all(out, unescape(args[++i]));
        } else if (a == "err" && has_value) {
            write_all(err, unescape(args[++i]));
        } else if ((a == "out-repeat" || a == "err-repeat") && i + 2 < args.size()) {
            const std::size_t n = std::stoull(args[i + 1]);
            const char c = args[i + 2].empty() ? ' ' : args[i + 2][0];
            i += 2;
            write_all(a == "out-repeat" ? out : err, std::string(n, c));
        } else if (a == "args" && has_value) {
            std::ofstream record(std::filesystem::path(wide(args[++i])), std::ios::binary);
            for (std::size_t k = 1; k < args.size(); ++k) record << args[k] << '\0';
        } else if (a == "sleep" && has_value) {
            Sleep(static_cast<DWORD>(std::stoul(args[++i])));
        } else if (a == "exit" && has_value) {
            status = std::stoi(args[++i]);
        } else {
            std::fprintf(stderr, "stand-in: unknown argument %s\n", a.c_str());
            return 125;
        }
    }
    return status;
}
