"""``sonivex info``: what a .h5sam or .h5samd file holds, as a table or JSON."""

from __future__ import annotations

import json
import math
import os
from typing import Any, cast

import click
from rich.console import Console
from rich.table import Table
from rich.text import Text

from .._file_names import file_format
from .._files import describe_storage
from .._object_store import local_view
from .. import io
from .app import describe, print_error
from .text import byte_size, number, shown

__all__ = ["dataset_info", "info", "scan_info", "strict_json"]

# The matrices (samples of a scan; X, Z and V of a dataset) and the bytes of
# one of their elements in memory.
_MATRICES = {"data": 1, "X": 4, "Z": 4, "V": 4}


def _storage(path: str) -> list[dict[str, Any]]:
    """How the matrices of the file are stored, and their size in memory."""
    out = []
    for entry in describe_storage(local_view(path)):
        d = cast(dict[str, Any], entry)
        name = str(d["name"])
        if name not in _MATRICES:
            continue
        shape = [int(n) for n in d["shape"]]
        out.append(
            {
                "name": name,
                "shape": shape,
                "type": d["type"],
                "chunks": None if d["chunks"] is None else [int(n) for n in d["chunks"]],
                "compression": [str(f) for f in d["filters"]],
                "stored_bytes": int(d["stored_bytes"]),
                "memory_bytes": math.prod(shape) * _MATRICES[name],
            }
        )
    return out


def scan_info(path: str) -> dict[str, Any]:
    """Everything ``info`` reports on a .h5sam file or a Zarr store of a scan; reads no
    samples."""
    if os.path.isdir(path):
        from ..zarr_store import scan_summary, store_bytes

        store = scan_summary(path)
        h, labels, starts, storage = (store[k] for k in ("header", "labels", "starts", "storage"))
        on_disk = store_bytes(path)
    else:
        scan = io.open_scan(path, lazy=True)
        h, labels, starts = scan.header, scan.labels, scan.starts is not None
        storage, on_disk = _storage(path), os.path.getsize(local_view(path))
    n = h.nlines * h.cols
    in_memory = n * h.scanlen + n + (4 * n if starts else 0)  # samples, labels, starts
    end_ns = h.tzero_ns + h.scanlen * h.sample_spacing_ns if h.sample_rate_mhz > 0 else None
    return {
        "path": path,
        "kind": "scan",
        "grid": {"nlines": h.nlines, "cols": h.cols, "ascans": n},
        "samples_per_ascan": h.scanlen,
        "sample_rate_mhz": h.sample_rate_mhz,
        "sample_spacing_ns": h.sample_spacing_ns if h.sample_rate_mhz > 0 else None,
        "tzero_ns": h.tzero_ns,
        "time_window_ns": [h.tzero_ns, end_ns],
        "resolution_um": h.resolution_um,
        "area_mm": [h.nlines * h.resolution_um / 1000, h.cols * h.resolution_um / 1000],
        "downsample_factor": h.downsample_factor,
        "mode": h.mode,
        "transducer_in": h.transducer_in,
        "transducer_through": h.transducer_through,
        "cellid": h.cellid,
        "interpolated": h.interpolated,
        "quality": h.quality,
        "extra": h.extra,
        "starts": starts,
        "labels": labels.class_counts(),
        "storage": storage,
        "size": {"on_disk_bytes": on_disk, "in_memory_bytes": in_memory},
    }


def dataset_info(path: str) -> dict[str, Any]:
    """Everything ``info`` reports on a .h5samd file; reads no rows of its matrices."""
    storage = _storage(path)
    total = sum(d["memory_bytes"] for d in storage)
    ds = io.open_dataset(path, lazy=True)
    labels = ds.labels
    result: dict[str, Any] = {
        "path": path,
        "kind": "dataset",
        "ascans": len(ds),
        "samples_per_ascan": ds.maxlen,
        "cubes": [
            {"nlines": a, "cols": b, "samples_per_ascan": length, "resolution_um": res}
            for (a, b), length, res in zip(
                ds.cube_shapes, ds.scan_lengths, ds.cube_resolutions_um, strict=True
            )
        ],
        "unsupervised": ds.unsupervised,
        "labels": labels.class_counts() if labels is not None else None,
        "features": {
            "Z": None if ds.Z is None else list(ds.Z.shape),
            "V": None if ds.V is None else list(ds.V.shape),
        },
        "storage": storage,
        "size": {
            "on_disk_bytes": os.path.getsize(local_view(path)),
            "in_memory_bytes": total + len(ds),
        },  # matrices and labels
    }
    ds.close()
    return result


