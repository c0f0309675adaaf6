"""Batches for training: epochs, shuffling at near-sequential speed, shards and resuming.

A :class:`Loader` (``ds.loader(...)`` of a :class:`~sonivex.Dataset` or
:class:`~sonivex.LazyDataset`) yields ``(X, y)`` batches of one subset of the
rows. The order of an epoch is a function of ``(seed, epoch)`` and the subset
alone:

- no shuffle: the rows in row order;
- ``"full"``: a uniform random permutation of the rows;
- ``"block"``: the rows grouped in blocks of one stored chunk each (about
  1 MiB of consecutive rows), the blocks in a random order, then the rows
  shuffled inside buffers of ``buffer_blocks`` blocks: reading from disk then
  touches each chunk once per epoch, as reading in file order does.

That order is cut into segments of whole batches (about ``buffer_blocks``
blocks each). Rank ``r`` of ``world_size`` takes segments ``r, r +
world_size, ...``, so ranks read different chunks; the workers of one rank
(``torch.utils.data`` workers, see :mod:`sonivex.torch`) take every
``num_workers``-th batch of the rank's stream, so a ``DataLoader`` yields the
rank's batches in the same order whatever its number of workers. Each row is
visited once per epoch across all shards, and the order does not depend on
the number of ranks or workers.
"""

from __future__ import annotations

import math
from collections.abc import Callable, Iterator, Mapping
from dataclasses import dataclass
from typing import TYPE_CHECKING, Any, Literal, Protocol, TypeAlias

import numpy as np
import numpy.typing as npt

from ._arrays import choice, count, flag

if TYPE_CHECKING:
    from .preprocessing import Pipeline, Steps

__all__ = ["Loader", "Shuffle", "Source"]

#: ``False`` (row order), ``True`` (the dataset's default: ``"full"`` in memory,
#: ``"block"`` on disk), ``"block"`` or ``"full"``.
Shuffle: TypeAlias = bool | Literal["block", "full"]
SHUFFLE_MODES = ("block", "full")

# Blocks per shuffle buffer (and per segment read at once) unless chosen.
DEFAULT_BUFFER_BLOCKS = 16

Batch: TypeAlias = tuple[npt.NDArray[np.float32], npt.NDArray[Any]]


class Source(Protocol):
    """What a loader needs of a dataset (:class:`Dataset` and :class:`LazyDataset`)."""

    def __len__(self) -> int: ...
    def _subset_rows(self, subset: str) -> npt.NDArray[np.int64]: ...
    def _block_rows(self) -> int: ...
    def _default_shuffle(self) -> Literal["block", "full"]: ...
    def _take_rows(self, rows: npt.NDArray[np.int64]) -> npt.NDArray[np.float32]: ...
    def label_values(self) -> npt.NDArray[np.int8]: ...
    def _pipeline(self, steps: Steps | Pipeline | Callable[..., Any]) -> Callable[..., Any]: ...
    @property
    def sample_rate_mhz(self) -> float | None: ...


def _resolve_shuffle(shuffle: object, default: Literal["block", "full"]) -> str | None:
    """The shuffle mode: None (row order), 'block' or 'full'."""
    if isinstance(shuffle, str):
        return choice("shuffle", shuffle, SHUFFLE_MODES)
    return default if flag("shuffle", shuffle) else None


def _resolve_seed(seed: int | None) -> int:
    """``seed`` checked, or fresh entropy (drawn once, so a loader's epochs stay reproducible
    from its :meth:`Loader.state_dict`)."""
    if seed is None:
        return int(np.random.SeedSequence().entropy)  # type: ignore[arg-type]
    return count("seed", seed)


def _epoch_order(
    rows: npt.NDArray[np.int64],
    mode: str | None,
    seed: int,
    epoch: int,
    block_rows: int,
    buffer_rows: int,
) -> npt.NDArray[np.int64]:
    """Every row of ``rows`` (in row order) once, in the visiting order of ``epoch``."""
    if mode is None or len(rows) == 0:
        return rows
    rng = np.random.default_rng([seed, epoch])
    if mode == "full":
        return rng.permutation(rows)
    # Blocks: the rows of one stored chunk, contiguous once sorted (assigned index
    # sets may come in any order).
    rows = np.sort(rows)
    block = rows // block_rows
    starts = np.flatnonzero(np.r_[True, block[1:] != block[:-1]])
    lengths = np.diff(np.r_[starts, len(rows)])
    picked = rng.permutation(len(starts))
    first = np.repeat(starts[picked], lengths[picked])
    offsets = np.arange(len(rows)) - np.repeat(
        np.cumsum(lengths[picked]) - lengths[picked], lengths[picked]
    )
    stream = rows[first + offsets]
    # Rows shuffled inside each buffer: a random key per row, sorted within buffers.
    buffer = np.arange(len(rows)) // buffer_rows
    shuffled: npt.NDArray[np.int64] = stream[np.lexsort((rng.random(len(rows)), buffer))]
    return shuffled


