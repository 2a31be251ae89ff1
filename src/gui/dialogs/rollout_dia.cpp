#include "gui/dialogs/rollout_dia.h"

#include <wx/button.h>
#include <wx/checkbox.h>
#include <wx/panel.h>
#include <wx/sizer.h>
#include <wx/stattext.h>
#include <wx/textctrl.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <variant>

namespace {

// What a number field takes: its name in a reason, its least and largest value,
// and what empty text stands for (none: a number is needed).
struct NumberRule {
    const char* label;
    unsigned long long least, most;
    std::optional<unsigned long long> when_empty;
};

std::string range_of(const NumberRule& rule) {
    return "a whole number from " + std::to_string(rule.least) + " to " + std::to_string(rule.most);
}

// Digits only, blanks around them allowed: a sign or a fraction is no count of units
// or of minutes.
std::variant<unsigned long long, std::string> read_number(const wxTextCtrl* field, const NumberRule& rule) {
    const std::string text = field->GetValue().utf8_string();
    const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v'; };
    std::size_t b = 0, e = text.size();
    while (b < e && blank(text[b])) ++b;
    while (e > b && blank(text[e - 1])) --e;
    if (b == e) {
        if (rule.when_empty) return *rule.when_empty;
        return std::string(rule.label) + ": " + range_of(rule) + " is needed.";
    }
    unsigned long long value = 0;
    const char* first = text.data() + b;
    const char* last = text.data() + e;
    const auto [end, ec] = std::from_chars(first, last, value);
    const bool digits_only = *first >= '0' && *first <= '9' && ec == std::errc() && end == last;
    if (!digits_only || value < rule.least || value > rule.most)
        return std::string(rule.label) + ": \"" + text + "\" is not " + range_of(rule) + ".";
    return value;
}

wxString number_text(unsigned long long n) { return wxString::Format("%llu", n); }

}  // namespace

RolloutPlanConfig::RolloutPlanConfig(wxWindow* parent, const qv::RolloutPlan& plan,
                                     std::function<void(const qv::RolloutPlan&)> save_plan)
    : RolloutPlanMenu(parent), plan_(plan), save_plan_(std::move(save_plan)) {
    // 0 stands for "all": the field is left empty, as its note says.
    first_wave_txt->SetValue(plan_.first_wave ? number_text(plan_.first_wave) : wxString());
    wave_size_txt->SetValue(plan_.wave_size ? number_text(plan_.wave_size) : wxString());
    failed_limit_chk->SetValue(plan_.max_failed_percent.has_value());
    // Without a limit the field offers one, for when the box is checked.
    max_failed_txt->SetValue(number_text(plan_.max_failed_percent.value_or(10)));
    retries_txt->SetValue(number_text(plan_.retries));
    verify_chk->SetValue(plan_.verify);
    const auto minutes = std::chrono::duration_cast<std::chrono::minutes>(plan_.verify_limit).count();
    verify_limit_txt->SetValue(number_text(static_cast<unsigned long long>(std::max<long long>(minutes, 1))));
    enable_fields();
    first_wave_txt->SetFocus();
}

void RolloutPlanConfig::enable_fields() {
    max_failed_txt->Enable(failed_limit_chk->GetValue());
    verify_limit_txt->Enable(verify_chk->GetValue());
}

void RolloutPlanConfig::on_failed_limit(wxCommandEvent&) { enable_fields(); }
void RolloutPlanConfig::on_verify(wxCommandEvent&) { enable_fields(); }

RolloutPlanConfig::Reading RolloutPlanConfig::read_fields() const {
    Reading out;
    qv::RolloutPlan plan = plan_;
    // Each field in the order shown: the first one at fault is named.
    auto take = [&](wxTextCtrl* field, const NumberRule& rule, auto&& store) {
        if (out.field) return;
        const auto read = read_number(field, rule);
        if (const auto* reason = std::get_if<std::string>(&read)) {
            out.reason = *reason;
            out.field = field;
            return;
        }
        store(std::get<unsigned long long>(read));
    };
    take(first_wave_txt, {"First wave", 0, most_units, 0}, [&](auto n) { plan.first_wave = n; });
    take(wave_size_txt, {"Later waves", 0, most_units, 0}, [&](auto n) { plan.wave_size = n; });
    plan.max_failed_percent.reset();
    if (failed_limit_chk->GetValue())
        take(max_failed_txt, {"Failed share", 0, 100, std::nullopt},
             [&](auto n) { plan.max_failed_percent = static_cast<unsigned>(n); });
    take(retries_txt, {"Retries", 0, most_retries, std::nullopt}, [&](auto n) { plan.retries = static_cast<unsigned>(n); });
    plan.verify = verify_chk->GetValue();
    const NumberRule limit{"Time limit", 1, most_verify_minutes, std::nullopt};
    if (plan.verify) {
        take(verify_limit_txt, limit, [&](auto n) { plan.verify_limit = std::chrono::minutes(n); });
    } else if (const auto read = read_number(verify_limit_txt, limit);
               const auto* minutes = std::get_if<unsigned long long>(&read)) {
        // Kept for when verification is switched on again; a wrong one is not asked about.
        plan.verify_limit = std::chrono::minutes(*minutes);
    }
    if (!out.field) out.plan = plan;
    return out;
}

void RolloutPlanConfig::on_save(wxCommandEvent&) {
    const Reading reading = read_fields();
    if (!reading.plan) {
        // The dialog stays open with the reason under the fields and the field at
        // fault focused; nothing is taken.
        reason_lbl->SetLabel(wxString::FromUTF8(reading.reason));
        reason_lbl->Wrap(rollout_panel->GetClientSize().GetWidth() - 20);
        rollout_panel->Layout();
        GetSizer()->Fit(this);
        reading.field->SetFocus();
        reading.field->SelectAll();
        return;
    }
    save_plan_(*reading.plan);
    EndModal(wxID_OK);
}

void RolloutPlanConfig::on_cancel(wxCommandEvent&) { EndModal(wxID_CANCEL); }
