/*
 * Asks whether to visit the download page and passes the address to a replaceable opener.
 */
#include "gui/dialogs/update_offer.h"

#include <wx/msgdlg.h>
#include <wx/utils.h>

void open_in_default_browser(const std::string& url) { wxLaunchDefaultBrowser(wxString::FromUTF8(url)); }

bool show_update_offer(wxWindow* parent, const std::string& url, const UrlOpener& open_url) {
    const int answer = wxMessageBox("An update is available. \rWould you like to go to the download page?",
                                    "Update available", wxOK | wxCANCEL, parent);
    if (answer != wxOK) return false;
    // An empty opener is skipped, yet the answer still counts as OK.
    if (open_url) open_url(url);
    return true;
}
