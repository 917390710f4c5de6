#include "pillow_fit.hpp"

#include <algorithm>
#include <cmath>

namespace gf::pixel {
namespace {

// The fixed point of Pillow's 8-bit resampling coefficients.
constexpr int kPrecisionBits = 32 - 8 - 2;

// Pillow's reciprocal for a block of `count` pixels, computed in float as it
// does: the mean is then (sum + count / 2) * multiplier >> 24.
uint32_t block_multiplier(int count) {
    const float max_int = 4294967296.0f;
    const uint32_t max_dividend = (1u << 8) * static_cast<uint32_t>(count);
    return static_cast<uint32_t>(max_int / static_cast<float>(max_dividend));
}

// The box filter's taps of one axis, as Pillow's precompute_coeffs and
// normalize_coeffs_8bpc make them: per output position the first input
// index, the tap count and `ksize` fixed-point weights.
struct Taps {
    int ksize = 0;
    std::vector<int> first, count;
    std::vector<int32_t> weights;
};

Taps box_taps(int in_size, double in0, double in1, int out_size) {
    const double scale = (in1 - in0) / out_size;
    const double filterscale = scale < 1.0 ? 1.0 : scale;
    const double support = 0.5 * filterscale;
    Taps t;
    t.ksize = static_cast<int>(std::ceil(support)) * 2 + 1;
    t.first.resize(out_size);
    t.count.resize(out_size);
    t.weights.assign(static_cast<size_t>(out_size) * t.ksize, 0);
    std::vector<double> k(t.ksize);
    for (int xx = 0; xx < out_size; ++xx) {
        const double center = in0 + (xx + 0.5) * scale;
        const double ss = 1.0 / filterscale;
        int xmin = static_cast<int>(center - support + 0.5);
        if (xmin < 0) xmin = 0;
        int xmax = static_cast<int>(center + support + 0.5);
        if (xmax > in_size) xmax = in_size;
        xmax -= xmin;
        double ww = 0.0;
        for (int x = 0; x < xmax; ++x) {
            const double at = (x + xmin - center + 0.5) * ss;
            const double w = (at > -0.5 && at <= 0.5) ? 1.0 : 0.0;
            k[x] = w;
            ww += w;
        }
        for (int x = 0; x < xmax; ++x) {
            if (ww != 0.0) k[x] /= ww;
            // the box's weights are never negative
            t.weights[static_cast<size_t>(xx) * t.ksize + x] = static_cast<int32_t>(0.5 + k[x] * (1 << kPrecisionBits));
        }
        t.first[xx] = xmin;
        t.count[xx] = xmax;
    }
    return t;
}

inline uint8_t clip8(int32_t v) {
    const int32_t s = v >> kPrecisionBits;
    return static_cast<uint8_t>(s < 0 ? 0 : (s > 255 ? 255 : s));
}

// Rows [row0, row0 + rows) of `in` resampled across, for C channels.
template <int C>
void horizontal_rows(const Plane& in, int row0, const Taps& t, Plane& out) {
    for (int y = 0; y < out.height; ++y) {
        const uint8_t* src = in.bytes.data() + static_cast<size_t>(row0 + y) * in.width * C;
        uint8_t* dst = out.bytes.data() + static_cast<size_t>(y) * out.width * C;
        for (int xx = 0; xx < out.width; ++xx) {
            const int32_t* k = t.weights.data() + static_cast<size_t>(xx) * t.ksize;
            const uint8_t* p = src + static_cast<size_t>(t.first[xx]) * C;
            int32_t ss[C];
            for (int ch = 0; ch < C; ++ch) ss[ch] = 1 << (kPrecisionBits - 1);
            const int count = t.count[xx];
            for (int x = 0; x < count; ++x)
                for (int ch = 0; ch < C; ++ch) ss[ch] += p[x * C + ch] * k[x];
            for (int ch = 0; ch < C; ++ch) dst[xx * C + ch] = clip8(ss[ch]);
        }
    }
}

Plane horizontal(const Plane& in, int row0, int rows, const Taps& t, int out_w) {
    const int c = in.channels;
    Plane out{out_w, rows, c, std::vector<uint8_t>(static_cast<size_t>(out_w) * rows * c)};
    if (c == 3) horizontal_rows<3>(in, row0, t, out);
    else horizontal_rows<1>(in, row0, t, out);
    return out;
}

// `in` resampled down its columns, the taps' first rows counted from `row0`.
Plane vertical(const Plane& in, int row0, const Taps& t, int out_h) {
    const int c = in.channels, w = in.width;
    Plane out{w, out_h, c, std::vector<uint8_t>(static_cast<size_t>(w) * out_h * c)};
    std::vector<int32_t> acc(static_cast<size_t>(w) * c);
    for (int yy = 0; yy < out_h; ++yy) {
        std::fill(acc.begin(), acc.end(), 1 << (kPrecisionBits - 1));
        const int32_t* k = t.weights.data() + static_cast<size_t>(yy) * t.ksize;
        for (int y = 0; y < t.count[yy]; ++y) {
            const uint8_t* src = in.bytes.data() + static_cast<size_t>(t.first[yy] - row0 + y) * w * c;
            const int32_t weight = k[y];
            for (size_t i = 0; i < acc.size(); ++i) acc[i] += src[i] * weight;
        }
        uint8_t* dst = out.bytes.data() + static_cast<size_t>(yy) * w * c;
        for (size_t i = 0; i < acc.size(); ++i) dst[i] = clip8(acc[i]);
    }
    return out;
}

// ImagingResample with the box filter over the source box (0, 0, x1, y1):
// across first (only the rows the second pass reads), then down.
Plane box_resample(const Plane& in, float x1, float y1, int w, int h) {
    const bool across = w != in.width || x1 != w;
    const bool down = h != in.height || y1 != h;
    const Taps th = box_taps(in.width, 0.0, x1, w);
    const Taps tv = box_taps(in.height, 0.0, y1, h);
    if (!across && !down) return in;
    if (!across) return vertical(in, 0, tv, h);
    const int first_row = tv.first[0];
    const int last_row = tv.first[h - 1] + tv.count[h - 1];
    Plane wide = horizontal(in, first_row, last_row - first_row, th, w);
    if (!down) return wide;
    return vertical(wide, first_row, tv, h);
}

}  // namespace

Plane pillow_reduce(const Plane& in, int fx, int fy) {
    const int c = in.channels;
    Plane out{(in.width + fx - 1) / fx, (in.height + fy - 1) / fy, c, {}};
    out.bytes.resize(static_cast<size_t>(out.width) * out.height * c);
    const uint32_t whole = block_multiplier(fx * fy);
    for (int y = 0; y < out.height; ++y) {
        const int y0 = y * fy, y1 = std::min(y0 + fy, in.height);
        for (int x = 0; x < out.width; ++x) {
            const int x0 = x * fx, x1 = std::min(x0 + fx, in.width);
            const int count = (x1 - x0) * (y1 - y0);
            const uint32_t multiplier = count == fx * fy ? whole : block_multiplier(count);
            const uint32_t amend = static_cast<uint32_t>(count / 2);
            for (int ch = 0; ch < c; ++ch) {
                uint32_t ss = amend;
                for (int yy = y0; yy < y1; ++yy) {
                    const uint8_t* row = in.bytes.data() + static_cast<size_t>(yy) * in.width * c;
                    for (int xx = x0; xx < x1; ++xx) ss += row[xx * c + ch];
                }
                out.bytes[(static_cast<size_t>(y) * out.width + x) * c + ch] = static_cast<uint8_t>((ss * multiplier) >> 24);
            }
        }
    }
    return out;
}

Plane pillow_box_shrink(const Plane& in, int w, int h) {
    // reducing_gap 1: whole multiples of the target are averaged by reduce
    // first, and the rest resampled from the reduced image's share of it.
    const int fx = std::max(1, static_cast<int>(static_cast<double>(in.width) / w / 1.0));
    const int fy = std::max(1, static_cast<int>(static_cast<double>(in.height) / h / 1.0));
    if (fx > 1 || fy > 1) {
        const Plane reduced = pillow_reduce(in, fx, fy);
        // Pillow hands the box over as float
        return box_resample(reduced, static_cast<float>(static_cast<double>(in.width) / fx),
                            static_cast<float>(static_cast<double>(in.height) / fy), w, h);
    }
    return box_resample(in, static_cast<float>(in.width), static_cast<float>(in.height), w, h);
}

Plane pillow_grey(const Plane& rgb) {
    Plane out{rgb.width, rgb.height, 1, std::vector<uint8_t>(static_cast<size_t>(rgb.width) * rgb.height)};
    const uint8_t* p = rgb.bytes.data();
    for (size_t i = 0; i < out.bytes.size(); ++i, p += 3)
        out.bytes[i] = static_cast<uint8_t>((p[0] * 19595 + p[1] * 38470 + p[2] * 7471 + 0x8000) >> 16);
    return out;
}

}  // namespace gf::pixel
