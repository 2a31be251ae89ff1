// Shared pieces of the GUI suites: a fresh application-data folder per test, event
// pumping without a running main loop, modal boxes answered through wx/testing.h with
// failures reported to GoogleTest, console capture, and signal recorders.
#pragma once

#include <gtest/gtest.h>

#define wxTEST_DIALOG_HOOK_CLASS GtestModalHook
#include <wx/app.h>
#include <wx/msgdlg.h>
#include <wx/filedlg.h>
#include <wx/testing.h>
#include <wx/uiaction.h>
#include <wx/utils.h>
#include <wx/window.h>

#include "core/base/signal_bus.h"
#include "support/temp_dir.h"

#include <any>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <iostream>
#include <memory>
#include <mutex>
#include <sstream>
#include <streambuf>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

// Unexpected or missing modal boxes become test failures instead of asserts.
class GtestModalHook : public wxTestingModalHook {
public:
    using wxTestingModalHook::wxTestingModalHook;

protected:
    void ReportFailure(const wxString& msg) override { ADD_FAILURE() << msg.utf8_string(); }
};

namespace guitest {

inline void process_events() {
    wxTheApp->ProcessPendingEvents();
    wxYield();
}

// Runs the GUI thread's pending work until `done` holds or the time runs out.
inline bool pump_until(const std::function<bool()>& done, std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    const auto end = std::chrono::steady_clock::now() + limit;
    for (;;) {
        process_events();
        if (done()) return true;
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

// Lets posted work settle: a few rounds with nothing left to do.
inline void pump_for(std::chrono::milliseconds time) {
    const auto end = std::chrono::steady_clock::now() + time;
    while (std::chrono::steady_clock::now() < end) {
        process_events();
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
}

// Waits until key presses reach `target`, which was given the focus: Shift, which no
// command takes, is pressed until the window hears one (a display without a window
// manager hands the keyboard over when it gets to it, and says nothing of it).
inline bool keyboard_reaches(wxWindow* target, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    auto heard = std::make_shared<bool>(false);
    target->Bind(wxEVT_KEY_DOWN, [heard](wxKeyEvent& e) {
        if (e.GetKeyCode() == WXK_SHIFT) *heard = true;
        e.Skip();
    });
    wxUIActionSimulator keys;
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!*heard && std::chrono::steady_clock::now() < end) {
        keys.KeyDown(WXK_SHIFT);
        keys.KeyUp(WXK_SHIFT);
        pump_until([&] { return *heard; }, std::chrono::milliseconds(500));
    }
    return *heard;
}

// std::cout of the GUI suites: one buffer for the whole run, put in place by main
// before any thread starts, so that std::cout itself never changes while worker
// threads print. It passes the text on to the real standard output, or, while
// ConsoleCaptures live, keeps it for them instead. Every write and every read takes
// its lock: worker threads print while a test reads.
class ConsoleBuffer : public std::streambuf {
public:
    static ConsoleBuffer& instance() {
        static ConsoleBuffer buffer;
        return buffer;
    }
    // Once, before any thread prints.
    void install() {
        std::lock_guard lock(mutex_);
        if (!out_) out_ = std::cout.rdbuf(this);
    }
    // std::cout is flushed once more after this static is gone: it gets its own buffer back.
    ~ConsoleBuffer() override {
        std::lock_guard lock(mutex_);
        if (out_) std::cout.rdbuf(out_);
    }

    void add(std::string* sink) {
        std::lock_guard lock(mutex_);
        sinks_.push_back(sink);
    }
    void remove(std::string* sink) {
        std::lock_guard lock(mutex_);
        std::erase(sinks_, sink);
    }
    std::string text_of(const std::string* sink) {
        std::lock_guard lock(mutex_);
        return *sink;
    }

protected:
    int overflow(int c) override {
        if (c == traits_type::eof()) return traits_type::not_eof(c);
        const char ch = traits_type::to_char_type(c);
        return xsputn(&ch, 1) == 1 ? c : traits_type::eof();
    }
    std::streamsize xsputn(const char* s, std::streamsize n) override {
        std::lock_guard lock(mutex_);
        if (sinks_.empty()) return out_ ? out_->sputn(s, n) : n;
        for (std::string* sink : sinks_) sink->append(s, static_cast<std::size_t>(n));
        return n;
    }
    int sync() override {
        std::lock_guard lock(mutex_);
        return out_ ? out_->pubsync() : 0;
    }

private:
    std::mutex mutex_;
    std::streambuf* out_ = nullptr;
    std::vector<std::string*> sinks_;
};

// Captures what the program writes to the console (std::cout) while it lives.
class ConsoleCapture {
public:
    ConsoleCapture() { ConsoleBuffer::instance().add(&text_); }
    ~ConsoleCapture() { ConsoleBuffer::instance().remove(&text_); }
    ConsoleCapture(const ConsoleCapture&) = delete;
    ConsoleCapture& operator=(const ConsoleCapture&) = delete;
    std::string text() const { return ConsoleBuffer::instance().text_of(&text_); }

private:
    std::string text_;
};

// Records every send of one signal.
class Recorder {
public:
    Recorder(qv::SignalBus& bus, const std::string& signal, std::vector<std::string> takes) {
        bus.connect(signal, token_, std::move(takes), [this](const qv::Payload& p) {
            std::lock_guard lock(mutex_);
            sends_.push_back(p);
        });
    }
    std::vector<qv::Payload> sends() const {
        std::lock_guard lock(mutex_);
        return sends_;
    }
    std::size_t count() const { return sends().size(); }

private:
    std::shared_ptr<int> token_ = std::make_shared<int>(0);
    mutable std::mutex mutex_;
    std::vector<qv::Payload> sends_;
};

// A fresh APPDATA folder for one test, removed afterwards; the program's storage
// folder is "Quorvel Updater" inside it.
class AppDataFolder {
public:
    AppDataFolder() { ::setenv("APPDATA", root().c_str(), 1); }
    const std::filesystem::path& root() const { return temp_.path(); }
    std::filesystem::path storage() const { return root() / "Quorvel Updater"; }
    std::filesystem::path file() const { return storage() / "Quorvel_Updater.pkl"; }

private:
    qv::test::TempDir temp_{"qv-gui"};
};

}  // namespace guitest
