"""sonivex.torch with a real torch.utils.data.DataLoader: workers under fork and spawn, epochs
and resuming. Runs in .venv-torch (Python 3.11 with a CPU build of torch, see
tests/test_torch_env.py); skipped where torch is not installed."""

import json
import os
import pathlib
import subprocess
import sys
import warnings

import numpy as np
import pytest

import sonivex as sx

from .conftest import make_scan, s3_server

pytestmark = pytest.mark.torch
torch = pytest.importorskip("torch")
from sonivex.torch import BatchDataset, DataLoader  # noqa: E402


@pytest.fixture(scope="module")
def lazy_file(tmp_path_factory):
    path = tmp_path_factory.mktemp("torch") / "pool.h5samd"
    sx.Dataset([make_scan(12, 20, 300, seed=k) for k in range(5)]).save(path)
    return path


def _split(ds):
    ds.split(0.2, seed=0, groups="cube")
    return ds


def _arrays(batches):
    return [(np.asarray(x), np.asarray(y)) for x, y in batches]


def _assert_same(got, want):
    assert len(got) == len(want) > 2
    for (x, y), (x0, y0) in zip(got, want, strict=True):
        np.testing.assert_array_equal(x, x0)
        np.testing.assert_array_equal(y, y0)


@pytest.mark.parametrize("lazy", [True, False], ids=["lazy", "eager"])
def test_workers_yield_the_loaders_batches_in_its_order(lazy_file, lazy):
    ds = _split(sx.open_dataset(lazy_file, lazy=lazy))
    steps = [("envelope", {})]
    want = [_arrays(ds.loader(64, seed=3, epoch=e, transform=steps)) for e in (0, 1)]
    loader = ds.loader(64, seed=3, transform=steps)
    torch_loader = DataLoader(loader, num_workers=2, multiprocessing_context="fork")
    got = list(torch_loader)
    assert isinstance(got[0][0], torch.Tensor) and got[0][0].dtype == torch.float32
    assert got[0][1].dtype == torch.int64
    _assert_same(_arrays(got), want[0])
    rows = np.sort(loader.order())
    np.testing.assert_array_equal(rows, ds.train_indices)  # each training row once
    second = _arrays(torch_loader)  # the next pass is the next epoch
    assert not np.array_equal(second[0][0], want[0][0][0])
    _assert_same(second, want[1])
    torch_loader.set_epoch(0)
    _assert_same(_arrays(torch_loader), want[0])
    # The workers are kept: the same processes serve a pass broken off mid-epoch, its
    # continuation and a resume from another seed's state, each told where it starts.
    workers = {w.pid for w in torch_loader._iterator._workers}
    torch_loader.set_epoch(1)
    head = [batch for _, batch in zip(range(2), torch_loader, strict=False)]
    _assert_same(_arrays(head) + _arrays(torch_loader), want[1])
    other = ds.loader(64, seed=11, transform=steps)
    whole = _arrays(ds.loader(64, seed=11, transform=steps))
    for _ in zip(range(3), other, strict=False):
        pass
    torch_loader.load_state_dict(other.state_dict())
    _assert_same(whole[:3] + _arrays(torch_loader), whole)
    assert {w.pid for w in torch_loader._iterator._workers} == workers


# A spawned worker starts a new interpreter and imports torch (seconds each): one
# DataLoader pass under spawn, resumed, shows both the fresh workers and the resume.
@pytest.mark.parametrize("context", ["fork", "spawn"])
def test_resuming_mid_epoch_with_workers(lazy_file, context):
    ds = _split(sx.open_dataset(lazy_file, lazy=True))
    whole = _arrays(ds.loader(50, seed=9, epoch=2))
    first = DataLoader(
        ds.loader(50, seed=9, epoch=2),
        num_workers=0 if context == "spawn" else 2,
        multiprocessing_context=None if context == "spawn" else context,
    )
    taken = []
    for batch in first:
        taken.append(batch)
        if len(taken) == 5:
            break
    state = first.state_dict()
    assert state["batches"] == 5
    again = DataLoader(ds.loader(50, seed=0), num_workers=2, multiprocessing_context=context)
    again.load_state_dict(state)
    assert len(BatchDataset(again.batches)) == len(whole) - 5
    _assert_same(_arrays(taken) + _arrays(again), whole)


