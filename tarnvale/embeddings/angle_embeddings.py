"""Feature maps that encode a data vector as rotation angles of a fixed gate structure.

Every data vector of one map gets the same gates; only the angles differ. The kernels use that:
`_batch_states` runs the same building code on whole columns of a data set, records the gates
once as an engine program and the angles as one matrix, and simulates every point in one engine
call. `encode` and the batch path share each map's building methods, so they cannot drift apart.
"""

from __future__ import annotations

from typing import Any, Callable

import numpy as np

from tarnvale._args import check_int, check_type
from tarnvale._lowering import EngineProgram
from tarnvale.core import GateProgram, GateType


def _check_length(data: Any, n_features: int) -> None:
    if len(data) != n_features:
        raise ValueError(f"Data dimension {len(data)} != n_features {n_features}")


class _AngleRecorder:
    """Stands in for a `GateProgram` while a map builds: gates go to an engine program, and each
    angle, a column of values over the batch, to the angle matrix."""

    def __init__(self, n_qubits: int, batch: int):
        self.program = EngineProgram(n_qubits)
        self.batch = batch
        self.columns: list[np.ndarray] = []

    def add_gate(self, gate_type, targets, controls=None, parameters=None, name=None) -> "_AngleRecorder":
        kind = GateType(gate_type).value
        if parameters and "angle" in parameters:
            column = np.broadcast_to(np.asarray(parameters["angle"], dtype=np.float64), (self.batch,))
            self.columns.append(column)
            self.program.add(kind, targets, (0.0,))
        else:
            self.program.add(kind, targets)
        return self

    def states(self) -> "_BatchStates":
        angles = np.stack(self.columns, axis=1) if self.columns else np.zeros((self.batch, 0))
        return _BatchStates(self.program, angles)


class _BatchStates:
    """The states of a batch of points that share one gate structure, simulated on demand."""

    def __init__(self, program: EngineProgram, angles: np.ndarray):
        self.program = program
        self.angles = angles
        self.n_qubits = program.n_qubits

    def __len__(self) -> int:
        return len(self.angles)

    def states(self, start: int, stop: int) -> np.ndarray:
        return self.program.states_for(self.angles[start:stop])


def _encoded(feature_map: Any, data: Any, *build_args: Any) -> GateProgram:
    """One data vector as a new program of the map's gates."""
    _check_length(data, feature_map.n_features)
    circuit = GateProgram(n_qubits=feature_map.n_features)
    feature_map._build(circuit, data, *build_args)
    return circuit


def _recorded_states(feature_map: Any, X: np.ndarray, *build_args: Any) -> _BatchStates:
    """A map's `_build` run once on the columns of a data set (after the length check `encode`
    makes per vector), recorded as one engine program and its angle matrix."""
    n = feature_map.n_features
    _check_length(X[0], n)
    recorder = _AngleRecorder(n, len(X))
    feature_map._build(recorder, [X[:, k] for k in range(n)], *build_args)
    return recorder.states()


def _identity(x):
    return x


def _elementwise(f: Callable[[Any], Any]) -> Callable[[np.ndarray], np.ndarray]:
    """A caller's scalar data map applied to each value of a column."""
    return lambda column: np.array([f(value) for value in column])


class ZZFeatureMap:
    """Hadamards, then `reps` data layers of RZ(2·f(x_q)) with ZZ interaction blocks between them."""

    _BATCH_METHODS = ("encode", "_add_entangling_layer", "_get_entangling_pairs", "_build")

    def __init__(self, n_features: int, reps: int = 2, entanglement: str = "full",
                 data_map_func: Callable[[float], float] | None = None):
        self.n_features = check_int(n_features, "n_features")
        self.reps = check_int(reps, "reps")
        self.entanglement = check_type(entanglement, "entanglement", str)
        self.data_map_func = data_map_func if data_map_func else _identity

    def encode(self, data: np.ndarray) -> GateProgram:
        return _encoded(self, data, self.data_map_func)

    def _build(self, circuit, data, f) -> None:
        n = self.n_features
        for q in range(n):
            circuit.add_gate(GateType.H, [q])
        for rep in range(self.reps):
            for q in range(n):
                circuit.add_gate(GateType.RZ, [q], parameters={"angle": 2 * f(data[q])})
            if rep < self.reps - 1 or self.reps == 1:
                self._add_entangling_layer(circuit, data, f)

    def _add_entangling_layer(self, circuit, data, f=None) -> None:
        f = self.data_map_func if f is None else f
        for i, j in self._get_entangling_pairs():
            a = f((np.pi - data[i]) * (np.pi - data[j]))
            circuit.add_gate(GateType.CNOT, [i, j])
            circuit.add_gate(GateType.RZ, [j], parameters={"angle": 2 * a})
            circuit.add_gate(GateType.CNOT, [i, j])

    def _get_entangling_pairs(self) -> list[tuple[int, int]]:
        n = self.n_features
        if self.entanglement == "full":
            return [(i, j) for i in range(n) for j in range(i + 1, n)]
        if self.entanglement == "linear":
            return [(i, i + 1) for i in range(n - 1)]
        if self.entanglement == "circular":
            return [(i, i + 1) for i in range(n - 1)] + ([(n - 1, 0)] if n > 2 else [])
        raise ValueError(f"Unknown entanglement: {self.entanglement}")

    def _batch_states(self, X: np.ndarray) -> _BatchStates:
        f = self.data_map_func
        # The identity works on whole columns; a caller's map is called per value.
        return _recorded_states(self, X, f if f is _identity else _elementwise(f))


