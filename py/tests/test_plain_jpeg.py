"""A plain JPEG scored by the native core from its bytes gets exactly the
reply of the Pillow path (the same pixels at every step, so the same
numbers, phash and class); every other JPEG is left to the Pillow path."""

import io
import os

import numpy as np
import pytest
from PIL import Image, ImageCms

import worker  # noqa: F401
from jpeg_bytes import crafted_jpeg
from pixel_worker import main as worker_main
from pixel_worker import native, scoring
from pixel_worker.budget import BUDGET
from pixel_worker.decode import open_image

CORE = native.load(os.environ.get(native.PIXEL_CORE_ENV, "")) if os.environ.get(native.PIXEL_CORE_ENV) else None
pytestmark = pytest.mark.skipif(CORE is None or scoring.PIXEL_CORE is scoring.NUMPY,
                                reason="the pixel core is not built (scripts/build)")


def _picture(width: int, height: int, seed: int, grain: int = 12) -> Image.Image:
    """Like a photograph: a coarse field scaled up, with some grain."""
    rng = np.random.default_rng(seed)
    coarse = (rng.random((9, 13, 3)) * 255).astype(np.uint8)
    arr = np.asarray(Image.fromarray(coarse).resize((width, height), Image.Resampling.BICUBIC), dtype=np.int16)
    arr = arr + rng.integers(-grain, grain + 1, arr.shape)
    return Image.fromarray(np.clip(arr, 0, 255).astype(np.uint8))


def _jpeg(img: Image.Image, **kw) -> bytes:
    buf = io.BytesIO()
    img.save(buf, "JPEG", **{"quality": 85, **kw})
    return buf.getvalue()


def _pillow_path(data: bytes) -> dict:
    return scoring.score_image(open_image(io.BytesIO(data)))


# (width, height, save options): every reduced decode scale, sizes that do
# not divide, each chroma subsampling and progressive files.
PLAIN = [
    (200, 150, {}),
    (201, 151, {}),
    (333, 257, {"subsampling": 0}),
    (417, 311, {"subsampling": 1}),
    (640, 480, {"progressive": True}),
    (799, 533, {"progressive": True, "subsampling": 0}),
    (1601, 1203, {}),
    (517, 800, {"quality": 60}),
    (1450, 1370, {"quality": 95}),
]


@pytest.mark.parametrize("width, height, options", PLAIN, ids=lambda v: str(v))
@pytest.mark.parametrize("grain", (12, 60), ids=("fine grain", "coarse grain"))
def test_a_plain_jpeg_gets_the_reply_of_the_pillow_path(width, height, options, grain):
    data = _jpeg(_picture(width, height, width * height, grain), **options)
    got = scoring.score_plain_jpeg(data)
    assert got is not None
    assert got == _pillow_path(data)


@pytest.mark.parametrize("width, height", [(3203, 2401), (3300, 2700)])
def test_an_image_reduced_by_whole_blocks_before_the_box_gets_pillows_numbers(width, height):
    # Only an original of over 3200 x 2400 is still twice the box after the
    # smallest decode scale: its fit averages whole blocks first (the edge
    # ones partly filled), then resamples the rest.
    data = _jpeg(_picture(width, height, 13))
    stats, phash, size = CORE.score_jpeg(data, scoring.ANALYSIS_BOX, scoring.DETAIL_REDUCE, width * height)
    assert scoring._result(stats, phash, size) == _pillow_path(data)


def _exif_turned() -> bytes:
    exif = Image.Exif()
    exif[0x0112] = 6
    return _jpeg(_picture(400, 300, 1), exif=exif.tobytes())


def _with_profile() -> bytes:
    icc = ImageCms.ImageCmsProfile(ImageCms.createProfile("sRGB")).tobytes()
    return _jpeg(_picture(400, 300, 2), icc_profile=icc)


def _garbled() -> bytes:
    b = bytearray(_jpeg(_picture(400, 300, 3, grain=60)))
    mid = len(b) // 2
    b[mid:mid + 400] = np.random.default_rng(4).integers(0, 256, 400, dtype=np.uint8).tobytes()
    return bytes(b)


LEFT_TO_PILLOW = [
    ("EXIF that turns it", _exif_turned),
    ("an embedded profile", _with_profile),
    ("grey samples", lambda: _jpeg(_picture(400, 300, 5).convert("L"))),
    ("CMYK samples", lambda: _jpeg(_picture(400, 300, 6).convert("CMYK"))),
    ("smaller than the box", lambda: _jpeg(_picture(120, 90, 7))),
    ("a sliver", lambda: _jpeg(_picture(3000, 24, 8))),
    ("a panorama fitted into a sliver", lambda: _jpeg(_picture(3301, 151, 14))),
    ("larger than the native share", lambda: _jpeg(_picture(2000, 1500, 9))),
    ("cut short", lambda: _jpeg(_picture(400, 300, 10))[:-600]),
    ("garbled", _garbled),
    ("no image data", lambda: crafted_jpeg(640, 480, ((1, 1),) * 3, progressive=False)[:200]),
    ("not a JPEG", lambda: b"\x89PNG\r\n\x1a\n" + b"\x00" * 64),
]


@pytest.mark.parametrize("label, make", LEFT_TO_PILLOW, ids=[label for label, _ in LEFT_TO_PILLOW])
def test_any_other_file_is_left_to_the_pillow_path(label, make):
    assert scoring.score_plain_jpeg(make()) is None, label


def test_a_request_for_a_plain_jpeg_is_answered_as_the_pillow_path_answers_it(tmp_path):
    path = tmp_path / "plain.jpg"
    path.write_bytes(_jpeg(_picture(640, 427, 11)))
    assert worker_main.score_file(str(path)) == _pillow_path(path.read_bytes())


def test_without_room_in_the_budget_the_pillow_path_waits_for_its_share():
    data = _jpeg(_picture(300, 200, 12))
    held = BUDGET.reserve(BUDGET.free)
    try:
        assert scoring.score_plain_jpeg(data) is None
    finally:
        BUDGET.release(held)
    assert scoring.score_plain_jpeg(data) == _pillow_path(data)
