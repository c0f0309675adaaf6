"""Which members of the native module ``_sonivex`` each public name of ``sonivex`` uses.

Read from the installed package's code, so the map cannot drift from it: the
body of every public function, method and property is parsed and each
attribute chain that reaches a ``_sonivex`` object is resolved against the
real objects. A chain starts at a module-level name (``_sonivex``, an alias
such as ``_native = _sonivex.utils``) or at ``self.<attribute>`` of a class
that annotates the attribute with a native type (``_native: _sonivex.SAMScan``).
Calls of the package's private helpers, of the same object's methods and of
its classes' constructors are followed, so ``Scan.cscan`` shows the gate
kernel that ``Scan.cscans`` calls; so are the methods of objects whose class
the code names (a parameter annotated with a class of the package, or a local
made by one: ``plan = GatePlan.cscans(...)``).

Recorded are the native functions, methods and classes called (constructors)
anywhere on that path, and the native properties read or written by the
member's own body; type checks (``isinstance``), annotations and exception
classes are not uses.
"""

from __future__ import annotations

import ast
import importlib
import inspect
import textwrap
import types
from collections.abc import Iterator
from typing import Any

import _sonivex

# The public modules of sonivex whose names the map lists, in this order.
MODULES = (
    "sonivex",
    "sonivex.io",
    "sonivex.gates",
    "sonivex.preprocessing",
    "sonivex.analysis",
    "sonivex.loader",
    "sonivex.dask",
    "sonivex.viewer",
)

_DEPTH = 8


def native_name(obj: object) -> str | None:
    """``'io.read_h5sam'``, ``'SAMScan.image'``, ``'SAMScan'``, ``'io'`` for native objects."""
    if isinstance(obj, types.ModuleType):
        name = obj.__name__
        if name == "_sonivex":
            return ""
        return name.removeprefix("_sonivex.") if name.startswith("_sonivex.") else None
    module = getattr(obj, "__module__", None)
    qualname = getattr(obj, "__qualname__", None)
    if not isinstance(module, str) or not isinstance(qualname, str):
        return None
    if module != "_sonivex" and not module.startswith("_sonivex."):
        return None
    prefix = module.removeprefix("_sonivex").lstrip(".")
    return f"{prefix}.{qualname}" if prefix else qualname


def _is_callable_member(obj: object) -> bool:
    return type(obj).__name__ in ("nb_func", "nb_method") or isinstance(obj, type)


def _is_exception(obj: object) -> bool:
    return isinstance(obj, type) and issubclass(obj, BaseException)


def _returned_class(prop: property) -> type | None:
    """The native class a native property returns, from its nanobind signature."""
    signature = getattr(prop.fget, "__nb_signature__", None)
    if not signature:
        return None
    returned = signature[0][0].rpartition("->")[2].strip()
    if not returned.startswith("_sonivex."):
        return None
    obj: Any = _sonivex
    for part in returned.split(".")[1:]:
        obj = getattr(obj, part, None)
    return obj if isinstance(obj, type) else None


class _Use:
    """One native object reached by an attribute chain."""

    def __init__(self, name: str, obj: object) -> None:
        self.name, self.obj = name, obj
        self.called = self.stored = False

    @property
    def kept_on_path(self) -> bool:
        """Kept wherever on the path it is: a native call, or a native property written."""
        return (self.called and _is_callable_member(self.obj)) or (
            self.stored and isinstance(self.obj, property)
        )


def _chain(node: ast.expr) -> tuple[ast.expr, list[str]]:
    attrs: list[str] = []
    while isinstance(node, ast.Attribute):
        attrs.append(node.attr)
        node = node.value
    return node, attrs[::-1]


def _walk_native(start: object, name: str, attrs: list[str]) -> tuple[str, object] | None:
    """Follows ``attrs`` from the native object ``start``; the deepest native member reached."""
    obj, reached = start, (name, start)
    for attr in attrs:
        if isinstance(obj, property):
            obj = _returned_class(obj)
            if obj is None:
                break
            name = native_name(obj) or name
        if not isinstance(obj, type | types.ModuleType):
            break
        member = (
            inspect.getattr_static(obj, attr, None)
            if isinstance(obj, type)
            else getattr(obj, attr, None)
        )
        if member is None:
            break
        if isinstance(member, staticmethod | classmethod):
            member = getattr(obj, attr)
        name = f"{name}.{attr}" if name else attr
        obj = member
        reached = (name, obj)
    return reached if reached[0] else None


