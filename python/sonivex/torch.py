"""The loaders on ``torch.utils.data``: a ``DataLoader`` with workers, epochs and resuming.

Importing this module imports PyTorch (``import sonivex`` does not)::

    import sonivex as sx
    from sonivex.torch import DataLoader

    ds = sx.open_dataset("pooled.h5samd", lazy=True)
    ds.split(0.2, seed=0, groups="cube")
    loader = DataLoader(ds.loader(256, "train", seed=0), num_workers=2)
    for epoch in range(10):
        for X, y in loader:          # torch tensors: float32 (256, maxlen), int64 (256,)
            ...
        state = loader.state_dict()  # resume later with load_state_dict(state)

Each pass over the ``DataLoader`` after a finished epoch is the next epoch,
also when the trainer stops after ``len(loader)`` batches without exhausting
it (PyTorch Lightning does); trainers that call ``set_epoch`` on the sampler
(Lightning, and loops written for ``DistributedSampler``) choose the epoch
that way. The workers share the reading: each takes whole segments of the
rank's order, so every stored chunk is read by one worker, and the batches
arrive in the same order whatever the number of workers (0 included); each
worker opens the files of a lazy dataset itself and checks that they are
still the files the dataset opened. The workers are started once and serve
every later pass (each learns the pass's epoch and position from the
DataLoader), so an epoch does not pay for starting processes again. For map-style use,
:meth:`sonivex.Dataset.subset` gives ``len`` and ``[i] -> (x, y)``.
"""

from __future__ import annotations

import atexit
import gc
import os
import pickle
from collections.abc import Iterator, Sequence
from typing import Any, NamedTuple

import numpy as np
import torch
import torch.utils.data

from ._files import require_same_file
from ._tiles import TileSource
from .lazy import LazyDataset
from .loader import Loader

__all__ = ["BatchDataset", "DataLoader", "IndexedBatch", "TrainingBatch"]


class TrainingBatch(NamedTuple):
    """One batch as :class:`BatchDataset` yields it: ``X, y = batch``."""

    X: Any
    y: Any


class IndexedBatch(NamedTuple):
    """One batch of a loader made with ``return_indices=True``: ``X, y, rows = batch``, the
    dataset rows of its A-scans in ``rows``."""

    X: Any
    y: Any
    rows: Any


class _InSlot(NamedTuple):
    """A worker's batch ``j`` left in slot ``slot`` of its shared buffers (``n`` items)."""

    j: int
    worker: int
    slot: int
    n: int


def _shared(shape: tuple[int, ...], dtype: Any) -> Any:
    """A tensor in new shared memory. Made as shared storage directly: share_memory_() would
    copy a tensor over with torch's thread pool, whose spinning threads cost several times
    the copy's CPU time."""
    empty = torch.empty(0, dtype=dtype)
    new_shared = getattr(torch.UntypedStorage, "_new_shared", None)
    if new_shared is None:
        return torch.empty(shape, dtype=dtype).share_memory_()
    storage = new_shared(int(np.prod(shape)) * empty.element_size())
    return empty.set_(storage, 0, shape)


class _Slots:
    """Buffers in shared memory that workers write their batches into, so that only a few
    integers cross the process boundary per batch (PyTorch's own transport moves every
    tensor into a new shared-memory segment, a millisecond or more per batch).

    Each worker has ``count`` slots used in turn. The DataLoader sends a worker its next
    task only after it handed out a batch, so at most ``prefetch_factor * num_workers``
    tasks run ahead of the batches handed out: with that many slots plus one, a slot is
    copied out before its worker comes back to it.
    """

    def __init__(self, workers: int, count: int, batch: int, item: tuple[int, ...], y: Any) -> None:
        self.count = count
        self.item = item
        self.X = _shared((workers, count, batch, *item), torch.float32)
        self.y = _shared((workers, count, batch), y)
        self.rows = _shared((workers, count, batch), torch.int64)

    def views(self) -> tuple[Any, Any, Any]:
        # NumPy's copies run on the calling thread; torch's would start its thread pool,
        # whose spinning threads compete with the workers.
        return self.X.numpy(), self.y.numpy(), self.rows.numpy()


