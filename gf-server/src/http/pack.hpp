#pragma once
// One-shot gzip and brotli of a byte string. Header-only, as the build step
// that packs the web assets uses them without the server's libraries.
#include <brotli/encode.h>
#include <zlib.h>

#include <algorithm>
#include <bit>
#include <cstdint>
#include <string>
#include <string_view>

namespace gf::http {

// The gzip stream of `bytes`; level as zlib's (1 fastest, 9 smallest).
// Empty when zlib fails.
inline std::string gzip(std::string_view bytes, int level = 6) {
    z_stream z{};
    // 31: a gzip wrapper (16) around the largest window (15).
    if (deflateInit2(&z, level, Z_DEFLATED, 31, 8, Z_DEFAULT_STRATEGY) != Z_OK) return {};
    std::string out(deflateBound(&z, static_cast<uLong>(bytes.size())), '\0');
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(bytes.data()));
    z.avail_in = static_cast<uInt>(bytes.size());
    z.next_out = reinterpret_cast<Bytef*>(out.data());
    z.avail_out = static_cast<uInt>(out.size());
    const int rc = deflate(&z, Z_FINISH);
    out.resize(rc == Z_STREAM_END ? z.total_out : 0);
    deflateEnd(&z);
    return out;
}

// The brotli stream of `bytes`; quality 0 (fastest) to 11 (smallest).
// Empty when the encoder fails.
inline std::string brotli(std::string_view bytes, int quality) {
    // A window no larger than the text: the encoder's tables follow it, and
    // a page needs kilobytes, not the default's megabytes.
    const int window = std::clamp(static_cast<int>(std::bit_width(std::max<std::size_t>(bytes.size(), 1))),
                                  BROTLI_MIN_WINDOW_BITS, BROTLI_DEFAULT_WINDOW);
    std::string out(BrotliEncoderMaxCompressedSize(bytes.size()), '\0');
    std::size_t size = out.size();
    if (out.empty() ||
        !BrotliEncoderCompress(quality, window, BROTLI_MODE_TEXT, bytes.size(),
                               reinterpret_cast<const std::uint8_t*>(bytes.data()), &size,
                               reinterpret_cast<std::uint8_t*>(out.data())))
        return {};
    out.resize(size);
    return out;
}

}  // namespace gf::http
