/*
 * Decodes a JPEG in memory to RGB pixels, turning libjpeg's fatal errors into an empty result
 * instead of its default process exit. The outer function owns the decompressor, error state and
 * pixels, while the inner one makes the decoding calls and leaves by return or by jump. Both ways
 * lead back to the one call that destroys the decompressor.
 */
#include "jpeg_decode.hpp"

#include <csetjmp>
#include <cstdio>

#include <jpeglib.h>

namespace gf::pixel {
namespace {

// mgr must stay the first member: fail() casts libjpeg's pointer to it back to the whole struct.
struct Errors {
    jpeg_error_mgr mgr;
    std::jmp_buf back;
};

[[noreturn]] void fail(j_common_ptr cinfo) {
    std::longjmp(reinterpret_cast<Errors*>(cinfo->err)->back, 1);
}

// Warnings (corrupt data libjpeg decodes anyway) are counted by libjpeg's
// own emit_message; nothing is printed.
void quiet(j_common_ptr) {}

// Everything libjpeg touches is set up by the caller, so that a jump out of
// it skips no destructor.
bool decode_into(jpeg_decompress_struct& cinfo, Errors& errors, const uint8_t* data, size_t size, int scale,
                 Plane& out) {
    if (setjmp(errors.back)) return false;
    jpeg_mem_src(&cinfo, data, static_cast<unsigned long>(size));
    if (jpeg_read_header(&cinfo, TRUE) != JPEG_HEADER_OK) return false;
    if (cinfo.num_components != 3 || cinfo.jpeg_color_space != JCS_YCbCr) return false;
    cinfo.out_color_space = JCS_RGB;
    if (scale > 1) {
        cinfo.scale_num = 1;
        cinfo.scale_denom = static_cast<unsigned>(scale);
    }
    // Colour space and scale must be set between reading the header and this call, which fixes the
    // output size read below.
    jpeg_start_decompress(&cinfo);
    if (cinfo.output_components != 3) return false;
    out.width = static_cast<int>(cinfo.output_width);
    out.height = static_cast<int>(cinfo.output_height);
    out.channels = 3;
    out.bytes.resize(static_cast<size_t>(out.width) * out.height * 3);
    while (cinfo.output_scanline < cinfo.output_height) {
        JSAMPROW row = out.bytes.data() + static_cast<size_t>(cinfo.output_scanline) * out.width * 3;
        if (jpeg_read_scanlines(&cinfo, &row, 1) != 1) return false;
    }
    jpeg_finish_decompress(&cinfo);
    // Checked after the finish, which may still read data and add warnings.
    return errors.mgr.num_warnings == 0;
}

}  // namespace

std::optional<Plane> decode_jpeg_rgb(const uint8_t* data, size_t size, int scale) {
    jpeg_decompress_struct cinfo;
    Errors errors;
    // Fills the whole handler table with defaults, so the two replacements have to come after it.
    cinfo.err = jpeg_std_error(&errors.mgr);
    errors.mgr.error_exit = fail;
    errors.mgr.output_message = quiet;
    jpeg_create_decompress(&cinfo);
    Plane out;
    const bool ok = decode_into(cinfo, errors, data, size, scale, out);
    jpeg_destroy_decompress(&cinfo);
    if (!ok) return std::nullopt;
    return out;
}

}  // namespace gf::pixel
