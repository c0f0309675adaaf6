"""sonivex: Scanning Acoustic Microscopy (SAM) data in Python, on a fast native core.

A SAM acquisition is a grid of ultrasonic A-scans (int8 samples). The main objects:

- :class:`Scan`: one acquisition (samples, :class:`Header`, :class:`Labels`),
  opened from a ``.h5sam`` file with :func:`open_scan` (lazy by default),
  written at once (:meth:`Scan.save`) or piece by piece (:class:`ScanWriter`);
  C-scan images, cropping, rotation, downsampling, time windows, threshold
  gating, STFT, PSD and spectrograms; C-scans over a :class:`Gate` that may
  follow an :class:`Interface` (peak, time of flight, polarity, depth
  slices, frequencies, region reports: :mod:`sonivex.gates`).
- :class:`Dataset`: A-scans of many scans pooled into one float32 matrix for
  learning, with provenance, merged labels, :meth:`~Dataset.split`,
  :meth:`~Dataset.batches` and :meth:`~Dataset.preprocess`; ``.h5samd`` files
  via :func:`open_dataset`, :meth:`Dataset.save` and :func:`convert`.
- :class:`LazyDataset` (``open_dataset(path, lazy=True)``): the same for files
  larger than memory, matrices read by rows on demand; :func:`preprocess_file`
  and :func:`merge_datasets` stream one file into another.
- :class:`Loader` (``ds.loader(...)``): training batches with epochs, block
  shuffling, shards by rank and resumable positions; :mod:`sonivex.torch`
  puts them on ``torch.utils.data`` (imported only when used).
- :mod:`sonivex.dask` (extra ``sonivex[dask]``): Dask arrays over scan and
  dataset files, row-wise kernels per block, distributed conversion.
- :mod:`sonivex.preprocessing`: filters and conditioning of signal matrices;
  :mod:`sonivex.analysis`: statistics and spectral descriptors.
- :func:`set_num_threads`, :func:`get_num_threads` and :func:`threads` (a
  context manager): the threads of the native work, one pool per process.
- :mod:`sonivex.examples`: a synthetic part and a dataset made on demand, for
  trying all of the above without files of your own.
- :class:`Region` (a die outline: rectangle, polygon or mask),
  :func:`find_defects` (voids and delaminations measured: :mod:`sonivex.defects`),
  :func:`compare` (two scans of one part registered, their change:
  :mod:`sonivex.comparison`) and :mod:`sonivex.criteria` (pass or fail).
- :func:`view`: an interactive C-scan / A-scan / B-scan viewer in the
  browser (the ``viewer`` extra).

Units: sample rates in MHz (``sample_rate_mhz``) or Hz (``*_hz``), times in ns
(``*_ns``), spectral frequencies in Hz and times in s, lateral resolution in
um per pixel, positions in mm.

Every object wraps the exact native object of the low-level module
``_sonivex`` (its ``.native`` attribute).
"""

from importlib.metadata import version as _distribution_version

from . import analysis, augment, criteria, defects, examples, gates, io, preprocessing, regions
from ._files import FileChangedError, FileFormatError
from ._runtime import get_num_threads, set_num_threads, threads
from .comparison import Comparison, compare
from .dataset import Dataset, RowSubset
from .defects import Defect, DefectTable, find_defects
from .gates import Gate, Interface
from ._header import ConversionError, ConversionOverflowError, Header
from .io import (
    FileCheck,
    ProgressCallback,
    ScanWriter,
    check_file,
    convert,
    merge_datasets,
    open_dataset,
    open_scan,
    preprocess_file,
)
from ._labels import HEALTHY, UNLABELED, Labels
from .lazy import LazyDataset, LazyMatrix
from .loader import Loader
from .regions import Region
from .scan import PSD, STFT, Scan, Spectrogram
from .viewer import view

__version__: str = _distribution_version("sonivex")

__all__ = [
    "HEALTHY",
    "PSD",
    "ProgressCallback",
    "STFT",
    "UNLABELED",
    "Comparison",
    "ConversionError",
    "ConversionOverflowError",
    "Dataset",
    "Defect",
    "DefectTable",
    "FileChangedError",
    "FileCheck",
    "FileFormatError",
    "Gate",
    "Header",
    "Interface",
    "Labels",
    "LazyDataset",
    "LazyMatrix",
    "Loader",
    "Region",
    "RowSubset",
    "Scan",
    "ScanWriter",
    "Spectrogram",
    "__version__",
    "analysis",
    "augment",
    "check_file",
    "compare",
    "convert",
    "criteria",
    "defects",
    "examples",
    "find_defects",
    "gates",
    "get_num_threads",
    "io",
    "merge_datasets",
    "open_dataset",
    "open_scan",
    "preprocess_file",
    "preprocessing",
    "regions",
    "set_num_threads",
    "threads",
    "view",
]
