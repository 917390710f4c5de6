#include "jpeg_plain.hpp"

#include <cstring>

namespace gf::pixel {
namespace {

// The worker refuses more scans than this itself; the count only needs to
// send such a file its way.
constexpr int kMaxScans = 100;

bool is_sof(int m) { return m >= 0xC0 && m <= 0xCF && m != 0xC4 && m != 0xC8 && m != 0xCC; }

// Markers that may follow a scan: another scan, the tables between
// progressive scans, comments, application data and the end of the image.
bool may_follow_scan(int m) {
    return m == 0xC4 || m == 0xCC || m == 0xDA || m == 0xDB || m == 0xDC || m == 0xDD || m == 0xD9 || m == 0xFE ||
           (m >= 0xE0 && m <= 0xEF);
}

bool starts_with(const uint8_t* p, size_t n, const char* tag, size_t tag_size) {
    return n >= tag_size && std::memcmp(p, tag, tag_size) == 0;
}

// The first marker inside entropy-coded data from `pos`: 0xFF followed by
// anything but a stuffed zero, a restart marker or another fill byte.
size_t entropy_end(const uint8_t* d, size_t n, size_t pos) {
    while (pos < n) {
        const void* ff = std::memchr(d + pos, 0xFF, n - pos);
        if (!ff) return n;
        pos = static_cast<size_t>(static_cast<const uint8_t*>(ff) - d);
        if (pos + 1 >= n) return n;
        const uint8_t next = d[pos + 1];
        if (next != 0x00 && next != 0xFF && !(next >= 0xD0 && next <= 0xD7)) return pos;
        ++pos;
    }
    return n;
}

}  // namespace

std::optional<PlainJpeg> plain_jpeg(const uint8_t* d, size_t n) {
    if (n < 4 || d[0] != 0xFF || d[1] != 0xD8) return std::nullopt;
    size_t pos = 2;
    int scans = 0;
    bool after_scan = false, framed = false;
    PlainJpeg out;
    for (;;) {
        if (pos >= n || d[pos] != 0xFF) return std::nullopt;
        while (pos < n && d[pos] == 0xFF) ++pos;
        if (pos >= n) return std::nullopt;
        const int marker = d[pos++];
        if (marker == 0xD9) break;
        if (after_scan && !may_follow_scan(marker)) return std::nullopt;
        if (marker == 0x01 || (marker >= 0xD0 && marker <= 0xD8) || marker == 0x00) return std::nullopt;
        if (pos + 2 > n) return std::nullopt;
        const size_t length = (size_t(d[pos]) << 8) | d[pos + 1];
        size_t end = pos + length;
        if (length < 2 || end > n) return std::nullopt;
        const uint8_t* body = d + pos + 2;
        const size_t body_size = length - 2;
        if (is_sof(marker)) {
            // baseline, extended and progressive Huffman coding only
            if (framed || (marker != 0xC0 && marker != 0xC1 && marker != 0xC2) || body_size < 6) return std::nullopt;
            out.height = (body[1] << 8) | body[2];
            out.width = (body[3] << 8) | body[4];
            if (body[5] != 3 || body_size < 6 + 3 * 3 || out.width == 0 || out.height == 0) return std::nullopt;
            framed = true;
        } else if (marker == 0xE1) {
            if (starts_with(body, body_size, "Exif\0\0", 6)) return std::nullopt;
        } else if (marker == 0xE2 || marker == 0xEE) {  // profiles, multi-picture indexes; Adobe colour transforms
            return std::nullopt;
        }
        after_scan = false;
        if (marker == 0xDA) {
            if (++scans > kMaxScans || !framed || length < 3) return std::nullopt;
            end = entropy_end(d, n, end);
            if (end >= n) return std::nullopt;
            after_scan = true;
        }
        pos = end;
    }
    if (!framed || scans == 0) return std::nullopt;
    return out;
}

}  // namespace gf::pixel
