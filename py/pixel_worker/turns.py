"""Turns at the interpreter for the worker's threads.

A request's own Python and its many short numpy steps each hand the
interpreter lock over and take it back; threads doing them side by side
hand it to each other at every step, a sleep and a wake-up each, which cost
more than the steps themselves (four threads scored fewer images than one).
So one thread at a time has the turn, for the whole of a request, and gives
it up only to wait for the decode budget or around a long call on a large
image that runs without the interpreter lock (its decode, its resampling):
other requests go on meanwhile, and a thumbnail is scored with no hand-over
at all. A thumbnail's own decode is too short to be worth one: measured,
threads that gave the turn up around every decode and resampling scored no
more thumbnails than one thread alone.
"""

import threading
from collections.abc import Iterator
from contextlib import contextmanager

_TURN = threading.Lock()
_mine = threading.local()


def _holding() -> bool:
    return getattr(_mine, "held", False)


@contextmanager
def python_turn() -> Iterator[None]:
    """Holds the turn for the block (at once when this thread holds it already)."""
    if _holding():
        yield
        return
    with _TURN:
        _mine.held = True
        try:
            yield
        finally:
            _mine.held = False


# From this many pixels on, an image's decode or resampling takes several
# milliseconds: long enough for other requests to have the turn meanwhile.
LONG_CALL_PIXELS = 1_000_000


@contextmanager
def outside_turn(give_up: bool = True) -> Iterator[None]:
    """Gives the turn up for the block when `give_up` and this thread holds
    it, and takes it back after: for a wait, or a long call without the
    interpreter lock."""
    if not give_up or not _holding():
        yield
        return
    _mine.held = False
    _TURN.release()
    try:
        yield
    finally:
        _TURN.acquire()
        _mine.held = True