class _Analysis:
    def __init__(self) -> None:
        self.sources: dict[object, ast.AST | None] = {}

    def body(self, func: object) -> ast.AST | None:
        """The parsed body of a Python function (None for anything else)."""
        if func in self.sources:
            return self.sources[func]
        tree = None
        if inspect.isfunction(func):
            try:
                tree = ast.parse(textwrap.dedent(inspect.getsource(func)))
            except (OSError, TypeError, SyntaxError):
                tree = None
        self.sources[func] = tree
        return tree

    def uses(
        self,
        func: object,
        owner: type | None,
        depth: int,
        seen: set[object],
    ) -> Iterator[tuple[_Use, bool]]:
        """Native uses of ``func`` (``owner`` the class ``self`` belongs to), each with
        whether it is in ``func``'s own body."""
        if depth > _DEPTH or func in seen:
            return
        seen.add(func)
        tree = self.body(func)
        if tree is None:
            return
        # A decorated function (a context manager) names what its own module holds.
        scope = getattr(inspect.unwrap(func), "__globals__", {})  # type: ignore[arg-type]
        definition = tree.body[0] if isinstance(tree, ast.Module) and tree.body else tree
        statements = getattr(definition, "body", [])
        aliases = _self_aliases(statements)
        typed = _typed_names(definition, statements, scope)
        for node in _nodes(statements):
            if isinstance(node, ast.Attribute | ast.Name) and not hasattr(node, "_parent_attr"):
                target, target_owner = _package_target(
                    node, scope, owner, getattr(node, "_called", False), typed
                )
                if target is not None:
                    for use, _ in self.uses(target, target_owner, depth + 1, seen):
                        if use.kept_on_path:
                            yield use, False
                use = self._resolve(node, scope, owner, aliases)
                if use is not None:
                    use.called = getattr(node, "_called", False)
                    use.stored = isinstance(node.ctx, ast.Store | ast.Del)
                    yield use, True

    def _resolve(
        self, node: ast.expr, scope: dict[str, Any], owner: type | None, aliases: set[str]
    ) -> _Use | None:
        base, attrs = _chain(node)
        if not isinstance(base, ast.Name):
            return None
        start: object = None
        if base.id in aliases and owner is not None and attrs:
            native_type = _annotated_type(owner, attrs[0])
            if native_type is None:
                return None
            start, attrs = native_type, attrs[1:]
        elif base.id in scope:
            start = scope[base.id]
        root = native_name(start) if start is not None else None
        if root is None:
            return None
        reached = _walk_native(start, root, attrs)
        if reached is None or _is_exception(reached[1]):
            return None
        return _Use(reached[0], reached[1])


def _self_aliases(statements: list[ast.stmt]) -> set[str]:
    """``self``, ``cls`` and the local names bound to them or to new objects of the class
    (``target = self if inplace else self.copy()``, ``obj = cls.__new__(cls)``)."""
    aliases = {"self", "cls"}

    def is_self(value: ast.expr) -> bool:
        if isinstance(value, ast.Name):
            return value.id in ("self", "cls")
        if isinstance(value, ast.IfExp):
            return is_self(value.body) or is_self(value.orelse)
        if isinstance(value, ast.Call):
            base, attrs = _chain(value.func)
            return (
                isinstance(base, ast.Name)
                and base.id in ("self", "cls")
                and attrs in ([], ["__new__"], ["copy"])
            )
        return False

    for statement in ast.walk(ast.Module(body=statements, type_ignores=[])):
        if isinstance(statement, ast.Assign) and is_self(statement.value):
            aliases.update(t.id for t in statement.targets if isinstance(t, ast.Name))
    return aliases


