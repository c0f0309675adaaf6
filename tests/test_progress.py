"""Stopping the long file operations: from the progress callback and by Ctrl-C (SIGINT).

Whatever stops them, an existing target keeps its bytes and no temporary
file is left beside it.
"""

import os
import signal

import pytest

import _sonivex as sx

from scan_helpers import make_scan


def _scan_files(directory, count=3, side=16):
    paths = []
    for k in range(count):
        scan = make_scan(nlines=side, cols=side, scanlen=256 + 32 * k, seed=k)
        paths.append(str(directory / f"s{k}.h5sam"))
        scan.to_h5sam(paths[-1])
    return paths


def _convert(paths, target, progress):
    sx.io.convert_h5sam_to_h5samd(paths, target, progress=progress)


def _save(paths, target, progress):
    sx.SAMDataset([sx.SAMScan(p) for p in paths]).save(target, progress=progress)


def _datasets(paths):
    """The scans as one-scan .h5samd files next to them (made once)."""
    out = []
    for p in paths:
        out.append(p + "d")
        if not os.path.exists(out[-1]):
            sx.io.convert_h5sam_to_h5samd([p], out[-1])
    return out


def _preprocess(paths, target, progress):
    source = os.path.join(os.path.dirname(target), "all.h5samd")
    if not os.path.exists(source):
        sx.io.convert_h5sam_to_h5samd(paths, source)
    sx.io._preprocess_h5samd(source, target, [("detrend", {})], progress=progress)


def _merge(paths, target, progress):
    sx.io._merge_h5samd(_datasets(paths), target, progress=progress)


OPERATIONS = [
    pytest.param(_convert, id="convert"),
    pytest.param(_save, id="save"),
    pytest.param(_preprocess, id="preprocess"),
    pytest.param(_merge, id="merge"),
]


def _old_target(directory):
    target = directory / "out.h5samd"
    target.write_bytes(b"the previous file")
    return target


def _left_alone(target):
    assert target.read_bytes() == b"the previous file"
    assert [p.name for p in target.parent.iterdir() if ".tmp-" in p.name] == []


@pytest.mark.parametrize("operation", OPERATIONS)
def test_an_exception_from_the_callback_stops_the_work(tmp_path, operation):
    paths = _scan_files(tmp_path)
    target = _old_target(tmp_path)
    seen = []

    def stop_after_first_batch(done, total):
        seen.append(done)
        if done > 0:
            raise LookupError("stop here")

    with pytest.raises(LookupError, match="stop here"):
        operation(paths, str(target), stop_after_first_batch)
    assert seen[0] == 0 and seen[-1] > 0
    _left_alone(target)


@pytest.mark.parametrize("operation", OPERATIONS)
@pytest.mark.parametrize(
    "moment",
    [
        pytest.param(lambda done, total: 0 < done < total, id="while-writing"),
        # After the last report only closing, syncing and renaming are left.
        pytest.param(lambda done, total: done == total, id="before-the-rename"),
    ],
)
def test_sigint_raises_keyboard_interrupt_at_the_next_check(tmp_path, operation, moment):
    paths = _scan_files(tmp_path, count=4, side=64)  # X of 22 MiB: several batches
    target = _old_target(tmp_path)
    sent = []

    def interrupt(done, total):
        if moment(done, total) and not sent:
            sent.append(done)
            os.kill(os.getpid(), signal.SIGINT)

    with pytest.raises(KeyboardInterrupt):
        operation(paths, str(target), interrupt)
    assert sent
    _left_alone(target)


def test_load_stops_on_sigint(tmp_path):
    target = tmp_path / "d.h5samd"
    sx.io.convert_h5sam_to_h5samd(_scan_files(tmp_path), str(target))

    def interrupt(done, total):
        if done == 0:
            os.kill(os.getpid(), signal.SIGINT)

    with pytest.raises(KeyboardInterrupt):
        sx.SAMDataset.load(str(target), progress=interrupt)
    assert sx.SAMDataset.load(str(target)).num_samples == 3 * 256
