"""Helpers shared by the Gleanfold training steps (numpy and Pillow only).

The feature rows are the worker's (worker.feature_row), so every step, the
training included, scores an image exactly as the worker does.
"""

import hashlib
import json
import os
import sys
import tempfile

import numpy as np

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import worker  # noqa: E402

POSITIVE = "petrified"
NEGATIVE = "normal"
DEFAULT_PROBE_WEIGHT = worker.DEFAULT_PROBE_WEIGHT
HEURISTIC_COLUMN = worker.PROBE_SCALARS.index("vuzaviz_heuristic")
IMAGE_EXTS = {".jpg", ".jpeg", ".png", ".webp", ".gif", ".bmp"}


class StepError(Exception):
    """A problem the user can fix; its text becomes the one-line error."""


_MAX_JSON_DEPTH = 32  # the server's JSON reader refuses deeper nesting
_ENTRY_FIELDS = ("file", "label", "ts", "batch", "source")
_MAX_TS = (1 << 64) - 1


class _Pairs(list):
    """A JSON object as its (key, value) pairs, repeated keys kept."""


def _no_constant(name):
    raise ValueError(f"{name} is not JSON")


def _int_or_float(text):
    try:
        return int(text)
    except ValueError:  # more digits than Python converts: the server reads a double
        return float(text)


_DECODER = json.JSONDecoder(object_pairs_hook=_Pairs, parse_constant=_no_constant, parse_int=_int_or_float)


def _sound(value, depth=1):
    """False when the server's reader would refuse the value: containers
    nested deeper than it reads (`depth` is this one's level), or a string
    holding an unpaired surrogate escape."""
    if isinstance(value, str):
        try:
            value.encode("utf-8")
        except UnicodeEncodeError:
            return False
        return True
    if isinstance(value, list):
        if depth > _MAX_JSON_DEPTH:
            return False
        if isinstance(value, _Pairs):
            return all(_sound(k) and _sound(v, depth + 1) for k, v in value)
        return all(_sound(v, depth + 1) for v in value)
    return True


def _is_ts(v):
    return type(v) is int and 0 <= v <= _MAX_TS


def parse_label_line(text):
    """(file, label or None) of one line of labels.jsonl, or None for a line
    the server skips. The rules are the server's: an object with "file" (a
    string) and the optional "label", "batch", "source" (string or null) and
    "ts" (a whole number from 0 to 2^64 - 1), or an array of two to five of
    those in that order; a key given twice, a known key of another type, a
    nested value in a known key, NaN or Infinity, an unpaired surrogate, or
    more than 32 levels of nesting make the line malformed."""
    try:
        value = _DECODER.decode(text)
    except (ValueError, RecursionError):
        return None
    if not _sound(value):
        return None
    if isinstance(value, _Pairs):
        keys = [k for k, _ in value]
        if len(set(keys)) != len(keys):
            return None
        fields = {k: v for k, v in value if k in _ENTRY_FIELDS}
        if "file" not in fields:
            return None
    elif isinstance(value, list):
        if not 2 <= len(value) <= len(_ENTRY_FIELDS):
            return None
        fields = dict(zip(_ENTRY_FIELDS, value))
    else:
        return None
    for key, v in fields.items():
        if key == "ts":
            ok = _is_ts(v)
        elif key == "file":
            ok = isinstance(v, str)
        else:
            ok = v is None or isinstance(v, str)
        if not ok:
            return None
    return fields["file"], fields.get("label")


