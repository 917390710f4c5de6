import sys
from pathlib import Path

import pytest

PY = Path(__file__).resolve().parent.parent
sys.path.insert(0, str(PY))
sys.path.insert(0, str(Path(__file__).resolve().parent))

from reference_images import make_reference_images  # noqa: E402


@pytest.fixture(scope="session")
def reference_images(tmp_path_factory) -> tuple[Path, list[str]]:
    folder = tmp_path_factory.mktemp("reference")
    return folder, make_reference_images(folder)
