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
    "QubitVault": "qubit_vault",
    "DatabaseConfig": "qubit_vault",
    "QueryMode": "qubit_vault",
    "QueryResult": "qubit_vault",
    "Metrics": "qubit_vault",
    "ConnectionPool": "qubit_vault",
    "MockPineconeIndex": "qubit_vault",
    "SuperpositionKeeper": "superposition_keeper",
    "QuantumState": "superposition_keeper",
    "StateStatus": "superposition_keeper",
    "CorrelationGroups": "correlation_groups",
    "EntangledGroup": "correlation_groups",
    "BarrierCrosser": "barrier_crosser",
    "TunnelingResult": "barrier_crosser",
}

__getattr__, __dir__, _lazy_all = attach(__name__, _EXPORTS)
__all__ = sorted({"Gate", "GateProgram", "GateType", "Parameter", *_lazy_all})
