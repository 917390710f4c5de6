#pragma once
// The Range header of a file request ("bytes=0-9", "bytes=5-", "bytes=-10").
#include <cstdint>
#include <string_view>
#include <variant>

namespace gf::http {

struct SingleRange {
    std::uint64_t start;
    std::uint64_t length;
};
struct SeveralRanges {};
struct UnsatisfiableRange {};
// Another unit, or ranges that do not read: the header is ignored and the
// whole file is served, as if it had not been sent.
struct IgnoredRange {};

using RangeRequest = std::variant<SingleRange, SeveralRanges, UnsatisfiableRange, IgnoredRange>;

RangeRequest parse_range(std::string_view header, std::uint64_t file_size);

}  // namespace gf::http
