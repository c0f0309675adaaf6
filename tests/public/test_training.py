"""Training from datasets: splits that cannot leak, epoch orders, shards, resuming, pipelines,
the cubes' physics in files, unit warnings."""

import pickle
import warnings
from collections import Counter

import h5py
import numpy as np
import pytest

import sonivex as sx
from sonivex._loader import _epoch_order as epoch_order

from .conftest import assert_same_files, make_scan


@pytest.fixture
def pooled(tmp_path):
    """Six cubes of 16 x 20 A-scans of 300 samples at 100 MHz, X in several chunks, saved."""
    scans = [make_scan(16, 20, 300, seed=k) for k in range(6)]
    ds = sx.Dataset(scans)
    path = tmp_path / "pool.h5samd"
    ds.save(path)
    return path


# ------------------------------------------------------------------ splits


def _eager(path):
    return sx.open_dataset(path, lazy=False)


def _lazy(path):
    return sx.open_dataset(path, lazy=True)


@pytest.mark.parametrize("open_", [_eager, _lazy], ids=["eager", "lazy"])
@pytest.mark.parametrize(
    "use",
    [
        lambda d: list(d.batches(8, "train")),
        lambda d: list(d.batches(8, "test", shuffle=True, seed=0)),
        lambda d: d.loader(8),
        lambda d: d.subset("train"),
        lambda d: d.class_weights(),
    ],
    ids=["batches train", "batches test", "loader", "subset", "class_weights"],
)
def test_a_subset_of_a_dataset_never_split_is_refused(pooled, open_, use):
    ds = open_(pooled)
    with pytest.raises(ValueError, match=r"never split.*split\(\).*subset='all'"):
        use(ds)
    assert sum(len(x) for x, _ in ds.batches(500, "all")) == len(ds)  # every row, knowingly


def _roundtrip(d):
    return pickle.loads(pickle.dumps(d))


# Every operation that returns a dataset of the same rows.
CARRIERS = {
    "eager copy": (_eager, lambda d, tmp: d.copy()),
    "eager preprocess": (_eager, lambda d, tmp: d.preprocess("detrend")),
    "eager steps": (_eager, lambda d, tmp: d.preprocess(steps=[("envelope", {})])),
    "eager pickle": (_eager, lambda d, tmp: _roundtrip(d)),
    "lazy preprocess": (_lazy, lambda d, tmp: d.preprocess("detrend", output=tmp / "o.h5samd")),
    "lazy steps": (_lazy, lambda d, tmp: d.preprocess(steps=["envelope"], output=tmp / "o.h5samd")),
    "lazy load": (_lazy, lambda d, tmp: d.load()),
    "lazy pickle": (_lazy, lambda d, tmp: _roundtrip(d)),
}


@pytest.mark.parametrize("name", CARRIERS)
@pytest.mark.parametrize(
    "how",
    [dict(test_size=0.25, seed=3, stratify=True), dict(test_size=0.34, seed=1, groups="cube")],
)
def test_every_dataset_returning_operation_carries_the_split(pooled, tmp_path, name, how):
    open_, operation = CARRIERS[name]
    ds = open_(pooled)
    ds.split(**how)
    out = operation(ds, tmp_path)
    assert out is not ds and out.is_split and out.shuffled
    for part in ("train_indices", "test_indices"):
        np.testing.assert_array_equal(getattr(out, part), getattr(ds, part))
    assert sum(len(y) for _, y in out.batches(100, "test")) == len(ds.test_indices)


def test_assigned_index_sets_count_as_a_split(pooled):
    for ds in (_eager(pooled), _lazy(pooled)):
        ds.test_indices = [5, 1]
        assert ds.is_split
        assert [y.size for _, y in ds.batches(10, "test")] == [2]


@pytest.mark.parametrize(
    "how",
    [
        dict(groups="cube"),
        dict(groups="cube", stratify=False),
        dict(groups="random"),
        dict(groups="cube", shuffle=False),
    ],
)
@pytest.mark.parametrize("seed", range(4))
def test_a_group_split_never_straddles(pooled, how, seed):
    ds = _eager(pooled)
    rng = np.random.default_rng(seed)
    groups = rng.integers(0, 9, len(ds)) if how.get("groups") == "random" else None
    ds.split(0.3, seed=seed, **{**how, **({"groups": groups} if groups is not None else {})})
    train, test = ds.train_indices, ds.test_indices
    owner = ds.cube_ids if groups is None else groups
    assert not set(owner[train]) & set(owner[test])
    assert len(train) and len(test) and sorted(np.r_[train, test]) == list(range(len(ds)))
    assert (np.diff(train) > 0).all() and (np.diff(test) > 0).all()  # row order


