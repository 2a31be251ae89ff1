// The whole program against a simulated fleet, driven as a user drives it: the real
// engine with its real workers (twenty SSH workers, the file server, the adapter
// reader, the firewall monitor) under the real window on an Xvfb display, simulated
// panels on loopback addresses, all inside a network namespace that run_in_netns.sh
// creates. Each start of the program is an engine and a window, as main() makes
// them, and each run ends with the engine's end once the window is gone. Each step
// checks what the user sees (rows, log box, status button, port field) and what the
// program stores (the preferences file).
#include "support/gui_test_support.h"

#include "core/engine/engine.h"
#include "core/model/datastore.h"
#include "panel_sim.h"
#include "core/storage/preferences_file.h"
#include "gui/dialogs/preferences_menu.h"
#include "gui/dialogs/ip_range_dia.h"
#include "gui/main_window/quorvel_updater.h"
#include "gui/main_window/rollout_control.h"
#include "support/screen_grab.h"
#include "gui/widgets/summary_strip.h"
#include "gui/dialogs/unit_details_dia.h"

#include <wx/button.h>
#include <wx/checkbox.h>
#include <wx/choice.h>
#include <wx/gauge.h>
#include <wx/image.h>
#include <wx/filepicker.h>
#include <wx/textctrl.h>
#include <wx/uiaction.h>
#include <wx/weakref.h>

#include <openssl/evp.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <cstring>
#include <fstream>
#include <map>
#include <random>
#include <regex>
#include <set>

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

constexpr const char* panel_password = "fleet-pass";
constexpr const char* login_hint =
    " -- If the username and password is correct, the panel maybe out of connections. Reboot panel to correct.";
constexpr long col_mac = 1, col_ip = 2, col_firmware = 3, col_status = 4;

std::string loopback(int last) { return "127.0.0." + std::to_string(last); }

std::string sha256_hex(const std::string& bytes) {
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    EVP_Digest(bytes.data(), bytes.size(), md, &n, EVP_sha256(), nullptr);
    std::string out;
    char hex[3];
    for (unsigned int i = 0; i < n; ++i) {
        std::snprintf(hex, sizeof hex, "%02x", md[i]);
        out += hex;
    }
    return out;
}

bool ends_with(const std::string& s, const std::string& tail) {
    return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}
bool starts_with(const std::string& s, const std::string& head) { return s.rfind(head, 0) == 0; }

std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
}

// A TCP port on all addresses that nothing uses now.
std::uint16_t free_port() {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    ::close(fd);
    return ntohs(a.sin_port);
}

// A listener that keeps a port busy, as another program on the PC would.
class HeldPort {
public:
    HeldPort() {
        fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd_, 4) != 0)
            throw std::runtime_error("cannot hold a port");
        socklen_t len = sizeof a;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
        port_ = ntohs(a.sin_port);
    }
    ~HeldPort() { ::close(fd_); }
    std::uint16_t port() const { return port_; }

private:
    int fd_ = -1;
    std::uint16_t port_ = 0;
};

// TCP connections of this namespace with a panel's SSH port at the far end that are
// still held: established, or closed by the panel but not yet by the program.
int held_connections_to(const std::string& ip) {
    in_addr addr{};
    inet_pton(AF_INET, ip.c_str(), &addr);
    char want[32];
    std::snprintf(want, sizeof want, "%08X:0016", addr.s_addr);  // the kernel's byte order, as /proc shows it
    std::ifstream tcp("/proc/net/tcp");
    std::string line;
    std::getline(tcp, line);
    int held = 0;
    while (std::getline(tcp, line)) {
        std::istringstream f(line);
        std::string slot, local, remote, state;
        f >> slot >> local >> remote >> state;
        if (remote == want && (state == "01" || state == "08")) ++held;
    }
    return held;
}

// Answers the CSV file dialog with a path (GTK takes a new path in asynchronously).
class PickFile : public wxExpectModal<wxFileDialog> {
public:
    explicit PickFile(const fs::path& path) : wxExpectModal<wxFileDialog>(wxString(path.string())), path_(path) {}

protected:
    int OnInvoked(wxFileDialog* dlg) const override {
        dlg->SetPath(wxString(path_.string()));
        guitest::pump_until([&] { return dlg->GetPath() == wxString(path_.string()); }, 5s);
        EXPECT_EQ(dlg->GetPath(), wxString(path_.string()));
        return wxID_OK;
    }

private:
    fs::path path_;
};

// Every status the SSH workers gave each unit, in order.
class StatusLog {
public:
    // Hears the bus of a run (each start of the program has an engine of its own).
    void listen(qv::SignalBus& bus) {
        bus.connect(qv::sig::status_update, token_, {"data"}, [this](const qv::Payload& p) {
            const auto unit = p.get<qv::UnitPtr>("data");
            std::lock_guard lock(mutex_);
            seen_[unit->ip_address()].push_back(unit->status());
        });
    }
    std::vector<std::string> of(const std::string& ip) const {
        std::lock_guard lock(mutex_);
        auto it = seen_.find(ip);
        return it == seen_.end() ? std::vector<std::string>{} : it->second;
    }
    void clear() {
        std::lock_guard lock(mutex_);
        seen_.clear();
    }

private:
    std::shared_ptr<int> token_ = std::make_shared<int>(0);
    mutable std::mutex mutex_;
    std::map<std::string, std::vector<std::string>> seen_;
};

// A status a job ends with: success, a failed console dialogue, or a failed login.
// A changed host key ends by pointing at "Forget Panel Key".
constexpr const char* host_key_hint = "use Forget Panel Key (right-click the unit in the list), then try again.";
bool job_ended(const std::string& s) {
    return s == "Success" || starts_with(s, "Unable") || ends_with(s, login_hint) || ends_with(s, host_key_hint);
}

class Fleet : public ::testing::Test {
protected:
    static constexpr int first_good = 2, last_good = 31;  // 127.0.0.2 ... 127.0.0.31
    static inline const std::string refuses = loopback(32), replaced = loopback(33), silent = loopback(34),
                                    drops = loopback(35);

