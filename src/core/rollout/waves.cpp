#include "core/rollout/waves.h"

#include "core/ssh/panel_console.h"

#include <algorithm>

namespace qv {

std::vector<std::size_t> wave_sizes(const RolloutPlan& plan, std::size_t units) {
    std::vector<std::size_t> sizes;
    std::size_t left = units;
    std::size_t next = plan.first_wave ? plan.first_wave : left;
    while (left > 0) {
        const std::size_t n = std::min(next, left);
        sizes.push_back(n);
        left -= n;
        next = plan.wave_size ? plan.wave_size : left;
    }
    return sizes;
}

bool wave_passes(const RolloutPlan& plan, std::size_t failed, std::size_t units) {
    if (!plan.max_failed_percent || units == 0) return true;
    // failed / units <= limit / 100, in whole numbers.
    return failed * 100 <= static_cast<std::size_t>(*plan.max_failed_percent) * units;
}

std::string wave_stop_text(std::size_t wave, std::size_t failed, std::size_t units, unsigned limit_percent) {
    return "Stopped after wave " + std::to_string(wave) + ": " + std::to_string(failed) + " of " +
           std::to_string(units) + " failed, limit " + std::to_string(limit_percent) + " %";
}

std::chrono::milliseconds retry_pause(const RolloutPlan& plan, unsigned retry) {
    auto pause = plan.retry_pause;
    for (unsigned i = 1; i < retry && pause < std::chrono::hours(1); ++i) pause *= 2;
    return pause;
}

std::optional<std::string> expected_version(const std::string& kit_file_name) {
    const std::vector<std::string> found = firmware_versions(kit_file_name);
    if (found.size() != 1) return std::nullopt;
    return found.front();
}

namespace {

std::string without_v(const std::string& version) {
    return !version.empty() && (version[0] == 'v' || version[0] == 'V') ? version.substr(1) : version;
}

}  // namespace

bool same_version(const std::string& a, const std::string& b) { return without_v(a) == without_v(b); }

bool version_known(const std::string& firmware) { return !firmware.empty() && firmware != "Not Found"; }

JobOutcome verification_outcome(const std::string& before, const std::string& after,
                                const std::optional<std::string>& expected) {
    const std::string was = version_known(before) ? before : std::string("unknown");
    if (!version_known(after))
        return {JobEnd::failed, "The panel did not report its firmware after the update", FailureCause::other};
    if (expected) {
        if (same_version(after, *expected))
            return {JobEnd::succeeded, "Verified: " + was + " \u2192 " + after, FailureCause::none};
        if (version_known(before) && same_version(after, before))
            return {JobEnd::failed, "Firmware unchanged after the update (" + after + "), expected " + *expected,
                    FailureCause::other};
        return {JobEnd::failed, "Firmware " + after + " after the update, expected " + *expected, FailureCause::other};
    }
    if (!version_known(before))
        return {JobEnd::failed,
                "Firmware " + after + " after the update; the version before it is not known, so no change can be "
                "seen",
                FailureCause::other};
    if (same_version(after, before))
        return {JobEnd::failed, "Firmware unchanged after the update (" + after + ")", FailureCause::other};
    return {JobEnd::succeeded, "Verified: " + before + " \u2192 " + after, FailureCause::none};
}

}  // namespace qv