@dataclass(frozen=True)
class _Plan:
    """One rank's batches of one epoch: ``stream`` (its rows in visiting order) cut into
    ``n_batches`` batches of ``batch_size``, segments of ``segment_rows`` rows."""

    stream: npt.NDArray[np.int64]
    batch_size: int
    n_batches: int
    segment_rows: int


class Loader:
    """``(X, y)`` batches of one subset of a dataset, epoch after epoch; see :mod:`sonivex.loader`.

    Made by :meth:`Dataset.loader` or :meth:`LazyDataset.loader` (their
    parameters are described there). Iterating yields the batches of the
    current epoch from the current position; :meth:`set_epoch` chooses the
    epoch (each has its own order), :meth:`state_dict` records the position
    and :meth:`load_state_dict` resumes from it without reading the batches
    already consumed. ``len(loader)`` is the number of batches of this rank
    per epoch.
    """

    def __init__(
        self,
        dataset: Source,
        batch_size: int,
        subset: str = "train",
        *,
        shuffle: Shuffle = True,
        seed: int | None = None,
        epoch: int = 0,
        buffer_blocks: int = DEFAULT_BUFFER_BLOCKS,
        drop_last: bool = False,
        rank: int = 0,
        world_size: int = 1,
        transform: Steps | Pipeline | Callable[..., Any] | None = None,
        label_dtype: npt.DTypeLike = np.int64,
    ) -> None:
        self._dataset = dataset
        self._batch_size = count("batch_size", batch_size, 1)
        self._subset = subset
        self._mode = _resolve_shuffle(shuffle, dataset._default_shuffle())
        self._drop_last = flag("drop_last", drop_last)
        self._world_size = count("world_size", world_size, 1)
        self._rank = count("rank", rank)
        if self._rank >= self._world_size:
            raise ValueError(
                f"rank must lie in 0..{self._world_size - 1} (world_size="
                f"{self._world_size}), got {self._rank}"
            )
        if seed is None and self._world_size > 1 and self._mode is not None:
            raise ValueError(
                "shuffling across world_size > 1 ranks needs a seed: every rank "
                "must draw the same order"
            )
        self._seed = _resolve_seed(seed)
        self._epoch = count("epoch", epoch)
        self._buffer_blocks = count("buffer_blocks", buffer_blocks, 1)
        self._rows = dataset._subset_rows(subset)  # checks subset and the split
        self._transform = None if transform is None else dataset._pipeline(transform)
        self._label_dtype = np.dtype(label_dtype)
        if self._label_dtype.kind not in "iu" and self._label_dtype.kind != "f":
            raise TypeError(
                f"label_dtype must be an integer or float type, got {self._label_dtype}"
            )
        self._block_rows = max(1, dataset._block_rows())
        self._position = 0
        self._labels: npt.NDArray[np.int8] | None = None

    # The order.
    @property
    def epoch(self) -> int:
        """The epoch the next iteration visits."""
        return self._epoch

    @property
    def seed(self) -> int:
        """The seed of every epoch's order (drawn when the loader was made if not given)."""
        return self._seed

    @property
    def batch_size(self) -> int:
        return self._batch_size

    def set_epoch(self, epoch: int) -> None:
        """Visit epoch ``epoch`` next (from its first batch); each epoch has its own order."""
        self._epoch = count("epoch", epoch)
        self._position = 0

    def _segment_rows(self) -> int:
        # Whole batches of about buffer_blocks blocks: segment bounds are batch bounds.
        rows = self._buffer_blocks * self._block_rows
        return max(1, math.ceil(rows / self._batch_size)) * self._batch_size

    def _plan(self) -> _Plan:
        segment = self._segment_rows()
        order = _epoch_order(
            self._rows, self._mode, self._seed, self._epoch, self._block_rows, segment
        )
        if self._world_size > 1:
            n_segments = math.ceil(len(order) / segment)
            mine = np.arange(self._rank, n_segments, self._world_size)
            pieces = [order[k * segment : (k + 1) * segment] for k in mine]
            stream = np.concatenate(pieces) if pieces else order[:0]
        else:
            stream = order
        n = len(stream)
        batches = n // self._batch_size if self._drop_last else math.ceil(n / self._batch_size)
        return _Plan(stream, self._batch_size, batches, segment)

    def order(self) -> npt.NDArray[np.int64]:
        """The rows this rank visits in the current epoch, in order (no data is read)."""
        plan = self._plan()
        return plan.stream[: plan.n_batches * plan.batch_size]

    def __len__(self) -> int:
        """Batches of this rank per epoch."""
        return self._plan().n_batches

    # Position.
    def state_dict(self) -> dict[str, Any]:
        """Where the loader stands: seed, epoch and batches consumed in that epoch (plus what
        must match when resuming)."""
        return {
            "seed": self._seed,
            "epoch": self._epoch,
            "batches": self._position,
            "batch_size": self._batch_size,
            "subset": self._subset,
            "shuffle": self._mode or False,
            "rows": len(self._rows),
            "rank": self._rank,
            "world_size": self._world_size,
            "buffer_blocks": self._buffer_blocks,
            "drop_last": self._drop_last,
        }

    def load_state_dict(self, state: Mapping[str, Any]) -> None:
        """Resume from a :meth:`state_dict`: the next iteration starts at the batch after the
        last one consumed then, reading none of the earlier ones.

        Raises
        ------
        ValueError
            If the state was taken from a loader of another batch size, subset size,
            shuffle mode, buffer, rank or world size (its order would differ), or
            stands past the end of an epoch.
        """
        mine = self.state_dict()
        for key in (
            "batch_size",
            "subset",
            "shuffle",
            "rows",
            "rank",
            "world_size",
            "buffer_blocks",
            "drop_last",
        ):
            if key in state and state[key] != mine[key]:
                raise ValueError(
                    f"the state was taken with {key}={state[key]!r}, this loader "
                    f"has {key}={mine[key]!r}"
                )
        batches = count("batches", state["batches"])
        if batches > len(self):  # resuming there would silently start a new epoch
            raise ValueError(
                f"the state stands at batch {batches}, past the end of an epoch of "
                f"{len(self)} batches"
            )
        self._seed = count("seed", state["seed"])
        self._epoch = count("epoch", state["epoch"])
        self._position = batches

    # Iteration.
    def __iter__(self) -> Iterator[Batch]:
        start = self._position
        for batch in self._shard(0, 1, start):
            self._position += 1
            yield batch
        self._position = 0

    def _shard(self, worker: int, num_workers: int, start: int) -> Iterator[Batch]:
        """The batches ``start + worker``, ``start + worker + num_workers``, ... of this rank's
        epoch. Each segment's rows are read at once, so every stored chunk they touch is
        read once."""
        plan = self._plan()
        if self._labels is None:
            self._labels = self._dataset.label_values()
        labels = self._labels
        size = plan.batch_size
        mine = range(start + worker, plan.n_batches, num_workers)
        per_segment = plan.segment_rows // size
        k = 0
        while k < len(mine):
            if self._mode is None:
                # Row order reads sequentially batch by batch (the reader keeps the last
                # chunks), so memory holds one batch.
                batches = [mine[k]]
            else:
                segment = mine[k] // per_segment
                batches = [j for j in mine[k : k + per_segment] if j // per_segment == segment]
            k += len(batches)
            rows = np.concatenate([plan.stream[j * size : (j + 1) * size] for j in batches])
            block = self._dataset._take_rows(rows)
            offset = 0
            for j in batches:
                n = min(size, len(plan.stream) - j * size)
                chosen = rows[offset : offset + n]
                X = block[offset : offset + n]
                offset += n
                if self._transform is not None:
                    X = np.asarray(self._transform(X), dtype=np.float32)
                yield X, labels[chosen].astype(self._label_dtype)

    def __repr__(self) -> str:
        mode = self._mode or "row order"
        return (
            f"<sonivex.Loader {self._subset!r}: {len(self._rows)} rows, batches of "
            f"{self._batch_size}, {mode}, seed {self._seed}, epoch {self._epoch}, "
            f"rank {self._rank}/{self._world_size}, at batch {self._position}>"
        )
