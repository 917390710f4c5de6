"""Turns at the interpreter for the worker's threads.

A request's own Python and its many short numpy steps each hand the
interpreter lock over and take it back; threads doing them side by side
hand it to each other at every step, a sleep and a wake-up each, which cost
more than the steps themselves (four threads scored fewer images than one).
So one thread at a time has the turn, for the whole of a request, and gives
it up only to wait for the decode budget or around a long call on a large
image that runs without the interpreter lock (its decode, its resampling):
other requests go on meanwhile, and a thumbnail is scored with no hand-over
at all. A thumbnail's own decode is too short to be worth one while numpy
measures: measured, threads that gave the turn up around every decode and
resampling scored no more thumbnails than one thread alone, its sixty numpy
steps each handing the lock over. The native pixel core measures in one call
without the lock, and then the turn is given up around every decode,
resampling and measure: a thumbnail then holds the interpreter for its
Python alone, and several are decoded and measured at once.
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
_every_call = False


def give_up_around_every_call(every: bool) -> None:
    """Whether the turn is given up around every call without the interpreter
    lock (the native core measures), or only around long ones (numpy does)."""
    global _every_call
    _every_call = every


def gives_up_around_every_call() -> bool:
    return _every_call


def long_call(pixels: int) -> bool:
    """Whether a call without the interpreter lock on an image of `pixels` is
    worth giving the turn up for."""
    return _every_call or pixels >= LONG_CALL_PIXELS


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
