// The offer of a newer version: the "Update available" box and, on OK, the download
// page in the default web browser. The controller's receiver of "Software Update"
// runs on the update check's thread and posts this to the GUI thread.
//
// Threading: GUI thread only.
#pragma once

#include <functional>
#include <string>

class wxWindow;

// Opens an address; the program's is the default web browser.
using UrlOpener = std::function<void(const std::string& url)>;

// wxLaunchDefaultBrowser.
void open_in_default_browser(const std::string& url);

// Shows the modal box parented on `parent`; on OK calls `open_url` with `url`.
// Returns whether the user answered OK.
bool show_update_offer(wxWindow* parent, const std::string& url, const UrlOpener& open_url = open_in_default_browser);
