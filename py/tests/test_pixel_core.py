"""The native pixel core measures what numpy measures: the same numbers (to
float32 rounding), the same phash and colour class, on the fixed image set
and on odd images; and a core that cannot be used leaves numpy measuring,
said once on stderr."""

import io
import json
import math
import os
import subprocess
import sys
from pathlib import Path

import numpy as np
import pytest
from PIL import Image

import worker  # noqa: F401
from pixel_worker import native, scoring
from pixel_worker.decode import open_image, prepare, prepare_frames

CORE = native.load(os.environ.get(native.PIXEL_CORE_ENV, "")) if os.environ.get(native.PIXEL_CORE_ENV) else None
needs_core = pytest.mark.skipif(CORE is None, reason="the pixel core is not built (scripts/build)")
WORKER = Path(__file__).resolve().parent.parent / "worker.py"


def _close(a: float, b: float) -> bool:
    # float32 steps in both, numpy's sums in float32 too: relative 1e-4, and
    # an absolute floor for numbers that are rounding noise around zero
    return math.isclose(a, b, rel_tol=1e-4, abs_tol=1e-4)


def _assert_same(work: Image.Image, label: str) -> None:
    planes = scoring.Planes.of(work)
    want, want_hash = scoring.numpy_statistics(planes)
    got, got_hash = CORE.measure(planes)
    assert want.keys() == got.keys()
    for key in want:
        assert _close(got[key], want[key]), (label, key, got[key], want[key])
    assert got_hash == want_hash, label
    size = (work.width * 3, work.height * 3)
    _assert_same_reply(scoring.measure(work, size, CORE), scoring.measure(work, size, scoring.NUMPY), label)


def _flat(scores: dict) -> dict:
    out = {k: v for k, v in scores.items() if k != "components"}
    out.update({f"components.{k}": v for k, v in scores.get("components", {}).items()})
    return out


def _assert_same_reply(got: dict, want: dict, label: str) -> None:
    assert got.keys() == want.keys() and got["class"] == want["class"] and got.get("phash") == want.get("phash"), label
    got_scores, want_scores = _flat(got["scores"]), _flat(want["scores"])
    assert got_scores.keys() == want_scores.keys(), label
    for key, value in want_scores.items():
        assert _close(got_scores[key], value), (label, key, got_scores[key], value)


@needs_core
def test_the_fixed_image_set_measures_alike(reference_images):
    folder, names = reference_images
    for name in names:
        img = open_image(str(folder / name))  # prepare closes it
        if getattr(img, "is_animated", False):
            works = [work for _, work in prepare_frames(img)[0]]
        else:
            works = [prepare(img)[0]]
        for i, work in enumerate(works):
            _assert_same(work, f"{name}#{i}")


