"""Intersphinx inventories read from local files only, so that a build never needs the network.

``./run docs`` (and ``./run test``) extract the ``objects.inv`` of Debian's
documentation packages into ``$SONIVEX_DOCS_INVENTORIES`` (default
``~/.cache/sonivex/inventories``) as ``<project>.inv``. A project without a
local inventory (NumPy: Debian ships no documentation package for it, and the
registry's numpy wheel carries no built documentation) is left out of the mapping: its names then show as plain text instead of links, and
Sphinx neither fetches anything nor warns.
"""

from __future__ import annotations

import os
from pathlib import Path


def directory() -> Path:
    configured = os.environ.get("SONIVEX_DOCS_INVENTORIES")
    if configured:
        return Path(configured)
    cache = os.environ.get("XDG_CACHE_HOME") or os.path.join(os.path.expanduser("~"), ".cache")
    return Path(cache) / "sonivex" / "inventories"


def mapping(urls: dict[str, str]) -> dict[str, tuple[str, str]]:
    """``intersphinx_mapping`` for the projects in ``urls`` that have a local inventory."""
    found = {}
    for name, url in urls.items():
        path = directory() / f"{name}.inv"
        if path.is_file():
            found[name] = (url, str(path))
    missing = sorted(set(urls) - set(found))
    if missing:
        print(
            f"intersphinx: no local inventory for {', '.join(missing)} in {directory()}; "
            "their names are not linked"
        )
    return found
