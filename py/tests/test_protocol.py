"""The worker's line protocol: what a request line reads as, what a reply
line is written as, and that every request gets exactly one reply or the
worker says why it stops, in process and through the real script."""

import io
import json
import os
import subprocess
import sys
import threading
from pathlib import Path

import pytest

from pixel_worker import main as worker_main
from pixel_worker import turns
from pixel_worker.protocol import BadRequest, Replies, Request, encode_line, parse_request

WORKER = Path(__file__).resolve().parent.parent / "worker.py"


@pytest.mark.parametrize("line, expected", [
    (b'{"id":"a","path":"/c/x.jpg"}\n', Request("a", "/c/x.jpg")),
    (b'  {"path":"p","id":"b","extra":[1]}\r\n', Request("b", "p")),
    (b'{"id":"\\ud800","path":"p"}', Request("\ud800", "p")),  # valid JSON, no UTF-8 form
    (b'{"id":"i","path":"caf\xe9.png"}', Request("i", "caf\ufffd.png")),  # not UTF-8
    (b"\n", None),
    (b"   \r\n", None),
])
def test_request_lines(line, expected):
    assert parse_request(line) == expected


@pytest.mark.parametrize("line, request_id", [
    (b"not json", None),
    (b'["a","p"]', None),
    (b'{"path":"p"}', None),
    (b'{"id":7,"path":"p"}', None),
    (b'{"id":"a"}', "a"),
    (b'{"id":"a","path":null}', "a"),
    (b'{"id":"a","path":"p"} trailing', None),
])
def test_bad_request_lines_keep_the_id_they_have(line, request_id):
    with pytest.raises(BadRequest) as caught:
        parse_request(line)
    assert caught.value.request_id == request_id


@pytest.mark.parametrize("obj", [
    {"id": "plain", "scores": {"x": 0.5}},
    {"id": "caf\u00e9 \u6f22", "error": "bad \"quote\" \\ tab\t"},
    {"id": "\ud800", "error": "no such file: '\udcff'"},
])
def test_reply_lines_are_one_line_of_utf8_that_reads_back(obj):
    line = encode_line(obj)
    assert line.endswith(b"\n") and line.count(b"\n") == 1
    assert json.loads(line.decode("utf-8")) == obj


def test_non_ascii_text_is_written_unescaped():
    assert encode_line({"id": "caf\u00e9"}) == '{"id":"caf\u00e9"}\n'.encode("utf-8")


def test_a_result_json_cannot_hold_becomes_an_error_reply():
    out = io.BytesIO()
    Replies(out).reply("n", {"scores": {"x": float("nan")}})
    reply = json.loads(out.getvalue())
    assert reply["id"] == "n" and "unserialisable" in reply["error"]


class LostCalled(Exception):
    pass


class BrokenStream(io.RawIOBase):
    def writable(self):
        return True

    def write(self, b):
        raise BrokenPipeError(32, "Broken pipe")


def test_a_reply_that_cannot_be_written_ends_the_worker():
    reasons = []

    def lost(reason):
        reasons.append(reason)
        raise LostCalled

    with pytest.raises(LostCalled):
        Replies(BrokenStream(), lost).reply("r1", {"error": "x"})
    assert reasons and "'r1'" in reasons[0] and "Broken pipe" in reasons[0]


