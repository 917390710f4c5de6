/*
 * Builds a batch id from random bytes shaped as a version-4 UUID, keeping its first half as hex
 * text.
 */
#include "labels/batch_id.hpp"

#include <sys/random.h>

#include <cerrno>
#include <cstdint>
#include <system_error>

namespace gf::labels {

std::expected<std::string, std::string> new_batch_id() {
    std::uint8_t bytes[16];
    std::size_t got = 0;
    // getrandom may deliver fewer bytes than asked or be interrupted by a signal, so it is called
    // until all 16 are there.
    while (got < sizeof bytes) {
        ssize_t n = ::getrandom(bytes + got, sizeof bytes - got, 0);
        if (n < 0) {
            if (errno == EINTR) continue;
            return std::unexpected("could not retrieve random bytes for uuid: " +
                                   std::error_code(errno, std::generic_category()).message());
        }
        got += static_cast<std::size_t>(n);
    }
    // Byte 6 supplies digits 13 and 14: 0xA7 becomes 0x47, written "47".
    bytes[6] = static_cast<std::uint8_t>((bytes[6] & 0x0F) | 0x40);
    bytes[8] = static_cast<std::uint8_t>((bytes[8] & 0x3F) | 0x80);
    static constexpr char hex[] = "0123456789abcdef";
    std::string id;
    id.reserve(16);
    for (int i = 0; i < 8; ++i) {
        id.push_back(hex[bytes[i] >> 4]);
        id.push_back(hex[bytes[i] & 0xF]);
    }
    return id;
}

}  // namespace gf::labels
