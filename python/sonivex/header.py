"""Acquisition metadata: :class:`Header`."""

from __future__ import annotations

from ._header import (
    ConversionError,
    ConversionOverflowError,
    ExtraValue,
    Header,
)

__all__ = ["ConversionError", "ConversionOverflowError", "ExtraValue", "Header"]

# Defined below the modules that use them; documented, pickled and shown here.
for _public in (Header,):
    _public.__module__ = __name__
del _public
