// A stream buffer that several workers may write to at once: the suites put it in
// place of std::cout to read the console lines of failed jobs.
#pragma once

#include <mutex>
#include <streambuf>
#include <string>

class LockedBuffer : public std::streambuf {
public:
    std::string text() {
        std::lock_guard lock(mutex_);
        return text_;
    }
    void clear() {
        std::lock_guard lock(mutex_);
        text_.clear();
    }

protected:
    int overflow(int c) override {
        std::lock_guard lock(mutex_);
        if (c != traits_type::eof()) text_.push_back(static_cast<char>(c));
        return c;
    }
    std::streamsize xsputn(const char* s, std::streamsize n) override {
        std::lock_guard lock(mutex_);
        text_.append(s, static_cast<std::size_t>(n));
        return n;
    }

private:
    std::mutex mutex_;
    std::string text_;
};
