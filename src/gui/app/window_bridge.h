// One window per settings folder: a second start on the folder asks the running
// window to come to the front and changes nothing else. The running window keeps a
// bridge open that a later start reaches by the folder's name alone; the later
// start only asks and ends. One source per platform: on Linux a local socket in the
// settings folder (wxWidgets' IPC over a Unix socket, readable by its owner only);
// on Windows the window's handle in a named shared memory block of the user's
// session, which the later start reads to bring that window to the front.
//
// Threading: GUI thread only; the running window's side answers on the GUI thread.
#pragma once

#include <filesystem>
#include <memory>

class wxTopLevelWindow;

class WindowBridge {
public:
    // Opens the bridge of `settings_folder` to `window`, which must outlive it. A
    // bridge that cannot be opened (a folder path too long for a socket name, say)
    // is no reason not to run: later starts then say that the program runs.
    WindowBridge(const std::filesystem::path& settings_folder, wxTopLevelWindow& window);
    ~WindowBridge();
    WindowBridge(const WindowBridge&) = delete;
    WindowBridge& operator=(const WindowBridge&) = delete;

    bool open() const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// A later start: asks the window running on `settings_folder` to come to the front.
// False when no window answers.
bool raise_running_window(const std::filesystem::path& settings_folder);

// Brings a top-level window of this program to the front, restored if it was
// minimised (the running window's side of a request).
void bring_to_front(wxTopLevelWindow& window);
