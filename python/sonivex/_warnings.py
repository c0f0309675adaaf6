"""Warnings attributed to the caller's line, and the deprecations of the public API.

A deprecated spelling keeps working for at least one minor release and warns at each use
(the stability policy of the documentation); the messages name the replacement and the
release that removes it.
"""

from __future__ import annotations

import functools
import inspect
import os
import sys
import warnings
from collections.abc import Callable
from typing import Any, TypeVar

_PACKAGE = os.path.dirname(os.path.abspath(__file__))

# The release that deprecates what this module warns about, and the first that may remove it.
DEPRECATED_IN = "0.2"
REMOVED_IN = "0.4"

#: A pattern (of :func:`warnings.filterwarnings`) matching the messages of this module's
#: DeprecationWarnings.
DEPRECATION_MESSAGES = r".*\(deprecated in sonivex "

F = TypeVar("F", bound=Callable[..., Any])


def warn_caller(message: str, category: type[Warning] = UserWarning) -> None:
    """A warning attributed to the first caller outside this package."""
    level = 2  # warn_caller's caller
    frame = sys._getframe(1)
    while frame is not None and os.path.abspath(frame.f_code.co_filename).startswith(_PACKAGE):
        frame = frame.f_back  # type: ignore[assignment]
        level += 1
    warnings.warn(message, category, stacklevel=level)


def warn_deprecated(message: str, *, default: bool = False) -> None:
    """A DeprecationWarning at the caller's line: ``message`` says what to do instead (for a
    ``default`` that changes, what to pass to keep the old one)."""
    change = "the new default" if default else "removed"
    warn_caller(
        f"{message} (deprecated in sonivex {DEPRECATED_IN}, {change} in {REMOVED_IN})",
        DeprecationWarning,
    )


def renamed_keyword(
    where: str, old: str, old_value: Any, new: str, new_value: Any, default: Any
) -> Any:
    """The value of the keyword ``new`` whose former name ``old`` was given (warning), or
    ``new_value`` when it was not; TypeError when both were given and disagree."""
    if old_value is None:
        return new_value
    if new_value != default and new_value != old_value:
        raise TypeError(
            f"{where}() got {new}={new_value!r} and {old}={old_value!r}; "
            f"{old} is the former name of {new}: pass {new} only"
        )
    warn_deprecated(f"{where}({old}=...) is deprecated: use {new}=...")
    return old_value


def keyword_only(*names: str) -> Callable[[F], F]:
    """Makes the options ``names`` of a function keyword-only while positional values for them
    keep working, with a DeprecationWarning: ``names`` are the keyword-only parameters, in the
    order they used to follow the positional ones."""

    def decorate(func: F) -> F:
        parameters = inspect.signature(func).parameters.values()
        positional = sum(p.kind is p.POSITIONAL_OR_KEYWORD for p in parameters)
        where = func.__qualname__

        @functools.wraps(func)
        def wrapper(*args: Any, **kwargs: Any) -> Any:
            if len(args) > positional:
                extra = args[positional:]
                if len(extra) > len(names):
                    raise TypeError(
                        f"{where}() takes at most {positional + len(names)} positional "
                        f"arguments ({len(args)} given)"
                    )
                given = names[: len(extra)]
                for name, value in zip(given, extra, strict=True):
                    if name in kwargs:
                        raise TypeError(f"{where}() got multiple values for argument {name!r}")
                    kwargs[name] = value
                warn_deprecated(
                    f"passing {', '.join(given)} of {where}() by position is deprecated: "
                    f"pass {', '.join(f'{n}=...' for n in given)}"
                )
                args = args[:positional]
            return func(*args, **kwargs)

        return wrapper  # type: ignore[return-value]

    return decorate
