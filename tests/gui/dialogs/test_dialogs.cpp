// The IP range dialog, the preferences dialog and the update offer on a real
// display. Each dialog is shown modally for real; the test's steps run inside its
// modal loop (posted with CallAfter) and click its buttons with synthesised events.
// The message boxes are answered through wxWidgets' testing hook.
#include <gtest/gtest.h>

#include <wx/wx.h>

// The hook class has to be named before wx/testing.h is included, because wxTEST_DIALOG builds its
// hook from whatever wxTEST_DIALOG_HOOK_CLASS stands for. The forward declaration is enough here;
// the class itself needs the header for its base.
class GTestModalHook;
#define wxTEST_DIALOG_HOOK_CLASS GTestModalHook
#include <wx/testing.h>

// Failures of the hook (an unexpected box, an expected one that never came) become
// test failures instead of wx assertions, which would open a box of their own.
class GTestModalHook : public wxTestingModalHook {
public:
    GTestModalHook(const char* file, int line, const char* func) : wxTestingModalHook(file, line, func) {}

protected:
    // ADD_FAILURE is non-fatal, so the steps running inside the modal loop carry on and the dialog
    // still gets closed. The text is converted to UTF-8 because googletest streams narrow
    // characters.
    void ReportFailure(const wxString& msg) override { ADD_FAILURE() << msg.utf8_string(); }
    // A box nobody expected is answered with Cancel rather than shown, so that a
    // failing test ends instead of waiting for a user.
    int Enter(wxDialog* dlg) override {
        // The base class returns wxID_NONE when it has no answer for the dialog, which would tell
        // wxWidgets to show it for real. Any other value is taken as the result of ShowModal
        // without opening a window.
        const int answer = wxTestingModalHook::Enter(dlg);
        return answer == wxID_NONE ? wxID_CANCEL : answer;
    }
};

// Runs `code` and fails when any modal box comes up meanwhile.
#define EXPECT_NO_BOX(code)                                    \
    {                                                          \
        GTestModalHook no_box_hook(__FILE__, __LINE__, "");    \
        code;                                                  \
    }

#include "gui/dialogs/ip_range_dia.h"
#include "gui/dialogs/preferences_menu.h"
#include "gui/dialogs/update_offer.h"

#include "core/storage/preferences_file.h"
#include "support/temp_dir.h"

#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <set>
#include <sstream>
#include <thread>

#include <wx/uiaction.h>

namespace fs = std::filesystem;

