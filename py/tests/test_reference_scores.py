"""The fixed image set scores as it did when its values were recorded:
faster code must not move a number by more than 0.01 (relative to numbers
above 1), change a colour class or move a hash by more than a bit or two.
A change that does is a new scorer (SCORER_VERSION) with values recorded
anew. These are pixel-v5's; against pixel-v4 on the same images its box fit
and reduced-scale decode moved sharpness by up to 17 %, the GLCM contrast by
up to 0.09, entropy, edge density and homogeneity by about 0.015, everything
else by under 0.5 %, and no colour class or hash by more than 2 bits."""

import json
from pathlib import Path

import pytest

import worker
from pixel_worker import scoring

RECORDED = json.loads((Path(__file__).parent / "data" / "reference_scores.json").read_text())


def _libraries(scorer_id: str) -> str:
    return scorer_id.split("/", 1)[1]


def _flat(scores: dict) -> dict:
    out = {k: v for k, v in scores.items() if k != "components"}
    out.update({f"components.{k}": v for k, v in scores.get("components", {}).items()})
    return out


@pytest.mark.skipif(_libraries(RECORDED["scorer"]) != _libraries(scoring.SCORER_ID),
                    reason="recorded with other numpy and Pillow releases")
def test_scores_match_the_recorded_values(reference_images):
    assert RECORDED["scorer"].split("/")[0] == scoring.SCORER_VERSION, "values recorded by another scorer"
    folder, names = reference_images
    assert sorted(names) == sorted(RECORDED["images"])
    for name in names:
        want = RECORDED["images"][name]
        got = worker.score_file(str(folder / name))
        assert got["class"] == want["class"], name
        got_scores, want_scores = _flat(got["scores"]), _flat(want["scores"])
        assert got_scores.keys() == want_scores.keys(), name
        for key, expected in want_scores.items():
            assert abs(got_scores[key] - expected) <= 0.01 * max(1.0, abs(expected)), (name, key)
        assert ("phash" in got) == ("phash" in want), name
        if "phash" in want:
            distance = bin(int(got["phash"], 16) ^ int(want["phash"], 16)).count("1")
            assert distance <= 2, (name, got["phash"], want["phash"])
