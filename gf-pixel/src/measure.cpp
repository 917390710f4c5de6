// The numbers of scoring.measure (py/pixel_worker/scoring.py) from the
// prepared planes, in a few passes and without the interpreter lock. The
// constants and the order of each float32 step are the numpy path's, so both
// give the same numbers (the worker's tests compare them); sums that numpy
// takes in float32 are taken here in double or exactly in integers, which
// only moves them closer to the exact value.
#include "gf/pixel/measure.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <numbers>
#include <vector>

namespace {

constexpr float kGreyChroma = 8.0f;
constexpr int kEdgeThreshold = 40;
constexpr int kGlcmLevels = 16;
constexpr int kGlcmShift = 4;  // 8 - log2(levels)
constexpr double kPhashMinDetail = 2.0;
constexpr int kBand = 8;
constexpr double kPhashScale = 32.0;

constexpr double kStone[7][3] = {
    {55.0, 0.0, 2.0}, {38.0, -1.0, -3.0}, {25.0, 0.0, 0.0}, {75.0, 2.0, 12.0},
    {62.0, 9.0, 24.0}, {88.0, 0.0, 3.0}, {48.0, 3.0, 8.0},
};

struct Tables {
    float linear[256];
    float xyz[3][3];
    float stone_product[7][3];
    float stone_norm[7];
    // DCT-II band rows for the side lengths the analysis box gives
    // (dct[n] has kBand rows of n values); longer sides are built per call.
    static constexpr int kCachedSides = 129;
    std::vector<double> dct[kCachedSides];
};

void dct_rows(int n, double* rows) {
    // numpy's order of operations: pi * (2i + 1) * k / (2n), then * sqrt(2/n)
    const double norm = std::sqrt(2.0 / n);
    for (int k = 0; k < kBand; ++k)
        for (int i = 0; i < n; ++i) {
            double v = std::cos(std::numbers::pi * (2 * i + 1) * k / (2 * n)) * norm;
            if (k == 0) v /= std::sqrt(2.0);
            rows[k * n + i] = v;
        }
}

const Tables& tables() {
    static Tables t;
    static std::once_flag once;
    std::call_once(once, [] {
        for (int i = 0; i < 256; ++i) {
            double v = i / 255.0;
            t.linear[i] = static_cast<float>(v <= 0.04045 ? v / 12.92 : std::pow((v + 0.055) / 1.055, 2.4));
        }
        const double rows[3][3] = {{0.4124564, 0.3575761, 0.1804375},
                                   {0.2126729, 0.7151522, 0.0721750},
                                   {0.0193339, 0.1191920, 0.9503041}};
        const double white[3] = {0.95047, 1.0, 1.08883};
        for (int r = 0; r < 3; ++r)
            for (int c = 0; c < 3; ++c) t.xyz[r][c] = static_cast<float>(rows[r][c] / white[r]);
        for (int k = 0; k < 7; ++k) {
            float norm = 0.0f;
            for (int c = 0; c < 3; ++c) {
                float s = static_cast<float>(kStone[k][c]);
                t.stone_product[k][c] = -2.0f * s;
                norm += s * s;
            }
            t.stone_norm[k] = norm;
        }
        for (int n = kBand; n < Tables::kCachedSides; ++n) {
            t.dct[n].resize(static_cast<size_t>(kBand) * n);
            dct_rows(n, t.dct[n].data());
        }
    });
    return t;
}

// Sums over the colour pixels.
struct ColourSums {
    double d = 0, dd = 0, chroma = 0, stone = 0;  // d: lightness from the origin's
    double coloured_a = 0, coloured_b = 0, coloured_chroma = 0;
    int64_t neutral = 0, coloured = 0;
    int64_t rg = 0, rg2 = 0, yb2x = 0, yb2x2 = 0;  // yb2x: 2 * ((R + G) / 2 - B), an integer
};

constexpr int kBlock = 256;

// x^(1/3) for x > 0 to a few float ulps: an inverse cube root by the exponent
// trick and three Newton steps, all multiplies, so the loop vectorises.
inline float cube_root(float x) {
    uint32_t i = std::bit_cast<uint32_t>(x);
    i = 0x54a21d2au - i / 3u;
    float y = std::bit_cast<float>(i);
    y = y * (4.0f / 3.0f - (1.0f / 3.0f) * x * y * y * y);
    y = y * (4.0f / 3.0f - (1.0f / 3.0f) * x * y * y * y);
    y = y * (4.0f / 3.0f - (1.0f / 3.0f) * x * y * y * y);
    return x * y * y;
}

// The CIELAB f() of one XYZ component: the linear toe below eps.
inline float toe_or_root(float x, float eps, float slope, float offset) {
    const float root = cube_root(x > 1e-6f ? x : 1e-6f);
    return x <= eps ? slope * x + offset : root;
}

// The sRGB-linear-to-CIELAB step, its constants as float32 like numpy's.
struct Lab {
    float xyz[3][3];
    float eps, slope, offset;

