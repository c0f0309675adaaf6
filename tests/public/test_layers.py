"""The import contract of the package, read from its source (so it holds for every way in):

- only the modules of ``NATIVE_USERS`` import ``_sonivex``;
- the core's private helpers (``sonivex/_*.py``) import no public module of the package: the
  public modules are the layer above them (they define or re-export what users call);
- the command line and the viewer import no private name of a public module (``from
  ..gates import _measured``): what they share with the core lives in a private helper.
"""

import ast
import textwrap
from pathlib import Path

import pytest

import sonivex

PACKAGE = Path(sonivex.__file__).parent

# The modules that may call the native module; everything else goes through them.
NATIVE_USERS = {
    "sonivex._dask_writing",
    "sonivex._datafiles",
    "sonivex._files",
    "sonivex._gate_plan",
    "sonivex._header",
    "sonivex._labels",
    "sonivex._object_store",
    "sonivex._open_files",
    "sonivex._pipeline",
    "sonivex._runtime",
    "sonivex._scan_writer",
    "sonivex._screening",
    "sonivex._screening_child",
    "sonivex.analysis",
    "sonivex.dataset",
    "sonivex.defects",
    "sonivex.io",
    "sonivex.lazy",
    "sonivex.preprocessing",
    "sonivex.scan",
    "sonivex.zarr_store",
}
# A process entry point: the screening child opens files with the public API, as a user does.
ENTRY_POINTS = {"sonivex._screening_child"}
INTERFACES = ("cli", "viewer")


def _imports(root):
    """``(module, imported module, imported name or None, line)`` for every import of the
    package under ``root``, relative ones resolved."""
    for path in sorted(root.rglob("*.py")):
        parts = path.relative_to(root.parent).with_suffix("").parts
        module = ".".join(parts[:-1] if parts[-1] == "__init__" else parts)
        package = module if path.name == "__init__.py" else module.rpartition(".")[0]
        for node in ast.walk(ast.parse(path.read_text())):
            if isinstance(node, ast.Import):
                for alias in node.names:
                    yield module, alias.name, None, node.lineno
            elif isinstance(node, ast.ImportFrom):
                target = node.module or ""
                if node.level:
                    base = package.split(".")[: len(package.split(".")) - node.level + 1]
                    target = ".".join(base + ([node.module] if node.module else []))
                for alias in node.names:
                    yield module, target, alias.name, node.lineno


def _public(name, package):
    """Whether ``name`` (a module) is a public module of ``package``."""
    parts = name.split(".")
    return parts[0] == package and len(parts) > 1 and not parts[1].startswith("_")


def violations(root):
    package = root.name
    found = []
    for module, target, name, line in _imports(root):
        where = f"{module}:{line}"
        parts = module.split(".")
        if target.split(".")[0] == "_sonivex" and module not in NATIVE_USERS:
            found.append(f"{where} imports the native module")
        private_core = len(parts) == 2 and parts[1].startswith("_") and parts[1] != "__main__"
        if private_core and module not in ENTRY_POINTS:
            submodule = f"{target}.{name}" if target == package and name else target
            if _public(submodule, package):
                found.append(f"{where}, a private helper, imports the public {submodule}")
        if len(parts) > 1 and parts[1] in INTERFACES and name and name.startswith("_"):
            if _public(target, package) and target.split(".")[1] not in INTERFACES:
                found.append(f"{where} imports the private {name} of {target}")
    return found


def test_the_package_keeps_its_import_contract():
    assert violations(PACKAGE) == []
    assert {m for m, t, _, _ in _imports(PACKAGE) if t.split(".")[0] == "_sonivex"} == NATIVE_USERS


PLANTED = {
    "_helper.py": ("from .scan import Scan\n", "a private helper, imports the public pkg.scan"),
    "_other.py": ("from . import scan\n", "a private helper, imports the public pkg.scan"),
    "scan.py": ("import _sonivex\n", "imports the native module"),
    "cli/image.py": ("from ..gates import _measured\n", "imports the private _measured"),
    "viewer/_source.py": ("import _sonivex.io\n", "imports the native module"),
}


@pytest.mark.parametrize("planted", PLANTED)
def test_a_planted_violation_is_found(tmp_path, planted):
    root = tmp_path / "pkg"
    allowed = {
        "__init__.py": "from .scan import Scan\n",
        "_arrays.py": "import numpy\n",
        "_helper.py": "from ._arrays import numpy\n",
        "_other.py": "",
        "scan.py": "from ._helper import numpy\n",
        "gates.py": "",
        "cli/__init__.py": "",
        "cli/image.py": "from ..gates import KINDS\nfrom .._arrays import numpy\n",
        "viewer/__init__.py": "",
        "viewer/_source.py": "from ..scan import Scan\n",
    }
    for name, text in allowed.items():
        (root / name).parent.mkdir(parents=True, exist_ok=True)
        (root / name).write_text(text)
    assert violations(root) == []
    code, message = PLANTED[planted]
    (root / planted).write_text(textwrap.dedent(code))
    (problem,) = violations(root)
    assert message in problem and problem.startswith("pkg.")
