"""A tray of parts in one report: :func:`write_report` (``sonivex report --html``/``--pdf``).

Every part gets a section: its header facts (part id, transducer, date), a
picture of each measure's C-scan with its defects outlined (and the regions
of the criteria), the defect tables and the verdict against the criteria;
above them a summary table of the tray. The pictures are PNG files beside
``index.html`` (``pictures/``), each defect table also as CSV
(``tables/``), so the directory can be handed on as it is; the same as one PDF
file, a page per part (``pdf``, the ``pdf`` extra).

The same inputs give the same bytes: parts in the order given, no times or
paths of this machine in the output, PNGs written by zlib at a fixed level,
numbers formatted at a fixed precision.

Parts are processed in parallel by worker processes started once, before the
first part is read (forked from this process where that is safe), each holding one part
at a time (a lazy scan read block by block: memory near one block and its
images per worker, whatever the number of parts); the report is written into
a temporary directory beside the target and renamed onto it at the end, so
Ctrl-C (or an error) leaves the target as it was and no partial output.
"""

from __future__ import annotations

import html
import multiprocessing
import os
import shutil
import signal
import sys
import threading
from collections.abc import Callable, Iterator, Sequence
from pathlib import Path
from typing import Any

import numpy as np
import numpy.typing as npt

from ._files import StrPath, write_replacing
from ._palette import class_rgb
from .cli.png import border, colorize, upscale, write_png
from .criteria import ALL, Criteria, judge, measure_images
from ._tray_parts import PartReport, number
from .defects import FIELDS

__all__ = ["PartReport", "parts_of", "write_html_report", "write_report"]

#: Pictures are scaled up by whole pixels to at least this many pixels along their longer side.
PICTURE_SIZE = 384
#: zlib's level for the pictures: a third of the time of the default level for files some
#: 5 % larger (a C-scan's picture deflates well either way).
PNG_LEVEL = 3
#: Rows of a defect table shown in the page (all of them are in its CSV).
SHOWN_DEFECTS = 50
_DEFECT_RGB = (255, 0, 0)
_REGION_RGB = class_rgb(3)  # cyan


def parts_of(inputs: Sequence[StrPath]) -> list[str]:
    """The ``.h5sam`` files of the inputs: files as given, directories by their sorted
    ``*.h5sam`` files; ValueError when there are none."""
    parts: list[str] = []
    for item in inputs:
        path = Path(item)
        if path.is_dir():
            parts.extend(str(p) for p in sorted(path.glob("*.h5sam")) if p.is_file())
        else:
            parts.append(str(path))
    if not parts:
        raise ValueError("no .h5sam file among the inputs")
    return parts


def _stem(index: int, path: str) -> str:
    safe = "".join(c if c.isalnum() or c in "-_." else "_" for c in Path(path).stem)
    return f"{index + 1:03d}-{safe}"