def _pointer_token(key: object) -> str:
    """One reference token of a JSON Pointer (RFC 6901): ``~`` and ``/`` escaped."""
    return str(key).replace("~", "~0").replace("/", "~1")


def strict_json(value: Any) -> tuple[Any, dict[str, str]]:
    """``value`` with every NaN or infinite float replaced by None, and what was replaced.

    JSON has no NaN or Infinity, yet headers may hold them (an unknown
    resolution stored as NaN, an infinite gain in ``extra``). The second
    result maps the JSON Pointer (RFC 6901) of each replaced number to
    ``"NaN"``, ``"Infinity"`` or ``"-Infinity"``, so nothing is lost and the
    output stays valid for strict parsers.

    Parameters
    ----------
    value : Any
        Nested dicts, lists and tuples of JSON-ready values.

    Returns
    -------
    tuple of (Any, dict of str to str)
        The cleaned value (tuples become lists) and the replaced numbers by pointer.
    """
    notes: dict[str, str] = {}

    def clean(v: Any, pointer: str) -> Any:
        if isinstance(v, float) and not math.isfinite(v):
            notes[pointer] = "NaN" if math.isnan(v) else "Infinity" if v > 0 else "-Infinity"
            return None
        if isinstance(v, dict):
            return {k: clean(x, f"{pointer}/{_pointer_token(k)}") for k, x in v.items()}
        if isinstance(v, (list, tuple)):
            return [clean(x, f"{pointer}/{i}") for i, x in enumerate(v)]
        return v

    return clean(value, ""), notes


def _json_object(result: dict[str, Any]) -> dict[str, Any]:
    """The JSON form of one file's report: non-finite numbers as null, listed under
    ``non_finite`` (present only when there were any)."""
    cleaned, notes = strict_json(result)
    if notes:
        cleaned["non_finite"] = notes
    return cast(dict[str, Any], cleaned)


def _label_text(counts: dict[str, int] | None) -> str:
    if counts is None:
        return "none (unsupervised)"
    return ", ".join(f"{name} {number(c)}" for name, c in counts.items()) or "none"


def _storage_rows(storage: list[dict[str, Any]]) -> list[tuple[str, str]]:
    rows = []
    for d in storage:
        shape = " x ".join(map(str, d["shape"]))
        chunks = "chunks of " + " x ".join(map(str, d["chunks"])) if d["chunks"] else "contiguous"
        filters = ", ".join(d["compression"]) or "uncompressed"
        rows.append((f"{d['name']} storage", f"{shape} {d['type']}, {chunks}, {filters}"))
    return rows


def _size_row(size: dict[str, int]) -> tuple[str, str]:
    disk, memory = size["on_disk_bytes"], size["in_memory_bytes"]
    ratio = f" ({disk / memory:.0%} of memory)" if memory else ""
    return "size", f"{byte_size(disk)} on disk, {byte_size(memory)} in memory{ratio}"


def _scan_rows(s: dict[str, Any]) -> list[tuple[str, str]]:
    g = s["grid"]
    rate = (
        f"{s['sample_rate_mhz']:g} MHz ({s['sample_spacing_ns']:g} ns per sample)"
        if s["sample_spacing_ns"] is not None
        else f"{s['sample_rate_mhz']:g} MHz"
    )
    start, end = s["time_window_ns"]
    window = f"{start:g} .. {end:g} ns" if end is not None else f"from {start:g} ns"
    lines, cols = s["area_mm"]
    rows = [
        ("kind", "Zarr store of a scan" if os.path.isdir(s["path"]) else ".h5sam scan"),
        ("grid", f"{g['nlines']} lines x {g['cols']} columns = {number(g['ascans'])} A-scans"),
        ("samples per A-scan", f"{s['samples_per_ascan']} (int8)"),
        ("sample rate", rate),
        ("time window", f"{window} (tzero {s['tzero_ns']} ns)"),
        ("resolution", f"{s['resolution_um']:g} um per pixel; area {lines:.3g} x {cols:.3g} mm"),
        ("downsample factor", str(s["downsample_factor"])),
        ("mode", s["mode"] or "-"),
        (
            "transducers",
            f"in {s['transducer_in'] or '-'}, through {s['transducer_through'] or '-'}",
        ),
        ("cell", s["cellid"] or "-"),
        ("quality", "high" if s["quality"] else "low"),
        ("interpolated", "yes" if s["interpolated"] else "no"),
        ("start indices", "yes" if s["starts"] else "no"),
    ]
    rows += [(f"extra: {k}", str(v)) for k, v in s["extra"].items()]
    rows.append(("labels", _label_text(s["labels"])))
    return rows + _storage_rows(s["storage"]) + [_size_row(s["size"])]


