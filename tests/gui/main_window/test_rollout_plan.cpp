// Rollouts in waves in the real window under Xvfb (a 1366x768 screen): the "Rollout…"
// dialog shown for real (its defaults, its checks with the reason shown in it, Enter
// and Escape), a rollout in waves against simulated panels that stops over its limit,
// pause, resume and stop from the menus, and the verification's texts reaching the
// row, "Unit Details…" and the exported results.
#include "gui/main_window/panels_fixture.h"

#include "gui/dialogs/rollout_dia.h"
#include "gui/dialogs/unit_details_dia.h"
#include "gui/main_window/rollout_control.h"
#include "gui/widgets/summary_strip.h"
#include "support/screen_grab.h"

#include <wx/button.h>
#include <wx/checkbox.h>
#include <wx/image.h>
#include <wx/menu.h>
#include <wx/stattext.h>
#include <wx/textctrl.h>
#include <wx/uiaction.h>

#include <fstream>
#include <sstream>

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Column numbers that `cell()` passes to the unit list. They have to follow the list's own column
// order, or the tests compare the text of another column.
constexpr long col_firmware = 3, col_status = 4;

// Binary mode keeps each "\r\n" as it is on disk, which `report_lines()` relies on to split rows.
// A file that can't be opened reads as an empty string.
std::string read_file(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// The exported report's rows, without the byte-order mark.
std::vector<std::string> report_lines(const fs::path& p) {
    const std::string bytes = read_file(p);
    std::vector<std::string> lines;
    // Only text closed by "\r\n" counts as a line: "a\r\nb\r\n" gives two lines, while "a\r\nb"
    // gives one and drops the tail. An empty file gives none, so the tests check the number of
    // lines before they index into them.
    for (std::size_t at = bytes.starts_with("\xEF\xBB\xBF") ? 3 : 0; at < bytes.size();) {
        const auto end = bytes.find("\r\n", at);
        if (end == std::string::npos) break;
        lines.push_back(bytes.substr(at, end - at));
        at = end + 2;
    }
    return lines;
}

// Answers the save dialog of "Export Results…" with a path.
class PickFile : public wxExpectModal<wxFileDialog> {
public:
    explicit PickFile(const fs::path& path) : wxExpectModal<wxFileDialog>(wxString(path.string())), path_(path) {}

protected:
    // Called in place of showing the dialog; the returned value is what the caller gets from
    // `ShowModal()`.
    int OnInvoked(wxFileDialog* dlg) const override {
        dlg->SetPath(wxString(path_.string()));
        // The caller reads the path once it sees OK, so events are pumped until the dialog reports
        // the new path. After 5 s it answers OK anyway, and a wrong path then shows up in the
        // report checks.
        guitest::pump_until([&] { return dlg->GetPath() == wxString(path_.string()); }, 5s);
        return wxID_OK;
    }

private:
    fs::path path_;
};

// Hands the open details dialog to a check and then closes it with OK. The check runs before
// `wxTEST_DIALOG` returns, so it may capture the test's locals by reference.
class ReadDetails : public wxExpectModalBase<UnitDetailsDialog, ReadDetails> {
public:
    explicit ReadDetails(std::function<void(UnitDetailsDialog&)> check) : check_(std::move(check)) {}

protected:
    int OnInvoked(UnitDetailsDialog* dlg) const override {
        check_(*dlg);
        return wxID_OK;
    }

private:
    std::function<void(UnitDetailsDialog&)> check_;
};

// The handler runs inside this call, so its effects can be tested on the next line. No pointer is
// moved, and the button is not asked whether it is enabled.
void click(wxButton* button) {
    wxCommandEvent e(wxEVT_BUTTON, button->GetId());
    e.SetEventObject(button);
    button->ProcessWindowEvent(e);
}

// `SetValue()` on a check box sends no event, so the event is sent by hand; without it the dialog
// would not enable or disable the text field that belongs to the box. A box that already has the
// value gets no event.
void set_check(wxCheckBox* box, bool value) {
    if (box->GetValue() == value) return;
    box->SetValue(value);
    wxCommandEvent e(wxEVT_CHECKBOX, box->GetId());
    e.SetEventObject(box);
    e.SetInt(value ? 1 : 0);
    box->ProcessWindowEvent(e);
}

std::string text_of(const wxTextCtrl* t) { return t->GetValue().utf8_string(); }

// What the dialog's fields hold, in the order shown.
struct Fields {
    // Numbers are kept as the text typed, so that wrong entries such as "abc", "2.5" or a single
    // blank can be described as well.
    std::string first_wave, wave_size;
    bool limit;
    std::string max_failed, retries;
    bool verify;
    std::string verify_minutes;
    bool operator==(const Fields&) const = default;
};
// Lets a failed `EXPECT_EQ` print the fields readably. The dialog's defaults come out as
// "[||0|10|2|0|10]": two empty wave sizes, no limit, 10, two retries, no verification, 10.
std::ostream& operator<<(std::ostream& o, const Fields& f) {
    return o << "[" << f.first_wave << "|" << f.wave_size << "|" << f.limit << "|" << f.max_failed << "|" << f.retries
             << "|" << f.verify << "|" << f.verify_minutes << "]";
}

// The values are matched to the members of `Fields` by position. Most are strings, so two of them
// swapped would still compile and only show as a failing comparison.
Fields fields_of(const RolloutPlanConfig& d) {
    return {text_of(d.first_wave_txt), text_of(d.wave_size_txt), d.failed_limit_chk->GetValue(),
            text_of(d.max_failed_txt), text_of(d.retries_txt),   d.verify_chk->GetValue(),
            text_of(d.verify_limit_txt)};
}

// Sets every field, so nothing is left over from an earlier call. The share and the time limit are
// written even when their boxes are off, which lets a test put "not read" there and see that it is
// ignored.
void fill(RolloutPlanConfig& d, const Fields& f) {
    d.first_wave_txt->SetValue(wxString::FromUTF8(f.first_wave));
    d.wave_size_txt->SetValue(wxString::FromUTF8(f.wave_size));
    set_check(d.failed_limit_chk, f.limit);
    d.max_failed_txt->SetValue(wxString::FromUTF8(f.max_failed));
    d.retries_txt->SetValue(wxString::FromUTF8(f.retries));
    set_check(d.verify_chk, f.verify);
    d.verify_limit_txt->SetValue(wxString::FromUTF8(f.verify_minutes));
}

class RolloutPlanTest : public PanelsWindowTest {
protected:
    // The number matches the third part of the addresses used below: `add_panel(1)` goes with
    // 127.0.23.1.
    RolloutPlanTest() : PanelsWindowTest(23) {}

    // "Rollout…" from the Tools menu, shown for real: `steps` run inside its modal
    // loop. Returns whether they ran; a dialog they leave open is cancelled.
    bool with_rollout_dialog(const std::function<void(RolloutPlanConfig&)>& steps) {
        bool ran = false;
        // Queued before the command is sent, because `command()` doesn't return while the dialog
        // is modal; the queued call then runs inside the dialog's own event loop. If no dialog
        // shows within 10 s, `steps` are not run and the result is false.
        window_->CallAfter([&] {
            RolloutPlanConfig* dlg = nullptr;
            guitest::pump_until([&] {
                // A dialog counts only once it is modal and visible on screen; before that it
                // could neither be ended with `EndModal()` nor take real keys.
                for (wxWindow* w : wxTopLevelWindows)
                    if (auto* d = dynamic_cast<RolloutPlanConfig*>(w); d && d->IsModal() && d->IsShownOnScreen())
                        dlg = d;
                return dlg != nullptr;
            }, 10s);
            if (!dlg) return;
            steps(*dlg);
            // An `ASSERT` that fails in `steps` only leaves `steps`, so this line is still reached
            // and a dialog left open is still closed below. True means the steps were run, not
            // that their checks passed.
            ran = true;
            if (dlg->IsModal()) {
                ADD_FAILURE() << "the dialog is still open";
                // Without this the modal loop would go on and `command()` would never return, so
                // one failed step would hang the whole test program.
                dlg->EndModal(wxID_CANCEL);
            }
        });
        command(window_->rollout_plan_id);
        return ran;
    }

    SummaryStrip& strip() { return *window_->rollout().strip(); }
    std::string field(SummaryStrip::Field f) { return strip().GetStatusText(f).utf8_string(); }
    std::string run_text() {
        // The strip has the run's field only at times, so its field count is checked before the
        // field is read. A missing field and an empty one both read as "".
        return strip().GetFieldsCount() > SummaryStrip::run_field ? field(SummaryStrip::run_field) : std::string();
    }
    // A worker takes the next job and ends it as succeeded.
    void take_one_job() {
        // Taking the job shortens the queue at once. The two messages that follow must come in
        // this order, started before the end, as from a worker. Callers let posted work finish
        // before they look at the strip or the menus.
        auto job = engine().ssh_queue().get();
        ASSERT_TRUE(job.has_value());
        bus().send(qv::sig::job_update, qv::Payload{{"job", *job}, {"state", std::string("started")}});
        bus().send(qv::sig::job_update,
                   qv::Payload{{"job", *job},
                               {"state", std::string("succeeded")},
                               {"outcome", qv::JobOutcome{qv::JobEnd::succeeded, "Success", qv::FailureCause::none}}});
    }

    // The position among the list's objects is used as the row number, so both must have the same
    // order. An unknown address gives -1, which the callers don't check: `unit_of()` and `cell()`
    // need an address that is in the list.
    long row_of(const std::string& ip) {
        const auto& units = window_->unit_list().get_objects();
        for (std::size_t i = 0; i < units.size(); ++i)
            if (units[i]->ip_address() == ip) return static_cast<long>(i);
        return -1;
    }
    qv::UnitPtr unit_of(const std::string& ip) { return window_->unit_list().get_objects()[row_of(ip)]; }
    std::string cell(const std::string& ip, long column) {
        return window_->unit_list().cell_text(row_of(ip), column).utf8_string();
    }
    void select_only(const std::vector<std::string>& ips) {
        auto* list = &window_->unit_list();
        // Row -1 stands for all rows, so the old selection is cleared first and an empty `ips`
        // leaves nothing selected. Each address must be in the list, since `row_of()` would
        // otherwise give -1 here too.
        list->SetItemState(-1, 0, wxLIST_STATE_SELECTED);
        for (const auto& ip : ips) list->SetItemState(row_of(ip), wxLIST_STATE_SELECTED, wxLIST_STATE_SELECTED);
    }
    // The status texts in the tracker's order. The tests take the last one as the unit's current
    // status.
    std::vector<std::string> history_of(const std::string& ip) {
        std::vector<std::string> out;
        for (const auto& h : engine().tracker().history(unit_of(ip))) out.push_back(h.status);
        return out;
    }

    // Every field of the strip shows its text whole, inside the strip.
    bool strip_reads_whole() {
        // The loop goes on after a field that is cut off, so one run reports all of them with
        // their sizes.
        bool whole = true;
        const int width = strip().GetClientSize().GetWidth();
        for (int i = 0; i < strip().GetFieldsCount(); ++i) {
            const wxString text = strip().GetStatusText(i);
            wxRect r;
            if (text.empty() || !strip().GetFieldRect(i, r)) continue;
            // The last field shares its place with the size grip, as wide as the strip is high.
            const int room = r.GetWidth() - (i + 1 == strip().GetFieldsCount() ? strip().GetClientSize().GetHeight() : 0);
            // Four pixels are kept free beside the text. For example, a last field 200 pixels wide
            // in a strip 24 high has 176 left beside the grip, so a text up to 172 wide passes.
            // `GetRight()` is the last pixel inside the field, hence "less than" the width.
            if (r.GetRight() < width && room >= strip().GetTextExtent(text).GetWidth() + 4) continue;
            ADD_FAILURE() << "\"" << text.utf8_string() << "\" has " << r.GetWidth() << " pixels from " << r.GetX()
                          << " in a strip of " << width;
            whole = false;
        }
        return whole;
    }

    // Which of pause, resume and stop are enabled, in the menu bar and in the
    // context menu (they must agree).
    std::vector<bool> run_commands() {
        // The result is in the order pause, resume, stop, and holds the menu bar's state. A
        // context menu that differs is reported as a failure here and doesn't change the result.
        std::vector<bool> out;
        for (wxWindowID id : {window_->pause_rollout_id, window_->resume_rollout_id, window_->stop_rollout_id}) {
            const bool bar = window_->menu_bar->IsEnabled(id);
            EXPECT_EQ(window_->unit_menu->IsEnabled(id), bar) << "the context menu agrees with the menu bar";
            out.push_back(bar);
        }
        return out;
    }

    void pick_kit(const std::string& name) {
        const fs::path dir = appdata_.root() / "kits";
        fs::create_directories(dir);
        // The temporary stream is closed at the end of this statement, so the whole kit is on disk
        // before the window is told about it.
        std::ofstream(dir / name, std::ios::binary) << std::string(200000, 'k');
        auto& w = *window_;
        w.file_picker_txt->SetPath(wxString::FromUTF8((dir / name).string()));
        // `SetPath()` doesn't announce the change itself, so the picker's event is sent by hand to
        // make the window take up the file. The button's label then shows when the kit is being
        // served.
        wxFileDirPickerEvent ev(wxEVT_FILEPICKER_CHANGED, w.file_picker_txt, w.file_picker_txt->GetId(),
                                w.file_picker_txt->GetPath());
        w.file_picker_txt->GetEventHandler()->ProcessEvent(ev);
        EXPECT_TRUE(guitest::pump_until([&] { return w.server_status_btn->GetLabel() == "HTTP Running"; }));
    }
    // The kit served and the PC on 127.0.0.1/8: "Update Firmware" finds nothing to hold.
    void ready_to_update(const std::string& kit) {
        pick_kit(kit);
        offer_addresses({"127.0.0.1"});
    }

    void save_png(const wxRect& area, const std::string& name) {
        const wxSize screen = wxGetDisplaySize();
        // Only pixels on the screen can be grabbed. A window starting at y = 700 and 200 high on a
        // screen of 768 keeps its top 68 rows.
        const wxRect rect = area.Intersect(wxRect(0, 0, screen.GetWidth(), screen.GetHeight()));
        auto rgb = grab_screen_rgb(rect.GetX(), rect.GetY(), rect.GetWidth(), rect.GetHeight());
        // The copy below has no bound of its own: it writes as many bytes as were grabbed into an
        // image of three bytes per pixel. A grab of another size must therefore end the function
        // here.
        ASSERT_EQ(rgb.size(), static_cast<std::size_t>(rect.GetWidth()) * rect.GetHeight() * 3);
        wxImage shot(rect.GetWidth(), rect.GetHeight(), false);
        std::copy(rgb.begin(), rgb.end(), shot.GetData());
        if (!wxImage::FindHandler(wxBITMAP_TYPE_PNG)) wxInitAllImageHandlers();
        const fs::path dir = fs::path(QV_BUILD_DIR) / "test-artifacts";
        fs::create_directories(dir);
        EXPECT_TRUE(shot.SaveFile(wxString((dir / (name + ".png")).string()), wxBITMAP_TYPE_PNG));
    }

};

TEST_F(RolloutPlanTest, TheDialogShowsThePlanChecksEveryFieldAndTakesEnterAndEscape) {
    auto& w = open_window();
    w.Raise();
    EXPECT_EQ(wxGetDisplaySize(), wxSize(1366, 768));
    const qv::RolloutPlan defaults;
    ASSERT_EQ(engine().plan(), defaults);
    // Work from opening the window is let finish before the count is taken, so a late save isn't
    // blamed on the dialog.
    settle();
    SaveCounter saves(appdata_.file().parent_path());
    const int saves_before = saves.count();

    struct Bad {
        const char* name;
        Fields fields;
        std::string reason;
    };
    const Fields fine{"", "", false, "10", "2", false, "10"};
    // Each wrong case starts from the valid defaults and changes only what it names, so the reason
    // shown can come from nothing else.
    auto with = [&](auto change) {
        Fields f = fine;
        change(f);
        return f;
    };
    const std::vector<Bad> bad{
        {"letters", with([](Fields& f) { f.first_wave = "abc"; }),
         "First wave: \"abc\" is not a whole number from 0 to 1073741824."},
        {"a sign", with([](Fields& f) { f.first_wave = "-3"; }),
         "First wave: \"-3\" is not a whole number from 0 to 1073741824."},
        {"more units than the file keeps", with([](Fields& f) { f.first_wave = "1073741825"; }),
         "First wave: \"1073741825\" is not a whole number from 0 to 1073741824."},
        {"a fraction", with([](Fields& f) { f.wave_size = "2.5"; }),
         "Later waves: \"2.5\" is not a whole number from 0 to 1073741824."},
        {"no share", with([](Fields& f) {
             // The share is read only when its box is on, so the box is needed to reach the check.
             // A lone blank counts as no entry: the reason asks for a number and quotes nothing.
             f.limit = true;
             f.max_failed = " ";
         }),
         "Failed share: a whole number from 0 to 100 is needed."},
        {"a share over 100", with([](Fields& f) {
             f.limit = true;
             f.max_failed = "101";
         }),
         "Failed share: \"101\" is not a whole number from 0 to 100."},
        {"no retries", with([](Fields& f) { f.retries = ""; }), "Retries: a whole number from 0 to 100 is needed."},
        {"too many retries", with([](Fields& f) { f.retries = "101"; }),
         "Retries: \"101\" is not a whole number from 0 to 100."},
        {"no time to answer", with([](Fields& f) {
             // Unlike the other numbers, the time limit starts at 1, so "0" is refused here though
             // it is a valid wave size, share and number of retries.
             f.verify = true;
             f.verify_minutes = "0";
         }),
         "Time limit: \"0\" is not a whole number from 1 to 1440."},
        {"the first of two faults", with([](Fields& f) {
             // With two wrong fields only one reason is shown, for the field that comes first in
             // the dialog.
             f.wave_size = "x";
             f.retries = "y";
         }),
         "Later waves: \"x\" is not a whole number from 0 to 1073741824."},
    };

    // Opening on the defaults; every wrong field keeps the dialog open with its reason
    // shown and takes nothing; Escape (a real key) ends it as Cancel.
    ASSERT_TRUE(with_rollout_dialog([&](RolloutPlanConfig& d) {
        EXPECT_EQ(fields_of(d), fine) << "one wave, no limit, two retries, no verification within 10 minutes";
        EXPECT_FALSE(d.max_failed_txt->IsEnabled());
        EXPECT_FALSE(d.verify_limit_txt->IsEnabled());
        EXPECT_TRUE(d.reason_lbl->GetLabel().empty());
        EXPECT_EQ(d.GetTitle(), "Rollout");
        save_png(d.GetScreenRect(), "rollout_dialog");
        set_check(d.failed_limit_chk, true);
        EXPECT_TRUE(d.max_failed_txt->IsEnabled());
        set_check(d.verify_chk, true);
        EXPECT_TRUE(d.verify_limit_txt->IsEnabled());
        for (const Bad& c : bad) {
            SCOPED_TRACE(c.name);
            fill(d, c.fields);
            click(d.save_btn);
            EXPECT_TRUE(d.IsModal());
            // (Wrapped to the dialog's width.)
            wxString reason = d.reason_lbl->GetLabel();
            // The label breaks a long reason into lines at the dialog's width; the breaks are
            // turned back into blanks so the text compares equal wherever it was wrapped.
            reason.Replace("\n", " ");
            EXPECT_EQ(reason.utf8_string(), c.reason);
            // The whole reason is shown, inside the dialog.
            EXPECT_TRUE(d.GetClientRect().Contains(
                d.ScreenToClient(d.reason_lbl->GetScreenRect().GetBottomRight())));
        }
        // The loop ended on another case, so the first one is filled in again. Events are then
        // processed and the dialog is repainted, or the picture could still show the previous
        // reason.
        fill(d, bad[0].fields);
        click(d.save_btn);
        guitest::process_events();
        d.Refresh();
        d.Update();
        save_png(d.GetScreenRect(), "rollout_dialog_reason");
        EXPECT_EQ(engine().plan(), defaults);
        d.first_wave_txt->SetFocus();
        // Simulated keys go to whatever holds the keyboard focus, so the key is sent only once the
        // field really has it.
        ASSERT_TRUE(guitest::keyboard_reaches(d.first_wave_txt));
        wxUIActionSimulator keys;
        keys.Char(WXK_ESCAPE);
        EXPECT_TRUE(guitest::pump_until([&] { return !d.IsModal(); }, 5s)) << "Escape cancels";
        EXPECT_EQ(d.GetReturnCode(), wxID_CANCEL);
    }));
    EXPECT_EQ(engine().plan(), defaults);
    EXPECT_EQ(saves.count(), saves_before) << "nothing was saved";

    // Fields the dialog reads as a plan: blanks around numbers, 0 for "all", a limit
    // of 0 %; the share and the time limit are read only when their boxes are checked.
    struct Good {
        const char* name;
        Fields fields;
        qv::RolloutPlan plan;
        // What the dialog shows when opened again, which may differ from what was typed: " 5 "
        // returns as "5", a wave size of "0" as an empty field, and "not read" behind an unchecked
        // box as the default "10".
        Fields reopened;
    };
    auto plan = [](auto change) {
        qv::RolloutPlan p;
        change(p);
        return p;
    };
    const std::vector<Good> good{
        {"no failure allowed", {"1", "0", true, "0", "3", false, "not read"}, plan([](qv::RolloutPlan& p) {
             p.first_wave = 1;
             // A checked box with 0 is a real limit, under which any failure is too many. It is
             // not the same as the unchecked box, which sets no limit.
             p.max_failed_percent = 0;
             p.retries = 3;
         }),
         {"1", "", true, "0", "3", false, "10"}},
        {"waves, a limit, verification", {" 5 ", "20", true, "10", "0", true, "15"}, plan([](qv::RolloutPlan& p) {
             p.first_wave = 5;
             p.wave_size = 20;
             p.max_failed_percent = 10;
             p.retries = 0;
             p.verify = true;
             p.verify_limit = std::chrono::minutes(15);
         }),
         {"5", "20", true, "10", "0", true, "15"}},
        {"back to the defaults", {"0", "", false, "not read", "2", false, "10"}, qv::RolloutPlan{}, fine},
    };
    for (const Good& c : good) {
        SCOPED_TRACE(c.name);
        // Enter (a real key, in a field) saves.
        ASSERT_TRUE(with_rollout_dialog([&](RolloutPlanConfig& d) {
            fill(d, c.fields);
            d.retries_txt->SetFocus();
            ASSERT_TRUE(guitest::keyboard_reaches(d.retries_txt));
            wxUIActionSimulator keys;
            keys.Char(WXK_RETURN);
            EXPECT_TRUE(guitest::pump_until([&] { return !d.IsModal(); }, 5s)) << "Enter saves";
            EXPECT_EQ(d.GetReturnCode(), wxID_OK);
        }));
        EXPECT_EQ(engine().plan(), c.plan);
        EXPECT_EQ(saved().rollout_plan(), c.plan) << "saved with the preferences";
        // Opened again to check the way back, from the plan to the fields, and that the two
        // dependent fields start enabled or disabled by their boxes without a click.
        ASSERT_TRUE(with_rollout_dialog([&](RolloutPlanConfig& d) {
            EXPECT_EQ(fields_of(d), c.reopened);
            EXPECT_EQ(d.max_failed_txt->IsEnabled(), c.reopened.limit);
            EXPECT_EQ(d.verify_limit_txt->IsEnabled(), c.reopened.verify);
            click(d.cancel_btn);
        }));
    }
}

// Six panels in waves of two, a limit of 10 %: the first wave's second unit has no
// panel (its connections are refused, tried once more), so the rollout stops after
// wave 1 and the other four panels are never asked.
TEST_F(RolloutPlanTest, ARolloutInWavesStopsOverItsLimitAndSaysWhereAndWhy) {
    std::vector<panel_sim::Panel*> panels;
    for (int i : {1, 3, 4, 5, 6}) panels.push_back(&add_panel(i));
    const std::vector<std::string> ips{"127.0.23.1", "127.0.23.2", "127.0.23.3",
                                       "127.0.23.4", "127.0.23.5", "127.0.23.6"};
    save_units(ips, [](qv::Preferences& p) { p.set_qrvl_password("secret"); });
    // Four workers for waves of two: there are workers to spare, so units that are never asked
    // were held back by the waves and not by a lack of workers.
    auto& w = open_window_with_workers(4);
    w.Raise();
    // The pause before a retry is no setting of the dialog: it keeps it as it is.
    qv::RolloutPlan quick;
    quick.retry_pause = 50ms;
    engine().set_plan(quick);
    ASSERT_TRUE(with_rollout_dialog([&](RolloutPlanConfig& d) {
        // One retry means two tries in all, which is the "try 2 of 2" looked for in the history
        // below.
        fill(d, {"2", "2", true, "10", "1", false, "10"});
        click(d.save_btn);
    }));
    ready_to_update("fw.kit");
    EXPECT_EQ(run_commands(), (std::vector<bool>{false, false, false})) << "no rollout yet";

    select_only(ips);
    command(w.menu_update_firmware_id, w.olv_panel);
    // One failure among the two units of the wave is 50 %, over the limit of 10 %, so waves 2 and
    // 3 are not started.
    const std::string stop = "Stopped after wave 1: 1 of 2 failed, limit 10 %";
    ASSERT_TRUE(guitest::pump_until([&] { return run_text() == stop; }, 60s)) << run_text();
    ASSERT_TRUE(guitest::pump_until([&] { return engine().idle(); }, 30s));
    settle();

    EXPECT_EQ(engine().ssh_queue().size(), 0u) << "nothing more is queued";
    EXPECT_EQ(cell("127.0.23.1", col_status), "Success");
    for (std::size_t i = 1; i < panels.size(); ++i) {
        EXPECT_EQ(panels[i]->sessions_accepted(), 0) << panels[i]->address() << " was never asked";
        EXPECT_EQ(cell(panels[i]->address(), col_status), stop);
    }
    // The refused unit: two tries, each in its history, the first one saying a try follows.
    const std::string refused = cell("127.0.23.2", col_status);
    EXPECT_FALSE(refused.empty());
    const auto history = history_of("127.0.23.2");
    // Exactly one entry may announce another try: the first failure does, the last one has none to
    // follow. The 0.05 s also shows that saving the dialog kept the 50 ms pause set above.
    EXPECT_EQ(std::count_if(history.begin(), history.end(),
                            [](const std::string& s) { return s.find("(trying again in 0.05 s, try 2 of 2)") != std::string::npos; }),
              1)
        << ::testing::PrintToString(history);
    EXPECT_EQ(history.back(), refused);
    select_only({"127.0.23.2"});
    wxTEST_DIALOG(command(w.menu_unit_details_id, w.olv_panel), ReadDetails([&](UnitDetailsDialog& d) {
                      EXPECT_TRUE(d.history_text().Contains("try 2 of 2")) << d.history_text().utf8_string();
                      EXPECT_EQ(d.field_text("Status").utf8_string(), refused);
                  }));

    // The log, the strip and the report say it.
    EXPECT_TRUE(w.logs_txt->GetValue().Contains(wxString::FromUTF8(stop))) << w.logs_txt->GetValue().utf8_string();
    strip().refresh_now();  // the counts, which the strip reads on its timer
    EXPECT_EQ(field(SummaryStrip::succeeded_field), "Succeeded: 1");
    EXPECT_EQ(field(SummaryStrip::failed_field), "Failed: 1");
    EXPECT_TRUE(strip_reads_whole()) << "the window widened for them";
    EXPECT_TRUE(wxRect(wxGetDisplaySize()).Contains(w.GetScreenRect().GetTopRight())) << "within the display";
    EXPECT_EQ(run_commands(), (std::vector<bool>{false, false, false})) << "a stopped rollout takes no command";
    select_only({});
    strip().refresh_now();
    // Without a window manager nothing keeps the window's foot on a screen this low.
    w.Move(w.GetPosition().x, 0);
    // The move may take effect later than the call, so the window's position is awaited before the
    // picture is taken.
    guitest::pump_until([&] { return w.GetScreenRect().GetTop() == 0; }, 3s);
    w.Refresh();
    w.Update();
    save_png(w.GetScreenRect(), "rollout_stopped_in_waves");

    const fs::path report = appdata_.root() / "report.csv";
    wxTEST_DIALOG(command(w.export_results_id), PickFile(report));
    const auto lines = report_lines(report);
    // One line for each unit, so the report has no heading row and `lines[i]` belongs to `ips[i]`.
    // The checks start at 2 because the first two units were asked and have results of their own.
    ASSERT_EQ(lines.size(), ips.size());
    for (std::size_t i = 2; i < ips.size(); ++i)
        EXPECT_TRUE(lines[i].starts_with(ips[i] + ",")) << lines[i];
    for (std::size_t i = 2; i < ips.size(); ++i)
        EXPECT_NE(lines[i].find(",\"" + stop + "\","), std::string::npos) << lines[i];  // quoted: it holds a comma
}

// No workers: the test takes the jobs as a worker would. Three units in waves of one.
TEST_F(RolloutPlanTest, PauseResumeAndStopFromTheMenusAreEnabledWhereTheyApply) {
    const std::vector<std::string> ips{"127.0.23.1", "127.0.23.2", "127.0.23.3"};
    // The plan is saved before the window opens, so it reaches the engine from the preferences and
    // not through the dialog.
    save_units(ips, [](qv::Preferences& p) {
        qv::RolloutPlan plan;
        plan.first_wave = 1;
        plan.wave_size = 1;
        p.set_rollout_plan(plan);
    });
    auto& w = open_window();
    ready_to_update("fw.kit");
    struct Step {
        const char* name;
        std::function<void()> act;
        std::string strip;
        std::vector<bool> enabled;  // pause, resume, stop
        std::size_t queued;
    };
    // Each step builds on the one before, so their order matters. A pause leaves the job already
    // queued, but when it ends no new wave starts: the queue falls to 0 until the resume queues
    // wave 2. Unpaused, the end of wave 2 queues wave 3 at once. In the last wave there is nothing
    // left to hold back, so only stop is enabled. The stop empties the queue, and the query then
    // queues all three units together and leaves the rollout's text in the strip.
    const std::vector<Step> steps{
        {"before any rollout", [] {}, "", {false, false, false}, 0},
        {"Update Firmware", [&] { command(w.menu_update_firmware_id, w.olv_panel); }, "Wave 1 of 3",
         {true, false, true}, 1},
        {"Pause Rollout from the menu bar", [&] { command(w.pause_rollout_id); }, "Paused in wave 1 of 3",
         {false, true, true}, 1},
        {"the wave's job ends", [&] { take_one_job(); }, "Paused after wave 1 of 3", {false, true, true}, 0},
        {"Resume Rollout from the context menu", [&] { command(w.resume_rollout_id, w.olv_panel); }, "Wave 2 of 3",
         {true, false, true}, 1},
        {"the second wave's job ends", [&] { take_one_job(); }, "Wave 3 of 3", {false, false, true}, 1},
        {"Stop Rollout from the context menu", [&] { command(w.stop_rollout_id, w.olv_panel); },
         "Stopped by the user in wave 3 of 3", {false, false, false}, 0},
        {"a query runs in one wave of its own", [&] { command(w.menu_get_info_id, w.olv_panel); },
         "Stopped by the user in wave 3 of 3", {false, false, false}, 3},
    };
    select_only(ips);
    for (const Step& s : steps) {
        SCOPED_TRACE(s.name);
        s.act();
        // Job messages and commands may be handled through posted events, so these are finished
        // before the strip, the menus and the queue are compared.
        posted_work_done();
        EXPECT_EQ(run_text(), s.strip);
        EXPECT_EQ(run_commands(), s.enabled);
        EXPECT_EQ(engine().ssh_queue().size(), s.queued);
    }
    settle();
    EXPECT_EQ(cell("127.0.23.1", col_status), "Success");
    EXPECT_EQ(cell("127.0.23.3", col_status), "Stopped by the user in wave 3 of 3");
    EXPECT_TRUE(w.logs_txt->GetValue().Contains("Wave 2 of 3: 1 units")) << w.logs_txt->GetValue().utf8_string();
    EXPECT_TRUE(w.logs_txt->GetValue().Contains("Stopped by the user in wave 3 of 3"));
}

// Verification on, from the dialog: a panel that restarts to install the kit and
// comes back with new firmware, and one that comes back unchanged. The kit's name
// holds no version, so any change counts.
TEST_F(RolloutPlanTest, VerificationTextsReachTheRowTheDetailsAndTheReport) {
    // The two panels restart alike and differ only in the firmware they report afterwards, so the
    // different results can come only from comparing versions.
    add_panel(1, [](auto& c) {
        c.firmware_after_update = "v2.5.0";
        c.restart_after_update = 300ms;
    });
    add_panel(2, [](auto& c) { c.restart_after_update = 300ms; });
    const std::vector<std::string> ips{"127.0.23.1", "127.0.23.2"};
    save_units(ips, [](qv::Preferences& p) { p.set_qrvl_password("secret"); });
    auto& w = open_window_with_workers(2);
    // How often a restarting panel is looked at is no setting of the dialog.
    qv::RolloutPlan quick;
    // A look each 100 ms against a restart of 300 ms keeps the test short. The dialog is saved
    // afterwards and has to leave this value alone.
    quick.verify_interval = 100ms;
    engine().set_plan(quick);
    ASSERT_TRUE(with_rollout_dialog([&](RolloutPlanConfig& d) {
        // The box goes first, since its event enables the field for the time limit. The limit is
        // in minutes.
        set_check(d.verify_chk, true);
        d.verify_limit_txt->SetValue("1");
        click(d.save_btn);
    }));
    EXPECT_TRUE(engine().plan().verify);
    ready_to_update("fw.kit");
    select_only(ips);
    command(w.menu_update_firmware_id, w.olv_panel);
    ASSERT_TRUE(guitest::pump_until([&] { return engine().idle(); }, 60s));
    settle();

    const std::string verified = "Verified: v2.4.15 \u2192 v2.5.0";
    // An update that ran but left the version as it was counts as failed: the strip shows one
    // failure below, and selecting the failed units picks this one.
    const std::string unchanged = "Firmware unchanged after the update (v2.4.15)";
    EXPECT_EQ(cell("127.0.23.1", col_status), verified);
    EXPECT_EQ(cell("127.0.23.1", col_firmware), "v2.5.0");
    EXPECT_EQ(cell("127.0.23.2", col_status), unchanged);
    strip().refresh_now();
    EXPECT_EQ(field(SummaryStrip::succeeded_field), "Succeeded: 1");
    EXPECT_EQ(field(SummaryStrip::failed_field), "Failed: 1");
    EXPECT_EQ(run_text(), "") << "one wave: nothing to say";

    select_only({"127.0.23.1"});
    wxTEST_DIALOG(command(w.menu_unit_details_id, w.olv_panel), ReadDetails([&](UnitDetailsDialog& d) {
                      EXPECT_EQ(d.field_text("Status").utf8_string(), verified);
                      EXPECT_EQ(d.field_text("Firmware"), "v2.5.0");
                      const std::string history = d.history_text().utf8_string();
                      EXPECT_NE(history.find("Firmware before the update: v2.4.15"), std::string::npos) << history;
                      EXPECT_NE(history.find(verified), std::string::npos) << history;
                  }));
    select_only({"127.0.23.2"});
    wxTEST_DIALOG(command(w.menu_unit_details_id, w.olv_panel), ReadDetails([&](UnitDetailsDialog& d) {
                      EXPECT_EQ(d.field_text("Status").utf8_string(), unchanged);
                  }));
    command(w.select_failed_id);
    EXPECT_EQ(ips_of(w.unit_list().get_selected_objects()), std::vector<std::string>{"127.0.23.2"});

    const fs::path report = appdata_.root() / "report.csv";
    wxTEST_DIALOG(command(w.export_results_id), PickFile(report));
    const auto lines = report_lines(report);
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_TRUE(lines[0].starts_with("127.0.23.1,")) << lines[0];
    // Neither text holds a comma, so both stand unquoted, unlike the stop text in the waves test.
    // The match also covers the firmware column just before the status: the new version here, the
    // old one in the next line.
    EXPECT_NE(lines[0].find(",v2.5.0," + verified + ","), std::string::npos) << lines[0];
    EXPECT_NE(lines[1].find(",v2.4.15," + unchanged + ","), std::string::npos) << lines[1];
}

}  // namespace
