"""What :class:`~sonivex.Dataset` and :class:`~sonivex.LazyDataset` share: the
rules of pooling scans, splits by rows or groups, batches, subsets and
loaders, and the preprocessing steps a dataset's rate completes."""

from __future__ import annotations

import math
import warnings
from collections.abc import Callable, Hashable, Iterator, Sequence
from typing import Any, Literal, TypeAlias, Unpack

import numpy as np
import numpy.typing as npt


from ._arrays import choice, flag, integer
from ._physics import Physics
from ._tiles import TileSource
from ._header import Header
from ._loader import (
    Loader,
    LoaderKeywords,
    LoaderOptions,
    PerCube,
    _digest,
    _NoStreaming,
    _Streaming,
)
from ._pipeline import Pipeline, Steps
from ._strategies import RATE_STRATEGIES


__all__ = [
    "SUBSETS",
    "RowSubset",
    "Subset",
    "Groups",
    "Training",
    "as_pipeline",
    "cube_groups",
    "check_poolable",
    "checked_rows",
    "split_rows",
    "steps_pipeline",
]

Subset: TypeAlias = Literal["train", "test", "all"]
SUBSETS = ("train", "test", "all")


def check_poolable(named_headers: Sequence[tuple[str, Header]]) -> float | None:
    """Warns about scans that should not share one matrix; returns their common sample rate.

    Pooled A-scans are compared sample by sample, so scans sampled at
    different rates, starting at different times or downsampled by different
    factors do not line up. One UserWarning per differing quantity names the
    scans and their values. The common sample rate in MHz is returned, or None
    when the rates differ.
    """
    quantities: list[tuple[str, str, Callable[[Header], float]]] = [
        ("sample rates", "MHz", lambda h: h.sample_rate_mhz),
        ("scan-time origins (tzero)", "ns", lambda h: h.tzero_ns),
        ("downsample factors", "x", lambda h: h.downsample_factor),
    ]
    rates = {h.sample_rate_mhz for _, h in named_headers}
    for what, unit, value in quantities:
        groups: dict[float, list[str]] = {}
        for name, header in named_headers:
            groups.setdefault(value(header), []).append(name)
        if len(groups) > 1:
            parts = []
            for v, names in groups.items():
                shown = ", ".join(names[:5])
                if len(names) > 5:
                    shown += f" and {len(names) - 5} more"
                parts.append(f"{v:g} {unit}: {shown}" if unit != "x" else f"x{v:g}: {shown}")
            warnings.warn(
                f"pooling scans with different {what}: " + "; ".join(parts),
                UserWarning,
                stacklevel=3,
            )
    return rates.pop() if len(rates) == 1 else None


def _test_count(test_size: float | int, n: int) -> int:
    if isinstance(test_size, bool):
        raise TypeError("test_size must be a fraction (float) or a number of samples (int)")
    if isinstance(test_size, int | np.integer):
        n_test = int(test_size)
    elif isinstance(test_size, float | np.floating):
        if not 0.0 < test_size < 1.0:
            raise ValueError(f"a fractional test_size must lie in (0, 1), got {test_size}")
        n_test = math.ceil(float(test_size) * n)
    else:
        raise TypeError("test_size must be a fraction (float) or a number of samples (int)")
    if not 0 < n_test < n:
        raise ValueError(
            f"test_size={test_size} leaves {n_test} test and {n - n_test} training "
            f"samples of {n}; both must be at least 1"
        )
    return n_test


def _stratified_split(
    groups: npt.NDArray[Any],
    n_test: int,
    rng: np.random.Generator,
) -> tuple[npt.NDArray[np.int64], npt.NDArray[np.int64]]:
    """Test rows drawn per group in proportion to its size (largest remainders get the rest)."""
    classes, inverse = np.unique(groups, return_inverse=True)
    members = [np.flatnonzero(inverse == k) for k in range(len(classes))]
    exact = np.array([len(m) for m in members], dtype=np.float64) * n_test / len(groups)
    take = np.floor(exact).astype(np.int64)
    remainder_order = np.argsort(-(exact - take), kind="stable")
    take[remainder_order[: n_test - int(take.sum())]] += 1
    train_parts, test_parts = [], []
    for rows, k in zip(members, take, strict=True):
        rows = rng.permutation(rows)
        test_parts.append(rows[:k])
        train_parts.append(rows[k:])
    return _sorted(np.concatenate(train_parts)), _sorted(np.concatenate(test_parts))


def _sorted(rows: npt.NDArray[Any]) -> npt.NDArray[np.int64]:
    # Index sets are kept in row order: reading them in order is sequential on disk,
    # and batches shuffle at iteration.
    return np.sort(rows).astype(np.int64)


