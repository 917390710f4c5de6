"""The worker's side of the line protocol: one JSON object per line. stdin
carries requests {"id", "path"}; stdout carries the ready line
{"id": "__ready__", "provenance": {...}} and then exactly one result line per
request, in any order; everything else (progress, warnings, tracebacks) goes
to stderr. Every line written is valid UTF-8: the server stops reading a
worker whose output is not."""

import json
import os
import sys
import threading
import traceback
from dataclasses import dataclass
from typing import BinaryIO, Callable, NoReturn

READY_ID = "__ready__"
# The exit status of a worker that can no longer answer.
EXIT_LOST = 1


def log(message: str) -> None:
    """One line of log text on stderr, which the server logs and keeps."""
    print(message, file=sys.stderr, flush=True)


def log_exception(message: str) -> None:
    """`message` and the traceback of the exception being handled."""
    log(f"{message}\n{traceback.format_exc().rstrip()}")


def exit_lost(message: str) -> NoReturn:
    """Logs why the worker cannot go on and ends the process at once, from any
    thread: a worker that silently stops answering would hold every request
    until its timeout."""
    log(f"{message}; exiting")
    os._exit(EXIT_LOST)


@dataclass(frozen=True)
class Request:
    id: str
    path: str


class BadRequest(Exception):
    """A request line that cannot be served; `request_id` is its id when the
    line had a readable one, so that it still gets its one reply."""

    def __init__(self, reason: str, request_id: str | None = None) -> None:
        super().__init__(reason)
        self.request_id = request_id


def parse_request(raw: bytes) -> Request | None:
    """The request of one stdin line (its line end included or not); None for
    a blank line. Bytes that are not UTF-8 read as U+FFFD."""
    text = raw.decode("utf-8", errors="replace").strip()
    if not text:
        return None
    try:
        value = json.loads(text)
    except (ValueError, RecursionError) as exc:
        raise BadRequest(f"not JSON ({exc})") from None
    if not isinstance(value, dict):
        raise BadRequest("not a JSON object")
    request_id = value.get("id")
    if not isinstance(request_id, str):
        raise BadRequest("no string id")
    path = value.get("path")
    if not isinstance(path, str):
        raise BadRequest("no string path", request_id)
    return Request(request_id, path)


def encode_line(obj: dict) -> bytes:
    """One protocol line as UTF-8 bytes, line feed included. Text that has no
    UTF-8 form (a lone surrogate, which JSON escapes can carry in) is written
    with JSON's ASCII escapes instead, so the line keeps the same meaning.
    Raises ValueError for a number JSON cannot hold (NaN, infinity)."""
    text = json.dumps(obj, allow_nan=False, ensure_ascii=False, separators=(",", ":"))
    try:
        return (text + "\n").encode("utf-8")
    except UnicodeEncodeError:
        return (json.dumps(obj, allow_nan=False, ensure_ascii=True, separators=(",", ":")) + "\n").encode("ascii")


class Replies:
    """Writes whole lines to the protocol stream, one at a time. A line that
    cannot be written (the server closed the pipe) ends the worker through
    `lost`: no later reply could reach the server either."""

    def __init__(self, stream: BinaryIO, lost: Callable[[str], NoReturn] = exit_lost) -> None:
        self._stream = stream
        self._lost = lost
        self._lock = threading.Lock()

    def send(self, obj: dict) -> None:
        """Writes `obj` as one line; ValueError when it holds a number JSON
        cannot carry (nothing is written then)."""
        line = encode_line(obj)
        with self._lock:
            try:
                self._stream.write(line)
                self._stream.flush()
            except (OSError, ValueError) as exc:  # ValueError: the stream is closed
                self._lost(f"cannot write the reply to {obj.get('id')!r}: {exc}")

    def reply(self, request_id: str, result: dict) -> None:
        """The one reply to a request: `result` under its id, or, when the
        result cannot be written as JSON, an error saying so."""
        try:
            self.send({"id": request_id, **result})
        except ValueError as exc:
            log(f"result for {request_id!r} not sendable: {exc}")
            self.send({"id": request_id, "error": f"unserialisable result: {exc}"})
