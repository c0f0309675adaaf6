"""The loader of training batches, its options and its order (the public names are those of
:mod:`sonivex.loader`)."""

from __future__ import annotations

import functools
import hashlib
import json
import math
from collections.abc import Callable, Iterator, Mapping, Sequence
from dataclasses import dataclass, fields
from typing import TYPE_CHECKING, Any, Literal, Protocol, TypeAlias, TypedDict, Unpack

import numpy as np
import numpy.typing as npt

from ._arrays import choice, count, flag

if TYPE_CHECKING:
    from ._pipeline import Pipeline, Steps

__all__ = ["Loader", "LoaderKeywords", "LoaderOptions", "PerCube", "Shuffle", "Source"]

#: ``False`` (row order), ``True`` (the dataset's default: ``"full"`` in memory,
#: ``"block"`` on disk), ``"block"`` or ``"full"``.
Shuffle: TypeAlias = bool | Literal["block", "full"]
SHUFFLE_MODES = ("block", "full")

# Blocks per shuffle buffer (and per segment read at once) unless chosen.
DEFAULT_BUFFER_BLOCKS = 16

Batch: TypeAlias = tuple[npt.NDArray[np.float32], npt.NDArray[Any]]
#: ``f(X, rng) -> X``, applied to every batch with a generator seeded for that batch.
Augment: TypeAlias = Callable[[npt.NDArray[np.float32], np.random.Generator], npt.ArrayLike]
#: Class-balanced sampling: ``"classes"`` (every class value equally often), a weight per
#: class value, or a weight per row of the dataset.
Balance: TypeAlias = Literal["classes"] | Mapping[int, float] | npt.ArrayLike
# One of the loader's per-batch items: (batch number, X, y, rows).
_Item: TypeAlias = tuple[int, npt.NDArray[np.float32], npt.NDArray[Any], npt.NDArray[np.int64]]


class Source(Protocol):
    """What a loader needs of a dataset (:class:`Dataset` and :class:`LazyDataset`)."""

    def __len__(self) -> int: ...
    def _subset_rows(self, subset: str) -> npt.NDArray[np.int64]: ...
    def _block_rows(self) -> int: ...
    def _default_shuffle(self) -> Literal["block", "full"]: ...
    def _take_rows(self, rows: npt.NDArray[np.int64]) -> npt.NDArray[np.float32]: ...
    def label_values(self) -> npt.NDArray[np.int8]: ...
    def _pipeline(
        self, steps: Steps | Pipeline | Callable[..., Any], rows: npt.NDArray[np.int64]
    ) -> Callable[..., Any]: ...
    def _fingerprint(self) -> str: ...
    @property
    def sample_rate_mhz(self) -> float | None: ...


class _Streaming(Protocol):
    """What a dataset gives a loader that announces the groups of rows it reads in
    order (a read-ahead for a file on object storage, else nothing)."""

    def __enter__(self) -> _Streaming: ...
    def __exit__(self, *_: object) -> None: ...
    def consumed(self, group: int) -> None: ...


class _NoStreaming:
    """The :class:`_Streaming` of a dataset that reads as it goes."""

    def __enter__(self) -> _NoStreaming:
        return self

    def __exit__(self, *_: object) -> None:
        pass

    def consumed(self, group: int) -> None:
        pass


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


