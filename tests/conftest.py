import os

import numpy as np
import pytest

# Set by `./run sanitize`: AddressSanitizer aborts the process on an allocation
# request beyond its limit (about 1 TiB) instead of failing it, so tests that
# deliberately ask for multi-TiB buffers to check the MemoryError path are skipped.
SANITIZED = bool(os.environ.get("SONIVEX_SANITIZE"))

# Two threads unless the caller says otherwise (before the module starts its
# runtime): some tests size their inputs to span several blocks or batches, and
# those grow with the thread count; results never depend on it (tests that
# compare thread counts start child processes with their own setting).
os.environ.setdefault("OMP_NUM_THREADS", "2")


def pytest_collection_modifyitems(config, items):
    for item in items:
        if "browser" in getattr(item, "fixturenames", ()):
            item.add_marker(pytest.mark.browser)
    if not SANITIZED:
        return
    skip = pytest.mark.skip(reason="AddressSanitizer aborts on multi-TiB allocation requests")
    for item in items:
        if "huge_alloc" in item.keywords:
            item.add_marker(skip)


@pytest.fixture
def rng():
    return np.random.default_rng(20261215)