    void SetUp() override {
        if (::geteuid() != 0 || !std::getenv("QV_E2E_NETNS"))
            GTEST_SKIP() << "the end-to-end suite needs root inside its own network namespace: run it through "
                            "ctest (tests/e2e/run_in_netns.sh)";
        fs::current_path(QV_SOURCE_DIR);  // the icon folder
        wxSetAssertHandler([](const wxString& file, int line, const wxString&, const wxString& cond,
                              const wxString& msg) {
            ADD_FAILURE() << "wx assert " << file.utf8_string() << ":" << line << " " << cond.utf8_string() << " "
                          << msg.utf8_string();
        });
        shots_ = fs::path(QV_BUILD_DIR) / "test-artifacts" / "e2e";
        fs::create_directories(shots_);
        work_ = appdata_.root() / "work";
        fs::create_directories(work_);

        for (int i = first_good; i <= 35; ++i) {
            panel_sim::PanelConfig c;
            c.address = loopback(i);
            c.password = panel_password;
            c.hash_downloads = true;
            c.firmware = "v2.4." + std::to_string(i);
            c.hostname = "PANEL-" + std::to_string(i);
            char mac[32];
            std::snprintf(mac, sizeof mac, "00:60:9f:00:01:%02x", i);
            c.mac_address = mac;
            if (c.address == refuses) c.faults.insert(panel_sim::Fault::refuse_password);
            if (c.address == silent) c.faults.insert(panel_sim::Fault::silent_after_handshake);
            if (c.address == drops) c.faults.insert(panel_sim::Fault::close_mid_download);
            panels_[c.address] = &sim_.add(c);
        }
    }

    void TearDown() override {
        if (window_) window_->Destroy();
        guitest::pump_until([&] {
            wxTheApp->ProcessIdle();  // the frame is deleted at idle time
            return !window_;
        });
        end_run();
        sim_.stop();
    }

    static std::vector<std::string> good_ips() {
        std::vector<std::string> out;
        for (int i = first_good; i <= last_good; ++i) out.push_back(loopback(i));
        return out;
    }

    // A start of the program, as main() makes it: the engine (it reads the
    // preferences), the window over it, then the engine's start.
    Quorvel_Updater& open_window() {
        end_run();
        qv::EngineOptions o = qv::EngineOptions::installed();
        o.update_server_url = "https://127.0.0.1:9";  // nothing listens: the check finds no update
        engine_.reset();  // lets the settings folder's lock go first
        engine_ = std::make_unique<qv::Engine>(o);
        // Retries as the program makes them, with short pauses: a faulty panel of
        // this fleet is tried three times either way.
        qv::RolloutPlan plan = engine_->plan();
        plan.retry_pause = std::chrono::milliseconds(100);
        engine_->set_plan(plan);
        statuses_.listen(engine_->bus());
        WindowOptions wo;
        wo.open_url = [this](const std::string& url) {
            opened_urls_.push_back(url);
            return true;
        };
        window_ = new Quorvel_Updater(*engine_, wo);
        window_->Show();
        window_->Raise();
        engine_->start();
        guitest::process_events();
        return *window_;
    }
    // The end of the run once the window is gone, as main() ends it: the last save,
    // every thread joined.
    void end_run() {
        if (engine_) engine_->shutdown();
    }

    // The user picks an address in "Computer IP for Panel to use".
    void choose_address(const std::string& address) {
        auto* choice = window_->ip_choice_cmb;
        choice->SetStringSelection(wxString::FromUTF8(address));
        wxCommandEvent ev(wxEVT_CHOICE, choice->GetId());
        ev.SetEventObject(choice);
        ev.SetString(wxString::FromUTF8(address));
        choice->GetEventHandler()->ProcessEvent(ev);
    }

    // A menu command as it arrives from the menu bar (frame) or the list's context menu.
    void command(wxWindowID id, bool context_menu = false) {
        wxWindow* from = context_menu ? static_cast<wxWindow*>(window_->olv_panel) : window_.get();
        wxCommandEvent ev(wxEVT_MENU, id);
        ev.SetEventObject(from);
        from->GetEventHandler()->ProcessEvent(ev);
    }

    // Runs `steps` on the dialog of type D once it is shown modally by the command
    // that follows; the dialog's own modal loop runs them.
    template <class D>
    void in_modal(std::function<void(D&)> steps) {
        auto attempt = std::make_shared<std::function<void(int)>>();
        *attempt = [this, steps, attempt](int left) {
            for (wxWindow* w : wxTopLevelWindows)
                if (auto* d = dynamic_cast<D*>(w); d && d->IsModal()) {
                    steps(*d);
                    if (d->IsModal()) d->Close();  // a dialog the steps left open
                    *attempt = nullptr;
                    return;
                }
            if (left > 0) {
                window_->CallAfter([attempt, left] {
                    if (*attempt) (*attempt)(left - 1);
                });
            } else {
                ADD_FAILURE() << "the dialog never came";
                *attempt = nullptr;
            }
        };
        window_->CallAfter([attempt] {
            if (*attempt) (*attempt)(10000);
        });
    }

    static void click(wxButton* b) {
        wxCommandEvent e(wxEVT_BUTTON, b->GetId());
        e.SetEventObject(b);
        b->ProcessWindowEvent(e);
    }
    static void set_check(wxCheckBox* box, bool value) {
        if (box->GetValue() == value) return;
        box->SetValue(value);
        wxCommandEvent e(wxEVT_CHECKBOX, box->GetId());
        e.SetEventObject(box);
        e.SetInt(value ? 1 : 0);
        box->ProcessWindowEvent(e);
    }

    void add_ip_range(const std::string& first, const std::string& last) {
        in_modal<IpListGen>([&](IpListGen& d) {
            d.start_txt->SetValue(first);
            d.finish_txt->SetValue(last);
            click(d.add_btn);
        });
        command(window_->add_ip_range_id);
    }

