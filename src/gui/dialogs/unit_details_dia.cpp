/*
 * Lays out one UnitDetails record as a grid of labelled read-only fields above a status history
 * and a Close button. The constructor copies the texts into controls and keeps pointers to them,
 * from which field_text and history_text read back what is shown. When the dialog is made taller,
 * the grid keeps its height and the history takes the extra.
 */
#include "gui/dialogs/unit_details_dia.h"

#include <wx/button.h>
#include <wx/sizer.h>
#include <wx/statbox.h>
#include <wx/stattext.h>
#include <wx/textctrl.h>

UnitDetailsDialog::UnitDetailsDialog(wxWindow* parent, const wxString& title, const UnitDetails& details)
    : wxDialog(parent, wxID_ANY, title, wxDefaultPosition, wxDefaultSize, wxDEFAULT_DIALOG_STYLE | wxRESIZE_BORDER) {
    auto* top = new wxBoxSizer(wxVERTICAL);

    auto* grid = new wxFlexGridSizer(2, 5, 5);
    grid->AddGrowableCol(1, 1);
    for (const auto& [label, value] : details.fields) {
        grid->Add(new wxStaticText(this, wxID_ANY, wxString::FromUTF8(label)), 0, wxALIGN_TOP | wxTOP, 3);
        // Read-only text rather than a label: long texts wrap and can be copied.
        const bool long_text = value.size() > 60;
        // The limit counts UTF-8 bytes, not characters: 60 bytes stay on a single line, while 31
        // two-byte characters make 62 and get the higher, wrapping box.
        auto* text = new wxTextCtrl(this, wxID_ANY, wxString::FromUTF8(value), wxDefaultPosition,
                                    long_text ? wxSize(-1, 60) : wxDefaultSize,
                                    wxTE_READONLY | (long_text ? wxTE_MULTILINE | wxTE_WORDWRAP : 0));
        grid->Add(text, 1, wxEXPAND);
        fields_.emplace_back(label, text);
    }
    top->Add(grid, 0, wxEXPAND | wxALL, 10);

    auto* history_box = new wxStaticBoxSizer(wxVERTICAL, this, "Status history of this run");
    wxString lines;
    for (const auto& [time, status] : details.history)
        lines += wxString::FromUTF8(time) + "   " + wxString::FromUTF8(status) + "\n";
    if (details.history.empty()) lines = "No status change in this run.";
    history_txt_ = new wxTextCtrl(history_box->GetStaticBox(), wxID_ANY, lines, wxDefaultPosition, wxSize(560, 220),
                                  wxTE_MULTILINE | wxTE_READONLY | wxTE_WORDWRAP);
    history_box->Add(history_txt_, 1, wxEXPAND | wxALL, 5);
    top->Add(history_box, 1, wxEXPAND | wxLEFT | wxRIGHT, 10);

    auto* close = new wxButton(this, wxID_OK, "Close");
    close->SetDefault();
    // wxDialog itself ends the dialog for a wxID_OK button, so no handler is bound; this makes
    // Escape and the close box act as Close too.
    SetEscapeId(wxID_OK);
    top->Add(close, 0, wxALIGN_RIGHT | wxALL, 10);

    SetSizerAndFit(top);
    // The last change is what the user came for.
    history_txt_->ShowPosition(history_txt_->GetLastPosition());
}

// The first match wins among equal labels, and an empty result can also mean a field whose value
// is empty.
wxString UnitDetailsDialog::field_text(const std::string& label) const {
    for (const auto& [name, text] : fields_)
        if (name == label) return text->GetValue();
    return wxString();
}

wxString UnitDetailsDialog::history_text() const { return history_txt_->GetValue(); }