def _group_split(
    group_of_row: npt.NDArray[Any],
    classes: npt.NDArray[Any] | None,
    n_test: int,
    shuffle: bool,
    rng: np.random.Generator,
) -> tuple[npt.NDArray[np.int64], npt.NDArray[np.int64]]:
    """Whole groups to the test set, their rows (per class when ``classes`` is given) as close
    to ``n_test`` rows in the classes' proportions as a greedy choice gets."""
    names, group = np.unique(group_of_row, return_inverse=True)
    if len(names) < 2:
        raise ValueError(f"a group split needs at least 2 groups, got {len(names)}")
    n = len(group)
    if classes is None:
        counts = np.bincount(group, minlength=len(names)).astype(np.float64)[:, None]
    else:
        _, klass = np.unique(classes, return_inverse=True)
        counts = np.zeros((len(names), int(klass.max()) + 1))
        np.add.at(counts, (group, klass), 1.0)
    target = counts.sum(axis=0) * n_test / n
    order = rng.permutation(len(names)) if shuffle else np.arange(len(names))
    sizes = counts.sum(axis=1)
    order = order[np.argsort(-sizes[order], kind="stable")]  # largest first, ties at random
    chosen = np.zeros(len(names), bool)
    held = np.zeros(counts.shape[1])
    for g in order:
        if np.square(held + counts[g] - target).sum() < np.square(held - target).sum():
            chosen[g] = True
            held += counts[g]
    if not chosen.any():  # the smallest group, so that both sets hold rows
        chosen[order[-1]] = True
    elif chosen.all():
        chosen[order[-1]] = False
    test = chosen[group]
    return np.flatnonzero(~test).astype(np.int64), np.flatnonzero(test).astype(np.int64)


def checked_rows(value: npt.ArrayLike, n: int, name: str) -> npt.NDArray[np.int64]:
    """A 1-D set of row indices into ``n`` rows, as int64 (TypeError, IndexError otherwise)."""
    rows = np.asarray(value)
    if rows.ndim != 1 or (rows.size and not np.issubdtype(rows.dtype, np.integer)):
        raise TypeError(f"{name} must be a 1-D sequence of integers")
    if rows.size and (rows.min() < 0 or rows.max() >= n):
        raise IndexError(f"{name} must lie in 0..{n - 1}")
    return np.ascontiguousarray(rows, dtype=np.int64)


#: What defines the parts of a group split: ``"cube"``, a header field or ``extra`` key of the
#: scans, a function of a cube's header, or one group id per row.
Groups: TypeAlias = str | Callable[[Header], Hashable] | npt.ArrayLike

# Header properties that name a field (extra is the mapping of the other entries).
_HEADER_FIELDS = tuple(
    name for name, value in vars(Header).items() if isinstance(value, property) and name != "extra"
)


def cube_groups(
    groups: str | Callable[[Header], Hashable], headers: list[Header | None] | None
) -> npt.NDArray[np.int64]:
    """One group number per cube, from a header field, an ``extra`` key or a function of the
    headers (equal values, one group)."""
    what = f"groups={groups!r}" if isinstance(groups, str) else "groups=<function>"
    if headers is None or any(h is None for h in headers):
        missing = (
            "every cube"
            if headers is None
            else "cubes " + ", ".join(str(k) for k, h in enumerate(headers) if h is None)
        )
        raise ValueError(
            f"{what} needs the scans' headers, which the dataset does not know for {missing} "
            "(a file written by an older version); pass one group per row instead"
        )
    values: list[Hashable] = []
    lacking = []
    for k, header in enumerate(headers):
        assert header is not None
        if callable(groups):
            value = groups(header)
        elif groups in _HEADER_FIELDS:
            value = getattr(header, groups)
        elif groups in header.extra:
            value = header.extra[groups]
        else:
            lacking.append(k)
            continue
        try:
            hash(value)
        except TypeError:
            raise TypeError(f"{what}: cube {k} gives the unhashable group {value!r}") from None
        values.append(value)
    if lacking:
        keys = sorted({key for h in headers if h is not None for key in h.extra})
        raise ValueError(
            f"{what}: cubes {', '.join(map(str, lacking[:10]))} have no header field or "
            f"extra entry {groups!r} (valid: 'cube', a field: {', '.join(_HEADER_FIELDS)}; "
            f"or an extra key: {', '.join(keys) or 'none'})"
        )
    number: dict[Hashable, int] = {}
    return np.array([number.setdefault(v, len(number)) for v in values], np.int64)


