#include "gui/main_window/main_list_queue.h"


#include <wx/button.h>
#include <wx/pickerbase.h>
#include <wx/textctrl.h>

#include <algorithm>
#include <iostream>
#include <stdexcept>
#include <unordered_set>

MainListQueue::MainListQueue(ObjectListView<qv::QuorvelUnit>& main_list, qv::JobQueue& my_queue, GuiPoster& poster,
                             ServerStatusWidgets widgets)
    : main_list(main_list), my_queue(my_queue), poster_(poster), widgets_(std::move(widgets)) {
    draw_timer_.Bind(wxEVT_TIMER, [this](wxTimerEvent&) { draw_now(); });
}

MainListQueue::~MainListQueue() { stop(); }

void MainListQueue::start() {
    if (thread_.joinable()) return;
    thread_ = std::thread([this] {
        const qv::OperationTable operations{
            {"refresh_obj", [this](const qv::Job& job) { refresh_obj(job); }},
            {"server_status", [this](const qv::Job& job) { server_status(job); }},
        };
        qv::run_consumer(my_queue, operations, "MainListQueue");
    });
}

void MainListQueue::stop() {
    // The queue is closed before the join, since the consumer would otherwise go on waiting for
    // jobs and the join would not return.
    my_queue.close();
    if (thread_.joinable()) thread_.join();
}

void MainListQueue::refresh_obj(const qv::Job& job) {
    qv::UnitPtr unit = qv::job_arg<qv::UnitPtr>(job, 1);
    bool first;
    {
        std::lock_guard lock(rows_mutex_);
        first = rows_to_redraw_.empty();
        rows_to_redraw_.push_back(std::move(unit));
    }
    if (first) poster_.post([this] { redraw_pending_rows(); });
}

void MainListQueue::redraw_pending_rows() {
    rows_due_ = true;
    draw_when_due();
}

void MainListQueue::server_status(const qv::Job& job) {
    const auto* data = job.size() > 1 ? std::any_cast<qv::TextMap>(&job[1]) : nullptr;
    if (data && data->size() == 1 && data->count("log")) {
        std::shared_ptr<LogLines> fresh;
        {
            std::lock_guard lock(log_mutex_);
            if (!open_lines_ || open_lines_->taken) fresh = open_lines_ = std::make_shared<LogLines>();
            open_lines_->text += data->begin()->second + "\n";
        }
        if (fresh) poster_.post([this, fresh] { append_log_lines(fresh); });
        return;
    }
    {
        // Lines that come after this map are shown after it.
        std::lock_guard lock(log_mutex_);
        open_lines_.reset();
    }
    ++maps_to_show_;
    poster_.post([this, job] {
        --maps_to_show_;
        show_server_status(job);
    });
}

void MainListQueue::append_log_lines(const std::shared_ptr<LogLines>& lines) {
    // The batch goes on taking lines until it is drawn.
    lines_due_.push_back(lines);
    draw_when_due();
}

void MainListQueue::draw_when_due() {
    const auto due = last_drawn_ + draw_interval;
    const auto now = std::chrono::steady_clock::now();
    // With the last drawing at 0 ms, a request at 30 ms starts the timer for 70 ms and one at 50
    // ms leaves it running, so both are drawn together at about 100 ms.
    if (now >= due) {
        draw_now();
    } else if (!draw_timer_.IsRunning()) {
        const auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(due - now).count();
        draw_timer_.StartOnce(static_cast<int>(std::max<long long>(1, wait)));
    }
}

void MainListQueue::draw_now() {
    draw_timer_.Stop();
    last_drawn_ = std::chrono::steady_clock::now();
    if (rows_due_) {
        rows_due_ = false;
        std::vector<qv::UnitPtr> units;
        {
            std::lock_guard lock(rows_mutex_);
            units.swap(rows_to_redraw_);
        }
        // A redraw shows the unit's fields as they are now, so one per unit is enough.
        std::unordered_set<const qv::QuorvelUnit*> done;
        for (const auto& unit : units)
            if (done.insert(unit.get()).second) main_list.refresh_object(unit);
    }
    if (!lines_due_.empty()) {
        std::string text;
        {
            std::lock_guard lock(log_mutex_);
            for (const auto& lines : lines_due_) {
                lines->taken = true;
                text += lines->text;
                lines->text.clear();
            }
        }
        lines_due_.clear();
        widgets_.logs_txt->AppendText(wxString::FromUTF8(text));
    }
}