def test_workers_stream_from_a_url_as_from_the_local_file(lazy_file):
    pytest.importorskip("moto")
    from sonivex import _object_store

    with s3_server() as options:
        fs = _object_store.filesystem(options)
        fs.mkdir("bucket")
        fs.put(str(lazy_file), "bucket/pool.h5samd")
        local = _split(sx.open_dataset(lazy_file, lazy=True))
        remote = _split(
            sx.open_dataset("s3://bucket/pool.h5samd", lazy=True, storage_options=options)
        )
        for rank in (0, 1):
            # Forked workers read the bucket through mirrors of their own.
            want = _arrays(local.loader(40, seed=4, rank=rank, world_size=2, buffer_blocks=1))
            got = DataLoader(
                remote.loader(40, seed=4, rank=rank, world_size=2, buffer_blocks=1),
                num_workers=2,
                multiprocessing_context="fork",
            )
            _assert_same(_arrays(got), want)
        # Resumed mid-epoch, in a second epoch.
        whole = _arrays(local.loader(40, seed=4, epoch=1))
        first = DataLoader(remote.loader(40, seed=4, epoch=1), num_workers=2)
        taken = [batch for _, batch in zip(range(3), first, strict=False)]
        again = DataLoader(remote.loader(40, seed=4), num_workers=2)
        again.load_state_dict(first.state_dict())
        _assert_same(_arrays(taken) + _arrays(again), whole)


def test_map_style_subsets_and_refused_options(lazy_file):
    ds = _split(sx.open_dataset(lazy_file, lazy=True))
    train = ds.subset("train")
    batches = list(
        torch.utils.data.DataLoader(
            train,
            batch_size=32,
            shuffle=True,
            num_workers=2,
            multiprocessing_context="fork",
            generator=torch.Generator().manual_seed(0),
        )
    )
    assert sum(len(y) for _, y in batches) == len(train)
    assert batches[0][0].shape == (32, 300) and batches[0][1].dtype == torch.int64
    for bad in (
        {"batch_size": 8},
        {"shuffle": True},
    ):
        with pytest.raises(ValueError):
            DataLoader(ds.loader(8, seed=0), **bad)


def test_importing_sonivex_does_not_import_torch():
    code = "import sys, sonivex; sys.exit('torch' in sys.modules)"
    assert subprocess.run([sys.executable, "-c", code]).returncode == 0


def _fit(loader, tmp_path, ckpt_path=None, every_n_train_steps=None):
    """Lightning's fit for 4 epochs on the CPU; the batches each training step got, as
    ``(epoch, X)``. Checkpoints go to tmp_path: every n steps, and at each epoch's end."""
    lightning = pytest.importorskip("lightning")
    seen = []

    class Model(lightning.LightningModule):
        def __init__(self):
            super().__init__()
            self.layer = torch.nn.Linear(300, 1)

        def training_step(self, batch, batch_idx):
            X, _ = batch
            seen.append((self.current_epoch, X.numpy().copy()))
            return self.layer(X).mean()

        def configure_optimizers(self):
            return torch.optim.SGD(self.parameters(), lr=0.01)

    checkpoints = lightning.pytorch.callbacks.ModelCheckpoint
    callbacks = [checkpoints(dirpath=tmp_path / "epochs", save_top_k=-1, filename="{epoch}")]
    if every_n_train_steps:
        callbacks.append(
            checkpoints(
                dirpath=tmp_path / "steps",
                every_n_train_steps=every_n_train_steps,
                save_top_k=-1,
                filename="{step}",
            )
        )
    trainer = lightning.Trainer(
        max_epochs=4,
        accelerator="cpu",
        devices=1,
        logger=False,
        callbacks=callbacks,
        enable_progress_bar=False,
        enable_model_summary=False,
    )
    trainer.fit(Model(), train_dataloaders=loader, ckpt_path=ckpt_path)
    return seen


def _same_batches(got, want):
    assert len(got) == len(want)
    for x, x0 in zip(got, want, strict=True):
        np.testing.assert_array_equal(x, x0)


