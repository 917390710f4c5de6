import os
import sys
from pathlib import Path

import pytest

PY = Path(__file__).resolve().parent.parent
# The worker measures with the pixel core the build made, as it does when the
# server starts it (before any test imports the worker, which loads it once).
BUILT_PIXEL_CORE = PY.parent / os.environ.get("GF_BUILD_DIR", "build") / "lib" / "libgf-pixel.so"
if BUILT_PIXEL_CORE.is_file():
    os.environ.setdefault("GF_PIXEL_CORE", str(BUILT_PIXEL_CORE))
sys.path.insert(0, str(PY))
sys.path.insert(0, str(Path(__file__).resolve().parent))

from reference_images import make_reference_images  # noqa: E402


@pytest.fixture(scope="session")
def reference_images(tmp_path_factory) -> tuple[Path, list[str]]:
    folder = tmp_path_factory.mktemp("reference")
    return folder, make_reference_images(folder)
