/*
 * Splits a raw query string into decoded pairs and reads single values from them as text, booleans
 * or numbers. Parsing keeps repeated and unknown keys and reports no error; the readers share one
 * lookup, where a repeated key is refused. An absent key travels as an empty optional up to the
 * required readers, which turn it into the missing-field text. The number parsers check the syntax
 * themselves before std::from_chars converts.
 */
#include "http/query_fields.hpp"

#include "http/url_decode.hpp"

#include <charconv>
#include <cmath>
#include <limits>

namespace gf::http {

QueryFields QueryFields::parse(const std::optional<std::string>& raw) {
    QueryFields q;
    if (!raw) return q;
    std::string_view s = *raw;
    while (!s.empty()) {
        auto amp = s.find('&');
        std::string_view piece = s.substr(0, amp);
        // Without a further '&' the rest must become empty to end the loop: npos + 1 wraps to 0
        // and would start over.
        s = amp == std::string_view::npos ? std::string_view{} : s.substr(amp + 1);
        if (piece.empty()) continue;
        // Only the first '=' splits: `a=b=c` gives key `a` and value `b=c`, while a bare `flag` is
        // a key with an empty value.
        auto eq = piece.find('=');
        std::string_view key = piece.substr(0, eq);
        std::string_view value = eq == std::string_view::npos ? std::string_view{} : piece.substr(eq + 1);
        // Decoded only after the cuts, so an escaped '&' or '=' stays inside its key or value.
        q.pairs_.emplace_back(form_component_decode(key), form_component_decode(value));
    }
    return q;
}

// Null means the key is absent. The scan goes on past the first match to find a second one. The
// pointer leads into pairs_, so it holds only while this object lives unchanged.
std::expected<const std::string*, std::string> QueryFields::lookup(std::string_view key) const {
    const std::string* found = nullptr;
    for (const auto& [k, v] : pairs_) {
        if (k != key) continue;
        if (found) return std::unexpected("duplicate field `" + std::string(key) + "`");
        found = &v;
    }
    return found;
}

std::expected<std::optional<std::string>, std::string> QueryFields::optional_text(std::string_view key) const {
    auto found = lookup(key);
    if (!found) return std::unexpected(found.error());
    if (!*found) return std::optional<std::string>{};
    return std::optional<std::string>(**found);
}

std::expected<std::string, std::string> QueryFields::text(std::string_view key) const {
    auto v = optional_text(key);
    if (!v) return std::unexpected(v.error());
    if (!*v) return std::unexpected("missing field `" + std::string(key) + "`");
    return std::move(**v);
}

std::expected<std::optional<bool>, std::string> QueryFields::optional_bool(std::string_view key) const {
    auto found = lookup(key);
    if (!found) return std::unexpected(found.error());
    if (!*found) return std::optional<bool>{};
    // Case counts, and an empty value is an error, so a bare `flag` does not read as true.
    if (**found == "true") return std::optional<bool>(true);
    if (**found == "false") return std::optional<bool>(false);
    return std::unexpected(std::string("provided string was not `true` or `false`"));
}

std::expected<bool, std::string> QueryFields::boolean(std::string_view key) const {
    auto v = optional_bool(key);
    if (!v) return std::unexpected(v.error());
    if (!*v) return std::unexpected("missing field `" + std::string(key) + "`");
    return **v;
}

namespace {

bool all_digits(std::string_view s) {
    if (s.empty()) return false;
    for (char c : s)
        if (c < '0' || c > '9') return false;
    return true;
}

}  // namespace

// Reads the magnitude unsigned and compares it with the limit for its sign. Expects lo not above
// zero and hi not below it. One sign is taken off, so `+-5` and a lone `-` fail as invalid digits.
std::expected<std::int64_t, std::string> parse_signed(std::string_view s, std::int64_t lo, std::int64_t hi) {
    if (s.empty()) return std::unexpected(std::string("cannot parse integer from empty string"));
    bool negative = s.front() == '-';
    std::string_view digits = (s.front() == '-' || s.front() == '+') ? s.substr(1) : s;
    if (!all_digits(digits)) return std::unexpected(std::string("invalid digit found in string"));
    std::uint64_t magnitude = 0;
    auto r = std::from_chars(digits.data(), digits.data() + digits.size(), magnitude);
    // Adding 1 before negating avoids overflow at the lowest int64; for lo = -128 this is 127 + 1
    // = 128.
    std::uint64_t limit = negative ? static_cast<std::uint64_t>(-(lo + 1)) + 1 : static_cast<std::uint64_t>(hi);
    // On overflow from_chars leaves magnitude at 0, which would pass the limit, so the error code
    // is tested too.
    if (r.ec != std::errc{} || magnitude > limit)
        return std::unexpected(std::string(negative ? "number too small to fit in target type"
                                                    : "number too large to fit in target type"));
    // Negates in two steps for the same reason: 128 becomes -127 - 1.
    if (negative) return magnitude == 0 ? 0 : -static_cast<std::int64_t>(magnitude - 1) - 1;
    return static_cast<std::int64_t>(magnitude);
}

// A leading '-' is not taken off, so `-1` fails as an invalid digit, not as out of range.
std::expected<std::uint64_t, std::string> parse_unsigned(std::string_view s, std::uint64_t hi) {
    if (s.empty()) return std::unexpected(std::string("cannot parse integer from empty string"));
    std::string_view digits = s.front() == '+' ? s.substr(1) : s;
    if (!all_digits(digits)) return std::unexpected(std::string("invalid digit found in string"));
    std::uint64_t v = 0;
    auto r = std::from_chars(digits.data(), digits.data() + digits.size(), v);
    if (r.ec != std::errc{} || v > hi) return std::unexpected(std::string("number too large to fit in target type"));
    return v;
}

// from_chars takes no leading '+' and stops quietly at the first character it cannot use, so the
// sign is cut off and the whole text checked first. `.5`, `5.` and `1e5` pass; `.`, `1e` and `5x`
// do not.
std::expected<double, std::string> parse_float(std::string_view s) {
    std::string_view body = s;
    bool negative = false;
    if (!body.empty() && (body.front() == '+' || body.front() == '-')) {
        negative = body.front() == '-';
        body.remove_prefix(1);
    }
    std::string lower;
    for (char c : body) lower.push_back(static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c));
    if (lower == "inf" || lower == "infinity")
        return negative ? -std::numeric_limits<double>::infinity() : std::numeric_limits<double>::infinity();
    if (lower == "nan") return std::numeric_limits<double>::quiet_NaN();
    // Digits, an optional fraction and an optional exponent; nothing else.
    bool digit_seen = false;
    std::size_t i = 0;
    while (i < body.size() && body[i] >= '0' && body[i] <= '9') ++i, digit_seen = true;
    if (i < body.size() && body[i] == '.') {
        ++i;
        while (i < body.size() && body[i] >= '0' && body[i] <= '9') ++i, digit_seen = true;
    }
    if (digit_seen && i < body.size() && (body[i] == 'e' || body[i] == 'E')) {
        std::size_t j = i + 1;
        if (j < body.size() && (body[j] == '+' || body[j] == '-')) ++j;
        std::size_t k = j;
        while (k < body.size() && body[k] >= '0' && body[k] <= '9') ++k;
        if (k > j) i = k;
        else return std::unexpected(std::string("invalid float literal"));
    }
    if (!digit_seen || i != body.size()) return std::unexpected(std::string("invalid float literal"));
    double v = 0;
    auto r = std::from_chars(body.data(), body.data() + body.size(), v);
    if (r.ec == std::errc::result_out_of_range) {
        // Too large rounds to infinity, too small to zero, as a float reader does.
        bool tiny = lower.find("e-") != std::string::npos;
        v = tiny ? 0.0 : std::numeric_limits<double>::infinity();
    } else if (r.ec != std::errc{}) {
        return std::unexpected(std::string("invalid float literal"));
    }
    // The conversion saw no sign, so it is put back here; `-0` yields negative zero.
    return negative ? -v : v;
}

}  // namespace gf::http