class PerCube:
    """Steps applied to each cube's rows at that cube's rate (``fs_hz="per_cube"``): the rows
    of a batch grouped by rate, one pipeline per rate, put back in the batch's order."""

    __slots__ = ("_cube_of_row", "_pipelines", "_rate_of_cube", "steps")

    def __init__(
        self,
        steps: list[tuple[str, dict[str, Any]]],
        cube_of_row: npt.NDArray[Any],
        rate_of_cube: npt.NDArray[np.float64],
        pipelines: dict[float, Callable[..., Any]],
    ) -> None:
        self.steps = steps
        self._cube_of_row = cube_of_row
        self._rate_of_cube = rate_of_cube
        self._pipelines = pipelines

    def apply(self, X: npt.NDArray[np.float32], rows: npt.NDArray[np.int64]) -> npt.NDArray[Any]:
        rate = self._rate_of_cube[self._cube_of_row[rows]]
        parts = {r: np.flatnonzero(rate == r) for r in np.unique(rate).tolist()}
        done = {r: self._pipelines[r](X[where]) for r, where in parts.items()}
        widths = {r: out.shape[1] for r, out in done.items()}
        if len(set(widths.values())) > 1:
            raise ValueError(
                "the steps give rows of different lengths at different rates ("
                + ", ".join(f"{r:g} MHz: {w}" for r, w in widths.items())
                + "): give the resample step a length="
            )
        out = np.empty((len(rows), next(iter(widths.values()))), np.float32)
        for r, where in parts.items():
            out[where] = done[r]
        return out

    def __call__(self, X: npt.NDArray[np.float32]) -> npt.NDArray[Any]:
        raise TypeError("a per-cube transform needs the rows' cubes: it runs inside a Loader")


def _augment_steps(augment: Augment | Sequence[Augment] | None) -> tuple[Augment, ...]:
    if augment is None:
        return ()
    steps: tuple[Augment, ...] = (augment,) if callable(augment) else tuple(augment)
    for k, step in enumerate(steps):
        if not callable(step):
            raise TypeError(f"augment[{k}] must be a function of (X, rng), got {step!r}")
    return steps


def _digest(*parts: object) -> str:
    """A short hex digest of arrays (their bytes, type and shape) and JSON-able values."""
    h = hashlib.sha256()
    for part in parts:
        if isinstance(part, np.ndarray):
            h.update(f"{part.dtype.str}{part.shape}".encode())
            h.update(np.ascontiguousarray(part).tobytes())
        else:
            h.update(json.dumps(part, sort_keys=True, default=repr).encode())
        h.update(b"\0")
    return h.hexdigest()[:20]


def _describe_transform(transform: Callable[..., Any] | None) -> object:
    """What a checkpoint records of a transform: a pipeline's steps with their parameters,
    a function's qualified name (its code is not looked at)."""
    if transform is None:
        return None
    steps = getattr(transform, "steps", None)
    if isinstance(steps, list):
        return steps
    kind = (
        transform if callable(transform) and hasattr(transform, "__qualname__") else type(transform)
    )
    return f"{getattr(kind, '__module__', '?')}.{getattr(kind, '__qualname__', '?')}"


