#pragma once
// Pillow's own integer arithmetic for the steps that bring a decoded
// thumbnail to the analysis planes: Image.reduce, Image.resize with the box
// filter (and its reducing_gap step), and the RGB to "L" conversion. Each
// gives Pillow's bytes exactly, so a plane made here is the plane Pillow
// makes (the worker's tests compare them byte for byte).
#include <cstdint>
#include <vector>

namespace gf::pixel {

// An 8-bit image of `channels` interleaved samples per pixel, rows packed.
struct Plane {
    int width = 0;
    int height = 0;
    int channels = 0;
    std::vector<uint8_t> bytes;
};

// Image.reduce((fx, fy)): the mean of each fx x fy block, the blocks at the
// right and bottom edge taking what is left.
Plane pillow_reduce(const Plane& in, int fx, int fy);

// Image.resize((w, h), BOX, reducing_gap=1.0) for a shrink in both
// directions (w <= width, h <= height).
Plane pillow_box_shrink(const Plane& in, int w, int h);

// Image.convert("L") of an RGB plane.
Plane pillow_grey(const Plane& rgb);

}  // namespace gf::pixel