def _dataset_rows(d: dict[str, Any]) -> list[tuple[str, str]]:
    cubes = d["cubes"]
    shown = "; ".join(
        f"{c['nlines']} x {c['cols']} x {c['samples_per_ascan']} at {c['resolution_um']:g} um"
        for c in cubes[:6]
    )
    if len(cubes) > 6:
        shown += f"; ... ({len(cubes) - 6} more)"
    z, v = d["features"]["Z"], d["features"]["V"]
    rows = [
        ("kind", ".h5samd dataset"),
        ("A-scans", f"{number(d['ascans'])} x {d['samples_per_ascan']} samples (float32, padded)"),
        ("cubes", f"{len(cubes)}: {shown} (lines x columns x samples)"),
        ("labels", _label_text(d["labels"])),
        (
            "features",
            f"Z {'none' if z is None else ' x '.join(map(str, z))}, "
            f"V {'none' if v is None else ' x '.join(map(str, v))}",
        ),
    ]
    return rows + _storage_rows(d["storage"]) + [_size_row(d["size"])]


#: Characters of a value (or name) the table shows; a longer one is cut there
#: and its length given, so that a string of megabytes from a file (a header
#: entry) neither floods the terminal nor costs the table layout minutes.
#: ``--json`` prints every string whole.
SHOWN_CHARACTERS = 200


def _cut(text: str) -> str:
    if len(text) <= SHOWN_CHARACTERS:
        return text
    return f"{text[:SHOWN_CHARACTERS]}... ({number(len(text))} characters)"


def _table(path: str, rows: list[tuple[str, str]]) -> Table:
    # Text, not str: Rich would read "[bold]" in a name from the file as markup.
    table = Table(
        title=Text(shown(path)), title_justify="left", show_header=False, box=None, padding=(0, 2)
    )
    table.add_column(style="bold")
    table.add_column(overflow="fold")
    for key, value in rows:
        table.add_row(Text(shown(_cut(key))), Text(shown(_cut(value))))
    return table


@click.command(
    epilog="""\b
Examples:
  sonivex info part.h5sam
  sonivex info scans/*.h5sam pooled.h5samd
  sonivex info part.h5sam --json | python -m json.tool"""
)
@click.argument("files", nargs=-1, required=True, type=click.Path())
@click.option(
    "--json",
    "as_json",
    is_flag=True,
    help="Print a JSON array with one object per file instead of tables. It is "
    "strict JSON: a NaN or infinite number becomes null, and the object's "
    '"non_finite" maps the JSON Pointer of each such null to "NaN", '
    '"Infinity" or "-Infinity". Strings are the file\'s own, control '
    "characters in JSON's \\u escapes.",
)
def info(files: tuple[str, ...], as_json: bool) -> None:
    """What .h5sam and .h5samd FILES (and .zarr stores of a scan) hold.

    For a scan: the header with units (grid, samples per A-scan, sample rate,
    time window, resolution and area, settings), label counts by class name,
    how the samples are stored (chunking, compression) and the size on disk
    next to the size in memory. For a dataset: A-scans, cubes, labels,
    feature matrices and the same storage and sizes. No samples are read, so
    a file of any size answers at once.

    In the tables, control and other non-printable characters of names and
    header strings are shown as Python escapes (\\x1b, \\u202e).
    """
    for path in files:  # a Zarr store is the only directory info reads
        if os.path.isdir(path) and not path.rstrip("/").lower().endswith(".zarr"):
            raise click.BadParameter(f"File {path!r} is a directory.", param_hint="'FILES...'")
    results: list[dict[str, Any]] = []
    failed = []
    console = Console()
    for path in files:
        try:
            kind = file_format(path)
            if kind == "dataset":
                result = dataset_info(path)
            elif kind == "scan" or path.lower().rstrip("/").endswith(".zarr"):
                result = scan_info(path)
            else:
                raise ValueError(
                    f"{path!r} is neither a .h5sam scan nor a .h5samd dataset file "
                    "(nor a .zarr store of a scan)"
                )
        except (OSError, ValueError, RuntimeError, OverflowError, MemoryError) as e:
            failed.append(f"{path}: {describe(e)}" if path not in describe(e) else describe(e))
            continue
        results.append(_json_object(result) if as_json else result)
        if not as_json:
            rows = _scan_rows(result) if result["kind"] == "scan" else _dataset_rows(result)
            console.print(_table(path, rows))
            console.print()
    if as_json:
        click.echo(json.dumps(results, indent=2, allow_nan=False))
    if failed:
        ctx = click.get_current_context()
        for line in failed:
            print_error(ctx.command_path, line)
        ctx.exit(1)
