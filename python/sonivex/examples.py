"""Example files made on demand: a synthetic part (``.h5sam``) and a dataset (``.h5samd``).

The getting-started page, the docstring examples and the gallery run on these,
so they run anywhere the package is installed, with no file of your own:

>>> scan = sx.open_scan(sx.examples.part())   # made in the cache on first use
>>> scan.shape, scan.scanlen, scan.labels.names
((64, 96), 384, ['healthy', 'delamination', 'void'])

A part is a grid of A-scans sampled at 500 MHz from ``tzero`` 1200 ns: in
each a surface echo (the front wall, positive), an echo of the back wall
(negative) and, inside a few labelled defect regions, an inverted echo between
the two (delaminations at about a third of the thickness, small voids deeper)
that shadows the back wall. The surface is tilted and wavy, so its echo comes
later on one side than on the other, and every sample carries noise. The
labels say which A-scans lie in a defect (``healthy``, ``delamination``,
``void``).

The same parameters give the same bytes: the files are written under a
temporary name and renamed when complete, so an interrupted call leaves no
partial file. Without a ``directory`` they go to a cache
(:func:`cache_directory`) and are made once; in a directory of your own an
existing file of the same name is reused when this module made it with these
parameters and never replaced otherwise.

The module is called ``examples`` rather than ``datasets``: in this package a
*dataset* is a ``.h5samd`` training file (:class:`~sonivex.Dataset`,
:func:`~sonivex.open_dataset`, :mod:`sonivex.dataset`), and a ``datasets``
module beside ``dataset`` would read as a second kind of it.
"""

from __future__ import annotations

import os
import tempfile
from dataclasses import asdict, dataclass
from pathlib import Path

import numpy as np
import numpy.typing as npt

from ._files import StrPath, fspath
from .header import Header
from .labels import Labels

__all__ = ["CACHE_VARIABLE", "LABEL_NAMES", "cache_directory", "dataset", "part", "synthesize"]

#: Class names of the example labels, by value.
LABEL_NAMES = ["healthy", "delamination", "void"]

#: Environment variable naming the cache of :func:`part` and :func:`dataset`.
CACHE_VARIABLE = "SONIVEX_EXAMPLES"

# Written into every header the generator makes (its ``extra``), so that a file
# found under an example's name can be told from a user's file of that name.
_GENERATOR = "sonivex.examples"
# Raised whenever the samples a set of parameters gives change: cached files
# of an older generator are then made again.
_GENERATOR_VERSION = 1
# A-scans synthesised at a time (bounds the memory of large parts); part of
# what the bytes depend on, since the noise is drawn block by block.
_BLOCK_ROWS = 8192


@dataclass(frozen=True)
class _Part:
    """What a synthetic part is made from."""

    nlines: int = 64
    cols: int = 96
    scanlen: int = 384
    sample_rate_mhz: float = 500.0
    seed: int = 1
    defects: int = 4
    noise: float = 2.0
    tilt: float = 0.03

    def header(self) -> Header:
        return Header(
            nlines=self.nlines,
            cols=self.cols,
            scanlen=self.scanlen,
            sample_rate_mhz=self.sample_rate_mhz,
            tzero_ns=1200,
            resolution_um=50.0,
            mode="echo",
            transducer_in="50 MHz focused",
            cellid="synthetic",
            extra={
                "generator": _GENERATOR,
                "generator_version": _GENERATOR_VERSION,
                "seed": self.seed,
                "defects": self.defects,
                "noise": self.noise,
                "tilt": self.tilt,
            },
        )

    def file_name(self, default: _Part) -> str:
        if self == default:
            return "part.h5sam"
        return (
            f"part-{self.nlines}x{self.cols}x{self.scanlen}-seed{self.seed}"
            f"-defects{self.defects}-tilt{self.tilt:g}.h5sam"
        )


_PART = _Part()
# The dataset's parts: smaller grids, so that a split by whole scans has a few to hold out.
_DATASET_PART = _Part(nlines=32, cols=48, seed=10, defects=5)
_DATASET_PARTS = 4