def split_rows(
    n: int,
    label_values: Callable[[], npt.NDArray[np.int8]],
    cube_ids: Callable[[], npt.NDArray[np.int32]],
    cube_headers: Callable[[], list[Header | None] | None],
    test_size: float | int,
    shuffle: bool,
    seed: int | None,
    stratify: bool | npt.ArrayLike | None,
    groups: Groups | None,
) -> tuple[npt.NDArray[np.int64], npt.NDArray[np.int64]]:
    """Training and test rows of :meth:`Dataset.split`, each in row order."""
    shuffle = flag("shuffle", shuffle)
    n_test = _test_count(test_size, n)
    rng = np.random.default_rng(seed)
    if groups is not None:
        if isinstance(groups, str) and groups == "cube":
            group_of_row: npt.NDArray[Any] = cube_ids()
        elif isinstance(groups, str) or callable(groups):
            group_of_row = cube_groups(groups, cube_headers())[cube_ids()]
        else:
            group_of_row = np.asarray(groups)
            if group_of_row.shape != (n,):
                raise ValueError(
                    f"groups needs one group per row ({n}), got shape {group_of_row.shape}"
                )
        if stratify is None or stratify is True:
            labels = label_values()
            classes = labels if stratify is True or (labels >= 0).any() else None
        elif stratify is False:
            classes = None
        else:
            classes = np.asarray(stratify)
            if classes.shape != (n,):
                raise ValueError(
                    f"stratify needs one group per row ({n}), got shape {classes.shape}"
                )
        return _group_split(group_of_row, classes, n_test, shuffle, rng)
    if stratify is not False and stratify is not None:
        if not shuffle:
            raise ValueError("a stratified split needs shuffle=True")
        strata = label_values() if stratify is True else np.asarray(stratify)
        if strata.shape != (n,):
            raise ValueError(f"stratify needs one group per row ({n}), got shape {strata.shape}")
        return _stratified_split(strata, n_test, rng)
    if shuffle:
        order = rng.permutation(n).astype(np.int64)
        return _sorted(order[n_test:]), _sorted(order[:n_test])
    order = np.arange(n, dtype=np.int64)
    return order[: n - n_test], order[n - n_test :]


def summary(
    head: list[str],
    cube_shapes: Sequence[tuple[int, int]],
    scan_lengths: Sequence[int],
    labels: Any,
    unsupervised: bool,
    split: tuple[int, int, bool] | None,
    z_shape: tuple[int, ...] | None,
    v_shape: tuple[int, ...] | None,
) -> str:
    """The ``repr`` of a dataset: ``head``, then its cubes (the first four), its classes
    (``labels`` native, the first eight), its split (train and test sizes, shuffled) and
    the shapes of its feature matrices."""
    shapes = list(zip(cube_shapes, scan_lengths, strict=False))
    cubes = "; ".join(
        f"{k}: {a} x {b} x {length}" for k, ((a, b), length) in enumerate(shapes[:4])
    ) + ("; ..." if len(shapes) > 4 else "")
    if labels is None:
        classes = "none (unsupervised)" if unsupervised else "none"
    else:
        counts = labels.class_distribution()
        classes = ", ".join(f"{k} {v}" for k, v in list(counts.items())[:8])
        if len(counts) > 8:
            classes += f", ... ({len(counts)} classes)"
    if split is None:
        subsets = "split:    none"
    else:
        subsets = f"split:    {split[0]} train, {split[1]} test" + (
            ", shuffled" if split[2] else ""
        )
    return "\n".join(
        [
            *head,
            f"cubes:    {len(shapes)} (lines x columns x samples) {cubes}",
            f"labels:   {classes}",
            subsets,
            f"features: Z {'none' if z_shape is None else z_shape}, "
            f"V {'none' if v_shape is None else v_shape}",
        ]
    )


