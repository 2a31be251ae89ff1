// Entry of the GUI suites: a real wxApp on the Xvfb display that xvfb-run gives,
// with GoogleTest running inside it on the GUI thread.
#include "support/gui_test_support.h"

#include <gtest/gtest.h>
#include <wx/app.h>
#include <wx/init.h>

int main(int argc, char** argv) {
    // Before any thread starts: tests capture the console through it.
    guitest::ConsoleBuffer::instance().install();
    ::testing::InitGoogleTest(&argc, argv);
    wxApp::SetInstance(new wxApp());
    if (!wxEntryStart(argc, argv) || !wxTheApp || !wxTheApp->CallOnInit()) {
        fprintf(stderr, "cannot start wxWidgets (is there a display?)\n");
        return 1;
    }
    const int rc = RUN_ALL_TESTS();
    wxTheApp->OnExit();
    wxEntryCleanup();
    return rc;
}
