// The engine with no display: its start and end, the host checks it asks for, the
// transfer reports it routes to units, the jobs it queues and turns away, how a
// job's end decides what later reports may change, retries and cancels, the kit
// check, and a whole rollout against simulated panels.
#include "core/engine/engine_fixture.h"

#include "core/base/utf8_path.h"

namespace {

using namespace enginetest;
using namespace std::chrono_literals;
namespace fs = std::filesystem;
using qv::Job;
using qv::UnitList;
using qv::UnitPtr;

// ---- start and end ----

TEST_F(EngineTest, StartsFromTheSavedListAndWritesOnlyAtItsEnd) {
    save_units({"10.0.0.1", "10.0.0.2"}, [](qv::Preferences& p) {
        p.main_list()[0]->set_status("Success");
        p.main_list()[1]->set_firmware("v2.4.1");
    });
    const auto written = fs::last_write_time(file());
    auto& e = make(options());
    Sends shutdown(e.bus(), qv::sig::shutdown, {});
    e.start();
    EXPECT_EQ(statuses(e.units()), (std::vector<std::string>{"", ""})) << "statuses are of a run";
    EXPECT_EQ(e.units()[1]->firmware(), "v2.4.1");
    EXPECT_EQ(e.storage_file(), file());
    EXPECT_EQ(e.firewall_app_name(), "quorvel_updater_v0.0.5.exe");
    ASSERT_TRUE(eventually([&] { return adapters_->reads >= 1; }, 10s));
    EXPECT_EQ(fs::last_write_time(file()), written) << "starting writes nothing";

    e.units()[0]->set_status("Rebooting Unit");
    e.shutdown();
    EXPECT_EQ(shutdown.count(), 1u);
    EXPECT_EQ(saved().main_list()[0]->status(), "Rebooting Unit") << "the last save is the run's last state";
    const auto after = fs::last_write_time(file());
    // Work that comes after the end is dropped: nothing is saved or told.
    const int told = heard_.changes_of(e.units()[0]);
    e.bus().send(qv::sig::status_update, qv::Payload{{"data", e.units()[0]}});
    e.request_save();
    e.shutdown();
    EXPECT_EQ(fs::last_write_time(file()), after);
    EXPECT_EQ(heard_.changes_of(e.units()[0]), told);
    EXPECT_EQ(shutdown.count(), 1u);
}

TEST_F(EngineTest, AnEngineThatNeverStartedWritesNothing) {
    {
        qv::Engine e(options());
        e.add_units({unit("10.0.0.1")});
    }
    EXPECT_FALSE(fs::exists(file()));
}

TEST_F(EngineTest, AnUnreadableFileIsKeptBeforeTheFirstSave) {
    fs::create_directories(storage());
    std::ofstream(file()) << "{ \"format\": 1, \"main_list\": [ ";
    auto& e = start(options());
    EXPECT_TRUE(e.units().empty());
    EXPECT_NE(console_.str().find("unable to load plk  "), std::string::npos);
    e.add_units({unit("10.0.0.9")});
    e.save();
    int kept = 0;
    for (const auto& entry : fs::directory_iterator(storage()))
        kept += entry.path().filename().string().find(".unreadable-") != std::string::npos;
    EXPECT_EQ(kept, 1);
    EXPECT_EQ(saved().main_list().size(), 1u);
}

// ---- host checks ----

TEST_F(EngineTest, EachRefreshAsksEachMonitorOnce) {
    // A stand-in for netsh that lists a rule allowing TCP on the domain profile and
    // counts its runs.
    const auto netsh = root_ / "netsh";
    const auto runs = root_ / "netsh-runs";
    std::ofstream(netsh) << "#!/bin/sh\necho run >> '" << runs.string()
                         << "'\nprintf 'Rule Name: x\\r\\nProfiles: Domain\\r\\nProtocol: TCP\\r\\nAction: Allow\\r\\n'\n";
    fs::permissions(netsh, fs::perms::owner_all);
    auto netsh_runs = [&] {
        std::ifstream in(runs);
        int n = 0;
        for (std::string line; std::getline(in, line);) ++n;
        return n;
    };
    auto o = options();
    o.firewall_program = netsh.string();
    auto& e = make(o);
    Sends firewall(e.bus(), qv::sig::firewall_update);
    e.start();
    // The interface monitor reads once before its first job and once per
    // "check_changes"; "send_update" reads nothing. netsh runs once at start.
    ASSERT_TRUE(eventually([&] { return adapters_->reads >= 1 && e.interface_queue().unfinished() == 0; }, 10s));
    ASSERT_TRUE(eventually([&] { return netsh_runs() == 1 && firewall.count() == 1; }, 10s));
    const int reads_before = adapters_->reads;
    e.refresh_host();
    EXPECT_TRUE(eventually([&] { return adapters_->reads == reads_before + 1 && netsh_runs() == 2; }, 10s));
    EXPECT_TRUE(eventually([&] { return e.interface_queue().unfinished() == 0 && e.firewall_queue().unfinished() == 0; }, 10s));
    EXPECT_EQ(adapters_->reads, reads_before + 1) << "one check_changes per refresh";
    EXPECT_EQ(netsh_runs(), 2) << "one check_firewall per refresh";
    EXPECT_EQ(firewall.all().back().get<qv::FlagMap>("data").at("domain"), true);
}

TEST_F(EngineTest, TheTickerRefreshesOnItsOwn) {
    auto o = options();
    o.refresh_interval = 20ms;
    start(o);
    EXPECT_TRUE(eventually([&] { return adapters_->reads >= 4; }, 10s));
}

// A reading slower than the refresh (WMI can take seconds) must not let the
// refreshes heap up checks that the end would then wait for.
TEST_F(EngineTest, RefreshesDuringASlowReadingLeaveOneCheckWaiting) {
    struct SlowAdapters : TestAdapters {
        std::atomic<bool> release{false};
        std::vector<qv::InterfaceConfig> read() override {
            TestAdapters::read();
            while (reads > 1 && !release) std::this_thread::sleep_for(1ms);
            return {};
        }
    };
    auto slow = std::make_shared<SlowAdapters>();
    auto o = options();
    o.adapter_reader = slow;
    auto& e = start(o);
    ASSERT_TRUE(eventually([&] { return slow->reads >= 1 && e.interface_queue().unfinished() == 0; }, 10s));
    e.refresh_host();
    ASSERT_TRUE(eventually([&] { return slow->reads == 2; }, 10s)) << "the refresh's reading began";
    for (int i = 0; i < 20; ++i) e.refresh_host();
    EXPECT_EQ(e.interface_queue().size(), 1u);
    slow->release = true;
    e.shutdown();
    EXPECT_LE(slow->reads, 3);
}

// A monitor whose thread has ended takes no jobs: refreshes stop queueing them
// instead of growing the queue by one each for as long as the program runs.
TEST_F(EngineTest, NothingIsQueuedForAMonitorThatHasEnded) {
    struct FailingAdapters : qv::AdapterReader {
        std::vector<qv::InterfaceConfig> read() override { throw std::runtime_error("no adapters to read"); }
    };
    for (const bool adapters_fail : {false, true}) {
        SCOPED_TRACE(adapters_fail ? "the adapter reading failed" : "no netsh, as on Linux");
        auto o = options();
        if (adapters_fail) o.adapter_reader = std::make_shared<FailingAdapters>();
        testing::internal::CaptureStderr();
        auto& e = start(o);
        qv::JobQueue& queue = adapters_fail ? e.interface_queue() : e.firewall_queue();
        ASSERT_TRUE(eventually([&] { return adapters_fail ? e.interface_monitor_finished() : e.firewall_monitor_finished(); }, 10s));
        const auto waiting = queue.size();
        for (int i = 0; i < 100; ++i) e.refresh_host();
        EXPECT_EQ(queue.size(), waiting);
        e.unsubscribe(heard_);
        e.shutdown();
        engine_.reset();
        EXPECT_NE(testing::internal::GetCapturedStderr().find("Exception in thread"), std::string::npos);
    }
}

// Every IPv4 address of every adapter is offered, loopback last. The address
// chosen stays while the PC has it; when it goes, the log names the one that
// replaced it; the choice is remembered for the next start.
TEST_F(EngineTest, TheChosenPcAddressStaysWhileThePcHasIt) {
    auto& e = start(options());
    wait_for_first_reading();
    std::vector<qv::InterfaceConfig> adapters(3);
    adapters[0].ip_addresses = {"127.0.0.1", "::1"};
    adapters[1].ip_addresses = {"10.0.0.2", "fe80::2", "10.0.0.3"};
    adapters[2].ip_addresses = {"fe80::9", "172.16.0.9"};
    auto send = [&](const std::vector<qv::InterfaceConfig>& a) {
        e.bus().send(qv::sig::interface_update, qv::Payload{{"interface_list", a}});
    };
    send(adapters);
    EXPECT_EQ(e.offered_addresses(), (std::vector<std::string>{"10.0.0.2", "10.0.0.3", "172.16.0.9", "127.0.0.1"}));
    EXPECT_EQ(e.pc_address(), "10.0.0.2") << "with nothing chosen before, the first";
    {
        std::lock_guard lock(heard_.mutex);
        EXPECT_EQ(heard_.offered, e.offered_addresses());
        EXPECT_EQ(heard_.chosen, "10.0.0.2");
    }
    e.choose_pc_address("172.16.0.9");
    adapters[1].ip_addresses = {"10.0.0.7"};  // another adapter changed
    send(adapters);
    EXPECT_EQ(e.pc_address(), "172.16.0.9") << "a change elsewhere keeps the choice";
    EXPECT_FALSE(heard_.has_line("is gone"));

    adapters.pop_back();  // the chosen address's adapter is gone
    send(adapters);
    EXPECT_EQ(e.pc_address(), "10.0.0.7");
    EXPECT_TRUE(heard_.has_line("The PC address 172.16.0.9 is gone from this computer; the panels are now given "
                                "10.0.0.7"));

    // The next start offers the address chosen last, when the PC still has it.
    e.choose_pc_address("127.0.0.1");
    e.unsubscribe(heard_);
    e.shutdown();
    EXPECT_EQ(saved().pc_address(), "127.0.0.1");
    auto& again = start(options());
    wait_for_first_reading();
    again.bus().send(qv::sig::interface_update, qv::Payload{{"interface_list", adapters}});
    EXPECT_EQ(again.pc_address(), "127.0.0.1");
}

// ---- transfer reports ----

TEST_F(EngineTest, ATransferReportReachesEveryUnitAtItsAddressAndIsSaved) {
    save_units({"10.0.0.7", "10.0.0.8", "10.0.0.7"});
    auto& e = start(options());
    const auto units = e.units();
    transfer("10.0.0.7", "37%");
    transfer("10.0.0.99", "50%");
    EXPECT_EQ(statuses(units), (std::vector<std::string>{"37%", "", "37%"}));
    EXPECT_EQ(heard_.changes_of(units[0]), 1);
    EXPECT_EQ(heard_.changes_of(units[1]), 0);
    ASSERT_TRUE(eventually([&] { return e.saves_settled() && fs::exists(file()); }, 10s));
    EXPECT_EQ(statuses(saved().main_list()), (std::vector<std::string>{"37%", "", "37%"}));
    EXPECT_EQ(e.tracker().history(units[0]).back().status, "37%");
}

// The index of the list by address follows edits, deletions and additions.
TEST_F(EngineTest, TransferReportsFollowTheListAsItChanges) {
    save_units({"10.0.0.7", "10.0.0.8", "10.0.0.7"});
    auto& e = start(options());
    auto units = e.units();
    transfer("10.0.0.7", "10%");
    EXPECT_EQ(statuses(e.units()), (std::vector<std::string>{"10%", "", "10%"}));
    units[1]->set_ip_address("10.0.0.7");
    e.address_edited();
    transfer("10.0.0.7", "55%");
    transfer("10.0.0.8", "99%");
    EXPECT_EQ(statuses(e.units()), (std::vector<std::string>{"55%", "55%", "55%"}));
    e.remove_units({units[0]});
    transfer("10.0.0.7", "70%");
    EXPECT_EQ(statuses(e.units()), (std::vector<std::string>{"70%", "70%"}));
    EXPECT_EQ(units[0]->status(), "55%") << "a deleted unit is no longer reached";
    e.add_units({unit("10.0.0.8")});
    transfer("10.0.0.8", "5%");
    EXPECT_EQ(statuses(e.units()), (std::vector<std::string>{"70%", "70%", "5%"}));
}

// A report that comes after the SSH worker ended the unit's job (the panel dropped
// the connection part way) leaves the job's last status: the job's end decides,
// not the status text. A job that runs takes the reports; so does a unit that had
// no job in this run (a panel downloading on its own).
TEST_F(EngineTest, AJobsEndDecidesWhetherLaterReportsMayChangeItsUnit) {
    save_units({"10.0.0.1", "10.0.0.2", "10.0.0.3", "10.0.0.4", "10.0.0.5"});
    auto& e = start(options());
    const auto u = e.units();
    e.queue_updates({u[0], u[1], u[2], u[3]});
    run_next(qv::JobEnd::succeeded, "Success");
    run_next(qv::JobEnd::failed, "Unable to update firmware: x");
    // A status that reads like a success or a failure decides nothing by itself.
    const auto third = *e.ssh_queue().get();
    report_start(third);
    u[2]->set_status("Success");
    const auto fourth = *e.ssh_queue().get();
    report_start(fourth);
    report_end(fourth, qv::JobEnd::failed, "Connection refused");
    e.query({u[3]});  // waits behind the failure: what it ended with stands
    for (const auto& x : u) transfer(x->ip_address(), "60%");
    EXPECT_EQ(statuses(u), (std::vector<std::string>{"Success", "Unable to update firmware: x", "60%",
                                                      "Connection refused", "60%"}));
    EXPECT_EQ(e.tracker().state(u[3]), qv::UnitJobState::queued);
}

// The engine sets a job's last status from the outcome that comes with its end,
// under the same lock as the transfer reports: a report before the end is
// overwritten by it, and one after it is turned away.
TEST_F(EngineTest, AJobsEndSetsItsLastStatusAndLaterReportsAreTurnedAway) {
    save_units({"10.0.0.1"});
    auto& e = start(options());
    const auto u = e.units()[0];
    e.queue_updates({u});
    const auto job = *e.ssh_queue().get();
    report_start(job);
    transfer("10.0.0.1", "99%");
    EXPECT_EQ(u->status(), "99%");
    e.bus().send(qv::sig::job_update, qv::Payload{{"job", job},
                                                  {"state", std::string("succeeded")},
                                                  {"outcome", qv::JobOutcome{qv::JobEnd::succeeded, "Success",
                                                                             qv::FailureCause::none}}});
    EXPECT_EQ(u->status(), "Success");
    transfer("10.0.0.1", "100%");
    EXPECT_EQ(u->status(), "Success");
    EXPECT_EQ(e.tracker().state(u), qv::UnitJobState::succeeded);
    EXPECT_EQ(e.tracker().history(u).back().status, "Success");
}

// ---- jobs ----

std::vector<std::tuple<std::string, UnitPtr, std::string>> drain(qv::JobQueue& q) {
    std::vector<std::tuple<std::string, UnitPtr, std::string>> out;
    while (q.size() > 0) {
        auto job = q.get();
        std::string url = qv::job_name(*job) == "update_firmware" ? qv::job_arg<std::string>(*job, 2) : std::string();
        out.emplace_back(qv::job_name(*job), qv::job_arg<UnitPtr>(*job, 1), url);
    }
    return out;
}

TEST_F(EngineTest, QueriesAndRebootsQueueOneJobPerUnitInOrderAndNoneTwice) {
    save_units({"10.0.0.1", "10.0.0.2", "10.0.0.3"});
    auto& e = start(options());
    const auto u = e.units();
    for (const auto& [kind, queue] : {std::pair<std::string, std::size_t (qv::Engine::*)(const UnitList&)>{
                                          "get_unit_info", &qv::Engine::query},
                                      {"reboot", &qv::Engine::reboot}}) {
        SCOPED_TRACE(kind);
        EXPECT_EQ((e.*queue)({u[2], u[0]}), 2u);
        EXPECT_EQ(qv::job_unit(run_next(qv::JobEnd::succeeded, "Success")), u[2]);
        const Job second = run_next(qv::JobEnd::succeeded, "Success");
        EXPECT_EQ(qv::job_name(second), kind);
        EXPECT_EQ(qv::job_unit(second), u[0]);
    }
    // The same command again while its jobs still wait adds nothing; once a worker
    // has taken a job, the unit can be queued again.
    EXPECT_EQ(e.query({u[0], u[1]}), 2u);
    EXPECT_EQ(e.query({u[0], u[1]}), 0u);
    EXPECT_EQ(e.reboot({u[0]}), 1u);
    report_start(*e.ssh_queue().get());  // a worker takes u0's query
    EXPECT_EQ(e.query({u[0], u[1]}), 1u);
    EXPECT_EQ(e.ssh_queue().size(), 3u);
}

TEST_F(EngineTest, AnUpdateIsCheckedFirstAndQueuedWithTheUrlAsItIsNow) {
    const auto kits = root_ / "kits";
    fs::create_directories(kits);
    std::ofstream(kits / "my update #1.kit") << "kit";
    save_units({"10.0.0.1", "10.0.0.2", "192.168.5.5"}, [&](qv::Preferences& p) {
        p.set_firmware_path(kits.string());
        p.set_firmware_filename("my update #1.kit");
    });
    adapters_->adapters = {loopback_adapter()};
    auto& e = start(options());
    wait_for_first_reading();
    const auto u = e.units();

    // Only loopback is offered (and the server may not have started yet): every unit
    // is held, nothing queued.
    auto check = e.update(u);
    EXPECT_TRUE(check.ready.empty());
    EXPECT_EQ(check.held.size(), 3u);
    EXPECT_EQ(e.ssh_queue().size(), 0u);

    qv::InterfaceConfig lan;
    lan.index = 2;
    lan.ip_addresses = {"10.0.0.100"};
    lan.subnet_addresses = {"255.255.255.0"};
    e.bus().send(qv::sig::interface_update, qv::Payload{{"interface_list", std::vector{lan, loopback_adapter()}}});
    e.choose_pc_address("10.0.0.100");  // the first reading chose loopback, which stays offered
    // The stored kit's folder is served from the start: its own report comes first, so
    // that the reports sent here are the last ones heard.
    ASSERT_TRUE(eventually([&] { return !e.server_state().port.empty(); }, 10s));
    e.bus().send(qv::sig::server_status, qv::Payload{{"data", qv::TextMap{{"server", "started"}}}});
    serve_port("8000");
    check = e.update(u);
    EXPECT_EQ(check.ready, (UnitList{u[0], u[1]}));
    EXPECT_EQ(check.held, (UnitList{u[2]})) << "another subnet";
    auto jobs = drain(e.ssh_queue());
    ASSERT_EQ(jobs.size(), 2u);
    // The kit's name is one percent-encoded path segment.
    EXPECT_EQ(jobs[0], std::make_tuple(std::string("update_firmware"), u[0],
                                       std::string("http://10.0.0.100:8000/my%20update%20%231.kit")));
    // "Queue Anyway": the held units go with the URL of the moment.
    serve_port("8001");
    EXPECT_EQ(e.queue_updates(check.held), 1u);
    jobs = drain(e.ssh_queue());
    EXPECT_EQ(std::get<2>(jobs.at(0)), "http://10.0.0.100:8001/my%20update%20%231.kit");
}

TEST_F(EngineTest, AKitNameWithALineFeedQueuesNothingAndSaysWhy) {
    const auto kits = root_ / "kits";
    fs::create_directories(kits);
    std::ofstream(kits / "a.kit\nreboot") << "kit";
    save_units({"10.0.0.1"}, [&](qv::Preferences& p) {
        p.set_firmware_path(kits.string());
        p.set_firmware_filename("a.kit\nreboot");
    });
    auto& e = start(options());
    const auto check = e.update(e.units());
    EXPECT_TRUE(check.ready.empty() && check.held.empty());
    EXPECT_EQ(e.ssh_queue().size(), 0u);
    EXPECT_TRUE(heard_.has_line("control character"));
}

TEST_F(EngineTest, RetryQueuesEachFailedUnitsLastJobAgainAndCancelTakesBackWaitingJobs) {
    save_units({"10.0.0.1", "10.0.0.2", "10.0.0.3", "10.0.0.4"});
    adapters_->adapters = {loopback_adapter()};
    auto& e = start(options());
    wait_for_first_reading();
    const auto u = e.units();
    e.query({u[0], u[1]});
    e.reboot({u[2]});
    run_next(qv::JobEnd::failed, "Connection refused");      // query of u0
    run_next(qv::JobEnd::succeeded, "Success");              // query of u1
    run_next(qv::JobEnd::failed, "Unable to reboot: x");     // reboot of u2
    e.queue_updates({u[3]});
    run_next(qv::JobEnd::failed, "Unable to update firmware: y");
    EXPECT_EQ(e.failed_units(), (UnitList{u[0], u[2], u[3]}));
    EXPECT_EQ(e.counts().failed, 3u);
    EXPECT_EQ(e.counts().succeeded, 1u);

    // Queries and reboots at once; the update goes through the check (no kit here:
    // held back, for the user to decide).
    const auto check = e.retry_failed();
    EXPECT_EQ(check.held, (UnitList{u[3]}));
    std::vector<Job> waiting;
    e.ssh_queue().remove_if([&](const Job& job) {
        waiting.push_back(job);
        return false;
    });
    ASSERT_EQ(waiting.size(), 2u);
    EXPECT_EQ(qv::job_name(waiting[0]), "get_unit_info");
    EXPECT_EQ(qv::job_unit(waiting[0]), u[0]);
    EXPECT_EQ(qv::job_name(waiting[1]), "reboot");
    EXPECT_EQ(qv::job_unit(waiting[1]), u[2]);

    // Cancel: the selected units' waiting jobs come off the queue; others stay.
    EXPECT_EQ(e.query({u[0], u[1], u[2]}), 2u) << "u0's query already waits";
    const auto cancelled = e.cancel({u[2], u[0], u[3]});
    EXPECT_EQ(cancelled, (UnitList{u[2], u[0]}));
    EXPECT_EQ(u[0]->status(), "Cancelled");
    EXPECT_EQ(e.tracker().state(u[0]), qv::UnitJobState::cancelled);
    EXPECT_EQ(e.ssh_queue().size(), 1u);
    EXPECT_EQ(e.jobs_pending(), 1u);
}

// ---- the kit ----

TEST_F(EngineTest, AChosenKitIsSavedServedOrRefusedAndIdentified) {
    const auto kits = root_ / "kits";
    fs::create_directories(kits);
    for (const char* f : {"update.kit", "update.KIT", "update.toolkit", "it", "kit", "up\ndate.kit"})
        std::ofstream(kits / f) << "kit";
    struct Case {
        const char* name;
        fs::path picked;
        bool auto_port;
        const char* expected;  // "start" or "stop"
        long long port;
        qv::KitProblem problem;
    };
    const std::vector<Case> cases{
        {"update.kit, automatic port", kits / "update.kit", true, "start", 0, qv::KitProblem::none},
        {"update.kit, fixed port", kits / "update.kit", false, "start", 8123, qv::KitProblem::none},
        {"update.KIT: the test is case-sensitive", kits / "update.KIT", true, "stop", 0, qv::KitProblem::not_a_kit},
        {"update.toolkit: last three characters", kits / "update.toolkit", true, "start", 0, qv::KitProblem::none},
        {"kit: exactly three characters", kits / "kit", true, "start", 0, qv::KitProblem::none},
        {"two-character name", kits / "it", true, "stop", 0, qv::KitProblem::not_a_kit},
        {"missing folder", root_ / "gone" / "update.kit", true, "stop", 0, qv::KitProblem::missing},
        {"missing file", kits / "other.kit", true, "stop", 0, qv::KitProblem::missing},
        {"name with a line feed", kits / "up\ndate.kit", true, "stop", 0, qv::KitProblem::unsafe_name},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        save_units({}, [&](qv::Preferences& p) {
            p.set_auto_port(c.auto_port);
            p.set_http_port(8123);
        });
        auto& e = make(options());
        Sends control(e.bus(), qv::sig::server_control);
        e.start();
        const int cleared = heard_.cleared;
        e.choose_kit(c.picked);
        EXPECT_EQ(e.preferences().firmware_path(), c.picked.parent_path().string());
        EXPECT_EQ(saved().firmware_filename(), c.picked.filename().string()) << "saved before it returns";
        EXPECT_EQ(e.kit_check().problem, c.problem);
        const auto sends = control.all();
        ASSERT_EQ(sends.size(), 1u);
        const auto& data = sends[0].get<nlohmann::json>("data");
        if (std::string(c.expected) == "start") {
            EXPECT_EQ(data, (nlohmann::json{{"server", "start"}, {"port", c.port}, {"directory", kits.string()}}));
            EXPECT_EQ(heard_.cleared, cleared + 1) << "a start empties the log box";
            EXPECT_TRUE(eventually([&] { return heard_.has_line("Kit " + c.picked.filename().string() + ": 3 bytes"); }, 10s));
        } else {
            EXPECT_EQ(data, (nlohmann::json{{"server", "stop"}}));
        }
        if (c.problem == qv::KitProblem::unsafe_name) {
            EXPECT_TRUE(heard_.has_line("control character"));
        }
        e.unsubscribe(heard_);
        e.shutdown();
        engine_.reset();
        fs::remove(file());
    }
}

TEST_F(EngineTest, StartAsksTheServerOnlyWhenTheStoredFolderExists) {
    const auto kits = root_ / "kits";
    fs::create_directories(kits);
    std::ofstream(kits / "update.kit") << "kit";
    std::ofstream(kits / "notes.txt") << "x";
    struct Case {
        const char* name;
        std::string folder, file;
        std::vector<std::string> requests;
    };
    const std::vector<Case> cases{
        {"stored kit", kits.string(), "update.kit", {"start"}},
        {"folder gone", (root_ / "gone").string(), "update.kit", {}},
        {"kit file gone", kits.string(), "old.kit", {"stop"}},
        {"not a kit", kits.string(), "notes.txt", {"stop"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        save_units({}, [&](qv::Preferences& p) {
            p.set_firmware_path(c.folder);
            p.set_firmware_filename(c.file);
        });
        auto& e = make(options());
        Sends control(e.bus(), qv::sig::server_control);
        e.start();
        std::vector<std::string> requests;
        for (const auto& p : control.all()) requests.push_back(p.get<nlohmann::json>("data").at("server"));
        EXPECT_EQ(requests, c.requests);
        e.unsubscribe(heard_);
        e.shutdown();
        engine_.reset();
    }
}

TEST_F(EngineTest, ResultsAreExportedWithEachUnitsLastChange) {
    save_units({"10.0.0.1", "10.0.0.2"});
    auto& e = start(options());
    transfer("10.0.0.2", "12%");
    const auto out = root_ / u8"Prüfung Ω" / "results.csv";
    fs::create_directories(out.parent_path());
    e.export_results(out);
    std::ifstream in(out);
    const std::string text((std::istreambuf_iterator<char>(in)), {});
    EXPECT_NE(text.find("10.0.0.2,,,,12%,"), std::string::npos) << text;
    EXPECT_TRUE(heard_.has_line("Results of 2 units exported to " + out.string()));
    EXPECT_THROW(e.export_results(root_ / "no-such-folder" / "x.csv"), std::exception);
}

// ---- a whole rollout against simulated panels, no display ----

class EngineRollout : public EngineTest {
protected:
    panel_sim::Panel& add_panel(int last_octet, std::function<void(panel_sim::PanelConfig&)> tweak = {}) {
        panel_sim::PanelConfig c;
        c.address = "127.0.6." + std::to_string(last_octet);
        c.port = port_;
        c.password = "dud";
        c.hostname = "PANEL-" + std::to_string(last_octet);
        c.hash_downloads = true;
        if (tweak) tweak(c);
        auto& p = sim_.add(c);
        port_ = p.port();
        return p;
    }
    qv::EngineOptions rollout_options(int workers) {
        auto o = options();
        o.ssh_workers = workers;
        o.ssh_limits.port = port_;
        o.ssh_limits.connect = 3000ms;
        adapters_->adapters = {loopback_adapter()};
        return o;
    }
    // Every run has ended: no job waits or runs, and no retry waits for its pause.
    void wait_jobs_done(qv::Engine& e) {
        ASSERT_TRUE(eventually([&] { return e.idle(); }, 60s)) << e.jobs_pending() << " jobs pending";
    }
    std::uint16_t port_ = 0;
};

TEST_F(EngineRollout, QueryUpdateAFailureRetryAndCancel) {
    auto& a = add_panel(1);
    auto& b = add_panel(2);
    auto& c = add_panel(3, [](auto& cfg) { cfg.password = "other"; });
    add_panel(4, [](auto& cfg) { cfg.faults = {panel_sim::Fault::hang}; });
    add_panel(5, [](auto& cfg) { cfg.faults = {panel_sim::Fault::hang}; });

    // A kit of random bytes, named as a panel's URL must encode it.
    const auto kits = root_ / "kits";
    fs::create_directories(kits);
    const std::string kit = qv::test::random_kit_bytes(256 * 1024, 7);
    qv::test::write_file(kits / "TP-100 kit #2.kit", kit);

    save_units({"127.0.6.1", "127.0.6.2", "127.0.6.3", "127.0.6.4", "127.0.6.5"});
    auto o = rollout_options(2);
    o.ssh_limits.update_silence = 5000ms;
    auto& e = start(o);
    e.preferences().set_qrvl_password("dud");
    const auto u = e.units();
    ASSERT_TRUE(eventually([&] { return e.pc_address() == "127.0.0.1"; }, 10s));
    e.choose_kit(kits / "TP-100 kit #2.kit");
    ASSERT_TRUE(eventually([&] { return e.server_state().running && !e.server_state().port.empty(); }, 10s));

    // Query: three answer, one refuses the password.
    EXPECT_EQ(e.query({u[0], u[1], u[2]}), 3u);
    wait_jobs_done(e);
    EXPECT_EQ(u[0]->firmware(), "v2.4.15");
    EXPECT_EQ(u[1]->hostname(), "PANEL-2");
    EXPECT_EQ(u[2]->status().rfind("Authentication failed", 0), 0u) << u[2]->status();
    EXPECT_EQ(e.failed_units(), (UnitList{u[2]}));

    // Update: two take the kit whole from the engine's own file server.
    const auto check = e.update({u[0], u[1], u[2]});
    EXPECT_EQ(check.ready.size(), 3u) << qv::preflight_message(check, 3);
    wait_jobs_done(e);
    EXPECT_EQ(statuses({u[0], u[1]}), (std::vector<std::string>{"Success", "Success"}));
    for (auto* p : {&a, &b}) {
        ASSERT_EQ(p->downloads().size(), 1u);
        EXPECT_EQ(p->downloads()[0].sha256, sha256_of(kit));
    }
    EXPECT_EQ(e.tracker().state(u[2]), qv::UnitJobState::failed);
    EXPECT_EQ(qv::job_name(*e.tracker().failed_job(u[2])), "update_firmware");
    EXPECT_GT(heard_.changes_of(u[0]), 4) << "the face heard every step";

    // The panel's password is put right; a retry updates it.
    c.set_password("dud");
    const auto retried = e.retry_failed();
    EXPECT_EQ(retried.ready, (UnitList{u[2]}));
    wait_jobs_done(e);
    EXPECT_EQ(u[2]->status(), "Success");
    ASSERT_EQ(c.downloads().size(), 1u);
    EXPECT_EQ(c.downloads()[0].sha256, sha256_of(kit));
    EXPECT_TRUE(e.failed_units().empty());

    // Two panels that hang hold both workers; what waits behind them can be
    // cancelled, and what is not cancelled runs once they are given up.
    e.update({u[3], u[4]});
    ASSERT_TRUE(eventually([&] { return e.tracker().counts(u).running == 2; }, 10s));
    e.query({u[1], u[2]});
    e.reboot({u[1]});
    EXPECT_EQ(e.cancel({u[1]}), (UnitList{u[1]}));
    EXPECT_EQ(u[1]->status(), "Cancelled");
    wait_jobs_done(e);
    EXPECT_EQ(u[2]->status(), "Success") << "the job not cancelled ran";
    // The hanging console never said "100%", but the file server saw the whole kit go.
    EXPECT_EQ(u[3]->status(), "Success");
    EXPECT_EQ(e.tracker().state(u[1]), qv::UnitJobState::cancelled);
    EXPECT_EQ(b.sessions_accepted(), 2) << "the cancelled jobs never reached the panel";

    // The end joins every thread and saves the run's last state.
    e.shutdown();
    EXPECT_EQ(saved().main_list()[2]->status(), "Success");
}

}  // namespace

// The kit is deleted while an update runs: the file server's 404 for it ends the job
// at once with that answer; the face is told the kit is missing (and back, once it
// is); the check before the next update names the file and leaves nothing to queue
// anyway.
TEST_F(EngineRollout, AKitGoneFromDiskEndsTheUpdateAndIsSaid) {
    // The console echoes slowly: the kit is removed between the command and the
    // panel's request.
    auto& panel = add_panel(7, [](auto& cfg) {
        cfg.prompt = "PANEL-7> ";
        cfg.echo_blocks = 3;
        cfg.block_gap = 300ms;
    });
    const auto kits = root_ / "kits";
    fs::create_directories(kits);
    const fs::path kit_file = kits / "TP-100 kit.kit";
    qv::test::write_file(kit_file, qv::test::random_kit_bytes(64 * 1024, 8));
    save_units({"127.0.6.7"});
    auto o = rollout_options(1);
    o.ssh_limits.update_silence = 60000ms;
    auto& e = start(o);
    e.preferences().set_qrvl_password("dud");
    const auto u = e.units();
    ASSERT_TRUE(eventually([&] { return e.pc_address() == "127.0.0.1"; }, 10s));
    e.choose_kit(kit_file);
    ASSERT_TRUE(eventually([&] { return e.server_state().running && !e.server_state().port.empty(); }, 10s));

    const auto started = std::chrono::steady_clock::now();
    ASSERT_EQ(e.update(u).ready.size(), 1u);
    ASSERT_TRUE(eventually([&] { return !panel.commands().empty(); }, 10s));
    fs::remove(kit_file);
    wait_jobs_done(e);
    EXPECT_LT(std::chrono::steady_clock::now() - started, 15s) << "not the silence limit";
    EXPECT_EQ(u[0]->status(),
              "Unable to update firmware: the file server answered 404 (File not found) for /TP-100%20kit.kit");
    const qv::TextMap missing{{"kit", "missing"}, {"file", qv::utf8_of(kit_file)}};
    {
        std::lock_guard lock(heard_.mutex);
        EXPECT_NE(std::find(heard_.reports.begin(), heard_.reports.end(), missing), heard_.reports.end());
    }

    const auto check = e.update(u);
    EXPECT_TRUE(check.ready.empty());
    ASSERT_FALSE(check.groups.empty());
    EXPECT_EQ(check.groups[0].kind, qv::PreflightProblem::kit_missing);
    EXPECT_NE(check.groups[0].text.find(qv::utf8_of(kit_file)), std::string::npos) << check.groups[0].text;
    EXPECT_FALSE(check.can_queue_anyway());
    EXPECT_EQ(e.queue_updates(check.held), 0u);
    EXPECT_EQ(e.ssh_queue().size(), 0u);

    qv::test::write_file(kit_file, "back again");
    e.refresh_host();
    std::lock_guard lock(heard_.mutex);
    EXPECT_EQ(heard_.reports.back(), (qv::TextMap{{"kit", "present"}, {"file", qv::utf8_of(kit_file)}}));
}
