"""Layer circuits (dict-gate records with `n_qubits`, `gates`, `parameters`, `measurement_bases`).

One conversion serves every road: the job clients simulate the converted gates on the engine,
starting each circuit from its data state; the hardware shim turns the same gates, with the data
state prepared by RY and CNOT gates, into a `GateProgram`.

Gate entries ("type" first):
- "encoding": the circuit's input, `parameters["data"]` (2^n real numbers, renormalised; an
  all-zero row starts from |0…0⟩). Without "data" it is skipped. It must precede every gate.
- "H" "X" "Y" "Z" "S" "T" on "qubit"; "RX" "RY" "RZ" on "qubit" with angle `parameters[param]`
  (0.0 when the gate names none, or a name that is not there); "GPI" "GPI2" likewise, as the phase.
- "CNOT" "CZ" "SWAP" on "control", "target"; "MS" likewise, with "param" as its angle θ (the gate
  program's default π/4 when it names none).
A gate without its qubits is skipped with a warning; any other type fails the conversion.
Amplitude i of a state belongs to the bitstring, qubit 0 leftmost, that is i in binary.
"""

from __future__ import annotations

import logging
import math
from dataclasses import dataclass, field
from typing import Any, Callable, Sequence

import numpy as np

from tarnvale import _engine
from tarnvale._args import real_number
from tarnvale._lowering import EngineProgram, sample_state
from tarnvale._readout import z_from_outcomes
from tarnvale._state_prep import amplitude_preparation_ops, normalised_data_state

logger = logging.getLogger(__name__)

BASES = ("X", "Y", "Z")
_ONE_QUBIT = frozenset({"H", "X", "Y", "Z", "S", "T"})
_ROTATIONS = frozenset({"RX", "RY", "RZ"})
_PHASED = frozenset({"GPI", "GPI2"})
_TWO_QUBIT = frozenset({"CNOT", "CZ", "SWAP", "MS"})


@dataclass
class LayerGate:
    """One converted gate: a gate program type, its qubits and its gate-program parameters."""

    kind: str
    qubits: list[int]
    parameters: dict[str, Any] = field(default_factory=dict)

    def engine_params(self) -> tuple[float, ...]:
        # Values `_angle` found to be numbers; the engine refuses a NaN or infinite one.
        if self.kind in _ROTATIONS:
            return (real_number(self.parameters["angle"]),)
        if self.kind in _PHASED:
            return (real_number(self.parameters["phi"]),)
        if self.kind == "MS":
            return (0.0, 0.0, real_number(self.parameters.get("angle", np.pi / 4)))
        return ()


@dataclass
class LayerPlan:
    """A converted layer circuit: its gates, its data state (None: |0…0⟩) and its bases."""

    n_qubits: int
    gates: list[LayerGate]
    data_state: np.ndarray | None
    bases: list[str]
    gate_types_seen: dict[str, int]

    def structure(self) -> tuple:
        return (self.n_qubits, tuple((g.kind, tuple(g.qubits)) for g in self.gates))

    def engine_program(self, with_data_gates: bool = False) -> EngineProgram:
        program = EngineProgram(self.n_qubits)
        if with_data_gates and self.data_state is not None:
            for kind, targets, params in amplitude_preparation_ops(self.data_state):
                program.add(kind, targets, params)
        for gate in self.gates:
            program.add(gate.kind, gate.qubits, gate.engine_params())
        return program

    def initial_state(self) -> np.ndarray:
        if self.data_state is not None:
            return self.data_state.astype(np.complex128)
        state = np.zeros(1 << self.n_qubits, dtype=np.complex128)
        state[0] = 1.0
        return state


def _qubit(value: Any, n_qubits: int) -> int:
    if isinstance(value, bool) or not isinstance(value, (int, np.integer)) or not 0 <= int(value) < n_qubits:
        raise ValueError(f"Qubit indices must be in range [0, {n_qubits})")
    return int(value)


def _angle(parameters: Any, name: Any, gate_type: str, n_qubits: int, log: logging.Logger) -> Any:
    """The value named `name`, as found; one that is no number to the lowering is refused, and a NaN
    or infinite one is only logged (on small circuits)."""
    theta = parameters[name] if name and name in parameters else 0.0
    number = real_number(theta)
    if number is None:
        raise ValueError(f"{gate_type} gate parameter {name!r} is not a number: {theta!r}")
    if not math.isfinite(number) and n_qubits <= 4:
        log.error(f"Invalid parameter value for {gate_type} gate: {name}={theta}")
    return theta


def check_bases(bases: Any) -> list[str]:
    """The labels as a new list; ValueError naming a label other than "X", "Y", "Z"."""
    labels = list(bases)
    for label in labels:
        if label not in BASES:
            raise ValueError(f"Unknown measurement basis {label!r} (expected 'X', 'Y' or 'Z')")
    return labels


