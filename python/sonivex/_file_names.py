"""The rule for the names of scan and dataset files: they end in ``.h5sam`` or ``.h5samd``,
in lower case, as the native converter and the dataset readers and writers require.

The scan readers and writers used to take ``.h5sam`` in any letter case; such a name still
works, with a DeprecationWarning, where it was accepted.
"""

from __future__ import annotations

from typing import Literal

from ._warnings import warn_deprecated

SCAN_EXTENSION = ".h5sam"
DATASET_EXTENSION = ".h5samd"


def require_extension(
    name: str, extensions: tuple[str, ...], kind: str, *, other_case: bool = True
) -> None:
    """ValueError unless ``name`` ends in one of ``extensions`` (lower case).

    ``.h5sam`` in another letter case passes with a DeprecationWarning when ``other_case``
    (where it was accepted) and is refused otherwise. ``kind`` names the file in messages.
    """
    if name.endswith(extensions):
        return
    if other_case and SCAN_EXTENSION in extensions and name.lower().endswith(SCAN_EXTENSION):
        warn_deprecated(
            f"{name!r}: a name ending in {name[-len(SCAN_EXTENSION) :]} instead of "
            f"{SCAN_EXTENSION} is deprecated: rename the file to end in {SCAN_EXTENSION}"
        )
        return
    raise ValueError(
        f"{name!r} is not a {kind}: the name must end in "
        + " or ".join(extensions)
        + " (lower case)"
    )


def file_format(name: str) -> Literal["scan", "dataset"] | None:
    """Which opener ``name`` is for, by its extension in any letter case (the opener then
    applies :func:`require_extension`); None for other names."""
    lowered = name.lower()
    if lowered.endswith(DATASET_EXTENSION):
        return "dataset"
    if lowered.endswith(SCAN_EXTENSION):
        return "scan"
    return None
