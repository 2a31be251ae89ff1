// Fixture of the main-window suites: a fresh APPDATA, the bus, the real controller
// window, and helpers to drive it with synthesised events.
#pragma once

#include "support/gui_test_support.h"

#include "core/model/datastore.h"
#include "core/host/adapter_reader.h"
#include "core/storage/preferences_file.h"
#include "gui/main_window/quorvel_updater.h"

#include <wx/filepicker.h>
#include <wx/weakref.h>

#include <sys/inotify.h>

#include <fstream>

// Counts saves of the preferences file: each save writes a temporary file of its own
// ("Quorvel_Updater.pkl.tmp-XXXXXX") before renaming it over the file. (The renames
// themselves cannot be counted: inotify merges identical events that follow each
// other, and temporary names differ.)
class SaveCounter {
public:
    explicit SaveCounter(const std::filesystem::path& folder) {
        std::filesystem::create_directories(folder);
        fd_ = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
        if (fd_ < 0 || ::inotify_add_watch(fd_, folder.c_str(), IN_CREATE) < 0)
            throw std::runtime_error("inotify unavailable");
    }
    ~SaveCounter() { ::close(fd_); }
    int count() {
        alignas(inotify_event) char buf[8192];
        for (;;) {
            const ssize_t n = ::read(fd_, buf, sizeof buf);
            if (n <= 0) break;
            for (char* p = buf; p < buf + n;) {
                auto* ev = reinterpret_cast<inotify_event*>(p);
                if (ev->len && std::string(ev->name).rfind("Quorvel_Updater.pkl.tmp-", 0) == 0) ++count_;
                p += sizeof(inotify_event) + ev->len;
            }
        }
        return count_;
    }

private:
    int fd_ = -1;
    int count_ = 0;
};

class MainWindowTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The resource folder falls back to the current folder, which holds icon/.
        std::filesystem::current_path(QV_SOURCE_DIR);
        wxSetAssertHandler([](const wxString& file, int line, const wxString&, const wxString& cond,
                              const wxString& msg) {
            ADD_FAILURE() << "wx assert " << file.utf8_string() << ":" << line << " " << cond.utf8_string() << " "
                          << msg.utf8_string();
        });
    }

    void TearDown() override { destroy_window(); }

    Quorvel_Updater& open_window() { return open_window(test_options(adapters_)); }
    Quorvel_Updater& open_window(ControllerOptions options) {
        window_ = new Quorvel_Updater(bus_, std::move(options));
        window_->Show();
        guitest::process_events();
        return *window_;
    }

    // Nothing of a test leaves this machine: the update check asks a loopback port
    // where nothing listens, the download page is only recorded, the adapters are the
    // test's own (none until a test sends some), and no SSH worker takes the jobs the
    // tests queue for their made-up addresses.
    struct NoAdapters : qv::AdapterReader {
        std::atomic<int> reads{0};
        std::vector<qv::InterfaceConfig> read() override {
            ++reads;
            return {};
        }
    };
    static ControllerOptions test_options(std::shared_ptr<NoAdapters> adapters = std::make_shared<NoAdapters>()) {
        ControllerOptions o;
        o.update_server_url = "https://127.0.0.1:9";
        o.open_url = [](const std::string&) { return true; };
        o.adapter_reader = std::move(adapters);
        o.ssh_workers = 0;
        return o;
    }

    std::shared_ptr<NoAdapters> adapters_ = std::make_shared<NoAdapters>();

    void destroy_window() {
        if (window_) window_->Destroy();
        wxTheApp->ProcessIdle();
        guitest::process_events();
    }

    // Writes a preferences file with these units before the window starts.
    void save_units(const std::vector<std::string>& ips, const std::function<void(qv::Preferences&)>& more = {}) {
        qv::Preferences p;
        qv::UnitList units;
        for (const auto& ip : ips) units.push_back(std::make_shared<qv::QuorvelUnit>(qv::QuorvelUnit::with_ip(ip)));
        p.set_main_list(units);
        if (more) more(p);
        qv::write_preferences_file(appdata_.file(), p);
    }

    qv::Preferences saved() { return qv::read_preferences_file(appdata_.file()); }

    static std::vector<std::string> ips_of(const qv::UnitList& units) {
        std::vector<std::string> out;
        for (const auto& u : units) out.push_back(u->ip_address());
        return out;
    }
    std::vector<std::string> listed_ips() { return ips_of(window_->main_list->get_objects()); }

    void select_rows(const std::vector<long>& rows) {
        for (long r : rows) window_->main_list->SetItemState(r, wxLIST_STATE_SELECTED, wxLIST_STATE_SELECTED);
    }

    // A menu command as it arrives from a menu over `source` (the frame for the menu
    // bar, olv_panel for the context menu).
    void command(wxWindowID id, wxWindow* source = nullptr) {
        wxCommandEvent ev(wxEVT_MENU, id);
        wxWindow* from = source ? source : window_.get();
        ev.SetEventObject(from);
        from->GetEventHandler()->ProcessEvent(ev);
    }

    // Waits until the list display queue has shown everything put on it so far and
    // every save asked for is in the file.
    void settle() {
        guitest::pump_until([&] { return window_->main_list_queue_thread.size() == 0; });
        guitest::pump_for(std::chrono::milliseconds(30));
        guitest::pump_until([&] { return window_->display_settled() && window_->saves_settled(); });
    }

    guitest::AppDataFolder appdata_;
    qv::SignalBus bus_;
    wxWeakRef<Quorvel_Updater> window_;
};