@pytest.mark.parametrize("every_call", [False, True], ids=["numpy turns", "native core turns"])
def test_every_request_gets_exactly_one_reply_whatever_its_scoring_does(capfd, every_call):
    def score(path):
        kind = path.split(":")[0]
        if kind == "boom":
            raise RuntimeError("scorer bug")
        if kind == "nan":
            return {"scores": {"x": float("nan")}}
        return {"scores": {"x": 1.0}}

    kinds = ["ok", "boom", "nan"]
    ids = [f"r{i}" for i in range(300)]
    lines = [json.dumps({"id": i, "path": f"{kinds[n % 3]}:{n}"}).encode() + b"\n" for n, i in enumerate(ids)]
    lines += [b'{"id":"nopath"}\n', b"garbage\n"]
    out = io.BytesIO()
    before = turns.gives_up_around_every_call()
    turns.give_up_around_every_call(every_call)  # every request on the pool when True
    try:
        worker_main.serve(lines, Replies(out), score, threads=4, lost=pytest.fail)
    finally:
        turns.give_up_around_every_call(before)
    replies = [json.loads(line) for line in out.getvalue().splitlines()]
    by_id = {}
    for r in replies:
        by_id.setdefault(r["id"], []).append(r)
    assert sorted(by_id) == sorted(ids + ["nopath"])
    assert all(len(v) == 1 for v in by_id.values())
    assert by_id["r0"][0]["scores"] == {"x": 1.0}
    assert by_id["r1"][0]["error"] == "RuntimeError: scorer bug"
    assert "unserialisable" in by_id["r2"][0]["error"]
    assert "bad request" in by_id["nopath"][0]["error"]
    err = capfd.readouterr().err
    assert "Traceback" in err and "scorer bug" in err  # an unexpected failure is logged whole
    assert "unreadable request line" in err


def test_a_request_left_without_a_reply_ends_the_worker_with_the_reason(capfd):
    class FailingReplies(Replies):
        def reply(self, request_id, result):
            raise RuntimeError("writer bug")

    reasons = []
    done = threading.Event()

    def lost(reason):
        reasons.append(reason)
        done.set()

    worker_main.serve([b'{"id":"q","path":"p"}\n'], FailingReplies(io.BytesIO()), lambda p: {}, 2, lost)
    assert done.wait(10)
    assert reasons == ["request 'q' is left without a reply"]
    err = capfd.readouterr().err
    assert "writer bug" in err and "Traceback" in err


def start_worker(**kw):
    env = {**os.environ, "PYTHONUNBUFFERED": "1", "PYTHONIOENCODING": "utf-8"}
    env.pop("VUZAVIZ_PROBE", None)
    return subprocess.Popen([sys.executable, "-u", str(WORKER)], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, env=env, **kw)


def test_the_script_answers_every_request_once_a_lone_surrogate_id_included(tmp_path):
    from PIL import Image
    Image.new("RGB", (64, 48), (90, 100, 110)).save(tmp_path / "ok.png")
    requests = [
        {"id": "ok", "path": str(tmp_path / "ok.png")},
        {"id": "\ud800", "path": str(tmp_path / "ok.png")},
        {"id": "missing", "path": str(tmp_path / "none.png")},
        {"id": "caf\u00e9", "path": str(tmp_path / "\u00e9t\u00e9.png")},
    ]
    text = "".join(json.dumps(r) + "\n" for r in requests)  # ASCII escapes, as JSON allows
    proc = start_worker()
    out, err = proc.communicate(text.encode("ascii"), timeout=120)
    assert proc.returncode == 0, err.decode()
    lines = out.decode("utf-8").splitlines()  # every line is UTF-8
    ready = json.loads(lines[0])
    assert ready["id"] == "__ready__" and ready["provenance"]["scores"] is True
    replies = [json.loads(line) for line in lines[1:]]
    assert sorted(r["id"] for r in replies) == sorted(r["id"] for r in requests)
    by_id = {r["id"]: r for r in replies}
    assert "scores" in by_id["ok"] and by_id["\ud800"]["scores"] == by_id["ok"]["scores"]
    assert "error" in by_id["missing"] and "error" in by_id["caf\u00e9"]


def test_the_script_exits_with_the_reason_when_its_replies_cannot_be_written(tmp_path):
    proc = start_worker()
    assert json.loads(proc.stdout.readline())["id"] == "__ready__"
    proc.stdout.close()  # the server is gone
    proc.stdin.write(b'{"id":"late","path":"/nonexistent.png"}\n')
    proc.stdin.flush()
    assert proc.wait(timeout=60) != 0  # it does not wait for more input
    err = proc.stderr.read().decode()
    proc.stdin.close()
    assert "cannot write the reply to 'late'" in err and "exiting" in err
