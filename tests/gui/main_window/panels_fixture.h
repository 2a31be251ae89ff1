// The window with real SSH workers against simulated panels: the suites that run a
// rollout end to end share it. Each suite's panels sit on a loopback range of its
// own (127.0.{subnet}.x) and share one port that the system chose for the first.
#pragma once

#include "gui/main_window/main_window_fixture.h"

#include "panel_sim.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>

class PanelsWindowTest : public MainWindowTest {
protected:
    // `name_panels`: each panel's host name is "PANEL-{last octet}" (else the
    // simulator's own).
    explicit PanelsWindowTest(int subnet, bool name_panels = false) : subnet_(subnet), name_panels_(name_panels) {}

    void TearDown() override {
        MainWindowTest::TearDown();
        sim_.stop();
    }

    Quorvel_Updater& open_window_with_workers(int workers) {
        using namespace std::chrono_literals;
        qv::EngineOptions o = test_options(adapters_);
        o.ssh_workers = workers;
        o.ssh_limits.port = port_;
        o.ssh_limits.connect = 2000ms;
        o.ssh_limits.wait_pass = 200ms;
        o.ssh_limits.query_limit = 3000ms;
        return open_window(o);
    }

    // An address of the range without a panel refuses connections.
    panel_sim::Panel& add_panel(int last_octet, std::function<void(panel_sim::PanelConfig&)> tweak = {}) {
        panel_sim::PanelConfig c;
        c.address = "127.0." + std::to_string(subnet_) + "." + std::to_string(last_octet);
        c.port = port_;
        c.password = "secret";
        if (name_panels_) c.hostname = "PANEL-" + std::to_string(last_octet);
        if (tweak) tweak(c);
        auto& p = sim_.add(c);
        port_ = p.port();
        return p;
    }

    panel_sim::Simulator sim_;
    std::uint16_t port_ = 0;

private:
    int subnet_;
    bool name_panels_;
};
