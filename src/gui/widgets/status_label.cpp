#include "gui/widgets/status_label.h"

#include <wx/dcbuffer.h>
#include <wx/settings.h>

#include <algorithm>
#include <cmath>

namespace {

double luminance(const wxColour& c) {
    auto linear = [](unsigned char v) {
        const double s = v / 255.0;
        return s <= 0.03928 ? s / 12.92 : std::pow((s + 0.055) / 1.055, 2.4);
    };
    return 0.2126 * linear(c.Red()) + 0.7152 * linear(c.Green()) + 0.0722 * linear(c.Blue());
}

}  // namespace

double contrast_of(const wxColour& a, const wxColour& b) {
    const double la = luminance(a), lb = luminance(b);
    return (std::max(la, lb) + 0.05) / (std::min(la, lb) + 0.05);
}

StatusLabel::StatusLabel(wxWindow* parent, const wxString& label)
    : wxControl(parent, wxID_ANY, wxDefaultPosition, wxDefaultSize, wxBORDER_NONE), label_(label) {
    SetBackgroundStyle(wxBG_STYLE_PAINT);
    wxControl::SetBackgroundColour(wxSystemSettings::GetColour(wxSYS_COLOUR_BTNFACE));
    Bind(wxEVT_PAINT, &StatusLabel::on_paint, this);
    SetInitialSize();
}

void StatusLabel::SetLabel(const wxString& label) {
    if (label == label_) return;
    label_ = label;
    InvalidateBestSize();
    // A longer text may need more room than the layout gave.
    if (GetSize().x < GetBestSize().x) {
        SetMinSize(GetBestSize());
        if (GetParent()) GetParent()->Layout();
    }
    Refresh();
}

bool StatusLabel::SetBackgroundColour(const wxColour& colour) {
    const bool changed = wxControl::SetBackgroundColour(colour);
    Refresh();
    return changed;
}

wxColour StatusLabel::text_colour() const {
    const wxColour background = GetBackgroundColour();
    return contrast_of(*wxBLACK, background) >= contrast_of(*wxWHITE, background) ? *wxBLACK : *wxWHITE;
}

wxSize StatusLabel::DoGetBestClientSize() const {
    // As wide as the longer of the two states, so that the layout does not move when
    // the state changes, with a button's padding.
    wxClientDC dc(const_cast<StatusLabel*>(this));
    dc.SetFont(GetFont());
    wxSize text = dc.GetTextExtent(label_);
    for (const char* other : {"HTTP Running", "HTTP Stopped"}) text.x = std::max(text.x, dc.GetTextExtent(other).x);
    return wxSize(text.x + FromDIP(24), text.y + FromDIP(12));
}

void StatusLabel::on_paint(wxPaintEvent&) {
    wxAutoBufferedPaintDC dc(this);
    const wxSize size = GetClientSize();
    dc.SetPen(*wxTRANSPARENT_PEN);
    dc.SetBrush(wxBrush(GetBackgroundColour()));
    dc.DrawRectangle(wxPoint(0, 0), size);
    dc.SetFont(GetFont());
    dc.SetTextForeground(text_colour());
    const wxSize text = dc.GetTextExtent(label_);
    dc.DrawText(label_, (size.x - text.x) / 2, (size.y - text.y) / 2);
}
