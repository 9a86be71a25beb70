"""A field's type as structure: its kind, element type, shape per sample and NumPy
dtype, made once from the `Field.dtype` text the native core gives
("Number(Float)", "Tensor(Double, [2, 3])", "Bytes"). Every other module asks here."""

from __future__ import annotations

import functools
from dataclasses import dataclass
from typing import Any, Literal, Union

import numpy as np
import numpy.typing as npt

Column = Union["npt.NDArray[Any]", list[bytes]]

# Element type names and the NumPy dtype each arrives as.
ELEMENTS: dict[str, np.dtype[Any]] = {
    name: np.dtype(code) for name, code in (
        ("Int64", "int64"), ("Uint64", "uint64"), ("Int32", "int32"), ("Uint32", "uint32"), ("Int16", "int16"),
        ("Uint16", "uint16"), ("Uint8", "uint8"), ("Float", "float32"), ("Double", "float64"))}

Kind = Literal["Number", "Tensor", "Bytes"]


@dataclass(frozen=True)
class FieldType:
    """One field's transport type."""

    kind: Kind
    element: str | None        # "Float", ...; None for Bytes
    shape: tuple[int, ...]     # per sample: () for a Number or Bytes

    @property
    def numpy(self) -> np.dtype[Any]:
        """The dtype of the field's arrays (object for Bytes, which arrive as a list of bytes)."""
        return ELEMENTS[self.element] if self.element is not None else np.dtype(object)

    @property
    def scalars(self) -> int:
        """Numbers per sample (0 for Bytes)."""
        return 0 if self.element is None else int(np.prod(self.shape, dtype=np.int64))

    @property
    def is_number(self) -> bool:
        return self.kind == "Number"

    def empty(self) -> Column:
        """A column of no samples."""
        if self.element is None:
            return []
        return np.empty((0, *self.shape), self.numpy)

    def fits(self, column: Any, n: int) -> bool:
        """Whether `column` holds n values of this type (a server may send columns of other
        lengths or shapes; such an update is not ours to store)."""
        if self.element is None:
            return isinstance(column, list) and len(column) == n
        return isinstance(column, np.ndarray) and column.shape == (n, *self.shape) and column.dtype.kind in "iuf"


def _element(name: str, text: str) -> str:
    if name not in ELEMENTS:
        raise ValueError(f"unknown element type {name!r} in field dtype {text!r}")
    return name


@functools.lru_cache(maxsize=256)
def field_type(dtype: str) -> FieldType:
    """The FieldType of a `Field.dtype` text; ValueError for a text the core never makes."""
    if dtype == "Bytes":
        return FieldType("Bytes", None, ())
    if dtype.startswith("Number(") and dtype.endswith(")"):
        return FieldType("Number", _element(dtype[7:-1], dtype), ())
    if dtype.startswith("Tensor(") and dtype.endswith("])"):
        element, sep, dims = dtype[7:-2].partition(", [")
        if sep:
            try:
                shape = tuple(int(d) for d in dims.split(", ")) if dims else ()
            except ValueError:
                pass
            else:
                if all(d >= 0 for d in shape):
                    return FieldType("Tensor", _element(element, dtype), shape)
    raise ValueError(f"unknown field dtype {dtype!r}")


def type_of(field: Any) -> FieldType | None:
    """The type of a `Field` (anything with a `dtype` text), None when the text is not one the core makes."""
    try:
        return field_type(field.dtype)
    except ValueError:
        return None
