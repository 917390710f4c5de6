#include "http/byte_range.hpp"

#include "http/headers.hpp"

#include <charconv>
#include <limits>
#include <optional>
#include <vector>

namespace gf::http {

namespace {

std::string_view trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
}

// Digits only; a position too large to hold lies past any file, so it
// saturates rather than fails.
std::optional<std::uint64_t> number(std::string_view s) {
    if (s.empty()) return std::nullopt;
    for (char c : s)
        if (c < '0' || c > '9') return std::nullopt;
    std::uint64_t v = 0;
    auto r = std::from_chars(s.data(), s.data() + s.size(), v);
    if (r.ec == std::errc::result_out_of_range) return std::numeric_limits<std::uint64_t>::max();
    return v;
}

// One range-spec as written: first and last position, or a suffix length.
struct Spec {
    std::optional<std::uint64_t> first;
    std::optional<std::uint64_t> last;
    std::uint64_t suffix = 0;
    bool backwards = false;  // last before first: reads, but names no byte
};

std::optional<Spec> read_spec(std::string_view spec) {
    auto dash = spec.find('-');
    if (dash == std::string_view::npos) return std::nullopt;
    std::string_view a = trim(spec.substr(0, dash)), b = trim(spec.substr(dash + 1));
    Spec out;
    if (a.empty()) {
        auto n = number(b);
        if (!n) return std::nullopt;
        out.suffix = *n;
        return out;
    }
    out.first = number(a);
    if (!out.first) return std::nullopt;
    if (!b.empty()) {
        out.last = number(b);
        if (!out.last) return std::nullopt;
        out.backwards = *out.last < *out.first;
    }
    return out;
}

}  // namespace

RangeRequest parse_range(std::string_view header, std::uint64_t size) {
    header = trim(header);
    auto eq = header.find('=');
    if (eq == std::string_view::npos || !iequals(header.substr(0, eq), "bytes")) return IgnoredRange{};
    header.remove_prefix(eq + 1);
    // Every spec must read before any is served.
    std::vector<Spec> specs;
    for (;;) {
        auto comma = header.find(',');
        std::string_view part = trim(header.substr(0, comma));
        // Empty list elements are allowed; a list of nothing else is not.
        if (!part.empty()) {
            auto spec = read_spec(part);
            if (!spec) return IgnoredRange{};
            specs.push_back(*spec);
        }
        if (comma == std::string_view::npos) break;
        header.remove_prefix(comma + 1);
    }
    if (specs.empty()) return IgnoredRange{};
    if (specs.size() > 1) return SeveralRanges{};
    const Spec& one = specs.front();
    if (!one.first) {
        if (one.suffix == 0 || size == 0) return UnsatisfiableRange{};
        std::uint64_t len = std::min(one.suffix, size);
        return SingleRange{size - len, len};
    }
    if (one.backwards || *one.first >= size) return UnsatisfiableRange{};
    std::uint64_t end = one.last ? std::min(*one.last, size - 1) : size - 1;
    return SingleRange{*one.first, end - *one.first + 1};
}

}  // namespace gf::http