bool MainListQueue::drawn() {
    if (rows_due_ || !lines_due_.empty() || maps_to_show_ > 0) return false;
    {
        std::lock_guard lock(rows_mutex_);
        if (!rows_to_redraw_.empty()) return false;
    }
    std::lock_guard lock(log_mutex_);
    return !open_lines_ || open_lines_->taken;
}

std::string MainListQueue::map_text(const qv::TextMap& data) {
    std::string out = "{";
    for (const auto& [key, value] : data) {
        if (out.size() > 1) out += ", ";
        out += "'" + key + "': '" + value + "'";
    }
    return out + "}";
}

void MainListQueue::show_server_status(const qv::Job& job) {
    // The log lines sent before this map are shown before it.
    if (!lines_due_.empty()) draw_now();
    qv::TextMap data;
    try {
        data = qv::job_arg<qv::TextMap>(job, 1);
        if (auto it = data.find("server"); it != data.end() && (it->second == "stopped" || it->second == "started")) {
            server_running_ = it->second == "started";
            show_server_button();
        }
        if (auto it = data.find("kit"); it != data.end() && (it->second == "missing" || it->second == "present")) {
            const auto file = data.find("file");
            show_kit(it->second == "missing", file == data.end() ? std::string() : file->second);
        }
        if (auto it = data.find("port"); it != data.end()) widgets_.port_txt->SetValue(wxString::FromUTF8(it->second));
        if (auto it = data.find("log"); it != data.end()) widgets_.logs_txt->AppendText(wxString::FromUTF8(it->second + "\n"));
        if (data.count("error")) {
            auto message = data.find("message");
            if (message == data.end()) throw std::out_of_range("the map has no 'message'");
            widgets_.port_unavailable(wxString::FromUTF8("Sorry that port is in use, or you don't have permission to "
                                                         "use it.\rYou can try port 0 for auto port selection.\r\r" +
                                                         message->second));
        }
    } catch (const std::exception& e) {
        std::cout << "Error handling message " << e.what() << " message: " << map_text(data) << std::endl;
    }
}

void MainListQueue::show_server_button() {
    // A server that runs while its kit is gone serves the panels nothing but 404s.
    if (kit_missing_) {
        widgets_.server_status_btn->SetLabel("Kit Missing");
        widgets_.server_status_btn->SetBackgroundColour(wxColour(232, 74, 80, 255));
    } else if (server_running_) {
        widgets_.server_status_btn->SetLabel("HTTP Running");
        widgets_.server_status_btn->SetBackgroundColour(wxColour(143, 242, 146, 255));
    } else {
        widgets_.server_status_btn->SetLabel("HTTP Stopped");
        widgets_.server_status_btn->SetBackgroundColour(wxColour(232, 74, 80, 255));
    }
}

void MainListQueue::show_kit(bool missing, const std::string& file) {
    kit_missing_ = missing;
    if (missing && widgets_.kit_gone) widgets_.kit_gone();
    show_server_button();
    const wxString says =
        missing ? wxString::FromUTF8("The firmware kit " + file + " is missing: it was moved or deleted. Pick the kit again.")
                : wxString();
    if (missing)
        widgets_.server_status_btn->SetToolTip(says);
    else
        widgets_.server_status_btn->UnsetToolTip();
    if (!widgets_.kit_picker) return;
    if (missing)
        widgets_.kit_picker->SetToolTip(says);
    else
        widgets_.kit_picker->UnsetToolTip();
    if (wxTextCtrl* text = widgets_.kit_picker->GetTextCtrl()) {
        text->SetForegroundColour(missing ? wxColour(200, 0, 0) : wxNullColour);
        text->Refresh();
    }
}