    // Preferences dialog: `change` fills its fields, then Save.
    void preferences(const std::function<void(PreferencesConfig&)>& change) {
        in_modal<PreferencesConfig>([&](PreferencesConfig& d) {
            change(d);
            click(d.save_btn);
            EXPECT_FALSE(d.IsModal()) << "Save did not close the preferences dialog";
        });
        command(window_->preferences_id);
    }

    long row_of(const std::string& ip) {
        const auto units = window_->unit_list().get_objects();
        for (std::size_t i = 0; i < units.size(); ++i)
            if (units[i]->ip_address() == ip) return static_cast<long>(i);
        return -1;
    }
    std::string cell(const std::string& ip, long column) {
        const long row = row_of(ip);
        return row < 0 ? std::string("<no row>") : window_->unit_list().cell_text(row, column).utf8_string();
    }
    std::vector<std::string> listed_ips() {
        std::vector<std::string> out;
        for (const auto& u : window_->unit_list().get_objects()) out.push_back(u->ip_address());
        return out;
    }

    // Selects exactly these units' rows, as clicks with Ctrl would.
    void select(const std::vector<std::string>& ips) {
        auto* list = &window_->unit_list();
        for (long r = 0; r < list->GetItemCount(); ++r) list->SetItemState(r, 0, wxLIST_STATE_SELECTED);
        for (const auto& ip : ips) list->SetItemState(row_of(ip), wxLIST_STATE_SELECTED, wxLIST_STATE_SELECTED);
        guitest::process_events();
    }

    // Waits until the jobs of each of these units have ended, retries included (the
    // engine has no job of the unit waiting or running, and its last status since
    // statuses_ was cleared ends a job), and the row shows that status (long limit:
    // the whole fleet's transfers run on two shared cores).
    bool wait_jobs(const std::vector<std::string>& ips, std::chrono::seconds limit = 180s) {
        auto done = [&](const std::string& ip) {
            const auto seen = statuses_.of(ip);
            const long row = row_of(ip);
            if (row < 0 || seen.empty() || !job_ended(seen.back()) || cell(ip, col_status) != seen.back()) return false;
            const auto state = window_->engine().tracker().state(
                window_->unit_list().get_objects()[static_cast<std::size_t>(row)]);
            return state != qv::UnitJobState::queued && state != qv::UnitJobState::running;
        };
        const bool ended = guitest::pump_until(
            [&] {
                for (const auto& ip : ips)
                    if (!done(ip)) return false;
                return true;
            },
            limit);
        if (!ended)
            for (const auto& ip : ips)
                if (!done(ip)) {
                    std::string worker;
                    for (const auto& st : statuses_.of(ip)) worker += " | " + st;
                    ADD_FAILURE() << "unit " << ip << " shows \"" << cell(ip, col_status)
                                  << "\"; its worker's statuses:" << worker;
                }
        return ended;
    }

    void screenshot(const std::string& name) {
        guitest::pump_until([&] { return window_->display_settled(); });
        window_->Update();
        const wxRect rect = window_->GetScreenRect().Intersect(wxRect(0, 0, 1280, 1024));
        auto rgb = grab_screen_rgb(rect.GetX(), rect.GetY(), rect.GetWidth(), rect.GetHeight());
        ASSERT_EQ(rgb.size(), static_cast<std::size_t>(rect.GetWidth()) * rect.GetHeight() * 3) << "display unreadable";
        wxImage shot(rect.GetWidth(), rect.GetHeight(), false);
        std::copy(rgb.begin(), rgb.end(), shot.GetData());
        if (!wxImage::FindHandler(wxBITMAP_TYPE_PNG)) wxInitAllImageHandlers();
        const fs::path png = shots_ / (name + ".png");
        EXPECT_TRUE(shot.SaveFile(wxString(png.string()), wxBITMAP_TYPE_PNG)) << png;
    }

    qv::Preferences saved() { return qv::read_preferences_file(appdata_.file()); }

    guitest::AppDataFolder appdata_;
    std::unique_ptr<qv::Engine> engine_;
    StatusLog statuses_;
    panel_sim::Simulator sim_;
    std::map<std::string, panel_sim::Panel*> panels_;
    wxWeakRef<Quorvel_Updater> window_;
    std::vector<std::string> opened_urls_;
    fs::path shots_, work_;
};