_DEFAULT_PAULIS = ("Z", "ZZ")


class PauliFeatureMap:
    """Hadamards, then `reps` passes over the Pauli words: "Z"/"Y"/"X" rotate each qubit by 2·x,
    "ZZ" couples each pair by RZ(2·x_i·x_j) between CNOTs."""

    _BATCH_METHODS = ("encode", "_apply_pauli_rotation", "_get_pairs", "_build")

    def __init__(self, n_features: int, paulis: list[str] | None = None, reps: int = 2,
                 entanglement: str = "linear"):
        self.n_features = check_int(n_features, "n_features")
        # Each map owns its word list, so appending to one map's words changes no other map.
        self.paulis = list(_DEFAULT_PAULIS) if paulis is None else check_type(paulis, "paulis", list)
        self.reps = check_int(reps, "reps")
        self.entanglement = check_type(entanglement, "entanglement", str)

    def encode(self, data: np.ndarray) -> GateProgram:
        return _encoded(self, data)

    def _build(self, circuit, data) -> None:
        for i in range(self.n_features):
            circuit.add_gate(GateType.H, [i])
        for _ in range(self.reps):
            for pauli in self.paulis:
                self._apply_pauli_rotation(circuit, pauli, data)

    def _apply_pauli_rotation(self, circuit, pauli: str, data) -> None:
        check_type(pauli, "pauli", str)
        n = self.n_features
        single = {"Z": GateType.RZ, "Y": GateType.RY, "X": GateType.RX}.get(pauli)
        if single is not None:
            for i in range(n):
                circuit.add_gate(single, [i], parameters={"angle": 2 * data[i]})
        elif pauli == "ZZ":
            for i, j in self._get_pairs():
                circuit.add_gate(GateType.CNOT, [i, j])
                circuit.add_gate(GateType.RZ, [j], parameters={"angle": 2 * data[i] * data[j]})
                circuit.add_gate(GateType.CNOT, [i, j])

    def _get_pairs(self) -> list[tuple[int, int]]:
        n = self.n_features
        if self.entanglement == "linear":
            return [(i, i + 1) for i in range(n - 1)]
        if self.entanglement == "full":
            return [(i, j) for i in range(n) for j in range(i + 1, n)]
        return []

    def _batch_states(self, X: np.ndarray) -> _BatchStates:
        return _recorded_states(self, X)


class IQPFeatureMap:
    """Hadamards, `reps` layers of RZ(2·x) and H-CNOT-RZ(2·x_i·x_j)-CNOT-H blocks on every pair,
    closing Hadamards."""

    _BATCH_METHODS = ("encode", "_build")

    def __init__(self, n_features: int, reps: int = 2):
        self.n_features = check_int(n_features, "n_features")
        self.reps = check_int(reps, "reps")

    def encode(self, data: np.ndarray) -> GateProgram:
        return _encoded(self, data)

    def _build(self, circuit, data) -> None:
        n = self.n_features
        for i in range(n):
            circuit.add_gate(GateType.H, [i])
        for _ in range(self.reps):
            for i in range(n):
                circuit.add_gate(GateType.RZ, [i], parameters={"angle": 2 * data[i]})
            for i in range(n):
                for j in range(i + 1, n):
                    p = data[i] * data[j]
                    circuit.add_gate(GateType.H, [j])
                    circuit.add_gate(GateType.CNOT, [i, j])
                    circuit.add_gate(GateType.RZ, [j], parameters={"angle": 2 * p})
                    circuit.add_gate(GateType.CNOT, [i, j])
                    circuit.add_gate(GateType.H, [j])
        for i in range(n):
            circuit.add_gate(GateType.H, [i])

    def _batch_states(self, X: np.ndarray) -> _BatchStates:
        return _recorded_states(self, X)


_MAPS = (ZZFeatureMap, PauliFeatureMap, IQPFeatureMap)


def _batch_map(feature_map: Any):
    """The map behind a feature map that is exactly one of these maps' own `encode` (its building
    methods not overridden), else None."""
    owner = getattr(feature_map, "__self__", None)
    function = getattr(feature_map, "__func__", None)
    for cls in _MAPS:
        if function is cls.encode and isinstance(owner, cls):
            if all(getattr(type(owner), name) is getattr(cls, name) for name in cls._BATCH_METHODS):
                return owner
    return None
