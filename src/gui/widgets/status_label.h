// A display-only label on a coloured background: the file server's state ("HTTP
// Running" on green, "HTTP Stopped" on red). It draws its own text in black or white,
// whichever stands out more from the background it is given, whether it is enabled
// or not: a disabled button would grey its text and make it hard to read on the
// colours that carry the state.
//
// Threading: GUI thread only, like every widget.
#pragma once

#include <wx/control.h>

class StatusLabel : public wxControl {
public:
    StatusLabel(wxWindow* parent, const wxString& label);

    void SetLabel(const wxString& label) override;
    wxString GetLabel() const override { return label_; }
    bool SetBackgroundColour(const wxColour& colour) override;
    bool AcceptsFocus() const override { return false; }

    // The colour the text is drawn in on the current background.
    wxColour text_colour() const;

protected:
    wxSize DoGetBestClientSize() const override;

private:
    void on_paint(wxPaintEvent& event);

    wxString label_;
};

// WCAG contrast ratio of two colours (1 to 21).
double contrast_of(const wxColour& a, const wxColour& b);