TEST_F(Fleet, FirmwareUpdateRoadAsAUserDrivesIt) {
    const auto fleet = good_ips();
    auto& statuses = statuses_;

    // ---- 1: first start, import, query ----
    {
        SCOPED_TRACE("step 1: first start, CSV import, Get Unit Information");
        auto& w = open_window();
        EXPECT_TRUE(w.unit_list().empty_list_msg_shown());
        EXPECT_EQ(w.unit_list().empty_list_msg(), "No added quorvel units");
        // The start's work is done once the first reading of the adapters is shown.
        EXPECT_TRUE(guitest::pump_until([&] { return w.ip_choice_cmb->FindString("127.0.0.1") != wxNOT_FOUND; }));
        EXPECT_FALSE(fs::exists(appdata_.file())) << "a first start writes no preferences file";
        screenshot("1_first_start");

        // The panels' password, as an installer sets it before the first query.
        preferences([](PreferencesConfig& d) { d.qrvl_password_txt->SetValue(panel_password); });
        ASSERT_TRUE(fs::exists(appdata_.file()));
        EXPECT_EQ(saved().get_qrvl_password(), panel_password);

        const fs::path csv = work_ / "fleet.csv";
        {
            std::ofstream out(csv);
            for (const auto& ip : fleet) out << ip << ",room " << ip << "\r\n";
        }
        wxTEST_DIALOG(command(w.import_csv_id), PickFile(csv));
        ASSERT_EQ(listed_ips(), fleet);
        EXPECT_FALSE(w.unit_list().empty_list_msg_shown());

        statuses.clear();
        select(fleet);
        command(w.menu_get_info_id, true);
        ASSERT_TRUE(wait_jobs(fleet));
        for (const auto& ip : fleet) {
            SCOPED_TRACE("unit " + ip);
            const auto& c = panels_[ip]->config();
            EXPECT_EQ(cell(ip, col_status), "Success");
            EXPECT_EQ(cell(ip, col_firmware), c.firmware);
            EXPECT_EQ(cell(ip, col_mac), c.mac_address);
        }
        // The saves that follow the statuses are posted; the file catches up.
        auto hostnames_saved = [&] {
            try {
                const auto units = saved().main_list();
                if (units.size() != fleet.size()) return false;
                for (const auto& u : units)
                    if (u->hostname() != panels_[u->ip_address()]->config().hostname || u->status() != "Success")
                        return false;
                return true;
            } catch (const std::exception&) {
                return false;
            }
        };
        EXPECT_TRUE(guitest::pump_until(hostnames_saved, 30s)) << "host names and statuses not in the saved file";
        screenshot("1_unit_information");
    }
    if (HasFatalFailure()) return;

    // ---- 2: kit file, server, update of the whole fleet ----
    const fs::path kit_dir = work_ / "kits";
    // A name with blanks, as kits are often named: the URL carries it percent-encoded.
    const std::string kit_name = "quorvel fw 2.5.0.kit";
    std::string kit(16u << 20, '\0');
    {
        std::mt19937_64 random(8);
        for (std::size_t i = 0; i + 8 <= kit.size(); i += 8) {
            const auto v = random();
            std::memcpy(&kit[i], &v, 8);
        }
        fs::create_directories(kit_dir);
        std::ofstream(kit_dir / kit_name, std::ios::binary).write(kit.data(), static_cast<std::streamsize>(kit.size()));
    }
    const std::string kit_sha = sha256_hex(kit);
    std::string port;
    {
        SCOPED_TRACE("step 2: kit file, HTTP server, Update Firmware on all");
        auto& w = *window_;
        w.file_picker_txt->SetPath(wxString::FromUTF8((kit_dir / kit_name).string()));
        wxFileDirPickerEvent ev(wxEVT_FILEPICKER_CHANGED, w.file_picker_txt, w.file_picker_txt->GetId(),
                                w.file_picker_txt->GetPath());
        w.file_picker_txt->GetEventHandler()->ProcessEvent(ev);
        ASSERT_TRUE(guitest::pump_until(
            [&] { return w.server_status_btn->GetLabel() == "HTTP Running" && !w.port_txt->GetValue().empty(); }))
            << "status button: " << w.server_status_btn->GetLabel();
        EXPECT_EQ(w.server_status_btn->GetBackgroundColour(), wxColour(143, 242, 146));
        port = w.port_txt->GetValue().utf8_string();
        EXPECT_GT(std::stoi(port), 0);
        EXPECT_EQ(saved().firmware_filename(), kit_name);
        EXPECT_EQ(saved().firmware_path(), kit_dir.string());

        // The adapters are read for real; loopback is the namespace's one adapter.
        ASSERT_TRUE(guitest::pump_until([&] { return w.ip_choice_cmb->FindString("127.0.0.1") != wxNOT_FOUND; }))
            << "127.0.0.1 never appeared in the address choice";
        choose_address("127.0.0.1");
        screenshot("2_server_running");

        statuses.clear();
        select(fleet);
        command(w.menu_update_firmware_id, true);
        ASSERT_TRUE(wait_jobs(fleet));
        const std::string url = "http://127.0.0.1:" + port + "/quorvel%20fw%202.5.0.kit";
        auto sent_line = [&](const std::string& ip) { return "Sending command to " + ip + ": webu " + url; };
        auto served_line = [&](const std::string& ip) {
            return [ip](const std::string& l) {
                return starts_with(l, ip + " - - [") &&
                       ends_with(l, "\"GET /quorvel%20fw%202.5.0.kit HTTP/1.1\" 200 -");
            };
        };
        // The last log lines reach the box after the jobs' ends.
        EXPECT_TRUE(guitest::pump_until([&] {
            const auto log = lines_of(w.logs_txt->GetValue().utf8_string());
            for (const auto& ip : fleet)
                if (std::count(log.begin(), log.end(), sent_line(ip)) == 0 ||
                    std::count_if(log.begin(), log.end(), served_line(ip)) == 0)
                    return false;
            return true;
        }, 30s));
        const auto log = lines_of(w.logs_txt->GetValue().utf8_string());
        for (const auto& ip : fleet) {
            SCOPED_TRACE("unit " + ip);
            EXPECT_EQ(cell(ip, col_status), "Success");
            const auto seen = statuses.of(ip);
            EXPECT_TRUE(std::any_of(seen.begin(), seen.end(),
                                    [](const std::string& s) { return std::regex_match(s, std::regex(R"( ?\d{1,3}%)")); }))
                << "no percentage among the row's statuses";
            const auto downloads = panels_[ip]->downloads();
            ASSERT_EQ(downloads.size(), 1u);
            EXPECT_EQ(downloads[0].url, url);
            EXPECT_TRUE(downloads[0].complete) << downloads[0].error;
            EXPECT_EQ(downloads[0].bytes, kit.size());
            EXPECT_EQ(downloads[0].sha256, kit_sha) << "the panel received other bytes than the kit";
            EXPECT_EQ(std::count(log.begin(), log.end(), sent_line(ip)), 1);
            // The server found the kit under its own name, the URL's path decoded.
            EXPECT_EQ(std::count_if(log.begin(), log.end(), served_line(ip)), 1);
        }
        screenshot("2_fleet_updated");
    }
    if (HasFatalFailure()) return;

    // ---- 3: faulty panels among good ones ----
    {
        SCOPED_TRACE("step 3: faulty panels mixed in");
        auto& w = *window_;
        add_ip_range(refuses, drops);
        ASSERT_EQ(listed_ips().size(), fleet.size() + 4);

        // The replaced panel is known first, so a key is recorded for its address.
        statuses.clear();
        select({replaced});
        command(w.menu_get_info_id, true);
        ASSERT_TRUE(wait_jobs({replaced}, 60s));
        ASSERT_EQ(cell(replaced, col_status), "Success");
        panels_[replaced]->change_host_key();

        // The faulty four first, so that they hold workers while the fleet is updated.
        const std::vector<std::string> faulty{refuses, replaced, silent, drops};
        statuses.clear();
        select(faulty);
        command(w.menu_update_firmware_id, true);
        select(fleet);
        command(w.menu_update_firmware_id, true);

        std::vector<std::string> all = fleet;
        all.insert(all.end(), faulty.begin(), faulty.end());
        ASSERT_TRUE(wait_jobs(all));
        for (const auto& ip : fleet) {
            SCOPED_TRACE("unit " + ip);
            EXPECT_EQ(cell(ip, col_status), "Success");
            const auto downloads = panels_[ip]->downloads();
            ASSERT_EQ(downloads.size(), 2u);
            EXPECT_EQ(downloads[1].sha256, kit_sha);
        }
        {
            SCOPED_TRACE("unit " + refuses + " (refuses the password)");
            EXPECT_EQ(cell(refuses, col_status), std::string("Authentication failed.") + login_hint);
            EXPECT_TRUE(panels_[refuses]->downloads().empty());
        }
        {
            SCOPED_TRACE("unit " + replaced + " (offers another host key)");
            const std::string s = cell(replaced, col_status);
            EXPECT_TRUE(starts_with(s, "Host key of panel " + replaced + " has changed")) << s;
            // No password went to it: the text says what to do, not to reboot.
            EXPECT_TRUE(ends_with(s, host_key_hint)) << s;
            EXPECT_EQ(s.find("Reboot panel"), std::string::npos) << s;
            EXPECT_TRUE(panels_[replaced]->downloads().empty()) << "a command went to a panel with an unknown key";
            EXPECT_EQ(panels_[replaced]->auth_attempts().size(), 1u) << "the password went to the unknown key";
        }
        {
            SCOPED_TRACE("unit " + silent + " (silent after the key exchange)");
            const std::string s = cell(silent, col_status);
            EXPECT_TRUE(ends_with(s, login_hint)) << s;
            EXPECT_NE(s.find("timed out"), std::string::npos) << s;
        }
        {
            // A connection that the panel ends part way is no delivered kit: the row
            // says so, with what was last seen from both ends. A dropped download can
            // pass: it was tried twice more, and the last try's end stands.
            SCOPED_TRACE("unit " + drops + " (closes the connection mid-download)");
            const std::string s = cell(drops, col_status);
            EXPECT_TRUE(std::regex_match(
                s, std::regex(R"(Unable to update firmware: the connection to the panel dropped before the kit )"
                              R"(arrived whole \(panel showed (\d+%|no progress); file server sent \d+%\))")))
                << s;
            const auto downloads = panels_[drops]->downloads();
            ASSERT_EQ(downloads.size(), 3u);
            for (const auto& d : downloads) EXPECT_FALSE(d.complete);
            const auto seen = statuses.of(drops);
            EXPECT_EQ(std::count_if(seen.begin(), seen.end(),
                                    [](const std::string& st) { return st.find("(trying again in ") != std::string::npos; }),
                      2)
                << "each try is in the unit's history";
        }
        w.unit_list().EnsureVisible(row_of(drops));
        screenshot("3_faulty_panels");
    }
    if (HasFatalFailure()) return;

    // ---- 4: reboot a few ----
    {
        SCOPED_TRACE("step 4: Reboot");
        auto& w = *window_;
        const std::vector<std::string> few{loopback(2), loopback(3), loopback(4)};
        statuses.clear();
        select(few);
        // More than one panel: the reboot asks first.
        wxTEST_DIALOG(command(w.menu_reboot_id, true), wxExpectModal<wxMessageDialog>(wxID_OK));
        ASSERT_TRUE(wait_jobs(few, 60s));
        for (const auto& ip : few) {
            SCOPED_TRACE("unit " + ip);
            EXPECT_EQ(cell(ip, col_status), "Success");
            EXPECT_TRUE(guitest::pump_until([&] { return panels_[ip]->reboots() == 1; }, 30s));
            // The panel drops the connection as it restarts; the program lets go of it.
            EXPECT_TRUE(guitest::pump_until(
                [&] { return panels_[ip]->sessions_open() == 0 && held_connections_to(ip) == 0; }, 30s))
                << "panel sessions open " << panels_[ip]->sessions_open() << ", connections held "
                << held_connections_to(ip);
        }
        w.unit_list().EnsureVisible(row_of(loopback(2)));
        screenshot("4_rebooted");
    }
    if (HasFatalFailure()) return;

    // ---- 5: port settings ----
    {
        SCOPED_TRACE("step 5: Preferences port");
        auto& w = *window_;
        const std::uint16_t fixed = free_port();
        preferences([&](PreferencesConfig& d) {
            set_check(d.auto_port_chk, false);
            d.manual_port_txt->SetValue(std::to_string(fixed));
        });
        EXPECT_TRUE(guitest::pump_until([&] {
            return w.port_txt->GetValue() == std::to_string(fixed) && w.server_status_btn->GetLabel() == "HTTP Running";
        })) << "port field " << w.port_txt->GetValue() << ", button " << w.server_status_btn->GetLabel();
        EXPECT_FALSE(saved().auto_port());
        EXPECT_EQ(saved().http_port(), fixed);
        screenshot("5_fixed_port");

        HeldPort busy;
        bool box_seen = false;
        struct PortBox : wxExpectModal<wxMessageDialog> {
            explicit PortBox(bool* seen) : wxExpectModal<wxMessageDialog>(wxID_OK), seen_(seen) {}
            int OnInvoked(wxMessageDialog* dlg) const override {
                EXPECT_EQ(dlg->GetTitle(), "Port unavailable");
                EXPECT_TRUE(starts_with(dlg->GetMessage().utf8_string(), "Sorry that port is in use"));
                *seen_ = true;
                return wxID_OK;
            }
            bool* seen_;
        };
        // The restart runs as soon as Save is clicked, so the box may come while the
        // preferences dialog's own loop is still ending: the hook that answers it is
        // set up from inside that dialog, once the dialog itself is showing.
        PortBox port_box(&box_seen);
        std::unique_ptr<GtestModalHook> hook;
        preferences([&](PreferencesConfig& d) {
            d.manual_port_txt->SetValue(std::to_string(busy.port()));
            hook = std::make_unique<GtestModalHook>(__FILE__, __LINE__, "step 5");
            hook->AddExpectation(port_box);
        });
        ASSERT_TRUE(hook);
        const bool stopped =
            guitest::pump_until([&] { return box_seen && w.server_status_btn->GetLabel() == "HTTP Stopped"; }, 30s);
        hook->CheckUnmetExpectations();
        hook.reset();
        EXPECT_TRUE(stopped) << "button " << w.server_status_btn->GetLabel();
        EXPECT_EQ(w.server_status_btn->GetBackgroundColour(), wxColour(232, 74, 80));
        EXPECT_EQ(saved().http_port(), busy.port());
        screenshot("5_port_unavailable");
    }
    if (HasFatalFailure()) return;

    // ---- 6: range, delete, exit, second start ----
    {
        SCOPED_TRACE("step 6: Add IP Range, Delete, Exit, second start");
        auto& w = *window_;
        add_ip_range("127.0.1.1", "127.0.1.10");
        std::vector<std::string> expected = listed_ips();
        ASSERT_EQ(expected.size(), fleet.size() + 4 + 10);
        EXPECT_EQ(expected.back(), "127.0.1.10");

        const std::vector<std::string> gone{refuses, silent, "127.0.1.3", "127.0.1.4"};
        select(gone);
        wxKeyEvent key(wxEVT_KEY_DOWN);
        key.m_keyCode = WXK_DELETE;
        key.SetEventObject(&w.unit_list());
        wxTEST_DIALOG(w.unit_list().GetEventHandler()->ProcessEvent(key), wxExpectModal<wxMessageDialog>(wxID_OK));
        std::erase_if(expected, [&](const std::string& ip) {
            return std::find(gone.begin(), gone.end(), ip) != gone.end();
        });
        ASSERT_EQ(listed_ips(), expected);
        screenshot("6_after_delete");

        std::map<std::string, std::string> firmware_before;
        for (const auto& ip : expected) firmware_before[ip] = cell(ip, col_firmware);
        command(w.exit_id);
        ASSERT_TRUE(guitest::pump_until(
            [&] {
                wxTheApp->ProcessIdle();  // the frame is deleted at idle time
                return !window_;
            },
            30s))
            << "Exit did not close the window";
        end_run();

        std::vector<std::string> stored;
        for (const auto& u : saved().main_list()) stored.push_back(u->ip_address());
        EXPECT_EQ(stored, expected) << "the saved file does not hold what the list held";

        auto& again = open_window();
        ASSERT_EQ(listed_ips(), expected);
        for (const auto& ip : expected) {
            SCOPED_TRACE("unit " + ip);
            EXPECT_EQ(cell(ip, col_status), "");
            EXPECT_EQ(cell(ip, col_ip), ip);
            EXPECT_EQ(cell(ip, col_firmware), firmware_before[ip]);
        }
        screenshot("6_second_start");
        EXPECT_TRUE(opened_urls_.empty()) << "no update was offered, so no page may open";
        again.Close();
        guitest::pump_until(
            [&] {
                wxTheApp->ProcessIdle();
                return !window_;
            },
            30s);
        end_run();
    }
}