def _odd_images():
    rng = np.random.default_rng(5)
    yield "1x1", Image.new("RGB", (1, 1), (200, 10, 30))
    yield "1xN", Image.fromarray(rng.integers(0, 256, (150, 1, 3), dtype=np.uint8))
    yield "Nx1", Image.fromarray(rng.integers(0, 256, (1, 200, 3), dtype=np.uint8))
    yield "2x7", Image.fromarray(rng.integers(0, 256, (7, 2, 3), dtype=np.uint8))
    yield "5x200 sliver", Image.fromarray(rng.integers(0, 256, (5, 200, 3), dtype=np.uint8))
    yield "15x16 just reduced", Image.fromarray(rng.integers(0, 256, (16, 15, 3), dtype=np.uint8))
    for colour in ((0, 0, 0), (255, 255, 255), (128, 128, 128), (220, 20, 30), (200, 170, 130)):
        yield f"flat {colour}", Image.new("RGB", (200, 150), colour)
    grey = rng.integers(0, 256, (150, 200, 1), dtype=np.uint8)
    yield "grey noise", Image.fromarray(np.repeat(grey, 3, -1))
    yield "colour noise", Image.fromarray(rng.integers(0, 256, (150, 200, 3), dtype=np.uint8))
    yield "dark", Image.fromarray(rng.integers(0, 6, (120, 160, 3), dtype=np.uint8))
    y, x = np.mgrid[0:150, 0:200] / 200
    yield "gradient", Image.fromarray(np.clip(np.stack([x, y, 1 - x], -1) * 255, 0, 255).astype(np.uint8))
    rgba = np.dstack([rng.integers(0, 256, (150, 200, 3)), np.tile(np.linspace(0, 255, 200), (150, 1))])
    buf = io.BytesIO()
    Image.fromarray(rgba.astype(np.uint8), "RGBA").save(buf, "PNG")
    buf.seek(0)
    yield "transparent over the backdrop", prepare(Image.open(buf))[0]
    frames = [Image.fromarray(np.clip(rng.normal(40 * k, 50, (120, 160, 3)), 0, 255).astype(np.uint8)).quantize(64)
              for k in range(1, 4)]
    buf = io.BytesIO()
    frames[0].save(buf, "GIF", save_all=True, append_images=frames[1:], duration=100)
    buf.seek(0)
    for index, work in prepare_frames(Image.open(buf))[0]:
        yield f"animation frame {index}", work
    for i in range(24):
        w, h = int(rng.integers(1, 201)), int(rng.integers(1, 151))
        yield f"random {w}x{h}", Image.fromarray(np.clip(rng.normal(128, 60, (h, w, 3)), 0, 255).astype(np.uint8))


@needs_core
def test_odd_images_measure_alike():
    for label, work in _odd_images():
        _assert_same(work, label)


@needs_core
def test_the_worker_measures_with_the_core_it_is_given():
    assert scoring.pixel_core_path() == CORE.path


def _ready_and_stderr(env_value: str | None, image: Path) -> tuple[dict, dict, str]:
    env = {k: v for k, v in os.environ.items() if k not in (native.PIXEL_CORE_ENV, "VUZAVIZ_PROBE")}
    if env_value is not None:
        env[native.PIXEL_CORE_ENV] = env_value
    proc = subprocess.run([sys.executable, str(WORKER)], input=json.dumps({"id": "a", "path": str(image)}).encode(),
                          capture_output=True, env=env, timeout=120)
    assert proc.returncode == 0, proc.stderr.decode()
    ready, reply = (json.loads(line) for line in proc.stdout.decode().splitlines())
    return ready["provenance"], reply, proc.stderr.decode()


@pytest.mark.parametrize("name, make", [
    ("missing.so", lambda path: None),
    ("not-a-library.so", lambda path: path.write_bytes(b"\x7fELF but no more")),
    ("a-text-file.so", lambda path: path.write_text("hello")),
])
def test_an_unusable_core_leaves_numpy_measuring_with_one_line_said(tmp_path, name, make):
    image = tmp_path / "scene.png"
    rng = np.random.default_rng(9)
    Image.fromarray(rng.integers(0, 256, (90, 120, 3), dtype=np.uint8)).save(image)
    core = tmp_path / name
    make(core)
    provenance, reply, err = _ready_and_stderr(str(core), image)
    assert provenance["pixel_core"] is None
    said = [line for line in err.splitlines() if line.startswith("pixel core ")]
    assert len(said) == 1 and str(core) in said[0] and "numpy" in said[0]
    assert "scores" in reply
    want = scoring.measure(prepare(open_image(str(image)))[0], (120, 90), scoring.NUMPY)
    _assert_same_reply({k: v for k, v in reply.items() if k != "id"}, want, name)


def test_without_a_core_named_the_worker_measures_with_numpy_and_says_nothing_of_it(tmp_path):
    image = tmp_path / "flat.png"
    Image.new("RGB", (40, 30), (90, 100, 110)).save(image)
    provenance, reply, err = _ready_and_stderr(None, image)
    assert provenance["pixel_core"] is None and "scores" in reply
    assert not [line for line in err.splitlines() if line.startswith("pixel core ")]
