"""The loaders on ``torch.utils.data``: a ``DataLoader`` with workers, epochs and resuming.

Importing this module imports PyTorch (``import sonivex`` does not)::

    import sonivex as sx
    from sonivex.torch import DataLoader

    ds = sx.open_dataset("pooled.h5samd", lazy=True)
    ds.split(0.2, seed=0, groups="cube")
    loader = DataLoader(ds.loader(256, "train", seed=0), num_workers=2)
    for epoch in range(10):
        loader.set_epoch(epoch)
        for X, y in loader:          # torch tensors: float32 (256, maxlen), int64 (256,)
            ...
        state = loader.state_dict()  # resume later with load_state_dict(state)

The workers take every ``num_workers``-th batch of the rank's order, so the
batches arrive in the same order whatever the number of workers (0 included);
each worker opens the files of a lazy dataset itself. For map-style use,
:meth:`sonivex.Dataset.subset` gives ``len`` and ``[i] -> (x, y)``.
"""

from __future__ import annotations

import os
from collections.abc import Iterator
from typing import Any

import torch
import torch.utils.data

from .lazy import LazyDataset
from .loader import Batch, Loader

__all__ = ["BatchDataset", "DataLoader"]


class BatchDataset(torch.utils.data.IterableDataset):  # type: ignore[misc, type-arg, unused-ignore]
    """Whole batches of a :class:`~sonivex.Loader` as an iterable PyTorch dataset.

    In a ``DataLoader`` worker it yields that worker's share of the batches
    (every ``num_workers``-th, from the loader's position), reading a lazy
    dataset through files the worker opens itself. Use it with
    ``batch_size=None`` (the batches are made here), or use :class:`DataLoader`.
    """

    def __init__(self, loader: Loader) -> None:
        if not isinstance(loader, Loader):
            raise TypeError(f"BatchDataset takes a sonivex.Loader, got {type(loader).__name__}")
        self.loader = loader
        self._opened_in = os.getpid()

    def __len__(self) -> int:
        return len(self.loader) - int(self.loader.state_dict()["batches"])

    def __iter__(self) -> Iterator[Batch]:
        info = torch.utils.data.get_worker_info()
        loader = self.loader
        start = int(loader.state_dict()["batches"])
        if info is None:
            return loader._shard(0, 1, start)
        if os.getpid() != self._opened_in and isinstance(loader._dataset, LazyDataset):
            # A forked worker would share the parent's open file: it opens its own.
            reopen, args = loader._dataset.__reduce__()
            loader._dataset = reopen(*args)
        return loader._shard(info.id, info.num_workers, start)


class DataLoader(torch.utils.data.DataLoader):  # type: ignore[misc, type-arg, unused-ignore]
    """A ``torch.utils.data.DataLoader`` over a :class:`~sonivex.Loader`'s batches.

    Takes the ``DataLoader`` options that do not make batches (``num_workers``,
    ``multiprocessing_context``, ``pin_memory``, ``prefetch_factor``,
    ``timeout``, ...); batch size, order, shuffling and sharding are the
    loader's. Counts the batches it hands out, so :meth:`state_dict` and
    :meth:`load_state_dict` resume mid-epoch with workers too; :meth:`set_epoch`
    chooses the next epoch's order.

    Raises
    ------
    ValueError
        For ``persistent_workers=True`` (workers made once would not see a new
        epoch or position) and for options that make batches (``batch_size``,
        ``shuffle``, ``sampler``, ``batch_sampler``, ``drop_last``).
    """

    def __init__(self, loader: Loader, **options: Any) -> None:
        if options.get("persistent_workers"):
            raise ValueError(
                "persistent_workers=True would keep the epoch and position the "
                "workers started with; leave it False"
            )
        for name in ("batch_size", "shuffle", "sampler", "batch_sampler", "drop_last"):
            if name in options:
                raise ValueError(f"{name} is the loader's: make the sonivex.Loader with it")
        super().__init__(BatchDataset(loader), batch_size=None, **options)
        self.batches = loader

    def __iter__(self) -> Iterator[Any]:  # type: ignore[override, unused-ignore]
        loader = self.batches
        for batch in super().__iter__():
            loader._position += 1
            yield batch
        loader._position = 0

    def __len__(self) -> int:
        return len(self.batches)

    def set_epoch(self, epoch: int) -> None:
        """Visit epoch ``epoch`` next, from its first batch."""
        self.batches.set_epoch(epoch)

    def state_dict(self) -> dict[str, Any]:
        """The loader's position: seed, epoch and batches handed out in it."""
        return self.batches.state_dict()

    def load_state_dict(self, state: dict[str, Any]) -> None:
        """Resume from :meth:`state_dict`: the next iteration starts after the batches
        handed out then, reading none of them."""
        self.batches.load_state_dict(state)
