#include "gui/dialogs/preferences_menu.h"

#include <wx/app.h>
#include <wx/checkbox.h>
#include <wx/panel.h>
#include <wx/sizer.h>
#include <wx/stattext.h>
#include <wx/textctrl.h>

#include <charconv>
#include <iostream>
#include <stdexcept>

long long parse_port_text(const std::string& text) {
    const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v'; };
    std::size_t b = 0, e = text.size();
    while (b < e && blank(text[b])) ++b;
    while (e > b && blank(text[e - 1])) --e;
    std::string number = text.substr(b, e - b);
    // One sign at most, then digits only; from_chars takes a minus sign but not a plus.
    std::size_t first_digit = 0;
    if (!number.empty() && number[0] == '+') number.erase(0, 1);
    else if (!number.empty() && number[0] == '-') first_digit = 1;
    const bool digits_follow = number.size() > first_digit && number[first_digit] >= '0' && number[first_digit] <= '9';
    long long value = 0;
    const auto [end, ec] = std::from_chars(number.data(), number.data() + number.size(), value);
    if (digits_follow && ec == std::errc::result_out_of_range) {
        throw std::invalid_argument("the port \"" + text + "\" is too large a number");
    }
    if (!digits_follow || ec != std::errc() || end != number.data() + number.size()) {
        throw std::invalid_argument("the port \"" + text + "\" is not a whole number");
    }
    return value;
}

long long checked_port_text(const std::string& text) {
    const long long port = parse_port_text(text);
    // 0 asks the system for any port, which is what "Auto Port" is for.
    if (port < 1 || port > 65535)
        throw std::invalid_argument("the port \"" + text + "\" is not between 1 and 65535");
    return port;
}

PreferencesConfig::PreferencesConfig(wxWindow* parent, qv::Preferences& prefs_, std::function<void()> start_server,
                                     std::function<void()> save_config)
    : PreferencesMenu(parent),
      prefs(prefs_),
      http_port_was(prefs_.http_port()),
      restart_http_server(false),
      start_server_(std::move(start_server)),
      save_config_(std::move(save_config)) {
    qrvl_password_txt->SetValue(wxString::FromUTF8(prefs.get_qrvl_password()));
    auto_port_chk->SetValue(prefs.auto_port());
    check_for_updates_chk->SetValue(prefs.check_for_updates());
    wxCommandEvent opening(wxEVT_CHECKBOX, auto_port_chk->GetId());
    on_auto_port(opening, true);
}

void PreferencesConfig::on_auto_port(wxCommandEvent& event) { on_auto_port(event, false); }

void PreferencesConfig::on_auto_port(wxCommandEvent&, bool startup) {
    if (auto_port_chk->GetValue()) {
        manual_port_txt->SetValue("0");
        manual_port_txt->Enable(false);
    } else {
        // The stored port, not what may have been typed before the box was checked.
        manual_port_txt->SetValue(wxString::Format("%lld", prefs.http_port()));
        manual_port_txt->Enable(true);
    }
    // Every click counts, also one that only undoes an earlier one.
    if (!startup) restart_http_server = true;
}

void PreferencesConfig::on_save(wxCommandEvent&) {
    // Every field is checked before any is taken: a Save that fails leaves the record
    // as it was, so a Cancel afterwards really changes nothing.
    const bool auto_port = auto_port_chk->GetValue();
    long long port = prefs.http_port();
    if (!auto_port) {
        try {
            port = checked_port_text(manual_port_txt->GetValue().utf8_string());
        } catch (const std::invalid_argument& e) {
            // The dialog stays open for a corrected port; nothing is taken or saved.
            std::cout << "Error: " << e.what() << std::endl;
            show_port_problem(wxString::FromUTF8(e.what()));
            return;
        }
    }
    show_port_problem(wxString());
    prefs.set_qrvl_password(qrvl_password_txt->GetValue().utf8_string());
    prefs.set_auto_port(auto_port);
    prefs.set_http_port(port);
    if (http_port_was != prefs.http_port()) restart_http_server = true;
    if (restart_http_server && start_server_) {
        // Posted on the main window, not on this dialog, which is destroyed before
        // the call runs; it runs once this handler (and its save) is done.
        wxEvtHandler* target = GetParent() ? static_cast<wxEvtHandler*>(GetParent()) : wxTheApp;
        target->CallAfter(start_server_);
    }
    prefs.set_check_for_updates(check_for_updates_chk->GetValue());
    save_config_();
    EndModal(wxID_OK);
}

void PreferencesConfig::on_cancel(wxCommandEvent&) { EndModal(wxID_CANCEL); }

wxString PreferencesConfig::port_problem() const {
    return port_problem_lbl->IsShown() ? port_problem_lbl->GetLabel() : wxString();
}

void PreferencesConfig::show_port_problem(const wxString& why) {
    if (why.empty()) {
        port_problem_lbl->Hide();
    } else {
        // "the port ..." begins a sentence here.
        port_problem_lbl->SetLabel(why.Left(1).Upper() + why.Mid(1) + ".");
        port_problem_lbl->Show();
        manual_port_txt->SetFocus();
        manual_port_txt->SelectAll();
    }
    prefs_panel->InvalidateBestSize();
    GetSizer()->Fit(this);
    Layout();
}
