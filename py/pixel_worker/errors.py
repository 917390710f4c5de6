"""The two per-image failures: their text is the result's "error"."""


class ImageTooLarge(Exception):
    """An image beyond the decode limits."""


class BadImage(Exception):
    """A file that cannot be scored as it is."""
