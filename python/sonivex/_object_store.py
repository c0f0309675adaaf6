"""Files on object storage (``s3://bucket/key``; ``file://`` URLs name local files).

How a remote file is read: the readers of this package stay the ones that read
local files; each remote object gets a *mirror*, a sparse local file of the
object's size that holds the bytes read so far at their own offsets. When the
object is opened, its chunk index is read once (h5py over the mirror, each
1 MiB block it touches fetched once into it, the first and last at once) and
every other byte that is not a stored chunk of a large dataset (the superblock,
headers, labels, the chunk index) is fetched into the mirror. The chunks themselves are fetched when a read needs
them, as coalesced byte ranges with a bounded number of requests in flight,
and the native reader then inflates them on its thread pool without the
interpreter lock, exactly as from a local file, so results are bit-identical.

The mirror is also the chunk cache: its chunk bytes are bounded by
``cache_size`` (least recently used chunks are released as holes). With
``cache_dir`` it persists there for later processes (repeated epochs); without,
it lives in a private temporary directory removed when the process exits.

Writes to a URL go to a local temporary file first and are uploaded when
complete (a multipart upload for large files, which the store makes visible
only when the last part is in); an interrupted write aborts the upload, so the
key keeps its old object or none.
"""

from __future__ import annotations

import atexit
import contextlib
import ctypes
import errno
import functools
import hashlib
import inspect
import io
import json
import os
import random
import re
import shutil
import tempfile
import threading
import time
from collections import OrderedDict
from collections.abc import Callable, Iterable, Iterator, Mapping, Sequence
from concurrent.futures import Future, ThreadPoolExecutor
from contextlib import contextmanager
from dataclasses import dataclass
from pathlib import Path
from typing import Any, TypeVar, cast

import numpy as np
import numpy.typing as npt

import _sonivex

from ._file_names import require_extension
from ._loader import _NoStreaming

__all__ = [
    "DEFAULT_CACHE_SIZE",
    "ObjectURL",
    "is_url",
    "local_input",
    "matrix_file",
    "output_target",
    "writes_to",
]

#: Chunk bytes a mirror keeps between reads when ``cache_size`` is not given.
DEFAULT_CACHE_SIZE = 2 << 30

# A dataset whose stored bytes reach this is read chunk by chunk on demand;
# smaller ones (labels, starts, a scan's header) come with the metadata.
_ON_DEMAND_BYTES = 64 << 10
# Ranges closer than this are fetched as one request; no request is larger
# than _MAX_REQUEST, and at most _IN_FLIGHT requests are outstanding.
_COALESCE_GAP = 64 << 10
_MAX_REQUEST = 16 << 20
_IN_FLIGHT = 8
# Blocks in which h5py reads the chunk index of an object (on most stores a request
# costs far more than a MiB of its bytes).
_INDEX_BLOCK = 1 << 20
# Pieces of metadata closer than this are fetched as one request with the chunks
# between them.
_METADATA_BRIDGE = 1 << 20
# Bumped when what a persistent mirror's state.json records changes.
_STATE_VERSION = 2
# Transient failures (connection resets, throttling, 5xx, timeouts) are tried
# this many times in all, waiting _BACKOFF * 2**attempt (with jitter) between.
_ATTEMPTS = 4
_BACKOFF = 0.1
# Blocks of the upload of a written file (a multipart upload beyond one).
_UPLOAD_BLOCK = 8 << 20

_URL = re.compile(r"^([a-zA-Z][a-zA-Z0-9+.-]*)://(.*)$")


def is_url(path: object) -> bool:
    """Whether ``path`` is a URL (``scheme://...``) rather than a local path."""
    return isinstance(path, str) and _URL.match(path) is not None


def _scheme(url: str) -> tuple[str, str]:
    match = _URL.match(url)
    assert match is not None
    return match.group(1).lower(), match.group(2)


class ObjectURL(str):
    """An ``s3://`` URL that carries the storage options it is read with, so that the
    processes it is pickled to (Dask workers, DataLoader workers) read it alike."""

    storage_options: dict[str, Any]
    cache_dir: str | None
    cache_size: int

    def __new__(
        cls,
        url: str,
        storage_options: Mapping[str, Any] | None = None,
        cache_dir: str | os.PathLike[str] | None = None,
        cache_size: int | None = None,
    ) -> ObjectURL:
        self = super().__new__(cls, url)
        self.storage_options = dict(storage_options or {})
        self.cache_dir = None if cache_dir is None else os.fspath(cache_dir)
        self.cache_size = DEFAULT_CACHE_SIZE if cache_size is None else int(cache_size)
        return self

    def __reduce__(self) -> tuple[Any, ...]:
        return ObjectURL, (str(self), self.storage_options, self.cache_dir, self.cache_size)


def object_url(
    path: str,
    storage_options: Mapping[str, Any] | None = None,
    cache_dir: str | os.PathLike[str] | None = None,
    cache_size: int | None = None,
) -> ObjectURL:
    """``path`` (an ``s3://`` URL) with its options; those an ObjectURL already carries
    stay unless new ones are given."""
    if isinstance(path, ObjectURL):
        return ObjectURL(
            path,
            path.storage_options if storage_options is None else storage_options,
            path.cache_dir if cache_dir is None else cache_dir,
            path.cache_size if cache_size is None else cache_size,
        )
    return ObjectURL(path, storage_options, cache_dir, cache_size)


def located_input(
    path: Any,
    storage_options: Mapping[str, Any] | None = None,
    cache_dir: str | os.PathLike[str] | None = None,
    cache_size: int | None = None,
) -> Any:
    """``path``, an ``s3://`` URL with its options attached; options given with a local
    path are a ValueError."""
    text = os.fspath(path)
    if is_url(text) and local_path_of(text) is None:
        return object_url(text, storage_options, cache_dir, cache_size)
    if storage_options is not None or cache_dir is not None or cache_size is not None:
        raise ValueError(
            "storage_options, cache_dir and cache_size apply to s3:// URLs only, "
            f"not to the local path {text!r}"
        )
    return path


def local_path_of(url: str) -> str | None:
    """The local path a ``file://`` URL names; None for other URLs. ValueError for a
    scheme this package cannot read."""
    scheme, rest = _scheme(url)
    if scheme == "file":
        if rest.startswith("localhost/"):
            rest = rest[len("localhost") :]
        if not rest.startswith("/"):
            raise ValueError(f"{url!r}: a file:// URL must name an absolute path (file:///...)")
        from urllib.parse import unquote

        return unquote(rest)
    if scheme in ("s3", "s3a"):
        return None
    raise ValueError(f"{url!r}: URLs of the scheme {scheme!r} are not supported (s3:// or file://)")


# ------------------------------------------------------------------ errors


def _is_timeout(error: BaseException) -> bool:
    return isinstance(error, TimeoutError) or any(
        "Timeout" in klass.__name__ for klass in type(error).__mro__
    )


def _status(error: BaseException) -> int | None:
    response = getattr(error, "response", None)
    if isinstance(response, dict):
        status = response.get("ResponseMetadata", {}).get("HTTPStatusCode")
        return int(status) if status is not None else None
    return None


