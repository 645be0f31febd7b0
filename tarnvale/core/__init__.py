"""Package index of `tarnvale.core`.

The gate program model and its bridges load with the index; other public names load lazily from
the table below.
"""

from tarnvale._lazy import attach
from tarnvale.core.gate_program import Gate, GateProgram, GateType, Parameter
from tarnvale.core import format_bridges  # noqa: F401  attaches the conversions to GateProgram
from tarnvale.core import gate_pruner  # noqa: F401  attaches GateProgram.optimize

_EXPORTS: dict[str, str] = {
    # name: submodule
    "GatePruner": "gate_pruner",
}

__getattr__, __dir__, _lazy_all = attach(__name__, _EXPORTS)
__all__ = sorted({"Gate", "GateProgram", "GateType", "Parameter", *_lazy_all})
