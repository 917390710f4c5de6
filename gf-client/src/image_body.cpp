#include "gf/client/image_body.hpp"

#include "gf/client/text.hpp"

#include <cstdint>

namespace gf::client {

namespace {

enum class Kind { none, png, jpeg, gif, webp, avif, bmp };

std::uint32_t be32(std::string_view b, std::size_t at) {
    return static_cast<std::uint32_t>(static_cast<unsigned char>(b[at])) << 24 |
           static_cast<std::uint32_t>(static_cast<unsigned char>(b[at + 1])) << 16 |
           static_cast<std::uint32_t>(static_cast<unsigned char>(b[at + 2])) << 8 |
           static_cast<std::uint32_t>(static_cast<unsigned char>(b[at + 3]));
}

std::uint32_t le32(std::string_view b, std::size_t at) {
    return static_cast<std::uint32_t>(static_cast<unsigned char>(b[at])) |
           static_cast<std::uint32_t>(static_cast<unsigned char>(b[at + 1])) << 8 |
           static_cast<std::uint32_t>(static_cast<unsigned char>(b[at + 2])) << 16 |
           static_cast<std::uint32_t>(static_cast<unsigned char>(b[at + 3])) << 24;
}

Kind sniff(std::string_view b) {
    using namespace std::string_view_literals;
    if (b.starts_with("\x89PNG\r\n\x1a\n"sv)) return Kind::png;
    if (b.starts_with("\xFF\xD8\xFF"sv)) return Kind::jpeg;
    if (b.starts_with("GIF87a"sv) || b.starts_with("GIF89a"sv)) return Kind::gif;
    if (b.size() >= 12 && b.starts_with("RIFF"sv) && b.substr(8, 4) == "WEBP"sv) return Kind::webp;
    if (b.size() >= 12 && b.substr(4, 4) == "ftyp"sv) {
        const auto brand = b.substr(8, 4);
        if (brand == "avif"sv || brand == "avis"sv) return Kind::avif;
    }
    if (b.size() >= 14 && b.starts_with("BM"sv)) return Kind::bmp;
    return Kind::none;
}

// ISO media files are a chain of boxes; once the media data box is whole,
// what follows may be anything.
bool boxes_complete(std::string_view b) {
    std::uint64_t at = 0;
    bool media = false;
    while (at < b.size()) {
        if (b.size() - at < 8) return media;
        std::uint64_t size = be32(b, static_cast<std::size_t>(at));
        const bool mdat = b.substr(static_cast<std::size_t>(at + 4), 4) == "mdat";
        if (size == 0) return true;  // runs to the end of the file
        if (size == 1) {
            if (b.size() - at < 16) return media;
            size = static_cast<std::uint64_t>(be32(b, static_cast<std::size_t>(at + 8))) << 32 |
                   be32(b, static_cast<std::size_t>(at + 12));
            if (size < 16) return media;
        } else if (size < 8) {
            return media;
        }
        if (size > b.size() - at) return media && !mdat;
        media = media || mdat;
        at += size;
    }
    return true;
}

// Each format is walked as far as its own structure goes: an image is whole
// once its end is reached, whatever follows it (camera trailers, a motion
// photo's video, padding); it is cut short only when the body stops first.

std::uint16_t be16(std::string_view b, std::size_t at) {
    return static_cast<std::uint16_t>(static_cast<unsigned char>(b[at]) << 8 | static_cast<unsigned char>(b[at + 1]));
}

// Chunks from the signature on, to the end of the IEND chunk.
bool png_complete(std::string_view b) {
    std::uint64_t at = 8;
    while (b.size() - at >= 12) {
        const std::uint64_t length = be32(b, static_cast<std::size_t>(at));
        const auto type = b.substr(static_cast<std::size_t>(at + 4), 4);
        const std::uint64_t end = at + 12 + length;
        if (end > b.size()) return false;
        if (type == "IEND") return true;
        at = end;
    }
    return false;
}

// Segments by their lengths (so an embedded thumbnail's end marker is passed
// over), the entropy-coded data after each scan up to its next marker, until
// the end-of-image marker.
bool jpeg_complete(std::string_view b) {
    const auto byte = [&](std::size_t at) { return static_cast<unsigned char>(b[at]); };
    std::size_t at = 2;
    while (at + 2 <= b.size()) {
        if (byte(at) != 0xFF) return false;  // not a marker where one must be: damaged
        unsigned char marker = byte(at + 1);
        if (marker == 0xFF) {  // fill byte
            ++at;
            continue;
        }
        at += 2;
        if (marker == 0xD9) return true;
        if (marker == 0x01 || (marker >= 0xD0 && marker <= 0xD8)) continue;  // no length
        if (at + 2 > b.size()) return false;
        const std::size_t length = be16(b, at);
        if (length < 2 || at + length > b.size()) return false;
        at += length;
        if (marker != 0xDA) continue;
        // Entropy-coded data: FF 00 is a data byte, FF D0-D7 a restart.
        for (;;) {
            while (at < b.size() && byte(at) != 0xFF) ++at;
            if (at + 1 >= b.size()) return false;
            const unsigned char next = byte(at + 1);
            if (next == 0x00 || (next >= 0xD0 && next <= 0xD7)) {
                at += 2;
                continue;
            }
            if (next == 0xFF) {
                ++at;
                continue;
            }
            break;
        }
    }
    return false;
}

// Header, screen descriptor and colour table, then blocks to the trailer.
bool gif_complete(std::string_view b) {
    const auto byte = [&](std::size_t at) { return static_cast<unsigned char>(b[at]); };
    const auto table = [](unsigned char flags) -> std::size_t { return flags & 0x80 ? 3u << ((flags & 7) + 1) : 0; };
    std::size_t at = 13;
    if (b.size() < at) return false;
    at += table(byte(10));
    const auto sub_blocks = [&]() {
        while (at < b.size()) {
            const std::size_t n = byte(at);
            ++at;
            if (n == 0) return true;
            at += n;
        }
        return false;
    };
    while (at < b.size()) {
        const unsigned char block = byte(at++);
        if (block == 0x3B) return true;
        if (block == 0x21) {
            if (at >= b.size()) return false;
            ++at;  // the extension's label
            if (!sub_blocks()) return false;
        } else if (block == 0x2C) {
            if (at + 9 > b.size()) return false;
            const unsigned char flags = byte(at + 8);
            at += 9 + table(flags);
            if (at >= b.size()) return false;
            ++at;  // the LZW code size
            if (!sub_blocks()) return false;
        } else {
            return false;
        }
    }
    return false;
}

bool complete(Kind k, std::string_view b) {
    switch (k) {
        case Kind::png: return png_complete(b);
        case Kind::jpeg: return jpeg_complete(b);
        case Kind::gif: return gif_complete(b);
        case Kind::webp: return static_cast<std::uint64_t>(le32(b, 4)) + 8 <= b.size();
        case Kind::avif: return boxes_complete(b);
        case Kind::bmp: {
            const std::uint32_t declared = le32(b, 2);
            return declared <= b.size();
        }
        case Kind::none: break;
    }
    return false;
}

std::string media_type(std::string_view content_type) {
    auto semi = content_type.find(';');
    auto t = content_type.substr(0, semi);
    while (!t.empty() && (t.front() == ' ' || t.front() == '\t')) t.remove_prefix(1);
    while (!t.empty() && (t.back() == ' ' || t.back() == '\t')) t.remove_suffix(1);
    std::string out;
    for (char c : t) out.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c);
    return out;
}

// What a body that is no image is, for the error text.
std::string described_type(std::string_view body, std::string_view content_type) {
    const std::string declared = media_type(content_type);
    if (!declared.empty() && !declared.starts_with("image/")) return upstream_preview(declared);
    auto b = body;
    if (b.starts_with("\xEF\xBB\xBF")) b.remove_prefix(3);
    while (!b.empty() && (b.front() == ' ' || b.front() == '\t' || b.front() == '\r' || b.front() == '\n'))
        b.remove_prefix(1);
    if (b.starts_with('<')) return "text/html";
    if (b.starts_with('{') || b.starts_with('[')) return "application/json";
    return declared.empty() ? "unknown bytes" : "unknown bytes sent as " + upstream_preview(declared);
}

}  // namespace

std::optional<std::string> image_body_problem(std::string_view body, std::string_view content_type) {
    const Kind k = sniff(body);
    if (k == Kind::none) return "not an image: " + described_type(body, content_type);
    if (!complete(k, body)) return std::string("truncated image");
    return std::nullopt;
}

}  // namespace gf::client