def plan_layer_circuit(circuit: Any, default_bases: Sequence[str], log: logging.Logger = logger) -> LayerPlan:
    """Converts one layer circuit. Attributes it lacks read as 4 qubits, no gates, no parameters
    and `default_bases` (so a plain dict is the empty circuit on 4 qubits)."""
    n_qubits = getattr(circuit, "n_qubits", 4)
    if isinstance(n_qubits, bool) or not isinstance(n_qubits, (int, np.integer)):
        raise ValueError(f"n_qubits must be a whole number, got {n_qubits!r}")
    n_qubits = int(n_qubits)
    if n_qubits < 0:
        raise ValueError(f"n_qubits must not be negative, got {n_qubits}")
    gates = getattr(circuit, "gates", [])
    parameters = getattr(circuit, "parameters", None)
    bases = check_bases(getattr(circuit, "measurement_bases", default_bases))
    plan = LayerPlan(n_qubits, [], None, bases, {})
    for gate in gates:
        gate_type = gate.get("type", "")
        plan.gate_types_seen[gate_type] = plan.gate_types_seen.get(gate_type, 0) + 1
        if gate_type == "encoding":
            if parameters is None or "data" not in parameters:
                log.debug("Skipping encoding gate (no data bound)")
                continue
            if plan.gates or plan.data_state is not None:
                raise ValueError("an encoding gate must come before every other gate")
            plan.data_state = normalised_data_state(parameters["data"], n_qubits)
        elif gate_type in _ONE_QUBIT or gate_type in _ROTATIONS or gate_type in _PHASED:
            qubit = gate.get("qubit")
            if qubit is None:
                log.warning(f"Skipping {gate_type} gate - no qubit specified")
                continue
            params = {}
            if gate_type in _ROTATIONS or gate_type in _PHASED:
                name = gate.get("param")
                theta = _angle(parameters if parameters is not None else {}, name, gate_type, n_qubits, log)
                params = {"angle" if gate_type in _ROTATIONS else "phi": theta}
            plan.gates.append(LayerGate(gate_type, [_qubit(qubit, n_qubits)], params))
        elif gate_type in _TWO_QUBIT:
            control, target = gate.get("control"), gate.get("target")
            if control is None or target is None:
                log.warning(f"Skipping {gate_type} gate - control or target not specified")
                continue
            qubits = [_qubit(control, n_qubits), _qubit(target, n_qubits)]
            if qubits[0] == qubits[1]:
                raise ValueError(f"{gate_type} gate needs two different qubits, got {qubits}")
            params = {}
            if gate_type == "MS" and gate.get("param"):
                params = {"angle": _angle(parameters if parameters is not None else {}, gate.get("param"),
                                          gate_type, n_qubits, log)}
            plan.gates.append(LayerGate(gate_type, qubits, params))
        else:
            raise ValueError(f"Unknown gate type: {gate_type!r}")
    return plan


def gate_program_ops(plan: LayerPlan) -> list[tuple[str, list[int], dict]]:
    """(gate type, targets, parameters) for a `GateProgram`: the data state's RY/CNOT gates first."""
    ops: list[tuple[str, list[int], dict]] = []
    if plan.data_state is not None:
        for kind, targets, params in amplitude_preparation_ops(plan.data_state):
            ops.append((kind, list(targets), {"angle": params[0]} if params else {}))
    ops.extend((g.kind, list(g.qubits), dict(g.parameters)) for g in plan.gates)
    return ops


# Basis changes before a Z measurement: H reads X, RX(π/2) reads Y.
BASIS_CHANGE: dict[str, tuple[str, dict]] = {"X": ("H", {}), "Y": ("RX", {"angle": np.pi / 2})}


def _rotated(states: np.ndarray, n_qubits: int, basis: str) -> np.ndarray:
    kind, params = BASIS_CHANGE[basis]
    program = EngineProgram(n_qubits)
    for q in range(n_qubits):
        program.add(kind, [q], tuple(params.values()))
    return _engine.simulate_from_states(program.compile(), states)


