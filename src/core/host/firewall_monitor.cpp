/*
 * Runs an outside program to list the firewall rules of one application name, boils its text down
 * to one flag per network profile and sends the flags on the signal bus. run() makes a first check
 * and then serves the queue, and both ways lead through check_firewall(). stop() reaches the
 * thread by three routes before it joins: the atomic stopping_, the closed queue and the cancelled
 * runner.
 */
#include "core/host/firewall_monitor.h"

#include <exception>

namespace qv {

namespace {
constexpr const char* thread_name = "FirewallMonitor";

bool holds(std::string_view piece, std::string_view word) { return piece.find(word) != std::string_view::npos; }

// Rule pieces: the text before the first "Rule Name:" and after each one.
std::vector<std::string_view> rule_pieces(std::string_view output) {
    constexpr std::string_view marker = "Rule Name:";
    std::vector<std::string_view> pieces;
    std::size_t from = 0;
    // "x Rule Name:A Rule Name:B" gives "x ", "A " and "B". The pieces are views into output, so
    // they are valid only as long as its text is.
    for (std::size_t at; (at = output.find(marker, from)) != std::string_view::npos; from = at + marker.size())
        pieces.push_back(output.substr(from, at - from));
    pieces.push_back(output.substr(from));
    return pieces;
}

// The order of the pieces matters: Allow, Block, Allow ends as false, because the pass returns at
// Block. A piece that holds both words counts as Allow.
void profile_pass(const std::vector<std::string_view>& pieces, std::string_view profile, bool& flag) {
    for (std::string_view piece : pieces) {
        if (!holds(piece, "TCP") || !holds(piece, profile)) continue;
        if (holds(piece, "Allow")) {
            flag = true;
        } else if (holds(piece, "Block")) {
            flag = false;
            return;
        }
    }
}
}  // namespace

std::string default_firewall_program() { return system_program_path("netsh"); }

FlagMap parse_firewall_rules(std::string_view output) {
    FlagMap flags{{"domain", false}, {"private", false}, {"public", false}};
    const auto pieces = rule_pieces(output);
    profile_pass(pieces, "Domain", flags["domain"]);
    profile_pass(pieces, "Public", flags["public"]);
    profile_pass(pieces, "Private", flags["private"]);
    return flags;
}

std::vector<std::string> FirewallMonitor::firewall_arguments(const std::string& application_name) {
    return {"advfirewall", "firewall", "show", "rule", "name=\"" + application_name + "\""};
}

FirewallMonitor::FirewallMonitor(JobQueue& queue, SignalBus& bus, std::string name, std::string program)
    : my_queue(queue), bus_(bus), application_name(std::move(name)), program_(std::move(program)) {}

FirewallMonitor::~FirewallMonitor() { stop(); }

void FirewallMonitor::start() {
    if (thread_.joinable()) return;
    thread_ = std::thread([this] { run(); });
}

void FirewallMonitor::stop() {
    // Set first, so that a check which has not yet begun returns at its first test instead of
    // starting the program.
    stopping_ = true;
    my_queue.close();
    runner_.cancel();
    if (thread_.joinable()) thread_.join();
}

void FirewallMonitor::run() {
    // Sets finished_ on each way out of run(), including the early return after a failed first
    // check.
    struct Finish {
        std::atomic<bool>& finished;
        ~Finish() { finished = true; }
    } finish{finished_};
    if (!run_thread_step([this] { check_firewall(); }, thread_name)) return;
    run_consumer(my_queue, {{"check_firewall", [this](const Job& job) { check_firewall(job); }}}, thread_name);
}

void FirewallMonitor::check_firewall(const Job&) {
    if (stopping_) return;
    // Neither the exit status nor standard error is looked at: netsh answers "no
    // rule" with an error status, and its output is parsed all the same.
    ProcessResult result = runner_.run(program_, firewall_arguments(application_name));
    if (result.cancelled) return;  // ended by stop(): not an answer of netsh
    flags_ = parse_firewall_rules(result.standard_output);
    bus_.send(sig::firewall_update, {{"data", flags_}, {"sender", static_cast<const void*>(this)}});
}

}  // namespace qv
