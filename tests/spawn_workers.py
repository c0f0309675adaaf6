"""Run in worker processes started with the spawn method by tests/test_pickling.py."""


def echo(obj):
    """Sends the object back: it crosses the process boundary twice."""
    return obj


def deferred_scan_in_worker(scan):
    """How a deferred scan arrives in a worker, then its samples read there."""
    arrived_loaded = scan.loaded
    return arrived_loaded, len(scan), scan.data.copy()