def cache_directory() -> Path:
    """The folder of the example files made without a ``directory``.

    ``$SONIVEX_EXAMPLES`` when set, else ``sonivex/examples`` in
    ``$XDG_CACHE_HOME`` (default ``~/.cache``). Removing it is safe: the files
    are made again when next asked for.
    """
    configured = os.environ.get(CACHE_VARIABLE)
    if configured:
        return Path(configured)
    cache = os.environ.get("XDG_CACHE_HOME") or os.path.join(os.path.expanduser("~"), ".cache")
    return Path(cache) / "sonivex" / "examples"


def _pulse(
    offsets: npt.NDArray[np.float64], centre_freq: float, sigma: float
) -> npt.NDArray[np.float64]:
    """A Gaussian-modulated cosine sampled at ``offsets`` (in samples)."""
    pulse: npt.NDArray[np.float64] = np.exp(-0.5 * (offsets / sigma) ** 2) * np.cos(
        2 * np.pi * centre_freq * offsets
    )
    return pulse


def _defect_map(
    nlines: int, cols: int, rng: np.random.Generator, count: int
) -> npt.NDArray[np.int8]:
    """Label image: 0 healthy, 1 delamination (ellipses), 2 void (small discs)."""
    labels = np.zeros((nlines, cols), np.int8)
    yy, xx = np.mgrid[0:nlines, 0:cols]
    for k in range(count):
        cy, cx = rng.uniform(0.15, 0.85) * nlines, rng.uniform(0.15, 0.85) * cols
        if k % 2 == 0:
            ry, rx = rng.uniform(0.06, 0.14) * nlines, rng.uniform(0.06, 0.14) * cols
            labels[((yy - cy) / ry) ** 2 + ((xx - cx) / rx) ** 2 <= 1] = 1
        else:
            r = rng.uniform(0.02, 0.05) * min(nlines, cols)
            labels[(yy - cy) ** 2 + (xx - cx) ** 2 <= r * r] = 2
    return labels


def _samples(part: _Part) -> tuple[npt.NDArray[np.int8], npt.NDArray[np.int8]]:
    """The int8 A-scans (grid row-major) and the label of each."""
    nlines, cols, scanlen = part.nlines, part.cols, part.scanlen
    rng = np.random.default_rng(part.seed)
    n = nlines * cols
    label_grid = _defect_map(nlines, cols, rng, part.defects)
    yy, xx = np.mgrid[0:nlines, 0:cols] / np.array([max(nlines, 1), max(cols, 1)])[:, None, None]
    # The front wall: a tilted, wavy surface; the back wall a nearly constant thickness below.
    front = (0.18 + part.tilt * xx + 0.02 * yy + 0.005 * np.sin(12 * xx) * np.cos(9 * yy)) * scanlen
    thickness = (0.55 + 0.01 * np.sin(5 * yy)) * scanlen
    back = front + thickness
    defect_depth = front + thickness * np.where(label_grid == 1, 0.35, 0.6)
    front, back, defect_depth = (a.reshape(-1) for a in (front, back, defect_depth))
    has_defect = label_grid.reshape(-1) > 0

    width = 48
    offsets = np.arange(width) - width // 2
    freq = 0.08  # cycles per sample: 40 MHz at 500 MHz
    sigma = 4.5
    data = np.empty((n, scanlen), np.int8)
    for start in range(0, n, _BLOCK_ROWS):
        rows = np.arange(start, min(n, start + _BLOCK_ROWS))
        block = rng.normal(0.0, part.noise, size=(rows.size, scanlen)).astype(np.float32)
        for depth, amp, mask in (
            (front, 110.0, None),
            (back, -70.0, ~has_defect),
            (back, -25.0, has_defect),  # shadowed by the defect above it
            (defect_depth, -90.0, has_defect),  # a gap: inverted against the surface
        ):
            sel = rows if mask is None else rows[mask[rows]]
            if sel.size == 0:
                continue
            pos = depth[sel]
            centre = np.floor(pos).astype(np.int64)
            frac = pos - centre
            cols_idx = centre[:, None] + offsets[None, :]
            valid = (cols_idx >= 0) & (cols_idx < scanlen)
            gain = amp * (0.9 + 0.2 * rng.random(sel.size))
            values = gain[:, None] * _pulse(offsets[None, :] - frac[:, None], freq, sigma)
            r = np.broadcast_to((sel - start)[:, None], cols_idx.shape)
            block[r[valid], cols_idx[valid]] += values[valid].astype(np.float32)
        np.clip(np.rint(block), -128, 127, out=block)
        data[rows] = block.astype(np.int8)
    return data, label_grid.reshape(-1)


