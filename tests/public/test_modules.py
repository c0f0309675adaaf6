"""The package's module structure: what each public module offers, and imports without cycles."""

import ast
import importlib.util
import subprocess
import sys
from pathlib import Path

import pytest

import sonivex

PACKAGE = Path(sonivex.__file__).parent
# Modules a user imports by name; torch needs PyTorch, tested in its own environment.
PUBLIC = [
    "sonivex",
    "sonivex.analysis",
    "sonivex.cli",
    "sonivex.dask",
    "sonivex.dataset",
    "sonivex.gates",
    "sonivex.header",
    "sonivex.io",
    "sonivex.labels",
    "sonivex.lazy",
    "sonivex.loader",
    "sonivex.preprocessing",
    "sonivex.scan",
    "sonivex.viewer",
    "sonivex.xarray",
]


@pytest.mark.parametrize("name", PUBLIC)
def test_each_public_module_imports_alone_and_lists_what_it_offers(name):
    # A fresh interpreter: an import that works only after another module was imported fails here.
    script = f"""
import importlib, inspect
m = importlib.import_module({name!r})
missing = [n for n in m.__all__ if not hasattr(m, n)]
assert not missing, missing
# Every function and class a public module defines is offered by it or private by name.
unlisted = [n for n, v in vars(m).items()
            if not n.startswith("_") and (inspect.isfunction(v) or inspect.isclass(v))
            and v.__module__ == m.__name__ and n not in m.__all__]
assert not unlisted, unlisted
"""
    done = subprocess.run(
        [sys.executable, "-c", script], capture_output=True, text=True, timeout=120
    )
    assert done.returncode == 0, done.stderr


def _imports(path: Path, module: str) -> set[str]:
    """The package's modules that ``module`` (in ``path``) imports, anywhere in its code."""
    package = module if path.name == "__init__.py" else module.rpartition(".")[0]
    found = set()
    for node in ast.walk(ast.parse(path.read_text())):
        if isinstance(node, ast.ImportFrom) and node.level:
            base = package.rsplit(".", node.level - 1)[0] if node.level > 1 else package
            target = f"{base}.{node.module}" if node.module else base
            # `from . import io` names a module; `from .io import x` names one module.
            names = [f"{target}.{a.name}" for a in node.names] if not node.module else []
            found |= {n for n in names if importlib.util.find_spec(n)} or {target}
        elif isinstance(node, ast.Import | ast.ImportFrom) and not getattr(node, "level", 0):
            for name in (
                [a.name for a in node.names]
                if isinstance(node, ast.Import)
                else [node.module or ""]
            ):
                if name == "sonivex" or name.startswith("sonivex."):
                    found.add(name)
    found.discard(module)
    return found


def test_no_import_cycle():
    graph = {}
    for path in PACKAGE.rglob("*.py"):
        parts = path.relative_to(PACKAGE.parent).with_suffix("").parts
        module = ".".join(parts[:-1] if parts[-1] == "__init__" else parts)
        graph[module] = _imports(path, module)
    # Depth first; a module met again while its own imports are being followed
    # closes a cycle. An edge from a module to its own package is left out:
    # the package's __init__ runs before the module anyway.
    state, cycles = {}, []

    def visit(module, trail):
        state[module] = "open"
        for target in sorted(graph.get(module, ())):
            if module.startswith(target + "."):
                continue
            if state.get(target) == "open":
                cycles.append(trail[trail.index(target) :] + [target])
            elif target not in state:
                visit(target, trail + [target])
        state[module] = "done"

    for module in sorted(graph):
        if module not in state:
            visit(module, [module])
    assert not cycles, cycles[0]
    assert graph["sonivex.io"] >= {"sonivex.lazy"} and "sonivex.io" not in graph["sonivex.lazy"]
