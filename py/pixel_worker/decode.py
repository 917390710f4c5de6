"""Opening an image as one of the web formats and bringing it to what the
scores measure: 8-bit RGB as a person sees it (each mode by its real range,
turned by its EXIF orientation), fitted into ANALYSIS_BOX."""

import io
import threading
import warnings

import numpy as np
from PIL import Image, ImageCms, ImageFile

from .budget import BUDGET, BYTES_PER_DECODED_PIXEL, DECODE_BUDGET, MAX_DECODE_PIXELS, MAX_SOURCE_PIXELS
from .errors import BadImage, ImageTooLarge
from .turns import long_call, outside_turn

# Every image is measured fitted into this box (width, height), never rotated
# with the image: a thumbnail fitted into the same box is already there, and
# a larger copy of the same picture is brought to the same pixels.
ANALYSIS_BOX = (200, 150)
# What the download check lets into the cache; training folders are read by
# extension, so the same list guards them.
WEB_FORMATS = ("PNG", "JPEG", "GIF", "WEBP", "BMP")
# Every page shows images over this colour (the pages' --bg), so transparent
# parts are measured as the person sees them: over it.
PAGE_BACKDROP = (0x0C, 0x0D, 0x10)
# Of an animation (GIF, WebP) these frames are candidates, spread over its
# first seconds: a fade-in or a title card opens many of them.
CANDIDATE_FRAMES = (0, 1, 2, 4, 8, 16, 32)

ImageFile.LOAD_TRUNCATED_IMAGES = False
# Sizes are checked by prepare, with the worker's own message; Pillow's own
# check stays as a backstop (it refuses at twice this) and its warning below
# the refusal says nothing prepare does not.
Image.MAX_IMAGE_PIXELS = MAX_SOURCE_PIXELS
warnings.filterwarnings("ignore", category=Image.DecompressionBombWarning)


def open_image(path) -> Image.Image:
    """The image at `path` (a file name or an open binary file), opened only
    as one of the web formats. Pillow picks a plugin by the file's first
    bytes, not by its name, so without the list a PostScript file called .jpg
    would start Ghostscript and an icon would decode its embedded PNG before
    any size check."""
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
    transparency is laid over the page backdrop."""
    mode = img.mode
    if mode == "RGB":
        return img
    if mode == "L":
        return img.convert("RGB")
    if mode in ("LA", "RGBA"):
        arr = np.asarray(img, dtype=np.float64)
        alpha = arr[..., -1:] / 255.0
        colour = arr[..., :-1]
        out = colour * alpha + np.asarray(PAGE_BACKDROP, dtype=np.float64) * (1.0 - alpha)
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


_SRGB = ImageCms.createProfile("sRGB")
# lcms keeps a one-pixel cache in each transform unless told not to, which
# would make one transform unsafe to share between threads.
_TRANSFORM_FLAGS = ImageCms.FLAGS["NOTCACHE"]
_PROFILE_MODES = {"RGB ": ("RGB", "RGBA"), "GRAY": ("L", "LA"), "CMYK": ("CMYK",)}
_MAX_TRANSFORMS = 32
_transforms: dict[bytes, "ImageCms.ImageCmsTransform | None"] = {}
_transforms_lock = threading.Lock()


def _transform_for(icc: bytes, mode: str):
    """The transform from an embedded profile to sRGB for pixels of `mode`
    (its colour channels), or None when the profile is unusable or of another
    colour space: such pixels are taken as sRGB, as browsers take them."""
    key = mode.encode() + b"\0" + icc
    with _transforms_lock:
        if key in _transforms:
            return _transforms[key]
    transform = None
    try:
        profile = ImageCms.ImageCmsProfile(io.BytesIO(icc))
        if mode in _PROFILE_MODES.get(profile.profile.xcolor_space, ()):
            colour_mode = mode[:-1] if mode in ("RGBA", "LA") else mode
            transform = ImageCms.buildTransform(profile, _SRGB, colour_mode, "RGB",
                                                ImageCms.Intent.RELATIVE_COLORIMETRIC, _TRANSFORM_FLAGS)
    except (ImageCms.PyCMSError, OSError, ValueError, TypeError):
        transform = None
    with _transforms_lock:
        if len(_transforms) >= _MAX_TRANSFORMS:
            _transforms.pop(next(iter(_transforms)))
        _transforms[key] = transform
    return transform


def _to_srgb(img, icc):
    """A fitted image's colours converted from its embedded profile to sRGB
    (alpha kept), or the image itself when it has no usable profile."""
    if not icc:
        return img
    transform = _transform_for(icc, img.mode)
    if transform is None:
        return img
    if img.mode in ("RGBA", "LA"):
        *colour, alpha = img.split()
        source = colour[0] if img.mode == "LA" else Image.merge("RGB", colour)
        return Image.merge("RGBA", (*ImageCms.applyTransform(source, transform).split(), alpha))
    return ImageCms.applyTransform(img, transform)


def _draft(img, size):
    """Lets a JPEG decode at 1/2, 1/4 or 1/8 scale, the smallest of them still
    at least `size` (the image fitted into the analysis box) both ways."""
    if getattr(img, "format", None) not in ("JPEG", "MPO"):  # MPO: a camera's JPEG with a preview
        return
    try:
        img.draft(img.mode if img.mode in ("RGB", "L") else None, size)
    except Exception:  # a reader without a draft mode decodes at full size
        pass


def analysis_size(width: int, height: int) -> tuple[int, int]:
    """Width and height of an image of this size fitted into ANALYSIS_BOX."""
    scale = min(ANALYSIS_BOX[0] / width, ANALYSIS_BOX[1] / height)
    return max(1, round(width * scale)), max(1, round(height * scale))


def _fit_size(width, height, shown_turned):
    """The size of a stored image fitted into the analysis box as it will be
    shown (the box turned with a stored image that is shown turned)."""
    if shown_turned:
        th, tw = analysis_size(height, width)
    else:
        tw, th = analysis_size(width, height)
    return tw, th


def _fitted(img, shown_turned):
    """A new image fitted into the analysis box as it will be shown, never a
    full-size copy. Shrinking averages the pixels each output pixel covers
    (a box filter): after a reduced-scale decode that is all the fit needs,
    and it costs a fraction of a windowed filter."""
    w, h = img.size
    tw, th = _fit_size(w, h, shown_turned)
    if (tw, th) == (w, h):
        return img
    with outside_turn(long_call(w * h)):
        if tw <= w and th <= h:
            # reducing_gap 1: whole multiples are averaged by reduce first, quicker still
            return img.resize((tw, th), Image.Resampling.BOX, reducing_gap=1.0)
        return img.resize((tw, th), Image.Resampling.LANCZOS)


def _reserve(img, width, height, coefficient_bytes):
    """The budget share for decoding `img` at its (draft) size; refuses an
    image beyond the limits with the original's size."""
    dw, dh = img.size
    cost = dw * dh * BYTES_PER_DECODED_PIXEL + coefficient_bytes
    if dw * dh > MAX_DECODE_PIXELS or cost > DECODE_BUDGET:
        raise ImageTooLarge(f"image too large: {width}x{height}")
    held = BUDGET.try_reserve(cost)
    if held is None:
        # Waited for without the turn: the threads holding the budget need
        # it to finish their images and give their shares back.
        with outside_turn():
            held = BUDGET.reserve(cost)
    return held