def _typed_names(
    definition: ast.AST, statements: list[ast.stmt], scope: dict[str, Any]
) -> dict[str, type]:
    """The names of a function bound to objects of a class of the package: parameters
    annotated with one, and locals made by one (``x = C(...)``, ``x = C.make(...)``)."""

    def package_class(node: ast.expr | None) -> type | None:
        if node is None:
            return None
        base, _ = _chain(node)
        obj = scope.get(base.id) if isinstance(base, ast.Name) else None
        return obj if isinstance(obj, type) and _in_package(obj) else None

    typed: dict[str, type] = {}
    arguments = getattr(definition, "args", None)
    if isinstance(arguments, ast.arguments):
        for arg in [*arguments.posonlyargs, *arguments.args, *arguments.kwonlyargs]:
            if isinstance(arg.annotation, ast.Name):
                cls = package_class(arg.annotation)
                if cls is not None:
                    typed[arg.arg] = cls
    for statement in ast.walk(ast.Module(body=statements, type_ignores=[])):
        if isinstance(statement, ast.Assign) and isinstance(statement.value, ast.Call):
            _, attrs = _chain(statement.value.func)
            cls = package_class(statement.value.func) if len(attrs) <= 1 else None
            if cls is not None and attrs:
                cls = _returned_package_class(cls, attrs[0]) or cls
            if cls is not None:
                typed.update((t.id, cls) for t in statement.targets if isinstance(t, ast.Name))
    return typed


def _returned_package_class(cls: type, factory: str) -> type | None:
    """The class of the package that ``cls.factory`` is annotated to return, if any (a
    factory may make a subclass)."""
    member = getattr(cls, factory, None)
    function = getattr(member, "__func__", member)
    returned = getattr(function, "__annotations__", {}).get("return")
    if isinstance(returned, str):
        unwrapped = inspect.unwrap(function) if callable(function) else function
        returned = getattr(unwrapped, "__globals__", _namespace(cls)).get(returned)
    return returned if isinstance(returned, type) and _in_package(returned) else None


def _namespace(klass: type) -> dict[str, Any]:
    """The globals of the module that defines ``klass`` (a class may be shown under another
    module, its ``__module__``)."""
    for member in vars(klass).values():
        function = getattr(member, "__func__", member)
        if inspect.isfunction(function):
            # A decorated method's wrapper may come from another module.
            return inspect.unwrap(function).__globals__  # type: ignore[no-any-return]
    return vars(importlib.import_module(klass.__module__))


def _annotated_type(owner: type, attribute: str, native: bool = True) -> object:
    """The type a class (or a base) annotates ``attribute`` with when it is native (or,
    with ``native=False``, any type), else None."""
    for klass in owner.__mro__:
        annotation = klass.__dict__.get("__annotations__", {}).get(attribute)
        if annotation is None:
            continue
        if isinstance(annotation, str):
            try:
                # The package's own annotation text, in the module that defines the class.
                annotation = eval(annotation, _namespace(klass))
            except Exception:
                return None
        return annotation if not native or native_name(annotation) is not None else None
    return None


def _package_target(
    node: ast.expr,
    scope: dict[str, Any],
    owner: type | None,
    called: bool,
    typed: dict[str, type],
) -> tuple[object, type | None]:
    """The function of the package a call (or a reference, as a callback) runs, and the
    class of its ``self``, when the map follows it: private helpers, the same object's
    methods, methods of objects of a named class and, when called, constructors."""
    base, attrs = _chain(node)
    if not isinstance(base, ast.Name):
        return None, None
    if base.id in typed and len(attrs) == 1:
        held = typed[base.id]
        member = inspect.getattr_static(held, attrs[0], None)
        if isinstance(member, staticmethod | classmethod):
            member = member.__func__
        if isinstance(member, property):
            member = member.fget
        if inspect.isfunction(member) and _in_package(member):
            return member, held
    if base.id in ("self", "cls") and owner is not None and len(attrs) == 2:
        # A method of an object the class holds: ``self._x.read_rows(...)``.
        held = _annotated_type(owner, attrs[0], native=False)
        if isinstance(held, type) and _in_package(held):
            owner, attrs = held, attrs[1:]
    if base.id in ("self", "cls") and owner is not None and len(attrs) == 1:
        member = inspect.getattr_static(owner, attrs[0], None)
        if isinstance(member, staticmethod | classmethod):
            member = member.__func__
        if isinstance(member, property):
            member = member.fget
        return (
            (member, owner) if inspect.isfunction(member) and _in_package(member) else (None, None)
        )
    obj = scope.get(base.id)
    for attr in attrs:
        obj = getattr(obj, attr, None)
    if not _in_package(obj):
        return None, None
    if isinstance(obj, type):
        init = obj.__dict__.get("__init__")
        return (init, obj) if called and init is not None else (None, None)
    function = getattr(obj, "__func__", obj)
    if inspect.isfunction(function) and (
        function.__name__.startswith("_") or _private_module(function)
    ):
        holder = scope.get(base.id)
        return function, holder if attrs and isinstance(holder, type) else None
    return None, None


