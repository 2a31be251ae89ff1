// The one writer of the preferences file: every save of a run goes through it, in
// the order asked, on a thread of its own, so that encoding the record and flushing
// it to disk never hold up the window.
//
// Two kinds of save:
// - request_save(), from any thread (a unit's status changed): the state as it is
//   now reaches the file soon, at a bounded rate. Requests that come while a save
//   waits or runs are covered by the next one, written no sooner than
//   `min_interval` after the previous write began. The record is taken on the
//   owner's thread (the thread that owns the unit list), through the invoker.
// - save_now(record), on the owner's thread (a command changed the list or the
//   settings): the record is written after anything already in flight, and the
//   call returns once it is on disk. close(record) does the same for the last time
//   and turns every later request away.
//
// A record holds the unit records themselves: each unit's fields are read, one
// consistent copy per unit, when the record is encoded, so a change made before a
// request always reaches the file.
//
// Threading: request_save() from any thread; save_now(), close(), the snapshot
// function and the destructor on the owner's thread; idle() and writes() from any
// thread. The invoker runs its work on the owner's thread later, in order, or drops
// it once the owner is closing (then close() writes the last state); work that runs
// after the writer is gone does nothing.
#pragma once

#include "core/model/datastore.h"

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

namespace qv {

class PreferencesWriter {
public:
    using Invoker = std::function<void(std::function<void()>)>;

    struct Options {
        // Least time between the starts of two writes asked by request_save().
        std::chrono::milliseconds min_interval{250};
        // An unreadable file found at start-up is kept beside itself before the
        // first write replaces it.
        bool keep_unreadable_file = false;
    };

    // `snapshot` runs on the owner's thread and returns the record to write.
    PreferencesWriter(std::filesystem::path file, Invoker on_owner_thread, std::function<Preferences()> snapshot,
                      Options options);
    PreferencesWriter(std::filesystem::path file, Invoker on_owner_thread, std::function<Preferences()> snapshot)
        : PreferencesWriter(std::move(file), std::move(on_owner_thread), std::move(snapshot), Options{}) {}
    // Ends the writer's thread; a record handed over and not yet written is written
    // first. Requests still waiting for a record are dropped (close() takes the last one).
    ~PreferencesWriter();
    PreferencesWriter(const PreferencesWriter&) = delete;
    PreferencesWriter& operator=(const PreferencesWriter&) = delete;

    void request_save();
    void save_now(Preferences record);
    void close(Preferences record);

    // Nothing asked is left unwritten and no write runs.
    bool idle() const;
    // Writes begun so far (failed ones included).
    std::uint64_t writes() const;

private:
    void run();
    void hand_over(Preferences record, bool last);
    void take_snapshot();
    void write(const Preferences& record);

    const std::filesystem::path file_;
    const Invoker invoke_;
    const std::function<Preferences()> snapshot_;
    const Options options_;

    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::uint64_t asked_ = 0;          // every request and hand-over counts one
    std::uint64_t covered_ = 0;        // the newest request a record in hand or written covers
    std::uint64_t written_ = 0;        // the newest request on disk
    std::optional<Preferences> record_;  // handed over, not yet written
    bool snapshot_asked_ = false;      // a snapshot is on its way from the owner's thread
    bool writing_ = false;
    bool closed_ = false;
    bool stopping_ = false;
    bool waiting_for_request_ = false;  // the writer sleeps until a request comes
    std::uint64_t record_covers_ = 0;   // the newest request the record in hand covers
    std::uint64_t writes_ = 0;
    std::chrono::steady_clock::time_point last_start_ = std::chrono::steady_clock::time_point::min();
    bool keep_unreadable_;
    std::shared_ptr<int> alive_ = std::make_shared<int>(0);
    std::thread thread_;
};

}  // namespace qv
