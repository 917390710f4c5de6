#pragma once
// A query string decoded as URL-encoded pairs, read field by field into a
// handler's query record. Keys the record does not ask for are ignored; a
// field given twice, a missing required field or a value that does not read
// as the field's type is an error whose text ends the request.
//
//     static std::expected<ProbeQuery, std::string> from_query(const http::QueryFields& q) {
//         auto url = q.optional_text("url");
//         if (!url) return std::unexpected(url.error());
//         ...
//     }
#include <concepts>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace gf::http {

class QueryFields {
public:
    // "+" is a blank, escapes decoded, invalid UTF-8 replaced; empty pieces skipped.
    static QueryFields parse(const std::optional<std::string>& raw_query);

    std::expected<std::optional<std::string>, std::string> optional_text(std::string_view key) const;
    std::expected<std::string, std::string> text(std::string_view key) const;

    // Exactly "true" or "false".
    std::expected<std::optional<bool>, std::string> optional_bool(std::string_view key) const;
    std::expected<bool, std::string> boolean(std::string_view key) const;

    // Integers: an optional sign and decimal digits within the type's range.
    // Floats: the decimal forms plus inf, infinity and nan in any case.
    template <typename T>
        requires(std::integral<T> || std::floating_point<T>)
    std::expected<std::optional<T>, std::string> optional_number(std::string_view key) const;
    template <typename T>
        requires(std::integral<T> || std::floating_point<T>)
    std::expected<T, std::string> number(std::string_view key) const;

    const std::vector<std::pair<std::string, std::string>>& pairs() const { return pairs_; }

private:
    std::expected<const std::string*, std::string> lookup(std::string_view key) const;
    std::vector<std::pair<std::string, std::string>> pairs_;
};

std::expected<std::int64_t, std::string> parse_signed(std::string_view s, std::int64_t lo, std::int64_t hi);
std::expected<std::uint64_t, std::string> parse_unsigned(std::string_view s, std::uint64_t hi);
std::expected<double, std::string> parse_float(std::string_view s);

template <typename T>
    requires(std::integral<T> || std::floating_point<T>)
std::expected<std::optional<T>, std::string> QueryFields::optional_number(std::string_view key) const {
    auto found = lookup(key);
    if (!found) return std::unexpected(found.error());
    if (!*found) return std::optional<T>{};
    const std::string& s = **found;
    if constexpr (std::floating_point<T>) {
        auto v = parse_float(s);
        if (!v) return std::unexpected(v.error());
        return std::optional<T>(static_cast<T>(*v));
    } else if constexpr (std::is_signed_v<T>) {
        auto v = parse_signed(s, std::numeric_limits<T>::min(), std::numeric_limits<T>::max());
        if (!v) return std::unexpected(v.error());
        return std::optional<T>(static_cast<T>(*v));
    } else {
        auto v = parse_unsigned(s, std::numeric_limits<T>::max());
        if (!v) return std::unexpected(v.error());
        return std::optional<T>(static_cast<T>(*v));
    }
}

template <typename T>
    requires(std::integral<T> || std::floating_point<T>)
std::expected<T, std::string> QueryFields::number(std::string_view key) const {
    auto v = optional_number<T>(key);
    if (!v) return std::unexpected(v.error());
    if (!*v) return std::unexpected("missing field `" + std::string(key) + "`");
    return **v;
}

}  // namespace gf::http
