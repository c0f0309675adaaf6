"""Writes the reference pages of the native module and the public-to-native map at build time.

Both are read from the installed modules when the build starts, so neither is
kept by hand: ``reference/generated/_sonivex.rst`` documents every class,
exception, function and submodule that ``_sonivex`` holds (through autodoc, so
the docstrings and signatures are the module's own, underscore members
included), and ``reference/generated/native_map.rst`` lists the native members
each public name uses (see ``native_map.py``).
"""

from __future__ import annotations

import inspect
import types
from pathlib import Path
from typing import Any

import _sonivex

import native_map

_MEMBER_OPTIONS = (
    "   :members:\n   :private-members:\n   :undoc-members:\n"
    "   :special-members: __init__, __getitem__, __len__, __hash__\n"
)


def _title(text: str, underline: str = "=") -> str:
    return f"{text}\n{underline * len(text)}\n\n"


def _members(module: types.ModuleType) -> tuple[list[str], list[str], list[str], list[str]]:
    """Names of the classes, exceptions, functions and submodules of a native module."""
    classes, exceptions, functions, modules = [], [], [], []
    for name in sorted(vars(module)):
        if name.startswith("__"):
            continue
        obj = getattr(module, name)
        if isinstance(obj, types.ModuleType):
            modules.append(name)
        elif isinstance(obj, type) and issubclass(obj, BaseException):
            exceptions.append(name)
        elif isinstance(obj, type):
            classes.append(name)
        elif callable(obj):
            functions.append(name)
    return classes, exceptions, functions, modules


def _directives(prefix: str, module: types.ModuleType) -> str:
    # Functions are listed one by one: autodoc's module members leave out
    # nanobind's functions, which are not Python routines.
    classes, exceptions, functions, _ = _members(module)
    text = "".join(f".. autoclass:: {prefix}.{name}\n{_MEMBER_OPTIONS}\n" for name in classes)
    text += "".join(f".. autoexception:: {prefix}.{name}\n\n" for name in exceptions)
    text += "".join(f".. autofunction:: {prefix}.{name}\n\n" for name in functions)
    return text


def native_page() -> str:
    text = _title("The native module ``_sonivex``")
    text += (
        ".. automodule:: _sonivex\n   :no-members:\n\n"
        "Everything below is generated from the compiled module: its docstrings, "
        "signatures and members as they are, the underscore members (the building "
        "blocks of :mod:`sonivex`) included. :doc:`native_map` shows which of them "
        "each public name uses.\n\n"
    )
    text += _title("Classes, exceptions and functions", "-")
    text += _directives("_sonivex", _sonivex)
    for name in _members(_sonivex)[3]:
        text += _title(f"``_sonivex.{name}``", "-")
        text += f".. automodule:: _sonivex.{name}\n   :no-members:\n\n"
        text += _directives(f"_sonivex.{name}", getattr(_sonivex, name))
    return text


def map_page() -> str:
    text = _title("Public names and the native members they use")
    text += inspect.cleandoc(native_map.__doc__ or "").split("\n\n", 1)[1] + "\n\n"
    text += (
        "Public names that use no native member themselves (pure Python, such as "
        ":class:`sonivex.Loader`, or running it in child processes, such as "
        ":func:`sonivex.check_file`) are not listed.\n\n"
    )
    text += (
        ".. list-table::\n   :header-rows: 1\n   :widths: 35 65\n   :class: native-map\n\n"
        "   * - ``sonivex``\n     - ``_sonivex``\n"
    )
    for shown, documented, natives in native_map.public_to_native():
        uses = ", ".join(f":py:obj:`{n} <_sonivex.{n}>`" for n in natives)
        text += f"   * - :py:obj:`{shown} <{documented}>`\n     - {uses}\n"
    return text


def _write(path: Path, text: str) -> None:
    # Unchanged pages keep their time stamp, so Sphinx does not read them again.
    if not path.exists() or path.read_text() != text:
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_text(text)


def write_pages(app: Any) -> None:
    out = Path(app.srcdir) / "reference" / "generated"
    _write(out / "_sonivex.rst", native_page())
    _write(out / "native_map.rst", map_page())


def _class_signature(
    app: Any,
    what: str,
    name: str,
    obj: object,
    options: Any,
    signature: str | None,
    annotation: str | None,
) -> tuple[str, str | None] | None:
    # Native classes have no signature of their own: their __init__ is documented
    # with its overloads right below.
    if (
        what in ("class", "exception")
        and name.startswith("_sonivex.")
        and signature == "(*args, **kwargs)"
    ):
        return "", annotation
    return None


def remove_stale_gallery_pages(app: Any, config: Any) -> None:
    """Drops the generated pages of gallery examples that were renamed or removed (the
    gallery only ever adds pages, and Sphinx would warn about the orphans)."""
    for examples, gallery in zip(
        config.sphinx_gallery_conf["examples_dirs"],
        config.sphinx_gallery_conf["gallery_dirs"],
        strict=True,
    ):
        for page in Path(gallery).glob("plot_*.rst"):
            if not (Path(examples) / f"{page.stem}.py").exists():
                for stale in Path(gallery).glob(f"{page.stem}.*"):
                    stale.unlink()
                for stale in (Path(gallery) / "images").glob(f"sphx_glr_{page.stem}_*"):
                    stale.unlink()
                for stale in (Path(gallery) / "images" / "thumb").glob(f"sphx_glr_{page.stem}_*"):
                    stale.unlink()


def _literal_bars(
    app: Any, what: str, name: str, obj: object, options: Any, lines: list[str]
) -> None:
    # The native docstrings are plain text: a magnitude written |x| would be a
    # reStructuredText substitution. Bars outside ``literals`` are escaped.
    if not name.startswith("_sonivex"):
        return
    for k, line in enumerate(lines):
        parts = line.split("``")
        lines[k] = "``".join(p if i % 2 else p.replace("|", "\\|") for i, p in enumerate(parts))


def setup(app: Any) -> dict[str, Any]:
    app.connect("autodoc-process-docstring", _literal_bars)
    app.connect("config-inited", remove_stale_gallery_pages)
    app.connect("builder-inited", write_pages)
    app.connect("autodoc-process-signature", _class_signature)
    return {"version": "1", "parallel_read_safe": True, "parallel_write_safe": True}
