#pragma once
// The threshold and weight fields shared by the start and re-score forms.
#include "curator/pipeline/keep_reject.hpp"
#include "handlers/curator/form.hpp"

namespace gf::handlers {

// Each of the twelve numbers read with form_f32, keeping the value already in
// `d` when the field is absent or unreadable; the two switches are left alone.
void read_decision_numbers(const FormMap& form, curator::DecisionSettings& d);

// The re-score's settings: numbers and allow_nsfw fall back to the run's
// current values, keep_unscored to false.
curator::DecisionSettings read_rescore_settings(const FormMap& form, const curator::DecisionSettings& current);

}  // namespace gf::handlers
