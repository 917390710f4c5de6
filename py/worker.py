#!/usr/bin/env python3
"""Gleanfold scoring worker: pixel statistics only (numpy and Pillow, and
the native pixel core built with the program where the server names it).

The server starts this script; its parts live in pixel_worker/ (the line
protocol, the JPEG checks, the decode budget, the scoring, the native core,
the detector).
The training steps import it for the same scoring: the names below are the
ones they use.
"""

import os
import sys

# The worker scores several images at once on its own threads; numpy's BLAS
# threads on top of those would only contend for the same cores.
for _name in ("OPENBLAS_NUM_THREADS", "OMP_NUM_THREADS"):
    os.environ.setdefault(_name, "1")

try:
    import numpy  # noqa: F401
    import PIL.Image  # noqa: F401
except Exception as exc:  # the server quotes the last stderr line
    print(f"cannot import numpy/Pillow: {exc!r}", file=sys.stderr, flush=True)
    sys.exit(1)

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from pixel_worker.main import main, score_file  # noqa: E402,F401
from pixel_worker.probe import (  # noqa: E402,F401
    DEFAULT_PROBE_WEIGHT,
    PROBE_COMPONENTS,
    PROBE_SCALARS,
    Probe,
    feature_row,
    load_probe,
)
from pixel_worker.scoring import SCORER_ID, SCORER_VERSION, score_image  # noqa: E402,F401

if __name__ == "__main__":
    main()