def read_label_lines(data):
    """(file, label or None) of every line of a labels.jsonl's bytes that the
    server reads, in file order. As the server does: lines end at a line feed
    (one carriage return before it goes too), a UTF-8 byte order mark opens
    only the first line, and each ill-formed UTF-8 sequence reads as U+FFFD."""
    lines = data.split(b"\n")
    ended = [True] * (len(lines) - 1) + [False]
    if lines and lines[-1] == b"":
        lines.pop()
        ended.pop()
    for i, (raw, has_end) in enumerate(zip(lines, ended)):
        if has_end and raw.endswith(b"\r"):
            raw = raw[:-1]
        if i == 0 and raw.startswith(b"\xef\xbb\xbf"):
            raw = raw[3:]
        text = raw.decode("utf-8", errors="replace")
        if not text.strip(" \t\r\n"):
            continue
        entry = parse_label_line(text)
        if entry is not None:
            yield entry


def read_labels(path):
    """Latest label of each file in a labels.jsonl; a null label clears the
    file. Every step reads the label file through this, so each sees the
    labels the server shows."""
    try:
        with open(path, "rb") as f:
            data = f.read()
    except OSError as exc:
        raise StepError(f"cannot read labels {path}: {exc.strerror or exc}") from exc
    labels = {}
    for name, label in read_label_lines(data):
        if label is None:
            labels.pop(name, None)
        else:
            labels[name] = label
    return labels


def is_bare_file_name(name):
    """A name that stays inside the cache folder when joined to it (the label
    store's own rule): no folder part, no drive, not "." or "..", no control
    character."""
    if not name or name in (".", "..") or any(c in name for c in "/\\:"):
        return False
    return not any(ord(c) < 0x20 or 0x7F <= ord(c) <= 0x9F for c in name)


def cache_path(cache_dir, name):
    """The cache file a label names, or None (with a warning) for a name that
    would lead out of the cache folder."""
    if not is_bare_file_name(name):
        print(f"warning: label for {name!r} skipped: not a file name in the cache", file=sys.stderr, flush=True)
        return None
    return os.path.join(cache_dir, name)


def folder_images(folder):
    try:
        names = sorted(os.listdir(folder))
    except OSError as exc:
        print(f"warning: cannot list {folder}: {exc}", file=sys.stderr)
        return []
    return [os.path.join(folder, n) for n in names if os.path.splitext(n)[1].lower() in IMAGE_EXTS]


def features(path):
    """The detector's input row of one image file, read as the worker reads it."""
    return worker.feature_row(worker.score_file(path)["scores"])


def auc(y, s):
    order = np.argsort(s, kind="mergesort")
    ranks = np.empty(len(s))
    ranks[order] = np.arange(1, len(s) + 1)
    for v in np.unique(s):  # ties share their mean rank
        tie = s == v
        ranks[tie] = ranks[tie].mean()
    pos = y == 1
    n_pos, n_neg = int(pos.sum()), int((~pos).sum())
    if n_pos == 0 or n_neg == 0:
        return float("nan")
    return float((ranks[pos].sum() - n_pos * (n_pos + 1) / 2) / (n_pos * n_neg))


def binary_labels(labels):
    """File -> 1 (petrified) or 0 (normal); partial and other labels are left out."""
    return {f: int(l == POSITIVE) for f, l in labels.items() if l in (POSITIVE, NEGATIVE)}


def file_digest(path):
    h = hashlib.sha256()
    with open(path, "rb") as f:
        for chunk in iter(lambda: f.read(1 << 20), b""):
            h.update(chunk)
    return h.hexdigest()


def read_split(path):
    """The split file written by build_eval_set.py."""
    try:
        with open(path, encoding="utf-8") as f:
            split = json.load(f)
    except OSError as exc:
        raise StepError(f"cannot read the test split {path}: {exc.strerror or exc}; "
                        "run \"Set aside test images\" first") from exc
    except ValueError as exc:
        raise StepError(f"the test split {path} is not valid JSON: {exc}; "
                        "run \"Set aside test images\" again") from exc
    if (not isinstance(split, dict) or not isinstance(split.get("labels"), dict)
            or not isinstance(split.get("test"), list) or not isinstance(split.get("train"), list)):
        raise StepError(f"the test split {path} has no labels; run \"Set aside test images\" again")
    return split


