// The worker's Python path for a plain JPEG (decode.prepare and
// scoring.Planes.of), step by step in Pillow's own arithmetic.
#include "gf/pixel/jpeg_thumbnail.h"

#include "jpeg_decode.hpp"
#include "jpeg_plain.hpp"
#include "pillow_fit.hpp"

#include <algorithm>
#include <cmath>
#include <utility>

namespace gf::pixel {
namespace {

constexpr int kHashBand = 8;
constexpr int32_t kLeftToPython = 1;

// decode.analysis_size: Python's round() is round-half-even, as nearbyint is.
std::pair<int, int> analysis_size(int w, int h, int box_w, int box_h) {
    const double scale = std::min(static_cast<double>(box_w) / w, static_cast<double>(box_h) / h);
    return {std::max(1, static_cast<int>(std::nearbyint(w * scale))),
            std::max(1, static_cast<int>(std::nearbyint(h * scale)))};
}

// JpegImageFile.draft: the largest of 8, 4, 2 and 1 that the fit still
// covers both ways.
int draft_scale(int w, int h, int fit_w, int fit_h) {
    const int scale = std::min(w / fit_w, h / fit_h);
    for (int s : {8, 4, 2})
        if (scale >= s) return s;
    return 1;
}

}  // namespace
}  // namespace gf::pixel

extern "C" int32_t gf_pixel_score_jpeg(const uint8_t* data, int64_t size, int32_t box_w, int32_t box_h,
                                       int32_t detail_reduce, int64_t max_pixels, gf_pixel_jpeg_score* out) {
    using namespace gf::pixel;
    if (!data || size < 0 || box_w < 1 || box_h < 1 || detail_reduce < 1 || !out) return -1;
    const auto plain = plain_jpeg(data, static_cast<size_t>(size));
    if (!plain || int64_t(plain->width) * plain->height > max_pixels) return kLeftToPython;
    const auto [fit_w, fit_h] = analysis_size(plain->width, plain->height, box_w, box_h);
    auto decoded = decode_jpeg_rgb(data, static_cast<size_t>(size), draft_scale(plain->width, plain->height, fit_w, fit_h));
    if (!decoded) return kLeftToPython;
    Plane work = std::move(*decoded);
    // the fit is taken again at the decoded size, as prepare takes it
    const auto [w, h] = analysis_size(work.width, work.height, box_w, box_h);
    if (w > work.width || h > work.height) return kLeftToPython;  // enlarged by Lanczos there
    if (w != work.width || h != work.height) work = pillow_box_shrink(work, w, h);
    const Plane grey = pillow_grey(work);
    const Plane detail = std::min(w, h) >= 3 * detail_reduce ? pillow_reduce(grey, detail_reduce, detail_reduce) : grey;
    if (std::min(detail.width, detail.height) < kHashBand) return kLeftToPython;  // a sliver, stretched there
    gf_pixel_jpeg_score r{};
    if (gf_pixel_measure(work.bytes.data(), grey.bytes.data(), w, h, detail.bytes.data(), detail.width, detail.height,
                         detail.bytes.data(), detail.width, detail.height, &r.stats) != 0)
        return kLeftToPython;
    r.width = plain->width;
    r.height = plain->height;
    *out = r;
    return 0;
}
