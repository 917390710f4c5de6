/*
 * Turns the header into a sequence number in strict steps: character check, trim, one optional
 * plus, digits only, conversion.
 */
#include "handlers/train/last_event_id.hpp"

#include <charconv>
#include <string>

namespace gf::handlers::training {

std::uint64_t parse_last_event_id(const std::string* header) { return header ? parse_last_event_id(*header) : 0; }

std::uint64_t parse_last_event_id(std::string_view value) {
    for (unsigned char c : value)
        if (c != '\t' && (c < 0x20 || c > 0x7e)) return 0;
    auto blank = [](char c) { return c == ' ' || c == '\t'; };
    while (!value.empty() && blank(value.front())) value.remove_prefix(1);
    while (!value.empty() && blank(value.back())) value.remove_suffix(1);
    // Only one plus is dropped: "+17" reads as 17, while "++17" fails the digit check below.
    if (value.starts_with('+')) value.remove_prefix(1);
    if (value.empty()) return 0;
    for (char c : value)
        if (c < '0' || c > '9') return 0;
    std::uint64_t id = 0;
    // Digits alone can still overflow: 18446744073709551616 is one past the 64-bit range and reads
    // as 0.
    auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), id);
    if (ec != std::errc() || end != value.data() + value.size()) return 0;
    return id;
}

}  // namespace gf::handlers::training
