/*
 * Splits URL-encoded text at "&" and "=", then decodes keys and values, either into a map for a
 * whole body or for one wanted key of a query string. The typed readers work on that map and share
 * one rule: a field that is missing or does not parse completely yields the caller's fallback,
 * never an error. On duplicate keys the two paths differ: for "a=1&a=2" the map holds 2, while
 * query_value returns 1.
 */
#include "handlers/curator/form.hpp"

#include "gf/base/utf8.hpp"
#include "gf/base/white_space.hpp"
#include "http/url_decode.hpp"

#include <charconv>
#include <cmath>
#include <limits>

namespace gf::handlers {

namespace {

struct Piece {
    std::string_view key;
    std::string_view value;
};

// Only the first "=" splits, so "a=b=c" has the value "b=c"; without one the whole piece is the
// key and the value is empty.
Piece split_piece(std::string_view piece) {
    auto eq = piece.find('=');
    if (eq == std::string_view::npos) return {piece, {}};
    return {piece.substr(0, eq), piece.substr(eq + 1)};
}

template <typename Fn>
void for_each_piece(std::string_view raw, Fn&& fn) {
    std::size_t start = 0;
    // After a trailing "&" start equals the size: "a=1&" comes round with start 4, finds an empty
    // piece, skips it and returns.
    while (start <= raw.size()) {
        auto amp = raw.find('&', start);
        auto end = amp == std::string_view::npos ? raw.size() : amp;
        if (end > start && !fn(split_piece(raw.substr(start, end - start)))) return;
        if (amp == std::string_view::npos) return;
        start = amp + 1;
    }
}

bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

std::string form_decode(std::string_view component) {
    return base::lossy_utf8(http::form_component_decode(component));
}

FormMap parse_form(std::string_view raw) {
    FormMap form;
    // This looks at the raw text only; escapes that decode to invalid bytes are dealt with in
    // form_decode.
    if (!base::is_valid_utf8(raw)) return form;
    for_each_piece(raw, [&](Piece p) {
        form.insert_or_assign(form_decode(p.key), form_decode(p.value));
        return true;
    });
    return form;
}

std::optional<std::string> query_value(std::string_view raw_query, std::string_view key) {
    std::optional<std::string> found;
    for_each_piece(raw_query, [&](Piece p) {
        if (p.key != key) return true;
        found = form_decode(p.value);
        return false;
    });
    return found;
}

std::optional<std::string> query_value(const std::optional<std::string>& raw_query, std::string_view key) {
    if (!raw_query) return std::nullopt;
    return query_value(std::string_view(*raw_query), key);
}

// The pointer aims into the map, so it is good only while the form lives and the entry stays in
// it.
const std::string* form_text(const FormMap& form, std::string_view key) {
    auto it = form.find(std::string(key));
    return it == form.end() ? nullptr : &it->second;
}

std::uint64_t form_usize(const FormMap& form, std::string_view key, std::uint64_t fallback) {
    const std::string* raw = form_text(form, key);
    if (!raw) return fallback;
    std::string_view s = base::trim_white_space(*raw);
    if (!s.empty() && s.front() == '+') s.remove_prefix(1);
    if (s.empty()) return fallback;
    for (char c : s)
        if (!is_ascii_digit(c)) return fallback;
    std::uint64_t v = 0;
    auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    // A number past 64 bits takes the fallback, not the maximum: 18446744073709551616 counts as if
    // it were not sent.
    if (ec != std::errc() || ptr != s.data() + s.size()) return fallback;
    return v;
}

float form_f32(const FormMap& form, std::string_view key, float fallback) {
    const std::string* raw = form_text(form, key);
    if (!raw) return fallback;
    std::string_view s = base::trim_white_space(*raw);
    // from_chars takes no leading "+"; a second sign after it stays refused.
    if (!s.empty() && s.front() == '+') {
        s.remove_prefix(1);
        if (!s.empty() && (s.front() == '+' || s.front() == '-')) return fallback;
    }
    if (s.empty()) return fallback;
    float v = 0;
    auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), v, std::chars_format::general);
    if (ec != std::errc() || ptr != s.data() + s.size()) return fallback;
    // from_chars reads "inf" and "nan" without an error, so they are turned away here.
    if (!std::isfinite(v)) return fallback;
    return v;
}

// No trimming, unlike the number readers: "true " with a blank is false, and so is an absent key.
bool form_bool(const FormMap& form, std::string_view key) {
    const std::string* raw = form_text(form, key);
    return raw && (*raw == "1" || *raw == "on" || *raw == "true");
}

}  // namespace gf::handlers
