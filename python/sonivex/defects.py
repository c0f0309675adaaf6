"""Defects of a C-scan: :func:`find_defects` and its table, :class:`DefectTable`.

A defect is a connected region of the pixels (A-scans) of a C-scan beyond a
threshold: a void of a die attach, a delamination of an interface. The
selected pixels are those measured (see :mod:`sonivex.gates`, Coverage),
inside the region of interest and at or above the threshold (below it with
``above=False``); they are joined into defects by 8-connectivity (pixels that
share an edge or a corner: a void drawn diagonally is one defect) or
4-connectivity (an edge only). The regions, their numbering (raster order of
each defect's first pixel) and their pixels are those of
``scipy.ndimage.label`` on the same mask with the 3 x 3 structure of ones (8)
or the cross (4); the native kernel measures them in the same pass.

Thresholds: a number (in the image's unit) or a ``"%"`` string of full
screen height as elsewhere, ``"otsu"`` (Otsu's split of the measured values
of the region, :func:`otsu_threshold`), or :class:`HealthyMultiple` (a
multiple of the healthy level: the median of the measured values of a
reference region, the whole region of interest by default, where most of the
part is sound).
"""

from __future__ import annotations

import csv
import io
import math
import numbers
from collections.abc import Iterator, Sequence
from dataclasses import asdict, dataclass
from typing import Any, Final, Literal, TypeAlias, overload

import numpy as np
import numpy.typing as npt

import _sonivex

from ._arrays import flag
from .gates import CScan, Level, sample_units
from .regions import Region, region_mask

__all__ = [
    "CONNECTIVITIES",
    "FIELDS",
    "Defect",
    "DefectTable",
    "HealthyMultiple",
    "Threshold",
    "find_defects",
    "otsu_threshold",
]

CONNECTIVITIES: Final = (8, 4)


@dataclass(frozen=True, slots=True)
class HealthyMultiple:
    """A threshold ``factor`` times the healthy level: the median of the measured values
    of ``reference`` (a :class:`~sonivex.Region` or a boolean mask; default the region of
    interest). A void reflects more than the bonded attach around it: ``factor`` 1.5 to 2
    on an amplitude image, as a rule."""

    factor: float
    reference: Region | npt.NDArray[np.bool_] | None = None

    def __post_init__(self) -> None:
        if isinstance(self.factor, bool) or not isinstance(self.factor, numbers.Real):
            raise TypeError(f"factor must be a real number, got {type(self.factor).__name__}")
        if not (math.isfinite(self.factor) and self.factor > 0):
            raise ValueError(f"factor must be positive and finite, got {self.factor!r}")


#: A threshold of :func:`find_defects`.
Threshold: TypeAlias = Level | Literal["otsu"] | HealthyMultiple

#: The columns of :meth:`DefectTable.rows` and the CSV, in order.
FIELDS: Final = (
    "id",
    "pixels",
    "area_mm2",
    "share",
    "centroid_x_mm",
    "centroid_y_mm",
    "centroid_line",
    "centroid_col",
    "line_min",
    "col_min",
    "line_max",
    "col_max",
    "equivalent_diameter_mm",
    "mean_depth",
    "polarity",
)


@dataclass(frozen=True, slots=True)
class Defect:
    """One defect: a connected region of selected pixels."""

    #: 1, 2, ... in the raster order of the defects' first pixels (after ``min_area_mm2``).
    id: int
    #: Its A-scans (pixels).
    pixels: int
    #: Its area: pixels times the area of one A-scan; None when the resolution is not known.
    area_mm2: float | None
    #: Its pixels over the measured pixels of the region of interest.
    share: float
    #: The centroid (mean position of its pixels) in mm (x along the columns); None without
    #: the resolution.
    centroid_x_mm: float | None
    centroid_y_mm: float | None
    #: The centroid in grid units.
    centroid_line: float
    centroid_col: float
    #: Bounding box in grid units, both ends included.
    line_min: int
    col_min: int
    line_max: int
    col_max: int
    #: The diameter of a disc of its area (mm); None without the resolution.
    equivalent_diameter_mm: float | None
    #: Mean of the ``depth`` image over its pixels that have a value (its unit: ns of a
    #: 'tof' image, say); None without one.
    mean_depth: float | None
    #: +1 or -1: the sign most of its pixels of the ``polarity`` image have (an inverted
    #: echo, -1, is a delamination or a void under a stiffer layer); 0 for a tie or no
    #: ``polarity`` image.
    polarity: int


