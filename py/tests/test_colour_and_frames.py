"""Images are measured as the pages show them: colours converted from an
embedded profile to sRGB, transparency over the page backdrop, and an
animation by its most detailed early frame."""

import io

import numpy as np
import pytest
from PIL import Image, ImageCms

from icc_profiles import rgb_profile
from pixel_worker.decode import PAGE_BACKDROP

import worker

ADOBE = rgb_profile()


def _scene(seed: int = 3, size=(320, 240)) -> np.ndarray:
    rng = np.random.default_rng(seed)
    w, h = size
    y, x = np.mgrid[0:h, 0:w] / w
    tex = np.asarray(Image.fromarray(rng.standard_normal((h // 8, w // 8)).astype(np.float32), "F")
                     .resize((w, h), Image.Resampling.BICUBIC))
    t = np.clip(0.5 + 0.2 * tex, 0, 1)
    rgb = np.stack([0.2 + 0.7 * x, t, 1 - 0.8 * t], -1)
    return np.clip(np.rint(rgb * 255), 0, 255).astype(np.uint8)


def score(path) -> dict:
    return worker.score_file(str(path))


def close_scores(a: dict, b: dict, tol: float) -> None:
    sa, sb = a["scores"], b["scores"]
    assert sa["vuzaviz_heuristic"] == pytest.approx(sb["vuzaviz_heuristic"], abs=tol)
    assert sa["chroma_mean"] == pytest.approx(sb["chroma_mean"], abs=100 * tol)
    assert sa["stone_tone_delta_e"] == pytest.approx(sb["stone_tone_delta_e"], abs=100 * tol)
    for key in ("brightness", "contrast", "edge_density"):
        assert sa["components"][key] == pytest.approx(sb["components"][key], abs=tol), key


@pytest.mark.parametrize("ext, kw", [("png", {}), ("jpg", {"quality": 95})])
def test_an_embedded_profile_is_converted_to_srgb(tmp_path, ext, kw):
    srgb = Image.fromarray(_scene())
    srgb.save(tmp_path / f"srgb.{ext}", **kw)
    to_adobe = ImageCms.buildTransform(ImageCms.createProfile("sRGB"), ImageCms.ImageCmsProfile(io.BytesIO(ADOBE)),
                                       "RGB", "RGB")
    adobe = Image.fromarray(np.asarray(ImageCms.applyTransform(srgb, to_adobe)))  # no profile of its own
    adobe.save(tmp_path / f"adobe.{ext}", icc_profile=ADOBE, **kw)
    adobe.save(tmp_path / f"adobe_unmarked.{ext}", **kw)
    adobe.save(tmp_path / f"adobe_broken.{ext}", icc_profile=b"not a profile" * 20, **kw)
    want = score(tmp_path / f"srgb.{ext}")
    close_scores(score(tmp_path / f"adobe.{ext}"), want, 0.01)
    # The same pixels read as sRGB are another picture: the conversion matters.
    unmarked = score(tmp_path / f"adobe_unmarked.{ext}")
    assert abs(unmarked["scores"]["chroma_mean"] - want["scores"]["chroma_mean"]) > 3
    # A profile that cannot be read leaves the pixels as they are, as a browser does.
    assert score(tmp_path / f"adobe_broken.{ext}")["scores"] == unmarked["scores"]


def _over_backdrop(rgb: np.ndarray, alpha: np.ndarray) -> np.ndarray:
    a = alpha[..., None] / 255.0
    return np.clip(np.rint(rgb * a + np.asarray(PAGE_BACKDROP) * (1 - a)), 0, 255).astype(np.uint8)


def test_transparency_is_laid_over_the_page_backdrop(tmp_path):
    rgb = _scene(5)
    h, w, _ = rgb.shape
    alpha = np.clip(np.rint(np.linspace(0, 255, w))[None, :].repeat(h, 0), 0, 255).astype(np.uint8)
    grey = rgb[..., 1]
    Image.fromarray(np.dstack([rgb, alpha]), "RGBA").save(tmp_path / "rgba.png")
    Image.fromarray(_over_backdrop(rgb, alpha)).save(tmp_path / "rgba_twin.png")
    Image.fromarray(np.dstack([grey, alpha]), "LA").save(tmp_path / "la.png")
    Image.fromarray(_over_backdrop(np.repeat(grey[..., None], 3, -1), alpha)).save(tmp_path / "la_twin.png")
    pal = Image.fromarray(rgb).quantize(63, dither=Image.Dither.NONE)
    idx = np.asarray(pal).copy()
    idx[:, : w // 3] = 63
    p = Image.fromarray(idx, "P")
    p.putpalette(pal.getpalette()[: 63 * 3] + [255, 255, 255])
    p.save(tmp_path / "p.png", transparency=63)
    shown = np.asarray(p.convert("RGB")).copy()
    shown[:, : w // 3] = PAGE_BACKDROP
    Image.fromarray(shown).save(tmp_path / "p_twin.png")
    for name in ("rgba", "la", "p"):
        got, want = score(tmp_path / f"{name}.png"), score(tmp_path / f"{name}_twin.png")
        close_scores(got, want, 0.005)
        assert got.get("phash") == want.get("phash"), name
        assert got["class"] == want["class"], name


def _frames(count_white: int, detailed: np.ndarray, after: int = 3) -> list[Image.Image]:
    """A fade from white: near-white frames, then the picture and its last
    frames fading out (no two alike, or the encoder would merge them)."""
    h, w, _ = detailed.shape
    frames = [Image.new("RGB", (w, h), (255 - i, 255 - i, 255 - i)) for i in range(count_white)]
    for i in range(after):
        frames.append(Image.fromarray(np.clip(detailed.astype(np.int16) + 40 * i, 0, 255).astype(np.uint8)))
    return frames


@pytest.mark.parametrize("fmt, white, frame", [("GIF", 1, 1), ("GIF", 6, 8), ("WEBP", 3, 4), ("WEBP", 0, 0), ("GIF", 30, 32)])
def test_an_animation_is_scored_by_its_most_detailed_early_frame(tmp_path, fmt, white, frame):
    detailed = _scene(9)
    frames = _frames(white, detailed)
    path = tmp_path / f"anim.{fmt.lower()}"
    kw = {"lossless": True} if fmt == "WEBP" else {}
    frames[0].save(path, fmt, save_all=True, append_images=frames[1:], duration=100, loop=0, **kw)
    still = tmp_path / "still.png"
    with Image.open(path) as img:
        img.seek(frame)
        img.convert("RGB").save(still)
    got = score(path)
    assert got["provenance"]["frame"] == frame
    close_scores(got, score(still), 0.005)
    assert got["scores"]["components"]["size"] == pytest.approx(detailed.shape[0] * detailed.shape[1] / 1e6)
    assert "phash" in got


def test_a_still_gif_names_no_frame(tmp_path):
    Image.fromarray(_scene(2)).save(tmp_path / "still.gif")
    assert "provenance" not in score(tmp_path / "still.gif")