# Above this much memory for the slots the batches go PyTorch's own way.
_MAX_SLOT_BYTES = 1 << 30

# Bytes of the shared block that tells kept workers where a pass starts.
_CONTROL_BYTES = 256


class _Control:
    """Where the next pass starts (the loader's seed, epoch and position), in shared memory:
    workers kept between passes read it when a pass begins, as a started worker would have
    found it in the loader it was given."""

    def __init__(self) -> None:
        self.block = _shared((_CONTROL_BYTES,), torch.uint8)

    def publish(self, loader: Loader) -> bool:
        """Write the loader's place; False when it does not fit (workers are then made anew)."""
        state = pickle.dumps((loader._seed, loader._epoch, int(loader._position)))
        if len(state) + 2 > _CONTROL_BYTES:
            return False
        view = self.block.numpy()
        view[:2] = np.frombuffer(len(state).to_bytes(2, "little"), np.uint8)
        view[2 : 2 + len(state)] = np.frombuffer(state, np.uint8)
        return True

    def apply(self, loader: Loader) -> None:
        view = self.block.numpy()
        size = int.from_bytes(view[:2].tobytes(), "little")
        if size:
            loader._seed, loader._epoch, loader._position = pickle.loads(
                view[2 : 2 + size].tobytes()
            )


def _refuse_batching(batch: Sequence[Any], **_: Any) -> Any:
    raise TypeError(
        "a DataLoader over sonivex.torch.BatchDataset needs batch_size=None: its items are "
        f"whole batches already, batching {len(batch)} of them would add a dimension "
        "(or use sonivex.torch.DataLoader(loader))"
    )


# The batching of torch's default collate refuses whole batches (with batch_size=None
# the DataLoader converts them instead, which keeps the named tuple).
_COLLATE = getattr(torch.utils.data._utils.collate, "default_collate_fn_map", None)
if isinstance(_COLLATE, dict):
    _COLLATE[TrainingBatch] = _COLLATE[IndexedBatch] = _refuse_batching


