"""Compiles IonQ JSON circuits in the QIS gate set to IonQ's native gates (GPI, GPI2, MS).

The output equals the input up to global phase and is written as the IonQ lowering reads native
circuits: "gpi"/"gpi2" with "target" and "phase", "ms" with "targets", "phases" and "angle", all in
turns (0.25 turn is the fully entangling MS). The rewrite rules are the IonQ hardware device's.
"""

from __future__ import annotations

import copy
import logging
from typing import Any

import numpy as np

from tarnvale import _ionq_native
from tarnvale._lowering import _ionq_number, _ionq_qubits, lower_ionq_json
from tarnvale._args import check_bool, check_type

logger = logging.getLogger(__name__)

_TURN = 2.0 * np.pi
_PHASE_TOLERANCE = 1e-12

# QIS gate -> (rule name, fixed angle or None to read "rotation")
_ONE_QUBIT = {
    "h": ("H", 0.0), "x": ("X", 0.0), "y": ("Y", 0.0), "z": ("Z", 0.0),
    "s": ("RZ", np.pi / 2), "si": ("RZ", -np.pi / 2), "t": ("RZ", np.pi / 4), "ti": ("RZ", -np.pi / 4),
    "v": ("RX", np.pi / 2), "vi": ("RX", -np.pi / 2),
    "rx": ("RX", None), "ry": ("RY", None), "rz": ("RZ", None),
}
_TWO_QUBIT = frozenset({"cnot", "cx", "swap", "xx", "yy", "zz"})


def _turns(radians: float) -> float:
    return float(radians / _TURN % 1.0)


def _write(gate: tuple) -> dict:
    """A native gate of the shared rules (radians) as an IonQ JSON entry (turns)."""
    name, qubits, params = gate
    if name == "MS":
        return {"gate": "ms", "targets": list(qubits), "phases": [_turns(params["phi0"]), _turns(params["phi1"])],
                "angle": float(params["angle"] / _TURN)}
    return {"gate": name.lower(), "target": qubits[0], "phase": _turns(params["phi"])}


def _cancels(first: dict, second: dict) -> bool:
    """GPI(φ)·GPI(φ) = I and GPI2(φ)·GPI2(φ + ½ turn) = I, exactly."""
    if first["gate"] != second["gate"]:
        return False
    offset = 0.0 if first["gate"] == "gpi" else 0.5
    difference = (second["phase"] - first["phase"] - offset) % 1.0
    return min(difference, 1.0 - difference) < _PHASE_TOLERANCE


