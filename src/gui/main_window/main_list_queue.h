// The consumer of the list display queue: the one path by which unit rows are
// redrawn after a status change and by which the file server's state is shown
// (status button, port field, log lines, the "Port unavailable" box), and whether
// the kit file is gone from disk (the status button says "Kit Missing", the kit's
// picker says which file).
//
// Jobs: ["refresh_obj", qv::UnitPtr] and ["server_status", qv::TextMap].
//
// Threading: the consumer runs on a thread of its own and hands every job's widget
// work to the GUI thread through the window's poster, in job order, without
// waiting for it. Row redraws are gathered: one piece of GUI work redraws every row
// asked for since the last one ran, each once, so a thousand transfers reporting at
// once cost the GUI thread one redraw per row rather than one per report. Log lines
// that follow each other are appended in one piece, before anything the next other
// "Server Status" map shows. Rows and log lines are drawn at most ten times a second
// (the newest state within a tenth of a second): a running update changes them far
// more often than anyone can read, and every drawing costs the GUI thread a frame.
// Once the window is gone the work is dropped. The owner stops the thread with
// stop() (or by destroying the object), which closes the queue and joins.
#pragma once

#include "core/base/job_queue.h"
#include "core/base/signal_bus.h"
#include "core/model/datastore.h"
#include "gui/app/gui_poster.h"
#include "gui/widgets/object_list_view.h"

#include <wx/timer.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

class wxPickerBase;
class wxWindow;
class wxTextCtrl;

class MainListQueue {
public:
    // The widgets that show the file server's state, and what a port that cannot be
    // used leads to (a box, then the server's stop).
    struct ServerStatusWidgets {
        wxWindow* server_status_btn = nullptr;  // a label: its text and background colour
        wxTextCtrl* port_txt = nullptr;
        wxTextCtrl* logs_txt = nullptr;
        std::function<void(const wxString& message)> port_unavailable;
        // The kit file's picker, marked while the kit is gone from disk (none: not shown).
        wxPickerBase* kit_picker = nullptr;
        // Called as the kit goes from disk: what was known of it (its digest) is no more.
        std::function<void()> kit_gone;
    };

    MainListQueue(ObjectListView<qv::QuorvelUnit>& main_list, qv::JobQueue& my_queue, GuiPoster& poster,
                  ServerStatusWidgets widgets);
    ~MainListQueue();
    MainListQueue(const MainListQueue&) = delete;
    MainListQueue& operator=(const MainListQueue&) = delete;

    void start();
    void stop();

    // The operations of the jobs, run on the consumer's thread.
    void refresh_obj(const qv::Job& job);
    void server_status(const qv::Job& job);

    // A "Server Status" map written as text for the console: {'key': 'value', ...}.
    static std::string map_text(const qv::TextMap& data);

    // GUI thread: every row and log line handed over so far is drawn.
    bool drawn();

    // Least time between two drawings of rows and log lines.
    static constexpr std::chrono::milliseconds draw_interval{100};

private:
    // GUI thread.
    void show_server_status(const qv::Job& job);
    void redraw_pending_rows();
    struct LogLines {
        std::string text;
        bool taken = false;
    };
    void append_log_lines(const std::shared_ptr<LogLines>& lines);
    // Draws now, or when the interval since the last drawing is over.
    void draw_when_due();
    void draw_now();

    ObjectListView<qv::QuorvelUnit>& main_list;
    qv::JobQueue& my_queue;
    GuiPoster& poster_;
    ServerStatusWidgets widgets_;
    std::mutex rows_mutex_;
    std::vector<qv::UnitPtr> rows_to_redraw_;  // a redraw is posted while this is not empty
    std::mutex log_mutex_;
    std::shared_ptr<LogLines> open_lines_;  // posted, still taking lines until the GUI thread takes it
    std::atomic<int> maps_to_show_{0};      // "Server Status" maps posted and not yet shown
    // GUI thread only.
    void show_server_button();
    void show_kit(bool missing, const std::string& file);
    bool server_running_ = false;
    bool kit_missing_ = false;
    bool rows_due_ = false;
    std::vector<std::shared_ptr<LogLines>> lines_due_;
    std::chrono::steady_clock::time_point last_drawn_{};
    wxTimer draw_timer_;
    std::thread thread_;
};
