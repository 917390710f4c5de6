#pragma once
// A JPEG decoded by the libjpeg that Pillow itself decodes with, set up as
// Pillow sets it up for an RGB image at a reduced scale: the same pixels.
#include "pillow_fit.hpp"

#include <cstddef>
#include <cstdint>
#include <optional>

namespace gf::pixel {

// The RGB pixels of a YCbCr JPEG decoded at 1/`scale` (1, 2, 4 or 8);
// nothing for a file libjpeg fails on or has any warning about, which the
// worker's Python path then reads and judges.
std::optional<Plane> decode_jpeg_rgb(const uint8_t* data, size_t size, int scale);

}  // namespace gf::pixel
