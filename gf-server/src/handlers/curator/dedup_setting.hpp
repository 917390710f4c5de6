#pragma once
// The near-duplicate distance that runs and exports use when the form gives none.
#include <cstdint>

namespace gf::handlers {

// DEDUP_HAMMING_BITS, read at every call: 10 when unset or unreadable, at most 16.
std::uint32_t dedup_hamming_bits();

}  // namespace gf::handlers