@dataclass(frozen=True, slots=True, eq=False)
class DefectTable:
    """The defects of :func:`find_defects`, by ``id`` (the raster order of their first pixels).

    A sequence of :class:`Defect` (made when read: the table itself keeps one
    array per field, ``columns``), and the facts of the search: the threshold
    used (the image's unit), the connectivity, the region's pixels and measured
    pixels, and ``labels``, the (lines, cols) int32 image of defect ids (0
    elsewhere).
    """

    #: Field name (:data:`FIELDS`) -> one value per defect (float arrays hold NaN for None).
    columns: dict[str, npt.NDArray[Any]]
    threshold: float
    above: bool
    connectivity: int
    region_pixels: int
    measured_pixels: int
    pixel_area_mm2: float | None
    labels: npt.NDArray[np.int32]

    @overload
    def __getitem__(self, index: int) -> Defect: ...
    @overload
    def __getitem__(self, index: slice) -> Sequence[Defect]: ...
    def __getitem__(self, index: int | slice) -> Defect | Sequence[Defect]:
        if isinstance(index, slice):
            return [self[i] for i in range(*index.indices(len(self)))]
        k = range(len(self))[index]  # IndexError past the end, negative from it
        return Defect(**{name: _plain(name, self.columns[name][k]) for name in FIELDS})

    def __len__(self) -> int:
        return len(self.columns["id"])

    def __iter__(self) -> Iterator[Defect]:
        return (self[k] for k in range(len(self)))

    @property
    def count(self) -> int:
        return len(self)

    @property
    def defect_pixels(self) -> int:
        """The pixels of all defects."""
        return int(self.columns["pixels"].sum())

    @property
    def share(self) -> float | None:
        """All defects' pixels over the measured pixels of the region (the void fraction
        of a die attach); None without measured pixels."""
        return self.defect_pixels / self.measured_pixels if self.measured_pixels else None

    @property
    def largest(self) -> Defect | None:
        """The defect of most pixels (the first of them on ties), None without defects."""
        return self[int(np.argmax(self.columns["pixels"]))] if len(self) else None

    @property
    def unmeasured_share(self) -> float | None:
        """The region's pixels that were not measured, over its pixels."""
        if not self.region_pixels:
            return None
        return (self.region_pixels - self.measured_pixels) / self.region_pixels

    def rows(self) -> list[dict[str, Any]]:
        """One dict per defect, the keys of :data:`FIELDS`: ``json.dumps`` takes it as it is."""
        return [asdict(d) for d in self]

    def summary(self) -> dict[str, Any]:
        """The facts of the whole table as plain values."""
        largest = self.largest
        return {
            "count": self.count,
            "threshold": self.threshold,
            "selected": "above" if self.above else "below",
            "connectivity": self.connectivity,
            "region_pixels": self.region_pixels,
            "measured_pixels": self.measured_pixels,
            "unmeasured_share": self.unmeasured_share,
            "defect_pixels": self.defect_pixels,
            "defect_area_mm2": None
            if self.pixel_area_mm2 is None
            else self.defect_pixels * self.pixel_area_mm2,
            "share": self.share,
            "largest_pixels": None if largest is None else largest.pixels,
            "largest_area_mm2": None if largest is None else largest.area_mm2,
        }

    def to_csv(self) -> str:
        """The table as CSV, a header line of :data:`FIELDS` then one line per defect (empty
        fields for None)."""
        out = io.StringIO()
        writer = csv.writer(out, lineterminator="\n")
        writer.writerow(FIELDS)
        for row in self.rows():
            writer.writerow(["" if row[k] is None else _csv_value(row[k]) for k in FIELDS])
        return out.getvalue()


_INT_FIELDS: Final = frozenset(
    {"id", "pixels", "line_min", "col_min", "line_max", "col_max", "polarity"}
)