def synthesize(
    nlines: int = 128,
    cols: int = 128,
    scanlen: int = 512,
    *,
    sample_rate_mhz: float = 500.0,
    seed: int = 0,
    defects: int = 5,
    noise: float = 2.0,
    tilt: float = 0.03,
) -> tuple[npt.NDArray[np.int8], Header, Labels]:
    """The samples, header and labels of a synthetic part, in memory.

    Parameters
    ----------
    nlines, cols : int, optional
        The grid: lines and A-scans per line. Default 128 x 128.
    scanlen : int, optional
        Samples per A-scan. Default 512.
    sample_rate_mhz : float, optional
        The sample rate in MHz. Default 500.0 (the echoes are 40 MHz pulses).
    seed : int, optional
        Seed of the defects' places and of the noise. Default 0.
    defects : int, optional
        Defect regions, alternately delaminations and voids. Default 5.
    noise : float, optional
        Standard deviation of the noise, in sample units. Default 2.0.
    tilt : float, optional
        How far the surface descends across the columns, as a fraction of
        ``scanlen``. Default 0.03.

    Returns
    -------
    data : ndarray
        int8, ``(nlines * cols, scanlen)``, one A-scan per row, grid row-major.
    header : Header
    labels : Labels
        One value per A-scan, named by :data:`LABEL_NAMES`.

    Examples
    --------
    >>> data, header, labels = sx.examples.synthesize(16, 24, 256, seed=3)
    >>> scan = sx.Scan(data, header, labels=labels)
    >>> scan.shape, data.dtype
    ((16, 24), dtype('int8'))
    """
    part = _Part(nlines, cols, scanlen, sample_rate_mhz, seed, defects, noise, tilt)
    data, values = _samples(part)
    return data, part.header(), Labels(values, LABEL_NAMES)


def _headers_in(path: Path) -> list[dict[str, object] | None] | None:
    """The header of each scan the file at ``path`` holds (only headers are read);
    None when it is not a file of that kind that opens."""
    from .io import open_dataset, open_scan

    try:
        if path.suffix == ".h5sam":
            with open_scan(path) as scan:
                return [scan.header.to_dict()]
        with open_dataset(path, lazy=True) as ds:
            found = ds.cube_headers
    except (OSError, ValueError, RuntimeError):  # FileFormatError is a ValueError
        return None
    return None if found is None else [h.to_dict() if h else None for h in found]


def _target(directory: StrPath | None, name: str | None, default: str, suffix: str) -> Path:
    if name is not None and (os.sep in name or not name.endswith(suffix)):
        raise ValueError(f"name must be a file name ending in {suffix}, not {name!r}")
    if directory is None:
        folder = cache_directory()
        folder.mkdir(parents=True, exist_ok=True)
    else:
        folder = Path(fspath(directory))
        if not folder.is_dir():
            raise NotADirectoryError(f"{str(folder)!r} is not a directory")
    return folder / (name or default)


def _needs_writing(path: Path, expected: list[Header], in_cache: bool) -> bool:
    """False when ``path`` already holds the file; refuses to replace a user's file."""
    if not os.path.lexists(path):
        return True
    found = _headers_in(path)
    if found == [h.to_dict() for h in expected]:
        return False
    made_here = bool(found) and all(
        h is not None and h.get("generator") == _GENERATOR for h in found or []
    )
    if not in_cache and not made_here:
        raise FileExistsError(
            f"{str(path)!r} exists and is not an example file of sonivex.examples; "
            "it is not replaced (give another directory or name)"
        )
    return True


