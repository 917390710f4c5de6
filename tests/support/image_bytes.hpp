#pragma once
// Smallest bodies that pass the downloader's image check, each carrying a
// payload of the test's choosing (fake workers read it back).
#include <boost/crc.hpp>

#include <cstdint>
#include <string>
#include <string_view>

namespace gf::test {

// One PNG chunk: length, type, data, CRC of type and data.
inline std::string png_chunk(std::string_view type, std::string_view data) {
    std::string out;
    auto be32 = [&](std::uint32_t n) {
        for (int s = 24; s >= 0; s -= 8) out.push_back(static_cast<char>((n >> s) & 0xFF));
    };
    be32(static_cast<std::uint32_t>(data.size()));
    boost::crc_32_type crc;
    crc.process_bytes(type.data(), type.size());
    crc.process_bytes(data.data(), data.size());
    out += type;
    out += data;
    be32(crc.checksum());
    return out;
}

// A PNG: signature, one private chunk holding `payload`, IEND.
inline std::string png_bytes(std::string_view payload) {
    return "\x89PNG\r\n\x1a\n" + png_chunk("gfTx", payload) + png_chunk("IEND", "");
}

// The same PNG with a private chunk carrying `tag` just before its IEND, so
// that copies differ in content and are still whole images.
inline std::string png_tagged(const std::string& png, std::string_view tag) {
    if (png.size() < 12) return png;
    return png.substr(0, png.size() - 12) + png_chunk("gfNm", tag) + png.substr(png.size() - 12);
}

// A JPEG: start-of-image, a comment segment holding `payload`, end-of-image.
inline std::string jpeg_bytes(std::string_view payload) {
    std::string out = "\xFF\xD8\xFF\xFE";
    const std::size_t length = payload.size() + 2;
    out.push_back(static_cast<char>((length >> 8) & 0xFF));
    out.push_back(static_cast<char>(length & 0xFF));
    out += payload;
    out += "\xFF\xD9";
    return out;
}

}  // namespace gf::test