@pytest.fixture
def parts(tmp_path):
    """Eight scans of four parts, two scans each (other sides of a part), saved."""
    scans = [
        make_scan(4, 5, 16, seed=k, cellid=f"P{k // 2}", extra={"part": k // 2, "side": k % 2})
        for k in range(8)
    ]
    path = tmp_path / "parts.h5samd"
    sx.Dataset(scans).save(path)
    return path


@pytest.mark.parametrize("open_", [_eager, _lazy], ids=["eager", "lazy"])
@pytest.mark.parametrize(
    "groups", ["cellid", "part", lambda h: h.extra["part"]], ids=["field", "extra", "function"]
)
def test_a_group_split_by_part_keeps_every_scan_of_a_part_on_one_side(parts, open_, groups):
    ds = open_(parts)
    part = np.array([h.extra["part"] for h in ds.cube_headers])[ds.cube_ids]
    for seed in range(6):
        ds.split(0.25, seed=seed, groups=groups)
        assert not set(part[ds.train_indices]) & set(part[ds.test_indices])
        assert len(set(part[ds.test_indices])) == 1  # one part of four, both its scans
        assert len(set(ds.cube_ids[ds.test_indices])) == 2


def test_group_splits_by_header_refuse_what_does_not_define_parts(parts):
    ds = _eager(parts)
    with pytest.raises(
        ValueError, match=r"no header field or extra entry .lot.*extra key: part, side"
    ):
        ds.split(0.25, groups="lot")
    with pytest.raises(ValueError, match="at least 2 groups"):
        ds.split(0.25, groups="mode")  # every scan has the same mode
    with pytest.raises(TypeError, match="unhashable"):
        ds.split(0.25, groups=lambda h: [h.cellid])
    with h5py.File(parts, "r+") as f:  # as files of older versions are
        for name in ("cube_sample_rates_mhz", "cube_tzeros_ns", "cube_headers"):
            del f[name]
    with pytest.raises(ValueError, match="needs the scans' headers.*every cube"):
        _lazy(parts).split(0.5, groups="cellid")


def test_a_group_split_follows_the_classes_where_it_can(tmp_path):
    # Four cubes of mostly class 1 and four of mostly class 2: a stratified group
    # split holds out one of each kind.
    scans = []
    for k in range(8):
        scan = make_scan(4, 5, 16, seed=k)
        values = np.full(20, 1 if k < 4 else 2, np.int8)
        values[:2] = 0
        scan.labels = sx.Labels(values, ["healthy", "crack", "void"])
        scans.append(scan)
    ds = sx.Dataset(scans)
    for seed in range(5):
        ds.split(0.25, seed=seed, groups="cube")
        held = set(ds.cube_ids[ds.test_indices])
        assert len(held) == 2 and len({k < 4 for k in held}) == 2, held
    with pytest.raises(ValueError, match="at least 2 groups"):
        ds.split(0.25, groups=np.zeros(len(ds)))
    with pytest.raises(ValueError, match="valid: 'cube'"):
        ds.split(0.25, groups="scan")


def test_row_splits_are_kept_in_row_order_and_equal_for_both_kinds(pooled):
    eager, lazy = _eager(pooled), _lazy(pooled)
    for ds in (eager, lazy):
        ds.split(0.2, seed=5, stratify=True)
    np.testing.assert_array_equal(eager.train_indices, lazy.train_indices)
    assert (np.diff(eager.train_indices) > 0).all()


# ------------------------------------------------------------- epoch orders


def _cases():
    rng = np.random.default_rng(2024)
    for _ in range(40):
        n = int(rng.integers(1, 3000))
        rows = np.sort(rng.choice(4000, size=n, replace=False)).astype(np.int64)
        yield (
            rows,
            int(rng.integers(1, 70)),
            int(rng.integers(1, 5)),
            [None, "block", "full"][int(rng.integers(0, 3))],
            int(rng.integers(0, 2**31)),
        )


class _Rows:
    """A dataset's rows as a loader reads them, counting what it reads."""

    def __init__(self, rows, block_rows):
        self.rows, self.block_rows, self.read, self.calls = rows, block_rows, [], []

    def __len__(self):
        return 4000

    def _subset_rows(self, subset):
        return self.rows

    def _block_rows(self):
        return self.block_rows

    def _default_shuffle(self):
        return "block"

    def _take_rows(self, rows):
        self.read.extend(rows.tolist())
        self.calls.append(frozenset((rows // self.block_rows).tolist()))
        return rows[:, None].astype(np.float32)

    def label_values(self):
        return (np.arange(4000) % 7 - 1).astype(np.int8)

    def _pipeline(self, transform, rows):
        return transform

    def _fingerprint(self):
        return "rows"

    sample_rate_mhz = None


def _batches(loader, worker=0, workers=1, whole_segments=False):
    start = loader.state_dict()["batches"]
    shard = loader._shard(worker, workers, start, whole_segments=whole_segments)
    return {j: x[:, 0].astype(np.int64) for j, x, *_ in shard}


@pytest.mark.parametrize("case", list(_cases()))
def test_shards_split_one_global_order(case):
    rows, batch, buffer_blocks, mode, seed = case
    block_rows = 37

    def loader(rank=0, world=1, epoch=0, drop_last=False):
        return sx.Loader(
            _Rows(rows, block_rows),
            batch,
            shuffle=mode or False,
            seed=seed,
            epoch=epoch,
            buffer_blocks=buffer_blocks,
            rank=rank,
            world_size=world,
            drop_last=drop_last,
        )

    whole = loader()
    order = whole.order()
    assert sorted(order.tolist()) == rows.tolist()  # every row once
    alone = _batches(whole)
    assert list(alone) == list(range(len(whole)))
    np.testing.assert_array_equal(np.concatenate(list(alone.values()) or [order[:0]]), order)
    for world in (2, 3, 4):
        shards = [loader(r, world) for r in range(world)]
        assert len({len(s) for s in shards}) == 1 and len(shards[0]) > 0  # equal, none empty
        # The ranks in turn are the epoch's order, the last completed from its start.
        joined = np.concatenate([s.order() for s in shards])
        np.testing.assert_array_equal(joined, np.resize(order, len(joined)))
        assert len({len(s.order()) for s in shards}) == 1 and len(joined) - len(order) < world
        if len(rows) // world < batch:
            with pytest.raises(ValueError, match="drop_last=True leaves no batch"):
                loader(0, world, drop_last=True)
            continue
        dropped = [loader(r, world, drop_last=True) for r in range(world)]
        assert len({len(s) for s in dropped}) == 1
        kept = np.concatenate([s.order() for s in dropped])
        assert len(kept) == world * len(dropped[0]) * batch  # full batches only
        assert len(set(kept.tolist())) == len(kept) > len(order) - world * batch
    whole._dataset = _Rows(rows, block_rows)
    _batches(whole)
    reads = Counter(whole._dataset.calls)
    for workers in (2, 3):
        for whole_segments in (False, True):
            shares = [_batches(whole, w, workers, whole_segments) for w in range(workers)]
            got = {j: b for share in shares for j, b in share.items()}
            assert sorted(got) == list(alone) and sum(map(len, shares)) == len(alone)
            for j, b in got.items():
                np.testing.assert_array_equal(b, alone[j])
        # Whole segments: the workers' reads are the single process's, each done once.
        source = _Rows(rows, block_rows)
        whole._dataset = source
        for w in range(workers):
            _batches(whole, w, workers, whole_segments=True)
        assert Counter(source.calls) == reads
    if mode is not None and len(rows) > 50:
        assert not np.array_equal(loader(epoch=1).order(), order)  # epochs differ
    np.testing.assert_array_equal(loader().order(), order)  # (seed, epoch) fixes it


@pytest.mark.parametrize("case", list(_cases())[:15])
def test_resuming_equals_the_uninterrupted_epoch_and_reads_nothing_consumed(case):
    rows, batch, buffer_blocks, mode, seed = case
    source = _Rows(rows, 37)
    first = sx.Loader(
        source, batch, shuffle=mode or False, seed=seed, epoch=3, buffer_blocks=buffer_blocks
    )
    everything = [x[:, 0].copy() for x, _ in first]
    done = first.state_dict()
    assert (done["epoch"], done["batches"]) == (3, len(first))  # done, not "not started"
    first.set_epoch(3)
    cut = len(everything) // 2
    taken = []
    for x, _ in first:
        taken.append(x[:, 0].copy())
        if len(taken) == cut:
            break
    state = first.state_dict()
    assert state["batches"] == cut and state["epoch"] == 3
    fresh = _Rows(rows, 37)
    again = sx.Loader(
        fresh, batch, shuffle=mode or False, seed=seed + 1, buffer_blocks=buffer_blocks
    )
    again.load_state_dict(state)
    rest = [x[:, 0].copy() for x, _ in again]
    assert len(taken) + len(rest) == len(everything)
    for a, b in zip(taken + rest, everything, strict=True):
        np.testing.assert_array_equal(a, b)
    consumed = set(np.concatenate(taken).astype(int).tolist()) if taken else set()
    assert not consumed & set(fresh.read)


def test_block_shuffling_reads_whole_chunks_and_mixes_them():
    rows = np.arange(10_000, dtype=np.int64)
    order = epoch_order(rows, "block", 7, 0, 100, 800)
    assert sorted(order.tolist()) == rows.tolist()
    for start in range(0, 10_000, 800):  # a buffer holds a few whole chunks
        chunks = set((order[start : start + 800] // 100).tolist())
        assert len(chunks) <= 9
    assert len(set((order[:800] // 100).tolist())) >= 8  # and mixes them


def test_loader_checks_and_state_mismatch(pooled):
    ds = _lazy(pooled)
    ds.split(0.2, seed=0)
    with pytest.raises(ValueError, match="needs a seed"):
        ds.loader(8, shuffle=True, world_size=2, rank=1)
    with pytest.raises(ValueError, match="rank must lie in 0..1"):
        ds.loader(8, seed=0, world_size=2, rank=2)
    with pytest.raises(ValueError, match="batch_size=8"):
        ds.loader(16, seed=0).load_state_dict(ds.loader(8, seed=0).state_dict())
    loader = ds.loader(64, seed=1)
    assert len(loader) == -(-len(ds.train_indices) // 64)
    x, y = next(iter(loader))
    assert x.shape == (64, 300) and y.dtype == np.int64


def test_a_checkpoint_resumes_its_own_loader_only_and_an_epochs_end_goes_on(pooled, tmp_path):
    ds = _lazy(pooled)
    ds.split(0.25, seed=0)
    steps = [("envelope", {})]
    loader = ds.loader(64, seed=2, transform=steps)
    for _ in loader:
        pass
    done = loader.state_dict()
    assert (done["epoch"], done["batches"]) == (0, len(loader))
    again = ds.loader(64, seed=9, transform=steps)
    again.load_state_dict(done)
    x, _ = next(iter(again))  # epoch 0 is not repeated
    assert again.epoch == 1
    np.testing.assert_array_equal(
        x, next(ds.batches(64, shuffle=True, seed=2, epoch=1, transform=steps))[0]
    )

    rebuilt = tmp_path / "rebuilt.h5samd"  # the same shape, labels and cubes, other samples
    sx.Dataset([make_scan(16, 20, 300, seed=40 + k) for k in range(6)]).save(rebuilt)
    other_rows = _lazy(pooled)
    other_rows.split(0.25, seed=1)
    other_file = _lazy(rebuilt)
    other_file.split(0.25, seed=0)
    np.testing.assert_array_equal(other_file.train_indices, ds.train_indices)
    for source, changes, what in [
        (other_rows, {}, "another split"),
        (ds, {"transform": [("detrend", {})]}, "another transform"),
        (ds, {"transform": None}, "another transform"),
        (other_file, {}, "another dataset"),
        (ds, {"label_dtype": np.float32}, "another batch layout"),
        (ds, {"batch_size": 32}, "batch_size=64"),
    ]:
        fresh = source.loader(**{"batch_size": 64, "seed": 2, "transform": steps, **changes})
        with pytest.raises(ValueError, match=what):
            fresh.load_state_dict(done)
        assert fresh.state_dict()["batches"] == 0
    with pytest.raises(ValueError, match="more than this loader's"):
        ds.loader(64, seed=2, transform=steps).load_state_dict({**done, "batches": len(loader) + 1})
    old = {k: v for k, v in done.items() if k != "fingerprint"}  # states of earlier versions
    ds.loader(64, seed=2, transform=steps).load_state_dict(old)


@pytest.fixture
def rare(tmp_path):
    """Six cubes of 400 A-scans: class 0 in 98.5 %, crack (1) in 1 %, void (2) in 0.5 %."""
    scans = []
    for k in range(6):
        scan = make_scan(20, 20, 32, seed=k)
        values = np.zeros(400, np.int8)
        values[k * 7 : k * 7 + 4] = 1
        values[300 + k : 302 + k] = 2
        scan.labels = sx.Labels(values, ["healthy", "crack", "void"])
        scans.append(scan)
    path = tmp_path / "rare.h5samd"
    sx.Dataset(scans).save(path)
    return path


@pytest.mark.parametrize("shuffle", ["block", "full"])
def test_balanced_sampling_draws_the_classes_as_weighted(rare, shuffle):
    ds = _lazy(rare)
    ds.split(0.25, seed=0, stratify=True)
    labels = ds.label_values()
    for balance, want in [
        ("classes", {0: 1 / 3, 1: 1 / 3, 2: 1 / 3}),
        ({0: 1.0, 1: 2.0, 2: 0.0}, None),
        (np.where(labels == 2, 1.0, 0.0), {2: 1.0}),
    ]:
        loader = ds.loader(64, shuffle=shuffle, seed=5, balance=balance, return_indices=True)
        rows = np.concatenate([r for _, _, r in loader])
        assert len(rows) == len(ds.train_indices) and set(rows) <= set(ds.train_indices)
        share = {c: float(np.mean(labels[rows] == c)) for c in (0, 1, 2)}
        if want is None:  # weights per class: its rows' count times its weight
            n = {c: int(np.sum(labels[ds.train_indices] == c)) for c in (0, 1, 2)}
            total = n[0] + 2 * n[1]
            want = {0: n[0] / total, 1: 2 * n[1] / total, 2: 0.0}
        for c, w in want.items():
            assert abs(share.get(c, 0.0) - w) < 0.05, (balance, share)
        again = ds.loader(64, shuffle=shuffle, seed=5, balance=balance)
        np.testing.assert_array_equal(again.order(), rows)  # seed and epoch fix the draws
        again.set_epoch(1)
        assert not np.array_equal(again.order(), rows)
    if shuffle == "block":  # the draws still read each chunk's rows together
        order = ds.loader(64, seed=5, balance="classes").order()
        chunk = order // ds.X.chunk_rows
        segment = ds.loader(64, seed=5)._segment_rows()
        for start in range(0, len(order), segment):
            assert len(set(chunk[start : start + segment])) <= 16 + 2
    for bad, error, match in [
        ("rows", ValueError, "unknown balance 'rows'"),
        ({0: 1.0}, ValueError, r"no weight for the class values \[1, 2\]"),
        (np.ones(3), ValueError, "one weight per row"),
        ({0: 0.0, 1: 0.0, 2: 0.0}, ValueError, "not all 0"),
    ]:
        with pytest.raises(error, match=match):
            ds.loader(64, seed=0, balance=bad)
    with pytest.raises(ValueError, match="needs shuffle"):
        ds.loader(64, shuffle=False, balance="classes")


def test_indices_and_augmentation_follow_the_batch_not_the_reader(pooled):
    ds = _lazy(pooled)
    ds.split(0.25, seed=0)
    X = np.asarray(ds.X[:])
    augment = [sx.augment.TimeShift(5), sx.augment.Gain(-6, 6), sx.augment.Noise(0.5)]
    loader = ds.loader(50, seed=1, augment=augment, return_indices=True)
    whole = [(x.copy(), r.copy()) for x, _, r in loader]
    np.testing.assert_array_equal(np.concatenate([r for _, r in whole]), loader.order())
    plain = ds.loader(50, seed=1, return_indices=True)
    for j, ((x, r), (x0, _, r0)) in enumerate(zip(whole, plain, strict=True)):
        np.testing.assert_array_equal(r, r0)
        np.testing.assert_array_equal(x0, X[r0])
        rng, want = np.random.default_rng(loader.seed_for(j)), X[r0]  # the batch's own draws
        for step in augment:
            want = step(want, rng)
        np.testing.assert_array_equal(x, want)
        assert not np.array_equal(x, x0)
    # Resumed mid-epoch: the same draws for the same batches.
    loader.set_epoch(0)
    for k, _ in enumerate(loader):
        if k == 2:
            break
    resumed = ds.loader(50, seed=3, augment=augment, return_indices=True)
    resumed.load_state_dict(loader.state_dict())
    for (x, r), (x0, r0) in zip([(x, r) for x, _, r in resumed], whole[3:], strict=True):
        np.testing.assert_array_equal(x, x0)
        np.testing.assert_array_equal(r, r0)
    assert loader.seed_for(4) != loader.seed_for(5)
    with pytest.raises(ValueError, match="another transform"):
        ds.loader(50, seed=1, augment=augment[:2], return_indices=True).load_state_dict(
            loader.state_dict()
        )


def test_augmentation_steps_do_what_they_say():
    rng = np.random.default_rng(0)
    X = np.zeros((200, 40), np.float32)
    X[:, 20] = 1.0  # one echo per row, at sample 20
    shifted = sx.augment.TimeShift(3)(X, rng)
    peaks = shifted.argmax(axis=1)
    assert set(peaks.tolist()) == set(range(17, 24)) and (shifted.sum(axis=1) == 1).all()
    gain = sx.augment.Gain(-6, 6)(X, rng).max(axis=1)
    assert 10 ** (-6 / 20) - 1e-6 <= gain.min() and gain.max() <= 10 ** (6 / 20) + 1e-6
    noise = sx.augment.Noise(0.1)(np.zeros((200, 500), np.float32), rng)
    assert abs(noise.std() - 0.1) < 0.005 and noise.dtype == np.float32
    for make, error in [
        (lambda: sx.augment.TimeShift(-1), ValueError),
        (lambda: sx.augment.Gain(3, -3), ValueError),
        (lambda: sx.augment.Noise(float("nan")), ValueError),
        (lambda: sx.augment.Noise("0.1"), TypeError),
    ]:
        with pytest.raises(error):
            make()


@pytest.mark.parametrize("open_", [_eager, _lazy], ids=["eager", "lazy"])
def test_tiles_are_slices_of_the_cubes_with_the_loaders_guarantees(pooled, open_):
    ds = open_(pooled)  # six cubes of 16 x 20 A-scans of 300 samples
    ds.split(0.34, seed=0, groups="cube")
    train_cubes = sorted(set(ds.cube_ids[ds.train_indices].tolist()))
    cubes = {k: np.asarray(ds.cube_X(k)) for k in range(6)}
    labels = {k: ds.cube_labels(k) for k in range(6)}
    loader = ds.tiles(7, (4, 5), stride=(3, 5), seed=1, return_indices=True)
    per_cube = len(range(0, 16 - 4 + 1, 3)) * len(range(0, 20 - 5 + 1, 5))
    seen = []
    for X, y, tiles in loader:
        assert X.shape[1:] == (300, 4, 5)
        for x, label, t in zip(X, y, tiles, strict=True):
            k, rest = divmod(int(t), per_cube)
            i, j = divmod(rest, 4)
            want = cubes[k][3 * i : 3 * i + 4, 5 * j : 5 * j + 5]
            np.testing.assert_array_equal(x, want.transpose(2, 0, 1))
            assert label == labels[k][3 * i : 3 * i + 4, 5 * j : 5 * j + 5].max()
            seen.append((k, int(t)))
    assert sorted({k for k, _ in seen}) == train_cubes  # whole tiles of the subset only
    assert len(seen) == len({t for _, t in seen}) == per_cube * len(train_cubes)
    # B-scan patches and gated C-scan stacks of the same tiles.
    X, _, tiles = next(
        iter(ds.tiles(3, (1, 8), layout="bscan", shuffle=False, return_indices=True))
    )
    k = train_cubes[0]
    np.testing.assert_array_equal(X[0], cubes[k][0, :8])
    X, _ = next(iter(ds.tiles(3, (4, 5), gates=[(0, 100), (100, 300)], shuffle=False)))
    block = cubes[k][:4, :5]
    np.testing.assert_array_equal(
        X[0], np.stack([np.abs(block[..., :100]).max(-1), np.abs(block[..., 100:]).max(-1)])
    )
    # Shards equal, resuming exact.
    shards = [ds.tiles(4, (4, 5), seed=2, rank=r, world_size=3) for r in range(3)]
    assert len({len(s) for s in shards}) == 1
    first = ds.tiles(4, (4, 5), seed=2)
    whole = [x.copy() for x, _ in first]
    first.set_epoch(0)
    for n, _ in enumerate(first):
        if n == 3:
            break
    again = ds.tiles(4, (4, 5), seed=9)
    again.load_state_dict(first.state_dict())
    for x, x0 in zip([x for x, _ in again], whole[4:], strict=True):
        np.testing.assert_array_equal(x, x0)
    with pytest.raises(ValueError, match="another dataset"):
        ds.tiles(4, (2, 10), seed=2).load_state_dict(first.state_dict())  # as many tiles
    for kwargs, error, match in [
        ({"tile": (17, 2)}, ValueError, "no cube of the dataset holds a tile of 17 x 2"),
        ({"tile": 4}, TypeError, "tile must be a pair"),
        ({"tile": (4, 4), "layout": "rows"}, ValueError, "unknown layout"),
        ({"tile": (4, 4), "gates": [(5, 2)]}, ValueError, "gates\\[0\\] must satisfy"),
        (
            {"tile": (4, 4), "gates": [(0, 5)], "layout": "bscan"},
            ValueError,
            "needs layout='channels'",
        ),
    ]:
        with pytest.raises(error, match=match):
            ds.tiles(4, **kwargs)
    rows = open_(pooled)
    rows.split(0.3, seed=0)  # a row split leaves no tile whole
    with pytest.raises(ValueError, match="no whole tile"):
        rows.tiles(4, (4, 4))


def test_eager_and_lazy_batches_agree_for_every_mode(pooled):
    eager, lazy = _eager(pooled), _lazy(pooled)
    for ds in (eager, lazy):
        ds.split(0.3, seed=2, groups="cube")
    for shuffle in (False, "block", "full"):
        for (x, y), (x0, y0) in zip(
            lazy.batches(100, shuffle=shuffle, seed=4, epoch=2),
            eager.batches(100, shuffle=shuffle, seed=4, epoch=2),
            strict=True,
        ):
            np.testing.assert_array_equal(x, x0)
            np.testing.assert_array_equal(y, y0)


# ------------------------------------------------------ rows, classes, labels


def test_map_style_rows_classes_and_weights(pooled):
    ds = _eager(pooled)
    ds.split(0.25, seed=0)
    x, y = ds[7]
    np.testing.assert_array_equal(x, ds.X[7])
    assert y.dtype == np.int64 and y == ds.label_values()[7] and ds[-1][1] == ds.label_values()[-1]
    with pytest.raises(IndexError):
        ds[len(ds)]
    train = ds.subset("train")
    assert len(train) == len(ds.train_indices)
    np.testing.assert_array_equal(train[3][0], ds.X[ds.train_indices[3]])
    lazy = _lazy(pooled)
    np.testing.assert_array_equal(lazy[7][0], x)
    counts = ds.class_counts()
    assert list(counts) == [-1, 0, 1] and sum(counts.values()) == len(ds)
    assert list(ds.labels.class_counts()) == ["unlabeled", "healthy", "crack"]
    weights = ds.class_weights()
    values = ds.label_values()[ds.train_indices]
    n0, n1 = (values == 0).sum(), (values == 1).sum()
    np.testing.assert_allclose(weights, [(n0 + n1) / (2 * n0), (n0 + n1) / (2 * n1)])


# ---------------------------------------------------------------- pipelines

PIPELINES = [
    [
        ("bandpass", {"low_hz": 5e6, "high_hz": 30e6}),
        ("envelope", {}),
        ("normalize", {"mode": "max"}),
    ],
    [("gate", {"start": 20, "end": 260}), ("lowpass", {"cutoff_hz": 20e6}), ("detrend", {})],
    [
        ("savgol", {"window_length": 7, "polyorder": 3}),
        ("gate", {"start": 5}),
        ("moving_average", {"window": 4}),
        ("medfilt", {"kernel_size": 5}),
        ("normalize", {}),
    ],
]


@pytest.mark.parametrize("steps", PIPELINES)
def test_a_pipeline_is_bit_identical_to_its_steps_one_after_another(pooled, tmp_path, steps):
    ds = _eager(pooled)
    one_by_one = ds
    for name, params in steps:
        one_by_one = one_by_one.preprocess(name, **params)
    at_once = ds.preprocess(steps=steps)
    np.testing.assert_array_equal(at_once.X, one_by_one.X)
    assert at_once.cube_tzeros_ns == one_by_one.cube_tzeros_ns
    np.testing.assert_array_equal(sx.preprocessing.Pipeline(steps, fs_hz=100e6)(ds.X), at_once.X)
    # file to file: one pass equals one file per step
    previous = pooled
    for k, (name, params) in enumerate(steps):
        sx.preprocess_file(previous, tmp_path / f"s{k}.h5samd", name, **params)
        previous = tmp_path / f"s{k}.h5samd"
    sx.preprocess_file(pooled, tmp_path / "one.h5samd", steps=steps)
    assert_same_files(tmp_path / "one.h5samd", previous)
    one_by_one.save(tmp_path / "eager.h5samd")
    assert_same_files(tmp_path / "one.h5samd", tmp_path / "eager.h5samd")
    # per batch
    ds.split(0.5, seed=0)
    for (x, _), rows in zip(
        ds.batches(200, shuffle=False, transform=steps),
        np.array_split(ds.train_indices, range(200, len(ds.train_indices), 200)),
        strict=True,
    ):
        np.testing.assert_array_equal(x, at_once.X[rows])


def test_pipelines_on_dask(pooled, tmp_path):
    sxd = pytest.importorskip("sonivex.dask")
    scans = []
    for k in range(3):
        scans.append(tmp_path / f"s{k}.h5sam")
        make_scan(8, 9, 300, seed=k).save(scans[-1])
    steps = PIPELINES[1]
    sx.convert(scans, tmp_path / "c.h5samd")
    sx.preprocess_file(tmp_path / "c.h5samd", tmp_path / "ref.h5samd", steps=steps)
    sxd.convert(scans, tmp_path / "d.h5samd", preprocess=steps)
    assert_same_files(tmp_path / "d.h5samd", tmp_path / "ref.h5samd")
    pipeline = sx.preprocessing.Pipeline(steps, fs_hz=100e6)
    mapped = sxd.map_rows(pipeline, sxd.read_dataset(tmp_path / "c.h5samd", chunks_per_block=1))
    np.testing.assert_array_equal(
        mapped.compute(), np.asarray(sx.LazyMatrix(tmp_path / "ref.h5samd"))
    )


@pytest.fixture
def mixed_rates(tmp_path):
    """Cubes 0-2 at 250, 400 and 500 MHz (40 A-scans of 200 samples each), saved."""
    scans = [make_scan(5, 8, 200, seed=k, sample_rate_mhz=r) for k, r in enumerate((250, 400, 500))]
    path = tmp_path / "mixed.h5samd"
    with pytest.warns(UserWarning, match="different sample rates"):
        sx.Dataset(scans).save(path)
    return path


BAND = {"low_hz": 20e6, "high_hz": 60e6}


@pytest.mark.parametrize("open_", [_eager, _lazy], ids=["eager", "lazy"])
def test_a_transform_filters_every_cube_at_its_own_rate_or_is_refused(mixed_rates, open_):
    ds = open_(mixed_rates)
    ds.split(0.25, seed=0)
    for step, match in [
        (
            ("bandpass", {**BAND, "fs_hz": 400e6}),
            r"fs_hz=4e\+08 Hz.*2\.5e\+08 Hz.*250 MHz.*500 MHz",
        ),
        (("bandpass", BAND), r"needs fs_hz.*different rates \(250 MHz: cubes 0; 400 MHz"),
        (("resample", {"target_fs_hz": 400e6}), "needs fs_hz.*different rates"),
    ]:
        with pytest.raises(ValueError, match=match):
            ds.loader(16, seed=0, transform=[step])
    per_cube = [("bandpass", {**BAND, "fs_hz": "per_cube"}), "envelope"]
    loader = ds.loader(16, seed=0, transform=per_cube)
    rate = np.array(ds.cube_sample_rates_mhz)[ds.cube_ids] * 1e6
    X = np.asarray(ds.X[:])
    for rows, (x, _) in zip(
        np.split(loader.order(), range(16, len(loader.order()), 16)), loader, strict=True
    ):
        for i, row in enumerate(rows):
            want = sx.preprocessing.envelope(
                sx.preprocessing.bandpass(X[row][None], **BAND, fs_hz=rate[row])
            )
            np.testing.assert_array_equal(x[i], want[0])
    one = open_(mixed_rates)  # rows of one rate need no fs_hz
    one.test_indices = np.flatnonzero(one.cube_ids == 2)
    x, _ = next(iter(one.loader(8, "test", shuffle=False, transform=[("bandpass", BAND)])))
    np.testing.assert_array_equal(x, sx.preprocessing.bandpass(X[80:88], **BAND, fs_hz=500e6))


@pytest.mark.parametrize(
    "n, fs, target", [(200, 250e6, 400e6), (200, 500e6, 400e6), (37, 400e6, 100e6), (9, 3.0, 7.0)]
)
def test_resampling_is_scipys_resample_poly(n, fs, target):
    from fractions import Fraction

    from scipy.signal import resample_poly

    x = np.random.default_rng(n).standard_normal((5, n)).astype(np.float32)
    ratio = Fraction(target / fs).limit_denominator(1000)
    want = resample_poly(x.astype(np.float64), ratio.numerator, ratio.denominator, axis=1)
    got = sx.preprocessing.resample(x, fs, target)
    assert got.dtype == np.float32 and got.shape == want.shape
    np.testing.assert_allclose(got, want, rtol=1e-5, atol=1e-5 * np.abs(want).max())
    step = sx.preprocessing.Pipeline(
        [("resample", {"target_fs_hz": target, "length": 50})], fs_hz=fs
    )
    np.testing.assert_array_equal(
        step(x), np.pad(got, ((0, 0), (0, max(0, 50 - got.shape[1]))))[:, :50]
    )


def test_pooling_mixed_rates_by_resampling_per_cube(mixed_rates, tmp_path):
    from scipy.signal import resample_poly

    ds = _lazy(mixed_rates)
    ds.split(0.25, seed=0)
    common = [
        ("resample", {"fs_hz": "per_cube", "target_fs_hz": 400e6, "length": 320}),
        ("bandpass", BAND),
    ]
    loader = ds.loader(16, seed=0, transform=common)  # the band-pass at 400 MHz, after resampling
    X = np.asarray(ds.X[:])
    ratios = {250: (8, 5), 400: (1, 1), 500: (4, 5)}
    x, _ = next(iter(loader))
    for i, row in enumerate(loader.order()[:16]):
        up, down = ratios[round(ds.cube_sample_rates_mhz[ds.cube_ids[row]])]
        want = resample_poly(X[row].astype(np.float64), up, down)[:320]
        want = sx.preprocessing.bandpass(
            np.pad(want, (0, 320 - len(want)))[None], **BAND, fs_hz=400e6
        )
        np.testing.assert_allclose(x[i], want[0], rtol=1e-4, atol=1e-3)
    with pytest.raises(ValueError, match="different lengths at different rates"):
        next(
            iter(
                ds.loader(
                    64,
                    seed=0,
                    transform=[("resample", {"fs_hz": "per_cube", "target_fs_hz": 400e6})],
                )
            )
        )
    with pytest.raises(ValueError, match="does not take a resample step"):
        ds.preprocess(steps=[("resample", {"target_fs_hz": 400e6})], output=tmp_path / "o.h5samd")
    with pytest.raises(ValueError, match="no such ratio"):
        sx.preprocessing.resample(X[:2], 400e6, 333.3331e6)


def test_pipeline_errors_come_before_any_work(pooled, tmp_path):
    with pytest.raises(TypeError, match="takes window_length, polyorder; unexpected size"):
        sx.preprocess_file(
            pooled, tmp_path / "o.h5samd", steps=["envelope", ("savgol", {"size": 3})]
        )
    with pytest.raises(TypeError, match="one of them"):
        sx.preprocess_file(pooled, tmp_path / "o.h5samd", "envelope", steps=["detrend"])
    with pytest.raises(TypeError, match="sequence of steps"):
        sx.preprocessing.Pipeline(("envelope", {}))
    assert not (tmp_path / "o.h5samd").exists()


# ----------------------------------------------------------------- physics


def test_files_carry_the_cubes_physics_and_old_files_load_as_before(tmp_path):
    scans = [
        make_scan(4, 5, 64, seed=0, sample_rate_mhz=200.0, tzero_ns=40),
        make_scan(3, 4, 48, seed=1, sample_rate_mhz=250.0, tzero_ns=80, mode="C"),
    ]
    with pytest.warns(UserWarning, match="different (sample rates|scan-time origins)"):
        ds = sx.Dataset(scans)
    ds.save(tmp_path / "new.h5samd")
    ds.native.save(str(tmp_path / "old.h5samd"))  # the layout without them
    for path in (tmp_path / "new.h5samd", tmp_path / "old.h5samd"):
        for opened in (sx.open_dataset(path, lazy=False), sx.open_dataset(path, lazy=True)):
            np.testing.assert_array_equal(np.asarray(opened.X), ds.X)
            assert opened.cube_shapes == ds.cube_shapes and opened.scan_lengths == [64, 48]
    with h5py.File(tmp_path / "new.h5samd") as new, h5py.File(tmp_path / "old.h5samd") as old:
        assert set(new) - set(old) == {"cube_sample_rates_mhz", "cube_tzeros_ns", "cube_headers"}
        for name in old:  # the specified datasets keep their layout
            assert (new[name].shape, new[name].dtype, new[name].chunks) == (
                old[name].shape,
                old[name].dtype,
                old[name].chunks,
            ), name
    old = sx.open_dataset(tmp_path / "old.h5samd", lazy=False)
    assert old.sample_rate_mhz is None and old.cube_sample_rates_mhz is None
    new = sx.open_dataset(tmp_path / "new.h5samd", lazy=True)
    assert new.cube_sample_rates_mhz == [200.0, 250.0] and new.cube_tzeros_ns == [40.0, 80.0]
    assert new.sample_rate_mhz is None  # mixed
    assert [h.mode for h in new.cube_headers] == ["", "C"] and new.cube_headers[0] == scans[
        0
    ].header
    with pytest.warns(UserWarning, match=r"different rates \(200 MHz: cubes 0; 250 MHz: cubes 1\)"):
        new.preprocess(
            "bandpass", output=tmp_path / "b.h5samd", low_hz=5e6, high_hz=30e6, fs_hz=200e6
        )
    gated = new.preprocess("gate", output=tmp_path / "g.h5samd", start=10)
    assert gated.cube_tzeros_ns == [40.0 + 10 * 5.0, 80.0 + 10 * 4.0]
    np.testing.assert_allclose(gated.load().cube_times_ns(1)[:2], [120.0, 124.0])


def test_writers_and_the_merge_keep_the_physics(tmp_path):
    paths = []
    for k, rate in enumerate((200.0, 200.0, 250.0)):
        paths.append(tmp_path / f"s{k}.h5sam")
        make_scan(3, 4, 32, seed=k, sample_rate_mhz=rate, tzero_ns=10 * k).save(paths[-1])
    with pytest.warns(UserWarning, match="scan-time origins"):
        sx.convert(paths[:2], tmp_path / "a.h5samd")
    sx.convert(paths[2:], tmp_path / "b.h5samd")
    a = sx.open_dataset(tmp_path / "a.h5samd", lazy=False)
    assert a.sample_rate_mhz == 200.0 and a.cube_tzeros_ns == [0.0, 10.0]
    filtered = a.preprocess("bandpass", low_hz=5e6, high_hz=30e6)  # fs_hz from the file
    np.testing.assert_array_equal(filtered.X, sx.preprocessing.bandpass(a.X, 5e6, 30e6, 200e6))
    sx.Dataset([make_scan(2, 2, 32)]).native.save(str(tmp_path / "old.h5samd"))
    sx.merge_datasets(
        [tmp_path / "a.h5samd", tmp_path / "b.h5samd", tmp_path / "old.h5samd"],
        tmp_path / "m.h5samd",
    )
    merged = sx.open_dataset(tmp_path / "m.h5samd", lazy=True)
    assert merged.cube_sample_rates_mhz[:3] == [200.0, 200.0, 250.0]
    assert np.isnan(merged.cube_sample_rates_mhz[3]) and merged.cube_headers[3] is None


# --------------------------------------------------------------- units

UNITS = [
    (
        lambda: sx.preprocessing.bandpass(np.ones((1, 64)), 15, 45, 200e6),
        "low_hz=15, high_hz=45 Hz",
    ),
    (lambda: sx.preprocessing.lowpass(np.ones((1, 64)), 20, 200e6), "cutoff_hz=20e6 for MHz"),
    (lambda: sx.preprocessing.lowpass(np.ones((1, 64)), 20e12, 200e12), "multiplied by 1e6"),
    (lambda: sx.Header(nlines=1, cols=1, scanlen=4, sample_rate_mhz=200e6), "a rate in Hz"),
    (lambda: setattr(make_scan().header, "sample_rate_mhz", 2.5e8), "sample_rate_mhz=2.5e\\+08"),
    (lambda: sx.analysis.features(np.ones((2, 64)), 200e6, critical_hz=20), "critical_hz=20"),
]
SILENT = [
    lambda: sx.preprocessing.bandpass(np.ones((1, 64)), 15e6, 45e6, 200e6),
    lambda: sx.preprocessing.bandpass(np.ones((1, 64)), 15, 45, 200),  # all in MHz: the same filter
    lambda: sx.preprocessing.lowpass(np.ones((1, 64)), 2e3, 1e6),
    lambda: sx.Header(nlines=1, cols=1, scanlen=4, sample_rate_mhz=1e5),
    lambda: sx.analysis.features(np.ones((2, 64)), 200e6),
]


@pytest.mark.parametrize("call, words", UNITS)
def test_units_that_are_most_likely_mixed_up_warn(call, words):
    with pytest.warns(UserWarning, match=words) as caught:
        call()
    assert caught[0].filename == __file__  # attributed to the caller


@pytest.mark.parametrize("call", SILENT)
def test_valid_units_stay_silent(call):
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        call()


def test_the_viewer_shows_a_datasets_cubes_in_ns(tmp_path):
    from sonivex.viewer._source import CubeSource

    ds = sx.Dataset([make_scan(3, 4, 64, sample_rate_mhz=200.0, tzero_ns=40, mode="C")])
    ds.save(tmp_path / "d.h5samd")
    cube = CubeSource(sx.open_dataset(tmp_path / "d.h5samd", lazy=False), 0)
    assert cube.time_unit == "ns" and cube.header is not None and cube.header.mode == "C"
    np.testing.assert_allclose(cube.times()[:3], [40.0, 45.0, 50.0])
    gate = cube.gate(50.0, 60.0)
    assert (gate.start, gate.stop) == (2, 4)
    ds.native.save(str(tmp_path / "old.h5samd"))
    assert CubeSource(sx.open_dataset(tmp_path / "old.h5samd", lazy=False), 0).time_unit == "sample"


def _opened_by_default(path):
    """What open_dataset gives without lazy=: a Dataset in memory still, with the warning that
    the default becomes lazy, as open_scan's is."""
    with pytest.warns(DeprecationWarning, match="default becomes lazy=True"):
        ds = sx.open_dataset(path)
    return type(ds).__name__


# The defaults users meet first, one row per route; both batch routes share LoaderOptions.
DEFAULTS = {
    "open_scan": (lambda path, scan: sx.open_scan(scan).loaded, False),  # lazy
    "open_dataset": (lambda path, scan: _opened_by_default(path), "Dataset"),  # lazy from 0.4
    "batches label dtype": (lambda path, scan: _first(path, "batches")[1].dtype, np.int64),
    "loader label dtype": (lambda path, scan: _first(path, "loader")[1].dtype, np.int64),
    "batches shuffle": (lambda path, scan: _order(path, "batches"), "shuffled"),
    "loader shuffle": (lambda path, scan: _order(path, "loader"), "shuffled"),
}


def _route(path, route, **options):
    ds = sx.open_dataset(path, lazy=True)
    return iter(
        ds.batches(64, "all", **options) if route == "batches" else ds.loader(64, "all", **options)
    )


def _first(path, route):
    return next(_route(path, route, seed=0))


def _order(path, route):
    X, _ = _first(path, route)
    in_order = next(_route(path, route, shuffle=False))[0]
    return "in order" if np.array_equal(X, in_order) else "shuffled"


@pytest.mark.parametrize("case", DEFAULTS)
def test_the_defaults_table(pooled, scan_file, case):
    read, expected = DEFAULTS[case]
    assert read(pooled, scan_file) == expected
    batches = [np.concatenate(b) for b in zip(*_route(pooled, "batches", seed=3), strict=True)]
    loader = [np.concatenate(b) for b in zip(*_route(pooled, "loader", seed=3), strict=True)]
    for a, b in zip(batches, loader, strict=True):
        np.testing.assert_array_equal(a, b)  # one signature, the same batches