def _in_package(obj: object) -> bool:
    module = getattr(obj, "__module__", None) or ""
    return module == "sonivex" or module.startswith("sonivex.")


def _private_module(obj: object) -> bool:
    return any(part.startswith("_") for part in (obj.__module__ or "").split("."))  # type: ignore[attr-defined]


def _nodes(statements: list[ast.stmt]) -> Iterator[ast.AST]:
    """Every node of the statements, skipping annotations and ``isinstance`` arguments;
    marks attribute chains by their outermost node and whether they are called."""
    stack: list[ast.AST] = list(statements)
    while stack:
        node = stack.pop()
        if isinstance(node, ast.Call):
            node.func._called = True  # type: ignore[attr-defined]
            if isinstance(node.func, ast.Name) and node.func.id in ("isinstance", "issubclass"):
                continue
        if isinstance(node, ast.AnnAssign):
            stack.extend(n for n in (node.target, node.value) if n is not None)
            continue
        if isinstance(node, ast.FunctionDef | ast.AsyncFunctionDef):
            stack.extend(node.body)
            continue
        if isinstance(node, ast.Attribute):
            node.value._parent_attr = node  # type: ignore[attr-defined]
        stack.extend(ast.iter_child_nodes(node))
        yield node


def public_members() -> Iterator[tuple[str, str, object, type | None, bool]]:
    """``(shown name, documented name, function, class of self, is a property)`` for every
    public function, method and property, each once, under its shortest public name."""
    done: set[int] = set()
    for module_name in MODULES:
        try:
            module = importlib.import_module(module_name)
        except ImportError:
            continue
        short = module_name.removeprefix("sonivex").lstrip(".")
        exported = getattr(module, "__all__", None)
        names = exported or [n for n in vars(module) if not n.startswith("_")]
        for name in names:
            obj = getattr(module, name, None)
            if obj is None or id(obj) in done or not _in_package(obj):
                continue
            if exported is None and getattr(obj, "__module__", None) != module_name:
                continue  # imported from another module
            done.add(id(obj))
            shown = f"{short}.{name}" if short else name
            if inspect.isfunction(obj):
                yield shown, f"sonivex.{shown}", obj, None, False
            elif isinstance(obj, type):
                yield from _class_members(shown, obj)


def _class_members(shown: str, cls: type) -> Iterator[tuple[str, str, object, type | None, bool]]:
    special = {
        "__init__": f"{shown}(...)",
        "__getitem__": f"{shown}[...]",
        "__len__": f"len({shown})",
        "__call__": f"{shown}(...)(...)",
    }
    for name in ["__init__", *sorted(dir(cls))]:
        if (
            name.startswith("_")
            and name not in special
            or name == "__init__"
            and "__init__" not in cls.__dict__
        ):
            continue
        member = inspect.getattr_static(cls, name)
        if isinstance(member, staticmethod | classmethod):
            member = member.__func__
        label = special.get(name, f"{shown}.{name}")
        documented = f"sonivex.{shown}" if name == "__init__" else f"sonivex.{shown}.{name}"
        if isinstance(member, property):
            for accessor in (member.fget, member.fset):
                if accessor is not None and _in_package(accessor):
                    yield label, documented, accessor, cls, True
        elif inspect.isfunction(member) and _in_package(member):
            yield label, documented, member, cls, False


def public_to_native() -> list[tuple[str, str, list[str]]]:
    """Rows ``(public name, its documented name, native names)`` of every public name that
    uses native code."""
    analysis = _Analysis()
    rows: dict[str, tuple[str, list[str]]] = {}
    for shown, documented, func, owner, is_property in public_members():
        found = rows.setdefault(shown, (documented, []))[1]
        for use, own in analysis.uses(func, owner, 0, set()):
            keep = use.kept_on_path or (own and is_property and isinstance(use.obj, property))
            if keep and use.name not in found:
                found.append(use.name)
    return [(name, documented, natives) for name, (documented, natives) in rows.items() if natives]
