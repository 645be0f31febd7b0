"""Package index of `tarnvale.core`.

The gate program model and its bridges load with the index; other public names load lazily from
the table below.
"""

from tarnvale._lazy import attach
from tarnvale.core.gate_program import Gate, GateProgram, GateType, Parameter
from tarnvale.core import format_bridges  # noqa: F401  attaches the conversions to GateProgram

_EXPORTS: dict[str, str] = {
    # name: submodule
}

__getattr__, __dir__, _lazy_all = attach(__name__, _EXPORTS)
__all__ = sorted({"Gate", "GateProgram", "GateType", "Parameter", *_lazy_all})
