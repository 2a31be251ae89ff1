// Entry of Quorvel Updater: the engine, the application and its main window, the
// main loop, and the engine's shutdown once the window is gone. The program takes
// no command-line arguments.
#include "core/engine/engine.h"
#include "core/storage/instance_lock.h"
#include "gui/main_window/quorvel_updater.h"

#include <wx/app.h>
#include <wx/image.h>
#include <wx/init.h>
#include <wx/msgdlg.h>

#include <iostream>
#include <optional>
#include <string>

namespace {

class QuorvelUpdaterApp : public wxApp {
public:
    explicit QuorvelUpdaterApp(qv::Engine& engine) : engine_(engine) {}

    bool OnInit() override {
        wxInitAllImageHandlers();
        auto* frame = new Quorvel_Updater(engine_);
        frame->Show();
        // The window listens before anything starts, so it hears every first report.
        engine_.start();
        return true;
    }

private:
    qv::Engine& engine_;
};

// The application of a start that cannot go on: it only says why.
class RefusedApp : public wxApp {
public:
    bool OnInit() override { return true; }
};

// Says why the program does not start, in a box when a display can be had, and on
// the console always; returns the exit status.
int refuse(int argc, char** argv, const std::string& why, int status) {
    std::cerr << why << std::endl;
    wxApp::SetInstance(new RefusedApp);
    if (wxEntryStart(argc, argv)) {
        wxMessageBox(wxString::FromUTF8(why), "Quorvel Updater", wxOK | wxICON_ERROR);
        wxEntryCleanup();
    }
    return status;
}

}  // namespace

int main(int argc, char** argv) {
    // The preferences and the list are read before the window exists. A second
    // program on the same settings folder changes nothing: it only says so.
    std::optional<qv::Engine> engine;
    try {
        engine.emplace();
    } catch (const qv::AlreadyRunning& e) {
        return refuse(argc, argv, e.what(), 2);
    } catch (const std::exception& e) {
        return refuse(argc, argv, std::string("Quorvel Updater cannot start: ") + e.what(), 1);
    }
    wxApp::SetInstance(new QuorvelUpdaterApp(*engine));
    int rc = 1;
    if (wxEntryStart(argc, argv)) {
        if (wxTheApp->CallOnInit()) rc = wxTheApp->OnRun();
        // The last save, then every thread of the engine ends; downloads in
        // progress run to their end first.
        engine->shutdown();
        wxEntryCleanup();
    }
    return rc;
}