@dataclass(frozen=True)
class _Plan:
    """One rank's batches of one epoch: ``stream`` (its rows in visiting order) cut into
    ``n_batches`` batches of ``batch_size``, read in segments of ``segment_rows`` rows."""

    stream: npt.NDArray[np.int64]
    batch_size: int
    n_batches: int
    segment_rows: int

    def rows(self, j: int) -> npt.NDArray[np.int64]:
        return self.stream[j * self.batch_size : (j + 1) * self.batch_size]

    def segments(self, start: int) -> list[range]:
        """The batches from ``start`` on, grouped by the segment that holds them."""
        per = self.segment_rows // self.batch_size
        groups, first = [], start
        while first < self.n_batches:
            end = min(self.n_batches, (first // per + 1) * per)
            groups.append(range(first, end))
            first = end
        return groups


#: The fields of :meth:`Loader.state_dict` that fix an epoch's order; a state taken with
#: other values cannot resume this loader.
_LAYOUT_KEYS = (
    "batch_size",
    "subset",
    "shuffle",
    "rows",
    "rank",
    "world_size",
    "buffer_blocks",
    "drop_last",
)

#: What the fingerprint covers, in the words of the refusal.
_FINGERPRINT = {
    "dataset": "another dataset (its file's rows, labels or cubes differ)",
    "split": "other rows of the subset (another split)",
    "transform": "another transform",
    "layout": "another batch layout",
}


class LoaderKeywords(TypedDict, total=False):
    """The keyword options of :meth:`Dataset.batches <sonivex.Dataset.batches>`,
    :meth:`~sonivex.Dataset.loader` and :meth:`~sonivex.Dataset.tiles` (their types; the
    defaults are :class:`LoaderOptions`'s)."""

    shuffle: Shuffle
    seed: int | None
    epoch: int
    buffer_blocks: int
    drop_last: bool
    rank: int
    world_size: int
    transform: Steps | Pipeline | Callable[..., Any] | None
    label_dtype: npt.DTypeLike
    augment: Augment | Sequence[Augment] | None
    balance: Balance | None
    return_indices: bool


@dataclass(frozen=True, kw_only=True)
class LoaderOptions:
    """The options of a :class:`Loader` and their defaults, the same for every way of
    making one (``batches``, ``loader``, ``tiles``): described in
    :meth:`Dataset.batches <sonivex.Dataset.batches>`."""

    shuffle: Shuffle = True
    seed: int | None = None
    epoch: int = 0
    buffer_blocks: int = DEFAULT_BUFFER_BLOCKS
    drop_last: bool = False
    rank: int = 0
    world_size: int = 1
    transform: Steps | Pipeline | Callable[..., Any] | None = None
    label_dtype: npt.DTypeLike = np.int64
    augment: Augment | Sequence[Augment] | None = None
    balance: Balance | None = None
    return_indices: bool = False

    @classmethod
    def of(cls, keywords: Mapping[str, Any], caller: str = "loader") -> LoaderOptions:
        """The options of ``caller``'s keyword arguments; TypeError names an unknown one."""
        names = {f.name for f in fields(cls)}
        unknown = sorted(set(keywords) - names)
        if unknown:
            raise TypeError(
                f"{caller}() got an unexpected keyword argument {unknown[0]!r}; valid: "
                + ", ".join(sorted(names))
            )
        return cls(**keywords)


class Loader:
    """``(X, y)`` batches of one subset of a dataset, epoch after epoch; see :mod:`sonivex.loader`.

    Made by :meth:`Dataset.loader` or :meth:`LazyDataset.loader` (their
    parameters are described there). Iterating yields the batches of the
    current epoch from the current position; once an epoch was consumed to
    ``len(loader)`` batches the next iteration starts the next epoch.
    :meth:`set_epoch` chooses the epoch (each has its own order),
    :meth:`state_dict` records the position and :meth:`load_state_dict`
    resumes from it without reading the batches already consumed.
    ``len(loader)`` is the number of batches of this rank per epoch, the same
    on every rank.
    """

    def __init__(
        self,
        dataset: Source,
        batch_size: int,
        subset: str = "train",
        **options: Unpack[LoaderKeywords],
    ) -> None:
        chosen = LoaderOptions.of(options)
        shuffle, seed, epoch = chosen.shuffle, chosen.seed, chosen.epoch
        buffer_blocks, drop_last = chosen.buffer_blocks, chosen.drop_last
        rank, world_size, transform = chosen.rank, chosen.world_size, chosen.transform
        label_dtype, augment, balance = chosen.label_dtype, chosen.augment, chosen.balance
        return_indices = chosen.return_indices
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
        self._transform = None if transform is None else dataset._pipeline(transform, self._rows)
        self._label_dtype = np.dtype(label_dtype)
        if self._label_dtype.kind not in "iu" and self._label_dtype.kind != "f":
            raise TypeError(
                f"label_dtype must be an integer or float type, got {self._label_dtype}"
            )
        self._block_rows = max(1, dataset._block_rows())
        self._augment = _augment_steps(augment)
        self._return_indices = flag("return_indices", return_indices)
        self._weights = None if balance is None else self._balance_weights(balance)
        if self._weights is not None and self._mode is None:
            raise ValueError(
                "balance= draws rows at random: it needs shuffle=True, 'block' or 'full'"
            )
        self._position = 0
        self._labels: npt.NDArray[np.int8] | None = None
        self._fingerprints: dict[str, str] | None = None
        self._planned: tuple[tuple[int, int], _Plan] | None = None
        n = len(self._rows)
        if self._drop_last and self._world_size > 1 and n and self._per_rank(n) < self._batch_size:
            raise ValueError(
                f"drop_last=True leaves no batch: {n} rows over world_size="
                f"{self._world_size} ranks give {self._per_rank(n)} per rank, fewer than "
                f"batch_size={self._batch_size}; use drop_last=False (ranks then repeat rows "
                "to be equal) or a smaller batch_size"
            )

    # The order.
    @property
    def epoch(self) -> int:
        """The epoch the loader stands in (the next iteration visits it, or the one after
        it when it was consumed to the end)."""
        return self._epoch

    @property
    def seed(self) -> int:
        """The seed of every epoch's order (drawn when the loader was made if not given)."""
        return self._seed

    @property
    def batch_size(self) -> int:
        return self._batch_size

    def set_epoch(self, epoch: int) -> None:
        """Visit epoch ``epoch`` next, from its first batch; each epoch has its own order.

        An epoch that was started and not finished is kept where it stands when
        it is the one asked for: trainers call ``set_epoch`` at the start of every
        epoch, also right after resuming mid-epoch from :meth:`load_state_dict`.
        """
        epoch = count("epoch", epoch)
        if epoch == self._epoch and 0 < self._position < len(self):
            return
        self._epoch = epoch
        self._position = 0

    def seed_for(self, batch: int) -> int:
        """The seed of batch ``batch`` of the current epoch on this rank, from ``(seed, epoch,
        rank, batch)`` alone: ``augment=`` steps draw from
        ``numpy.random.default_rng(seed_for(batch))``, the same with any number of workers."""
        j = count("batch", batch)
        sequence = np.random.SeedSequence([self._seed, self._epoch, self._rank, j])
        return int(sequence.generate_state(2, np.uint64)[0])

    def _balance_weights(self, balance: object) -> npt.NDArray[np.float64]:
        """The sampling probability of every row of the subset."""
        labels = self._dataset.label_values()[self._rows].astype(np.int64)
        if isinstance(balance, str):
            choice("balance", balance, ("classes",))
            classes, inverse, counts = np.unique(labels, return_inverse=True, return_counts=True)
            weights = 1.0 / counts[inverse].astype(np.float64)
        elif isinstance(balance, Mapping):
            present = sorted(set(labels.tolist()))
            lacking = [c for c in present if c not in balance]
            if lacking:
                raise ValueError(
                    f"balance gives no weight for the class values {lacking} of the subset "
                    f"(it has {present}; give 0 to leave a class out)"
                )
            weights = np.array([float(balance[c]) for c in labels.tolist()], np.float64)
        else:
            every = np.asarray(balance, dtype=np.float64)
            n = len(self._dataset)
            if every.shape != (n,):
                raise ValueError(
                    f"balance needs one weight per row of the dataset ({n}), got shape {every.shape}"
                )
            weights = every[self._rows]
        if len(weights) and (
            not np.isfinite(weights).all() or (weights < 0).any() or weights.sum() <= 0
        ):
            raise ValueError("balance weights must be finite, at least 0, and not all 0")
        result: npt.NDArray[np.float64] = weights / weights.sum() if len(weights) else weights
        return result

    def _segment_rows(self) -> int:
        # Whole batches of about buffer_blocks blocks: segment bounds are batch bounds.
        rows = self._buffer_blocks * self._block_rows
        return max(1, math.ceil(rows / self._batch_size)) * self._batch_size

    def _per_rank(self, n: int) -> int:
        return n // self._world_size if self._drop_last else -(-n // self._world_size)

    def _plan(self) -> _Plan:
        # One epoch's plan kept: DataLoader workers forked after the parent made it (or
        # spawned with it) need not draw the order again.
        key = (self._seed, self._epoch)
        if self._planned is None or self._planned[0] != key:
            self._planned = (key, self._make_plan())
        return self._planned[1]

    def _make_plan(self) -> _Plan:
        segment = self._segment_rows()
        rows = self._rows
        if self._weights is not None and len(rows):
            # Weighted draws with replacement, as many as there are rows, from a stream of
            # their own; the block shuffle then orders them, so each chunk is still read
            # once per buffer.
            draw = np.random.default_rng([self._seed, self._epoch, 1])
            rows = np.sort(draw.choice(rows, size=len(rows), replace=True, p=self._weights))
        order = _epoch_order(rows, self._mode, self._seed, self._epoch, self._block_rows, segment)
        if self._world_size > 1 and len(order):
            # Equal pieces of one order, the last ones completed from its start (np.resize
            # repeats it), so that every rank runs the same number of steps.
            per = self._per_rank(len(order))
            whole = np.resize(order, per * self._world_size)
            stream = whole[self._rank * per : (self._rank + 1) * per]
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
        """Batches of this rank per epoch (the same on every rank)."""
        n = len(self._rows)
        per = self._per_rank(n) if self._world_size > 1 else n
        return per // self._batch_size if self._drop_last else -(-per // self._batch_size)

    def __getitem__(self, index: object) -> Any:
        raise TypeError(
            "a sonivex.Loader yields whole batches and is not indexed: give it to "
            "sonivex.torch.DataLoader(loader) (or wrap it in sonivex.torch.BatchDataset "
            "with batch_size=None), or use ds.subset(...) for rows one at a time"
        )

    # Position.
    def _fingerprint(self) -> dict[str, str]:
        """Digests of what the epochs' batches depend on besides seed and epoch (made once:
        the dataset's reads a few rows)."""
        if self._fingerprints is None:
            layout = {key: self._layout()[key] for key in _LAYOUT_KEYS}
            layout["label_dtype"] = self._label_dtype.str
            layout["block_rows"] = self._block_rows
            layout["balance"] = None if self._weights is None else _digest(self._weights)
            self._fingerprints = {
                "dataset": self._dataset._fingerprint(),
                "split": _digest(self._rows),
                "transform": _digest(
                    _describe_transform(self._transform), [repr(a) for a in self._augment]
                ),
                "layout": _digest(layout),
            }
        return dict(self._fingerprints)

    def _layout(self) -> dict[str, Any]:
        return {
            "batch_size": self._batch_size,
            "subset": self._subset,
            "shuffle": self._mode or False,
            "rows": len(self._rows),
            "rank": self._rank,
            "world_size": self._world_size,
            "buffer_blocks": self._buffer_blocks,
            "drop_last": self._drop_last,
        }

    def state_dict(self) -> dict[str, Any]:
        """Where the loader stands: seed, epoch and batches consumed in that epoch
        (``batches == len(loader)``: the epoch is done, the next iteration starts the
        next one), plus what must match when resuming and a ``fingerprint`` of the
        dataset, the subset's rows, the transform and the batch layout."""
        return {
            "seed": self._seed,
            "epoch": self._epoch,
            "batches": self._position,
            **self._layout(),
            "fingerprint": self._fingerprint(),
        }

    def load_state_dict(self, state: Mapping[str, Any]) -> None:
        """Resume from a :meth:`state_dict`: the next iteration starts at the batch after the
        last one consumed then, reading none of the earlier ones (an epoch that was done
        goes on with the next one).

        Raises
        ------
        ValueError
            If the state was taken from a loader of another batch size, subset size,
            shuffle mode, buffer, rank or world size (its order would differ), its
            fingerprint names another dataset, subset rows, transform or batch layout,
            or it stands past the end of an epoch.
        """
        mine = self._layout()
        for key in _LAYOUT_KEYS:
            if key in state and state[key] != mine[key]:
                raise ValueError(
                    f"the state was taken with {key}={state[key]!r}, this loader "
                    f"has {key}={mine[key]!r}"
                )
        theirs = state.get("fingerprint")
        if theirs is not None:
            if not isinstance(theirs, Mapping):
                raise TypeError(f"the state's fingerprint must be a mapping, got {theirs!r}")
            ours = self._fingerprint()
            for key, what in _FINGERPRINT.items():
                if key in theirs and theirs[key] != ours[key]:
                    raise ValueError(
                        f"the state was taken from a loader of {what}: its fingerprint's "
                        f"{key!r} is {theirs[key]!r}, this loader's {ours[key]!r}"
                    )
        batches = count("batches", state["batches"])
        if batches > len(self):  # resuming there would silently start a new epoch
            raise ValueError(
                f"the state has consumed {batches} batches, more than this loader's "
                f"{len(self)} per epoch"
            )
        self._seed = count("seed", state["seed"])
        self._epoch = count("epoch", state["epoch"])
        self._position = batches

    # Iteration.
    def _begin(self) -> int:
        """The first batch of an iteration starting now: after a finished epoch, the next
        epoch's first."""
        if self._position > 0 and self._position >= len(self):
            self._epoch += 1
            self._position = 0
        return self._position

    def __iter__(self) -> Iterator[Any]:
        """``(X, y)`` batches (``(X, y, rows)`` with ``return_indices``) from the position."""
        for j, X, y, rows in self._shard(0, 1, self._begin()):
            self._position = j + 1
            yield (X, y, rows) if self._return_indices else (X, y)

    def _shard(
        self, worker: int, num_workers: int, start: int, *, whole_segments: bool = False
    ) -> Iterator[_Item]:
        """``(j, X, y, rows)`` of this worker's share of the batches ``start, start + 1, ...`` of
        this rank's epoch: every ``num_workers``-th batch, or with ``whole_segments``
        every ``num_workers``-th segment (each stored chunk is then read by one worker).
        The rows of a segment's batches are read at once, so every chunk they touch is
        read once."""
        plan = self._plan()
        segments = plan.segments(start)
        if whole_segments:
            groups = [list(s) for s in segments[worker::num_workers]]
        else:
            groups = [[j for j in s if j % num_workers == worker] for s in segments]
        if self._mode is None:
            # Row order reads sequentially batch by batch (the reader keeps the last
            # chunks), so memory holds one batch.
            reads = [[j] for group in groups for j in group]
        else:
            reads = [group for group in groups if group]
        # The whole order is known now: a dataset on object storage fetches ahead of it
        # (a source without ``_streaming`` reads as it goes).
        streaming = getattr(self._dataset, "_streaming", None)
        ahead: _Streaming = _NoStreaming()
        if streaming is not None:
            ahead = streaming([np.concatenate([plan.rows(j) for j in b]) for b in reads])
        with ahead:
            for k, batches in enumerate(reads):
                yield from self._read(plan, batches, functools.partial(ahead.consumed, k))

    def _read(
        self, plan: _Plan, batches: list[int], read: Callable[[], None] | None = None
    ) -> Iterator[_Item]:
        rows = np.concatenate([plan.rows(j) for j in batches])
        block = self._dataset._take_rows(rows)
        if read is not None:
            read()

        offset = 0
        for j in batches:
            n = len(plan.rows(j))
            yield self._finish(j, block[offset : offset + n], rows[offset : offset + n])
            offset += n

    def _finish(self, j: int, X: npt.NDArray[np.float32], rows: npt.NDArray[np.int64]) -> _Item:
        """Batch ``j`` of rows ``rows`` read as ``X``: transformed, augmented, labelled."""
        if self._labels is None:
            self._labels = self._dataset.label_values()
        if isinstance(self._transform, PerCube):
            X = self._transform.apply(X, rows)
        elif self._transform is not None:
            X = np.asarray(self._transform(X), dtype=np.float32)
        if self._augment:
            rng = np.random.default_rng(self.seed_for(j))
            for step in self._augment:
                X = np.ascontiguousarray(step(X, rng), dtype=np.float32)
        return j, X, self._labels[rows].astype(self._label_dtype), rows

    def _item_layout(self) -> tuple[tuple[int, ...], np.dtype[Any]] | None:
        """The shape of one item of ``X`` and the type of ``y`` in this epoch's batches (one
        row read and transformed), or None when the epoch has none."""
        plan = self._plan()
        if not plan.n_batches:
            return None
        first = plan.stream[:1]
        _, X, y, _ = self._finish(0, self._dataset._take_rows(first), first)
        return tuple(X.shape[1:]), y.dtype

    def __repr__(self) -> str:
        mode = self._mode or "row order"
        return (
            f"<sonivex.Loader {self._subset!r}: {len(self._rows)} rows, batches of "
            f"{self._batch_size}, {mode}, seed {self._seed}, epoch {self._epoch}, "
            f"rank {self._rank}/{self._world_size}, at batch {self._position}>"
        )