def _write_part(part: _Part, path: Path) -> None:
    from .scan import Scan

    data, values = _samples(part)
    Scan(data, part.header(), labels=Labels(values, LABEL_NAMES)).save(path)


def part(
    directory: StrPath | None = None,
    *,
    name: str | None = None,
    nlines: int = _PART.nlines,
    cols: int = _PART.cols,
    scanlen: int = _PART.scanlen,
    seed: int = _PART.seed,
    defects: int = _PART.defects,
    tilt: float = _PART.tilt,
) -> Path:
    """The path of a synthetic part's ``.h5sam`` file, made if it is not there yet.

    Parameters
    ----------
    directory : str or os.PathLike, optional
        Where the file goes. Default: the cache (:func:`cache_directory`).
    name : str, optional
        The file name (ending in ``.h5sam``). Default ``part.h5sam`` for the
        default parameters, else a name that spells them out.
    nlines, cols, scanlen, seed, defects, tilt : optional
        As for :func:`synthesize`; the defaults make a 64 x 96 grid of 384
        samples with 4 defects (seed 1).

    Returns
    -------
    Path
        The file; open it with :func:`~sonivex.open_scan`.

    Raises
    ------
    FileExistsError
        If ``directory`` holds a file of that name that this module did not
        make (it is left as it is).
    NotADirectoryError
        If ``directory`` is not a directory.
    ValueError
        If ``name`` is not a file name ending in ``.h5sam``.

    Examples
    --------
    >>> path = sx.examples.part()
    >>> path.name, path.parent == sx.examples.cache_directory()
    ('part.h5sam', True)

    Another part, in the current folder:

    >>> sx.examples.part(".", seed=2)
    PosixPath('part-64x96x384-seed2-defects4-tilt0.03.h5sam')
    """
    made = _Part(nlines, cols, scanlen, _PART.sample_rate_mhz, seed, defects, _PART.noise, tilt)
    path = _target(directory, name, made.file_name(_PART), ".h5sam")
    if _needs_writing(path, [made.header()], directory is None):
        _write_part(made, path)
    return path


def dataset(directory: StrPath | None = None, *, name: str | None = None) -> Path:
    """The path of the example ``.h5samd`` dataset, made if it is not there yet.

    Four synthetic parts of 32 x 48 A-scans (384 samples, seeds 10 to 13)
    converted into one file with :func:`~sonivex.convert`: 6144 rows, one
    cube per part, labels ``healthy``, ``delamination`` and ``void``. The
    parts are written to a temporary folder next to the file and removed.

    Parameters
    ----------
    directory : str or os.PathLike, optional
        Where the file goes. Default: the cache (:func:`cache_directory`).
    name : str, optional
        The file name (ending in ``.h5samd``). Default ``pooled.h5samd``.

    Returns
    -------
    Path
        The file; open it with :func:`~sonivex.open_dataset`.

    Raises
    ------
    FileExistsError, NotADirectoryError, ValueError
        As for :func:`part`.

    Examples
    --------
    >>> ds = sx.open_dataset(sx.examples.dataset(), lazy=True)
    >>> len(ds), ds.n_cubes, ds.cube_shapes[0]
    (6144, 4, (32, 48))
    """
    from ._datafiles import convert

    recipes = [
        _Part(**{**asdict(_DATASET_PART), "seed": _DATASET_PART.seed + k})
        for k in range(_DATASET_PARTS)
    ]
    path = _target(directory, name, "pooled.h5samd", ".h5samd")
    if _needs_writing(path, [r.header() for r in recipes], directory is None):
        with tempfile.TemporaryDirectory(prefix=".sonivex-example-", dir=path.parent) as work:
            parts = [Path(work) / f"part{k}.h5sam" for k in range(len(recipes))]
            for recipe, p in zip(recipes, parts, strict=True):
                _write_part(recipe, p)
            convert(parts, path)
    return path
