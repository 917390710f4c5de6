#pragma once
// Smallest bodies that pass the downloader's image check, each carrying a
// payload of the test's choosing (fake workers read it back).
#include <string>
#include <string_view>

namespace gf::test {

// A PNG: signature, one private chunk holding `payload`, IEND. Chunk CRCs
// other than IEND's are not checked by anyone, so they are zero.
inline std::string png_bytes(std::string_view payload) {
    std::string out = "\x89PNG\r\n\x1a\n";
    auto be32 = [&](std::size_t n) {
        for (int s = 24; s >= 0; s -= 8) out.push_back(static_cast<char>((n >> s) & 0xFF));
    };
    be32(payload.size());
    out += "gfTx";
    out += payload;
    be32(0);
    be32(0);
    out += "IEND";
    out += std::string("\xAE\x42\x60\x82", 4);
    return out;
}

// A JPEG: start-of-image, a comment segment holding `payload`, end-of-image.
inline std::string jpeg_bytes(std::string_view payload) {
    std::string out = "\xFF\xD8\xFF\xFE";
    out += payload;
    out += "\xFF\xD9";
    return out;
}

}  // namespace gf::test