def _shown(work, orientation, icc):
    """A fitted image as 8-bit sRGB, turned the way it is shown."""
    work = _rgb8(_to_srgb(work, icc))
    if orientation in _ORIENT:
        work = work.transpose(_ORIENT[orientation])
    return work


def prepare(img: Image.Image, coefficient_bytes: int = 0) -> tuple[Image.Image, tuple[int, int]]:
    """An opened image as (8-bit sRGB fitted into ANALYSIS_BOX, displayed the
    right way up; the original width and height). An image not yet loaded is
    decoded here and closed once fitted, so that its full-size pixels are gone
    before its share of the budget is. `coefficient_bytes` is what the JPEG
    decoder holds beside the decoded pixels (jpeg_layout)."""
    width, height = img.size
    if width * height > MAX_SOURCE_PIXELS:
        raise ImageTooLarge(f"image too large: {width}x{height}")
    loaded = getattr(img, "im", None) is not None
    orientation = None
    if not loaded and img.format in ("JPEG", "MPO"):
        # A JPEG's EXIF is read with its header, so its turn is known before
        # the decode that its draft scale depends on.
        orientation = _orientation(img)
        _draft(img, _fit_size(width, height, orientation in (5, 6, 7, 8)))
    held = _reserve(img, width, height, coefficient_bytes)
    try:
        # By the stored size: a reduced-scale decode still reads all of the file.
        with outside_turn(long_call(width * height)):
            img.load()
        if orientation is None:
            orientation = _orientation(img)
        icc = img.info.get("icc_profile")
        work = _fitted(_resizable(img), orientation in (5, 6, 7, 8))
        if not loaded:
            if work is img:
                work = img.copy()  # already small
            img.close()
    finally:
        BUDGET.release(held)
    return _shown(work, orientation, icc), (width, height)


def is_animation(img: Image.Image) -> bool:
    return img.format in ("GIF", "WEBP") and bool(getattr(img, "is_animated", False))


def prepare_frames(img: Image.Image) -> tuple[list[tuple[int, Image.Image]], tuple[int, int]]:
    """The CANDIDATE_FRAMES an animation has, each as prepare makes it, with
    its frame number; and the animation's width and height. The frames are
    decoded one after another (each builds on the one before) within one
    share of the budget, and the image is closed at the end."""
    width, height = img.size
    if width * height > MAX_SOURCE_PIXELS:
        raise ImageTooLarge(f"image too large: {width}x{height}")
    orientation = _orientation(img)
    frames = []
    held = _reserve(img, width, height, 0)
    try:
        for index in CANDIDATE_FRAMES:
            try:
                img.seek(index)
            except EOFError:
                break
            with outside_turn(long_call(width * height)):
                img.load()
            icc = img.info.get("icc_profile")
            work = _fitted(_resizable(img), orientation in (5, 6, 7, 8))
            if work is img:
                work = img.copy()
            frames.append((index, _shown(work, orientation, icc)))
        img.close()
    finally:
        BUDGET.release(held)
    return frames, (width, height)
