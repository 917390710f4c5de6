#pragma once
// The "last-event-id" a reconnecting browser sends.
#include <cstdint>
#include <string_view>

namespace gf::handlers::training {

// Visible ASCII (and tabs) only, trimmed, an optional "+" and decimal digits
// within 64 bits; anything else reads as 0, like an absent header.
std::uint64_t parse_last_event_id(const std::string* header);
std::uint64_t parse_last_event_id(std::string_view value);

}  // namespace gf::handlers::training
