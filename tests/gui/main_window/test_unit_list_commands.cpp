// The commands of the unit list and the receivers of the workers' results.
#include "gui/main_window/main_window_fixture.h"

#include <nlohmann/json.hpp>

#include <wx/checkbox.h>
#include <wx/choice.h>
#include <wx/textctrl.h>
#include <wx/stdpaths.h>
#include <wx/uiaction.h>

namespace {

using namespace std::chrono_literals;
using guitest::Recorder;

// Answers the CSV file dialog with a path. GTK's file chooser takes a new path in
// asynchronously, so wait until the dialog reports it.
class PickFile : public wxExpectModal<wxFileDialog> {
public:
    // The path goes to the base class too, but OnInvoked below replaces the base's answer, so
    // path_ is the copy that counts.
    explicit PickFile(const std::filesystem::path& path) : wxExpectModal<wxFileDialog>(wxString(path.string())), path_(path) {}

protected:
    // The returned id is what the command under test sees as the dialog's result, so wxID_OK makes
    // it carry on with the chosen path.
    int OnInvoked(wxFileDialog* dlg) const override {
        dlg->SetPath(wxString(path_.string()));
        // The wait ends after five seconds at the latest. Its result is not used here, because the
        // comparison that follows reports a path that did not arrive.
        guitest::pump_until([&] { return dlg->GetPath() == wxString(path_.string()); }, std::chrono::seconds(5));
        EXPECT_EQ(dlg->GetPath(), wxString(path_.string()));
        return wxID_OK;
    }

private:
    std::filesystem::path path_;
};

// What a message box showed; it is answered with `answer`.
struct Box {
    wxString message, caption;
};
// Stands for one message box in a wxTEST_DIALOG. OnInvoked is const and the dialog is gone once
// the command has returned, so the texts are copied out through `seen`. The Box must therefore
// outlive the wxTEST_DIALOG statement.
class ExpectBox : public wxExpectModalBase<wxMessageDialog, ExpectBox> {
public:
    ExpectBox(int answer, Box* seen) : answer_(answer), seen_(seen) {}

protected:
    int OnInvoked(wxMessageDialog* dlg) const override {
        seen_->message = dlg->GetMessage();
        seen_->caption = dlg->GetCaption();
        return answer_;
    }

private:
    int answer_;
    Box* seen_;
};

std::vector<std::string> five() { return {"10.0.0.1", "10.0.0.2", "10.0.0.3", "10.0.0.4", "10.0.0.5"}; }

// "Delete Unit" from the context menu asks as the Delete key does; with nothing
// selected there is nothing to ask about.
TEST_F(MainWindowTest, DeleteWithAllSomeOrNoRowsSelected) {
    // `left` is what the list shows afterwards. With `saves` false the stored list must still
    // equal `units`, and no write may have happened.
    struct Case {
        const char* name;
        std::vector<std::string> units;
        std::vector<long> selected;
        int answer;  // to the question; 0: no question comes
        std::vector<std::string> left;
        bool saves;
    };
    const std::vector<Case> cases{
        {"all selected", five(), {0, 1, 2, 3, 4}, wxID_OK, {}, true},
        {"some selected", five(), {1, 3}, wxID_OK, {"10.0.0.1", "10.0.0.3", "10.0.0.5"}, true},
        {"some selected, Cancel", five(), {1, 3}, wxID_CANCEL, five(), false},
        {"none selected", five(), {}, 0, five(), false},
        {"empty list", {}, {}, 0, {}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        save_units(c.units);
        // Made after save_units, so the preparation is not counted, but before the window opens,
        // so a write during opening would show up in the count.
        SaveCounter saves(appdata_.storage());
        auto& w = open_window();
        select_rows(c.selected);
        // Zero can stand for "no question" because neither wxID_OK nor wxID_CANCEL is zero.
        if (c.answer) {
            Box box;
            wxTEST_DIALOG(command(w.menu_delete_unit_id, w.olv_panel), ExpectBox(c.answer, &box));
            EXPECT_EQ(box.caption, "Delete All Selected Items");
            EXPECT_EQ(box.message, "Are you sure? \n\nThis will delete all selected items in the list");
        } else {
            // This hook is given no expectation, so the command has to run to its end without a
            // dialog.
            GtestModalHook none(__FILE__, __LINE__, "no question");
            command(w.menu_delete_unit_id, w.olv_panel);
            none.CheckUnmetExpectations();
        }
        EXPECT_EQ(listed_ips(), c.left);
        EXPECT_EQ(saves.count(), c.saves ? 1 : 0);
        // Reads the stored list back. After Cancel or an empty selection it must still be what
        // save_units wrote, not merely look right on the screen.
        EXPECT_EQ(ips_of(saved().main_list()), c.saves ? c.left : c.units);
        // Read this as "if the case saves, no selection is left". For the cases that do not save,
        // the selection is not checked.
        EXPECT_TRUE(w.unit_list().get_selected_objects().empty() || !c.saves);
        // The message for an empty list has to appear on both ways there: by deleting the last row
        // and by opening with no units.
        EXPECT_EQ(w.unit_list().empty_list_msg_shown(), c.left.empty());
        // The window goes before the next case stores its own units, so one case's list and
        // selection do not reach the next.
        destroy_window();
    }
}

TEST_F(MainWindowTest, DeleteKeyAsksFirst) {
    save_units(five());
    SaveCounter saves(appdata_.storage());
    auto& w = open_window();
    select_rows({0, 2});
    // Hands the list a key-down event directly, so no keyboard focus is needed. The result is the
    // event's skipped flag: true means the handler let the key pass on, false means it used the
    // key up.
    auto press = [&](int key) {
        wxKeyEvent ev(wxEVT_KEY_DOWN);
        ev.m_keyCode = key;
        ev.SetEventObject(&w.unit_list());
        w.unit_list().GetEventHandler()->ProcessEvent(ev);
        return ev.GetSkipped();
    };

    // Cancel: nothing deleted, the key goes no further.
    bool skipped = true;
    // `skipped` starts as true, so the check after this line can pass only if press() ran and the
    // handler kept the key.
    wxTEST_DIALOG(skipped = press(WXK_DELETE), wxExpectModal<wxMessageDialog>(wxID_CANCEL));
    EXPECT_FALSE(skipped);
    EXPECT_EQ(listed_ips().size(), 5u);
    EXPECT_EQ(saves.count(), 0);

    // Other keys pass on without a box.
    EXPECT_TRUE(press('A'));

    // OK: the selection is deleted and saved once; the key has done its work and
    // goes no further (passed on, it came back and asked a second time).
    wxTEST_DIALOG(skipped = press(WXK_DELETE), wxExpectModal<wxMessageDialog>(wxID_OK));
    EXPECT_FALSE(skipped);
    EXPECT_EQ(listed_ips(), (std::vector<std::string>{"10.0.0.2", "10.0.0.4", "10.0.0.5"}));
    EXPECT_EQ(saves.count(), 1);
    EXPECT_EQ(ips_of(saved().main_list()), listed_ips());

    // Nothing selected: nothing to ask about.
    {
        GtestModalHook none(__FILE__, __LINE__, "nothing selected");
        // The key is used up even when there is nothing to delete: no box, but not passed on
        // either.
        EXPECT_FALSE(press(WXK_DELETE));
        none.CheckUnmetExpectations();
    }
    EXPECT_EQ(listed_ips().size(), 3u);
    // Delete with a modifier is no delete.
    select_rows({0});
    // Built by hand because press() sets no modifiers. No dialog is expected here, so a box would
    // mean that Shift was ignored.
    wxKeyEvent shifted(wxEVT_KEY_DOWN);
    shifted.m_keyCode = WXK_DELETE;
    shifted.m_shiftDown = true;
    w.unit_list().GetEventHandler()->ProcessEvent(shifted);
    EXPECT_EQ(listed_ips().size(), 3u);
}

TEST_F(MainWindowTest, DeleteKeyBoxText) {
    save_units(five());
    auto& w = open_window();
    select_rows({0});
    // The texts and the style are checked inside OnInvoked because the dialog exists only while it
    // is being answered. Cancel keeps the five units.
    struct Check : wxExpectModal<wxMessageDialog> {
        Check() : wxExpectModal<wxMessageDialog>(wxID_CANCEL) {}
        int OnInvoked(wxMessageDialog* dlg) const override {
            EXPECT_EQ(dlg->GetMessage(), "Are you sure? \n\nThis will delete all selected items in the list");
            EXPECT_EQ(dlg->GetTitle(), "Delete All Selected Items");
            EXPECT_TRUE(dlg->GetMessageDialogStyle() & wxCANCEL);
            return wxID_CANCEL;
        }
    };
    wxKeyEvent ev(wxEVT_KEY_DOWN);
    ev.m_keyCode = WXK_DELETE;
    wxTEST_DIALOG(w.unit_list().GetEventHandler()->ProcessEvent(ev), Check());
}

// A new unit is saved like every other change, selected, and its address open for
// typing; the typed address is saved too.
TEST_F(MainWindowTest, AddUnitSavesSelectsTheRowAndOpensItsAddress) {
    save_units({"10.0.0.1"});
    SaveCounter saves(appdata_.storage());
    auto& w = open_window();
    // Row 0 is selected beforehand so that the check further down can tell "the new row replaces
    // the selection" from "the new row joins it".
    select_rows({0});
    command(w.add_unit_id);
    ASSERT_EQ(w.unit_list().get_objects().size(), 2u);
    // Compares values, not pointers: the added unit must equal a default-constructed one, so
    // nothing is filled in before the user types.
    EXPECT_EQ(*w.unit_list().get_objects()[1], qv::QuorvelUnit());
    // The unit is stored as soon as it is added, still without an address. The count then goes to
    // 2 with the typed address and to 3 with the second added unit.
    EXPECT_EQ(saves.count(), 1);
    EXPECT_EQ(saved().main_list().size(), 2u);
    EXPECT_EQ(w.unit_list().get_selected_objects(), qv::UnitList{w.unit_list().get_objects()[1]})
        << "only the new row is selected";
    ASSERT_NE(w.unit_list().editor(), nullptr) << "its address is open for typing";
    // The editor's left edge is compared with that of the cell in row 1, column 2, which shows
    // that the new row's address is open and not another column.
    EXPECT_EQ(w.unit_list().editor()->GetPosition().x, [&] {
        wxRect r;
        w.unit_list().cell_rect(1, 2, r);
        return r.x;
    }()) << "in the IP column";
    w.unit_list().editor()->SetValue(" 10.0.0.2 ");
    // finish_edit(true) takes the typed text over; finish_edit(false), used in the F2 test, drops
    // it.
    w.unit_list().finish_edit(true);
    EXPECT_EQ(w.unit_list().get_objects()[1]->ip_address(), "10.0.0.2") << "blanks dropped";
    EXPECT_EQ(saves.count(), 2);
    EXPECT_EQ(ips_of(saved().main_list()), (std::vector<std::string>{"10.0.0.1", "10.0.0.2"}));

    // The context menu's item does the same; an editor left empty changes nothing.
    command(w.menu_add_unit_id, w.olv_panel);
    ASSERT_EQ(w.unit_list().get_objects().size(), 3u);
    EXPECT_EQ(saves.count(), 3);
    {
        GtestModalHook none(__FILE__, __LINE__, "empty editor closed");
        // The address was empty before and is empty now, so this counts as no change. Clearing an
        // existing address is different: that is refused with a box, as the table in the next test
        // shows.
        w.unit_list().finish_edit(true);
        // A box may come only after finish_edit has returned, so the posted work has to run while
        // the hook is still in place.
        posted_work_done();
        none.CheckUnmetExpectations();
    }
    EXPECT_EQ(w.unit_list().get_objects()[2]->ip_address(), "");
    EXPECT_FALSE(w.unit_list().empty_list_msg_shown());
}

// The IP cell takes an IPv4 address or a host name, without the blanks around it; it
// refuses anything else, keeping the old address, and warns about a duplicate.
TEST_F(MainWindowTest, AddressCellIsCheckedWhereItIsTyped) {
    // For each typed text, `kept` has to hold in the unit, in the cell and in the stored list,
    // whether the text was taken or refused.
    struct Case {
        const char* typed;
        const char* kept;     // the unit's address afterwards
        const char* box;      // caption of the box that follows; nullptr: none
        const char* box_part;
        bool saves;
    };
    const Case cases[] = {
        {"300.1.1.1", "10.0.0.1", "Invalid IP", "\"300.1.1.1\" is not a valid IPv4 address or host name", false},
        {"10.0.0", "10.0.0.1", "Invalid IP", "keeps the address \"10.0.0.1\"", false},
        {"panel 7", "10.0.0.1", "Invalid IP", "only letters", false},
        {"", "10.0.0.1", "Invalid IP", "an address is needed", false},
        {"  10.0.0.9  ", "10.0.0.9", nullptr, "", true},
        {"room-12.example.test", "room-12.example.test", nullptr, "", true},
        {"10.0.0.2", "10.0.0.2", "Duplicate IP", "10.0.0.2 is already in the list", true},
        {" 10.0.0.1", "10.0.0.1", nullptr, "", false},  // unchanged once trimmed
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.typed);
        save_units({"10.0.0.1", "10.0.0.2"});
        SaveCounter saves(appdata_.storage());
        auto& w = open_window();
        // Row 0, column 2 is the first unit's address. The assertion stops the test here because
        // the next line uses the editor without a null check.
        ASSERT_TRUE(w.unit_list().begin_edit(0, 2));
        w.unit_list().editor()->SetValue(wxString::FromUTF8(c.typed));
        if (c.box) {
            Box box;
            // Both statements are inside the macro because its expectation holds only while they
            // run, and the box may come from posted work after finish_edit.
            wxTEST_DIALOG(
                {
                    w.unit_list().finish_edit(true);
                    posted_work_done();
                },
                ExpectBox(wxID_OK, &box));
            EXPECT_EQ(box.caption, c.box);
            EXPECT_NE(box.message.utf8_string().find(c.box_part), std::string::npos) << box.message;
        } else {
            GtestModalHook none(__FILE__, __LINE__, "no box");
            w.unit_list().finish_edit(true);
            posted_work_done();
            none.CheckUnmetExpectations();
        }
        EXPECT_EQ(w.unit_list().get_objects()[0]->ip_address(), c.kept);
        EXPECT_EQ(w.unit_list().cell_text(0, 2).utf8_string(), c.kept);
        EXPECT_EQ(saves.count(), c.saves ? 1 : 0);
        EXPECT_EQ(saved().main_list()[0]->ip_address(), c.kept);
        destroy_window();
    }
}

// F2 opens the focused row's address; Escape leaves it as it was.
TEST_F(MainWindowTest, F2EditsTheSelectedUnitsAddress) {
    save_units(five());
    auto& w = open_window();
    auto press = [&](int key) {
        wxKeyEvent ev(wxEVT_KEY_DOWN);
        ev.m_keyCode = key;
        ev.SetEventObject(&w.unit_list());
        w.unit_list().GetEventHandler()->ProcessEvent(ev);
    };
    press(WXK_F2);
    EXPECT_EQ(w.unit_list().editor(), nullptr) << "nothing selected: nothing to edit";
    select_rows({1, 3});
    // Rows 1 and 3 are both selected, so the selection alone does not say which address to open.
    // The focus on row 3 decides.
    w.unit_list().SetItemState(3, wxLIST_STATE_FOCUSED, wxLIST_STATE_FOCUSED);
    press(WXK_F2);
    ASSERT_NE(w.unit_list().editor(), nullptr);
    EXPECT_EQ(w.unit_list().editor()->GetValue(), "10.0.0.4") << "the focused row";
    w.unit_list().finish_edit(false);

    // A real F2 and typing, with the keyboard alone.
    w.Raise();
    w.unit_list().client_area()->SetFocus();
    // Simulated keys go to whichever window has the keyboard, so the test stops here if the list
    // does not receive them.
    ASSERT_TRUE(guitest::keyboard_reaches(w.unit_list().client_area()));
    wxUIActionSimulator sim;
    sim.Char(WXK_F2);
    ASSERT_TRUE(guitest::pump_until([&] { return w.unit_list().editor() != nullptr; }, 5s));
    // That the editor exists is not enough. Text sent before it has the focus would go to another
    // window, and letters or digits would be lost.
    ASSERT_TRUE(guitest::pump_until([&] { return wxWindow::FindFocus() == w.unit_list().editor(); }, 5s));
    sim.Text("10.0.0.44");
    sim.Char(WXK_RETURN);
    ASSERT_TRUE(guitest::pump_until([&] { return w.unit_list().editor() == nullptr; }, 5s));
    EXPECT_EQ(w.unit_list().get_objects()[3]->ip_address(), "10.0.0.44");
    // The typed address is in the unit already; settle() gives the save time to finish before the
    // stored list is read.
    settle();
    EXPECT_EQ(saved().main_list()[3]->ip_address(), "10.0.0.44");
}

TEST_F(MainWindowTest, CsvImportTable) {
    // `units` is compared with the list and with the stored file, so it also shows what the import
    // does not do: addresses are taken as they stand, without the check the IP cell makes. Only
    // the first column counts.
    struct Case {
        const char* name;
        std::string content;
        std::vector<std::string> units;  // empty with `error`: the list before stays
        const char* error;               // the reason the box gives; nullptr when imported
    };
    // Differs from every address in the files, so a list that was left alone cannot be mistaken
    // for an imported one.
    const std::vector<std::string> before{"192.168.9.9", "192.168.9.8"};
    // The UTF-16 strings carry an explicit length because their zero bytes would end a C string: 2
    // + 4 + 6 + 2 = 14 bytes in the first. Literals are split where a digit follows an escape,
    // since "\xbf10" or "\01" would be read as a longer escape. In the bad-byte case the first row
    // takes 9 bytes and "10.0.0." 7 more, so 0x81 is at offset 16. The last string holds one whole
    // character and half of another.
    const std::vector<Case> cases{
        {"empty file", "", {}, "units.csv holds no IP address; the list is unchanged."},
        {"only blank rows", "\n\r\n", {}, "units.csv holds no IP address; the list is unchanged."},
        {"header row", "IP Address,Room\n10.0.0.1,A\n", {"IP Address", "10.0.0.1"}, nullptr},
        {"quoted commas and line ends", "\"10.0.0.1,x\",a\n\"10.0.0.\n2\",b\n", {"10.0.0.1,x", "10.0.0.\n2"}, nullptr},
        {"CR", "a\rb\r", {"a", "b"}, nullptr},
        {"LF", "a\nb\n", {"a", "b"}, nullptr},
        {"CRLF", "a\r\nb\r\n", {"a", "b"}, nullptr},
        {"UTF-8 with a byte-order mark", "\xef\xbb\xbf" "10.0.0.1\r\n10.0.0.2\r\n", {"10.0.0.1", "10.0.0.2"}, nullptr},
        {"UTF-16 with a byte-order mark", std::string("\xff\xfe" "1\0.\0" "2\0\r\0\n\0" "3\0", 14), {"1.2", "3"}, nullptr},
        {"Windows-1252", "10.0.0.1\nB\xfcro\n", {"10.0.0.1", "B\xc3\xbcro"}, nullptr},
        {"blank line", "10.0.0.1\n10.0.0.2\n\n10.0.0.3\n", {"10.0.0.1", "10.0.0.2", "10.0.0.3"}, nullptr},
        {"byte of no code page", "10.0.0.1\n10.0.0.\x81\n", {}, "byte 0x81 at offset 16 is neither UTF-8 nor Windows-1252 text"},
        {"UTF-16 cut in a character", std::string("\xfe\xff\0" "1\0", 5), {}, "the UTF-16 text ends in the middle of a character"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        save_units(before);
        SaveCounter saves(appdata_.storage());
        const auto csv = appdata_.root() / "units.csv";
        // Binary mode keeps CR, LF and zero bytes as written. The unnamed stream is destroyed at
        // the end of this statement, so the file is closed before the import reads it.
        std::ofstream(csv, std::ios::binary) << c.content;
        auto& w = open_window();
        if (c.error) {
            Box box;
            // The expectations are met in this order: the file dialog first, then the box with the
            // reason.
            wxTEST_DIALOG(command(w.import_csv_id), PickFile(csv), ExpectBox(wxID_OK, &box));
            EXPECT_EQ(box.caption, "Import IP List from CSV");
            const std::string error = c.error;
            // There are two forms of the message. A reason that starts with the file name is shown
            // as it is; others follow a sentence saying that nothing was imported.
            EXPECT_EQ(box.message.utf8_string(),
                      error.find("units.csv") == 0 ? error
                                                   : "The IP list was not imported; the list is unchanged.\n\n" + error);
            EXPECT_EQ(listed_ips(), before);
            // A failed import must not even rewrite the old list.
            EXPECT_EQ(saves.count(), 0);
        } else {
            // The list holds units: the import asks, and "Replace the list" replaces it.
            Box question;
            wxTEST_DIALOG(command(w.import_csv_id), PickFile(csv), ExpectBox(wxID_YES, &question));
            EXPECT_EQ(question.caption, "Import IP List from CSV");
            EXPECT_EQ(listed_ips(), c.units);
            EXPECT_EQ(saves.count(), 1);
            // The stored list is compared as well, so units with a line feed or a non-ASCII letter
            // in the address must survive saving and loading.
            EXPECT_EQ(ips_of(saved().main_list()), c.units);
        }
        destroy_window();
        // Removes the stored file so that the next case writes its own from scratch.
        std::filesystem::remove(appdata_.file());
    }
}

// A list that holds units is replaced or added to only as the user says; blank rows
// are skipped and counted in the log; the dialog opens in the documents folder,
// then in the folder last used, never in the settings folder.
TEST_F(MainWindowTest, CsvImportAsksReplaceOrAddAndCountsBlankRows) {
    const auto folder = appdata_.root() / "lists";
    std::filesystem::create_directories(folder);
    const auto csv = folder / "more.csv";
    // Four rows, of which the second and the fourth are blank: two units and two skipped rows. The
    // line end after the fourth does not start a fifth.
    std::ofstream(csv, std::ios::binary) << "10.0.1.1\r\n\r\n10.0.1.2\r\n\r\n";
    struct Case {
        const char* name;
        std::vector<std::string> before;
        int answer;  // to the question; 0: none comes
        std::vector<std::string> after;
    };
    // The file is the same in all four cases; what differs is the list before and the answer.
    // Adding puts the new units behind those already there.
    const std::vector<Case> cases{
        {"empty list: no question", {}, 0, {"10.0.1.1", "10.0.1.2"}},
        {"Replace the list", {"10.0.0.1"}, wxID_YES, {"10.0.1.1", "10.0.1.2"}},
        {"Add to the list", {"10.0.0.1"}, wxID_NO, {"10.0.0.1", "10.0.1.1", "10.0.1.2"}},
        {"Cancel", {"10.0.0.1"}, wxID_CANCEL, {"10.0.0.1"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        save_units(c.before);
        SaveCounter saves(appdata_.storage());
        auto& w = open_window();
        // Reports the button labels and the default button as well as the texts, because Yes and
        // No mean "replace" and "add" here and the user can tell them apart only by their labels.
        struct Question : wxExpectModal<wxMessageDialog> {
            Question(int answer, Box* seen, wxString* yes, wxString* no, bool* no_default)
                : wxExpectModal<wxMessageDialog>(answer), answer_(answer), seen_(seen), yes_(yes), no_(no),
                  no_default_(no_default) {}
            int OnInvoked(wxMessageDialog* dlg) const override {
                seen_->message = dlg->GetMessage();
                seen_->caption = dlg->GetCaption();
                *yes_ = dlg->GetYesLabel();
                *no_ = dlg->GetNoLabel();
                *no_default_ = (dlg->GetMessageDialogStyle() & wxNO_DEFAULT) != 0;
                // Cancel has to be offered besides the two labelled buttons, as the way out that
                // changes nothing.
                EXPECT_TRUE(dlg->GetMessageDialogStyle() & wxCANCEL);
                return answer_;
            }
            int answer_;
            Box* seen_;
            wxString *yes_, *no_;
            bool* no_default_;
        };
        Box box;
        wxString yes, no;
        bool no_default = false;
        if (c.answer) {
            wxTEST_DIALOG(command(w.import_csv_id), PickFile(csv), Question(c.answer, &box, &yes, &no, &no_default));
            // One unit before and two in the file: the text has to use the singular for the first
            // and the plural for the second, and the blank rows are not counted as units.
            EXPECT_EQ(box.message, "The list holds 1 unit. Replace the list with the 2 units of more.csv, or add "
                                   "them to the list?");
            EXPECT_EQ(yes, "Replace the list");
            EXPECT_EQ(no, "Add to the list");
            EXPECT_TRUE(no_default) << "adding loses nothing";
        } else {
            // Only the file dialog is expected. With an empty list there is nothing to lose, so a
            // question would fail the test.
            wxTEST_DIALOG(command(w.import_csv_id), PickFile(csv));
        }
        EXPECT_EQ(listed_ips(), c.after);
        // The log line may arrive after the command has returned, so the pending work is finished
        // before the log is searched, above all where the line must be absent.
        settle();
        if (c.answer == wxID_CANCEL) {
            EXPECT_EQ(saves.count(), 0);
            EXPECT_FALSE(w.logs_txt->GetValue().Contains("Imported"));
        } else {
            EXPECT_EQ(saves.count(), 1);
            EXPECT_EQ(ips_of(saved().main_list()), c.after);
            EXPECT_TRUE(w.logs_txt->GetValue().Contains("Imported 2 units from more.csv; 2 blank rows skipped"))
                << w.logs_txt->GetValue().utf8_string();
        }
        destroy_window();
    }
}

TEST_F(MainWindowTest, FileDialogsOpenInTheDocumentsFolderThenInTheLastFolderUsed) {
    const auto folder = appdata_.root() / "lists";
    std::filesystem::create_directories(folder);
    const auto csv = folder / "units.csv";
    std::ofstream(csv, std::ios::binary) << "10.0.1.1\n";
    auto& w = open_window();
    // Notes the folder the dialog opens in and then cancels, so looking does not itself count as
    // using a folder.
    struct Folder : wxExpectModal<wxFileDialog> {
        explicit Folder(wxString* seen) : wxExpectModal<wxFileDialog>(wxString(), wxID_CANCEL), seen_(seen) {}
        int OnInvoked(wxFileDialog* dlg) const override {
            *seen_ = dlg->GetDirectory();
            return wxID_CANCEL;
        }
        wxString* seen_;
    };
    const wxString documents = wxStandardPaths::Get().GetDocumentsDir();
    const wxString settings = wxString::FromUTF8(engine().storage_folder().string());
    wxString import_dir, export_dir;
    // The import dialog is cancelled first, and the export dialog must still open in the documents
    // folder: a cancelled dialog leaves no last folder behind.
    wxTEST_DIALOG(command(w.import_csv_id), Folder(&import_dir));
    wxTEST_DIALOG(command(w.export_results_id), Folder(&export_dir));
    EXPECT_EQ(import_dir, documents);
    EXPECT_EQ(export_dir, documents);
    EXPECT_NE(import_dir, settings);
    // The one dialog in this test that is confirmed. From here on `lists` is the folder last used.
    wxTEST_DIALOG(command(w.import_csv_id), PickFile(csv));
    wxTEST_DIALOG(command(w.import_csv_id), Folder(&import_dir));
    // Import and export share the last folder: the file was picked for an import, and the export
    // dialog opens there too.
    wxTEST_DIALOG(command(w.export_results_id), Folder(&export_dir));
    EXPECT_EQ(import_dir, wxString::FromUTF8(folder.string()));
    EXPECT_EQ(export_dir, wxString::FromUTF8(folder.string()));
}

TEST_F(MainWindowTest, CsvImportCancelledLeavesTheList) {
    save_units({"10.0.0.1"});
    auto& w = open_window();
    // Checks the title, the filter and the open mode while the dialog is up, then cancels it. The
    // path given to the base is empty because no file is chosen.
    struct Cancel : wxExpectModal<wxFileDialog> {
        Cancel() : wxExpectModal<wxFileDialog>(wxString(), wxID_CANCEL) {}
        int OnInvoked(wxFileDialog* dlg) const override {
            EXPECT_EQ(dlg->GetMessage(), "Open IP List");
            EXPECT_EQ(dlg->GetWildcard(), "CSV files (*.csv)|*.csv");
            EXPECT_TRUE(dlg->HasFlag(wxFD_OPEN));
            return wxID_CANCEL;
        }
    };
    wxTEST_DIALOG(command(w.import_csv_id), Cancel());
    EXPECT_EQ(listed_ips(), (std::vector<std::string>{"10.0.0.1"}));
}

TEST_F(MainWindowTest, CsvImportOfHundredThousandRows) {
    const auto csv = appdata_.root() / "big.csv";
    {
        std::ofstream out(csv, std::ios::binary);
        for (int i = 0; i < 100000; ++i) out << "10." << i / 65536 << "." << i / 256 % 256 << "." << i % 256 << ",r\r\n";
    }
    auto& w = open_window();
    // The list is empty at this point, so the file dialog is the only one to answer.
    wxTEST_DIALOG(command(w.import_csv_id), PickFile(csv));
    ASSERT_EQ(w.unit_list().get_objects().size(), 100000u);
    EXPECT_EQ(w.unit_list().GetItemCount(), 100000);
    // The last row checks the order as well as the number: 99999 / 65536 is 1, 99999 / 256 is 390
    // and 390 % 256 is 134, 99999 % 256 is 159.
    EXPECT_EQ(w.unit_list().cell_text(99999, 2), "10.1.134.159");
    EXPECT_EQ(saved().main_list().size(), 100000u);
    guitest::process_events();
}

// The picked kit file decides between a start and a stop request.
TEST_F(MainWindowTest, KitFileTestTable) {
    const auto kits = appdata_.root() / "kits";
    std::filesystem::create_directories(kits);
    // "other.kit" from the table is left out on purpose: it stands for a file that does not exist
    // in a folder that does.
    for (const char* f : {"update.kit", "update.KIT", "update.toolkit", "it", "kit", "up\ndate.kit"})
        std::ofstream(kits / f) << "kit";
    // `port` matters for start requests only, where 0 stands for the automatic port.
    struct Case {
        const char* name;
        std::filesystem::path picked;
        bool auto_port;
        const char* expected;  // "start" or "stop"
        long long port;
    };
    // A start needs an existing file whose name ends in the three characters "kit", in lower case
    // and with no dot required. "it" is too short to have such an ending. A line feed in the name
    // leads to a stop although the file exists and the ending fits.
    const std::vector<Case> cases{
        {"update.kit, automatic port", kits / "update.kit", true, "start", 0},
        {"update.kit, fixed port", kits / "update.kit", false, "start", 8123},
        {"update.KIT: the test is case-sensitive", kits / "update.KIT", true, "stop", 0},
        {"update.toolkit: last three characters", kits / "update.toolkit", true, "start", 0},
        {"kit: exactly three characters", kits / "kit", true, "start", 0},
        {"two-character name", kits / "it", true, "stop", 0},
        {"missing folder", appdata_.root() / "gone" / "update.kit", true, "stop", 0},
        {"missing file", kits / "other.kit", true, "stop", 0},
        {"name with a line feed", kits / "up\ndate.kit", true, "stop", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The fixed port 8123 is stored in all cases, so a request with port 0 shows that the
        // automatic setting takes precedence over it.
        save_units({}, [&](qv::Preferences& p) {
            p.set_auto_port(c.auto_port);
            p.set_http_port(8123);
        });
        // Listens on the new engine's bus before the window opens, so a request sent during
        // opening would be recorded too and would break the count of one below.
        Recorder control(new_engine().bus(), "Server Control", {"data"});
        SaveCounter saves(appdata_.storage());
        auto& w = open_window();
        // Gives the log box something to lose, so that the check for an empty box after a start
        // request means something.
        w.logs_txt->SetValue("old line\n");
        w.file_picker_txt->SetPath(wxString::FromUTF8(c.picked.string()));
        // Setting the path only fills the control. The event that a user's pick would cause is
        // built by hand, with the path read back from the control.
        wxFileDirPickerEvent ev(wxEVT_FILEPICKER_CHANGED, w.file_picker_txt, w.file_picker_txt->GetId(),
                                w.file_picker_txt->GetPath());
        w.file_picker_txt->GetEventHandler()->ProcessEvent(ev);

        // Folder and file name are stored separately, and this happens for every pick, also for
        // one that ends in a stop request.
        EXPECT_EQ(engine().preferences().firmware_path(), c.picked.parent_path().string());
        EXPECT_EQ(engine().preferences().firmware_filename(), c.picked.filename().string());
        EXPECT_EQ(saves.count(), 1);
        EXPECT_EQ(saved().firmware_filename(), c.picked.filename().string());
        const auto sends = control.sends();
        ASSERT_EQ(sends.size(), 1u);
        const auto& data = sends[0].get<nlohmann::json>("data");
        EXPECT_EQ(data.at("server"), c.expected);
        if (std::string(c.expected) == "start") {
            // The whole object is compared, so an extra or missing key fails as well. The server
            // gets the folder, not the path of the file.
            EXPECT_EQ(data, (nlohmann::json{{"server", "start"}, {"port", c.port}, {"directory", kits.string()}}));
            EXPECT_EQ(w.logs_txt->GetValue(), "") << "a start request empties the log box";
        } else {
            EXPECT_EQ(data, (nlohmann::json{{"server", "stop"}}));
        }
        // The refusal of such a name must also be explained to the user. The log is read after
        // settle() because the line may come late.
        if (c.picked.filename().string().find('\n') != std::string::npos) {
            settle();
            EXPECT_TRUE(w.logs_txt->GetValue().Contains("control character")) << w.logs_txt->GetValue().utf8_string();
        }
        destroy_window();
        std::filesystem::remove(appdata_.file());
    }
}

TEST_F(MainWindowTest, StartUpAsksTheServerOnlyWhenTheStoredFolderExists) {
    const auto kits = appdata_.root() / "kits";
    std::filesystem::create_directories(kits);
    std::ofstream(kits / "update.kit") << "kit";
    std::ofstream(kits / "notes.txt") << "x";
    // `requests` counts what is sent while the window opens, and `picker_set` tells whether the
    // stored file is shown in the picker. The two do not go together.
    struct Case {
        const char* name;
        std::string folder, file;
        std::size_t requests;
        const char* server;
        bool picker_set;
    };
    // A missing folder sends nothing at all. With the folder there, a request goes out in any
    // case, and the file decides which: a missing kit gives "stop" and an empty picker, notes.txt
    // gives "stop" but is still shown.
    const std::vector<Case> cases{
        {"stored kit", kits.string(), "update.kit", 1, "start", true},
        {"folder gone", (appdata_.root() / "gone").string(), "update.kit", 0, "", false},
        {"kit file gone", kits.string(), "old.kit", 1, "stop", false},
        {"not a kit", kits.string(), "notes.txt", 1, "stop", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        save_units({}, [&](qv::Preferences& p) {
            p.set_firmware_path(c.folder);
            p.set_firmware_filename(c.file);
        });
        // Has to be connected before open_window(), since the request is sent while the window
        // opens.
        Recorder control(new_engine().bus(), "Server Control", {"data"});
        SaveCounter saves(appdata_.storage());
        auto& w = open_window();
        ASSERT_EQ(control.count(), c.requests);
        if (c.requests) {
            EXPECT_EQ(control.sends()[0].get<nlohmann::json>("data").at("server"), c.server);
        }
        // Compares two truth values: the picker is empty exactly when the case says it is not set.
        EXPECT_EQ(w.file_picker_txt->GetPath().empty(), !c.picker_set);
        EXPECT_EQ(saves.count(), 0) << "setting the picker at start-up saves nothing";
        destroy_window();
    }
}

// What the queued jobs were, taken off the queue as workers take them.
std::vector<std::tuple<std::string, qv::UnitPtr, std::string>> jobs_of(const std::vector<qv::Job>& jobs) {
    std::vector<std::tuple<std::string, qv::UnitPtr, std::string>> out;
    for (const auto& job : jobs) {
        // Argument 2 is read for update_firmware alone, the job that carries a URL there. Argument
        // 1 is the unit for every job looked at here.
        std::string url = qv::job_name(job) == "update_firmware" ? qv::job_arg<std::string>(job, 2) : std::string();
        out.emplace_back(qv::job_name(job), qv::job_arg<qv::UnitPtr>(job, 1), url);
    }
    return out;
}

TEST_F(MainWindowTest, UpdateFirmwareQueuesOneJobPerSelectedUnitWithTheUrl) {
    // The name contains a space and a '#'. They become %20 and %23; left as it is, the '#' would
    // start a fragment and cut the name off in the request.
    save_units(five(), [](qv::Preferences& p) { p.set_firmware_filename("my update #1.kit"); });
    auto& w = open_window();
    select_rows({1, 3});
    const auto units = w.unit_list().get_objects();

    // No address in the choice: the host part is empty. (No kit is served here
    // either: the check before the update asks, and "Queue Anyway" queues them.)
    // The port is the one the file server last reported. The kit's name is one
    // percent-encoded path segment.
    bus().send("Server Status", {{"data", qv::TextMap{{"port", "8000"}}}});
    wxTEST_DIALOG(command(w.menu_update_firmware_id, w.olv_panel), wxExpectModal<wxMessageDialog>(wxID_YES));
    // Taking the jobs also empties the queue. Otherwise the next command would find the same work
    // still waiting for these units and add nothing.
    auto jobs = jobs_of(take_jobs());
    ASSERT_EQ(jobs.size(), 2u);
    EXPECT_EQ(jobs[0], std::make_tuple(std::string("update_firmware"), units[1], std::string("http://:8000/my%20update%20%231.kit")));
    EXPECT_EQ(jobs[1], std::make_tuple(std::string("update_firmware"), units[3], std::string("http://:8000/my%20update%20%231.kit")));

    std::vector<qv::InterfaceConfig> adapters(1);
    // One IPv4 and one IPv6 address: the choice is expected to offer a single entry, the IPv4 one.
    adapters[0].ip_addresses = {"10.1.2.3", "fe80::1"};
    bus().send("Interface Update", {{"interface_list", adapters}});
    // The choice is filled from the event loop after send() has returned, so the command must wait
    // for it or the URL would still have an empty host.
    guitest::pump_until([&] { return w.ip_choice_cmb->GetCount() == 1; });
    EXPECT_EQ(w.ip_choice_cmb->GetStringSelection(), "10.1.2.3");
    wxTEST_DIALOG(command(w.menu_update_firmware_id, w.olv_panel), wxExpectModal<wxMessageDialog>(wxID_YES));
    jobs = jobs_of(take_jobs());
    ASSERT_EQ(jobs.size(), 2u);
    EXPECT_EQ(std::get<2>(jobs[0]), "http://10.1.2.3:8000/my%20update%20%231.kit");

    // The address the user picks, and the port of the server's latest report.
    offer_addresses({"10.1.2.3", "10.9.9.9"});
    choose_address("10.9.9.9");
    // A second report with another port. The URL must use 8001 now, not the port known when the
    // first jobs were made.
    bus().send("Server Status", {{"data", qv::TextMap{{"port", "8001"}}}});
    wxTEST_DIALOG(command(w.menu_update_firmware_id, w.olv_panel), wxExpectModal<wxMessageDialog>(wxID_YES));
    jobs = jobs_of(take_jobs());
    ASSERT_EQ(jobs.size(), 2u);
    EXPECT_EQ(std::get<2>(jobs[1]), "http://10.9.9.9:8001/my%20update%20%231.kit");

    // Nothing selected: nothing queued.
    w.unit_list().SetItemState(-1, 0, wxLIST_STATE_SELECTED);
    // Runs without an expected dialog: with no unit selected the question about the kit must not
    // come up either.
    command(w.menu_update_firmware_id, w.olv_panel);
    EXPECT_EQ(engine().ssh_queue().size(), 0u);
}

TEST_F(MainWindowTest, UpdateFirmwareRefusesAKitNameWithALineFeed) {
    save_units(five(), [](qv::Preferences& p) { p.set_firmware_filename("a.kit\nreboot"); });
    auto& w = open_window();
    select_rows({0});
    // No dialog is expected here. The refusal is reported in the log and no job is made, so the
    // text after the line feed does not get into a URL.
    command(w.menu_update_firmware_id, w.olv_panel);
    EXPECT_EQ(engine().ssh_queue().size(), 0u);
    settle();
    const wxString logs = w.logs_txt->GetValue();
    EXPECT_TRUE(logs.Contains("control character")) << logs.utf8_string();
    // The message mentions a name that itself contains a line feed. Exactly one line end shows
    // that the name did not split the entry in two.
    EXPECT_EQ(logs.Freq('\n'), 1) << "one line";
}

TEST_F(MainWindowTest, GetInfoAndRebootQueueOneJobPerSelectedUnitInListOrder) {
    save_units(five());
    auto& w = open_window();
    // The rows are given back to front, and the jobs are still expected for row 0 first and then
    // row 4.
    select_rows({4, 0});
    const auto units = w.unit_list().get_objects();
    for (const auto& [id, name] : {std::pair{w.menu_get_info_id, "get_unit_info"}, std::pair{w.menu_reboot_id, "reboot"}}) {
        SCOPED_TRACE(name);
        // Two panels are selected, so a reboot asks first while a query does not.
        if (std::string(name) == "reboot") {
            wxTEST_DIALOG(command(id, w.olv_panel), wxExpectModal<wxMessageDialog>(wxID_OK));
        } else {
            command(id, w.olv_panel);
        }
        const auto jobs = jobs_of(take_jobs());
        ASSERT_EQ(jobs.size(), 2u);
        EXPECT_EQ(jobs[0], std::make_tuple(std::string(name), units[0], std::string()));
        EXPECT_EQ(jobs[1], std::make_tuple(std::string(name), units[4], std::string()));
    }
    // The same command again while its jobs still wait adds nothing: no unit gets
    // the same work twice. Once a worker has taken a job, the unit can be queued
    // again.
    command(w.menu_get_info_id, w.olv_panel);
    command(w.menu_get_info_id, w.olv_panel);
    // Two queries wait, not four. The two reboots below are added to them because they are another
    // kind of work for the same units.
    EXPECT_EQ(engine().ssh_queue().size(), 2u);
    wxTEST_DIALOG(command(w.menu_reboot_id, w.olv_panel), wxExpectModal<wxMessageDialog>(wxID_OK));
    EXPECT_EQ(engine().ssh_queue().size(), 4u);
    const auto taken = engine().ssh_queue().get();  // a worker takes the first query
    ASSERT_TRUE(taken);
    // Taking the job leaves three in the queue, and this report tells the engine that it has
    // started. The next query command then adds a job for that unit alone, since the other unit's
    // query still waits: 3 + 1 = 4.
    bus().send(qv::sig::job_update, qv::Payload{{"job", *taken}, {"state", std::string("started")}});
    command(w.menu_get_info_id, w.olv_panel);
    EXPECT_EQ(engine().ssh_queue().size(), 4u);
}

// Rebooting more than one panel asks first; Cancel is the default and queues nothing.
TEST_F(MainWindowTest, RebootOfMoreThanOneUnitAsksFirst) {
    save_units(five());
    auto& w = open_window();
    select_rows({0, 2, 3});
    Box box;
    // Also hands out the dialog's style, from which the test reads which button is the default.
    struct Style : wxExpectModal<wxMessageDialog> {
        Style(int answer, Box* seen, long* style) : wxExpectModal<wxMessageDialog>(answer), answer_(answer), seen_(seen), style_(style) {}
        int OnInvoked(wxMessageDialog* dlg) const override {
            seen_->message = dlg->GetMessage();
            seen_->caption = dlg->GetCaption();
            *style_ = dlg->GetMessageDialogStyle();
            return answer_;
        }
        int answer_;
        Box* seen_;
        long* style_;
    };
    long style = 0;
    wxTEST_DIALOG(command(w.menu_reboot_id, w.olv_panel), Style(wxID_CANCEL, &box, &style));
    EXPECT_EQ(box.caption, "Reboot");
    EXPECT_TRUE(box.message.StartsWith("Reboot 3 panels?")) << box.message;
    // With Cancel as the default, pressing Enter by habit does not reboot the panels.
    EXPECT_TRUE(style & wxCANCEL_DEFAULT);
    EXPECT_EQ(engine().ssh_queue().size(), 0u);
    // Same rows, now confirmed: the cancelled attempt neither changed the selection nor left jobs
    // behind, so there are exactly three.
    wxTEST_DIALOG(command(w.menu_reboot_id, w.olv_panel), Style(wxID_OK, &box, &style));
    EXPECT_EQ(take_jobs().size(), 3u);
    // One panel: no question.
    w.unit_list().SetItemState(-1, 0, wxLIST_STATE_SELECTED);
    select_rows({4});
    {
        GtestModalHook none(__FILE__, __LINE__, "one panel");
        command(w.menu_reboot_id, w.olv_panel);
        none.CheckUnmetExpectations();
    }
    EXPECT_EQ(take_jobs().size(), 1u);
}

// Closing while jobs wait or run asks first, in words for each kind of job; No is
// the default and keeps the window.
TEST_F(MainWindowTest, ClosingWhileJobsWaitAsksFirst) {
    save_units(five());
    auto& w = open_window();
    const auto units = w.unit_list().get_objects();
    // The answer differs from the delete and reboot boxes: here Yes closes the window and No keeps
    // it.
    struct Question : wxExpectModal<wxMessageDialog> {
        Question(int answer, Box* seen, long* style)
            : wxExpectModal<wxMessageDialog>(answer), answer_(answer), seen_(seen), style_(style) {}
        int OnInvoked(wxMessageDialog* dlg) const override {
            seen_->message = dlg->GetMessage();
            seen_->caption = dlg->GetCaption();
            *style_ = dlg->GetMessageDialogStyle();
            return answer_;
        }
        int answer_;
        Box* seen_;
        long* style_;
    };
    // Nothing waits: the window closes without a word (checked last).
    engine().queue_updates({units[0], units[1], units[2]});
    engine().query({units[3]});
    Box box;
    long style = 0;
    wxTEST_DIALOG(w.Close(), Question(wxID_NO, &box, &style));
    // One sentence for each kind of job, with its own count and its own consequence: "3 panels
    // are" for the updates, "1 panel is" for the query.
    EXPECT_EQ(box.message, "3 panels are being updated. Closing stops their downloads.\n"
                           "1 panel is being queried. Closing stops its query.\n\nClose anyway?");
    EXPECT_TRUE(style & wxNO_DEFAULT);
    EXPECT_TRUE(style & wxYES_NO);
    // Closing a window is finished by later events, so these have to run before the test may
    // conclude that No kept it.
    posted_work_done();
    ASSERT_TRUE(window_) << "No keeps the window";
    EXPECT_TRUE(w.IsShown());

    // The jobs end: nothing to ask about any more.
    take_jobs();
    {
        GtestModalHook none(__FILE__, __LINE__, "nothing pending");
        w.Close();
        none.CheckUnmetExpectations();
    }
    // A top-level window that closes is destroyed in idle time, not inside Close(). Without the
    // idle pass window_ would still be set.
    wxTheApp->ProcessIdle();
    guitest::process_events();
    EXPECT_FALSE(window_) << "the window closed";
}

TEST_F(MainWindowTest, ClosingWhileAJobRunsAndYesCloses) {
    save_units(five());
    auto& w = open_window();
    const auto units = w.unit_list().get_objects();
    engine().reboot({units[0], units[1]});
    auto taken = engine().ssh_queue().get();  // one reboot is under way
    // Puts one reboot under way while the other waits. The question is expected to count both
    // panels, so a started job still holds up closing.
    bus().send(qv::sig::job_update, qv::Payload{{"job", *taken}, {"state", std::string("started")}});
    struct Question : wxExpectModal<wxMessageDialog> {
        explicit Question(Box* seen) : wxExpectModal<wxMessageDialog>(wxID_YES), seen_(seen) {}
        int OnInvoked(wxMessageDialog* dlg) const override {
            seen_->message = dlg->GetMessage();
            return wxID_YES;
        }
        Box* seen_;
    };
    Box box;
    wxTEST_DIALOG(w.Close(), Question(&box));
    EXPECT_EQ(box.message, "2 panels are waiting to be rebooted. Closing stops the reboots not yet sent.\n\n"
                           "Close anyway?");
    // As above, the window is destroyed in idle time, after Close() has returned.
    wxTheApp->ProcessIdle();
    guitest::process_events();
    EXPECT_FALSE(window_) << "Yes closes";
}

TEST_F(MainWindowTest, ClearLogButtonEmptiesTheLog) {
    auto& w = open_window();
    w.logs_txt->SetValue("a\nb\n");
    // Sent to the button's own handler as a click would be, so the test covers the binding between
    // the button and the log as well as the clearing.
    wxCommandEvent click(wxEVT_BUTTON, w.clear_log_btn->GetId());
    click.SetEventObject(w.clear_log_btn);
    w.clear_log_btn->GetEventHandler()->ProcessEvent(click);
    EXPECT_EQ(w.logs_txt->GetValue(), "");
}

TEST_F(MainWindowTest, ProgressReachesEveryUnitWithThatAddressAndIsSaved) {
    save_units({"10.0.0.7", "10.0.0.8", "10.0.0.7"});
    SaveCounter saves(appdata_.storage());
    auto& w = open_window();
    // Reports come from a transfer's thread, so the test sends them from one too. It joins that
    // thread before handling any events, so send() must not wait for the GUI thread: that would
    // hang here.
    std::thread transfer([&] {
        bus().send("HTTP Progress", {{"status", std::pair<std::string, std::string>("10.0.0.7", "37%")}});
        // No unit has this address. The report must be ignored without adding a row, changing a
        // status or causing an error.
        bus().send("HTTP Progress", {{"status", std::pair<std::string, std::string>("10.0.0.99", "50%")}});
    });
    transfer.join();
    ASSERT_TRUE(guitest::pump_until([&] { return saves.count() >= 1; }));
    // The wait above ends at the first write. settle() gives a second one the time to happen, so
    // that the count of exactly one below is meaningful.
    settle();
    EXPECT_EQ(w.unit_list().cell_text(0, 4), "37%");
    EXPECT_EQ(w.unit_list().cell_text(1, 4), "");
    EXPECT_EQ(w.unit_list().cell_text(2, 4), "37%");
    // Both units asked for a save at once: one write covers both.
    EXPECT_EQ(saves.count(), 1);
    const auto units = saved().main_list();
    EXPECT_EQ(units[0]->status(), "37%");
    EXPECT_EQ(units[2]->status(), "37%");
}

// Reports find their rows through an index of the list by address: it follows
// edits of the IP cell, deletions and additions.
TEST_F(MainWindowTest, ProgressFollowsTheListAsItChanges) {
    save_units({"10.0.0.7", "10.0.0.8", "10.0.0.7"});
    auto& w = open_window();
    // Sends one report from another thread and returns only after the GUI has dealt with it, so
    // the rows can be read straight away.
    auto report = [&](const std::string& ip, const std::string& text) {
        std::thread transfer([&] { bus().send("HTTP Progress", {{"status", std::pair<std::string, std::string>(ip, text)}}); });
        transfer.join();
        settle();
    };
    // Column 4 shows the status. Reading the cells and not the units checks what the user sees.
    auto statuses = [&] {
        std::vector<std::string> out;
        for (long r = 0; r < w.unit_list().GetItemCount(); ++r) out.push_back(w.unit_list().cell_text(r, 4).utf8_string());
        return out;
    };
    report("10.0.0.7", "10%");
    EXPECT_EQ(statuses(), (std::vector<std::string>{"10%", "", "10%"}));

    // The second unit's address is typed over with the first's (which is warned of).
    ASSERT_TRUE(w.unit_list().begin_edit(1, 2));
    w.unit_list().editor()->SetValue("10.0.0.7");
    // The duplicate warning may be posted and not shown at once, so the posted work runs inside
    // the macro. OK is the box's only answer, and the new address stays.
    wxTEST_DIALOG(
        {
            w.unit_list().finish_edit(true);
            posted_work_done();
        },
        wxExpectModal<wxMessageDialog>(wxID_OK));
    report("10.0.0.7", "55%");
    // No row has this address any more. If the index still led from it to the second unit, that
    // row would show 99% instead of 55%.
    report("10.0.0.8", "99%");
    EXPECT_EQ(statuses(), (std::vector<std::string>{"55%", "55%", "55%"}));

    // Holds on to the unit beyond its deletion, so that its status can be checked once the list
    // has let it go.
    const auto first = w.unit_list().get_objects()[0];
    select_rows({0});
    wxTEST_DIALOG(command(w.menu_delete_unit_id, w.olv_panel), wxExpectModal<wxMessageDialog>(wxID_OK));
    report("10.0.0.7", "70%");
    EXPECT_EQ(statuses(), (std::vector<std::string>{"70%", "70%"}));
    EXPECT_EQ(first->status(), "55%") << "a deleted unit is no longer reached";

    // A unit added from the menu, its address typed in.
    command(w.add_unit_id);
    // Opens the new unit's address cell, row 2, column 2. Its new address was used by another unit
    // earlier, so an outdated entry in the index would show here.
    ASSERT_TRUE(w.unit_list().begin_edit(2, 2));
    w.unit_list().editor()->SetValue("10.0.0.8");
    w.unit_list().finish_edit(true);
    report("10.0.0.8", "5%");
    EXPECT_EQ(statuses(), (std::vector<std::string>{"70%", "70%", "5%"}));
    EXPECT_EQ(saved().main_list()[2]->status(), "5%");
}

TEST_F(MainWindowTest, InterfaceUpdateFillsTheAddressChoice) {
    auto& w = open_window();
    // As a Linux PC lists them: loopback first, an adapter with IPv6 only.
    std::vector<qv::InterfaceConfig> adapters(5);
    adapters[0].ip_addresses = {"127.0.0.1", "::1"};
    adapters[1].ip_addresses = {"10.0.0.2", "fe80::2"};
    adapters[2].ip_addresses = {};  // adds nothing
    adapters[3].ip_addresses = {"fe80::7", "2001:db8::7"};  // no IPv4: the server could not be reached there
    adapters[4].ip_addresses = {"fe80::9", "172.16.0.9"};
    // Its address serves as an identity for the sender; the value is not used. The later sends
    // leave the sender out, and the update must work either way.
    int sender = 0;
    // Eight addresses go in and three come out: the IPv6 ones are dropped, the rest keep the
    // adapters' order except that loopback moves to the end.
    bus().send("Interface Update", {{"interface_list", adapters}, {"sender", static_cast<const void*>(&sender)}});
    guitest::pump_until([&] { return w.ip_choice_cmb->GetCount() == 3; });
    ASSERT_EQ(w.ip_choice_cmb->GetCount(), 3u);
    EXPECT_EQ(w.ip_choice_cmb->GetString(0), "10.0.0.2");
    EXPECT_EQ(w.ip_choice_cmb->GetString(1), "172.16.0.9");
    EXPECT_EQ(w.ip_choice_cmb->GetString(2), "127.0.0.1") << "loopback stays for a dry run, last";
    EXPECT_EQ(w.ip_choice_cmb->GetSelection(), 0) << "the default PC address is one a panel can reach";
    EXPECT_EQ(engine().pc_address(), "10.0.0.2");

    // The user's pick is the PC address, and stays so when another adapter changes.
    choose_address("172.16.0.9");
    // The pick goes to the engine as well as the control, since the engine's address is the one
    // checked after each step.
    EXPECT_EQ(w.ip_choice_cmb->GetSelection(), 1);
    EXPECT_EQ(engine().pc_address(), "172.16.0.9");
    adapters[1].ip_addresses = {"10.0.0.2", "10.0.0.3"};
    // Adapter 1 now has two IPv4 addresses, which makes four entries. The selected one was at
    // position 1 and may move, so the choice has to be restored by its text and not by its
    // position.
    bus().send("Interface Update", {{"interface_list", adapters}});
    ASSERT_TRUE(guitest::pump_until([&] { return w.ip_choice_cmb->GetCount() == 4; }));
    EXPECT_EQ(w.ip_choice_cmb->GetStringSelection(), "172.16.0.9") << "an adapter change keeps the choice";
    EXPECT_EQ(engine().pc_address(), "172.16.0.9");

    // With no adapters left there is nothing to keep: the entries, the selection and the engine's
    // address must all be cleared, so that no outdated address remains in use.
    bus().send("Interface Update", {{"interface_list", std::vector<qv::InterfaceConfig>{}}});
    guitest::pump_until([&] { return w.ip_choice_cmb->GetCount() == 0; });
    EXPECT_EQ(w.ip_choice_cmb->GetCount(), 0u);
    EXPECT_EQ(w.ip_choice_cmb->GetSelection(), wxNOT_FOUND);
    EXPECT_EQ(engine().pc_address(), "");
}

TEST_F(MainWindowTest, FirewallUpdateSetsTheGivenBoxesOnly) {
    auto& w = open_window();
    // `data` is what one report contains; the three flags are the state of all the boxes after it.
    struct Case {
        qv::FlagMap data;
        bool domain, priv, pub;
    };
    // The steps build on each other in the same window. A key that is missing leaves its box as
    // the step before set it: {"public", false} clears one box and keeps the other two, and an
    // empty report changes nothing.
    const std::vector<Case> steps{
        {{{"domain", true}, {"private", true}, {"public", true}}, true, true, true},
        {{{"public", false}}, true, true, false},
        {{{"domain", false}, {"private", false}}, false, false, false},
        {{}, false, false, false},
        {{{"private", true}}, false, true, false},
    };
    int sender = 0;
    for (std::size_t i = 0; i < steps.size(); ++i) {
        SCOPED_TRACE(i);
        // Sent from another thread, as a monitor would. The boxes change once the GUI thread has
        // run the posted work, hence the wait before they are read.
        std::thread monitor([&] {
            bus().send("Firewall Update", {{"data", steps[i].data}, {"sender", static_cast<const void*>(&sender)}});
        });
        monitor.join();
        posted_work_done();
        EXPECT_EQ(w.domain_chk->GetValue(), steps[i].domain);
        EXPECT_EQ(w.private_chk->GetValue(), steps[i].priv);
        EXPECT_EQ(w.public_chk->GetValue(), steps[i].pub);
    }
}

TEST_F(MainWindowTest, SoftwareUpdateAsksBeforeOpeningTheDownloadPage) {
    auto& w = open_window();
    // Cancel is the answer so that no browser is opened during the test. `seen` tells the event
    // loop below that the box has come.
    struct Check : wxExpectModal<wxMessageDialog> {
        explicit Check(bool* seen) : wxExpectModal<wxMessageDialog>(wxID_CANCEL), seen_(seen) {}
        int OnInvoked(wxMessageDialog* dlg) const override {
            EXPECT_EQ(dlg->GetMessage(), "An update is available. \rWould you like to go to the download page?");
            EXPECT_EQ(dlg->GetTitle(), "Update available");
            *seen_ = true;
            return wxID_CANCEL;
        }
        bool* seen_;
    };
    std::thread update([&] {
        bus().send("Software Update", {{"message", std::string("update")}, {"url", std::string("https://127.0.0.1/x")}});
    });
    // The thread can be joined before the dialog is expected, because the box does not open until
    // the GUI thread handles events again.
    update.join();
    bool seen = false;
    // Handling events brings the box up, and answering it sets `seen`, which ends the wait. If no
    // box comes, the check that follows fails too.
    wxTEST_DIALOG(guitest::pump_until([&] { return seen; }), Check(&seen));
    EXPECT_TRUE(seen);
    (void)w;
}

}  // namespace

namespace {

// Complements the tests with built events: here the key takes the whole way from the window system
// through the focused client area to the list.
TEST_F(MainWindowTest, RealDeleteKeyPressOnTheList) {
    save_units({"10.0.0.1", "10.0.0.2", "10.0.0.3"});
    auto& w = open_window();
    w.Raise();
    select_rows({1});
    // The client area is the part of the list that receives keys, so the focus goes there and not
    // to the list control around it.
    w.unit_list().client_area()->SetFocus();
    ASSERT_TRUE(guitest::keyboard_reaches(w.unit_list().client_area()));
    wxUIActionSimulator sim;
    // Char() only puts the key into the system's queue. The events must be handled inside the
    // macro, where the question is expected and answered, and a second question would find no
    // expectation left.
    wxTEST_DIALOG(
        {
            sim.Char(WXK_DELETE);
            guitest::pump_until([&] { return w.unit_list().get_objects().size() == 2; }, std::chrono::seconds(5));
        },
        wxExpectModal<wxMessageDialog>(wxID_OK));
    EXPECT_EQ(listed_ips(), (std::vector<std::string>{"10.0.0.1", "10.0.0.3"}));
    EXPECT_EQ(ips_of(saved().main_list()), listed_ips());
}

}  // namespace
