#include "gui/app/window_bridge.h"

#include "core/base/utf8_path.h"

#include <wx/ipc.h>
#include <wx/toplevel.h>

#include <string>

namespace {

// The topic a later start asks for, and the one command it sends.
constexpr const char* topic = "raise";

// A Unix socket's name holds at most 107 bytes; a longer folder gets no bridge.
constexpr std::size_t socket_name_max = 100;

wxString socket_name(const std::filesystem::path& folder) {
    const std::string name = qv::utf8_of(folder / u8"Quorvel_Updater.window");
    return name.size() <= socket_name_max ? wxString::FromUTF8(name) : wxString();
}

class RaiseConnection : public wxConnection {
public:
    explicit RaiseConnection(wxTopLevelWindow& window) : window_(window) {}
    bool OnExecute(const wxString&, const void*, size_t, wxIPCFormat) override {
        bring_to_front(window_);
        return true;
    }

private:
    wxTopLevelWindow& window_;
};

class RaiseServer : public wxServer {
public:
    explicit RaiseServer(wxTopLevelWindow& window) : window_(window) {}
    wxConnectionBase* OnAcceptConnection(const wxString& asked) override {
        return asked == topic ? new RaiseConnection(window_) : nullptr;
    }

private:
    wxTopLevelWindow& window_;
};

}  // namespace

struct WindowBridge::Impl {
    std::unique_ptr<RaiseServer> server;
};

WindowBridge::WindowBridge(const std::filesystem::path& settings_folder, wxTopLevelWindow& window)
    : impl_(std::make_unique<Impl>()) {
    const wxString name = socket_name(settings_folder);
    if (name.empty()) return;
    auto server = std::make_unique<RaiseServer>(window);
    // Create() removes a socket left by a program that ended without closing it (the
    // folder's lock says no program holds the folder now) and makes the new one
    // readable by its owner only.
    if (server->Create(name)) impl_->server = std::move(server);
}

WindowBridge::~WindowBridge() = default;

bool WindowBridge::open() const { return impl_->server != nullptr; }

bool raise_running_window(const std::filesystem::path& settings_folder) {
    const wxString name = socket_name(settings_folder);
    if (name.empty()) return false;
    wxClient client;
    std::unique_ptr<wxConnectionBase> connection(client.MakeConnection("localhost", name, topic));
    if (!connection) return false;
    const bool done = connection->Execute(topic);
    connection->Disconnect();
    return done;
}

void bring_to_front(wxTopLevelWindow& window) {
    if (window.IsIconized()) window.Iconize(false);
    window.Show();
    window.Raise();
}
