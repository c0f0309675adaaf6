"""Writers store only what their readers take, clean up only their own temporaries,
and a loader resumes only inside an epoch."""

import os

import numpy as np
import pytest

import sonivex as sx
from sonivex.cli.png import write_png

from .conftest import make_scan


@pytest.mark.parametrize(
    "header, words",
    [
        (dict(sample_rate_mhz=0.0), "the sample rate 0.0 MHz"),
        (dict(sample_rate_mhz=-2.0), "the sample rate -2.0 MHz"),
        (dict(resolution_um=-1.0), "the resolution -1.0 um"),
        (dict(resolution_um=float("inf")), "the resolution inf um"),
    ],
)
def test_dataset_writers_refuse_what_their_readers_refuse(tmp_path, header, words):
    scan = make_scan(2, 4, 32, **header)
    source = tmp_path / "in.h5sam"
    scan.save(source)  # a scan file may say so; a dataset may not
    out = tmp_path / "out.h5samd"
    with pytest.raises(
        sx.FileFormatError, match=f"{source.name}' cannot be converted: its header has {words}"
    ):
        sx.convert([source], out)
    with pytest.raises(ValueError, match=f"cannot save the dataset: cube 0 has {words}"):
        sx.Dataset([scan]).save(out)
    assert not out.exists()


def test_unknown_resolution_and_rate_are_stored(tmp_path):
    scan = make_scan(2, 4, 32, sample_rate_mhz=float("nan"), resolution_um=0.0)
    sx.Dataset([scan]).save(tmp_path / "out.h5samd")
    assert sx.open_dataset(tmp_path / "out.h5samd", lazy=False).cube_resolutions_um == [0.0]


@pytest.mark.parametrize("writer", ["native", "python"])
def test_only_the_writers_own_stale_temporaries_are_removed(tmp_path, writer):
    target = tmp_path / ("t.h5samd" if writer == "native" else "t.png")
    keep = [
        f".{target.name}.tmp-notes.txt",
        f".{target.name}.tmp-abcdefghi",
        f".{target.name}.tmp-ABCDEFGH",
    ]
    for name in keep:
        (tmp_path / name).write_text("a user's file")
    os.mkfifo(tmp_path / f".{target.name}.tmp-fifo0000")
    stale = tmp_path / f".{target.name}.tmp-0a1b2c3d"
    stale.write_text("left by a killed writer")
    if writer == "native":
        sx.Dataset([make_scan(2, 4, 32)]).save(target)
    else:
        write_png(str(target), np.zeros((2, 2, 3), np.uint8))
    assert not stale.exists()
    assert sorted(os.listdir(tmp_path)) == sorted(
        [target.name, *keep, f".{target.name}.tmp-fifo0000"]
    )


def test_a_loader_state_past_the_epoch_is_refused():
    ds = sx.Dataset([make_scan(4, 4, 32)])
    loader = ds.loader(4, subset="all", seed=0)
    state = loader.state_dict()
    state["batches"] = len(loader)
    loader.load_state_dict(state)  # at the end: the next epoch starts
    state["batches"] = len(loader) + 1
    with pytest.raises(ValueError, match=f"more than this loader's {len(loader)} per epoch"):
        loader.load_state_dict(state)
