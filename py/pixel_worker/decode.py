"""Opening an image as one of the web formats and bringing it to what the
scores measure: 8-bit RGB as a person sees it (each mode by its real range,
turned by its EXIF orientation), fitted into ANALYSIS_BOX."""

import warnings

import numpy as np
from PIL import Image, ImageFile

from .budget import BUDGET, BYTES_PER_DECODED_PIXEL, DECODE_BUDGET, MAX_DECODE_PIXELS, MAX_SOURCE_PIXELS
from .errors import BadImage, ImageTooLarge

# Every image is measured fitted into this box (width, height), never rotated
# with the image: a thumbnail fitted into the same box is already there, and
# a larger copy of the same picture is brought to the same pixels.
ANALYSIS_BOX = (200, 150)
# What the download check lets into the cache; training folders are read by
# extension, so the same list guards them.
WEB_FORMATS = ("PNG", "JPEG", "GIF", "WEBP", "BMP")

ImageFile.LOAD_TRUNCATED_IMAGES = False
# Sizes are checked by prepare, with the worker's own message; Pillow's own
# check stays as a backstop (it refuses at twice this) and its warning below
# the refusal says nothing prepare does not.
Image.MAX_IMAGE_PIXELS = MAX_SOURCE_PIXELS
warnings.filterwarnings("ignore", category=Image.DecompressionBombWarning)


def open_image(path: str) -> Image.Image:
    """The image at `path`, opened only as one of the web formats. Pillow
    picks a plugin by the file's first bytes, not by its name, so without the
    list a PostScript file called .jpg would start Ghostscript and an icon
    would decode its embedded PNG before any size check."""
    try:
        return Image.open(path, formats=WEB_FORMATS)
    except Image.DecompressionBombError:
        raise ImageTooLarge(f"image too large: over {2 * Image.MAX_IMAGE_PIXELS} pixels") from None
    except Image.UnidentifiedImageError:
        raise BadImage("not an image in a web format (PNG, JPEG, GIF, WebP, BMP)") from None


_ORIENT = {
    2: Image.Transpose.FLIP_LEFT_RIGHT,
    3: Image.Transpose.ROTATE_180,
    4: Image.Transpose.FLIP_TOP_BOTTOM,
    5: Image.Transpose.TRANSPOSE,
    6: Image.Transpose.ROTATE_270,
    7: Image.Transpose.TRANSVERSE,
    8: Image.Transpose.ROTATE_90,
}


def _orientation(img):
    try:
        return int(img.getexif().get(0x0112, 1))
    except Exception:  # unreadable EXIF leaves the pixels as stored
        return 1


def _has_transparency(img):
    if "transparency" in img.info:
        return True
    return img.mode == "P" and img.palette is not None and img.palette.mode == "RGBA"


def _resizable(img):
    """The loaded image in a mode Pillow can average, keeping its full range."""
    mode = img.mode
    if mode == "1":
        return img.convert("L")
    if mode in ("P", "PA") or (mode in ("L", "RGB") and "transparency" in img.info):
        return img.convert("RGBA" if mode == "PA" or _has_transparency(img) else "RGB")
    if mode in ("I;16", "I;16L", "I;16B"):
        return img.convert("I")
    if mode.startswith("I;") or mode.startswith("F;"):  # rarer raw layouts, by value
        return Image.fromarray(np.asarray(img).astype(np.float32), "F")
    if mode == "La":
        return img.convert("LA")
    if mode == "RGBa":
        return img.convert("RGBA")
    if mode == "HSV":  # hue is circular: average it as RGB
        return img.convert("RGB")
    return img


def _stretch(arr, lo, hi):
    """Samples of no known range, spread over 0..255 (a constant image stays black or white)."""
    if hi <= lo:
        return np.full(arr.shape, 0.0 if hi <= 0 else 255.0)
    return (arr - lo) * (255.0 / (hi - lo))