def split_digest(split):
    """SHA-256 of the split's test side, the files a detector must not have
    been trained on: the probe records it, and the steps that measure on
    those files check it."""
    test = sorted(t for t in split.get("test", []) if isinstance(t, str))
    return hashlib.sha256(json.dumps(test, ensure_ascii=False, separators=(",", ":")).encode("utf-8")).hexdigest()


def split_samples(split, part, cache_dir):
    """(path, y) of the files in the split's `part` ("train" or "test")."""
    labels = split["labels"]
    out = []
    for name in split.get(part, []):
        y = labels.get(name) if isinstance(name, str) else None
        if y in (POSITIVE, NEGATIVE):
            path = cache_path(cache_dir, name)
            if path is not None:
                out.append((path, int(y == POSITIVE)))
    return out


def load_probe(path):
    """The detector file, checked by the worker's own rule: a file the worker
    would ignore (another scorer's, malformed coefficients) is refused here
    too, so no step reports on a detector that is not in use."""
    try:
        probe = worker.Probe(path)
    except OSError as exc:
        raise StepError(f"cannot read the detector {path}: {exc.strerror or exc}; "
                        "run \"Train detector\" first") from exc
    except (ValueError, KeyError, TypeError) as exc:
        raise StepError(f"the detector {path} cannot be used by the scorer ({exc}); "
                        "run \"Train detector\" again") from exc
    probe.path = path
    return probe


def check_held_out(probe, split, split_path):
    """Refuses to measure on a split whose test side the detector was not
    trained without: trained before "Set aside test images", or on another
    split, it has seen these images."""
    held = probe.data.get("eval_split")
    recorded = held.get("sha256") if isinstance(held, dict) else None
    if recorded is None:
        raise StepError(f"the detector {probe.path} was trained without a held-out test split, so it has seen "
                        f"the test images of {split_path}; run \"Train detector\" again after "
                        "\"Set aside test images\"")
    if recorded != split_digest(split):
        raise StepError(f"the detector {probe.path} was trained with other test images set aside than those of "
                        f"{split_path}; run \"Train detector\" again")


# Below this many test images of a kind, a step's figures are flagged as rough.
FEW_TEST_IMAGES = 20


class Skipped:
    """Samples that could not be read: a broken image gets a line of its own;
    images missing from the cache (often hundreds, after a clean-up) get one
    summary line at the end."""

    def __init__(self):
        self.missing = 0
        self.first_missing = None

    def add(self, path, exc):
        if isinstance(exc, FileNotFoundError):
            self.missing += 1
            self.first_missing = self.first_missing or path
        else:
            print(f"skipped {path}: {type(exc).__name__}: {exc}", file=sys.stderr, flush=True)

    def report(self):
        if self.missing:
            print(f"skipped {self.missing} labelled image(s) missing from the cache (the first: {self.first_missing})",
                  file=sys.stderr, flush=True)


def score_samples(samples, probe, log_every=25):
    """Arrays (y, probe probability, heuristic) of the readable samples."""
    ys, probs, heur = [], [], []
    skipped = Skipped()
    for i, (path, y) in enumerate(samples, 1):
        try:
            row = features(path)
        except Exception as exc:  # a missing or broken image is skipped, not fatal
            skipped.add(path, exc)
            row = None
        if row is not None:
            ys.append(y)
            probs.append(probe.probability(row))
            heur.append(row[HEURISTIC_COLUMN])
        if i % log_every == 0 or i == len(samples):
            print(f"scored {i}/{len(samples)} images", flush=True)
    skipped.report()
    return np.array(ys, dtype=np.float64), np.array(probs, dtype=np.float64), np.array(heur, dtype=np.float64)