class BatchDataset(torch.utils.data.IterableDataset):  # type: ignore[misc, type-arg, unused-ignore]
    """Whole batches of a :class:`~sonivex.Loader` as an iterable PyTorch dataset.

    In a ``DataLoader`` worker it yields that worker's share of the batches
    (every ``num_workers``-th, from the loader's position, so that they arrive
    in the loader's order), reading a lazy dataset through files the worker
    opens itself. Use it with ``batch_size=None`` (the batches are made here;
    another batch size is refused when iterating), or use :class:`DataLoader`,
    which also counts the batches for resuming and moves to the next epoch.
    """

    def __init__(self, loader: Loader) -> None:
        if not isinstance(loader, Loader):
            raise TypeError(f"BatchDataset takes a sonivex.Loader, got {type(loader).__name__}")
        self.loader = loader
        self._opened_in = os.getpid()
        dataset = _lazy_base(loader)
        self._file = None if dataset is None else (str(dataset.path), dataset._identity)
        # Set by DataLoader: workers take whole segments and tag each batch with its place,
        # leaving it in shared slots when there are some; kept workers learn each pass's
        # start from the control block.
        self._tagged = False
        self._slots: _Slots | None = None
        self._control: _Control | None = None
        self._unpickled = False
        self._released = False

    def __setstate__(self, state: dict[str, Any]) -> None:
        # A spawned worker's copy, whose lazy dataset reopened its file when unpickled.
        self.__dict__.update(state)
        self._unpickled = True

    def __len__(self) -> int:
        return len(self.loader) - int(self.loader._position)

    def _worker_loader(self) -> Loader:
        loader = self.loader
        dataset = _lazy_base(loader)
        if dataset is not None and self._file is not None:
            if os.getpid() == self._opened_in:
                return loader
            path, identity = self._file
            if not self._unpickled:  # forked: the parent's open file, not to be shared
                reopen, args = dataset.__reduce__()
                dataset = reopen(*args)
                if isinstance(loader._dataset, TileSource):
                    loader._dataset._dataset = dataset
                else:
                    loader._dataset = dataset
            # The split and labels the worker got describe the file the parent opened.
            require_same_file(
                f"a DataLoader worker reading {path}",
                dataset._identity,
                identity,
                "the dataset's split and labels describe the old file: open it again",
            )
            # A kept worker's later passes read through the file opened here.
            self._opened_in = os.getpid()
        return loader

    def __iter__(self) -> Iterator[Any]:
        info = torch.utils.data.get_worker_info()
        if info is not None and self._unpickled and not self._released:
            self._released = True
            atexit.register(_release, self)
        loader = self._worker_loader() if info is not None else self.loader
        if info is not None and self._control is not None:
            self._control.apply(loader)
        start = int(loader._position)
        worker, workers = (0, 1) if info is None else (info.id, info.num_workers)
        batches = loader._shard(worker, workers, start, whole_segments=self._tagged)
        if self._tagged:
            return batches if self._slots is None else self._into_slots(batches, worker)
        if loader._return_indices:
            return (IndexedBatch(X, y, rows) for _, X, y, rows in batches)
        return (TrainingBatch(X, y) for _, X, y, _ in batches)

    def _into_slots(self, batches: Iterator[Any], worker: int) -> Iterator[Any]:
        slots = self._slots
        assert slots is not None
        views = slots.views()
        for k, (j, X, y, rows) in enumerate(batches):
            if X.shape[1:] != slots.item or len(X) > slots.X.shape[2]:
                yield j, X, y, rows  # not what the slots were made for: PyTorch's way
                continue
            slot, n = k % slots.count, len(X)
            for view, value in zip(views, (X, y, rows), strict=True):
                view[worker, slot, :n] = value
            yield _InSlot(j, worker, slot, n)


def _lazy_base(loader: Loader) -> LazyDataset | None:
    """The lazy dataset a loader reads, also through a tile source; None for one in memory."""
    source = loader._dataset
    base = source._dataset if isinstance(source, TileSource) else source
    return base if isinstance(base, LazyDataset) else None


def _release(dataset: BatchDataset) -> None:
    # torch's worker info holds a spawned worker's dataset until the interpreter is torn
    # down, after nanobind counts the native objects still alive and reports them as
    # leaks: the worker lets go of its files and labels first.
    dataset.__dict__.pop("loader", None)
    gc.collect()


class _EpochSampler(torch.utils.data.Sampler):  # type: ignore[misc, type-arg, unused-ignore]
    """The sampler of an iterable DataLoader (one ``None`` per item, as torch's own) with the
    ``set_epoch`` of ``DistributedSampler``, which trainers call at every epoch's start."""

    def __init__(self, loader: Loader) -> None:
        self._loader = loader

    def __iter__(self) -> Iterator[None]:
        while True:
            yield None

    def set_epoch(self, epoch: int) -> None:
        self._loader.set_epoch(epoch)