// A panel address where nothing answers: a listener whose queue of connections
// waiting to be accepted is full, so the kernel drops every further attempt.
class FullBacklog {
public:
    explicit FullBacklog(const std::string& ip) {
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(22);
        inet_pton(AF_INET, ip.c_str(), &a.sin_addr);
        listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
        if (::bind(listener_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(listener_, 0) != 0)
            throw std::runtime_error("cannot listen on " + ip);
        for (int i = 0; i < 2; ++i) {
            const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
            ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
            fillers_.push_back(fd);
        }
        // The first filler takes the one place of the queue once its connection is
        // made; the second's handshake is then left waiting, as every later one is.
        pollfd made{fillers_[0], POLLOUT, 0};
        if (::poll(&made, 1, 2000) != 1) throw std::runtime_error("the backlog of " + ip + " was not filled");
    }
    ~FullBacklog() {
        for (int fd : fillers_) ::close(fd);
        ::close(listener_);
    }

private:
    int listener_ = -1;
    std::vector<int> fillers_;
};

// Runs `steps` on a dialog of type D once its modal loop runs, shown for real (for
// a screenshot), for as long as the object lives.
template <class D>
class WhenShown : public wxModalDialogHook {
public:
    explicit WhenShown(std::function<void(D&)> steps) : steps_(std::move(steps)) { Register(); }
    ~WhenShown() override { Unregister(); }

protected:
    int Enter(wxDialog* dialog) override {
        if (auto* d = dynamic_cast<D*>(dialog)) d->CallAfter([this, d] { steps_(*d); });
        return wxID_NONE;  // shown as usual
    }
    void Exit(wxDialog*) override {}

private:
    std::function<void(D&)> steps_;
};

// What "Done" means for a rollout: on a mixed fleet (good panels, one with another
// password, a silent one, one that does not answer at all) the user sees the counts,
// reads every failure in full, retries the failures with one command, and hands
// over a report that imports again as the unit list.
TEST_F(Fleet, RolloutOnAMixedFleetCountedReadRetriedAndReported) {
    const std::string wrong = loopback(36), unreachable = loopback(40);
    {
        panel_sim::PanelConfig c;
        c.address = wrong;
        c.password = "factory-default";
        c.hash_downloads = true;
        panels_[wrong] = &sim_.add(c);
    }
    FullBacklog no_answer(unreachable);
    std::vector<std::string> fleet;
    for (int i = 2; i <= 9; ++i) fleet.push_back(loopback(i));
    const std::vector<std::string> good = fleet;
    fleet.insert(fleet.end(), {wrong, silent, unreachable});
    auto field = [&](SummaryStrip::Field f) { return window_->rollout().strip()->GetStatusText(f).utf8_string(); };
    auto counts = [&] {
        std::string out;
        for (auto f : {SummaryStrip::units_field, SummaryStrip::selected_field, SummaryStrip::queued_field,
                       SummaryStrip::running_field, SummaryStrip::succeeded_field, SummaryStrip::failed_field})
            out += (out.empty() ? "" : " | ") + field(f);
        return out;
    };

    auto& w = open_window();
    preferences([](PreferencesConfig& d) { d.qrvl_password_txt->SetValue(panel_password); });
    const fs::path csv = work_ / "fleet.csv";
    {
        std::ofstream out(csv);
        for (const auto& ip : fleet) out << ip << "\r\n";
    }
    wxTEST_DIALOG(command(w.import_csv_id), PickFile(csv));
    ASSERT_EQ(listed_ips(), fleet);

    const fs::path kit_dir = work_ / "kits";
    const std::string kit_name = "quorvel_fw_2.6.0.kit";
    std::string kit(2u << 20, '\0');
    {
        std::mt19937_64 random(11);
        for (std::size_t i = 0; i + 8 <= kit.size(); i += 8) {
            const auto v = random();
            std::memcpy(&kit[i], &v, 8);
        }
        fs::create_directories(kit_dir);
        std::ofstream(kit_dir / kit_name, std::ios::binary).write(kit.data(), static_cast<std::streamsize>(kit.size()));
    }
    w.file_picker_txt->SetPath(wxString::FromUTF8((kit_dir / kit_name).string()));
    wxFileDirPickerEvent picked(wxEVT_FILEPICKER_CHANGED, w.file_picker_txt, w.file_picker_txt->GetId(),
                                w.file_picker_txt->GetPath());
    w.file_picker_txt->GetEventHandler()->ProcessEvent(picked);
    ASSERT_TRUE(guitest::pump_until([&] { return w.server_status_btn->GetLabel() == "HTTP Running"; }));
    // The kit's identity, for comparison with the vendor's digest.
    EXPECT_TRUE(guitest::pump_until([&] {
        return w.logs_txt->GetValue().Contains(wxString::FromUTF8("Kit " + kit_name + ": " + std::to_string(kit.size()) +
                                                                  " bytes, SHA-256 " + sha256_hex(kit)));
    }, 30s)) << w.logs_txt->GetValue().utf8_string();
    ASSERT_TRUE(guitest::pump_until([&] { return w.ip_choice_cmb->FindString("127.0.0.1") != wxNOT_FOUND; }));
    choose_address("127.0.0.1");
    const std::string url = "http://127.0.0.1:" + w.port_txt->GetValue().utf8_string() + "/" + kit_name;

    // Ctrl+A on the list, then "Get Unit Information" and "Update Firmware". Every
    // panel is on the PC address's subnet and the kit is served: the check before
    // the update raises no box.
    w.Raise();
    w.unit_list().client_area()->SetFocus();
    ASSERT_TRUE(guitest::keyboard_reaches(w.unit_list().client_area()));
    wxUIActionSimulator keys;
    keys.Char('a', wxMOD_CONTROL);
    ASSERT_TRUE(guitest::pump_until([&] { return w.unit_list().get_selected_objects().size() == fleet.size(); }, 5s));
    command(w.menu_get_info_id, true);
    ASSERT_TRUE(guitest::pump_until(
        [&] { return counts() == "Units: 11 | Selected: 11 | Queued: 0 | Running: 0 | Succeeded: 8 | Failed: 3"; }, 120s))
        << counts();
    statuses_.clear();
    {
        GtestModalHook no_box(__FILE__, __LINE__, "the check before the update");
        command(w.menu_update_firmware_id, true);
        no_box.CheckUnmetExpectations();
    }
    select({});

    // Mid-rollout: the good panels are done, the silent and the unreachable one still
    // hold their workers until their 5-second limits.
    ASSERT_TRUE(guitest::pump_until(
        [&] { return field(SummaryStrip::succeeded_field) == "Succeeded: 8" && field(SummaryStrip::running_field) != "Running: 0"; },
        120s))
        << counts();
    EXPECT_TRUE(w.rollout().strip()->gauge()->IsShown());
    w.unit_list().EnsureVisible(row_of(unreachable));
    screenshot("7_rollout_mid_run");

    // (A failed connection has no mark of a job's end in its text: the counts are
    // what tell the user that the run is over.)
    ASSERT_TRUE(guitest::pump_until(
        [&] { return counts() == "Units: 11 | Selected: 0 | Queued: 0 | Running: 0 | Succeeded: 8 | Failed: 3"; }, 120s))
        << counts();
    EXPECT_FALSE(w.rollout().strip()->gauge()->IsShown());
    for (const auto& ip : good) EXPECT_EQ(cell(ip, col_status), "Success") << ip;

    // Every failure in full: the tooltip over its Status cell and its details.
    struct Failure {
        std::string ip;
        std::function<bool(const std::string&)> reads;
    };
    const std::vector<Failure> failures{
        {wrong, [](const std::string& s) { return s == std::string("Authentication failed.") + login_hint; }},
        {silent, [](const std::string& s) { return ends_with(s, login_hint) && s.find("timed out") != std::string::npos; }},
        {unreachable, [](const std::string& s) { return s == "Connection timed out"; }},
    };
    wxUIActionSimulator mouse;
    auto cell_centre = [&](const std::string& ip, long column) {
        wxRect rect;
        w.unit_list().GetSubItemRect(row_of(ip), column, rect);
        return w.unit_list().ClientToScreen(rect.GetPosition() + wxPoint(rect.GetWidth() / 2, rect.GetHeight() / 2));
    };
    for (const auto& f : failures) {
        SCOPED_TRACE("unit " + f.ip);
        const std::string full = cell(f.ip, col_status);
        EXPECT_TRUE(f.reads(full)) << full;
        w.unit_list().EnsureVisible(row_of(f.ip));
        EXPECT_TRUE(guitest::pump_until([&] { return w.unit_list().IsVisible(row_of(f.ip)); }, 5s))
            << "the row was not scrolled into view";
        // From the row's IP cell (no tooltip) onto its Status cell: the list may have
        // scrolled the row to where the pointer already was, and a pointer that does
        // not move tells the list nothing. A move the list has not heard of (the
        // display passes on the last of the moves it got) is made again, a pixel
        // aside, until the tooltip shows what the pointer is over.
        auto tooltip = [&] { return w.unit_list().client_area()->GetToolTipText().utf8_string(); };
        auto hover = [&](long column, const std::string& tip) {
            for (int i = 0; i < 10; ++i) {
                mouse.MouseMove(cell_centre(f.ip, column) + wxPoint(i % 2, 0));
                if (guitest::pump_until([&] { return tooltip() == tip; }, 500ms)) return true;
            }
            return false;
        };
        EXPECT_TRUE(hover(col_ip, ""));
        EXPECT_TRUE(hover(col_status, full)) << tooltip();

        bool shown = false;
        WhenShown<UnitDetailsDialog> details([&](UnitDetailsDialog& d) {
            shown = true;
            EXPECT_EQ(d.field_text("IP").utf8_string(), f.ip);
            EXPECT_EQ(d.field_text("Status").utf8_string(), full);
            EXPECT_TRUE(d.field_text("Last Job").StartsWith("Failed (Update Firmware)")) << d.field_text("Last Job");
            const std::string history = d.history_text().utf8_string();
            EXPECT_NE(history.find("   Updating Firmware\n"), std::string::npos) << history;
            EXPECT_TRUE(ends_with(history, "   " + full + "\n")) << history;
            if (f.ip == wrong) {
                guitest::pump_until([&] { return d.IsShownOnScreen(); }, 5s);
                d.Update();
                const wxRect rect = d.GetScreenRect();
                auto rgb = grab_screen_rgb(rect.GetX(), rect.GetY(), rect.GetWidth(), rect.GetHeight());
                if (rgb.size() == static_cast<std::size_t>(rect.GetWidth()) * rect.GetHeight() * 3) {
                    wxImage shot(rect.GetWidth(), rect.GetHeight(), false);
                    std::copy(rgb.begin(), rgb.end(), shot.GetData());
                    if (!wxImage::FindHandler(wxBITMAP_TYPE_PNG)) wxInitAllImageHandlers();
                    EXPECT_TRUE(shot.SaveFile(wxString((shots_ / "7_unit_details.png").string()), wxBITMAP_TYPE_PNG));
                } else {
                    ADD_FAILURE() << "display unreadable";
                }
            }
            d.EndModal(wxID_OK);  // always: a dialog left open would hold the test
        });
        // Longer than the double-click time since the last click: the time itself is
        // what is needed, there is no state to wait for.
        guitest::pump_for(700ms);
        mouse.MouseDblClick();
        EXPECT_TRUE(guitest::pump_until([&] { return shown; }, 10s)) << "no details on a double-click";
        EXPECT_TRUE(guitest::pump_until([&] {
            for (wxWindow* top : wxTopLevelWindows)
                if (dynamic_cast<UnitDetailsDialog*>(top)) return false;
            return true;
        }, 10s)) << "the details dialog did not go";
    }

    // "Select Failed" shows which; "Retry Failed" runs their updates again, once the
    // panel with the other password has been put right.
    command(w.select_failed_id);
    EXPECT_EQ(listed_ips().size(), fleet.size());
    {
        std::vector<std::string> selected;
        for (const auto& u : w.unit_list().get_selected_objects()) selected.push_back(u->ip_address());
        EXPECT_EQ(selected, (std::vector<std::string>{wrong, silent, unreachable}));
    }
    panels_[wrong]->set_password(panel_password);
    statuses_.clear();
    command(w.retry_failed_id);
    ASSERT_TRUE(guitest::pump_until(
        [&] { return counts() == "Units: 11 | Selected: 3 | Queued: 0 | Running: 0 | Succeeded: 9 | Failed: 2"; }, 120s))
        << counts();
    EXPECT_EQ(cell(wrong, col_status), "Success");
    {
        const auto downloads = panels_[wrong]->downloads();
        ASSERT_EQ(downloads.size(), 1u);
        EXPECT_EQ(downloads[0].url, url);
        EXPECT_EQ(downloads[0].sha256, sha256_hex(kit));
    }
    for (const auto& ip : good) EXPECT_EQ(panels_[ip]->downloads().size(), 1u) << "a unit that succeeded was retried";
    screenshot("7_rollout_after_retry");

    // The report: File > Export Results..., then imported as a unit list.
    const fs::path report = work_ / "rollout report.csv";
    wxTEST_DIALOG(command(w.export_results_id), PickFile(report));
    std::string bytes;
    {
        std::ifstream in(report, std::ios::binary);
        std::ostringstream all;
        all << in.rdbuf();
        bytes = all.str();
    }
    ASSERT_TRUE(starts_with(bytes, "\xEF\xBB\xBF"));
    std::map<std::string, std::string> reported;  // IP -> the rest of its line
    {
        std::istringstream in(bytes.substr(3));
        for (std::string line; std::getline(in, line);) {
            ASSERT_TRUE(ends_with(line, "\r")) << line;
            line.pop_back();
            reported[line.substr(0, line.find(','))] = line.substr(line.find(',') + 1);
        }
    }
    ASSERT_EQ(reported.size(), fleet.size());
    for (const auto& ip : good) {
        const auto& c = panels_[ip]->config();
        EXPECT_TRUE(starts_with(reported[ip], c.hostname + "," + c.mac_address + "," + c.firmware + ",Success,"))
            << reported[ip];
    }
    EXPECT_NE(reported[silent].find(",\"" + cell(silent, col_status) + "\","), std::string::npos) << reported[silent];
    EXPECT_NE(reported[unreachable].find(",Connection timed out,"), std::string::npos) << reported[unreachable];
    // The list holds the fleet: "Replace the list".
    wxTEST_DIALOG(command(w.import_csv_id), PickFile(report), wxExpectModal<wxMessageDialog>(wxID_YES));
    EXPECT_EQ(listed_ips(), fleet);
}

}  // namespace