    static Lab of(const Tables& t) {
        Lab m;
        std::memcpy(m.xyz, t.xyz, sizeof m.xyz);
        m.eps = static_cast<float>(216.0 / 24389.0);
        m.slope = static_cast<float>(24389.0 / 27.0 / 116.0);
        m.offset = static_cast<float>(16.0 / 116.0);
        return m;
    }
};

inline void lab_of(const Lab& m, float r, float g, float b, float& L, float& A, float& B) {
    const float X = m.xyz[0][0] * r + m.xyz[0][1] * g + m.xyz[0][2] * b;
    const float Y = m.xyz[1][0] * r + m.xyz[1][1] * g + m.xyz[1][2] * b;
    const float Z = m.xyz[2][0] * r + m.xyz[2][1] * g + m.xyz[2][2] * b;
    const float fx = toe_or_root(X, m.eps, m.slope, m.offset);
    const float fy = toe_or_root(Y, m.eps, m.slope, m.offset);
    const float fz = toe_or_root(Z, m.eps, m.slope, m.offset);
    L = 116.0f * fy - 16.0f;
    A = 500.0f * fx - 500.0f * fy;
    B = 200.0f * fy - 200.0f * fz;
}

// The sum of `count` floats in eight lanes: a loop the compiler vectorises
// without being allowed to reorder a float sum itself.
inline float lane_sum(const float* __restrict v, int count) {
    float lane[8] = {};
    int p = 0;
    for (; p + 8 <= count; p += 8)
        for (int l = 0; l < 8; ++l) lane[l] += v[p + l];
    float s = 0.0f;
    for (; p < count; ++p) s += v[p];
    for (float x : lane) s += x;
    return s;
}

// One block of at most kBlock pixels into `sums`: a pass per pixel into
// planes, then their sums.
__attribute__((target_clones("avx2", "default")))
void colour_block(const uint8_t* __restrict rgb, int count, const Tables& t, float origin, ColourSums& sums) {
    float lin[3][kBlock];
    int32_t srg = 0, srg2 = 0, syb = 0, syb2 = 0;
    for (int p = 0; p < count; ++p) {
        const uint8_t* px = rgb + 3 * p;
        lin[0][p] = t.linear[px[0]];
        lin[1][p] = t.linear[px[1]];
        lin[2][p] = t.linear[px[2]];
        const int32_t rg = int32_t(px[0]) - int32_t(px[1]);
        const int32_t yb2x = int32_t(px[0]) + int32_t(px[1]) - 2 * int32_t(px[2]);
        srg += rg;
        srg2 += rg * rg;
        syb += yb2x;
        syb2 += yb2x * yb2x;
    }
    const Lab m = Lab::of(t);
    float sp[7][3], sn[7];
    std::memcpy(sp, t.stone_product, sizeof sp);
    std::memcpy(sn, t.stone_norm, sizeof sn);
    enum { kD, kDD, kChroma, kStone, kNeutral, kColoured, kColouredA, kColouredB, kColouredChroma, kPlanes };
    float plane[kPlanes][kBlock];
    for (int p = 0; p < count; ++p) {
        float L, a, b;
        lab_of(m, lin[0][p], lin[1][p], lin[2][p], L, a, b);
        const float chroma = std::sqrt(a * a + b * b);
        float nearest = sp[0][0] * L + sp[0][1] * a + sp[0][2] * b + sn[0];
        for (int k = 1; k < 7; ++k) {
            const float d = sp[k][0] * L + sp[k][1] * a + sp[k][2] * b + sn[k];
            nearest = d < nearest ? d : nearest;
        }
        nearest += L * L + a * a + b * b;
        const float d = L - origin;  // from one pixel's lightness: a flat image has no spread at all
        const bool coloured = chroma >= kGreyChroma;
        plane[kD][p] = d;
        plane[kDD][p] = d * d;
        plane[kChroma][p] = chroma;
        plane[kStone][p] = std::sqrt(nearest > 0.0f ? nearest : 0.0f);
        plane[kNeutral][p] = chroma < kGreyChroma / 2 ? 1.0f : 0.0f;
        plane[kColoured][p] = coloured ? 1.0f : 0.0f;
        plane[kColouredA][p] = coloured ? a : 0.0f;
        plane[kColouredB][p] = coloured ? b : 0.0f;
        plane[kColouredChroma][p] = coloured ? chroma : 0.0f;
    }
    sums.d += lane_sum(plane[kD], count);
    sums.dd += lane_sum(plane[kDD], count);
    sums.chroma += lane_sum(plane[kChroma], count);
    sums.stone += lane_sum(plane[kStone], count);
    sums.neutral += static_cast<int64_t>(lane_sum(plane[kNeutral], count));  // whole numbers up to kBlock: exact
    sums.coloured += static_cast<int64_t>(lane_sum(plane[kColoured], count));
    sums.coloured_a += lane_sum(plane[kColouredA], count);
    sums.coloured_b += lane_sum(plane[kColouredB], count);
    sums.coloured_chroma += lane_sum(plane[kColouredChroma], count);
    sums.rg += srg;
    sums.rg2 += srg2;
    sums.yb2x += syb;
    sums.yb2x2 += syb2;
}

double entropy_of(const uint8_t* grey, int64_t n) {
    int64_t counts[256] = {};
    for (int64_t i = 0; i < n; ++i) ++counts[grey[i]];
    double e = 0.0;
    for (int64_t c : counts)
        if (c) {
            double p = static_cast<double>(c) / n;
            e -= p * std::log2(p);
        }
    return std::max(0.0, e);
}

void glcm(const uint8_t* g, int w, int h, double& contrast, double& homogeneity) {
    int64_t counts[kGlcmLevels * kGlcmLevels] = {};
    for (int y = 0; y < h; ++y) {
        const uint8_t* row = g + static_cast<int64_t>(y) * w;
        const uint8_t* below = row + w;
        for (int x = 0; x < w; ++x) {
            int q = row[x] >> kGlcmShift;
            if (x + 1 < w) ++counts[q * kGlcmLevels + (row[x + 1] >> kGlcmShift)];
            if (y + 1 < h) ++counts[q * kGlcmLevels + (below[x] >> kGlcmShift)];
        }
    }
    int64_t total = 0;
    double c = 0.0, hom = 0.0;
    for (int i = 0; i < kGlcmLevels; ++i)
        for (int j = 0; j < kGlcmLevels; ++j) {
            int64_t k = counts[i * kGlcmLevels + j];
            total += k;
            c += static_cast<double>(k) * ((i - j) * (i - j));
            hom += static_cast<double>(k) * (1.0 / (1.0 + std::abs(i - j)));
        }
    if (total == 0) {
        contrast = 0.0;
        homogeneity = 1.0;
        return;
    }
    contrast = c / total;
    homogeneity = hom / total;
}

// Laplacian variance and Sobel edge share of a plane at least 3 x 3.
void stencils(const uint8_t* g, int w, int h, double& sharpness, double& edges) {
    int64_t sum = 0, sq = 0, strong = 0;
    const int64_t limit = int64_t(kEdgeThreshold) * kEdgeThreshold;
    for (int y = 1; y + 1 < h; ++y) {
        const uint8_t* up = g + static_cast<int64_t>(y - 1) * w;
        const uint8_t* mid = up + w;
        const uint8_t* down = mid + w;
        for (int x = 1; x + 1 < w; ++x) {
            int lap = up[x] + down[x] + mid[x - 1] + mid[x + 1] - 4 * mid[x];
            sum += lap;
            sq += int64_t(lap) * lap;
            int gx = (up[x + 1] - up[x - 1]) + (down[x + 1] - down[x - 1]) + 2 * (mid[x + 1] - mid[x - 1]);
            int gy = (down[x - 1] - up[x - 1]) + (down[x + 1] - up[x + 1]) + 2 * (down[x] - up[x]);
            strong += int64_t(gx) * gx + int64_t(gy) * gy > limit ? 1 : 0;
        }
    }
    const int64_t n = int64_t(w - 2) * (h - 2);
    double mean = static_cast<double>(sum) / n;
    sharpness = std::max(0.0, static_cast<double>(sq) / n - mean * mean);
    edges = static_cast<double>(strong) / n;
}

double median64(const double* v) {
    double s[kBand * kBand];
    std::memcpy(s, v, sizeof s);
    std::sort(s, s + kBand * kBand);
    return 0.5 * (s[31] + s[32]);
}

// The DCT band rows for side `n`: cached, or built into `own`.
const double* band_rows(const Tables& t, int n, std::vector<double>& own) {
    if (n < Tables::kCachedSides) return t.dct[n].data();
    own.resize(static_cast<size_t>(kBand) * n);
    dct_rows(n, own.data());
    return own.data();
}

// The 8 x 8 low band of the plane's DCT, scaled to a 32 x 32 image's, and
// its bits above the median; false when its spread is below the minimum.
bool phash(const uint8_t* g, int w, int h, const Tables& t, uint64_t& bits) {
    std::vector<double> own_rows, own_cols;
    const double* rows = band_rows(t, h, own_rows);
    const double* cols = band_rows(t, w, own_cols);
    std::vector<double> half(static_cast<size_t>(kBand) * w, 0.0);  // rows' band x plane
    for (int k = 0; k < kBand; ++k) {
        double* out = half.data() + static_cast<size_t>(k) * w;
        for (int i = 0; i < h; ++i) {
            const double c = rows[k * h + i];
            const uint8_t* src = g + static_cast<int64_t>(i) * w;
            for (int j = 0; j < w; ++j) out[j] += c * src[j];
        }
    }
    double low[kBand * kBand];
    const double scale = kPhashScale / std::sqrt(static_cast<double>(h) * w);
    for (int k = 0; k < kBand; ++k)
        for (int l = 0; l < kBand; ++l) {
            double s = 0.0;
            const double* a = half.data() + static_cast<size_t>(k) * w;
            const double* b = cols + static_cast<size_t>(l) * w;
            for (int j = 0; j < w; ++j) s += a[j] * b[j];
            low[k * kBand + l] = s * scale;
        }
    const double median = median64(low);
    double spread[kBand * kBand];
    for (int i = 0; i < kBand * kBand; ++i) spread[i] = std::abs(low[i] - median);
    if (median64(spread) < kPhashMinDetail) return false;
    bits = 0;
    for (int i = 0; i < kBand * kBand; ++i) bits = (bits << 1) | (low[i] > median ? 1u : 0u);
    return true;
}

}  // namespace