def _picture(
    values: npt.NDArray[Any],
    measured: npt.NDArray[np.bool_],
    labels: npt.NDArray[np.int32],
    region: npt.NDArray[np.bool_] | None,
    signed: bool,
) -> npt.NDArray[np.uint8]:
    v = np.asarray(values, np.float64)
    if signed:
        finite = v[measured & np.isfinite(v)]
        m = float(np.abs(finite).max()) if finite.size else 0.0
        rgb = colorize(v, "diverging", (-m, m), measured)
    else:
        rgb = colorize(v, "gray", None, measured)
    factor = max(1, PICTURE_SIZE // max(v.shape))
    if factor > 1:
        rgb = upscale(rgb, factor)
    found = (labels > 0).astype(np.int8)
    big_labels = upscale(found, factor) if factor > 1 else found
    rgb[border(big_labels, max(1, factor // 4)) & (big_labels > 0)] = _DEFECT_RGB
    if region is not None and not region.all():
        inside = region.astype(np.int8)
        big_region = upscale(inside, factor) if factor > 1 else inside
        rgb[border(big_region) & (big_region > 0)] = _REGION_RGB
    return rgb


def _process(task: tuple[int, str, Criteria, str]) -> PartReport:
    """One part: its C-scans in one pass, its verdict, its pictures and tables written into
    ``directory``."""
    from . import io

    index, path, criteria, directory = task
    scan = io.open_scan(path, lazy=True)
    try:
        images = measure_images(scan, criteria)
        verdict = judge(scan, criteria, images=images)
        header = scan.header
        facts = {
            "part": header.cellid or Path(path).stem,
            "file": Path(path).name,
            "transducer": header.transducer_in,
            "date": str(header.extra.get("date", "")),
            "grid": f"{scan.nlines} x {scan.cols} A-scans of {scan.scanlen} samples",
            "resolution": f"{scan.resolution_um:g} um per A-scan",
        }
        stem = _stem(index, path)
        tables = []
        for (measure, region_name), table in verdict.defects.items():
            name = f"{stem}-{measure}-{region_name}.csv"
            (Path(directory) / "tables" / name).write_text(table.to_csv(), encoding="utf-8")
            tables.append(
                {
                    "measure": measure,
                    "region": region_name,
                    "summary": table.summary(),
                    "rows": table.rows()[:SHOWN_DEFECTS],
                    "csv": name,
                }
            )
        pictures = []
        for measure, image in images.items():
            tables_of = [t for (m, _), t in verdict.defects.items() if m == measure]
            labels = np.zeros(image.values.shape, np.int32)
            for t in tables_of:
                labels |= (t.labels > 0).astype(np.int32)
            regions = [r for (m, r) in verdict.defects if m == measure and r != ALL]
            region = None
            if regions:
                region = np.zeros(image.values.shape, bool)
                for r in regions:
                    region |= criteria.regions[r].mask(image.values.shape, scan.resolution_um)
            kind = criteria.measures[measure].kind
            rgb = _picture(image.values, image.measured, labels, region, kind in _SIGNED)
            name = f"{stem}-{measure}.png"
            write_png(str(Path(directory) / "pictures" / name), rgb, PNG_LEVEL)
            pictures.append((measure, name))
        return PartReport(index, path, facts, verdict.to_dict(), tables, pictures)
    finally:
        scan.close()


_SIGNED = frozenset({"peak", "max", "min", "polarity"})


def _quiet_worker(threads: int) -> None:
    # Ctrl-C is the parent's to handle: it stops the workers itself.
    signal.signal(signal.SIGINT, signal.SIG_IGN)
    from ._runtime import set_num_threads

    set_num_threads(threads)


def _start_method() -> str:
    """``fork`` where it is safe and cheapest: on Linux, from a process running no other
    Python thread (one holding a lock at the fork, around an HDF5 call say, would leave
    it held in the children; the native thread pools, this package's and NumPy's BLAS,
    start anew in a child). The pool is made before the first part is read, so the
    workers start in milliseconds with the package imported and nothing of a part
    inherited. Else ``forkserver``, its server importing this module once for all the
    workers."""
    if (
        sys.platform == "linux"
        and "fork" in multiprocessing.get_all_start_methods()
        and threading.active_count() == 1
    ):
        return "fork"
    return "forkserver"


def _reports(tasks: list[tuple[int, str, Criteria, str]], workers: int) -> Iterator[PartReport]:
    if workers <= 1:
        yield from map(_process, tasks)
        return
    threads = max(1, (os.cpu_count() or 1) // workers)
    context = multiprocessing.get_context(_start_method())
    if context.get_start_method() == "forkserver":
        context.set_forkserver_preload([__name__])
    pool = context.Pool(workers, initializer=_quiet_worker, initargs=(threads,))
    try:
        yield from pool.imap(_process, tasks)
        pool.close()
    except BaseException:
        pool.terminate()
        raise
    finally:
        pool.join()


def write_html_report(
    inputs: Sequence[StrPath],
    target: StrPath,
    criteria: Criteria,
    *,
    workers: int | None = None,
    title: str = "SAM inspection report",
    progress: Callable[[int, int], object] | None = None,
) -> list[PartReport]:
    """Writes the report of the parts of ``inputs`` into the directory ``target``: as
    :func:`write_report` with ``html=target``."""
    return write_report(
        inputs, criteria, html=target, workers=workers, title=title, progress=progress
    )


def write_report(
    inputs: Sequence[StrPath],
    criteria: Criteria,
    *,
    html: StrPath | None = None,
    pdf: StrPath | None = None,
    workers: int | None = None,
    title: str = "SAM inspection report",
    progress: Callable[[int, int], object] | None = None,
) -> list[PartReport]:
    """Writes the report of the parts of ``inputs``: an HTML directory, a PDF, or both.

    Parameters
    ----------
    inputs : sequence of path
        ``.h5sam`` files and directories of them (their ``*.h5sam``, sorted).
    criteria : Criteria
        How defects are found and judged (:func:`sonivex.criteria.load_criteria`).
    html : path, optional
        The directory to write (``index.html``, ``pictures/``, ``tables/``);
        replaced as a whole at the end if it exists.
    pdf : path, optional
        The PDF file to write (the ``pdf`` extra): the tray's summary on the
        first page, then a page per part; replaced at the end if it exists.
    workers : int, optional
        Worker processes (default: up to 4, no more than the parts); 1 works
        in this process.
    progress : callable, optional
        ``progress(done, total)`` in parts, after each.

    Returns
    -------
    list of PartReport
        Per part, in order.

    Raises
    ------
    ValueError
        Neither ``html`` nor ``pdf`` given, or no ``.h5sam`` file among the inputs.
    ModuleNotFoundError
        For ``pdf`` without reportlab (before any part is read).
    """
    if html is None and pdf is None:
        raise ValueError("nothing to write: give html, pdf or both")
    parts = parts_of(inputs)
    final = None if html is None else os.path.abspath(os.fspath(html))
    if final is not None and os.path.exists(final) and not os.path.isdir(final):
        raise NotADirectoryError(f"{final!r} exists and is not a directory")
    pdf_path = None if pdf is None else os.path.abspath(os.fspath(pdf))
    if pdf_path is not None:
        if os.path.isdir(pdf_path):
            raise IsADirectoryError(f"{pdf_path!r} is a directory; --pdf names a file")
        from ._tray_pdf import pdf_bytes

    n_workers = min(len(parts), 4) if workers is None else max(1, int(workers))
    # The pictures and tables are made beside the HTML directory, else beside the PDF.
    temporary = _temporary_directory(final if final is not None else str(pdf_path))
    try:
        (Path(temporary) / "pictures").mkdir()
        (Path(temporary) / "tables").mkdir()
        tasks = [(k, p, criteria, temporary) for k, p in enumerate(parts)]
        reports = []
        if progress is not None:
            progress(0, len(parts))
        for report in _reports(tasks, n_workers):
            reports.append(report)
            if progress is not None:
                progress(len(reports), len(parts))
        document = None if pdf_path is None else pdf_bytes(reports, criteria.name, title, temporary)
        if final is not None:
            page = _page(reports, criteria, title)
            (Path(temporary) / "index.html").write_text(page, encoding="utf-8")
            _replace_directory(temporary, final, os.path.dirname(final))
        else:
            shutil.rmtree(temporary, ignore_errors=True)
        if pdf_path is not None and document is not None:
            with write_replacing(pdf_path) as f:
                f.write(document)
    except BaseException:
        shutil.rmtree(temporary, ignore_errors=True)
        raise
    return reports


def _temporary_directory(final: str) -> str:
    import secrets

    while True:
        name = f"{final}.tmp-{secrets.token_hex(4)}"
        try:
            os.mkdir(name)
            return name
        except FileExistsError:
            continue


def _replace_directory(temporary: str, final: str, parent: str) -> None:
    """``temporary`` renamed onto ``final``; an old ``final`` moved aside first, removed
    after."""
    if not os.path.exists(final):
        os.rename(temporary, final)
        return
    aside = _temporary_directory(final)
    os.rmdir(aside)
    os.rename(final, aside)
    try:
        os.rename(temporary, final)
    except BaseException:
        os.rename(aside, final)
        raise
    shutil.rmtree(aside, ignore_errors=True)


# ------------------------------------------------------------------ the page

_STYLE = """
body { font-family: sans-serif; margin: 2em; color: #222; }
table { border-collapse: collapse; margin: 0.5em 0 1em; }
th, td { border: 1px solid #bbb; padding: 0.2em 0.5em; text-align: right; }
th { background: #eee; } td.text { text-align: left; }
.pass { color: #060; font-weight: bold; } .fail { color: #b00; font-weight: bold; }
.incomplete { color: #a60; font-weight: bold; }
figure { display: inline-block; margin: 0 1em 1em 0; }
section { border-top: 2px solid #888; margin-top: 2em; }
"""


def _e(value: object) -> str:
    return html.escape(str(value), quote=True)


def _verdict_cell(outcome: str) -> str:
    return f'<td class="text {_e(outcome)}">{_e(outcome.upper())}</td>'


def _page(reports: list[PartReport], criteria: Criteria, title: str) -> str:
    out = [
        "<!DOCTYPE html>",
        '<html lang="en"><head><meta charset="utf-8">',
        f"<title>{_e(title)}</title>",
        f"<style>{_STYLE}</style></head><body>",
        f"<h1>{_e(title)}</h1>",
        f"<p>Criteria: {_e(criteria.name)}; {len(reports)} part(s).</p>",
        "<h2>Tray</h2>",
        "<table><tr><th>#</th><th>part</th><th>file</th><th>verdict</th><th>reasons</th></tr>",
    ]
    for r in reports:
        out.append(
            f'<tr><td>{r.index + 1}</td><td class="text"><a href="#part-{r.index + 1}">'
            f'{_e(r.facts["part"])}</a></td><td class="text">{_e(r.facts["file"])}</td>'
            f"{_verdict_cell(r.verdict['verdict'])}"
            f'<td class="text">{_e("; ".join(r.verdict["reasons"]))}</td></tr>'
        )
    out.append("</table>")
    for r in reports:
        out.extend(_section(r))
    out.append("</body></html>")
    return "\n".join(out) + "\n"


def _section(r: PartReport) -> list[str]:
    out = [
        f'<section id="part-{r.index + 1}">',
        f"<h2>{r.index + 1}. {_e(r.facts['part'])}</h2>",
        "<table>",
    ]
    for key, value in r.facts.items():
        out.append(f'<tr><th>{_e(key)}</th><td class="text">{_e(value)}</td></tr>')
    out.append(f"<tr><th>verdict</th>{_verdict_cell(r.verdict['verdict'])}</tr></table>")
    for measure, name in r.pictures:
        out.append(
            f'<figure><img src="pictures/{_e(name)}" alt="{_e(measure)} C-scan of '
            f'{_e(r.facts["part"])}"><figcaption>{_e(measure)}: defects outlined in red, '
            "regions in cyan</figcaption></figure>"
        )
    out.append("<h3>Checks</h3><table><tr>")
    out.extend(f"<th>{h}</th>" for h in ("rule", "region", "value", "limit", "unit", "outcome"))
    out.append("</tr>")
    for check in r.verdict["checks"]:
        out.append(
            f'<tr><td class="text">{_e(check["rule"])}</td><td class="text">'
            f"{_e(check['region'])}</td><td>{number(check['value'])}</td>"
            f'<td>{number(check["limit"])}</td><td class="text">{_e(check["unit"])}</td>'
            f"{_verdict_cell(check['outcome'])}</tr>"
        )
    out.append("</table>")
    for t in r.tables:
        s = t["summary"]
        out.append(
            f"<h3>{_e(t['measure'])} in {_e(t['region'])}: {s['count']} defect(s), "
            f"{number(None if s['share'] is None else 100 * s['share'])} % "
            f'(<a href="tables/{_e(t["csv"])}">CSV</a>)</h3>'
        )
        if not t["rows"]:
            continue
        out.append("<table><tr>" + "".join(f"<th>{_e(f)}</th>" for f in FIELDS) + "</tr>")
        for row in t["rows"]:
            out.append("<tr>" + "".join(f"<td>{number(row[f])}</td>" for f in FIELDS) + "</tr>")
        out.append("</table>")
        if s["count"] > len(t["rows"]):
            out.append(f"<p>The first {len(t['rows'])} of {s['count']}; all in the CSV.</p>")
    out.append("</section>")
    return out
