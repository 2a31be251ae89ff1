// Entry of Quorvel Updater: the engine, the application and its main window, the
// main loop, and the engine's shutdown once the window is gone. The program takes
// no command-line arguments.
#include "core/engine/engine.h"
#include "gui/main_window/quorvel_updater.h"

#include <wx/app.h>
#include <wx/image.h>
#include <wx/init.h>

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

}  // namespace

int main(int argc, char** argv) {
    // The preferences and the list are read before the window exists.
    qv::Engine engine;
    wxApp::SetInstance(new QuorvelUpdaterApp(engine));
    int rc = 1;
    if (wxEntryStart(argc, argv)) {
        if (wxTheApp->CallOnInit()) rc = wxTheApp->OnRun();
        // The last save, then every thread of the engine ends; downloads in
        // progress run to their end first.
        engine.shutdown();
        wxEntryCleanup();
    }
    return rc;
}