def _plain(name: str, value: Any) -> Any:
    if name in _INT_FIELDS:
        return int(value)
    number = float(value)
    return None if math.isnan(number) else number


def _csv_value(value: object) -> str:
    return repr(value) if isinstance(value, float) else str(value)


def otsu_threshold(values: npt.ArrayLike, mask: npt.ArrayLike | None = None) -> float:
    """Otsu's threshold of the finite values (where ``mask``): the split of their histogram
    into two classes of the largest between-class variance.

    Integer images are binned by value (every value its own bin); others in 256
    bins from their minimum to their maximum. The result is the smallest value of
    the upper class (a bin's lower edge for floats): ``value >= threshold`` is the
    upper class. ValueError when fewer than two distinct values are counted.
    """
    array = np.asarray(values)
    selected = array[np.asarray(mask, dtype=bool)] if mask is not None else array.ravel()
    if array.dtype.kind == "f":
        selected = selected[np.isfinite(selected)]
    if selected.size == 0:
        raise ValueError("otsu: no value to split (no measured pixel in the region)")
    if array.dtype.kind in "biu":
        first = int(selected.min())
        counts = np.bincount((selected.astype(np.int64) - first).ravel())
        edges = first + np.arange(len(counts) + 1, dtype=np.float64)
    else:
        lo, hi = float(selected.min()), float(selected.max())
        if hi == lo:
            counts = np.array([selected.size])
        else:
            counts, edges = np.histogram(selected, bins=256, range=(lo, hi))
    if np.count_nonzero(counts) < 2:
        raise ValueError("otsu: the values take a single value; there is nothing to split")
    centres = (edges[:-1] + edges[1:]) / 2 if array.dtype.kind == "f" else edges[:-1]
    weights = counts.astype(np.float64)
    w0 = np.cumsum(weights)[:-1]
    w1 = weights.sum() - w0
    m = np.cumsum(weights * centres)[:-1]
    mean0 = m / w0
    mean1 = (float(np.dot(weights, centres)) - m) / w1
    with np.errstate(invalid="ignore", divide="ignore"):
        between = w0 * w1 * (mean0 - mean1) ** 2
    between[~np.isfinite(between)] = -1.0
    k = int(np.argmax(between))  # the first of equal maxima
    return float(edges[k + 1])


def _threshold_value(
    threshold: object,
    image: npt.NDArray[Any],
    valid: npt.NDArray[np.bool_],
    grid: tuple[int, int],
    resolution_um: float | None,
) -> float:
    if isinstance(threshold, str) and threshold.strip().lower() == "otsu":
        return otsu_threshold(image, valid)
    if isinstance(threshold, HealthyMultiple):
        where = valid
        if threshold.reference is not None:
            where = valid & region_mask(threshold.reference, grid, resolution_um)
        values = image[where].astype(np.float64)
        values = values[np.isfinite(values)]
        if values.size == 0:
            raise ValueError("the healthy reference holds no measured pixel")
        return threshold.factor * float(np.median(values))
    if isinstance(threshold, str | numbers.Real) and not isinstance(threshold, bool):
        return sample_units(threshold)  # type: ignore[arg-type]
    raise TypeError(
        "threshold must be a number, a '%' string, 'otsu' or a HealthyMultiple, got "
        f"{type(threshold).__name__}"
    )


def _optional_image(
    name: str, image: npt.ArrayLike | CScan[Any] | None, shape: tuple[int, ...]
) -> npt.NDArray[np.float64] | None:
    if image is None:
        return None
    if isinstance(image, CScan):
        values = np.where(image.measured, np.asarray(image.values, np.float64), np.nan)
    else:
        values = np.asarray(image, np.float64)
    if values.shape != shape:
        raise ValueError(f"{name} must have the image's shape {shape}, got {values.shape}")
    return np.ascontiguousarray(values)