extern "C" int32_t gf_pixel_abi(void) { return GF_PIXEL_ABI; }

extern "C" int32_t gf_pixel_measure(const uint8_t* rgb, const uint8_t* grey, int32_t w, int32_t h,
                                    const uint8_t* detail, int32_t dw, int32_t dh, const uint8_t* hash,
                                    int32_t hw, int32_t hh, gf_pixel_stats* out) {
    if (!rgb || !grey || !detail || !hash || !out || w < 1 || h < 1 || dw < 1 || dh < 1 || hw < kBand ||
        hh < kBand)
        return -1;
    const Tables& t = tables();
    const int64_t n = int64_t(w) * h;

    float origin, unused_a, unused_b;
    lab_of(Lab::of(t), t.linear[rgb[0]], t.linear[rgb[1]], t.linear[rgb[2]], origin, unused_a, unused_b);
    ColourSums s;
    for (int64_t start = 0; start < n; start += kBlock)
        colour_block(rgb + 3 * start, static_cast<int>(std::min<int64_t>(kBlock, n - start)), t, origin, s);

    gf_pixel_stats r{};
    r.chroma_mean = s.chroma / n;
    const double d_mean = s.d / n;
    r.lightness_mean = origin + d_mean;
    r.lightness_std = std::sqrt(std::max(0.0, s.dd / n - d_mean * d_mean));
    r.neutral_frac = static_cast<double>(s.neutral) / n;
    r.grey_frac = static_cast<double>(n - s.coloured) / n;
    if (s.coloured) {
        r.concentration = std::hypot(s.coloured_a, s.coloured_b) / s.coloured_chroma;
        r.coloured_chroma = s.coloured_chroma / s.coloured;
    } else {
        r.concentration = 1.0;
        r.coloured_chroma = 0.0;
    }
    r.stone_delta_e = s.stone / n;

    glcm(detail, dw, dh, r.glcm_contrast, r.glcm_homogeneity);
    if (dw >= 3 && dh >= 3) stencils(detail, dw, dh, r.sharpness, r.edge_density);

    const double rg_mean = static_cast<double>(s.rg) / n, yb_mean = 0.5 * s.yb2x / n;
    const double rg_std = std::sqrt(std::max(0.0, static_cast<double>(s.rg2) / n - rg_mean * rg_mean));
    const double yb_std = std::sqrt(std::max(0.0, 0.25 * s.yb2x2 / n - yb_mean * yb_mean));
    r.colourfulness = std::hypot(rg_std, yb_std) + 0.3 * std::hypot(rg_mean, yb_mean);
    r.entropy = entropy_of(grey, n);

    r.phash_valid = phash(hash, hw, hh, t, r.phash) ? 1 : 0;
    *out = r;
    return 0;
}