def _is_transient(error: BaseException) -> bool:
    if isinstance(error, (FileNotFoundError, PermissionError, IsADirectoryError)):
        return False
    if _is_timeout(error) or isinstance(error, ConnectionError):
        return True
    names = {klass.__name__ for klass in type(error).__mro__}
    if names & {
        "EndpointConnectionError",
        "ConnectionClosedError",
        "ClientConnectionError",
        "ServerDisconnectedError",
        "ClientPayloadError",
        "IncompleteReadError",
    }:
        return True
    status = _status(error) or _status(error.__cause__ or error)
    if status is not None:
        return status >= 500 or status == 429
    text = str(error)
    return any(
        word in text for word in ("SlowDown", "Throttl", "InternalError", "ServiceUnavailable")
    )


def _named(error: BaseException, url: str) -> BaseException:
    """The error as this package reports it: the right type, naming ``url``."""
    cause = error.__cause__ or error
    status = _status(error) or _status(cause)
    if isinstance(error, FileNotFoundError) or status == 404:
        return FileNotFoundError(errno.ENOENT, "no such object on the store", url)
    if isinstance(error, PermissionError) or status == 403:
        return PermissionError(errno.EACCES, "access denied by the store", url)
    if _is_timeout(error) or _is_timeout(cause):
        return TimeoutError(f"{url}: the store did not answer in time ({error})")
    if isinstance(error, OSError) and error.errno is not None:
        return type(error)(error.errno, error.strerror, url)
    return OSError(f"{url}: {type(error).__name__}: {error}")


T = TypeVar("T")


def _retrying(url: str, operation: Callable[[], T]) -> T:
    """``operation()``, tried again after transient failures; a final failure raised as
    :func:`_named` reports it."""
    for attempt in range(_ATTEMPTS):
        try:
            return operation()
        except Exception as e:
            if attempt + 1 < _ATTEMPTS and _is_transient(e):
                time.sleep(_BACKOFF * (2**attempt) * (0.5 + random.random()))
                continue
            raise _named(e, url) from e
    raise AssertionError("unreachable")


# --------------------------------------------------------------- the store


def _endpoint_from_environment() -> str | None:
    return os.environ.get("AWS_ENDPOINT_URL_S3") or os.environ.get("AWS_ENDPOINT_URL") or None


def _options_key(options: Mapping[str, Any]) -> str:
    return json.dumps(options, sort_keys=True, default=repr)


_FILESYSTEMS: dict[tuple[int, str], Any] = {}
_FILESYSTEMS_LOCK = threading.Lock()


def filesystem(storage_options: Mapping[str, Any] | None) -> Any:
    """The s3fs file system of these options (fsspec / s3fs names: ``endpoint_url`` or
    ``client_kwargs``, ``key``, ``secret``, ``anon``, ...), one per process and options.

    ``AWS_ENDPOINT_URL`` (or ``AWS_ENDPOINT_URL_S3``) is the endpoint when the options
    name none; credentials otherwise come the usual way (environment, ``~/.aws``).
    """
    try:
        import s3fs  # type: ignore[import-untyped]
    except ImportError as e:  # pragma: no cover - the s3 extra is installed in development
        raise ImportError(
            "s3:// URLs need the s3 extra: pip install 'sonivex[s3]' (s3fs and h5py)"
        ) from e
    options = dict(storage_options or {})
    client_kwargs = dict(options.get("client_kwargs") or {})
    if "endpoint_url" not in options and "endpoint_url" not in client_kwargs:
        endpoint = _endpoint_from_environment()
        if endpoint:
            options["endpoint_url"] = endpoint
    # This module retries with its own backoff and error messages; s3fs and botocore
    # retrying as well would multiply the waits.
    config = dict(options.get("config_kwargs") or {})
    config.setdefault("retries", {"max_attempts": 1, "mode": "standard"})
    options["config_kwargs"] = config
    key = (os.getpid(), _options_key(options))
    with _FILESYSTEMS_LOCK:
        fs = _FILESYSTEMS.get(key)
        if fs is None:
            fs = _FILESYSTEMS[key] = s3fs.S3FileSystem(skip_instance_cache=True, **options)
            fs.retries = 1
        return fs


def _key_of(url: str) -> str:
    """``bucket/key`` of an ``s3://`` URL."""
    _, rest = _scheme(url)
    if "/" not in rest or rest.endswith("/") or rest.startswith("/"):
        raise ValueError(f"{url!r}: an object URL must name a bucket and a key (s3://bucket/key)")
    return rest


def fetch_ranges(fs: Any, url: str, ranges: list[tuple[int, int]]) -> list[bytes]:
    """The bytes of ``ranges`` ((offset, size) each) of the object, fetched concurrently,
    at most a bounded number of requests in flight; transient failures are retried."""
    key = _key_of(url)
    results: list[bytes | None] = [None] * len(ranges)
    pending = [i for i, (_, size) in enumerate(ranges) if size > 0]
    for i, (_, size) in enumerate(ranges):
        if size <= 0:
            results[i] = b""
    for attempt in range(_ATTEMPTS):
        if not pending:
            break
        try:
            got = fs.cat_ranges(
                [key] * len(pending),
                [ranges[i][0] for i in pending],
                [ranges[i][0] + ranges[i][1] for i in pending],
                batch_size=_IN_FLIGHT,
                on_error="return",
            )
        except Exception as e:
            got = [e] * len(pending)
        failed: list[int] = []
        last: BaseException | None = None
        for i, value in zip(pending, got, strict=True):
            if isinstance(value, BaseException):
                if not _is_transient(value):
                    raise _named(value, url) from value
                failed.append(i)
                last = value
            elif len(value) != ranges[i][1]:
                raise OSError(
                    f"{url}: the store returned {len(value)} bytes for a range of "
                    f"{ranges[i][1]} at offset {ranges[i][0]} (the object changed?)"
                )
            else:
                results[i] = bytes(value)
        pending = failed
        if pending and attempt + 1 < _ATTEMPTS:
            time.sleep(_BACKOFF * (2**attempt) * (0.5 + random.random()))
        elif pending:
            assert last is not None
            raise _named(last, url) from last
    return [r if r is not None else b"" for r in results]


def coalesce(ranges: Iterable[tuple[int, int]], gap: int = _COALESCE_GAP) -> list[tuple[int, int]]:
    """Sorted (offset, size) ranges merged where they touch or lie closer than ``gap``
    (the coalescing gap), no merged range larger than the request limit (a single
    range larger than that stays whole)."""
    merged: list[tuple[int, int]] = []
    for offset, size in sorted(ranges):
        if merged:
            start, length = merged[-1]
            end = start + length
            if offset - end <= gap and max(end, offset + size) - start <= _MAX_REQUEST:
                merged[-1] = (start, max(end, offset + size) - start)
                continue
        merged.append((offset, size))
    return merged


# ------------------------------------------------------------------ mirrors


@dataclass(frozen=True)
class _Segment:
    """A stored chunk fetched on demand: its bytes and the rows it holds."""

    offset: int
    size: int
    first_row: int
    end_row: int


