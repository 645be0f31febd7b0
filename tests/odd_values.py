"""Values of kinds a caller defines, whose printed forms say less than they hold: number and text
subclasses with reprs of their own, a plain object, and a function defined again under its name."""

import enum
import sys
import types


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


class Plain:
    """An object with fields and no repr of its own (its repr names its address only)."""

    def __init__(self, **fields):
        self.__dict__.update(fields)


def notebook(monkeypatch):
    """`define(body)`: a function `ansatz` returning `body`, defined (again) in a module registered
    as a notebook's is, so that pickle finds it by name."""
    module = types.ModuleType("notebook")
    monkeypatch.setitem(sys.modules, module.__name__, module)

    def define(body):
        exec(f"def ansatz(x):\n    return {body}", module.__dict__)  # noqa: S102 - the test's own source
        return module.ansatz

    return define
