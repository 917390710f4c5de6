/*
 * Builds the settings of a curation run from the submitted form, starting from the defaults a
 * fresh CurateParams holds and limiting the page, item and dedup numbers.
 */
#include "handlers/curator/start_params.hpp"

#include "handlers/curator/dedup_setting.hpp"
#include "handlers/curator/rescore_form.hpp"

#include <algorithm>

namespace gf::handlers {

namespace {

// With a limit of 1000, 0 becomes 1 and 5000 becomes 1000. The limit itself must be at least 1, as
// std::clamp is undefined for crossed bounds.
std::uint64_t at_least_one(std::uint64_t v, std::uint64_t limit) { return std::clamp<std::uint64_t>(v, 1, limit); }

// Scoring is the point of a run, so only an explicit "off" turns it off.
bool classify_wanted(const FormMap& form) {
    const std::string* v = form_text(form, "classify");
    return !(v && (*v == "0" || *v == "off" || *v == "false"));
}

}  // namespace

curator::CurateParams read_curate_params(const FormMap& form) {
    curator::CurateParams p;
    p.max_pages = at_least_one(form_usize(form, "max_pages", p.max_pages), max_pages_limit);
    p.max_items = at_least_one(form_usize(form, "max_items", p.max_items), max_items_limit);

    curator::DecisionSettings& d = p.decision;
    read_decision_numbers(form, d);
    d.allow_nsfw = form_bool(form, "allow_nsfw");
    d.keep_unscored = form_bool(form, "keep_unscored");

    // Capped as 64 bits before the narrowing cast, so a huge number becomes 16 instead of
    // wrapping.
    std::uint64_t bits = form_usize(form, "dedup_bits", dedup_hamming_bits());
    p.dedup_bits = static_cast<std::uint32_t>(std::min<std::uint64_t>(bits, dedup_bits_limit));
    p.classify = classify_wanted(form);
    return p;
}

}  // namespace gf::handlers
