/*
 * Routes named payloads from senders to receivers through one Boost signal for each name, made on
 * the first connect(). The map of signals sits behind one mutex, and a signal once added stays
 * until the bus is destroyed. send() looks the signal up under that mutex and calls it after
 * letting go. Each receiver gets a payload cut down by Payload::only() to the items it asked for.
 */
#include "core/base/signal_bus.h"

#include <boost/signals2/signal.hpp>

namespace qv {

Payload Payload::only(const std::vector<std::string>& names) const {
    Payload out;
    for (const auto& n : names) {
        auto it = items_.find(n);
        if (it != items_.end()) out.items_.insert(*it);
    }
    return out;
}

std::vector<std::string> Payload::names() const {
    std::vector<std::string> out;
    for (const auto& [k, v] : items_) out.push_back(k);
    return out;
}

namespace {
using Signal = boost::signals2::signal<void(const Payload&)>;
}

struct SignalBus::Impl {
    mutable std::mutex mutex;  // guards the map only; each signal is thread-safe itself
    std::map<std::string, std::unique_ptr<Signal>> signals;

    // The reference stays good after the lock is gone, since map entries are never erased and each
    // signal sits behind its own pointer.
    Signal& signal(const std::string& name) {
        std::lock_guard lock(mutex);
        auto& slot = signals[name];
        if (!slot) slot = std::make_unique<Signal>();
        return *slot;
    }
};

SignalBus::SignalBus() : impl_(std::make_unique<Impl>()) {}
SignalBus::~SignalBus() = default;

void SignalBus::connect(const std::string& signal, std::weak_ptr<const void> owner,
                        std::vector<std::string> takes, Receiver receiver) {
    Signal::slot_type slot([takes = std::move(takes), receiver = std::move(receiver)](const Payload& p) {
        receiver(p.only(takes));
    });
    // The tracked owner is locked for the length of each call, so an object cannot
    // be destroyed half way through one of its receivers.
    slot.track_foreign(owner);
    impl_->signal(signal).connect(slot);
}

void SignalBus::send(const std::string& signal, const Payload& items) {
    Signal* s = nullptr;
    {
        std::lock_guard lock(impl_->mutex);
        auto it = impl_->signals.find(signal);
        if (it == impl_->signals.end()) return;
        // The mutex is released before the call, so a receiver may itself call connect() or send()
        // without a deadlock.
        s = it->second.get();
    }
    (*s)(items);
}

std::size_t SignalBus::receiver_count(const std::string& signal) const {
    std::lock_guard lock(impl_->mutex);
    auto it = impl_->signals.find(signal);
    return it == impl_->signals.end() ? 0 : it->second->num_slots();
}

}  // namespace qv
