"""The Python layer's structure: field types as values, and modules that import one way."""

import ast
from pathlib import Path

import numpy as np
import pytest

import zorvel_sdk
from zorvel_sdk.fields import FieldType, field_type

PACKAGE = Path(zorvel_sdk.__file__).resolve().parent


@pytest.mark.parametrize("text, kind, element, shape, dtype", [
    ("Number(Float)", "Number", "Float", (), np.float32),
    ("Number(Uint64)", "Number", "Uint64", (), np.uint64),
    ("Tensor(Double, [2, 3])", "Tensor", "Double", (2, 3), np.float64),
    ("Tensor(Uint8, [4])", "Tensor", "Uint8", (4,), np.uint8),
    ("Tensor(Int16, [1, 2, 3, 4, 5])", "Tensor", "Int16", (1, 2, 3, 4, 5), np.int16),
    ("Bytes", "Bytes", None, (), object),
])
def test_a_field_type_is_read_once_into_values(text, kind, element, shape, dtype):
    t = field_type(text)
    assert t == FieldType(kind, element, shape) and t.numpy == np.dtype(dtype)
    empty = t.empty()
    if element is None:
        assert empty == [] and t.fits([b"a", b"b"], 2) and not t.fits([b"a"], 2) and t.scalars == 0
    else:
        assert empty.shape == (0, *shape) and empty.dtype == dtype and t.scalars == int(np.prod(shape))
        column = np.zeros((3, *shape), dtype)
        assert t.fits(column, 3) and not t.fits(column, 2) and not t.fits(column.reshape(3, -1)[:, :0], 3)


@pytest.mark.parametrize("text", ["", "Number(Half)", "Number(Float", "Tensor(Float, 3)", "Tensor(Float, [a])",
                                  "Tensor(Float, [3,3])", "bytes", "Number(Float) "])
def test_texts_the_core_never_makes_are_refused(text):
    with pytest.raises(ValueError, match="field dtype|element type"):
        field_type(text)


def module_names() -> dict[str, Path | None]:
    names: dict[str, Path | None] = {
        ".".join(["zorvel_sdk", *p.relative_to(PACKAGE).with_suffix("").parts]).removesuffix(".__init__"): p
        for p in PACKAGE.rglob("*.py")}
    return {**names, "zorvel_sdk._sdk": None}  # the extension imports nothing of the package


def module_imports(path: Path | None, known: set[str]) -> set[str]:
    """The package modules a module imports when it is loaded (imports inside functions are
    made when called, for optional extras and command-line entry points). A name imported
    from the package itself is an edge to that submodule, or to the package's __init__."""
    found: set[str] = set()
    for node in ast.parse(path.read_text()).body if path else []:
        if isinstance(node, ast.ImportFrom) and node.level == 0 and (node.module or "").startswith("zorvel_sdk"):
            subs = {f"{node.module}.{a.name}" for a in node.names} & known
            found |= subs or {node.module}
            if len(subs) < len(node.names) and node.module in known:
                found.add(node.module)
        elif isinstance(node, ast.Import):
            found.update(a.name for a in node.names if a.name in known)
    return found


def test_no_module_of_the_package_imports_in_a_circle():
    names = module_names()
    graph = {m: module_imports(p, set(names)) - {m} for m, p in names.items()}

    def visit(m, path):
        assert m not in path, " -> ".join([*path[path.index(m):], m])
        for d in graph.get(m, ()):
            visit(d, [*path, m])

    for m in graph:
        visit(m, [])
    assert "zorvel_sdk.session" not in graph["zorvel_sdk._tap"] | graph["zorvel_sdk.record"] | graph["zorvel_sdk.lsl"]