class DataLoader(torch.utils.data.DataLoader):  # type: ignore[misc, type-arg, unused-ignore]
    """A ``torch.utils.data.DataLoader`` over a :class:`~sonivex.Loader`'s batches.

    Takes the ``DataLoader`` options that do not make batches (``num_workers``,
    ``multiprocessing_context``, ``pin_memory``, ``prefetch_factor``,
    ``timeout``, ...); batch size, order, shuffling and sharding are the
    loader's. Counts the batches it hands out, so :meth:`state_dict` and
    :meth:`load_state_dict` resume mid-epoch with workers too; a pass after
    ``len(loader)`` batches were handed out is the next epoch;
    :meth:`set_epoch` (also ``loader.sampler.set_epoch``) chooses an epoch.

    The workers take whole segments of the rank's order in turn (each
    stored chunk is read once per epoch, by one worker); the batches are put
    back in the rank's order here, holding at most about one segment per
    worker. They are started at the first pass and kept for the later ones
    (``persistent_workers`` defaults to True; each pass tells them its epoch
    and position), which saves starting the processes, and their first
    touch of fresh memory, at every epoch; ``persistent_workers=False``
    starts them at every pass.

    Raises
    ------
    ValueError
        For options that make batches (``batch_size``, ``shuffle``,
        ``sampler``, ``batch_sampler``, ``drop_last``).
    TypeError
        For anything but a :class:`~sonivex.Loader`.
    """

    def __init__(self, loader: Loader, **options: Any) -> None:
        if not isinstance(loader, Loader):
            raise TypeError(
                f"sonivex.torch.DataLoader takes a sonivex.Loader (ds.loader(...)), got "
                f"{type(loader).__name__}"
            )
        for name in ("batch_size", "shuffle", "sampler", "batch_sampler", "drop_last"):
            if name in options:
                raise ValueError(f"{name} is the loader's: make the sonivex.Loader with it")
        dataset = BatchDataset(loader)
        dataset._tagged = True
        if options.get("num_workers"):
            options.setdefault("persistent_workers", True)
            if options["persistent_workers"]:
                dataset._control = _Control()
        super().__init__(dataset, batch_size=None, **options)
        # torch takes no sampler for an iterable dataset; this one only adds set_epoch.
        object.__setattr__(self, "sampler", _EpochSampler(loader))
        self.batches = loader

    def __iter__(self) -> Iterator[Any]:  # type: ignore[override, unused-ignore]
        loader = self.batches
        expected = loader._begin()
        dataset: BatchDataset = self.dataset
        running: object = getattr(self, "_iterator", None)
        kept = running is not None and dataset._control is not None
        if dataset._control is not None and not dataset._control.publish(loader):
            # A place the block cannot hold: this pass's workers start from the loader.
            self._iterator = None
            kept = False
        if not kept:
            dataset._slots = self._make_slots(loader)
        slots = dataset._slots
        waiting: dict[int, tuple[Any, ...]] = {}
        views = None if slots is None else slots.views()
        try:
            for item in super().__iter__():
                if isinstance(item, _InSlot):
                    assert views is not None
                    where = (item.worker, item.slot, slice(0, item.n))
                    X, y, rows = (torch.from_numpy(v[where].copy()) for v in views)
                    j = item.j
                else:
                    j, X, y, rows = item
                waiting[j] = (X, y, rows) if loader._return_indices else (X, y)
                while expected in waiting:
                    batch = waiting.pop(expected)
                    expected += 1
                    loader._position = expected
                    yield batch
        finally:
            if dataset._control is None:
                dataset._slots = None

    def _make_slots(self, loader: Loader) -> _Slots | None:
        """Shared slots for this pass's workers, or None: no workers, pinned memory (PyTorch's
        pin thread does the copy then), or too large."""
        if not self.num_workers or self.pin_memory:
            return None
        layout = loader._item_layout()
        if layout is None:
            return None
        item, y = layout
        count = (self.prefetch_factor or 2) * self.num_workers + 1
        size = self.num_workers * count * loader.batch_size * (4 * int(np.prod(item)) + 16)
        if size > _MAX_SLOT_BYTES:
            return None
        return _Slots(
            self.num_workers, count, loader.batch_size, item, torch.from_numpy(np.zeros(0, y)).dtype
        )

    def __len__(self) -> int:
        return len(self.batches)

    def set_epoch(self, epoch: int) -> None:
        """Visit epoch ``epoch`` next, from its first batch (a started, unfinished epoch
        asked for again stays where it stands, see :meth:`sonivex.Loader.set_epoch`)."""
        self.batches.set_epoch(epoch)

    def state_dict(self) -> dict[str, Any]:
        """The loader's position: seed, epoch and batches handed out in it, and the
        fingerprint a resume checks."""
        return self.batches.state_dict()

    def load_state_dict(self, state: dict[str, Any]) -> None:
        """Resume from :meth:`state_dict`: the next iteration starts after the batches
        handed out then, reading none of them."""
        self.batches.load_state_dict(state)
