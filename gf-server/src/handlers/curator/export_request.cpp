/*
 * Builds an ExportRequest from decoded form fields, giving a default to what is absent or
 * unreadable and forcing numbers into range, so reading a form never fails. Text is kept as sent,
 * untrimmed. The score threshold has its own parser, which also takes no blanks around the number,
 * and a text it cannot read leaves the request without a threshold.
 */
#include "handlers/curator/export_request.hpp"

#include "handlers/curator/dedup_setting.hpp"

#include <algorithm>
#include <charconv>
#include <cstdlib>

namespace gf::handlers {

namespace {

std::optional<std::string> text_field(const FormMap& form, std::string_view key) {
    const std::string* v = form_text(form, key);
    return v ? std::optional<std::string>(*v) : std::nullopt;
}

}  // namespace

std::optional<float> parse_score_threshold(std::string_view s) {
    if (!s.empty() && s.front() == '+') {
        s.remove_prefix(1);
        if (!s.empty() && (s.front() == '+' || s.front() == '-')) return std::nullopt;
    }
    if (s.empty()) return std::nullopt;
    float v = 0;
    auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), v, std::chars_format::general);
    // Tested before the range error, because from_chars also moves ptr past a number that is out
    // of range: "1e99" goes on to become infinity, "1e99x" is refused here.
    if (ptr != s.data() + s.size()) return std::nullopt;
    if (ec == std::errc::result_out_of_range) {
        // The syntax is sound, only the magnitude is not: take the nearest
        // float (an infinity, or zero) as a decimal reader does.
        std::string copy(s);
        return std::strtof(copy.c_str(), nullptr);
    }
    if (ec != std::errc()) return std::nullopt;
    return v;
}

ExportRequest read_export_request(const FormMap& form) {
    ExportRequest r;
    r.job = text_field(form, "job");
    r.name = text_field(form, "name");
    if (auto v = text_field(form, "layout")) r.layout = *v;
    if (auto v = text_field(form, "captions")) r.captions = *v;
    if (auto v = text_field(form, "trigger")) r.trigger = *v;
    r.repeats = std::max<std::uint64_t>(form_usize(form, "repeats", 10), 1);
    r.concept_text = text_field(form, "concept");
    // Capped while still 64 bits wide: 4294967297 gives 16, where narrowing first would give 1.
    r.dedup_bits = static_cast<std::uint32_t>(std::min<std::uint64_t>(form_usize(form, "dedup_bits", dedup_hamming_bits()), 16));
    if (const std::string* v = form_text(form, "min_score")) r.min_score = parse_score_threshold(*v);
    r.val_frac = std::clamp(form_f32(form, "val_frac", 0.0f), 0.0f, 0.9f);
    // Absent means true, but a value form_bool does not accept, such as "yes", means false.
    r.full_res = form_text(form, "full_res") ? form_bool(form, "full_res") : true;
    r.overwrite = form_bool(form, "overwrite");
    return r;
}

}  // namespace gf::handlers