def heuristic_scores(samples, log_every=25):
    ys, hs = [], []
    skipped = Skipped()
    for i, (path, y) in enumerate(samples, 1):
        try:
            row = features(path)
        except Exception as exc:
            skipped.add(path, exc)
            row = None
        if row is not None:
            ys.append(y)
            hs.append(row[HEURISTIC_COLUMN])
        if i % log_every == 0 or i == len(samples):
            print(f"scored {i}/{len(samples)} images", flush=True)
    skipped.report()
    return np.array(ys, dtype=np.float64), np.array(hs, dtype=np.float64)


def confusion(y, s, thr):
    pred = s >= thr
    pos = y == 1
    tp = int((pred & pos).sum())
    fp = int((pred & ~pos).sum())
    fn = int((~pred & pos).sum())
    tn = int((~pred & ~pos).sum())
    precision = tp / (tp + fp) if tp + fp else 0.0
    recall = tp / (tp + fn) if tp + fn else 0.0
    f1 = 2 * precision * recall / (precision + recall) if precision + recall else 0.0
    return {"tp": tp, "fp": fp, "fn": fn, "tn": tn, "precision": precision, "recall": recall, "f1": f1}


def thresholds(step=0.01):
    n = int(round(1.0 / step))
    return [round(i * step, 4) for i in range(n + 1)]


def best_f1(y, s, grid=None):
    """The cut-off of highest F1; of equal ones the middle one, which keeps the
    widest margin on both sides when the classes separate cleanly."""
    rows = [dict(confusion(y, s, thr), thr=thr) for thr in grid or thresholds()]
    top = max(r["f1"] for r in rows)
    tied = [r for r in rows if r["f1"] >= top - 1e-12]
    return tied[len(tied) // 2]


def recall_at_precision(y, s, target, grid=None):
    """Highest recall of a cut-off whose precision reaches `target` (0 when none does)."""
    best = 0.0
    for thr in grid or thresholds():
        c = confusion(y, s, thr)
        if c["tp"] and c["precision"] >= target:
            best = max(best, c["recall"])
    return best


def clean(v):
    """JSON has no NaN: an undefined metric is written as null."""
    if isinstance(v, float) and not np.isfinite(v):
        return None
    if isinstance(v, dict):
        return {k: clean(x) for k, x in v.items()}
    if isinstance(v, list):
        return [clean(x) for x in v]
    return v


_UMASK = os.umask(0)
os.umask(_UMASK)


def write_json_atomic(path, value, indent=None):
    """Writes beside the target, syncs, renames and syncs the folder, so a
    reader never sees half a file and a full disk or a power cut leaves the
    old file whole. A symbolic link at `path` is replaced, never written
    through."""
    write_bytes_atomic(path, (json.dumps(clean(value), indent=indent, allow_nan=False) + "\n").encode("utf-8"))


def write_bytes_atomic(path, data):
    folder = os.path.dirname(os.path.abspath(path))
    os.makedirs(folder, exist_ok=True)
    fd, tmp = tempfile.mkstemp(prefix=".tmp-", suffix=".json", dir=folder)
    try:
        os.fchmod(fd, 0o666 & ~_UMASK)  # as open() would make it, not mkstemp's 0600
        with os.fdopen(fd, "wb") as f:
            f.write(data)
            f.flush()
            os.fsync(f.fileno())
        os.replace(tmp, path)
    except BaseException:
        try:
            os.unlink(tmp)
        except OSError:
            pass
        raise
    dir_fd = os.open(folder, os.O_RDONLY | os.O_DIRECTORY)
    try:
        os.fsync(dir_fd)
    finally:
        os.close(dir_fd)


def run(main):
    """Exit 0 on success, else 1 with the problem as one line on stderr."""
    try:
        code = main()
    except StepError as exc:
        print(f"error: {exc}", file=sys.stderr, flush=True)
        code = 1
    except Exception as exc:  # an unforeseen fault still ends with one readable line
        print(f"error: {type(exc).__name__}: {exc}", file=sys.stderr, flush=True)
        code = 1
    sys.exit(code)


SCORER_ID = worker.SCORER_ID
