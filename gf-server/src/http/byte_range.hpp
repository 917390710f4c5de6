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
struct UnsatisfiableRange {};  // also a header that does not read

using RangeRequest = std::variant<SingleRange, SeveralRanges, UnsatisfiableRange>;

RangeRequest parse_range(std::string_view header, std::uint64_t file_size);

}  // namespace gf::http
