"""The base of the objects that wrap a native one, and ``with`` support for those
that hold a file.

One equality rule for every wrapper, the rule of Python's own types: a wrapper
equals another of its class that wraps the same native object; a class that
compares by value (``_BY_VALUE``) also equals one of equal contents, and since
its contents can change it is unhashable (like ``list``), while a class that
compares by identity hashes by it (like ``object``).
"""

from __future__ import annotations

from types import TracebackType
from typing import Any, ClassVar, Generic, Self, TypeVar

__all__ = ["Closing", "NativeWrapper"]

N = TypeVar("N")


class NativeWrapper(Generic[N]):
    """A typed layer over one native object of ``_sonivex``, reachable as :attr:`native`."""

    __slots__ = ("_native",)
    _native: N
    #: The native class wrapped.
    _NATIVE: ClassVar[type[Any]]
    #: Whether equality compares contents (see :meth:`_same_value`).
    _BY_VALUE: ClassVar[bool] = False

    def __init_subclass__(cls, **kwargs: Any) -> None:
        super().__init_subclass__(**kwargs)
        if cls._BY_VALUE:
            # Contents that can change make a hash that can go stale.
            cls.__hash__ = None  # type: ignore[assignment]  # Python's spelling of "unhashable"

    @classmethod
    def from_native(cls, native: N) -> Self:
        """Wrap a native object without copying it (changes go to ``native``)."""
        return cls._wrap(native)

    @classmethod
    def _wrap(cls, native: N) -> Self:
        if not isinstance(native, cls._NATIVE):
            raise TypeError(
                f"expected a _sonivex.{cls._NATIVE.__name__}, got {type(native).__name__}"
            )
        wrapper = cls.__new__(cls)
        wrapper._native = native
        return wrapper

    @property
    def native(self) -> N:
        """The native object this one wraps (changes to it show here)."""
        return self._native

    def _same_value(self, other: Self) -> bool:
        """Whether ``other`` has the same contents (classes that compare by value)."""
        raise NotImplementedError

    def __eq__(self, other: object) -> bool:
        if not isinstance(other, NativeWrapper) or other._NATIVE is not self._NATIVE:
            return NotImplemented
        return self._native is other._native or (self._BY_VALUE and self._same_value(other))

    def __hash__(self) -> int:
        return id(self._native)


class Closing:
    """``with`` support for an object that holds a file: leaving the block closes it."""

    __slots__ = ()

    def close(self) -> None:
        raise NotImplementedError

    def __enter__(self) -> Self:
        return self

    def __exit__(
        self,
        exc_type: type[BaseException] | None,
        exc: BaseException | None,
        traceback: TracebackType | None,
    ) -> None:
        self.close()
