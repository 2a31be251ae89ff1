// The "Rollout" dialog ("Tools" > "Rollout…"): how "Update Firmware" goes. A first
// wave of some units, later waves of others, the share failed in a wave past which
// the rollout stops, how often a job that failed for a cause that can pass is tried
// again, and whether an update is verified by reading the panel's firmware again,
// within what time. The defaults keep one wave and no limit.
//
// It edits a copy of the plan; "Save" checks every field first and, when one is
// wrong, says why under the fields and keeps the dialog open with that field
// focused. A plan that passes is handed to the controller, which keeps it with the
// preferences and saves them. A run under way keeps the plan it started with.
//
// Threading: GUI thread only.
#pragma once

#include "gui/dialogs/quorvel_updater_gui_dialogs.h"

#include "core/model/rollout_plan.h"

#include <functional>
#include <optional>
#include <string>

class RolloutPlanConfig : public RolloutPlanMenu {
public:
    // The largest numbers the preferences file keeps (a larger one would make the
    // file unreadable at the next start).
    static constexpr unsigned long long most_units = 1ull << 30;
    static constexpr unsigned long long most_retries = 100;
    static constexpr unsigned long long most_verify_minutes = 24 * 60;

    // `save_plan` takes the plan on "Save" and saves the preferences; called on
    // the GUI thread before the dialog ends.
    RolloutPlanConfig(wxWindow* parent, const qv::RolloutPlan& plan,
                      std::function<void(const qv::RolloutPlan&)> save_plan);

    // The check box of the limit enables its field, and so does the verification's.
    void on_failed_limit(wxCommandEvent& event) override;
    void on_verify(wxCommandEvent& event) override;
    void on_save(wxCommandEvent& event) override;
    void on_cancel(wxCommandEvent& event) override;

    // What the fields say: the plan (with the pauses of the plan given), or the
    // reason they say none and the field at fault.
    struct Reading {
        std::optional<qv::RolloutPlan> plan;
        std::string reason;
        wxTextCtrl* field = nullptr;
    };
    Reading read_fields() const;

private:
    void enable_fields();

    qv::RolloutPlan plan_;
    std::function<void(const qv::RolloutPlan&)> save_plan_;
};
