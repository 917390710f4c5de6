#pragma once
// A JPEG the native path decodes itself: a plain three-component colour
// file whose marker structure is sound. Anything else (EXIF that may turn
// it, an embedded profile, an Adobe or multi-picture file, grey or CMYK
// samples, arithmetic coding, a structure the worker's own check would
// refuse) is left to Pillow and the worker's Python path, which knows what
// to do with it or what to say.
#include <cstddef>
#include <cstdint>
#include <optional>

namespace gf::pixel {

struct PlainJpeg {
    int width = 0;
    int height = 0;
};

std::optional<PlainJpeg> plain_jpeg(const uint8_t* data, size_t size);

}  // namespace gf::pixel