@pytest.mark.slow
def test_lightning_trains_every_epoch_in_full_in_a_new_order_and_resumes_exactly(
    lazy_file, tmp_path
):
    ds = _split(sx.open_dataset(lazy_file, lazy=True))
    want = [[x for x, _ in _arrays(ds.loader(50, seed=4, epoch=e))] for e in range(4)]
    n = len(want[0])
    cut = n + n // 2  # a checkpoint in the middle of epoch 1
    first = DataLoader(ds.loader(50, seed=4), num_workers=2, multiprocessing_context="fork")
    seen = _fit(first, tmp_path / "a", every_n_train_steps=cut)
    for e in range(4):
        _same_batches([x for epoch, x in seen if epoch == e], want[e])  # full, the epoch's own
    assert len({want[e][0].tobytes() for e in range(4)}) == 4
    # Resumed with loaders of another seed: the checkpoint's position and seed win.
    middle = tmp_path / "a" / "steps" / f"step={cut}.ckpt"
    rest = _fit(DataLoader(ds.loader(50, seed=1)), tmp_path / "b", ckpt_path=middle)
    _same_batches([x for _, x in rest], [x for _, x in seen[cut:]])
    # From the end of epoch 1 Lightning restores no loader state, it calls set_epoch(2):
    # the same loader made again goes on with epochs 2 and 3.
    end = tmp_path / "a" / "epochs" / "epoch=1.ckpt"
    rest = _fit(DataLoader(ds.loader(50, seed=4), num_workers=1), tmp_path / "c", ckpt_path=end)
    _same_batches([x for _, x in rest], want[2] + want[3])


@pytest.fixture(scope="module")
def small_file(tmp_path_factory):
    """Three scans of 16 x 16: fewer rows than one stored chunk, so one segment."""
    path = tmp_path_factory.mktemp("small") / "small.h5samd"
    sx.Dataset([make_scan(16, 16, 300, seed=10 + k) for k in range(3)]).save(path)
    return path


def _run_ranks(path, world, workers, drop_last):
    """The ranks of tests/torch_rank.py as processes on 127.0.0.1, joined through a store
    whose port the OS chose; each one's report, or a failure after a bounded wait."""
    import datetime

    store = torch.distributed.TCPStore(
        "127.0.0.1",
        0,
        is_master=True,
        wait_for_workers=False,
        timeout=datetime.timedelta(seconds=60),
    )
    script = pathlib.Path(__file__).parents[1] / "torch_rank.py"
    env = {**os.environ, "GLOO_SOCKET_IFNAME": "lo", "OMP_NUM_THREADS": "1"}
    args = [str(path), str(store.port)]
    procs = [
        subprocess.Popen(
            [
                sys.executable,
                str(script),
                *args,
                str(r),
                str(world),
                str(workers),
                str(int(drop_last)),
            ],
            stdout=subprocess.PIPE,
            stderr=subprocess.PIPE,
            text=True,
            env=env,
        )
        for r in range(world)
    ]
    try:
        outs = [p.communicate(timeout=120) for p in procs]
    finally:
        for p in procs:
            if p.poll() is None:
                p.kill()
                p.wait()
    for p, (_, err) in zip(procs, outs, strict=True):
        assert p.returncode == 0, err[-3000:]
    return [json.loads(out.splitlines()[-1]) for out, _ in outs]


@pytest.mark.slow
@pytest.mark.parametrize(
    "file, world, workers, drop_last",
    [
        ("small_file", 2, 0, False),
        ("small_file", 3, 2, False),
        ("small_file", 4, 0, True),
        ("lazy_file", 2, 2, True),
        ("lazy_file", 3, 0, False),
    ],
)
def test_ranks_take_equal_steps_under_torch_distributed(request, file, world, workers, drop_last):
    reports = _run_ranks(request.getfixturevalue(file), world, workers, drop_last)
    train = reports[0]["train"]
    orders = []
    for epoch in range(2):
        parts = [r["epochs"][epoch] for r in sorted(reports, key=lambda r: r["rank"])]
        counts = {len(p["rows"]) for p in parts}
        assert len(counts) == 1 and counts.pop() > 0  # equal and none empty
        assert len({p["batches"] for p in parts}) == 1
        rows = [row for p in parts for row in p["rows"]]
        if drop_last:
            assert len(set(rows)) == len(rows) > len(train) - world * 32
            assert len(rows) % (world * 32) == 0
        else:
            assert set(rows) == set(train)  # every training row, a few again
            assert len(rows) - len(train) < world
        orders.append(rows)
    assert orders[0] != orders[1]


