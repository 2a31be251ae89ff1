// The signal bus: named signals carrying named payload items.
//
// Threading: connect() and send() may be called from any thread at once. A send
// calls every live receiver of that signal synchronously, in connection order, in
// the sending thread, and returns when the last one has returned. A receiver whose
// owner (the weak pointer given at connect) has expired is skipped and dropped.
#pragma once

#include <any>
#include <functional>
#include <initializer_list>
#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

namespace qv {

// The signal names of the system.
namespace sig {
inline constexpr const char* status_update = "Status Update";
inline constexpr const char* server_status = "Server Status";
inline constexpr const char* http_progress = "HTTP Progress";
inline constexpr const char* interface_update = "Interface Update";
inline constexpr const char* firewall_update = "Firewall Update";
inline constexpr const char* software_update = "Software Update";
inline constexpr const char* server_control = "Server Control";
inline constexpr const char* shutdown = "Shutdown";
inline constexpr const char* job_update = "Job Update";
}  // namespace sig

// Item types of the signals:
//   "Status Update"    data: UnitPtr (datastore.h)
//   "Server Status"    data: TextMap, one of {"log"}, {"server"}, {"port"}, {"error","message"},
//                      or an error answer {"client","path","code","reason"}
//   "HTTP Progress"    status: std::pair<std::string, std::string> (client address, text)
//   "Interface Update" interface_list: std::vector<InterfaceConfig>; sender: const void*
//   "Firewall Update"  data: FlagMap {"domain","private","public"}; sender: const void*
//   "Software Update"  message: std::string ("update"); url: std::string
//   "Server Control"   data: nlohmann::json object {"server":"start","port":int,"directory":text}
//                      or {"server":"stop"}
//   "Shutdown"         no items
//   "Job Update"       job: Job (job_queue.h), the SSH job itself; state: std::string,
//                      "started" when a worker takes it, then "succeeded" or "failed"
//                      once it has set its last status
using TextMap = std::map<std::string, std::string>;
using FlagMap = std::map<std::string, bool>;

// Named payload items of one send ("data", "status", "interface_list", "message",
// "url", "sender").
class Payload {
public:
    Payload() = default;
    Payload(std::initializer_list<std::pair<const std::string, std::any>> items) : items_(items) {}

    bool has(const std::string& name) const { return items_.count(name) != 0; }
    void set(const std::string& name, std::any value) { items_[name] = std::move(value); }

    // The item's value; throws std::out_of_range when it is missing and
    // std::bad_any_cast when it has another type.
    template <class T>
    const T& get(const std::string& name) const {
        auto it = items_.find(name);
        if (it == items_.end()) throw std::out_of_range("payload has no item '" + name + "'");
        return std::any_cast<const T&>(it->second);
    }

    // Only the named items (what a receiver takes).
    Payload only(const std::vector<std::string>& names) const;
    std::vector<std::string> names() const;

private:
    std::map<std::string, std::any> items_;
};

class SignalBus {
public:
    using Receiver = std::function<void(const Payload&)>;

    SignalBus();
    ~SignalBus();
    SignalBus(const SignalBus&) = delete;
    SignalBus& operator=(const SignalBus&) = delete;

    // Connects `receiver` to `signal` for as long as `owner` lives. `takes` names the
    // payload items the receiver is given; items of a send it does not name are left
    // out. An empty list gives it none.
    void connect(const std::string& signal, std::weak_ptr<const void> owner,
                 std::vector<std::string> takes, Receiver receiver);

    // Calls the live receivers of `signal` in connection order, on this thread.
    // A signal without receivers does nothing. An error raised by a receiver
    // propagates to the sender after the receivers before it have run.
    void send(const std::string& signal, const Payload& items = {});

    std::size_t receiver_count(const std::string& signal) const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// Owners of receivers that are not otherwise held by a shared_ptr keep one of these
// and reset it first thing in their destructor, so the bus stops calling them.
class ReceiverLife {
public:
    ReceiverLife() : token_(std::make_shared<int>(0)) {}
    std::weak_ptr<const void> weak() const { return token_; }
    void end() { token_.reset(); }

private:
    std::shared_ptr<int> token_;
};

}  // namespace qv