def find_defects(
    image: npt.ArrayLike | CScan[Any],
    threshold: Threshold,
    *,
    above: bool = True,
    measured: npt.ArrayLike | None = None,
    region: Region | npt.ArrayLike | None = None,
    resolution_um: float | None = None,
    min_area_mm2: float = 0.0,
    min_pixels: int = 1,
    connectivity: int = 8,
    depth: npt.ArrayLike | CScan[Any] | None = None,
    polarity: npt.ArrayLike | CScan[Any] | None = None,
) -> DefectTable:
    """The defects of a C-scan: connected regions of its pixels beyond a threshold.

    Parameters
    ----------
    image : array_like, shape (lines, cols), or CScan
        A C-scan (``'absmax'`` of the gate of an attach, say); a
        :class:`~sonivex.gates.CScan` brings its mask of measured A-scans. NaN
        pixels are not measured either.
    threshold : float, str or HealthyMultiple
        In the image's unit, a ``"%"`` string of full screen height (images in
        sample units), ``"otsu"`` or a :class:`HealthyMultiple`.
    above : bool, optional
        Select ``value >= threshold`` (default: voids reflect strongly) or
        ``value < threshold`` (a ``'polarity'`` image below 0: inverted echoes).
    measured : array_like of bool, optional
        Which pixels hold a value, for an image given alone.
    region : Region or array_like of bool, optional
        The region of interest (the die outline); default the whole grid.
        Defects are cut at its edge; ``share`` is of its measured pixels.
    resolution_um : float, optional
        um per A-scan (``scan.resolution_um``): areas and positions in mm, and
        regions in mm. Without it (or 0, NaN) those are None.
    min_area_mm2 : float, optional
        Leave out defects smaller than this (needs ``resolution_um`` when > 0).
    min_pixels : int, optional
        Leave out defects of fewer A-scans.
    connectivity : {8, 4}, optional
        Pixels sharing an edge or a corner (8, default) or an edge (4) are joined.
    depth : array_like or CScan, optional
        An image averaged over each defect (``'tof'`` in ns, or a depth in mm).
    polarity : array_like or CScan, optional
        A ``'polarity'`` image: each defect's majority sign.

    Returns
    -------
    DefectTable

    Raises
    ------
    ValueError
        For images that are not 2-D or of different shapes, a connectivity
        other than 8 or 4, a threshold outside its range, ``"otsu"`` over fewer
        than two values, or a region in mm without a resolution.

    Examples
    --------
    >>> scan = sx.open_scan(sx.examples.part())
    >>> surface = sx.Interface(40, polarity="positive", edge="peak", search=(1250, 1450))
    >>> images = scan.cscans(sx.Gate(60, 200, follow=surface), ["absmax", "tof", "polarity"])
    >>> table = sx.find_defects(images["polarity"], 0, above=False,
    ...                         measured=images.measured["polarity"],
    ...                         resolution_um=scan.resolution_um)
    >>> table.count, table.defect_pixels
    (2, 332)
    """
    if isinstance(image, CScan):
        if measured is not None:
            raise TypeError("measured is given twice: by the CScan and by measured=")
        image, measured = image.values, image.measured
    array = np.asarray(image)
    if array.ndim != 2:
        raise ValueError(f"image must be 2-D (lines, cols), got shape {array.shape}")
    if array.dtype.kind not in "biuf":
        raise TypeError(f"image must hold real numbers or booleans, got dtype {array.dtype}")
    grid = (int(array.shape[0]), int(array.shape[1]))
    if isinstance(connectivity, bool) or connectivity not in CONNECTIVITIES:
        raise ValueError(f"connectivity must be 8 or 4, got {connectivity!r}")
    upward = flag("above", above)
    known = resolution_um is not None and math.isfinite(resolution_um) and resolution_um > 0
    pixel_mm2 = (float(resolution_um) * 1e-3) ** 2 if known else None  # type: ignore[arg-type]
    if min_area_mm2 and pixel_mm2 is None:
        raise ValueError("min_area_mm2 needs resolution_um (the area of one A-scan)")
    if isinstance(min_pixels, bool) or not isinstance(min_pixels, numbers.Integral):
        raise TypeError(f"min_pixels must be an int, got {type(min_pixels).__name__}")

    # None: every pixel (no mask is made for the common case of a whole integer image).
    valid: npt.NDArray[np.bool_] | None = np.isfinite(array) if array.dtype.kind == "f" else None
    if measured is not None:
        mask = np.asarray(measured)
        if mask.dtype != np.bool_ or mask.shape != grid:
            raise ValueError(
                f"measured must be a boolean array of shape {grid}, got {mask.dtype} of "
                f"shape {mask.shape}"
            )
        valid = mask if valid is None else valid & mask
    region_pixels = grid[0] * grid[1]
    if region is not None:
        inside = region_mask(region, grid, resolution_um if known else None)
        region_pixels = int(inside.sum())
        valid = inside if valid is None else valid & inside
    everywhere = np.ones(grid, np.bool_) if valid is None else valid
    level = _threshold_value(threshold, array, everywhere, grid, resolution_um if known else None)
    if array.dtype == np.bool_ and upward and 0 < level <= 1:
        hit = array  # the mask itself
    else:
        with np.errstate(invalid="ignore"):
            hit = array >= level if upward else array < level
    selected = hit if valid is None else hit & valid
    selected = np.ascontiguousarray(selected).view(np.uint8)
    depth_values = _optional_image("depth", depth, grid)
    labels, stats = _sonivex.regions._label_regions(selected, connectivity, depth_values)

    pixels = stats["pixels"]
    keep = pixels >= max(int(min_pixels), 1)
    if min_area_mm2:
        assert pixel_mm2 is not None
        keep &= pixels * pixel_mm2 >= min_area_mm2
    if not keep.all():
        lookup = np.zeros(len(pixels) + 1, np.int32)
        lookup[1:][keep] = np.arange(1, int(keep.sum()) + 1, dtype=np.int32)
        labels = lookup[labels]
    signs = _polarity_signs(polarity, labels, len(pixels), keep, grid)

    n_measured = region_pixels if valid is None else int(valid.sum())
    kept = np.flatnonzero(keep)
    n = pixels[kept]
    line = stats["line_sum"][kept] / n
    col = stats["col_sum"][kept] / n
    nothing = np.full(len(kept), np.nan)
    step_mm = None if pixel_mm2 is None else math.sqrt(pixel_mm2)
    area = nothing if pixel_mm2 is None else n * pixel_mm2
    counts = stats["value_count"][kept]
    with np.errstate(invalid="ignore", divide="ignore"):
        depth_mean = stats["value_sum"][kept] / counts if depth_values is not None else nothing
    columns: dict[str, npt.NDArray[Any]] = {
        "id": np.arange(1, len(kept) + 1, dtype=np.int64),
        "pixels": n,
        "area_mm2": area,
        "share": n / n_measured if n_measured else nothing,
        "centroid_x_mm": nothing if step_mm is None else col * step_mm,
        "centroid_y_mm": nothing if step_mm is None else line * step_mm,
        "centroid_line": line,
        "centroid_col": col,
        "line_min": stats["line_min"][kept],
        "col_min": stats["col_min"][kept],
        "line_max": stats["line_max"][kept],
        "col_max": stats["col_max"][kept],
        "equivalent_diameter_mm": 2.0 * np.sqrt(area / math.pi),
        "mean_depth": np.where(counts > 0, depth_mean, np.nan),
        "polarity": signs[kept],
    }
    return DefectTable(
        columns,
        float(level),
        upward,
        int(connectivity),
        region_pixels,
        n_measured,
        pixel_mm2,
        labels,
    )


def _polarity_signs(
    polarity: npt.ArrayLike | CScan[Any] | None,
    labels: npt.NDArray[np.int32],
    n_regions: int,
    keep: npt.NDArray[np.bool_],
    grid: tuple[int, int],
) -> npt.NDArray[np.int64]:
    """Per region found (before ``keep``): the sign of the sum of the polarity image's
    signs over it."""
    signs = _optional_image("polarity", polarity, grid)
    if signs is None:
        return np.zeros(n_regions, np.int64)
    votes = np.sign(np.nan_to_num(signs))
    kept = np.bincount(labels.ravel(), weights=votes.ravel(), minlength=int(keep.sum()) + 1)[1:]
    out = np.zeros(n_regions, np.int64)
    out[keep] = np.sign(kept).astype(np.int64)
    return out