namespace {

// What a message box showed, and the answer it is given.
struct Box {
    // The defaults matter: if the expected box never comes up, the empty caption and null parent
    // fail the comparisons made afterwards.
    wxString message, caption;
    long buttons = 0;
    wxWindow* parent = nullptr;
};

// The expectation matches wxMessageDialog only. Passing the class itself as the second template
// argument lets the wxWidgets base work with the derived type.
class ExpectBox : public wxExpectModalBase<wxMessageDialog, ExpectBox> {
public:
    // `seen` is borrowed and must outlive the wxTEST_DIALOG statement, since the box is recorded
    // through it while the tested code runs.
    ExpectBox(int answer, Box* seen) : answer_(answer), seen_(seen) {}

protected:
    // Called in place of showing the box. The dialog object exists only for the duration of the
    // call in the tested code, so everything the test compares later is copied out here. The
    // method is const, hence the writes through a pointer.
    int OnInvoked(wxMessageDialog* dlg) const override {
        seen_->message = dlg->GetMessage();
        seen_->caption = dlg->GetCaption();
        // Masks off icon and other style bits, so that a test can compare the button set exactly,
        // for example with wxOK | wxCANCEL.
        seen_->buttons = dlg->GetMessageDialogStyle() & (wxOK | wxCANCEL | wxYES_NO);
        seen_->parent = dlg->GetParent();
        return answer_;
    }

private:
    int answer_;
    Box* seen_;
};

// Sends the event a real click would send. ProcessWindowEvent runs the handlers before it returns,
// so a box opened by the handler is already answered, and a dialog ended by it is no longer modal,
// when click() comes back.
void click(wxButton* button) {
    wxCommandEvent e(wxEVT_BUTTON, button->GetId());
    e.SetEventObject(button);
    button->ProcessWindowEvent(e);
}

void toggle(wxCheckBox* box) {
    // SetValue changes the box without sending an event, so the event is built by hand below. The
    // value has to flip first, because a handler may read either the control or the event.
    box->SetValue(!box->GetValue());
    wxCommandEvent e(wxEVT_CHECKBOX, box->GetId());
    e.SetEventObject(box);
    // Carries the new state in the event, which is where wxCommandEvent::IsChecked looks.
    e.SetInt(box->GetValue() ? 1 : 0);
    box->ProcessWindowEvent(e);
}

// What a modal run came to. `rc` alone cannot tell a Cancel click from the close box, since the
// tests expect wxID_CANCEL for both; `open_after_steps` separates them.
struct ModalRun {
    int rc = 0;
    bool open_after_steps = false;  // the steps left the dialog open, and the close box ended it
};

// Shows `dlg` modally; `steps` run inside its modal loop. A dialog that the steps
// leave open is ended with its close box.
ModalRun show_and_run(wxDialog& dlg, std::function<void()> steps) {
    ModalRun run;
    // Posted before ShowModal, so it is handled once the modal loop pumps events. Capturing by
    // reference works because ShowModal does not return until the dialog has been ended, which
    // keeps `run` and `steps` alive.
    dlg.CallAfter([&] {
        steps();
        // Ending a modal dialog clears IsModal at once, even though ShowModal returns only after
        // this callback has finished. The value therefore tells whether one of the steps ended the
        // dialog.
        run.open_after_steps = dlg.IsModal();
        // Without this, steps that leave the dialog open would block ShowModal, and with it the
        // whole test run.
        if (run.open_after_steps) dlg.Close();
    });
    run.rc = dlg.ShowModal();
    return run;
}

// A wx assertion fails the test instead of opening a box that nobody answers.
class WxAssertsFailTests : public testing::Environment {
public:
    // googletest runs this before the first test. The lambda captures nothing, so it converts to
    // the plain function pointer that wxSetAssertHandler takes.
    void SetUp() override {
        wxSetAssertHandler([](const wxString& file, int line, const wxString& func, const wxString& cond,
                              const wxString& msg) {
            ADD_FAILURE() << "wx assertion " << cond.utf8_string() << " (" << msg.utf8_string() << ") in "
                          << func.utf8_string() << " at " << file.utf8_string() << ":" << line;
        });
    }
};
// Registered during static initialisation, before the tests start. googletest takes ownership of
// the environment, so it must not be deleted here.
const testing::Environment* const wx_asserts = testing::AddGlobalTestEnvironment(new WxAssertsFailTests);

// Runs the work that was posted to the GUI thread.
void run_posted_work() {
    // Work posted by a handler gets a further pass, while the fixed count keeps the loop from
    // running on with work that reposts itself.
    for (int i = 0; i < 3; ++i) wxTheApp->ProcessPendingEvents();
}

// Gives each test a fresh, shown main window as the parent of its dialogs and boxes.
class Dialogs : public testing::Test {
protected:
    void SetUp() override {
        // Windows in wxWidgets are created on the heap and released with Destroy(), not with
        // delete.
        frame = new wxFrame(nullptr, wxID_ANY, "main window");
        frame->Show();  // boxes are parented only on a window that is shown
    }
    void TearDown() override {
        // Work still queued runs while the frame exists. Destroy() on a top-level window defers
        // the deletion, and the second pass gives it a chance to happen before the next test.
        run_posted_work();
        frame->Destroy();
        run_posted_work();
    }
    wxFrame* frame = nullptr;
};

// ---- IP range dialog -----------------------------------------------------------------

struct UnitListRecorder {
    // The seeded unit shows that the dialog appends: it must still be first after a run, and alone
    // after a refused or cancelled one.
    std::vector<std::string> units{"10.9.9.9"};  // a unit already in the list
    int saves = 0;
    std::function<void(const std::vector<std::string>&)> append() {
        // The callbacks capture `this`, so the recorder has to outlive the dialog; the tests
        // declare it first. Duplicates are kept, which lets a test see an address added twice.
        return [this](const std::vector<std::string>& a) { units.insert(units.end(), a.begin(), a.end()); };
    }
    std::function<void()> save() {
        return [this] { ++saves; };
    }
};

// Both ends are included: "172.16.0." with 10 and 12 gives three addresses. When `from` is greater
// than `to` the result is empty.
std::vector<std::string> addresses(const std::string& prefix, int from, int to) {
    std::vector<std::string> out;
    for (int i = from; i <= to; ++i) out.push_back(prefix + std::to_string(i));
    return out;
}

TEST_F(Dialogs, IpRangeLayoutAndOpening) {
    qv::Preferences prefs;
    UnitListRecorder list;
    IpListGen dlg(frame, prefs, list.append(), list.save());
    EXPECT_EQ(dlg.GetTitle(), "Generate IP list");
    EXPECT_EQ(dlg.GetParent(), frame);
    // Comparing against the masked value requires every default style bit but allows additional
    // ones.
    EXPECT_EQ(dlg.GetWindowStyleFlag() & wxDEFAULT_DIALOG_STYLE, wxDEFAULT_DIALOG_STYLE);
    EXPECT_EQ(dlg.start_lbl->GetLabel(), "Starting IP");
    EXPECT_EQ(dlg.finish_lbl->GetLabel(), "Finishing IP");
    EXPECT_EQ(dlg.add_btn->GetLabel(), "Add to List");
    EXPECT_GE(dlg.start_txt->GetSize().GetWidth(), 200);
    EXPECT_EQ(dlg.start_txt->GetValue(), "192.168.1.1");
    EXPECT_EQ(dlg.finish_txt->GetValue(), "192.168.1.100");
    EXPECT_TRUE(dlg.data.empty());
}

// Every row types a range into a new dialog and clicks Add once. `ended` then selects the
// expectations: either the range was added, stored and saved once, or nothing changed and the
// dialog stayed open.
TEST_F(Dialogs, IpRangeTable) {
    struct Case {
        const char* name;
        std::string first, last;
        std::vector<int> answers;        // one per expected box, in order
        std::vector<std::string> boxes;  // caption of each box
        // Searched for as a substring of the box text. For "Invalid IP" rows the part after a
        // carriage return is also looked up in the console output.
        std::string box_text_part;       // a piece of the last box's text
        std::vector<std::string> added;
        bool ended;
    };
    std::vector<std::string> ceiling;
    for (int i = 0; i < 65536; ++i) ceiling.push_back("10.0." + std::to_string(i / 256) + "." + std::to_string(i % 256));
    auto five_hundred = addresses("10.0.0.", 1, 255);
    auto rest = addresses("10.0.1.", 0, 244);
    five_hundred.insert(five_hundred.end(), rest.begin(), rest.end());
    auto five_hundred_one = five_hundred;
    five_hundred_one.push_back("10.0.1.245");

    // The complete text for the 501-address rows. Those rows are compared with it in full further
    // down, not just by substring.
    const std::string size_question = "Are you sure? \n\nThis will create 501 IP's. Creating more than 1000 IP's "
                                      "could slow or even crash the program";
    // The row with blanks around its addresses expects clean units in the list, while the
    // preferences keep the text exactly as typed, blanks included.
    const Case cases[] = {
        {"100 units in order", "192.168.1.1", "192.168.1.100", {}, {}, "", addresses("192.168.1.", 1, 100), true},
        {"one address", "192.168.1.7", "192.168.1.7", {}, {}, "", {"192.168.1.7"}, true},
        {"stored as typed", " 192.168.1.7", "192.168.1.8 ", {}, {}, "", {"192.168.1.7", "192.168.1.8"}, true},
        {"500 without question", "10.0.0.1", "10.0.1.244", {}, {}, "", five_hundred, true},
        {"501 with the count, OK", "10.0.0.1", "10.0.1.245", {wxID_OK}, {"Creating IP list"}, size_question,
         five_hundred_one, true},
        {"501 with the count, Cancel", "10.0.0.1", "10.0.1.245", {wxID_CANCEL}, {"Creating IP list"},
         size_question, {}, false},
        {"ceiling, OK", "10.0.0.0", "10.0.255.255", {wxID_OK}, {"Creating IP list"}, "create 65536 IP's",
         ceiling, true},
        {"above the ceiling", "10.0.0.0", "10.1.0.0", {wxID_OK}, {"IP range too large"}, "65537", {}, false},
        {"whole address space", "0.0.0.0", "255.255.255.255", {wxID_OK}, {"IP range too large"}, "4294967296",
         {}, false},
        {"invalid octet", "192.168.1.300", "192.168.1.310", {wxID_OK}, {"Invalid IP"},
         "The IP address entered is invalid\rStarting IP: \"192.168.1.300\"", {}, false},
        {"five octets", "192.168.1.1", "192.168.1.1.5", {wxID_OK}, {"Invalid IP"}, "Finishing IP", {}, false},
        {"IPv6", "fe80::1", "fe80::9", {wxID_OK}, {"Invalid IP"}, "fe80::1", {}, false},
        {"empty", "", "", {wxID_OK}, {"Invalid IP"}, "no address", {}, false},
        {"reversed", "192.168.1.100", "192.168.1.1", {wxID_OK}, {"Invalid IP"}, "comes after", {}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        qv::Preferences prefs;
        const qv::Preferences before = prefs;
        UnitListRecorder list;
        IpListGen dlg(frame, prefs, list.append(), list.save());
        // Sized up front and never resized, so the pointer handed to ExpectBox stays valid during
        // the modal run.
        std::vector<Box> seen(c.answers.size());
        // Only one stdout capture can be active at a time, so each row must reach the matching
        // GetCapturedStdout before the next one starts.
        testing::internal::CaptureStdout();
        const ModalRun run = show_and_run(dlg, [&] {
            dlg.start_txt->SetValue(c.first);
            dlg.finish_txt->SetValue(c.last);
            if (c.answers.empty()) {
                EXPECT_NO_BOX(click(dlg.add_btn));
            } else {
                // Only the first answer is used, so a row can describe at most one box. A second
                // entry would leave its Box empty and fail the caption check.
                wxTEST_DIALOG(click(dlg.add_btn), ExpectBox(c.answers[0], &seen[0]));
            }
        });
        const std::string console = testing::internal::GetCapturedStdout();
        for (std::size_t i = 0; i < seen.size(); ++i) {
            EXPECT_EQ(seen[i].caption, c.boxes[i]);
            EXPECT_EQ(seen[i].parent, &dlg) << "the box is parented on the dialog";
        }
        if (!seen.empty()) {
            EXPECT_NE(seen.back().message.utf8_string().find(c.box_text_part), std::string::npos)
                << seen.back().message;
            // Only the size question offers a choice; the refusals have nothing but OK.
            const long buttons = seen.back().caption == "Creating IP list" ? (wxOK | wxCANCEL) : wxOK;
            EXPECT_EQ(seen.back().buttons, buttons);
        }
        if (c.box_text_part == size_question) {
            EXPECT_EQ(seen.back().message, size_question);
        }

        std::vector<std::string> expected{"10.9.9.9"};
        expected.insert(expected.end(), c.added.begin(), c.added.end());
        // Compared as a bool so that a mismatch reports the two sizes instead of the lists, which
        // reach 65537 entries in the ceiling row.
        EXPECT_EQ(list.units == expected, true) << "units: " << list.units.size() << ", expected " << expected.size();
        EXPECT_EQ(run.open_after_steps, !c.ended);
        EXPECT_EQ(run.rc, c.ended ? wxID_OK : wxID_CANCEL);
        if (c.ended) {
            EXPECT_EQ(list.saves, 1);
            EXPECT_EQ(prefs.start_ip(), c.first);
            EXPECT_EQ(prefs.end_ip(), c.last);
            EXPECT_EQ(dlg.data, c.added);
        } else {
            EXPECT_EQ(list.saves, 0);
            EXPECT_TRUE(prefs == before) << "the stored range is unchanged";
        }
        if (!c.boxes.empty() && c.boxes[0] == "Invalid IP") {
            // rfind with position 0 can match only at the start of the string, so this is a prefix
            // test.
            EXPECT_EQ(console.rfind("error:  ", 0), 0u) << console;
            // Leaves out the part up to the carriage return, so the first invalid row looks for
            // its Starting IP piece. Without a carriage return find() gives npos, and npos + 1
            // wraps to 0, which keeps the whole text.
            EXPECT_NE(console.find(c.box_text_part.substr(c.box_text_part.find('\r') + 1)), std::string::npos)
                << console;
        } else {
            EXPECT_EQ(console, "");
        }
    }
}

TEST_F(Dialogs, IpRangeTwiceListsEveryAddressTwiceAndReopensWithTheRange) {
    qv::Preferences prefs;
    UnitListRecorder list;
    list.units.clear();
    // Each opening builds a new dialog on the same preferences, so the second can know the range
    // only from what the first stored there.
    for (int opening = 0; opening < 2; ++opening) {
        IpListGen dlg(frame, prefs, list.append(), list.save());
        if (opening == 1) {
            EXPECT_EQ(dlg.start_txt->GetValue(), "172.16.0.10");
            EXPECT_EQ(dlg.finish_txt->GetValue(), "172.16.0.12");
        }
        const ModalRun run = show_and_run(dlg, [&] {
            dlg.start_txt->SetValue("172.16.0.10");
            dlg.finish_txt->SetValue("172.16.0.12");
            click(dlg.add_btn);
        });
        EXPECT_EQ(run.rc, wxID_OK);
    }
    const std::vector<std::string> once = addresses("172.16.0.", 10, 12);
    // Repeats are not filtered out: two runs over three addresses leave six entries, in the order
    // of the runs.
    std::vector<std::string> twice = once;
    twice.insert(twice.end(), once.begin(), once.end());
    EXPECT_EQ(list.units, twice);
    EXPECT_EQ(list.saves, 2);
}

TEST_F(Dialogs, IpRangeStaysUsableAfterInvalidInputAndDeclinedQuestion) {
    qv::Preferences prefs;
    UnitListRecorder list;
    IpListGen dlg(frame, prefs, list.append(), list.save());
    Box invalid, question;
    testing::internal::CaptureStdout();
    const ModalRun run = show_and_run(dlg, [&] {
        // The finishing address keeps its opening value, so the leading zero in the last octet is
        // what gets the range refused.
        dlg.start_txt->SetValue("192.168.1.01");
        wxTEST_DIALOG(click(dlg.add_btn), ExpectBox(wxID_OK, &invalid));
        EXPECT_EQ(dlg.start_txt->GetValue(), "192.168.1.01") << "the fields stay as the user left them";
        dlg.start_txt->SetValue("192.168.1.1");
        dlg.finish_txt->SetValue("192.168.3.100");
        wxTEST_DIALOG(click(dlg.add_btn), ExpectBox(wxID_CANCEL, &question));
        EXPECT_TRUE(dlg.IsModal());
        dlg.start_txt->SetValue("192.168.1.99");
        dlg.finish_txt->SetValue("192.168.1.100");
        EXPECT_NO_BOX(click(dlg.add_btn));
    });
    // The text is not examined, but the capture has to be ended before another one can start.
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(invalid.caption, "Invalid IP");
    EXPECT_EQ(question.caption, "Creating IP list");
    EXPECT_NE(question.message.Find("create 612 IP's"), wxNOT_FOUND) << question.message;
    EXPECT_FALSE(run.open_after_steps);
    EXPECT_EQ(list.units, (std::vector<std::string>{"10.9.9.9", "192.168.1.99", "192.168.1.100"}));
    EXPECT_EQ(prefs.start_ip(), "192.168.1.99");
    EXPECT_EQ(list.saves, 1);
}

TEST_F(Dialogs, IpRangeCloseBoxAddsNothing) {
    qv::Preferences prefs;
    const qv::Preferences before = prefs;
    UnitListRecorder list;
    IpListGen dlg(frame, prefs, list.append(), list.save());
    // The steps type a range and click nothing, so show_and_run ends the dialog with its close
    // box.
    const ModalRun run = show_and_run(dlg, [&] {
        dlg.start_txt->SetValue("10.0.0.1");
        dlg.finish_txt->SetValue("10.0.0.5");
    });
    EXPECT_TRUE(run.open_after_steps);
    EXPECT_EQ(run.rc, wxID_CANCEL);
    EXPECT_EQ(list.units, std::vector<std::string>{"10.9.9.9"});
    EXPECT_EQ(list.saves, 0);
    EXPECT_TRUE(prefs == before);
}

// ---- Preferences dialog ----------------------------------------------------------

// The controller's side: start_server and save_config record their calls in order;
// the save writes the real preferences file.
struct Controller {
    explicit Controller(qv::Preferences& p) : prefs(p) {}
    std::function<void()> start_server() {
        return [this] { calls.push_back("start_server"); };
    }
    std::function<void()> save_config() {
        return [this] {
            calls.push_back("save_config");
            qv::write_preferences_file(file, prefs);
        };
    }
    std::string file_text() const {
        std::ifstream in(file, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }
    qv::Preferences& prefs;
    qv::test::TempDir temp{"qv-prefs-dialog"};
    const fs::path dir = temp.path();
    const fs::path file = dir / "Quorvel_Updater.pkl";
    std::vector<std::string> calls;
};

TEST_F(Dialogs, PreferencesLayoutAndOpening) {
    qv::Preferences prefs;
    prefs.set_qrvl_password("Panel pass 1");
    Controller ctl(prefs);
    PreferencesConfig dlg(frame, prefs, ctl.start_server(), ctl.save_config());
    EXPECT_EQ(dlg.GetTitle(), "Preferences");
    EXPECT_EQ(dlg.GetParent(), frame);
    EXPECT_EQ(dlg.username_lbl->GetLabel(), "Username");
    EXPECT_EQ(dlg.password_lbl->GetLabel(), "Password");
    EXPECT_EQ(dlg.username_txt->GetValue(), "dud");
    EXPECT_FALSE(dlg.username_txt->IsEnabled());
    EXPECT_TRUE(dlg.qrvl_password_txt->HasFlag(wxTE_PASSWORD)) << "typed characters are masked";
    EXPECT_EQ(dlg.qrvl_password_txt->GetValue(), "Panel pass 1");
    EXPECT_EQ(dlg.auto_port_chk->GetLabel(), "Auto Port");
    EXPECT_EQ(dlg.check_for_updates_chk->GetLabel(), "Check For Updates");
    EXPECT_EQ(dlg.save_btn->GetLabel(), "Save");
    EXPECT_EQ(dlg.cancel_btn->GetLabel(), "Cancel");
    EXPECT_GE(dlg.GetClientSize().GetWidth(), 400);
    EXPECT_LT(dlg.save_btn->GetPosition().x, dlg.cancel_btn->GetPosition().x);
    // Automatic port: "0" in the disabled field; nothing to restart yet.
    EXPECT_TRUE(dlg.auto_port_chk->GetValue());
    EXPECT_EQ(dlg.manual_port_txt->GetValue(), "0");
    EXPECT_FALSE(dlg.manual_port_txt->IsEnabled());
    EXPECT_TRUE(dlg.check_for_updates_chk->GetValue());
    EXPECT_FALSE(dlg.restart_http_server);
    EXPECT_EQ(dlg.http_port_was, 0);
}

TEST_F(Dialogs, PreferencesOpeningWithAnUnreadablePasswordAndAFixedPort) {
    qv::Preferences prefs;
    // Stores a token that cannot be turned back into a password. The dialog is expected to open
    // all the same, with an empty password field.
    prefs.set_qrvl_password_token("not a token");
    prefs.set_auto_port(false);
    prefs.set_http_port(8080);
    prefs.set_check_for_updates(false);
    Controller ctl(prefs);
    PreferencesConfig dlg(frame, prefs, ctl.start_server(), ctl.save_config());
    EXPECT_EQ(dlg.qrvl_password_txt->GetValue(), "");
    EXPECT_FALSE(dlg.auto_port_chk->GetValue());
    EXPECT_EQ(dlg.manual_port_txt->GetValue(), "8080");
    EXPECT_TRUE(dlg.manual_port_txt->IsEnabled());
    EXPECT_FALSE(dlg.check_for_updates_chk->GetValue());
    EXPECT_EQ(dlg.http_port_was, 8080);
    EXPECT_FALSE(dlg.restart_http_server);
}

TEST_F(Dialogs, PreferencesAutoPortShowsTheStoredPort) {
    qv::Preferences prefs;
    prefs.set_http_port(8080);  // a fixed port kept while automatic selection is on
    Controller ctl(prefs);
    PreferencesConfig dlg(frame, prefs, ctl.start_server(), ctl.save_config());
    // The handlers run synchronously inside toggle(), so no modal loop is needed to watch the
    // fields react.
    toggle(dlg.auto_port_chk);
    EXPECT_EQ(dlg.manual_port_txt->GetValue(), "8080");
    EXPECT_TRUE(dlg.manual_port_txt->IsEnabled());
    EXPECT_TRUE(dlg.restart_http_server);
    dlg.manual_port_txt->SetValue("9999");
    toggle(dlg.auto_port_chk);
    EXPECT_EQ(dlg.manual_port_txt->GetValue(), "0");
    EXPECT_FALSE(dlg.manual_port_txt->IsEnabled());
    toggle(dlg.auto_port_chk);
    EXPECT_EQ(dlg.manual_port_txt->GetValue(), "8080") << "the stored port, not what was typed before";
}

TEST_F(Dialogs, PreferencesSaveTable) {
    struct Case {
        const char* name;
        bool auto_port;
        long long port;
        int auto_clicks;        // clicks on "Auto Port"
        const char* port_text;  // typed into the port field when it is enabled; nullptr: left as shown
        bool toggle_updates;
        bool restart;
        bool want_auto;
        long long want_port;
    };
    const Case cases[] = {
        {"new preferences, nothing changed", true, 0, 0, nullptr, false, false, true, 0},
        {"uncheck and check again", true, 0, 2, nullptr, false, true, true, 0},
        {"fixed 8080 typed again", false, 8080, 0, "8080", false, false, false, 8080},
        {"fixed 8080 changed to 9000", false, 8080, 0, "9000", false, true, false, 9000},
        {"auto on keeps the fixed port", true, 8080, 0, nullptr, false, false, true, 8080},
        {"auto switched on keeps the fixed port", false, 8080, 1, nullptr, false, true, true, 8080},
        {"auto switched off, stored port shown", true, 8080, 1, nullptr, false, true, false, 8080},
        {"auto switched off, port typed", true, 0, 1, "8081", false, true, false, 8081},
        {"blanks and plus sign", false, 8080, 0, "  +9000\t", false, true, false, 9000},
        {"lowest port", false, 8080, 0, "1", false, true, false, 1},
        {"highest port", false, 8080, 0, "65535", false, true, false, 65535},
        {"only check for updates", true, 0, 0, nullptr, true, false, true, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        qv::Preferences prefs;
        prefs.set_auto_port(c.auto_port);
        prefs.set_http_port(c.port);
        prefs.set_qrvl_password("old password");
        Controller ctl(prefs);
        std::vector<std::string> calls_at_save_time;
        ModalRun run;
        {
            PreferencesConfig dlg(frame, prefs, ctl.start_server(), [&, save = ctl.save_config()] {
                save();
                calls_at_save_time = ctl.calls;
            });
            run = show_and_run(dlg, [&] {
                for (int i = 0; i < c.auto_clicks; ++i) toggle(dlg.auto_port_chk);
                if (c.port_text) dlg.manual_port_txt->SetValue(c.port_text);
                if (c.toggle_updates) toggle(dlg.check_for_updates_chk);
                dlg.qrvl_password_txt->SetValue("new password");
                click(dlg.save_btn);
            });
        }
        // Posted on the main window, the restart also survives the dialog's end.
        run_posted_work();
        EXPECT_FALSE(run.open_after_steps);
        EXPECT_EQ(run.rc, wxID_OK);
        EXPECT_EQ(calls_at_save_time, std::vector<std::string>{"save_config"});
        const std::vector<std::string> want_calls =
            c.restart ? std::vector<std::string>{"save_config", "start_server"} : std::vector<std::string>{"save_config"};
        EXPECT_EQ(ctl.calls, want_calls);
        EXPECT_EQ(prefs.auto_port(), c.want_auto);
        EXPECT_EQ(prefs.http_port(), c.want_port);
        EXPECT_EQ(prefs.check_for_updates(), !c.toggle_updates);
        EXPECT_EQ(prefs.get_qrvl_password(), "new password");
        const qv::Preferences saved = qv::read_preferences_file(ctl.file);
        EXPECT_TRUE(saved == prefs) << "the file holds the record as saved";
        EXPECT_EQ(ctl.file_text().find("new password"), std::string::npos) << "never in clear in the file";
    }
}

// A Save whose port text is no whole number takes nothing: the dialog stays open,
// and the Cancel that follows leaves the record, and the file, as they were.
TEST_F(Dialogs, PreferencesPortThatIsNoNumberTakesNothing) {
    struct Case {
        const char* port_text;
        bool auto_port_before;  // true: "Auto Port" is unchecked in the dialog first
    };
    const Case cases[] = {{"80a", false},   {"", false},      {"   ", false},  {"8 080", false},
                          {"+-80", false},  {"--80", false},  {"0x50", false}, {"80.0", false},
                          {"8o8o", false},  {"99999999999999999999", false}, {"80a", true}, {"", true},
                          // Whole numbers, but no port the server can listen on.
                          {"0", false},     {"-1", false},    {"65536", false}, {"70000", false},
                          {"9223372036854775807", false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::PrintToString(std::string(c.port_text)) + (c.auto_port_before ? ", auto port before" : ""));
        qv::Preferences prefs;
        prefs.set_auto_port(c.auto_port_before);
        prefs.set_http_port(8080);
        prefs.set_check_for_updates(true);
        prefs.set_qrvl_password("old password");
        const qv::Preferences before = prefs;
        Controller ctl(prefs);
        ModalRun run;
        std::string console;
        {
            PreferencesConfig dlg(frame, prefs, ctl.start_server(), ctl.save_config());
            testing::internal::CaptureStdout();
            run = show_and_run(dlg, [&] {
                if (c.auto_port_before) toggle(dlg.auto_port_chk);
                dlg.manual_port_txt->SetValue(wxString::FromUTF8(c.port_text));
                toggle(dlg.check_for_updates_chk);
                dlg.qrvl_password_txt->SetValue("s3cret-new");
                EXPECT_EQ(dlg.port_problem(), "");
                EXPECT_NO_BOX(click(dlg.save_btn));  // no message box: the reason is in the dialog
                EXPECT_TRUE(dlg.IsModal());
                EXPECT_TRUE(prefs == before) << "nothing taken by the failed Save";
                const std::string problem = dlg.port_problem().utf8_string();
                EXPECT_TRUE(problem.starts_with("The port \"" + std::string(c.port_text) + "\" is ")) << problem;
                const std::set<std::string> out_of_range{"0", "-1", "65536", "70000", "9223372036854775807"};
                if (out_of_range.count(c.port_text)) {
                    EXPECT_TRUE(problem.ends_with("not between 1 and 65535.")) << problem;
                } else {
                    EXPECT_TRUE(problem.ends_with("not a whole number.") || problem.ends_with("too large a number."))
                        << problem;
                }
                EXPECT_TRUE(dlg.port_problem_lbl->IsShownOnScreen()) << "the reason is shown in the dialog";
                EXPECT_EQ(wxWindow::FindFocus(), dlg.manual_port_txt) << "the port is there to be corrected";
                click(dlg.cancel_btn);
            });
            console = testing::internal::GetCapturedStdout();
        }
        run_posted_work();
        EXPECT_FALSE(run.open_after_steps);
        EXPECT_EQ(run.rc, wxID_CANCEL);
        EXPECT_TRUE(ctl.calls.empty()) << "no restart, no save";
        EXPECT_FALSE(fs::exists(ctl.file));
        EXPECT_TRUE(prefs == before);
        EXPECT_EQ(prefs.get_qrvl_password(), "old password") << "the next SSH login keeps the old password";
        EXPECT_EQ(prefs.auto_port(), c.auto_port_before);
        EXPECT_EQ(console.rfind("Error: the port", 0), 0u) << console;
        EXPECT_EQ(console.find("s3cret-new"), std::string::npos);
    }
}

TEST_F(Dialogs, PreferencesCancelAndCloseBoxChangeNothing) {
    for (const bool close_box : {false, true}) {
        SCOPED_TRACE(close_box ? "close box" : "Cancel");
        qv::Preferences prefs;
        prefs.set_qrvl_password("old password");
        const qv::Preferences before = prefs;
        Controller ctl(prefs);
        ModalRun run;
        {
            PreferencesConfig dlg(frame, prefs, ctl.start_server(), ctl.save_config());
            run = show_and_run(dlg, [&] {
                toggle(dlg.auto_port_chk);
                dlg.manual_port_txt->SetValue("9000");
                toggle(dlg.check_for_updates_chk);
                dlg.qrvl_password_txt->SetValue("typed but cancelled");
                // With the close box nothing is clicked, and show_and_run closes the dialog
                // itself; hence `open_after_steps` is expected to equal `close_box`.
                if (!close_box) click(dlg.cancel_btn);
            });
        }
        run_posted_work();
        EXPECT_EQ(run.open_after_steps, close_box);
        EXPECT_EQ(run.rc, wxID_CANCEL);
        EXPECT_TRUE(ctl.calls.empty());
        EXPECT_TRUE(prefs == before);
        EXPECT_EQ(prefs.get_qrvl_password(), "old password");
    }
}

TEST_F(Dialogs, PreferencesACorrectedPortIsTakenAndTheReasonGoes) {
    qv::Preferences prefs;
    prefs.set_auto_port(false);
    prefs.set_http_port(8080);
    Controller ctl(prefs);
    PreferencesConfig dlg(frame, prefs, ctl.start_server(), ctl.save_config());
    const ModalRun run = show_and_run(dlg, [&] {
        dlg.manual_port_txt->SetValue("70000");
        click(dlg.save_btn);
        EXPECT_TRUE(dlg.IsModal());
        EXPECT_NE(dlg.port_problem(), "");
        dlg.manual_port_txt->SetValue("8090");
        click(dlg.save_btn);
        EXPECT_EQ(dlg.port_problem(), "");
    });
    run_posted_work();
    EXPECT_EQ(run.rc, wxID_OK);
    EXPECT_EQ(prefs.http_port(), 8090);
    EXPECT_EQ(ctl.calls, (std::vector<std::string>{"save_config", "start_server"}));
}

// Runs the GUI thread's pending work until `done` holds or the time runs out.
bool pump_until(const std::function<bool()>& done, std::chrono::milliseconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > end) return false;
        wxTheApp->ProcessPendingEvents();
        wxYield();
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

// Presses `key` on the display once key presses reach `target`, which was given the
// focus (a display without a window manager hands the keyboard to a new window
// when it gets to it): Shift, which no dialog takes, is pressed until it is heard.
bool press_on(wxWindow* target, int key) {
    target->SetFocus();
    auto heard = std::make_shared<bool>(false);
    target->Bind(wxEVT_KEY_DOWN, [heard](wxKeyEvent& e) {
        if (e.GetKeyCode() == WXK_SHIFT) *heard = true;
        e.Skip();
    });
    wxUIActionSimulator keys;
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!*heard && std::chrono::steady_clock::now() < end) {
        keys.KeyDown(WXK_SHIFT);
        keys.KeyUp(WXK_SHIFT);
        pump_until([&] { return *heard; }, std::chrono::milliseconds(500));
    }
    if (!*heard) return false;
    keys.Char(key);
    return true;
}

// Enter presses the default button and Escape the cancel button, in both dialogs,
// from the field the user types in.
TEST_F(Dialogs, EnterAndEscapeWorkInBothDialogs) {
    struct Case {
        const char* name;
        bool range;  // the IP range dialog, else Preferences
        int key;
        int rc;
    };
    const Case cases[] = {
        {"range, Enter adds", true, WXK_RETURN, wxID_OK},
        {"range, Escape adds nothing", true, WXK_ESCAPE, wxID_CANCEL},
        {"preferences, Enter saves", false, WXK_RETURN, wxID_OK},
        {"preferences, Escape changes nothing", false, WXK_ESCAPE, wxID_CANCEL},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        frame->Raise();
        qv::Preferences prefs;
        const qv::Preferences before = prefs;
        UnitListRecorder list;
        Controller ctl(prefs);
        std::unique_ptr<wxDialog> dlg;
        wxTextCtrl* field = nullptr;
        if (c.range) {
            auto* range = new IpListGen(frame, prefs, list.append(), list.save());
            range->start_txt->SetValue("10.1.0.1");
            range->finish_txt->SetValue("10.1.0.3");
            EXPECT_EQ(range->GetDefaultItem(), range->add_btn);
            field = range->finish_txt;
            dlg.reset(range);
        } else {
            auto* p = new PreferencesConfig(frame, prefs, ctl.start_server(), ctl.save_config());
            EXPECT_EQ(p->GetDefaultItem(), p->save_btn);
            field = p->qrvl_password_txt;
            dlg.reset(p);
        }
        const ModalRun run = show_and_run(*dlg, [&] {
            dlg->Raise();
            ASSERT_TRUE(press_on(field, c.key)) << "the keyboard never reached the dialog";
            EXPECT_TRUE(pump_until([&] { return !dlg->IsModal(); }, std::chrono::seconds(5)));
        });
        EXPECT_FALSE(run.open_after_steps) << "the key ended the dialog";
        EXPECT_EQ(run.rc, c.rc);
        if (c.range) {
            EXPECT_EQ(list.units.size(), c.rc == wxID_OK ? 4u : 1u);
        } else {
            EXPECT_EQ(ctl.calls, c.rc == wxID_OK ? std::vector<std::string>{"save_config"} : std::vector<std::string>{});
        }
        dlg.reset();
        run_posted_work();
    }
}

TEST(PortText, OnlyPortsTheServerCanListenOn) {
    EXPECT_EQ(checked_port_text("1"), 1);
    EXPECT_EQ(checked_port_text(" 65535 "), 65535);
    for (const char* bad : {"0", "-1", "65536", "70000", "8o8o", ""})
        EXPECT_THROW(checked_port_text(bad), std::invalid_argument) << bad;
}

// Uses no fixture, because parse_port_text needs no window. Blanks around the number and a single
// sign directly before the digits are accepted; anything else next to the digits throws.
TEST(PortText, ReadsWholeNumbers) {
    EXPECT_EQ(parse_port_text("8080"), 8080);
    EXPECT_EQ(parse_port_text(" \t8080 \n"), 8080);
    EXPECT_EQ(parse_port_text("+8080"), 8080);
    EXPECT_EQ(parse_port_text("-8080"), -8080);
    EXPECT_EQ(parse_port_text("007"), 7);
    // The smallest long long has no positive counterpart: the same digits without the sign are in
    // the list of rejected texts below. Reading the digits as a positive long long and negating
    // them would therefore fail here.
    EXPECT_EQ(parse_port_text("-9223372036854775808"), std::numeric_limits<long long>::min());
    for (const char* bad : {"", " ", "+", "-", "8080x", "x8080", "80 80", "+ 80", "- 80", "+-80", "-+80", "1e3",
                            "9223372036854775808", "８０"}) {
        EXPECT_THROW(parse_port_text(bad), std::invalid_argument) << testing::PrintToString(std::string(bad));
    }
}

// ---- Update offer ----------------------------------------------------------------

TEST_F(Dialogs, UpdateOfferOpensThePageOnlyOnOk) {
    const std::string page = "https://updates.example.test/updates/quorvel_updater";
    for (const int answer : {wxID_OK, wxID_CANCEL}) {
        SCOPED_TRACE(answer == wxID_OK ? "OK" : "Cancel");
        // The callback records the address instead of opening a browser, so the test can check
        // both that OK opens the page exactly once and that Cancel opens nothing.
        std::vector<std::string> opened;
        Box box;
        bool accepted = false;
        // show_update_offer returns only after its box has been answered, so `accepted`, `opened`
        // and `box` are all filled in when the statement ends.
        wxTEST_DIALOG(accepted = show_update_offer(frame, page, [&](const std::string& url) { opened.push_back(url); }),
                      ExpectBox(answer, &box));
        EXPECT_EQ(box.message, "An update is available. \rWould you like to go to the download page?");
        EXPECT_EQ(box.caption, "Update available");
        EXPECT_EQ(box.buttons, wxOK | wxCANCEL);
        EXPECT_EQ(box.parent, frame);
        EXPECT_EQ(accepted, answer == wxID_OK);
        EXPECT_EQ(opened, answer == wxID_OK ? std::vector<std::string>{page} : std::vector<std::string>{});
    }
}

}  // namespace
