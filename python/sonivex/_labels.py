"""The labels of A-scans: :class:`Labels` (the public names are those of
:mod:`sonivex.labels`)."""

from __future__ import annotations

from collections.abc import Mapping, Sequence
from typing import ClassVar, Literal, SupportsIndex, overload

import numpy as np
import numpy.typing as npt

import _sonivex

from ._arrays import flag, integer
from ._wrapper import NativeWrapper

__all__ = ["HEALTHY", "UNLABELED", "Labels"]

#: Label value of an A-scan without a class.
UNLABELED = -1
#: Label value of a healthy A-scan; its name is always ``'healthy'``.
HEALTHY = 0


def _label_values(values: npt.ArrayLike) -> npt.NDArray[np.int8]:
    array = np.asarray(values)
    if array.ndim != 1:
        raise ValueError(f"label values must be 1-D, got shape {array.shape}")
    if array.size and not np.issubdtype(array.dtype, np.integer):
        raise TypeError(f"label values must be integers, got dtype {array.dtype}")
    if array.size and (array.min() < -128 or array.max() > 127):
        raise ValueError("label values must lie in -128..127 (int8); -1 marks unlabeled, 0 healthy")
    return array.astype(np.int8, copy=False)


def _indices(indices: npt.ArrayLike, length: int) -> list[int]:
    array = np.asarray(indices)
    if array.ndim != 1 or (array.size and not np.issubdtype(array.dtype, np.integer)):
        raise TypeError("indices must be a 1-D sequence of integers")
    wrapped = np.where(array < 0, array + length, array)
    if array.size and (wrapped.min() < 0 or wrapped.max() >= length):
        raise IndexError(f"index out of range for {length} labels")
    return [int(i) for i in wrapped]