class Training:
    """Splits, batches and loaders shared by :class:`Dataset` and :class:`LazyDataset`.

    A subclass provides the index sets, the rows (``_take_rows``), the block
    size of its storage and its sample rate.
    """

    __slots__ = ()
    _physics: Physics | None

    # Provided by the subclasses.
    @property
    def n_cubes(self) -> int:
        raise NotImplementedError

    @property
    def maxlen(self) -> int:
        raise NotImplementedError

    @property
    def cube_shapes(self) -> list[tuple[int, int]]:
        raise NotImplementedError

    def __len__(self) -> int:
        raise NotImplementedError

    def label_values(self) -> npt.NDArray[np.int8]:
        raise NotImplementedError

    @property
    def cube_ids(self) -> npt.NDArray[np.int32]:
        raise NotImplementedError

    def _index_sets(self) -> tuple[npt.NDArray[np.int64], npt.NDArray[np.int64], bool]:
        """(train, test, split): the index sets and whether they were ever set."""
        raise NotImplementedError

    def _set_index_sets(
        self, train: npt.NDArray[np.int64], test: npt.NDArray[np.int64], shuffled: bool
    ) -> None:
        raise NotImplementedError

    def _take_rows(self, rows: npt.NDArray[np.int64]) -> npt.NDArray[np.float32]:
        raise NotImplementedError

    def _streaming(self, groups: list[npt.NDArray[np.int64]]) -> _Streaming:
        """What fetches ahead of a loader that reads these groups of rows in order: nothing
        for rows at hand (memory, a local file)."""
        return _NoStreaming()

    def _block_rows(self) -> int:
        raise NotImplementedError

    def _default_shuffle(self) -> Literal["block", "full"]:
        raise NotImplementedError

    # Physics.
    @property
    def sample_rate_mhz(self) -> float | None:
        """Sampling rate of the A-scans in MHz when every cube has the same known one.

        Known for datasets built from scans and for files this package wrote
        (which record each cube's rate); None when the cubes' rates differ or
        the file does not say (see :attr:`cube_sample_rates_mhz`).
        """
        return None if self._physics is None else self._physics.common_rate_mhz()

    @property
    def cube_sample_rates_mhz(self) -> list[float] | None:
        """Sampling rate of each cube in MHz (NaN where not known), or None when unknown."""
        return None if self._physics is None else list(self._physics.sample_rates_mhz)

    @property
    def cube_tzeros_ns(self) -> list[float] | None:
        """Time of column 0 of :attr:`X` for each cube in ns (the scan's ``tzero`` moved by
        any gate since), or None when unknown."""
        return None if self._physics is None else list(self._physics.tzeros_ns)

    @property
    def cube_headers(self) -> list[Header | None] | None:
        """The header of each cube's scan (None where not known), or None when unknown."""
        return None if self._physics is None else self._physics.headers_of()

    def cube_times_ns(self, k: int) -> npt.NDArray[np.float64]:
        """Time of every column of :attr:`X` for cube ``k`` in ns (NaN when not known)."""
        k = integer("k", k)
        if not 0 <= k < self.n_cubes:
            raise IndexError("cube index out of range")
        if self._physics is None:
            return np.full(self.maxlen, np.nan)
        rate, t0 = self._physics.sample_rates_mhz[k], self._physics.tzeros_ns[k]
        return t0 + np.arange(self.maxlen, dtype=np.float64) * (1000.0 / rate)

    # Splits.
    def split(
        self,
        test_size: float | int = 0.25,
        *,
        shuffle: bool = True,
        seed: int | None = None,
        stratify: bool | npt.ArrayLike | None = None,
        groups: Groups | None = None,
    ) -> None:
        """Divide the rows into :attr:`train_indices` and :attr:`test_indices` (both kept in
        row order; batches shuffle when they are drawn).

        Parameters
        ----------
        test_size : float or int, optional
            Fraction of the rows in (0, 1) (rounded up), or a number of rows.
            Default 0.25. Both sets get at least one row.
        shuffle : bool, optional
            Draw the rows at random (default). False keeps the order: the test
            rows are the last ones.
        seed : int or None, optional
            Seed of the random generator (``numpy.random.default_rng``), for a
            reproducible split. Default None: fresh entropy.
        stratify : bool or array_like, optional
            True: keep each class's share in both sets (by label value, the
            unlabeled rows as one more group); an array of one group per row
            does the same for those groups. Needs ``shuffle``. Default None:
            False, but by class for a group split of a labeled dataset.
        groups : str, callable or array_like, optional
            Keep every group's rows on one side. ``'cube'`` holds whole scans
            out (leave-scan-out validation; neighbouring A-scans of one scan
            are nearly identical, so a row split leaks). A scan is not a part:
            when a part was scanned several times (at other frequencies,
            sides or days) its scans are alike too, so hold out whole parts:
            a header field of the scans (``'cellid'``, ``'transducer_in'``,
            ...) or a key of their ``extra`` entries (``'part'``), whose equal
            values form one group; a function of a cube's
            :class:`~sonivex.Header` returning its group; or an array of one
            group per row. Whole groups go to the test set until its rows
            come closest to ``test_size`` (per class, as ``stratify`` says);
            at least one group on each side. Default None: a row split.

        Raises
        ------
        ValueError
            If a set would be empty, ``stratify`` is given without
            ``shuffle`` or with the wrong length, there are fewer than two
            groups, or a cube's header lacks the ``groups`` field (or is not
            known).

        Examples
        --------
        >>> ds = sx.open_dataset(sx.examples.dataset(), lazy=False)
        >>> ds.split(test_size=0.25, seed=0, stratify=True)
        >>> len(ds.train_indices), len(ds.test_indices)
        (4608, 1536)
        >>> ds.class_counts("test")                     # each class's share kept
        {0: 1396, 1: 134, 2: 6}

        Whole scans held out (leave-scan-out validation):

        >>> ds.split(test_size=0.5, seed=0, groups="cube")
        >>> np.unique(ds.cube_ids[ds.test_indices])
        array([0, 2], dtype=int32)
        """
        train, test = split_rows(
            len(self),
            self.label_values,
            lambda: self.cube_ids,
            lambda: self.cube_headers,
            test_size,
            shuffle,
            seed,
            stratify,
            groups,
        )
        self._set_index_sets(train, test, bool(shuffle))

    def _subset_rows(self, subset: str) -> npt.NDArray[np.int64]:
        """The rows of ``subset`` in row order; refuses a subset of a dataset never split."""
        choice("subset", subset, SUBSETS)
        if subset == "all":
            return np.arange(len(self), dtype=np.int64)
        train, test, split = self._index_sets()
        if not split:
            raise ValueError(
                f"subset {subset!r} of a dataset that was never split (a file records no "
                "split): call split() first, e.g. ds.split(0.2, seed=0, groups='cube'), or "
                "assign train_indices and test_indices, or ask for subset='all' (every row)"
            )
        return checked_rows(train if subset == "train" else test, len(self), f"{subset}_indices")

    def _fingerprint(self) -> str:
        """A digest of the rows' identity: their number and length, labels, cubes, rates and
        a few rows of ``X`` (a loader's checkpoint records it; see :meth:`Loader.state_dict`)."""
        n = len(self)
        sample = np.unique(np.array([0, n // 2, n - 1], np.int64)) if n else np.empty(0, np.int64)
        return _digest(
            n,
            self.maxlen,
            self.label_values(),
            np.asarray(self.cube_ids),
            self.cube_sample_rates_mhz,
            self._take_rows(sample),
        )

    def _pipeline(
        self,
        transform: Steps | Pipeline | Callable[..., Any],
        rows: npt.NDArray[np.int64] | None = None,
    ) -> Callable[..., Any]:
        """A loader's transform, its rates checked against every cube of ``rows``: steps
        and pipelines whose filters (or resampling) take ``fs_hz`` must name the rate of
        every cube they touch, or say ``fs_hz="per_cube"``."""
        if callable(transform) and not isinstance(transform, Pipeline):
            return transform
        steps = (
            transform.steps
            if isinstance(transform, Pipeline)
            else [(s, {}) if isinstance(s, str) else (s[0], dict(s[1])) for s in transform]
        )
        cubes = np.unique(self.cube_ids if rows is None else self.cube_ids[rows])
        known = self.cube_sample_rates_mhz
        by_rate: dict[float, list[int]] = {}
        for k in cubes.tolist():
            rate = math.nan if known is None else known[k]
            by_rate.setdefault(rate, []).append(k)
        rates = {r: ks for r, ks in by_rate.items() if math.isfinite(r) and r > 0}
        if any(p.get("fs_hz") == "per_cube" for _, p in steps):
            if len(rates) != len(by_rate):
                raise ValueError(
                    "fs_hz='per_cube' needs every cube's sample rate, which the dataset "
                    f"does not know for cubes {_cube_list(by_rate, rates)} (a file written "
                    "by an older version)"
                )
            return PerCube(
                steps,
                np.asarray(self.cube_ids),
                np.array(known, np.float64),
                {r: Pipeline(_with_rate(steps, r * 1e6)) for r in rates},
            )
        for rate, ks in rates.items():
            _check_rates(steps, rate, ks, rates)
        if isinstance(transform, Pipeline):
            return transform
        missing = [n for n, p in steps if n in (*RATE_STRATEGIES, "resample") and "fs_hz" not in p]
        if missing and len(rates) > 1:
            raise ValueError(
                f"step {missing[0]!r} needs fs_hz, and the loader's rows come from cubes "
                f"sampled at different rates ({_rates_text(rates)}): give fs_hz='per_cube' "
                "to filter each cube at its own rate, or resample them to one rate first "
                "(the 'resample' step)"
            )
        common = next(iter(rates)) if len(rates) == 1 else None
        return as_pipeline(transform, None if common is None else common * 1e6)

    # Batches.
    def loader(
        self, batch_size: int, subset: Subset = "train", **options: Unpack[LoaderKeywords]
    ) -> Loader:
        """A :class:`~sonivex.Loader`: batches of ``subset`` epoch after epoch, with
        ``set_epoch``, ``state_dict`` and ``load_state_dict``.

        The parameters and their defaults are those of :meth:`batches`
        (:class:`~sonivex.loader.LoaderOptions`): ``iter(ds.loader(...))`` is
        ``ds.batches(...)``. Wrap it in :class:`sonivex.torch.BatchDataset` for a
        ``torch.utils.data.DataLoader`` with workers.
        """
        return Loader(self, batch_size, subset, **options)

    def tiles(
        self,
        batch_size: int,
        tile: tuple[int, int],
        subset: Subset = "train",
        *,
        stride: tuple[int, int] | None = None,
        layout: Literal["channels", "bscan"] = "channels",
        gates: Sequence[tuple[int, int]] | None = None,
        **options: Unpack[LoaderKeywords],
    ) -> Loader:
        """A :class:`~sonivex.Loader` of tiles of the cubes' grids instead of single A-scans:
        C-scan tiles, or B-scan patches, with the epochs, shuffles, shards and resuming of
        :meth:`loader`.

        Item ``t`` is the ``tile = (h, w)`` A-scans of one cube whose top left A-scan is at
        line ``i``, column ``j`` (origins every ``stride`` lines and columns, default
        ``tile``: no overlap), in cube, line, column order; a tile is in ``subset`` when all
        its A-scans are (a split by groups, such as ``groups='cube'``, keeps tiles whole).
        ``X`` of a batch is ``(n, samples, h, w)`` with ``layout='channels'`` (each
        A-scan's samples as the channels of an image, ``cube_X(k)[i:i+h, j:j+w]``
        transposed), or the peak amplitude ``max |x|`` in each of ``gates=[(start, end),
        ...]`` as channels (a gated C-scan stack, ``(n, len(gates), h, w)``); with
        ``layout='bscan'`` it is ``(n, h * w, samples)``, the A-scans side by side (a B-scan
        patch for ``h == 1``). ``transform`` applies to the A-scans before (its rates
        checked as in :meth:`loader`). ``y`` is the largest label value of the tile's
        A-scans (a defect anywhere in it; -1 when none is labeled); ``balance`` weights and
        ``return_indices`` are per tile (tile numbers). The other parameters are those of
        :meth:`batches`.

        Examples
        --------
        >>> ds = sx.open_dataset(sx.examples.dataset(), lazy=True)
        >>> ds.split(0.25, seed=0, groups="cube")
        >>> X, y = next(iter(ds.tiles(8, tile=(4, 4), seed=0)))
        >>> X.shape, y.shape
        ((8, 384, 4, 4), (8,))
        """
        transform = LoaderOptions.of(options, "tiles").transform
        source = TileSource(self, tile, stride, layout, gates)
        source._set_transform(transform, source._subset_rows(subset))
        rest: LoaderKeywords = {k: v for k, v in options.items() if k != "transform"}  # type: ignore[assignment]
        return Loader(source, batch_size, subset, **rest)

    def batches(
        self, batch_size: int, subset: Subset = "train", **options: Unpack[LoaderKeywords]
    ) -> Iterator[tuple[Any, ...]]:
        """Yield ``(X, y)`` batches of a subset of the rows.

        Parameters
        ----------
        batch_size : int
            Rows per batch (the last one may be smaller).
        subset : {'train', 'test', 'all'}, optional
            The rows of :attr:`train_indices` (default) or :attr:`test_indices`
            (both need :meth:`split` first: ValueError otherwise), or every row.
        shuffle : bool or {'block', 'full'}, optional
            Default True: ``'full'`` for a :class:`Dataset` in memory,
            ``'block'`` for a :class:`LazyDataset`. False: in row order.
            ``'full'``: a uniform random order. ``'block'``: blocks of one
            stored chunk (about 1 MiB of consecutive rows) in random order,
            rows shuffled inside buffers of ``buffer_blocks`` blocks: from disk
            it reads at nearly the speed of row order.
        seed : int or None, optional
            Seed of the order; with ``epoch`` it fixes the order. Default None:
            fresh entropy.
        epoch : int, optional
            Each epoch has its own order. Default 0.
        buffer_blocks : int, optional
            Blocks per shuffle buffer (and rows read at once). Default 16.
        drop_last : bool, optional
            Skip a last batch smaller than ``batch_size``; across ranks, every
            rank takes ``floor(n / world_size)`` rows. Default False.
        rank, world_size : int, optional
            This process's shard of ``world_size`` (distributed training):
            consecutive equal pieces of the epoch's order, the last ones
            completed by repeating rows from its start, so every rank has the
            same number of batches (see :mod:`sonivex.loader`). Shuffled
            shards need a seed. Default 0 of 1.
        transform : callable or steps, optional
            Applied to every batch's ``X``: a function of the matrix, or steps
            of :class:`~sonivex.preprocessing.Pipeline` (``fs_hz`` defaults to
            the rate of the subset's cubes). A step that takes ``fs_hz``
            (``lowpass``, ``bandpass``, ``resample``) is checked against the
            rate of every cube of the subset: another rate, or no ``fs_hz``
            when the cubes' rates differ, is a ValueError naming the rates;
            ``fs_hz="per_cube"`` filters (or resamples) each cube's rows at
            that cube's rate.
        label_dtype : dtype, optional
            Type of ``y``. Default int64 (what losses take).
        augment : callable or list of callables, optional
            Applied after ``transform``, in order: ``f(X, rng) -> X`` with a
            ``numpy.random.Generator`` seeded for each batch by ``(seed,
            epoch, rank, batch)`` (:meth:`Loader.seed_for`), so the augmented
            batches are the same with any number of workers and when resumed;
            :mod:`sonivex.augment` has time shift, gain and noise.
        balance : 'classes', mapping or array_like, optional
            Class-balanced sampling: each epoch draws as many rows as the
            subset has, with replacement, with weights ``'classes'`` (every
            class value, -1 included, equally often), ``{value: weight}`` per
            class value, or one weight per row of the dataset; the draws are
            then block-shuffled as usual (each chunk read once per buffer),
            reproducible by seed and epoch, independent of workers. Needs a
            shuffle. Default None: every row once.
        return_indices : bool, optional
            Yield ``(X, y, rows)``, the dataset rows of the batch too.
            Default False.

        Yields
        ------
        X : ndarray of float32, shape (batch, maxlen)
            The rows, a new array.
        y : ndarray, shape (batch,)
            Their label values (-1 = unlabeled; all -1 when the dataset is
            unsupervised).

        See Also
        --------
        loader : the same batches epoch after epoch, resumable.

        Examples
        --------
        >>> ds = sx.open_dataset(sx.examples.dataset(), lazy=True)   # batches read from disk
        >>> ds.split(test_size=0.25, seed=0)
        >>> X, y = next(ds.batches(128, "train", shuffle=True, seed=0))
        >>> X.shape, X.dtype, y.shape, y.dtype
        ((128, 384), dtype('float32'), (128,), dtype('int64'))
        >>> sum(len(y) for X, y in ds.batches(128, "train"))   # every training row once
        4608

        With preprocessing per batch (``fs_hz`` from the rate the file records):

        >>> steps = [("bandpass", {"low_hz": 20e6, "high_hz": 80e6}), ("envelope", {})]
        >>> X, y = next(ds.batches(128, "test", transform=steps))
        >>> bool((X >= 0).all())
        True
        """
        return iter(self.loader(batch_size, subset, **options))

    # One row at a time (map-style datasets).
    def __getitem__(self, index: int) -> tuple[npt.NDArray[np.float32], np.int64]:
        """Row ``index`` and its label: ``(x, y)``, x float32 (maxlen,), y int64."""
        i = integer("index", index)
        n = len(self)
        if not -n <= i < n:
            raise IndexError(f"row {i} out of range for {n} rows")
        i %= n
        x = self._take_rows(np.array([i], np.int64))[0]
        return x, np.int64(self.label_values()[i])

    def subset(self, name: Subset) -> RowSubset:
        """A map-style view of one subset: ``len`` and ``[i]`` giving ``(x, y)`` of its
        ``i``-th row (labels int64), for ``torch.utils.data.DataLoader`` and samplers."""
        return RowSubset(self, self._subset_rows(name))

    # Classes.
    def class_counts(self, subset: Subset = "all") -> dict[int, int]:
        """Rows per class value in ``subset``, ordered by value (-1: unlabeled)."""
        values = self.label_values()[self._subset_rows(subset)]
        classes, counts = np.unique(values, return_counts=True)
        return {int(c): int(k) for c, k in zip(classes, counts, strict=True)}

    def class_weights(self, subset: Subset = "train") -> npt.NDArray[np.float64]:
        """Balanced class weights of ``subset``: entry ``v`` is ``n / (n_classes *
        count_v)`` for each class value ``v >= 0`` present (0 for absent values).

        The array is indexed by class value, as ``torch.nn.CrossEntropyLoss(weight=...)``
        takes it (unlabeled rows, -1, are left out: use ``ignore_index=-1``).
        """
        values = self.label_values()[self._subset_rows(subset)].astype(np.int64)
        labeled = values[values >= 0]
        if labeled.size == 0:
            raise ValueError(f"subset {subset!r} holds no labeled row")
        counts = np.bincount(labeled).astype(np.float64)
        present = counts > 0
        weights = np.zeros_like(counts)
        weights[present] = labeled.size / (present.sum() * counts[present])
        return weights


class RowSubset:
    """One subset of a dataset's rows, map-style: ``len`` and ``[i] -> (x, y)``.

    Obtained from :meth:`Dataset.subset` or :meth:`LazyDataset.subset`; ``y``
    is int64. Pickles with its dataset (a lazy one as its path).
    """

    __slots__ = ("_dataset", "_rows")

    def __init__(self, dataset: Training, rows: npt.NDArray[np.int64]) -> None:
        self._dataset = dataset
        self._rows = rows

    @property
    def indices(self) -> npt.NDArray[np.int64]:
        """The dataset rows, a new array."""
        return self._rows.copy()

    def __len__(self) -> int:
        return len(self._rows)

    def __getitem__(self, index: int) -> tuple[npt.NDArray[np.float32], np.int64]:
        i = integer("index", index)
        n = len(self._rows)
        if not -n <= i < n:
            raise IndexError(f"item {i} out of range for a subset of {n} rows")
        return self._dataset[int(self._rows[i])]

    def __repr__(self) -> str:
        return f"<sonivex.RowSubset of {len(self._rows)} rows>"


def steps_pipeline(
    strategy: str | None,
    steps: Steps | Pipeline | None,
    params: dict[str, Any],
    physics: Physics | None,
    what: str,
) -> Pipeline:
    """The one strategy with ``params``, or the ``steps``, as a checked :class:`Pipeline`
    whose filters default ``fs_hz`` to the cubes' common rate; warns when a filter runs
    over cubes of different rates."""
    if (strategy is None) == (steps is None):
        raise TypeError(f"{what} takes a strategy or steps=[...], one of them")
    if steps is None:
        steps = [(strategy, params)]  # type: ignore[list-item]
    elif params:
        raise TypeError(f"{what}: parameters go inside the steps, got {', '.join(params)}")
    rate = None if physics is None else physics.common_rate_mhz()
    names = (
        [name for name, _ in steps.steps]
        if isinstance(steps, Pipeline)
        else [step if isinstance(step, str) else step[0] for step in steps]
    )
    if "resample" in names:
        raise ValueError(
            f"{what} does not take a resample step (the rows would change rate and length "
            "while the dataset keeps its cubes' rates): resample in a loader's transform= "
            "or with sonivex.preprocessing.resample"
        )
    needs_rate = [n for n in names if n in RATE_STRATEGIES]
    if needs_rate and physics is not None:
        physics.warn_if_mixed(f"{what} with {needs_rate[0]!r}")
    if not isinstance(steps, Pipeline):
        for name, p in ((s, {}) if isinstance(s, str) else s for s in steps):
            if name in RATE_STRATEGIES and "fs_hz" not in p and rate is None:
                raise TypeError(
                    f"strategy {name!r} needs fs_hz: the dataset does not know one "
                    "sample rate of its A-scans (the cubes' rates differ, or the "
                    "file does not record them)"
                )
    return as_pipeline(steps, None if rate is None else rate * 1e6)


def _rates_text(rates: dict[float, list[int]]) -> str:
    return "; ".join(
        f"{r:g} MHz: cubes {', '.join(map(str, ks[:5]))}" + (" and more" if len(ks) > 5 else "")
        for r, ks in rates.items()
    )


def _cube_list(by_rate: dict[float, list[int]], known: dict[float, list[int]]) -> str:
    unknown = sorted(k for r, ks in by_rate.items() if r not in known for k in ks)
    return ", ".join(map(str, unknown[:10])) + (" and more" if len(unknown) > 10 else "")


def _with_rate(steps: list[tuple[str, dict[str, Any]]], fs_hz: float) -> list[Any]:
    """The steps with ``fs_hz="per_cube"`` (and absent rates) bound to ``fs_hz``, moved on by
    every resample step."""
    bound: list[Any] = []
    rate = fs_hz
    for name, params in steps:
        params = dict(params)
        if name in (*RATE_STRATEGIES, "resample") and params.get("fs_hz", "per_cube") == "per_cube":
            params["fs_hz"] = rate
        if name == "resample":
            rate = float(params["target_fs_hz"])
        bound.append((name, params))
    return bound


def _check_rates(
    steps: list[tuple[str, dict[str, Any]]],
    rate_mhz: float,
    cubes: list[int],
    rates: dict[float, list[int]],
) -> None:
    """ValueError when a step names another rate than the one its input has: the cubes'
    ``rate_mhz``, or a resample step's target."""
    rate = rate_mhz * 1e6
    for name, params in steps:
        given = params.get("fs_hz")
        if name in (*RATE_STRATEGIES, "resample") and given is not None:
            if not math.isclose(float(given), rate, rel_tol=1e-9):
                raise ValueError(
                    f"step {name!r} has fs_hz={float(given):g} Hz, but it gets rows sampled at "
                    f"{rate:g} Hz (cubes {', '.join(map(str, cubes[:5]))}; the loader's rows "
                    f"come from {_rates_text(rates)}): give fs_hz='per_cube' to filter each "
                    "cube at its own rate"
                )
        if name == "resample":
            rate = float(params["target_fs_hz"])


def as_pipeline(steps: Steps | Pipeline, fs_hz: float | None) -> Pipeline:
    """``steps`` as a :class:`Pipeline` (``fs_hz`` the default rate of the filters)."""
    return steps if isinstance(steps, Pipeline) else Pipeline(steps, fs_hz=fs_hz)