class IonQNativeGateCompiler:
    """QIS → native compiler with an exact peephole.

    `optimize_depth` removes pairs of one-qubit native gates that meet on a qubit and multiply to the
    identity (repeatedly, so chains collapse). `optimize_fidelity` is stored only: nothing reads it.
    """

    def __init__(self, optimize_depth: bool = True, optimize_fidelity: bool = True):
        self.optimize_depth = check_bool(optimize_depth)
        self.optimize_fidelity = check_bool(optimize_fidelity)
        self.circuits_compiled = 0
        self.total_gates_compiled = 0
        self.total_gates_reduced = 0
        self._reduction_pct_sum = 0.0

    def compile_circuit(self, circuit: dict) -> dict:
        """A new native circuit {"qubits", "gateset": "native", "circuit"}; the caller's dict is untouched.
        A circuit already native comes back as a copy. A circuit the IonQ lowering refuses (a
        non-finite rotation, a rotation on a fixed gate, a qubit out of range, ...) is refused
        here too, with its ValueError: compiled, it would turn into native gates that look valid."""
        circuit = check_type(circuit, "circuit", dict)
        source = circuit.get("circuit", [])
        already_native = circuit.get("gateset") == "native"
        # Compiled first, so that a gate without a native form is named as such; then the
        # lowering's own checks, which compiling alone would pass over.
        native = [] if already_native else [gate for entry in source for gate in self._compile_gate(entry)]
        lower_ionq_json(circuit).check_qubits()
        if already_native:
            self._count(len(source), 0, 0)
            return copy.deepcopy(circuit)
        emitted = len(native)
        if self.optimize_depth:
            native = _peephole(native)
        self._count(len(source), emitted - len(native), emitted)
        return {"qubits": circuit.get("qubits"), "gateset": "native", "circuit": native}

    def _compile_gate(self, entry: Any) -> list[dict]:
        if not isinstance(entry, dict):
            raise ValueError(f"IonQ gate must be a dict, got {entry!r}")
        name = str(entry.get("gate", "")).lower()
        targets = _ionq_qubits(entry, "target", "targets")
        controls = _ionq_qubits(entry, "control", "controls")
        if name not in _ONE_QUBIT and name not in _TWO_QUBIT:
            raise ValueError(f"Cannot compile IonQ gate {name!r} to native gates")
        if not targets:
            raise ValueError(f"IonQ gate {name!r} has no target")
        if name in ("cnot", "cx"):
            if len(controls) != 1 or len(targets) != 1:
                raise ValueError(f"Cannot compile IonQ gate {name!r} with controls {controls} and targets {targets}: "
                                 f"only one control and one target compile")
            rules = _ionq_native.cnot(controls[0], targets[0])
        elif controls:
            raise ValueError(f"Cannot compile controlled IonQ gate {name!r} to native gates")
        elif name in _ONE_QUBIT:
            rule, fixed = _ONE_QUBIT[name]
            if name == "z" and "rotation" in entry:  # the phase gate P(θ) = RZ(θ) up to phase
                rule, fixed = "RZ", None
            theta = _ionq_number(entry, "rotation") if fixed is None else fixed
            rules = [gate for q in targets for gate in _ionq_native.native_rule(rule, [q], theta)]
        else:
            if len(targets) != 2:
                raise ValueError(f"IonQ gate {name!r} needs two targets")
            rules = _two_qubit(name, *targets, entry)
        return [_write(gate) for gate in rules]

    def _count(self, source_gates: int, reduced: int, emitted: int) -> None:
        self.circuits_compiled += 1
        self.total_gates_compiled += source_gates
        self.total_gates_reduced += reduced
        self._reduction_pct_sum += 100.0 * reduced / emitted if emitted else 0.0

    def get_stats(self) -> dict[str, Any]:
        """Cumulative: source gates compiled, gates the peephole removed, and the mean over circuits of
        the share of emitted native gates it removed, in percent."""
        return {
            "circuits_compiled": self.circuits_compiled,
            "total_gates_compiled": self.total_gates_compiled,
            "total_gates_reduced": self.total_gates_reduced,
            "avg_reduction_pct": self._reduction_pct_sum / self.circuits_compiled if self.circuits_compiled else 0.0,
        }


def _two_qubit(name: str, a: int, b: int, entry: dict) -> list:
    if name == "swap":
        return _ionq_native.swap(a, b)
    theta = _ionq_number(entry, "rotation")
    if name == "xx":
        return [_ionq_native.ms(a, b, theta)]
    if name == "yy":  # σ at φ = π/2 is Y
        return [_ionq_native.ms(a, b, theta, np.pi / 2, np.pi / 2)]
    # zz: H⊗H · XX(θ) · H⊗H
    return [*_ionq_native.hadamard(a), *_ionq_native.hadamard(b), _ionq_native.ms(a, b, theta),
            *_ionq_native.hadamard(a), *_ionq_native.hadamard(b)]


def _peephole(gates: list[dict]) -> list[dict]:
    """Removes one-qubit pairs that meet on their qubit (no gate on it in between) and cancel."""
    kept: list = []
    last_on: dict[int, int] = {}  # qubit -> index into kept of its latest gate
    below: dict[int, Any] = {}  # index into kept -> the qubit's previous latest gate index
    for gate in gates:
        if gate["gate"] == "ms":
            index = len(kept)
            kept.append(gate)
            for q in gate["targets"]:
                last_on[q] = index
            continue
        q = gate["target"]
        previous = last_on.get(q)
        if previous is not None and kept[previous] is not None and kept[previous]["gate"] != "ms" \
                and _cancels(kept[previous], gate):
            kept[previous] = None
            restored = below.pop(previous)
            if restored is None:
                del last_on[q]
            else:
                last_on[q] = restored
            continue
        index = len(kept)
        kept.append(gate)
        below[index] = previous
        last_on[q] = index
    return [gate for gate in kept if gate is not None]
