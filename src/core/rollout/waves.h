// The rules of a run's waves, retries and verification (the plan itself is
// RolloutPlan, core/model/rollout_plan.h): the waves' sizes, whether a wave lets the
// run go on, the pause before a retry, the version a kit names, and the verdict on
// the firmware a panel reports after an update.
//
// Threading: pure functions; any thread.
#pragma once

#include "core/model/job_outcome.h"
#include "core/model/rollout_plan.h"

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <vector>

namespace qv {


// The number of units in each wave of a run of `units`, in order.
std::vector<std::size_t> wave_sizes(const RolloutPlan& plan, std::size_t units);

// Whether a wave of `units` with `failed` among them lets the run go on.
bool wave_passes(const RolloutPlan& plan, std::size_t failed, std::size_t units);

// "Stopped after wave 2: 4 of 20 failed, limit 10 %"
std::string wave_stop_text(std::size_t wave, std::size_t failed, std::size_t units, unsigned limit_percent);

// The pause before try number `retry` (1 for the first retry).
std::chrono::milliseconds retry_pause(const RolloutPlan& plan, unsigned retry);

// The version a kit installs when its file name holds exactly one version of three
// numbers ("TP-100 kit v2.5.0.kit" -> "v2.5.0"); none otherwise.
std::optional<std::string> expected_version(const std::string& kit_file_name);

// The versions "v2.5.0" and "2.5.0" are the same version.
bool same_version(const std::string& a, const std::string& b);

// How a verification ends, from the firmware before the update, the firmware the
// panel reports now, and the version the kit names (if any): with an expected
// version, the panel must run it; otherwise any change counts.
JobOutcome verification_outcome(const std::string& before, const std::string& after,
                                const std::optional<std::string>& expected);

// A firmware field that names no version ("" before any query, "Not Found").
bool version_known(const std::string& firmware);

}  // namespace qv
