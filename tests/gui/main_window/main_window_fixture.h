// Fixture of the main-window suites: a fresh APPDATA, the real engine with its
// real workers (but no SSH workers, no host ticker, nothing that leaves the
// machine), the real window over it, and helpers to drive it with synthesised
// events.
#pragma once

#include "support/gui_test_support.h"

#include "core/engine/engine.h"
#include "core/host/adapter_reader.h"
#include "core/model/datastore.h"
#include "core/storage/preferences_file.h"
#include "gui/main_window/quorvel_updater.h"

#include <wx/choice.h>

#include <wx/filepicker.h>
#include <wx/weakref.h>

#include <sys/inotify.h>

#include <atomic>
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

    // The engine as the program makes it (it reads the preferences file), not yet
    // started: a test connects what must hear its first reports to its bus here.
    qv::Engine& new_engine(qv::EngineOptions options) {
        end_run();
        if (engine_) engine_->unsubscribe(first_reading_);
        engine_.reset();  // lets the settings folder's lock go first
        engine_ = std::make_unique<qv::Engine>(std::move(options));
        first_reading_.heard = false;
        engine_->subscribe(first_reading_);
        engine_fresh_ = true;
        return *engine_;
    }
    qv::Engine& new_engine() { return new_engine(test_options(adapters_)); }

    // The window over the engine (a new one unless new_engine() made one), then the
    // engine's start, as the program does.
    Quorvel_Updater& open_window() { return open_window(test_options(adapters_)); }
    Quorvel_Updater& open_window(qv::EngineOptions options, WindowOptions window_options = test_window_options()) {
        if (!engine_fresh_) new_engine(std::move(options));
        window_ = new Quorvel_Updater(*engine_, std::move(window_options));
        window_->Show();
        engine_->start();
        engine_fresh_ = false;
        // Addresses a test offers from here on are never replaced by the first reading.
        EXPECT_TRUE(guitest::pump_until([&] { return first_reading_.heard.load(); }, std::chrono::seconds(10)))
            << "the interface monitor's first reading never came";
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
    static qv::EngineOptions test_options(std::shared_ptr<NoAdapters> adapters = std::make_shared<NoAdapters>()) {
        qv::EngineOptions o;
        o.update_server_url = "https://127.0.0.1:9";
        o.adapter_reader = std::move(adapters);
        o.ssh_workers = 0;
        o.refresh_interval = std::chrono::milliseconds::zero();
        return o;
    }
    static WindowOptions test_window_options() {
        WindowOptions o;
        o.open_url = [](const std::string&) { return true; };
        return o;
    }

    std::shared_ptr<NoAdapters> adapters_ = std::make_shared<NoAdapters>();

    // The window goes, then the engine ends its run as the program does.
    void destroy_window() {
        if (window_) window_->Destroy();
        wxTheApp->ProcessIdle();
        guitest::process_events();
        end_run();
    }
    void end_run() {
        if (engine_) engine_->shutdown();
        engine_fresh_ = false;
    }

    qv::Engine& engine() { return *engine_; }
    qv::SignalBus& bus() { return engine_->bus(); }

    // What the adapters' monitor would report: the addresses offered, the first chosen.
    // Each call is a whole new reading: it replaces the addresses offered before.
    void offer_addresses(const std::vector<std::string>& addresses) {
        qv::InterfaceConfig adapter;
        adapter.ip_enabled = true;
        adapter.description = "test adapter";
        std::vector<qv::InterfaceConfig> offered;
        for (const auto& a : addresses) {
            qv::InterfaceConfig one = adapter;
            one.index = static_cast<long long>(offered.size()) + 1;
            one.ip_addresses = {a};
            one.subnet_addresses = {"255.0.0.0"};
            offered.push_back(one);
        }
        bus().send(qv::sig::interface_update,
                   qv::Payload{{"interface_list", offered}, {"sender", static_cast<const void*>(this)}});
        posted_work_done();
    }
    // Takes every job waiting on the SSH queue as a worker would: each is reported
    // taken, then ended as succeeded with "Success" as its last status.
    std::vector<qv::Job> take_jobs() {
        std::vector<qv::Job> out;
        while (engine_->ssh_queue().size() > 0) {
            auto job = engine_->ssh_queue().get();
            bus().send(qv::sig::job_update, qv::Payload{{"job", *job}, {"state", std::string("started")}});
            bus().send(qv::sig::job_update,
                       qv::Payload{{"job", *job},
                                   {"state", std::string("succeeded")},
                                   {"outcome", qv::JobOutcome{qv::JobEnd::succeeded, "Success", qv::FailureCause::none}}});
            out.push_back(std::move(*job));
        }
        return out;
    }

    // The user picks an address in "Computer IP for Panel to use".
    void choose_address(const std::string& address) {
        window_->ip_choice_cmb->SetStringSelection(wxString::FromUTF8(address));
        wxCommandEvent ev(wxEVT_CHOICE, window_->ip_choice_cmb->GetId());
        ev.SetEventObject(window_->ip_choice_cmb);
        ev.SetString(wxString::FromUTF8(address));
        window_->ip_choice_cmb->GetEventHandler()->ProcessEvent(ev);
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
    std::vector<std::string> listed_ips() { return ips_of(window_->unit_list().get_objects()); }

    void select_rows(const std::vector<long>& rows) {
        for (long r : rows) window_->unit_list().SetItemState(r, wxLIST_STATE_SELECTED, wxLIST_STATE_SELECTED);
    }

    // A menu command as it arrives from a menu over `source` (the frame for the menu
    // bar, olv_panel for the context menu).
    void command(wxWindowID id, wxWindow* source = nullptr) {
        wxCommandEvent ev(wxEVT_MENU, id);
        wxWindow* from = source ? source : window_.get();
        ev.SetEventObject(from);
        from->GetEventHandler()->ProcessEvent(ev);
    }

    // Waits until every piece of widget work the window posted so far has run (the
    // poster hands work on in order, through the same CallAfter queue).
    void posted_work_done() {
        auto done = std::make_shared<bool>(false);
        window_->CallAfter([done] { *done = true; });
        guitest::pump_until([done] { return *done; });
    }

    // Waits until the list display queue has shown everything put on it so far and
    // every save asked for is in the file.
    void settle() {
        guitest::pump_until([&] { return window_->display_settled() && engine_->saves_settled(); });
    }

    guitest::AppDataFolder appdata_;
    // Hears the interface monitor's first reading (it outlives the engine).
    struct FirstReading : qv::EngineListener {
        std::atomic<bool> heard{false};
        void addresses_changed(const std::vector<std::string>&, const std::string&) override { heard = true; }
    };
    FirstReading first_reading_;
    std::unique_ptr<qv::Engine> engine_;
    bool engine_fresh_ = false;  // made by new_engine() and not yet started
    wxWeakRef<Quorvel_Updater> window_;
};
