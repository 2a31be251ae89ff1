#include "core/storage/preferences_writer.h"

#include "core/storage/preferences_file.h"
#include "core/base/utf8_path.h"

#include <iostream>

namespace qv {

using Clock = std::chrono::steady_clock;

PreferencesWriter::PreferencesWriter(std::filesystem::path file, Invoker on_owner_thread,
                                     std::function<Preferences()> snapshot, Options options)
    : file_(std::move(file)),
      invoke_(std::move(on_owner_thread)),
      snapshot_(std::move(snapshot)),
      options_(options),
      keep_unreadable_(options.keep_unreadable_file) {
    thread_ = std::thread([this] { run(); });
}

PreferencesWriter::~PreferencesWriter() {
    alive_.reset();
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    changed_.notify_all();
    if (thread_.joinable()) thread_.join();
}

void PreferencesWriter::request_save() {
    std::lock_guard lock(mutex_);
    if (closed_) return;
    ++asked_;
    // Only a writer asleep for want of requests needs waking; one that pauses
    // between writes or waits for a record looks at the count when it goes on.
    if (waiting_for_request_) changed_.notify_all();
}

void PreferencesWriter::save_now(Preferences record) { hand_over(std::move(record), false); }

void PreferencesWriter::close(Preferences record) { hand_over(std::move(record), true); }

void PreferencesWriter::hand_over(Preferences record, bool last) {
    std::unique_lock lock(mutex_);
    if (closed_) return;
    closed_ = last;
    const std::uint64_t mine = ++asked_;
    // A record not yet written is older than this one: this one replaces it.
    record_ = std::move(record);
    record_covers_ = mine;
    covered_ = mine;
    changed_.notify_all();
    changed_.wait(lock, [&] { return written_ >= mine; });
}

bool PreferencesWriter::idle() const {
    std::lock_guard lock(mutex_);
    return written_ == asked_ && !record_ && !writing_ && !snapshot_asked_;
}

std::uint64_t PreferencesWriter::writes() const {
    std::lock_guard lock(mutex_);
    return writes_;
}

void PreferencesWriter::take_snapshot() {
    Preferences record = snapshot_();
    std::lock_guard lock(mutex_);
    snapshot_asked_ = false;
    if (closed_) return;
    // Every request counted so far is in this record: a unit's fields are read when
    // it is encoded, after the change that came before the request.
    if (!record_ || record_covers_ < asked_) {
        record_ = std::move(record);
        record_covers_ = asked_;
        covered_ = asked_;
    }
    changed_.notify_all();
}

void PreferencesWriter::run() {
    std::unique_lock lock(mutex_);
    auto wants_snapshot = [&] { return asked_ > covered_ && !snapshot_asked_ && !record_ && !closed_; };
    for (;;) {
        waiting_for_request_ = true;
        changed_.wait(lock, [&] { return stopping_ || record_ || wants_snapshot(); });
        waiting_for_request_ = false;
        if (record_) {
            Preferences record = std::move(*record_);
            record_.reset();
            const std::uint64_t covers = record_covers_;
            writing_ = true;
            last_start_ = Clock::now();
            lock.unlock();
            write(record);
            lock.lock();
            writing_ = false;
            ++writes_;
            if (covers > written_) written_ = covers;
            changed_.notify_all();
            continue;
        }
        if (stopping_) break;
        // A request: not sooner than the pause after the last write began, and the
        // record taken only then, so that it covers what came in the meantime.
        // Only a pause still to come is waited for: MinGW's condition variable does not
        // come back from a wait for a time already past, and a writer that has not
        // written yet (last_start_ at the clock's epoch) would never save.
        const auto due = last_start_ + options_.min_interval;
        if (Clock::now() < due)
            changed_.wait_until(lock, due, [&] { return stopping_ || record_ != std::nullopt; });
        if (stopping_ || record_ || !wants_snapshot()) continue;
        snapshot_asked_ = true;
        std::weak_ptr<int> alive = alive_;
        lock.unlock();
        invoke_([this, alive] {
            if (alive.lock()) take_snapshot();
        });
        lock.lock();
    }
}

void PreferencesWriter::write(const Preferences& record) {
    try {
        if (keep_unreadable_) {
            keep_unreadable_ = false;
            const std::filesystem::path kept = keep_unreadable_file(file_);
            if (!kept.empty()) std::cout << "kept the unreadable preferences file as " << utf8_of(kept) << std::endl;
        }
        write_preferences_file(file_, record);
    } catch (const std::exception& e) {
        std::cout << "unable to save plk  " << e.what() << std::endl;
    }
}

}  // namespace qv
