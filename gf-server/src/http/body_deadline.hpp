#pragma once
// When a request body must have arrived: a bound on the whole read and a
// minimum rate, the same for every transport.
#include "http/server.hpp"

#include <chrono>
#include <cstddef>

namespace gf::http {

// The moment the read is cut, given that it began at `start`, has been
// paced since `paced_from` (the same moment, unless the body first waited
// for room) and has taken `received` bytes since.
std::chrono::steady_clock::time_point body_due(const ServeOptions& options, std::chrono::steady_clock::time_point start,
                                               std::chrono::steady_clock::time_point paced_from, std::size_t received);

inline constexpr const char* body_timed_out = "request body timed out";

}  // namespace gf::http
