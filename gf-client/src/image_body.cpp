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

// ISO media files are a chain of boxes that must end exactly at the end.
bool boxes_complete(std::string_view b) {
    std::uint64_t at = 0;
    while (at < b.size()) {
        if (b.size() - at < 8) return false;
        std::uint64_t size = be32(b, static_cast<std::size_t>(at));
        if (size == 0) return true;  // runs to the end of the file
        if (size == 1) {
            if (b.size() - at < 16) return false;
            size = static_cast<std::uint64_t>(be32(b, static_cast<std::size_t>(at + 8))) << 32 |
                   be32(b, static_cast<std::size_t>(at + 12));
            if (size < 16) return false;
        } else if (size < 8) {
            return false;
        }
        if (size > b.size() - at) return false;
        at += size;
    }
    return true;
}

bool complete(Kind k, std::string_view b) {
    using namespace std::string_view_literals;
    switch (k) {
        case Kind::png: return b.ends_with("IEND\xAE\x42\x60\x82"sv);
        case Kind::jpeg: return b.size() >= 5 && b.ends_with("\xFF\xD9"sv);
        case Kind::gif: return b.size() > 13 && b.back() == '\x3B';
        case Kind::webp: return static_cast<std::uint64_t>(le32(b, 4)) + 8 == b.size();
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