class Labels(NativeWrapper[_sonivex.SAMLabels]):
    """One int8 class label per A-scan, with the class names.

    Value -1 means unlabeled, 0 healthy; a positive value ``v`` is the class
    named ``names[v]``. A ``Labels`` is a thin view of a native
    :class:`_sonivex.SAMLabels` (reachable as :attr:`native`); the labels of a
    :class:`~sonivex.Scan` or :class:`~sonivex.Dataset` are live views.

    Parameters
    ----------
    values : array_like of int, shape (n,)
        One value per A-scan, in -128..127; at least one.
    names : sequence of str, optional
        Class name of each value by index; ``names[0]`` must be ``'healthy'``
        (any letter case). Default: none (values are then named ``'label<v>'``).

    Raises
    ------
    ValueError
        If ``values`` is empty or out of the int8 range, or ``names[0]`` is not
        ``'healthy'``.
    TypeError
        If ``values`` are not integers.
    """

    UNLABELED: ClassVar[int] = UNLABELED
    HEALTHY: ClassVar[int] = HEALTHY

    __slots__ = ()
    _NATIVE = _sonivex.SAMLabels
    _native: _sonivex.SAMLabels
    _BY_VALUE = True

    def __init__(self, values: npt.ArrayLike, names: Sequence[str] = ()) -> None:
        names = list(names)
        if names and names[0].lower() != "healthy":
            raise ValueError(
                f"names[0] must be 'healthy' (value 0 is always healthy), got {names[0]!r}"
            )
        self._native = _sonivex.SAMLabels(_label_values(values), names)

    @property
    def values(self) -> npt.NDArray[np.int8]:
        """The label values, int8 of shape (n,): a writable view (writes change the labels)."""
        return self._native.labels

    @property
    def names(self) -> list[str]:
        """Class names by value (a new list)."""
        return self._native.label_names

    @property
    def num_classes(self) -> int:
        """Number of distinct values >= 0 present (healthy counts, unlabeled does not)."""
        return self._native.num_classes

    @property
    def classes(self) -> list[int]:
        """The distinct values other than -1 present, ascending."""
        return self._native.unique_labels

    @property
    def is_labeled(self) -> bool:
        """Whether at least one value is not -1."""
        return self._native.is_labeled()

    def __len__(self) -> int:
        return len(self._native)

    def __getitem__(self, index: SupportsIndex) -> int:
        """Value at ``index`` (negative indices count from the end)."""
        return self._native[integer("index", index)]

    def name_of(self, value: SupportsIndex) -> str:
        """Name of a label value: ``'unlabeled'`` (-1), ``'healthy'`` (0), ``names[value]``,
        ``'label<value>'`` for a positive value without a name, ``'N/A'`` below -1."""
        return self._native.label_name_val(integer("value", value))

    def value_of(self, name: str) -> int:
        """Value of a class name (any letter case); -1 for an unknown name.

        ``'unlabeled'`` and ``'healthy'`` give -1 and 0; ``'label<v>'`` gives
        ``v`` when that value occurs.
        """
        return self._native.name_to_value(name)

    def has_name(self, name: str) -> bool:
        """Whether ``name`` (any letter case) is registered, ``'healthy'`` and ``'unlabeled'``
        included."""
        return self._native.has_name(name)

    def class_counts(self) -> dict[str, int]:
        """Number of A-scans per class name present, ``'unlabeled'`` included, in the order
        of the class values (-1 unlabeled, 0 healthy, 1, 2, ...)."""
        values, counts = np.unique(self._native.labels, return_counts=True)
        return {
            self._native.label_name_val(int(v)): int(c) for v, c in zip(values, counts, strict=True)
        }

    def mask(self, label: int | str) -> npt.NDArray[np.bool_]:
        """Boolean mask, shape (n,): True where the value is ``label`` (a value or a name).

        An unknown name selects the unlabeled A-scans (its value is -1).
        """
        return self._native._mask(label).view(np.bool_)

    def labeled_mask(self) -> npt.NDArray[np.bool_]:
        """Boolean mask, shape (n,): True where the value is not -1."""
        return self._native._labeled_mask().view(np.bool_)

    def to_binary(self, positive: int | str) -> npt.NDArray[np.int8]:
        """Binary labels for one class, int8 of shape (n,).

        1 where the value is ``positive`` (a value or a name, any letter case),
        -1 where unlabeled, 0 elsewhere. An unknown name marks nothing.
        """
        return self._native.to_binary(positive)

    def to_one_hot(self) -> npt.NDArray[np.float32]:
        """One-hot matrix, float32 of shape (n, max(1, num_classes)).

        Row ``i`` has 1.0 in column ``values[i]`` when ``0 <= values[i] <
        num_classes``; unlabeled rows, and rows whose value is not below
        ``num_classes`` (possible before :meth:`compact`), are all zero.
        """
        return self._native.to_one_hot()

    @overload
    def compact(self, *, inplace: Literal[False] = ...) -> Labels: ...
    @overload
    def compact(self, *, inplace: Literal[True]) -> None: ...
    @overload
    def compact(self, *, inplace: bool) -> Labels | None: ...

    def compact(self, *, inplace: bool = False) -> Labels | None:
        """Renumber the classes present to 1, 2, ... in ascending order, dropping unused names.

        -1 and 0 keep their meaning. Returns new labels, or changes these ones
        and returns None with ``inplace=True``.
        """
        inplace = flag("inplace", inplace)
        target = self._native if inplace else self._native.copy()
        target.clean_labels()
        return None if inplace else Labels.from_native(target)

    @overload
    def relabel(
        self, mapping: Mapping[int | str, int | str], *, inplace: Literal[False] = ...
    ) -> Labels: ...
    @overload
    def relabel(
        self, mapping: Mapping[int | str, int | str], *, inplace: Literal[True]
    ) -> None: ...
    @overload
    def relabel(
        self, mapping: Mapping[int | str, int | str], *, inplace: bool
    ) -> Labels | None: ...

    def relabel(
        self, mapping: Mapping[int | str, int | str], *, inplace: bool = False
    ) -> Labels | None:
        """Map classes to other values or names, then :meth:`compact`.

        Parameters
        ----------
        mapping : mapping
            Old value or name to new value or name. A name target that is not
            registered renames the class; a registered one merges into it. All
            values are replaced at once (``{1: 2, 2: 1}`` swaps).
        inplace : bool, optional
            Change these labels and return None. Default False: return new labels.

        Raises
        ------
        KeyError
            If a key is a name that is not registered.
        """
        inplace = flag("inplace", inplace)
        target = self._native if inplace else self._native.copy()
        target.relabel(dict(mapping))
        return None if inplace else Labels.from_native(target)

    def merge(self, other: Labels, *more: Labels) -> Labels:
        """New labels: these followed by ``other`` (and ``more``), classes matched by name.

        Names are compared in any letter case; classes new to the result are
        appended in order of appearance. The inputs are not changed.
        """
        return Labels.from_native(
            _sonivex.merge_labels([self._native, other._native, *(m._native for m in more)])
        )

    def take(self, indices: npt.ArrayLike) -> Labels:
        """New labels holding the values at ``indices`` (repeats and negative indices allowed),
        with the same names."""
        return Labels.from_native(self._native.take(_indices(indices, len(self))))

    def copy(self) -> Labels:
        """An independent copy."""
        return Labels.from_native(self._native.copy())

    def verify(self) -> None:
        """Raise ValueError if values and names are inconsistent (values below -1, values
        without a name, ``names[0]`` not exactly ``'healthy'``, duplicate names)."""
        self._native.verify_integrity()

    def to_dict(self) -> dict[str, object]:
        """``{'labels': [int, ...], 'label_names': [str, ...]}``."""
        return self._native.to_dict()

    @classmethod
    def from_dict(cls, data: Mapping[str, object]) -> Labels:
        """Labels from a :meth:`to_dict` dict."""
        return cls.from_native(_sonivex.SAMLabels.from_dict(dict(data)))

    def _same_value(self, other: Labels) -> bool:
        return self.names == other.names and np.array_equal(self.values, other.values)

    def __repr__(self) -> str:
        counts = self.class_counts()
        shown = ", ".join(f"{name} {count}" for name, count in list(counts.items())[:8])
        if len(counts) > 8:
            shown += f", ... ({len(counts)} classes)"
        return f"<sonivex.Labels: {len(self)} values; {shown}>"