def simulate_plans(plans: Sequence[LayerPlan]) -> list[np.ndarray]:
    """Final states of the plans (0-qubit plans give [1]). Plans of one structure run as one
    engine call: one program, one initial state and one angle set per plan."""
    states: list[np.ndarray | None] = [None] * len(plans)
    groups: dict[tuple, list[int]] = {}
    for i, plan in enumerate(plans):
        if plan.n_qubits == 0:
            states[i] = np.ones(1, dtype=np.complex128)
        else:
            groups.setdefault(plan.structure(), []).append(i)
    for members in groups.values():
        first = plans[members[0]]
        program = first.engine_program()
        initial = np.stack([plans[i].initial_state() for i in members])
        param_sets = None
        if program.params.size:
            param_sets = np.array([[p for g in plans[i].gates for p in g.engine_params()] for i in members],
                                  dtype=np.float64)
        out = _engine.simulate_from_states(program.compile(), initial, param_sets)
        for row, i in enumerate(members):
            states[i] = out[row]
    return states  # type: ignore[return-value]


def _grouped_by_width(states: Sequence[np.ndarray]) -> dict[int, list[int]]:
    groups: dict[int, list[int]] = {}
    for i, s in enumerate(states):
        groups.setdefault(int(s.size).bit_length() - 1, []).append(i)
    return groups


def exact_expectations(plans: Sequence[LayerPlan]) -> list[dict[str, list[float]]]:
    """Exact ⟨X⟩, ⟨Y⟩, ⟨Z⟩ per qubit for each plan's bases, in its basis order. Draws nothing."""
    return [e for e, _ in _exact(plans)]


def _exact(plans: Sequence[LayerPlan]) -> list[tuple[dict[str, list[float]], np.ndarray]]:
    states = simulate_plans(plans)
    values: list[np.ndarray | None] = [None] * len(plans)
    for n, members in _grouped_by_width(states).items():
        if n == 0:
            for i in members:
                values[i] = np.zeros((3, 0))
            continue
        xyz = _engine.local_pauli_expectations(np.stack([states[i] for i in members]))
        for row, i in enumerate(members):
            values[i] = np.clip(xyz[row], -1.0, 1.0)
    return [({b: xyz[BASES.index(b)].tolist() for b in plan.bases}, state)
            for plan, state, xyz in zip(plans, states, values)]


def exact_results(plans: Sequence[LayerPlan], shots: int, metadata: Callable[[int], dict]) -> list[dict]:
    """Result records with exact ⟨X⟩, ⟨Y⟩, ⟨Z⟩ per requested basis and `shots` sampled counts.

    Seeds for the counts come from numpy's global generator, one per circuit in order.
    """
    return [{"expectations": expectations, "counts": _sample(state, plan.n_qubits, shots, _draw_seed()),
             "metadata": metadata(plan.n_qubits)}
            for plan, (expectations, state) in zip(plans, _exact(plans))]


def sampled_results(plans: Sequence[LayerPlan], shots: int, metadata: Callable[[int], dict]) -> list[dict]:
    """Result records whose every basis is estimated from `shots` measurements in that basis.

    Per circuit the Z sample is drawn first (its counts are the record's "counts"), then one
    sample per requested "X" or "Y" basis; seeds from numpy's global generator in that order.
    """
    states = simulate_plans(plans)
    rotated: dict[tuple[int, str], np.ndarray] = {}
    for n, members in _grouped_by_width(states).items():
        wanted = {b for i in members for b in plans[i].bases if b != "Z"}
        if n == 0 or not wanted:
            continue
        stacked = np.stack([states[i] for i in members])
        for basis in sorted(wanted):
            out = _rotated(stacked, n, basis)
            for row, i in enumerate(members):
                rotated[(i, basis)] = out[row]
    results = []
    for i, (plan, state) in enumerate(zip(plans, states)):
        n = plan.n_qubits
        z_outcomes, z_counts = _sample_arrays(state, shots, _draw_seed())
        expectations = {}
        for basis in plan.bases:
            if basis == "Z":
                outcomes, counts = z_outcomes, z_counts
            else:
                outcomes, counts = _sample_arrays(rotated[(i, basis)], shots, _draw_seed())
            expectations[basis] = np.clip(z_from_outcomes(outcomes, counts, n), -1.0, 1.0).tolist()
        counts_dict = {format(int(o), f"0{n}b") if n else "": int(c) for o, c in zip(z_outcomes, z_counts)}
        results.append({"expectations": expectations, "counts": counts_dict,
                        "metadata": metadata(n)})
    return results


def _draw_seed() -> int:
    return int(np.random.randint(0, 2**63 - 1, dtype=np.int64))


def _sample_arrays(state: np.ndarray, shots: int, seed: int) -> tuple[np.ndarray, np.ndarray]:
    if state.size == 1:
        return np.zeros(1, dtype=np.uint64), np.array([shots], dtype=np.uint64)
    return _engine.sample(np.ascontiguousarray(state), int(shots), int(seed))


def _sample(state: np.ndarray, n_qubits: int, shots: int, seed: int) -> dict:
    if n_qubits == 0:
        return {"": int(shots)}
    return sample_state(state, shots, seed)
