/*
 * Reads single values out of the parsed start form. form_text is the base: it merges missing and
 * blank fields into one empty result, and form_fraction adds the range check on top of it.
 * Refusals go through train_error, so they share one reply shape.
 */
#include "handlers/train/train_form.hpp"

#include "gf/base/white_space.hpp"
#include "handlers/curator/api_error.hpp"

#include <charconv>
#include <cmath>

namespace gf::handlers::training {

namespace {

// Decimal or exponent form with an optional sign; the words inf, infinity
// and nan parse too (and are refused by the range check).
std::optional<double> parse_f64(std::string_view text) {
    // from_chars accepts a minus but no plus, so the plus is removed by hand. A second sign is
    // refused first, as "+-1" would otherwise parse as -1.
    if (text.starts_with('+')) {
        text.remove_prefix(1);
        if (text.starts_with('-') || text.starts_with('+')) return std::nullopt;
    }
    if (text.empty()) return std::nullopt;
    double value = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    // The whole text must be used up: "0.5x" parses as 0.5 but stops before the x.
    if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
}

}  // namespace

std::optional<std::string> form_text(const FormMap& form, std::string_view key) {
    auto it = form.find(std::string(key));
    if (it == form.end()) return std::nullopt;
    auto trimmed = base::trim_white_space(it->second);
    if (trimmed.empty()) return std::nullopt;
    return std::string(trimmed);
}

std::vector<std::string> form_list(const FormMap& form, std::string_view key) {
    std::vector<std::string> out;
    auto it = form.find(std::string(key));
    if (it == form.end()) return out;
    std::string_view rest = it->second;
    for (;;) {
        auto nl = rest.find('\n');
        // Without a further line feed nl is npos and substr takes all that is left, so the last
        // line needs no terminator. "a\n\n b" gives "a" and "b".
        auto piece = base::trim_white_space(rest.substr(0, nl));
        if (!piece.empty()) out.emplace_back(piece);
        if (nl == std::string_view::npos) break;
        rest.remove_prefix(nl + 1);
    }
    return out;
}

std::expected<std::optional<std::string>, http::Response> form_fraction(const FormMap& form, std::string_view key) {
    auto text = form_text(form, key);
    if (!text) return std::optional<std::string>{};
    auto value = parse_f64(*text);
    // The number is used only for the check; returning the text avoids any rounding on the way to
    // the script.
    if (value && std::isfinite(*value) && *value >= 0.0 && *value <= 1.0) return text;
    std::string message = "`";
    message += key;
    message += "` must be a number between 0 and 1 (got `";
    message += *text;
    message += "`)";
    return std::unexpected(train_error(std::move(message), "BAD_PARAM"));
}

http::Response train_error(std::string message, std::string code) {
    return bad_request(std::move(message), std::move(code));
}

}  // namespace gf::handlers::training
