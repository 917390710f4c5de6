#include "http/byte_range.hpp"

#include <charconv>
#include <optional>
#include <vector>

namespace gf::http {

namespace {

std::string_view trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
}

std::optional<std::uint64_t> number(std::string_view s) {
    if (s.empty()) return std::nullopt;
    std::uint64_t v = 0;
    auto r = std::from_chars(s.data(), s.data() + s.size(), v);
    if (r.ec != std::errc{} || r.ptr != s.data() + s.size()) return std::nullopt;
    return v;
}

}  // namespace

RangeRequest parse_range(std::string_view header, std::uint64_t size) {
    header = trim(header);
    if (!header.starts_with("bytes=")) return UnsatisfiableRange{};
    header.remove_prefix(6);
    std::vector<SingleRange> ranges;
    while (true) {
        auto comma = header.find(',');
        std::string_view spec = trim(header.substr(0, comma));
        auto dash = spec.find('-');
        if (dash == std::string_view::npos) return UnsatisfiableRange{};
        std::string_view a = trim(spec.substr(0, dash)), b = trim(spec.substr(dash + 1));
        if (a.empty()) {
            auto n = number(b);
            if (!n || *n == 0 || size == 0) return UnsatisfiableRange{};
            std::uint64_t len = std::min(*n, size);
            ranges.push_back({size - len, len});
        } else {
            auto start = number(a);
            if (!start || *start >= size) return UnsatisfiableRange{};
            std::uint64_t end = size - 1;
            if (!b.empty()) {
                auto e = number(b);
                if (!e || *e < *start) return UnsatisfiableRange{};
                end = std::min(*e, size - 1);
            }
            ranges.push_back({*start, end - *start + 1});
        }
        if (comma == std::string_view::npos) break;
        header.remove_prefix(comma + 1);
    }
    if (ranges.size() > 1) return SeveralRanges{};
    return ranges.front();
}

}  // namespace gf::http
