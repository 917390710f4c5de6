"""A fixed set of opaque, profile-free images drawn from seeded noise: the
sizes and formats runs score (thumbnails, a camera-sized original, every web
format), none of them carrying transparency or a colour profile."""

from pathlib import Path

import numpy as np
from PIL import Image


def _texture(rng: np.random.Generator, width: int, height: int) -> np.ndarray:
    """Noise of several octaves in [0, 1], like weathered stone or foliage."""
    out = np.zeros((height, width), dtype=np.float32)
    for k, amp in [(6, 0.5), (24, 0.3), (96, 0.18), (384, 0.1)]:
        n = rng.standard_normal((max(2, k * height // width), k)).astype(np.float32)
        out += amp * np.asarray(Image.fromarray(n, "F").resize((width, height), Image.Resampling.BICUBIC))
    return np.clip(0.5 + 0.3 * out, 0, 1)


def _rgb(a: np.ndarray) -> Image.Image:
    return Image.fromarray(np.clip(np.rint(a * 255), 0, 255).astype(np.uint8), "RGB")


def make_reference_images(folder: Path) -> list[str]:
    rng = np.random.default_rng(20261217)
    names = []

    def save(img: Image.Image, name: str, **kw) -> None:
        img.save(folder / name, **kw)
        names.append(name)

    def scene(width: int, height: int) -> np.ndarray:
        t = _texture(rng, width, height)
        y, x = np.mgrid[0:height, 0:width] / width
        return np.stack([t, 0.6 * t + 0.4 * x, 1 - 0.7 * t], -1)

    stone = _texture(rng, 640, 480)
    save(_rgb(np.stack([stone * 0.95, stone * 0.93, stone * 0.88], -1)), "stone640.jpg", quality=88)
    save(_rgb(scene(320, 240)), "scene320.jpg", quality=85)
    save(_rgb(scene(800, 600)), "scene800.jpg", quality=90)
    save(_rgb(scene(500, 700)), "portrait500.jpg", quality=80, progressive=True)
    sepia = _texture(rng, 600, 400)[..., None] * np.array([0.94, 0.8, 0.6])
    save(_rgb(sepia), "sepia600.jpg", quality=85)
    save(_rgb(scene(400, 300)), "scene400.png")
    grey = _texture(rng, 600, 400)
    save(Image.fromarray(np.rint(grey * 255).astype(np.uint8), "L"), "grey600.png")
    save(Image.fromarray(np.rint(grey * 65535).astype(np.uint16)), "grey16.png")
    save(_rgb(scene(480, 360)).quantize(64, dither=Image.Dither.NONE), "palette480.png")
    save(_rgb(scene(360, 360)), "scene360.bmp")
    save(_rgb(scene(420, 300)), "scene420.webp", quality=85)
    save(_rgb(scene(300, 300)).quantize(128), "scene300.gif")
    turned = _rgb(scene(640, 480)).transpose(Image.Transpose.ROTATE_90)
    exif = Image.Exif()
    exif[0x0112] = 6
    save(turned, "turned640.jpg", quality=90, exif=exif)
    cmyk = _rgb(scene(400, 300)).convert("CMYK")
    save(cmyk, "cmyk400.jpg", quality=90)
    # A camera-sized original: smooth structure enlarged under sensor-like noise.
    big = np.asarray(_rgb(scene(400, 300)).resize((4000, 3000), Image.Resampling.BICUBIC), dtype=np.int16)
    big = big + rng.normal(0, 6, big.shape).astype(np.int16)
    save(Image.fromarray(np.clip(big, 0, 255).astype(np.uint8), "RGB"), "camera4000.jpg", quality=90)
    return names
