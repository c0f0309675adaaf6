"""The tray report as one PDF (``sonivex report ... --pdf OUT.pdf``), laid out by reportlab
(the ``pdf`` extra): a first page with the tray's summary, then one page per part.

Each part's page holds what its HTML section holds, shrunk to fit one A4
page: the header facts and the verdict, the pictures, the checks, and the
first rows of each defect table (all of them are in the HTML report's CSV
files). reportlab's invariant mode fixes the creation date and the document
id, so the same tray gives the same bytes.
"""

from __future__ import annotations

import io
from collections.abc import Sequence
from pathlib import Path
from typing import Any

from ._tray_parts import PartReport, number

__all__ = ["pdf_bytes"]

_EXTRA_HINT = 'a PDF report needs reportlab: python -m pip install "sonivex[pdf]"'
#: Rows of each defect table on a part's page.
PDF_DEFECTS = 10
#: The defect table's columns on a page (the CSV has them all).
_COLUMNS = (
    "id",
    "pixels",
    "area_mm2",
    "centroid_x_mm",
    "centroid_y_mm",
    "equivalent_diameter_mm",
    "mean_depth",
    "polarity",
)
_OUTCOME_COLOURS = {"pass": "#006600", "fail": "#bb0000", "incomplete": "#aa6600"}


def pdf_bytes(
    reports: Sequence[PartReport], criteria_name: str, title: str, directory: str
) -> bytes:
    """The PDF of the parts' reports judged by the criteria named ``criteria_name``, their
    pictures read from ``directory/pictures``."""
    try:
        from reportlab.lib import colors
        from reportlab.lib.pagesizes import A4
        from reportlab.lib.styles import getSampleStyleSheet
        from reportlab.lib.units import mm
        from reportlab.platypus import (
            Image,
            KeepInFrame,
            PageBreak,
            Paragraph,
            SimpleDocTemplate,
            Spacer,
            Table,
            TableStyle,
        )
    except ModuleNotFoundError as error:
        raise ModuleNotFoundError(_EXTRA_HINT, name=error.name) from error
    from xml.sax.saxutils import escape

    styles = getSampleStyleSheet()
    body, small = styles["BodyText"], styles["BodyText"].clone("small", fontSize=7, leading=8.5)
    margin = 15 * mm
    width, height = A4[0] - 2 * margin, A4[1] - 2 * margin
    grid = TableStyle(
        [
            ("GRID", (0, 0), (-1, -1), 0.4, colors.HexColor("#bbbbbb")),
            ("BACKGROUND", (0, 0), (-1, 0), colors.HexColor("#eeeeee")),
            ("FONTSIZE", (0, 0), (-1, -1), 7),
            ("VALIGN", (0, 0), (-1, -1), "TOP"),
        ]
    )

    def text(value: object, style: Any = small) -> Any:
        return Paragraph(escape(str(value)), style)

    def outcome(value: str) -> Any:
        colour = _OUTCOME_COLOURS.get(value, "#000000")
        return Paragraph(f'<font color="{colour}"><b>{escape(value.upper())}</b></font>', small)

    def table(rows: list[list[Any]], widths: list[float] | None = None) -> Any:
        t = Table(rows, colWidths=widths, repeatRows=1, hAlign="LEFT")
        t.setStyle(grid)
        return t

    story: list[Any] = [
        Paragraph(escape(title), styles["Title"]),
        text(f"Criteria: {criteria_name}; {len(reports)} part(s).", body),
        Spacer(1, 4 * mm),
        table(
            [[text(h) for h in ("#", "part", "file", "verdict", "reasons")]]
            + [
                [
                    text(r.index + 1),
                    text(r.facts["part"]),
                    text(r.facts["file"]),
                    outcome(r.verdict["verdict"]),
                    text("; ".join(r.verdict["reasons"])),
                ]
                for r in reports
            ],
            [10 * mm, 35 * mm, 40 * mm, 22 * mm, width - 107 * mm],
        ),
    ]
    pictures = Path(directory) / "pictures"
    for r in reports:
        part: list[Any] = [
            Paragraph(escape(f"{r.index + 1}. {r.facts['part']}"), styles["Heading2"]),
            table(
                [[text("fact"), text("value")]]
                + [[text(k), text(v)] for k, v in r.facts.items()]
                + [[text("verdict"), outcome(r.verdict["verdict"])]],
                [30 * mm, width - 30 * mm],
            ),
            Spacer(1, 3 * mm),
        ]
        figures = []
        side = (width - 4 * mm * (len(r.pictures) - 1)) / max(1, len(r.pictures))
        side = min(side, 80 * mm)
        for measure, name in r.pictures:
            picture = Image(str(pictures / name), kind="proportional", width=side, height=side)
            figures.append([picture, text(f"{measure}: defects outlined in red, regions in cyan")])
        if figures:
            part.append(Table([[f[0] for f in figures], [f[1] for f in figures]], hAlign="LEFT"))
        checks = [[text(h) for h in ("rule", "region", "value", "limit", "unit", "outcome")]]
        for c in r.verdict["checks"]:
            checks.append(
                [
                    text(c["rule"]),
                    text(c["region"]),
                    text(number(c["value"])),
                    text(number(c["limit"])),
                    text(c["unit"]),
                    outcome(c["outcome"]),
                ]
            )
        part += [Paragraph("Checks", styles["Heading4"]), table(checks)]
        for t in r.tables:
            s = t["summary"]
            share = number(None if s["share"] is None else 100 * s["share"])
            part.append(
                Paragraph(
                    escape(f"{t['measure']} in {t['region']}: {s['count']} defect(s), {share} %"),
                    styles["Heading4"],
                )
            )
            rows = t["rows"][:PDF_DEFECTS]
            if rows:
                part.append(
                    table(
                        [[text(c) for c in _COLUMNS]]
                        + [[text(number(row[c])) for c in _COLUMNS] for row in rows]
                    )
                )
            if s["count"] > len(rows):
                part.append(text(f"The first {len(rows)} of {s['count']}; all in the CSV."))
        story += [PageBreak(), KeepInFrame(width, height - 2 * mm, part, mode="shrink")]
    out = io.BytesIO()
    document = SimpleDocTemplate(
        out,
        pagesize=A4,
        leftMargin=margin,
        rightMargin=margin,
        topMargin=margin,
        bottomMargin=margin,
        title=title,
        author="sonivex",
        creator="sonivex",
        subject=f"criteria: {criteria_name}",
        invariant=1,
    )
    document.build(story)
    return out.getvalue()
