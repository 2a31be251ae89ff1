// Entry of Quorvel Updater: the engine, the application and its main window, the
// main loop, and the engine's shutdown once the window is gone. The program takes
// no command-line arguments.
#include "core/base/utf8_path.h"
#include "core/engine/engine.h"
#include "core/storage/instance_lock.h"
#include "core/storage/preferences_file.h"
#include "gui/app/window_bridge.h"
#include "gui/main_window/quorvel_updater.h"

#include <wx/app.h>
#include <wx/image.h>
#include <wx/init.h>
#include <wx/msgdlg.h>

#include <filesystem>
#include <iostream>
#include <memory>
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
        // A later start on the same settings folder finds this window.
        bridge_ = std::make_unique<WindowBridge>(engine_.storage_folder(), *frame);
        frame->Bind(wxEVT_DESTROY, [this, frame](wxWindowDestroyEvent& e) {
            if (e.GetEventObject() == frame) bridge_.reset();
            e.Skip();
        });
        // The window listens before anything starts, so it hears every first report.
        engine_.start();
        return true;
    }

    int OnExit() override {
        bridge_.reset();
        return wxApp::OnExit();
    }

private:
    qv::Engine& engine_;
    std::unique_ptr<WindowBridge> bridge_;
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

// A second start on a settings folder whose window runs: that window comes to the
// front and this start ends, having changed nothing. When no window answers (a
// command-line run holds the folder, or no display), it says why and ends with 2.
int second_start(int argc, char** argv, const std::filesystem::path& folder, const std::string& why) {
    wxApp::SetInstance(new RefusedApp);
    if (wxEntryStart(argc, argv)) {
        const bool raised = raise_running_window(folder);
        if (raised) {
            std::cerr << "Quorvel Updater is already running on the settings folder '" << qv::utf8_of(folder)
                      << "'; its window was brought to the front." << std::endl;
            wxEntryCleanup();
            return 0;
        }
        std::cerr << why << std::endl;
        wxMessageBox(wxString::FromUTF8(why), "Quorvel Updater", wxOK | wxICON_ERROR);
        wxEntryCleanup();
        return 2;
    }
    std::cerr << why << std::endl;
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    // The preferences and the list are read before the window exists. A second
    // program on the same settings folder changes nothing: it only says so.
    std::optional<qv::Engine> engine;
    try {
        engine.emplace();
    } catch (const qv::AlreadyRunning& e) {
        return second_start(argc, argv, qv::default_storage_path("Quorvel Updater"), e.what());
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
