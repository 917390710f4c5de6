"""Decode limits, the memory budget the threads share, and the allocator
settings that keep full-size decodes from staying resident."""

import ctypes
import threading

# At most this many pixels are ever held decoded (a JPEG counts at its draft
# size), at most this many source pixels are read, and the threads together
# hold at most DECODE_BUDGET bytes of full-size images.
MAX_DECODE_PIXELS = 64_000_000
MAX_SOURCE_PIXELS = 1_000_000_000
DECODE_BUDGET = 640 << 20
BYTES_PER_DECODED_PIXEL = 10  # widest decoded mode (4) + one conversion (4) + reduction

# glibc's mallopt parameters (malloc.h).
M_TRIM_THRESHOLD = -1
M_MMAP_THRESHOLD = -3
# Blocks from here up are mapped on their own: above any analysis-sized array.
MMAP_THRESHOLD_BYTES = 8 << 20
# Free memory kept at the top of the heap: those arrays' pages between images.
TRIM_THRESHOLD_BYTES = 32 << 20


def return_big_buffers_to_the_system() -> bool:
    """Full-size decodes are allocated and freed whole; with glibc's sliding
    mmap threshold they would stay in the heap, and each thread's arena would
    keep its own, so resident memory would grow with the thread count. False
    where the C library has no mallopt."""
    try:
        libc = ctypes.CDLL(None)
        mallopt = libc.mallopt
    except (OSError, AttributeError):
        return False
    mallopt.argtypes = (ctypes.c_int, ctypes.c_int)
    mallopt.restype = ctypes.c_int
    ok = mallopt(M_MMAP_THRESHOLD, MMAP_THRESHOLD_BYTES) == 1
    return mallopt(M_TRIM_THRESHOLD, TRIM_THRESHOLD_BYTES) == 1 and ok


class DecodeBudget:
    """Bytes of full-size images the threads may hold at once; one image larger
    than the whole budget waits until it has the budget to itself."""

    def __init__(self, total: int) -> None:
        self._total = total
        self._free = total
        self._cond = threading.Condition()

    def reserve(self, size: int) -> int:
        """Waits until `size` bytes (at most the whole budget) are free and
        takes them; returns what was taken, for release."""
        size = min(size, self._total)
        with self._cond:
            while self._free < size:
                self._cond.wait()
            self._free -= size
        return size

    def try_reserve(self, size: int) -> int | None:
        """Takes `size` bytes (at most the whole budget) when they are free
        now; returns what was taken, or None."""
        size = min(size, self._total)
        with self._cond:
            if self._free < size:
                return None
            self._free -= size
        return size

    def release(self, size: int) -> None:
        with self._cond:
            self._free += size
            self._cond.notify_all()

    @property
    def free(self) -> int:
        with self._cond:
            return self._free


BUDGET = DecodeBudget(DECODE_BUDGET)