class _IndexReader(io.RawIOBase):
    """The object as h5py reads its chunk index: each block it touches is fetched once,
    written into the mirror (``fd``), and read from there; the blocks are then metadata
    the mirror holds already."""

    def __init__(self, fs: Any, url: str, fd: int, size: int) -> None:
        super().__init__()
        self._fs, self._url, self._fd, self._size = fs, url, fd, size
        self._position = 0
        #: The numbers of the blocks fetched (blocks of _INDEX_BLOCK bytes).
        self.blocks: set[int] = set()
        # The first and the last block hold the superblock and (in files that grow)
        # the last metadata written: both are read in any case, so at once.
        self._fetch(sorted({0, max(0, size - 1) // _INDEX_BLOCK}))

    def readable(self) -> bool:
        return True

    def seekable(self) -> bool:
        return True

    def tell(self) -> int:
        return self._position

    def seek(self, offset: int, whence: int = io.SEEK_SET) -> int:
        base = {io.SEEK_SET: 0, io.SEEK_CUR: self._position, io.SEEK_END: self._size}[whence]
        self._position = max(0, base + offset)
        return self._position

    def readinto(self, buffer: Any) -> int:
        view = memoryview(buffer).cast("B")
        n = max(0, min(len(view), self._size - self._position))
        if n == 0:
            return 0
        first, last = self._position // _INDEX_BLOCK, (self._position + n - 1) // _INDEX_BLOCK
        self._fetch([k for k in range(first, last + 1) if k not in self.blocks])
        view[:n] = os.pread(self._fd, n, self._position)
        self._position += n
        return n

    def _fetch(self, blocks: list[int]) -> None:
        ranges = self._ranges(blocks)
        for (offset, _), data in zip(
            ranges, fetch_ranges(self._fs, self._url, ranges), strict=True
        ):
            os.pwrite(self._fd, data, offset)
        self.blocks.update(blocks)

    def _ranges(self, blocks: Iterable[int]) -> list[tuple[int, int]]:
        step, size = _INDEX_BLOCK, self._size
        return coalesce(((k * step, min(step, size - k * step)) for k in blocks), 0)

    def held(self) -> list[tuple[int, int]]:
        """The byte ranges fetched, in order."""
        return self._ranges(self.blocks)


def _chunk_index(reader: _IndexReader) -> dict[str, list[_Segment]]:
    """The stored chunks of the large datasets of the object, by dataset name, in row
    order (read through h5py from the blocks ``reader`` fetches)."""
    import h5py  # type: ignore[import-untyped]

    tables: dict[str, list[_Segment]] = {}

    def visit(name: str, item: Any) -> None:
        # Only the matrices (rows of samples) are read on demand; labels, starts and
        # the other 1-D bookkeeping come with the metadata, which the openers read.
        if not isinstance(item, h5py.Dataset) or item.ndim != 2:
            return
        dsid = item.id
        if item.chunks is None:
            offset = dsid.get_offset()
            size = dsid.get_storage_size()
            if offset is None or size < _ON_DEMAND_BYTES:
                return
            rows = item.shape[0]
            row_bytes = max(1, size // max(1, rows))
            step = max(1, (1 << 20) // row_bytes)
            tables[name] = [
                _Segment(
                    offset + a * row_bytes,
                    (min(rows, a + step) - a) * row_bytes,
                    a,
                    min(rows, a + step),
                )
                for a in range(0, rows, step)
            ]
            return
        if dsid.get_storage_size() < _ON_DEMAND_BYTES:
            return
        segments: list[_Segment] = []
        height = item.chunks[0]

        def add(info: Any) -> None:
            first = int(info.chunk_offset[0])
            segments.append(_Segment(int(info.byte_offset), int(info.size), first, first + height))

        dsid.chunk_iter(add)
        segments.sort(key=lambda s: (s.first_row, s.offset))
        tables[name] = segments

    with h5py.File(reader, "r") as h5:
        h5.visititems(visit)
    return tables


def _without(ranges: list[tuple[int, int]], held: list[tuple[int, int]]) -> list[tuple[int, int]]:
    """The parts of sorted, disjoint ``ranges`` outside the sorted, disjoint ``held``."""
    out: list[tuple[int, int]] = []
    k = 0
    for offset, size in ranges:
        position, end = offset, offset + size
        while k < len(held) and held[k][0] + held[k][1] <= position:
            k += 1
        j = k
        while position < end and j < len(held) and held[j][0] < end:
            if held[j][0] > position:
                out.append((position, held[j][0] - position))
            position = max(position, held[j][0] + held[j][1])
            j += 1
        if position < end:
            out.append((position, end - position))
    return out


def _punch_hole(fd: int, offset: int, size: int) -> None:
    """Releases the blocks of a range of the file (it reads as zeros afterwards)."""
    libc = ctypes.CDLL(None, use_errno=True)
    falloc_fl_keep_size, falloc_fl_punch_hole = 0x01, 0x02
    result = libc.fallocate(
        ctypes.c_int(fd),
        ctypes.c_int(falloc_fl_keep_size | falloc_fl_punch_hole),
        ctypes.c_longlong(offset),
        ctypes.c_longlong(size),
    )
    if result != 0:  # a file system without holes: the bytes stay, which is harmless
        return


class _SharedLock:
    """Many readers or one writer: native reads of a mirror never overlap a change of it
    (a write of chunks, a release of chunks)."""

    def __init__(self) -> None:
        self._condition = threading.Condition()
        self._readers = 0
        self._writing = False

    @contextmanager
    def reading(self) -> Iterator[None]:
        with self._condition:
            while self._writing:
                self._condition.wait()
            self._readers += 1
        try:
            yield
        finally:
            with self._condition:
                self._readers -= 1
                self._condition.notify_all()

    @contextmanager
    def writing(self) -> Iterator[None]:
        with self._condition:
            while self._writing or self._readers:
                self._condition.wait()
            self._writing = True
        try:
            yield
        finally:
            with self._condition:
                self._writing = False
                self._condition.notify_all()


_PRIVATE_ROOT: str | None = None
_PRIVATE_LOCK = threading.Lock()


def _private_root() -> str:
    global _PRIVATE_ROOT
    with _PRIVATE_LOCK:
        if _PRIVATE_ROOT is None or not os.path.isdir(_PRIVATE_ROOT):
            _PRIVATE_ROOT = tempfile.mkdtemp(prefix="sonivex-objects-")
            atexit.register(shutil.rmtree, _PRIVATE_ROOT, True)
        return _PRIVATE_ROOT


class Mirror:
    """The local sparse copy of one remote object (see the module's description)."""

    def __init__(self, url: ObjectURL) -> None:
        self.url = url
        self.fs = filesystem(url.storage_options)
        key = _key_of(url)
        info = _retrying(url, lambda: self.fs.info(key))
        if info.get("type") == "directory":
            raise IsADirectoryError(errno.EISDIR, "it is a prefix, not an object", str(url))
        self.size = int(info["size"])
        etag = str(info.get("ETag") or info.get("etag") or "").strip('"')
        self.etag = etag
        digest = hashlib.sha256(f"{key}\0{etag}\0{self.size}".encode()).hexdigest()
        #: The identity readers compare: the same for every process that reads the
        #: same version of the object.
        self.identity = (0, 0, self.size, int(digest[:15], 16))
        self.budget = max(0, int(url.cache_size))
        self._lock = threading.Lock()
        self._shared = _SharedLock()
        self._fd = -1
        self._lock_fd = -1
        self._pool: ThreadPoolExecutor | None = None
        self.path = self._create_file(digest, os.path.basename(key))
        try:
            self._load_index(digest)
        except BaseException:
            self.close()
            raise

    # -- the local file
    def _create_file(self, digest: str, name: str) -> str:
        import fcntl

        if self.url.cache_dir is not None:
            directory = os.path.join(self.url.cache_dir, digest[:32])
            os.makedirs(directory, exist_ok=True)
            lock_fd = os.open(os.path.join(directory, "lock"), os.O_RDWR | os.O_CREAT, 0o666)
            try:
                # One process owns a cache entry at a time; others read through a
                # private mirror rather than share one whose chunks they might release.
                fcntl.flock(lock_fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
                self._lock_fd = lock_fd
                self._persistent: str | None = directory
            except OSError:
                os.close(lock_fd)
                directory = tempfile.mkdtemp(dir=_private_root())
                self._persistent = None
        else:
            directory = tempfile.mkdtemp(dir=_private_root())
            self._persistent = None
        path = os.path.join(directory, name)
        self._fd = os.open(path, os.O_RDWR | os.O_CREAT | os.O_CLOEXEC, 0o644)
        if os.fstat(self._fd).st_size != self.size:
            os.ftruncate(self._fd, 0)
            os.ftruncate(self._fd, self.size)
        self._directory = directory
        return path

    def _keep_mtime(self) -> None:
        # The readers take a file whose modification time changed for a file changed
        # under them; the mirror only gains bytes the object already has.
        os.utime(self._fd, ns=(self._mtime_ns, self._mtime_ns))

    def _load_index(self, digest: str) -> None:
        self._mtime_ns = 1_000_000_000 * (int(digest[15:23], 16) % 1_000_000_000)
        state_path = os.path.join(self._directory, "state.json")
        state: dict[str, Any] | None = None
        if self._persistent is not None and os.path.exists(state_path):
            with contextlib.suppress(OSError, ValueError):
                with open(state_path) as f:
                    state = json.load(f)
            if state is not None and (
                state.get("etag"),
                state.get("size"),
                state.get("version"),
            ) != (self.etag, self.size, _STATE_VERSION):
                state = None
        # What a parent process found opening this version of the object (pickled with
        # a dataset): its index and metadata, so this process fetches neither again.
        adopted = _ADOPTED.get(str(self.url))
        if adopted is not None and (adopted.etag, adopted.size) != (self.etag, self.size):
            adopted = None
        if state is not None:
            self.tables = {
                name: [_Segment(*s) for s in segments] for name, segments in state["tables"].items()
            }
        elif adopted is not None:
            self.tables = {
                name: [_Segment(*s) for s in segments] for name, segments in adopted.tables.items()
            }
        else:
            reader = _IndexReader(self.fs, self.url, self._fd, self.size)
            self.tables = _retrying(self.url, functools.partial(_chunk_index, reader))
        self.segments: list[_Segment] = [s for table in self.tables.values() for s in table]
        self._index_of = {id(s): i for i, s in enumerate(self.segments)}
        self.present = np.zeros(len(self.segments), bool)
        self._recent: OrderedDict[int, None] = OrderedDict()
        self._pins = np.zeros(len(self.segments), np.int64)
        self.cached_bytes = 0
        # Segments being fetched (by this mirror's requests), and the bytes of requests
        # submitted but not yet written, which count against the budget.
        self._inflight: dict[int, threading.Event] = {}
        self.reserved_bytes = 0
        #: Ranged requests for chunks made so far.
        self.requests = 0
        self._spans: _Spans | None = None
        self._row_index = {
            name: (
                np.fromiter((s.first_row for s in table), np.int64, len(table)),
                np.fromiter((s.end_row for s in table), np.int64, len(table)),
                np.fromiter((self._index_of[id(s)] for s in table), np.int64, len(table)),
            )
            for name, table in self.tables.items()
        }
        if state is not None:
            with contextlib.suppress(OSError, ValueError):
                with open(os.path.join(self._directory, "present.bin"), "rb") as f:
                    bits = np.unpackbits(np.frombuffer(f.read(), np.uint8))[: len(self.segments)]
                for i in np.flatnonzero(bits):
                    self.present[i] = True
                    self._recent[int(i)] = None
                    self.cached_bytes += self.segments[i].size
            return
        # Everything but the on-demand chunks: the metadata, read once per open.
        wanted = self.metadata_ranges()
        if adopted is not None:
            for offset, data in adopted.metadata:
                os.pwrite(self._fd, data, offset)
            self._keep_mtime()
            self._save_state(tables=True)
            return
        # What the index's blocks brought is there; metadata between chunks (index
        # nodes) comes with the chunks around it when they are small: a request costs
        # more than a few hundred KiB of its bytes.
        pieces = [
            (offset + k, min(_MAX_REQUEST, size - k))
            for offset, size in coalesce(_without(wanted, reader.held()), _METADATA_BRIDGE)
            for k in range(0, size, _MAX_REQUEST)
        ]
        self.get(pieces, list(range(len(self.segments))), partial=True)
        self._keep_mtime()
        # Only now: a persistent mirror whose state names its index holds the metadata.
        self._save_state(tables=True)

    def metadata_ranges(self) -> list[tuple[int, int]]:
        """The byte ranges of the object outside its on-demand chunks, in order."""
        wanted: list[tuple[int, int]] = []
        position = 0
        for offset, size in sorted((s.offset, s.size) for s in self.segments):
            if offset > position:
                wanted.append((position, offset - position))
            position = max(position, offset + size)
        if position < self.size:
            wanted.append((position, self.size - position))
        return wanted

    def _save_state(self, tables: bool = False) -> None:
        """Writes which chunks the persistent mirror holds (and, once, its chunk index)."""
        if self._persistent is None:
            return
        if tables:
            state = {
                "url": str(self.url),
                "version": _STATE_VERSION,
                "etag": self.etag,
                "size": self.size,
                "tables": {
                    name: [[s.offset, s.size, s.first_row, s.end_row] for s in table]
                    for name, table in self.tables.items()
                },
            }
            self._replace("state.json", json.dumps(state).encode())
        self._replace("present.bin", np.packbits(self.present).tobytes())

    def _replace(self, name: str, data: bytes) -> None:
        final = os.path.join(self._directory, name)
        with open(final + ".tmp", "wb") as f:
            f.write(data)
        os.replace(final + ".tmp", final)

    # -- chunks
    def segments_of_rows(
        self, name: str, rows: npt.NDArray[np.int64] | tuple[int, int]
    ) -> list[int]:
        """The segments holding these rows of dataset ``name`` (all of its chunks for a
        dataset not read by rows; none for one fetched with the metadata)."""
        found = self._row_index.get(name.lstrip("/"))
        if found is None or not len(found[0]):
            return []
        firsts, ends, ids = found
        if isinstance(rows, tuple):
            start, stop = rows
            chosen = np.flatnonzero((firsts < stop) & (ends > start))
        else:
            if rows.size == 0:
                return []
            unique = np.unique(rows)
            at = np.searchsorted(firsts, unique, side="right") - 1
            chosen = np.unique(at[at >= 0])
            # Several chunks may start at one row (chunks split along columns).
            chosen = np.flatnonzero(np.isin(firsts, firsts[chosen]))
        return [int(i) for i in ids[chosen]]

    def all_segments(self) -> list[int]:
        return list(range(len(self.segments)))

    @contextmanager
    def holding(self, wanted: list[int]) -> Iterator[None]:
        """The block runs with the segments ``wanted`` in the mirror (fetched first when
        missing) and no change of the mirror under its reads."""
        with self._lock:
            for i in wanted:
                self._pins[i] += 1
        try:
            self._fetch([i for i in wanted if not self.present[i]])
            with self._shared.reading():
                yield
        finally:
            with self._lock:
                for i in wanted:
                    self._pins[i] -= 1
            self._release_over_budget()

    def _fetch(self, missing: list[int]) -> None:
        """Fetches the segments ``missing`` that are not present; those another request
        is fetching already are waited for (and fetched here if that one failed)."""
        while True:
            with self._lock:
                todo = [i for i in missing if not self.present[i] and i not in self._inflight]
                waits = {
                    id(e): e for i in missing if (e := self._inflight.get(i)) is not None
                }.values()
            if todo:
                ranges = coalesce((self.segments[i].offset, self.segments[i].size) for i in todo)
                self.get(ranges, todo)
            for event in waits:
                event.wait()
            with self._lock:
                if all(self.present[i] for i in missing):
                    return

    def get(self, ranges: list[tuple[int, int]], ids: list[int], partial: bool = False) -> None:
        """Fetches the byte ranges (which hold the segments ``ids``) with at most
        :data:`_IN_FLIGHT` requests of this mirror outstanding, each written into the
        mirror as it arrives (memory holds the requests in flight, no more). With
        ``partial`` the ranges may hold some of ``ids`` or parts of them: those they
        hold whole are present afterwards."""
        for future in self.submit(ranges, ids, partial):
            future.result()

    def submit(
        self, ranges: list[tuple[int, int]], ids: list[int], partial: bool = False
    ) -> list[Future[None]]:
        """:meth:`get` without waiting: the futures of the requests."""
        event = threading.Event()
        with self._lock:
            for i in [] if partial else ids:
                self._inflight[i] = event
            self.reserved_bytes += sum(size for _, size in ranges)
            self.requests += len(ranges)
            if self._pool is None:
                self._pool = ThreadPoolExecutor(_IN_FLIGHT, thread_name_prefix="sonivex-fetch")
            pool = self._pool
        starts = np.fromiter((self.segments[i].offset for i in ids), np.int64, len(ids))
        order = np.argsort(starts, kind="stable")
        sorted_ids, sorted_starts = [ids[k] for k in order], starts[order]
        left = [len(ranges)]

        def one(offset: int, size: int) -> None:
            try:
                data = _retrying(self.url, lambda: self._range(offset, size))
                a = int(np.searchsorted(sorted_starts, offset))
                b = int(np.searchsorted(sorted_starts, offset + size))
                self._write(offset, data, sorted_ids[a:b])
            finally:
                with self._lock:
                    self.reserved_bytes -= size
                    left[0] -= 1
                    if left[0] == 0:
                        for i in ids:
                            if self._inflight.get(i) is event:
                                del self._inflight[i]
                        event.set()

        return [pool.submit(one, offset, size) for offset, size in ranges]

    def _range(self, offset: int, size: int) -> bytes:
        data = self.fs.cat_file(_key_of(self.url), start=offset, end=offset + size)
        if len(data) != size:
            raise OSError(
                f"{self.url}: the store returned {len(data)} bytes for a range of "
                f"{size} at offset {offset} (the object changed?)"
            )
        return bytes(data)

    def _write(self, offset: int, data: bytes, ids: list[int]) -> None:
        end = offset + len(data)
        with self._shared.writing(), self._lock:
            os.pwrite(self._fd, data, offset)
            self._keep_mtime()
            for i in ids:
                segment = self.segments[i]
                if segment.offset + segment.size > end:
                    continue
                if not self.present[i]:
                    self.present[i] = True
                    self.cached_bytes += segment.size
                self._recent[i] = None
                self._recent.move_to_end(i)
            self._save_state()

    def pin(self, ids: Iterable[int], step: int) -> None:
        with self._lock:
            for i in ids:
                self._pins[i] += step

    def demote(self, ids: Iterable[int]) -> None:
        """Makes these chunks the first released when room is needed (read, not needed
        again soon)."""
        with self._lock:
            for i in ids:
                if i in self._recent:
                    self._recent.move_to_end(i, last=False)

    def make_room(self, size: int) -> bool:
        """Releases unpinned chunks until ``size`` more bytes fit in the budget (with the
        requests in flight); whether they fit."""
        with self._lock:
            if self.cached_bytes + self.reserved_bytes + size <= self.budget:
                return True
        self._release_over_budget(size + self.reserved_bytes)
        with self._lock:
            return self.cached_bytes + self.reserved_bytes + size <= self.budget

    def spans(self) -> _Spans:
        """The runs of neighbouring stored chunks fetched as one request ahead of use."""
        with self._lock:
            if self._spans is None:
                self._spans = _Spans(self.segments)
            return self._spans

    def _release_over_budget(self, room: int = 0) -> None:
        """Releases least recently used unpinned chunks until ``room`` bytes more fit."""
        limit = self.budget - room
        with self._lock:
            if self.cached_bytes <= limit:
                return
        with self._shared.writing(), self._lock:
            for i in list(self._recent):
                if self.cached_bytes <= limit:
                    break
                if self._pins[i] > 0:
                    continue
                segment = self.segments[i]
                _punch_hole(self._fd, segment.offset, segment.size)
                self.present[i] = False
                self.cached_bytes -= segment.size
                del self._recent[i]
            self._keep_mtime()
            self._save_state()

    def close(self) -> None:
        if self._pool is not None:
            self._pool.shutdown(wait=True, cancel_futures=True)
        with contextlib.suppress(OSError):
            if self._fd >= 0:
                os.close(self._fd)
        with contextlib.suppress(OSError):
            if self._lock_fd >= 0:
                os.close(self._lock_fd)
        self._fd = self._lock_fd = -1
        if _OPENED.get(self.path) is self:
            del _OPENED[self.path]


class _Spans:
    """The stored chunks grouped into runs of neighbours in the object (no gap wider
    than the coalescing gap, no run larger than one request): a read-ahead fetches
    the part of a run that its reader still needs as one request, since on most
    stores a request costs far more than its bytes."""

    def __init__(self, segments: list[_Segment]) -> None:
        offsets = np.fromiter((s.offset for s in segments), np.int64, len(segments))
        ends = offsets + np.fromiter((s.size for s in segments), np.int64, len(segments))
        order = np.argsort(offsets, kind="stable")
        self.offsets, self.ends = offsets, ends
        self.span_of = np.zeros(len(segments), np.int64)
        self.members: list[npt.NDArray[np.int64]] = []
        run: list[int] = []
        for i in order.tolist():
            if run and (
                offsets[i] - ends[run[-1]] > _COALESCE_GAP
                or ends[i] - offsets[run[0]] > _MAX_REQUEST
            ):
                self.members.append(np.array(run, np.int64))
                run = []
            run.append(i)
            self.span_of[i] = len(self.members)
        if run:
            self.members.append(np.array(run, np.int64))


class ReadAhead:
    """Fetches the chunks of a reader that announced the groups of rows it reads, in
    their order, ahead of it: each request is the part of a run of neighbouring
    chunks (:class:`_Spans`) from the first to the last chunk that a group from the
    current one on still needs, so consecutive groups share requests.

    Bounded: at most :data:`_IN_FLIGHT` requests of the mirror are outstanding
    (memory holds those), fetched bytes stay within the mirror's chunk budget, and
    the chunks kept for groups not yet read take at most half of it. The reader
    calls :meth:`consumed` after each group and :meth:`close` at the end; what the
    read-ahead has not fetched (or failed to fetch) the reader fetches itself, so
    its errors are the reader's.
    """

    def __init__(self, mirror: Mirror, groups: Callable[[], list[list[int]]]) -> None:
        self._mirror = mirror
        self._groups = groups
        self._consumed = 0
        self._stopped = False
        self._pinned: dict[int, list[int]] = {}
        self._pinned_bytes = 0
        self._condition = threading.Condition()
        self._planned = threading.Event()
        self._thread = threading.Thread(target=self._run, name="sonivex-read-ahead", daemon=True)
        self._thread.start()
        # The first group's requests are out before its reader looks for its chunks.
        self._planned.wait()

    def __enter__(self) -> ReadAhead:
        return self

    def __exit__(self, *_: object) -> None:
        self.close()

    def consumed(self, group: int) -> None:
        """Group ``group`` was read: its chunks are the first to go when room is needed."""
        with self._condition:
            self._consumed = max(self._consumed, group + 1)
            for g in [g for g in self._pinned if g < self._consumed]:
                self._unpin(g)
            self._condition.notify_all()

    def close(self) -> None:
        with self._condition:
            self._stopped = True
            self._condition.notify_all()
        self._thread.join()
        with self._condition:
            for g in list(self._pinned):
                self._unpin(g)
        self._mirror._release_over_budget()

    def _unpin(self, g: int) -> None:
        ids = self._pinned.pop(g)
        self._pinned_bytes -= sum(self._mirror.segments[i].size for i in ids)
        self._mirror.pin(ids, -1)
        self._mirror.demote(ids)

    def _run(self) -> None:
        pending: list[Future[None]] = []
        try:
            self._ahead(pending)
        except Exception:
            pass
        finally:
            self._planned.set()
        for future in pending:
            with contextlib.suppress(Exception):
                future.result()

    def _wait(self, until: Callable[[], bool]) -> bool:
        """Waits (for the reader's progress) until ``until()``; False once stopped."""
        with self._condition:
            while not self._stopped and not until():
                self._condition.wait(0.05)
            return not self._stopped

    def _may_keep(self, g: int, size: int, half: int) -> bool:
        # Group g may be kept ahead (or its reader is past it).
        return g < self._consumed or not self._pinned or self._pinned_bytes + size <= half

    def _has_room(self, g: int, size: int) -> bool:
        return g < self._consumed or self._mirror.make_room(size)

    def _ahead(self, pending: list[Future[None]]) -> None:
        mirror = self._mirror
        groups = self._groups()
        spans = mirror.spans()
        first_use = np.full(len(mirror.segments), len(groups), np.int64)
        for g in range(len(groups) - 1, -1, -1):
            first_use[groups[g]] = g
        half = mirror.budget // 2
        for g, ids in enumerate(groups):
            size = sum(mirror.segments[i].size for i in ids)
            if not self._wait(functools.partial(self._may_keep, g, size, half)):
                return
            with self._condition:
                if g < self._consumed:
                    continue
                if self._pinned_bytes + size > half:
                    # Too large to keep ahead: the reader fetches this group itself.
                    continue
                mirror.pin(ids, 1)
                self._pinned[g] = list(ids)
                self._pinned_bytes += size
            for i in ids:
                with mirror._lock:
                    if mirror.present[i] or i in mirror._inflight:
                        continue
                    run = spans.members[spans.span_of[i]]
                    # The chunks of the run this reader reads from this group on (never
                    # those only other readers read: DataLoader workers share an epoch).
                    uses = first_use[run]
                    still = run[(uses >= g) & (uses < len(groups)) & ~mirror.present[run]]
                    busy = np.fromiter((k in mirror._inflight for k in still), bool, len(still))
                    still = still[~busy]
                if not len(still):
                    continue
                # One request per stretch of them, across gaps of chunks that only
                # others read when a request costs more than those bytes.
                chosen = [int(k) for k in still]
                ranges = coalesce(
                    ((mirror.segments[k].offset, mirror.segments[k].size) for k in chosen),
                    _METADATA_BRIDGE,
                )
                length = sum(size for _, size in ranges)
                if not mirror.make_room(length):
                    # Only what this group needs, once the budget has room for it.
                    chosen = [int(k) for k in still if first_use[k] == g]
                    ranges = coalesce(
                        (mirror.segments[k].offset, mirror.segments[k].size) for k in chosen
                    )
                    length = sum(r[1] for r in ranges)
                    if not self._wait(functools.partial(self._has_room, g, length)):
                        return
                    if g < self._consumed:
                        break
                pending.extend(mirror.submit(ranges, chosen))
            # A group's requests are all planned at once (its reader waits for them
            # rather than fetching them again); the next group waits for room in the
            # queue.
            self._planned.set()
            pending[:] = [f for f in pending if not f.done()]
            while len(pending) > 2 * _IN_FLIGHT:
                pending.pop(0).result()


@dataclass(frozen=True)
class OpenedObject:
    """What opening an object found: its version, chunk index and metadata bytes. It
    pickles with a lazy dataset, so that the process the dataset goes to (a DataLoader
    worker) reads the same version without reading index and metadata again."""

    url: str
    etag: str
    size: int
    tables: dict[str, list[tuple[int, int, int, int]]]
    metadata: list[tuple[int, bytes]]


# Mirrors of this process: by URL and options, and by their local path.
_MIRRORS: dict[tuple[int, str, str, str | None, int], Mirror] = {}
_BY_PATH: dict[str, Mirror] = {}
# The URL of every mirror's path made in this process or its parents (a forked child
# drops its parent's mirrors but still knows what their paths stand for).
_ORIGINS: dict[str, ObjectURL] = {}
# The mirrors made in this process or its parents by local path (a forked child reads
# their metadata, which never changes, from the parent's file).
_OPENED: dict[str, Mirror] = {}
# What parents found opening objects, by URL (see OpenedObject).
_ADOPTED: dict[str, OpenedObject] = {}
_MIRRORS_LOCK = threading.Lock()


def mirror_of(url: ObjectURL) -> Mirror:
    """This process's mirror of ``url`` (made, and its metadata fetched, on first use)."""
    key = (os.getpid(), str(url), _options_key(url.storage_options), url.cache_dir, url.cache_size)
    with _MIRRORS_LOCK:
        mirror = _MIRRORS.get(key)
        if mirror is None:
            mirror = _MIRRORS[key] = Mirror(url)
            _BY_PATH[mirror.path] = mirror
            _ORIGINS[mirror.path] = url
            _OPENED[mirror.path] = mirror
        return mirror


def opened_object(path: str) -> OpenedObject | None:
    """What opening the object whose mirror is at ``path`` found, its metadata read from
    that mirror (in this process or a parent); None for a local file or a mirror gone."""
    mirror = _OPENED.get(os.fsdecode(path))
    if mirror is None:
        return None
    # Plain attributes only: in a forked child the parent's locks may be held.
    ranges = mirror.metadata_ranges()
    try:
        fd = os.open(mirror.path, os.O_RDONLY | os.O_CLOEXEC)
    except OSError:
        return None
    try:
        metadata = [(offset, os.pread(fd, size, offset)) for offset, size in ranges]
    except OSError:
        return None
    finally:
        os.close(fd)
    if any(len(data) != size for (_, size), (_, data) in zip(ranges, metadata, strict=True)):
        return None  # the mirror's file was cut short
    tables = {
        name: [(s.offset, s.size, s.first_row, s.end_row) for s in table]
        for name, table in mirror.tables.items()
    }
    return OpenedObject(str(mirror.url), mirror.etag, mirror.size, tables, metadata)


def adopt(opened: OpenedObject | None) -> None:
    """Takes what a parent found opening an object: this process's mirror of it, when
    the object is still that version, is made from it (no index or metadata read)."""
    if opened is not None:
        _ADOPTED[opened.url] = opened


def mirror_at(path: str) -> Mirror | None:
    """The mirror whose local file is ``path``, or None for another file."""
    if not _BY_PATH:
        return None
    with _MIRRORS_LOCK:
        mirror = _BY_PATH.get(os.fsdecode(path))
        return mirror if mirror is not None and mirror.path in _BY_PATH else None


def origin(path: str) -> str:
    """The URL a mirror's path was made from (what pickles), else ``path``."""
    return _ORIGINS.get(os.fsdecode(path), path)


def located(path: str) -> Path | str:
    """What a reader reports as its file: the URL (with its options) of a mirror's
    path, else the local path."""
    url = _ORIGINS.get(os.fsdecode(path))
    return Path(path) if url is None else url


def _drop_mirrors_after_fork() -> None:
    # A child has the parent's file descriptors but not its fetching threads.
    _MIRRORS.clear()
    _BY_PATH.clear()
    _FILESYSTEMS.clear()


os.register_at_fork(after_in_child=_drop_mirrors_after_fork)


# ------------------------------------------------------------ the readers' side


def local_input(
    path: str,
    extensions: tuple[str, ...],
    kind: str,
    *,
    whole: bool,
    storage_options: Mapping[str, Any] | None = None,
    cache_dir: str | os.PathLike[str] | None = None,
    cache_size: int | None = None,
    other_case: bool = True,
) -> str:
    """The local file a reader opens for the URL ``path``: what a ``file://`` URL names,
    or the mirror of an ``s3://`` object (every chunk fetched when ``whole``).

    The name must end in one of ``extensions`` (ValueError naming the URL, the rule of
    :func:`~sonivex._file_names.require_extension`); a missing
    object is FileNotFoundError, a refused one PermissionError, a store that does not
    answer TimeoutError, each naming the URL.
    """
    local = local_path_of(path)
    if local is not None:
        return local
    require_extension(path, extensions, kind, other_case=other_case)
    url = object_url(path, storage_options, cache_dir, cache_size)
    mirror = mirror_of(url)
    if whole:
        with mirror.holding(mirror.all_segments()):
            pass
    return mirror.path


def local_view(path: str) -> str:
    """A local file with the metadata of ``path`` (a URL's mirror, chunks not fetched;
    a local path as it is), for the readers of metadata only."""
    if not is_url(path):
        return path
    local = local_path_of(path)
    return local if local is not None else mirror_of(object_url(path)).path


def ensure_whole(path: str) -> None:
    """Fetches every chunk of the mirror at ``path`` (no-op for a local file)."""
    with holding_whole(path):
        pass


@contextmanager
def holding_whole(path: str, whole: bool = True) -> Iterator[None]:
    """The block runs with every chunk of the mirror at ``path`` fetched and kept
    (a read of the whole file; nothing for a local file, or when not ``whole``)."""
    mirror = mirror_at(path) if whole else None
    if mirror is None:
        yield
        return
    with mirror.holding(mirror.all_segments()):
        yield


class MirroredMatrix(_sonivex.io._MatrixFile):
    """A matrix of a mirrored object: each read first fetches the chunks it needs."""

    def __init__(self, mirror: Mirror, name: str, dtype: str) -> None:
        super().__init__(mirror.path, name, dtype)
        self._mirror = mirror

    def read(self, start: int, stop: int) -> npt.NDArray[Any]:
        wanted = self._mirror.segments_of_rows(self.name, (int(start), int(stop)))
        with self._mirror.holding(wanted):
            return super().read(start, stop)

    def take(self, rows: npt.ArrayLike) -> npt.NDArray[Any]:
        selection = np.asarray(rows, dtype=np.int64)
        with self._mirror.holding(self._mirror.segments_of_rows(self.name, selection)):
            return super().take(selection)

    def stream(self, groups: Sequence[npt.NDArray[np.int64]]) -> ReadAhead:
        """A :class:`ReadAhead` for a reader that takes these groups of rows in order."""
        mirror, name = self._mirror, self.name
        return ReadAhead(mirror, lambda: [mirror.segments_of_rows(name, rows) for rows in groups])


# What a lazy scan's native object answers without reading samples (or reads only the
# rows asked, below); anything else reads them all.
_SCAN_METADATA = frozenset(
    {
        "header", "samlabels", "labels", "label_names", "starts", "timescale",
        "downsample_factor", "path", "loaded", "nlines", "rows", "cols", "scanlen",
        "samplerate", "shape", "samplespacing", "_close", "_chunk_rows", "time",
        "header_hash", "set_labels", "is_open",
    }
)  # fmt: skip


class MirroredScan:
    """The native object of a lazy scan of a mirrored object as its wrapper uses it:
    a read of rows first fetches the chunks that hold them; any other use of the
    samples (the native crop of a lazy scan too, which reads it whole) fetches them
    all, concurrently, before the native pass."""

    __slots__ = ("_real", "_mirror")
    _real: _sonivex.SAMScan
    _mirror: Mirror

    def __init__(self, native: _sonivex.SAMScan, mirror: Mirror) -> None:
        object.__setattr__(self, "_real", native)
        object.__setattr__(self, "_mirror", mirror)

    def whole(self) -> _sonivex.SAMScan:
        """The native object with every chunk fetched (for a caller that may read all)."""
        if not self._real.loaded:
            with self._mirror.holding(self._mirror.all_segments()):
                pass
        return self._real

    def _holding_rows(
        self, rows: npt.NDArray[np.int64] | tuple[int, int]
    ) -> contextlib.AbstractContextManager[None]:
        return self._mirror.holding(self._mirror.segments_of_rows("data", rows))

    def _read_rows(self, start: int, stop: int) -> npt.NDArray[np.int8]:
        with self._holding_rows((int(start), int(stop))):
            return self._real._read_rows(start, stop)

    def _take_rows(self, rows: npt.NDArray[np.int64]) -> npt.NDArray[np.int8]:
        with self._holding_rows(np.asarray(rows, np.int64)):
            return self._real._take_rows(rows)

    def __getattr__(self, name: str) -> Any:
        real = self._real
        if name in _SCAN_METADATA or real.loaded:
            return getattr(real, name)
        mirror = self._mirror
        if callable(getattr(type(real), name, None)):
            method = getattr(real, name)

            def whole_pass(*args: Any, **kwargs: Any) -> Any:
                with mirror.holding(mirror.all_segments()):
                    return method(*args, **kwargs)

            return whole_pass
        with mirror.holding(mirror.all_segments()):
            return getattr(real, name)

    def __setattr__(self, name: str, value: Any) -> None:
        setattr(self._real, name, value)

    def __len__(self) -> int:
        return len(self._real)

    def __getitem__(self, key: Any) -> Any:
        return self.whole()[key]


def read_ahead(native: Any, groups: list[tuple[int, int]]) -> ReadAhead | _NoStreaming:
    """A read-ahead of the row ranges ``groups`` of a lazy scan of a mirrored object,
    which its reader reads in this order; for any other scan nothing."""
    if not isinstance(native, MirroredScan) or native._real.loaded:
        return _NoStreaming()
    mirror = native._mirror
    return ReadAhead(mirror, lambda: [mirror.segments_of_rows("data", g) for g in groups])


def real_native(native: Any) -> Any:
    """The native object itself of a :class:`MirroredScan` (all its chunks fetched)."""
    return native.whole() if isinstance(native, MirroredScan) else native


def lazy_scan_native(native: _sonivex.SAMScan) -> _sonivex.SAMScan:
    """What a lazy scan's wrapper holds: ``native`` itself for a local file, a
    :class:`MirroredScan` for a mirrored object."""
    mirror = mirror_at(native.path) if native.path else None
    if mirror is None or native.loaded:
        return native
    return cast(_sonivex.SAMScan, MirroredScan(native, mirror))


def matrix_file(path: str, name: str, dtype: str) -> _sonivex.io._MatrixFile:
    """The reader of one matrix of the file ``path``: a mirror's path or an ``s3://``
    URL reads through its mirror, any other path as it always has."""
    if isinstance(path, ObjectURL) or (is_url(path) and local_path_of(path) is None):
        return MirroredMatrix(mirror_of(object_url(path)), name, dtype)
    mirror = mirror_at(path)
    if mirror is not None:
        return MirroredMatrix(mirror, name, dtype)
    url = _ORIGINS.get(os.fsdecode(path))
    if url is not None:  # a parent's mirror (a forked child): this process's own
        return MirroredMatrix(mirror_of(url), name, dtype)
    return _sonivex.io._MatrixFile(path, name, dtype)


def identity_at(path: str, local: tuple[int, int, int, int]) -> tuple[int, int, int, int]:
    """The identity of the file at ``path`` as every process sees it: the object's
    version for a mirror's path, else ``local`` (the local file's)."""
    mirror = mirror_at(path)
    return local if mirror is None else mirror.identity


def identity_of(matrix: _sonivex.io._MatrixFile) -> tuple[int, int, int, int]:
    """The identity arrays record for a matrix: the object's version for a mirrored one
    (the same on every worker), else the local file's."""
    if isinstance(matrix, MirroredMatrix):
        return matrix._mirror.identity
    identity = tuple(matrix._identity)
    return (int(identity[0]), int(identity[1]), int(identity[2]), int(identity[3]))


# ------------------------------------------------------------ the writers' side


def upload(local: str, url: str, progress: Callable[[int, int], object] | None = None) -> None:
    """Uploads the complete file ``local`` to ``url`` (multipart beyond one block); on any
    exception the upload is aborted, so the key keeps its old object or none."""
    fs = filesystem(url.storage_options if isinstance(url, ObjectURL) else None)
    key = _key_of(url)
    total = os.path.getsize(local)

    def send() -> None:
        target = fs.open(key, "wb", block_size=_UPLOAD_BLOCK)
        try:
            with open(local, "rb") as source:
                done = 0
                while block := source.read(_UPLOAD_BLOCK):
                    target.write(block)
                    done += len(block)
                    if progress is not None:
                        progress(done, total)
            target.close()
        except BaseException:
            with contextlib.suppress(Exception):
                target.discard()
            target.closed = True  # nothing left for the file object to finish
            raise

    _retrying(url, send)


@contextmanager
def output_target(path: Any) -> Iterator[Any]:
    """The path a writer writes to: ``path`` itself for a local path (what a
    ``file://`` URL names), else a local temporary file uploaded to the URL when the
    block completes (nothing uploaded when it raises)."""
    if not is_url(path):
        yield path
        return
    local = local_path_of(path)
    if local is not None:
        yield local
        return
    target = temporary_target(path)
    try:
        yield target
        upload(target, path)
    finally:
        discard_temporary(target)


def temporary_target(url: str) -> str:
    """A new local path, with the name of the object ``url``, to write it to first."""
    _key_of(url)
    directory = tempfile.mkdtemp(dir=_private_root())
    return os.path.join(directory, os.path.basename(url))


def discard_temporary(target: str) -> None:
    """Removes a :func:`temporary_target` and its directory."""
    shutil.rmtree(os.path.dirname(target), ignore_errors=True)


F = TypeVar("F", bound=Callable[..., Any])


def writes_to(parameter: str) -> Callable[[F], F]:
    """Makes the function whose argument ``parameter`` names the file it writes take an
    ``s3://`` URL there too (:func:`output_target`): it writes a local temporary file,
    uploaded when the function returns."""

    def decorate(function: F) -> F:
        signature = inspect.signature(function)

        @functools.wraps(function)
        def wrapper(*args: Any, **kwargs: Any) -> Any:
            bound = signature.bind(*args, **kwargs)
            target = bound.arguments.get(parameter)
            if not is_url(target):
                return function(*args, **kwargs)
            with output_target(target) as local:
                bound.arguments[parameter] = local
                return function(*bound.args, **bound.kwargs)

        return wrapper  # type: ignore[return-value]

    return decorate
