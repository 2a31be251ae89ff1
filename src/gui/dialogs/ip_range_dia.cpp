/*
 * Turns two addresses typed by the user into a list of units. The action runs three steps in
 * order: gen_list() fills `data` from the fields, check_size() asks before a long list, and
 * on_add() passes the list on, saves the range and closes the dialog. When either of the first two
 * returns false, the dialog stays open with nothing added or saved.
 */
#include "gui/dialogs/ip_range_dia.h"

#include "core/model/ip_range.h"

#include <wx/msgdlg.h>
#include <wx/textctrl.h>

#include <iostream>

IpListGen::IpListGen(wxWindow* parent, qv::Preferences& prefs_,
                     std::function<void(const std::vector<std::string>&)> append_units,
                     std::function<void()> save_config)
    : GenerateIP(parent),
      prefs(prefs_),
      append_units_(std::move(append_units)),
      save_config_(std::move(save_config)) {
    start_txt->SetValue(wxString::FromUTF8(prefs.start_ip()));
    finish_txt->SetValue(wxString::FromUTF8(prefs.end_ip()));
}

void IpListGen::on_action(wxCommandEvent&) {
    if (!gen_list()) return;
    if (!check_size()) return;
    on_add();
}

bool IpListGen::gen_list() {
    // Cleared first, so a failed attempt leaves no addresses from an earlier one.
    data.clear();
    qv::Ipv4Range range;
    try {
        range = qv::parse_ip_range(start_txt->GetValue().utf8_string(), finish_txt->GetValue().utf8_string());
    } catch (const std::invalid_argument& e) {
        std::cout << "error: " << ' ' << e.what() << std::endl;
        wxMessageBox("The IP address entered is invalid\r" + wxString::FromUTF8(e.what()), "Invalid IP", wxOK, this);
        return false;
    }
    // Counted before anything is built: a range of millions would take the memory
    // and the window with it long before the size question could be asked.
    if (range.size() > qv::ip_range_ceiling) {
        wxMessageBox(wxString::Format("This range holds %llu IP's. At most %llu IP's can be added at once.\n"
                                      "Please choose a smaller range.",
                                      static_cast<unsigned long long>(range.size()),
                                      static_cast<unsigned long long>(qv::ip_range_ceiling)),
                     "IP range too large", wxOK, this);
        return false;
    }
    data = qv::range_addresses(range);
    return true;
}

bool IpListGen::check_size() {
    // 500 addresses pass without a question, 501 ask. Any answer but OK counts as no.
    if (data.size() <= 500) return true;
    const wxString text = wxString("Are you sure? \n\nThis will create ") + wxString::Format("%zu", data.size()) +
                          " IP's. Creating more than 1000 IP's could slow" + " or even crash the program";
    return wxMessageBox(text, "Creating IP list", wxOK | wxCANCEL, this) == wxOK;
}

void IpListGen::on_add() {
    append_units_(data);
    // Both ends are stored as typed, and before save_config_() runs, so that a save reading the
    // preferences finds the new range.
    prefs.set_start_ip(start_txt->GetValue().utf8_string());
    prefs.set_end_ip(finish_txt->GetValue().utf8_string());
    save_config_();
    EndModal(wxID_OK);
}
