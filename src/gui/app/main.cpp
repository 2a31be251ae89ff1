// Entry of Quorvel Updater: the signal bus, the application, the main window, the
// main loop. The program takes no command-line arguments.
#include "core/fileserver/http_server.h"
#include "gui/main_window/quorvel_updater.h"
#include "core/base/signal_bus.h"

#include <wx/app.h>
#include <wx/image.h>
#include <wx/init.h>

#include <cstdio>
#include <cstdlib>
#include <iostream>

namespace {

class QuorvelUpdaterApp : public wxApp {
public:
    explicit QuorvelUpdaterApp(qv::SignalBus& bus) : bus_(bus) {}

    bool OnInit() override {
        wxInitAllImageHandlers();
        auto* frame = new Quorvel_Updater(bus_);
        frame->Show();
        return true;
    }

private:
    qv::SignalBus& bus_;
};

}  // namespace

int main(int argc, char** argv) {
    // The bus outlives the window and every worker that sends on it.
    static qv::SignalBus bus;
    wxApp::SetInstance(new QuorvelUpdaterApp(bus));
    int rc = 1;
    if (wxEntryStart(argc, argv)) {
        if (wxTheApp->CallOnInit()) rc = wxTheApp->OnRun();
    }

    // Downloads still in progress run to their end before the process does.
    qv::MyHTTPServer::wait_for_transfers();

    // The background threads (monitors, SSH workers, display queue) must not hold the
    // process open, and their objects must not be torn down under them: end here.
    std::cout.flush();
    std::cerr.flush();
    std::fflush(nullptr);
    std::_Exit(rc);
}
