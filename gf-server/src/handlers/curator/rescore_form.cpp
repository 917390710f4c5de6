/*
 * Overlays form fields on decision settings. Each number passes its present value as the fallback,
 * so the struct must hold meaningful values before read_decision_numbers is called.
 */
#include "handlers/curator/rescore_form.hpp"

namespace gf::handlers {

void read_decision_numbers(const FormMap& form, curator::DecisionSettings& d) {
    d.vuzaviz_threshold = form_f32(form, "vuzaviz_threshold", d.vuzaviz_threshold);
    d.min_aesthetic = form_f32(form, "min_aesthetic", d.min_aesthetic);
    d.probe_weight = form_f32(form, "probe_weight", d.probe_weight);
    d.zeroshot_weight = form_f32(form, "zeroshot_weight", d.zeroshot_weight);
    d.region_min_coverage = form_f32(form, "region_min_coverage", d.region_min_coverage);
    d.region_weight = form_f32(form, "region_weight", d.region_weight);
    d.min_stone_material = form_f32(form, "min_stone_material", d.min_stone_material);
    d.clip_veto_semantic = form_f32(form, "clip_veto_semantic", d.clip_veto_semantic);
    d.clip_veto_heuristic = form_f32(form, "clip_veto_heuristic", d.clip_veto_heuristic);
    d.heur_veto_semantic = form_f32(form, "heur_veto_semantic", d.heur_veto_semantic);
    d.heur_veto_heuristic = form_f32(form, "heur_veto_heuristic", d.heur_veto_heuristic);
    d.review_band = form_f32(form, "review_band", d.review_band);
}

curator::DecisionSettings read_rescore_settings(const FormMap& form, const curator::DecisionSettings& current) {
    // Starting from a copy leaves `current` untouched. With a stored review_band of 0.1 and a form
    // holding only min_aesthetic, the result keeps 0.1 and changes just min_aesthetic.
    curator::DecisionSettings d = current;
    read_decision_numbers(form, d);
    // Absent keeps the run's choice; an unchecked box must be sent as a value.
    if (form_text(form, "allow_nsfw")) d.allow_nsfw = form_bool(form, "allow_nsfw");
    // Read without a presence check, unlike allow_nsfw: a form that omits it turns the setting off
    // even if the run had it on.
    d.keep_unscored = form_bool(form, "keep_unscored");
    return d;
}

}  // namespace gf::handlers