def test_workers_refuse_a_file_rebuilt_under_the_same_path_and_misuse_is_refused(tmp_path):
    path = tmp_path / "pool.h5samd"
    sx.Dataset([make_scan(12, 20, 300, seed=k) for k in range(3)]).save(path)
    ds = _split(sx.open_dataset(path, lazy=True))
    loader = ds.loader(64, seed=0)
    sx.Dataset([make_scan(12, 20, 300, seed=10 + k) for k in range(3)]).save(path)  # same size
    for context in ("fork", "spawn"):
        with pytest.raises(sx.FileChangedError, match="split and labels describe the old file"):
            list(DataLoader(loader, num_workers=1, multiprocessing_context=context))
    fresh = _split(sx.open_dataset(path, lazy=True)).loader(64, seed=0)
    with pytest.raises(TypeError, match="batch_size=None"):
        next(iter(torch.utils.data.DataLoader(BatchDataset(fresh))))
    X, y = next(iter(torch.utils.data.DataLoader(BatchDataset(fresh), batch_size=None)))
    assert X.shape == (64, 300) and y.shape == (64,)
    with pytest.raises(TypeError, match="sonivex.torch.DataLoader"):
        next(iter(torch.utils.data.DataLoader(fresh)))
    with pytest.raises(TypeError, match="takes a sonivex.Loader"):
        DataLoader(ds)


def test_spawned_workers_exit_without_leak_reports(lazy_file):
    code = (
        "import sys, sonivex as sx\n"
        "from sonivex.torch import DataLoader\n"
        "ds = sx.open_dataset(sys.argv[1], lazy=True)\n"
        "ds.split(0.2, seed=0)\n"
        "loader = DataLoader(ds.loader(64, seed=0, transform=['envelope']), num_workers=2,\n"
        "                    multiprocessing_context='spawn')\n"
        "print(sum(len(y) for _, y in loader))\n"
    )
    done = subprocess.run(
        [sys.executable, "-c", code, str(lazy_file)], capture_output=True, text=True, timeout=300
    )
    assert done.returncode == 0, done.stderr[-3000:]
    assert int(done.stdout) == 960 and "leaked" not in done.stderr, done.stderr[-3000:]


def test_augmented_balanced_batches_and_their_rows_are_the_same_for_any_worker_count(lazy_file):
    ds = _split(sx.open_dataset(lazy_file, lazy=True))
    augment = [sx.augment.TimeShift(4), sx.augment.Gain(-3, 3), sx.augment.Noise(1.0)]

    def run(workers):
        loader = ds.loader(64, seed=2, augment=augment, balance="classes", return_indices=True)
        context = "fork" if workers else None
        return list(DataLoader(loader, num_workers=workers, multiprocessing_context=context))

    alone = run(0)
    assert len(alone[0]) == 3 and alone[0][2].dtype == torch.int64
    for workers in (2, 3):
        got = run(workers)
        assert len(got) == len(alone)
        for batch, want in zip(got, alone, strict=True):
            for a, b in zip(batch, want, strict=True):
                torch.testing.assert_close(a, b, rtol=0, atol=0)
    plain = ds.loader(64, seed=2, return_indices=True)
    X, y, rows = next(iter(torch.utils.data.DataLoader(BatchDataset(plain), batch_size=None)))
    np.testing.assert_array_equal(X.numpy(), ds.X[rows.numpy()])


def test_tile_batches_are_the_same_with_workers(lazy_file):
    ds = sx.open_dataset(lazy_file, lazy=True)
    ds.split(0.4, seed=0, groups="cube")

    def run(workers):
        loader = ds.tiles(5, (4, 4), seed=3, transform=["envelope"], return_indices=True)
        context = "fork" if workers else None
        return list(DataLoader(loader, num_workers=workers, multiprocessing_context=context))

    alone = run(0)
    assert alone[0][0].shape == (5, 300, 4, 4) and len(alone) > 2
    for batch, want in zip(run(2), alone, strict=True):
        for a, b in zip(batch, want, strict=True):
            torch.testing.assert_close(a, b, rtol=0, atol=0)


def _ragged(X):
    """A transform whose batches differ in width (the first sample decides)."""
    return X[:, : 40 + int(abs(X[0, 0])) % 5]


def test_batches_unlike_the_first_and_pinned_ones_go_through_torchs_transport(lazy_file):
    ds = _split(sx.open_dataset(lazy_file, lazy=True))
    alone = _arrays(DataLoader(ds.loader(64, seed=5, transform=_ragged)))
    assert len({x.shape[1] for x, _ in alone}) > 1
    for options in ({}, {"pin_memory": True}):
        with warnings.catch_warnings():
            warnings.simplefilter("ignore")  # no accelerator to pin memory for
            got = DataLoader(
                ds.loader(64, seed=5, transform=_ragged),
                num_workers=2,
                multiprocessing_context="fork",
                **options,
            )
            _assert_same(_arrays(got), alone)
