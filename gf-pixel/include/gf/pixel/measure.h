#ifndef GF_PIXEL_MEASURE_H
#define GF_PIXEL_MEASURE_H
/* The scoring worker's pixel statistics of one prepared image, as a C entry
 * point for Python's ctypes (a foreign call runs without the interpreter
 * lock, so several requests measure at once). py/pixel_worker/native.py
 * mirrors this record; GF_PIXEL_ABI changes with any change to it. */
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define GF_PIXEL_ABI 2
#define GF_PIXEL_API __attribute__((visibility("default")))

typedef struct gf_pixel_stats {
    double chroma_mean;
    double lightness_mean;
    double lightness_std;
    double neutral_frac;
    double grey_frac;
    double concentration;    /* of the coloured pixels' hues; 1 without any */
    double coloured_chroma;  /* mean chroma of the coloured pixels; 0 without any */
    double stone_delta_e;
    double glcm_contrast;
    double glcm_homogeneity;
    double sharpness;
    double edge_density;
    double colourfulness;
    double entropy;
    uint64_t phash;          /* bit 63: the band's first coefficient */
    int32_t phash_valid;     /* 0: the band has too little detail for a hash */
    int32_t reserved;
} gf_pixel_stats;

/* GF_PIXEL_ABI of the library as built. */
GF_PIXEL_API int32_t gf_pixel_abi(void);

/* `rgb`: w x h interleaved 8-bit sRGB; `grey`: its Pillow "L" plane;
 * `detail`: the detail plane (dw x dh, the grey plane reduced); `hash`: the
 * phash input (hw x hh, at least 8 x 8; the detail plane unless that is a
 * sliver). Returns 0, or -1 for sizes out of range (nothing written). */
GF_PIXEL_API int32_t gf_pixel_measure(const uint8_t* rgb, const uint8_t* grey, int32_t w, int32_t h,
                                      const uint8_t* detail, int32_t dw, int32_t dh,
                                      const uint8_t* hash, int32_t hw, int32_t hh, gf_pixel_stats* out);

#ifdef __cplusplus
}
#endif
#endif