def _rgb8(img):
    """A reduced image of any mode as 8-bit RGB, each mode by its real range;
    transparency is laid over white."""
    mode = img.mode
    if mode == "RGB":
        return img
    if mode == "L":
        return img.convert("RGB")
    if mode in ("LA", "RGBA"):
        arr = np.asarray(img, dtype=np.float64)
        alpha = arr[..., -1:] / 255.0
        colour = arr[..., :-1]
        out = colour * alpha + 255.0 * (1.0 - alpha)
        if out.shape[-1] == 1:
            out = np.repeat(out, 3, axis=-1)
        return Image.fromarray(np.clip(np.rint(out), 0, 255).astype(np.uint8), "RGB")
    if mode in ("I", "F"):
        arr = np.asarray(img, dtype=np.float64)
        finite_arr = arr[np.isfinite(arr)]
        lo = float(finite_arr.min()) if finite_arr.size else 0.0
        hi = float(finite_arr.max()) if finite_arr.size else 0.0
        if mode == "I" and lo >= 0 and hi <= 65535:
            grey = arr / 257.0  # 16-bit samples (PNG, PGM, TIFF)
        elif mode == "F" and lo >= 0 and hi <= 1:
            grey = arr * 255.0  # float samples in [0, 1]
        elif mode == "F" and lo >= 0 and hi <= 255:
            grey = arr
        else:
            grey = _stretch(arr, lo, hi)
        grey = np.clip(np.rint(np.nan_to_num(grey, nan=0.0)), 0, 255).astype(np.uint8)
        return Image.fromarray(np.repeat(grey[..., None], 3, axis=-1), "RGB")
    return img.convert("RGB")  # CMYK, YCbCr and LAB included


def _draft(img):
    """Lets a JPEG decode at 1/2, 1/4 or 1/8 scale, still at least as large as
    the analysis box in both directions."""
    if getattr(img, "format", None) not in ("JPEG", "MPO"):  # MPO: a camera's JPEG with a preview
        return
    try:
        img.draft(img.mode if img.mode in ("RGB", "L") else None, ANALYSIS_BOX)
    except Exception:  # a reader without a draft mode decodes at full size
        pass


def analysis_size(width: int, height: int) -> tuple[int, int]:
    """Width and height of an image of this size fitted into ANALYSIS_BOX."""
    scale = min(ANALYSIS_BOX[0] / width, ANALYSIS_BOX[1] / height)
    return max(1, round(width * scale)), max(1, round(height * scale))


def _fitted(img, shown_turned):
    """A new image fitted into the analysis box as it will be shown (the box
    turned with a stored image that is shown turned), never a full-size copy."""
    w, h = img.size
    if shown_turned:
        th, tw = analysis_size(h, w)
    else:
        tw, th = analysis_size(w, h)
    if (tw, th) == (w, h):
        return img
    gap = 2.0 if tw < w else None
    return img.resize((tw, th), Image.Resampling.LANCZOS, reducing_gap=gap)


def prepare(img: Image.Image, coefficient_bytes: int = 0) -> tuple[Image.Image, tuple[int, int]]:
    """An opened image as (8-bit RGB fitted into ANALYSIS_BOX, displayed the
    right way up; the original width and height). An image not yet loaded is
    decoded here and closed once fitted, so that its full-size pixels are gone
    before its share of the budget is. `coefficient_bytes` is what the JPEG
    decoder holds beside the decoded pixels (jpeg_layout)."""
    width, height = img.size
    if width * height > MAX_SOURCE_PIXELS:
        raise ImageTooLarge(f"image too large: {width}x{height}")
    loaded = getattr(img, "im", None) is not None
    if not loaded:
        _draft(img)
    dw, dh = img.size
    cost = dw * dh * BYTES_PER_DECODED_PIXEL + coefficient_bytes
    if dw * dh > MAX_DECODE_PIXELS or cost > DECODE_BUDGET:
        raise ImageTooLarge(f"image too large: {width}x{height}")
    held = BUDGET.reserve(cost)
    try:
        img.load()
        orientation = _orientation(img)
        work = _fitted(_resizable(img), orientation in (5, 6, 7, 8))
        if not loaded:
            if work is img:
                work = img.copy()  # already small
            img.close()
    finally:
        BUDGET.release(held)
    work = _rgb8(work)
    if orientation in _ORIENT:
        work = work.transpose(_ORIENT[orientation])
    return work, (width, height)
