#ifndef GF_PIXEL_JPEG_THUMBNAIL_H
#define GF_PIXEL_JPEG_THUMBNAIL_H
/* A plain JPEG scored from its bytes in one foreign call: the decode at
 * Pillow's reduced scale, the fit into the analysis box, the grey and detail
 * planes and their statistics, as the worker's Python path makes them (the
 * same bytes at every step), all without the interpreter lock.
 * py/pixel_worker/native.py mirrors the record. */
#include "gf/pixel/measure.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct gf_pixel_jpeg_score {
    gf_pixel_stats stats;
    int32_t width;  /* of the original */
    int32_t height;
} gf_pixel_jpeg_score;

/* `data`: the file's bytes; `box_w` x `box_h`: the analysis box;
 * `detail_reduce`: the factor of the detail plane; `max_pixels`: the largest
 * original taken. Returns 0 with `out` written, or 1 for a file left to the
 * Python path (any JPEG that is not plain, EXIF included, and any that
 * libjpeg warns about), or -1 for arguments out of range. */
GF_PIXEL_API int32_t gf_pixel_score_jpeg(const uint8_t* data, int64_t size, int32_t box_w, int32_t box_h,
                                         int32_t detail_reduce, int64_t max_pixels, gf_pixel_jpeg_score* out);

#ifdef __cplusplus
}
#endif
#endif
