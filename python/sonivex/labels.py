"""Per-A-scan class labels: :class:`Labels`."""

from __future__ import annotations

from ._labels import (
    HEALTHY,
    UNLABELED,
    Labels,
)

__all__ = ["HEALTHY", "UNLABELED", "Labels"]

# Defined below the modules that use them; documented, pickled and shown here.
for _public in (Labels,):
    _public.__module__ = __name__
del _public
