"""Values of kinds a caller defines, whose printed forms say less than they hold: number and text
subclasses with reprs of their own, a float and an array that carry a unit beside their numbers, a
plain object, values that hold themselves, arrays whose padding bytes differ, and a function or a
class defined again under its name."""

import enum
import sys
import types

import numpy as np


class Loss(float):
    def __repr__(self):
        return f"Loss({float(self):.3f})"


class Count(int):
    def __repr__(self):
        return "Count"


class Name(str):
    def __repr__(self):
        return "Name"


class Level(int, enum.Enum):
    LOW = 1
    HIGH = 7


class Metres(float):
    """A float with a unit in a slot (no `__dict__`): Metres(1.0, "km") is not Metres(1.0, "m")."""

    __slots__ = ("unit",)

    def __new__(cls, value, unit="m"):
        self = super().__new__(cls, value)
        self.unit = unit
        return self

    def __repr__(self):
        return f"Metres({float(self):.3f})"


class Quantity(np.ndarray):
    """An array with a unit beside its numbers, as unit libraries subclass numpy's."""

    def __new__(cls, values, unit):
        self = np.asarray(values, dtype=float).view(cls)
        self.unit = unit
        return self

    def __array_finalize__(self, obj):
        self.unit = getattr(obj, "unit", None)


class Plain:
    """An object with fields and no repr of its own (its repr names its address only)."""

    def __init__(self, **fields):
        self.__dict__.update(fields)


def with_padding(array, byte):
    """A copy of `array` with `byte` in every padding byte of its layout (a long double's bytes beyond
    its 80 bits, the gaps of an aligned record): the same values, other bytes."""
    copy = array.copy()
    raw = copy.reshape(-1).view(np.uint8).reshape(copy.size, copy.dtype.itemsize)
    if copy.dtype.names:
        used = np.zeros(copy.dtype.itemsize, bool)
        for name in copy.dtype.names:
            field, offset = copy.dtype.fields[name][:2]
            used[offset:offset + field.itemsize] = True
        raw[:, ~used] = byte
    else:  # x87 long doubles, alone or as the two parts of a complex one
        for start in range(0, copy.dtype.itemsize, 16):
            raw[:, start + 10:start + 16] = byte
    return copy


def holding_itself(value, under="me"):
    """`value` (a list, a dict or a Plain) with itself added as an item, a member or a field."""
    if isinstance(value, list):
        value.append(value)
    elif isinstance(value, dict):
        value[under] = value
    else:
        setattr(value, under, value)
    return value


def notebook(monkeypatch):
    """`define(body, kind)`: a function `ansatz` returning `body`, or a class `Ansatz` whose objects
    return it when called, defined (again) in a module registered as a notebook's is, so that pickle
    finds it by name."""
    module = types.ModuleType("notebook")
    monkeypatch.setitem(sys.modules, module.__name__, module)

    def define(body, kind="function"):
        if kind == "function":
            source = f"def ansatz(x):\n    return {body}"
        else:
            source = f"class Ansatz:\n    def __call__(self, x):\n        return {body}"
        exec(source, module.__dict__)  # noqa: S102 - the test's own source
        return module.ansatz if kind == "function" else module.Ansatz

    return define
