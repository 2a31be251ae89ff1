#include "core/rollout/preflight.h"

#include <boost/asio/ip/address_v4.hpp>
#include <boost/asio/ip/network_v4.hpp>

#include <algorithm>
#include <map>

namespace qv {

namespace {

using boost::asio::ip::address_v4;
using boost::asio::ip::network_v4;

// Empty text and host names give nullopt as well as malformed addresses, so callers treat them all
// as "not an address".
std::optional<address_v4> ipv4_of(const std::string& text) {
    boost::system::error_code ec;
    const address_v4 a = boost::asio::ip::make_address_v4(text, ec);
    if (ec) return std::nullopt;
    return a;
}

// The network of the chosen PC address, by the mask its adapter reports for it.
std::optional<network_v4> pc_network(const PreflightInput& in) {
    const auto pc = ipv4_of(in.pc_address);
    if (!pc) return std::nullopt;
    for (const auto& adapter : in.adapters) {
        // The two lists run in parallel: entry i of one is the mask for entry i of the other. An
        // address without a partner is not considered.
        for (std::size_t i = 0; i < adapter.ip_addresses.size() && i < adapter.subnet_addresses.size(); ++i) {
            if (adapter.ip_addresses[i] != in.pc_address) continue;
            const std::string& mask = adapter.subnet_addresses[i];
            boost::system::error_code ec;
            if (!mask.empty() && mask.find('.') == std::string::npos) {
                const network_v4 net = boost::asio::ip::make_network_v4(in.pc_address + "/" + mask, ec);
                if (!ec) return net;
            } else if (const auto m = ipv4_of(mask)) {
                try {
                    return network_v4(*pc, *m);
                } catch (const std::exception&) {
                    // Not a mask (its bits are not contiguous): nothing to check by.
                }
            }
            // The address was found but its mask is empty or unusable. The search ends here
            // instead of trying another adapter.
            return std::nullopt;
        }
    }
    return std::nullopt;
}

}  // namespace

PreflightResult preflight_check(const UnitList& units, const PreflightInput& in) {
    PreflightResult out;
    std::vector<PreflightGroup> groups;
    auto every = [&](PreflightProblem kind, std::string text) {
        groups.push_back({kind, std::move(text), units, true});
    };
    if (!in.kit_missing.empty()) {
        every(PreflightProblem::kit_missing, "The firmware kit " + in.kit_missing +
                                                 " is missing: it was moved or deleted. Pick the kit again.");
        groups.back().blocking = true;
    } else if (!in.kit_chosen)
        every(PreflightProblem::no_kit, "No firmware kit is chosen: pick a file whose name ends in \"kit\".");
    else if (!in.kit_served)
        every(PreflightProblem::not_served, "The kit is not being served: the file server is not running.");
    if (in.pc_address.empty())
        every(PreflightProblem::no_pc_address, "No computer IP is chosen for the panels to use.");
    if (in.firewall && !in.firewall->empty() &&
        std::none_of(in.firewall->begin(), in.firewall->end(), [](const auto& f) { return f.second; }))
        every(PreflightProblem::firewall_blocks,
              "The firewall allows the server on none of its profiles (Domain, Private, Public): the panels may "
              "not reach it.");

    PreflightGroup no_address{PreflightProblem::no_unit_address, "These units have no IP address.", {}, false};
    std::optional<PreflightGroup> elsewhere;
    const auto net = pc_network(in);
    if (net)
        elsewhere = PreflightGroup{PreflightProblem::other_subnet,
                                   "These units are not on the subnet of the computer IP " + in.pc_address + " (" +
                                       net->canonical().to_string() + "), so they may not reach it.",
                                   {},
                                   false};
    std::map<const QuorvelUnit*, bool> has_problem;
    for (const auto& unit : units) {
        const std::string ip = unit->ip_address();
        bool problem = false;
        if (ip.empty()) {
            no_address.units.push_back(unit);
            problem = true;
        } else if (net) {
            // A name rather than an address is looked up when the job runs; only
            // addresses can be checked here.
            if (const auto a = ipv4_of(ip); a && network_v4(*a, net->prefix_length()).canonical() != net->canonical()) {
                elsewhere->units.push_back(unit);
                problem = true;
            }
        }
        has_problem[unit.get()] = problem;
    }
    if (!no_address.units.empty()) groups.push_back(std::move(no_address));
    if (elsewhere && !elsewhere->units.empty()) groups.push_back(std::move(*elsewhere));

    const bool everyone = std::any_of(groups.begin(), groups.end(), [](const auto& g) { return g.every_unit; });
    for (const auto& unit : units) (everyone || has_problem[unit.get()] ? out.held : out.ready).push_back(unit);
    out.groups = std::move(groups);
    return out;
}

std::string preflight_message(const PreflightResult& result, std::size_t units_asked, std::size_t listed) {
    std::string text = std::to_string(result.held.size()) + " of " + std::to_string(units_asked) +
                       (units_asked == 1 ? " unit" : " units") + " to update " +
                       (result.held.size() == 1 ? "has" : "have") + " a problem";
    text += result.ready.empty() ? ".\n" : "; the others were queued.\n";
    for (const auto& g : result.groups) {
        text += "\n\u2022 " + g.text;
        if (g.every_unit) {
            text += " (all " + std::to_string(g.units.size()) + ")\n";
            continue;
        }
        if (g.kind == PreflightProblem::no_unit_address) {  // nothing to name them by
            text += " (" + std::to_string(g.units.size()) + ")\n";
            continue;
        }
        text += " (" + std::to_string(g.units.size()) + "): ";
        for (std::size_t i = 0; i < g.units.size() && i < listed; ++i)
            text += (i ? ", " : "") + g.units[i]->ip_address();
        if (g.units.size() > listed) text += " and " + std::to_string(g.units.size() - listed) + " more";
        text += "\n";
    }
    if (!result.can_queue_anyway()) {
        text += std::string("\nNothing was queued for ") + (result.held.size() == 1 ? "it" : "them") + ".";
        return text;
    }
    text += "\nQueue " + std::string(result.held.size() == 1 ? "it" : "them") + " anyway, or leave " +
            (result.held.size() == 1 ? "it" : "them") + " out?";
    return text;
}

bool PreflightResult::can_queue_anyway() const {
    return std::none_of(groups.begin(), groups.end(), [](const PreflightGroup& g) { return g.blocking; });
}

}  // namespace qv
