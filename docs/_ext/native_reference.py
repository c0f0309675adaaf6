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

_MEMBER_OPTIONS = ("   :members:\n   :private-members:\n   :undoc-members:\n"
                   "   :special-members: __init__, __getitem__, __len__\n")


def _title(text: str, underline: str = "=") -> str:
    return f"{text}\n{underline * len(text)}\n\n"


def native_page() -> str:
    classes, exceptions, functions, modules = [], [], [], []
    for name in sorted(vars(_sonivex)):
        if name.startswith("__"):
            continue
        obj = getattr(_sonivex, name)
        if isinstance(obj, types.ModuleType):
            modules.append(name)
        elif isinstance(obj, type) and issubclass(obj, BaseException):
            exceptions.append(name)
        elif isinstance(obj, type):
            classes.append(name)
        elif callable(obj):
            functions.append(name)
    text = _title("The native module ``_sonivex``")
    text += (".. automodule:: _sonivex\n   :no-members:\n\n"
             "Everything below is generated from the compiled module: its docstrings, "
             "signatures and members as they are, the underscore members (the building "
             "blocks of :mod:`sonivex`) included. :doc:`native_map` shows which of them "
             "each public name uses.\n\n")
    text += _title("Classes", "-")
    for name in classes:
        text += f".. autoclass:: _sonivex.{name}\n{_MEMBER_OPTIONS}\n"
    text += _title("Exceptions", "-")
    for name in exceptions:
        text += f".. autoexception:: _sonivex.{name}\n\n"
    text += _title("Functions", "-")
    for name in functions:
        text += f".. autofunction:: _sonivex.{name}\n\n"
    for name in modules:
        text += _title(f"``_sonivex.{name}``", "-")
        text += f".. automodule:: _sonivex.{name}\n{_MEMBER_OPTIONS}\n"
    return text


def map_page() -> str:
    text = _title("Public names and the native members they use")
    text += inspect.cleandoc(native_map.__doc__ or "").split("\n\n", 1)[1] + "\n\n"
    text += ("Public names that use no native member themselves (pure Python, such as "
             ":class:`sonivex.Loader`, or running it in child processes, such as "
             ":func:`sonivex.check_file`) are not listed.\n\n")
    text += (".. list-table::\n   :header-rows: 1\n   :widths: 35 65\n   :class: native-map\n\n"
             "   * - ``sonivex``\n     - ``_sonivex``\n")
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


def _class_signature(app: Any, what: str, name: str, obj: object, options: Any,
                     signature: str | None, annotation: str | None,
                     ) -> tuple[str, str | None] | None:
    # Native classes have no signature of their own: their __init__ is documented
    # with its overloads right below.
    if what in ("class", "exception") and name.startswith("_sonivex.") and \
            signature == "(*args, **kwargs)":
        return "", annotation
    return None


def setup(app: Any) -> dict[str, Any]:
    app.connect("builder-inited", write_pages)
    app.connect("autodoc-process-signature", _class_signature)
    return {"version": "1", "parallel_read_safe": True, "parallel_write_safe": True}
