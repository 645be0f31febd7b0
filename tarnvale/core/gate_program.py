"""The framework-neutral gate program: gate kinds, parameters, gates and programs.

A program is a qubit count, an ordered list of `Gate` records, a map of named
symbolic `Parameter`s that its gates share, and free-form metadata. Its dict and
JSON forms are pure functions of its content, so the JSON text also serves as a
cache key. The Cirq, Qiskit and IonQ native bridges attach themselves to
`GateProgram` from `tarnvale.core.format_bridges`.
"""

from __future__ import annotations

import copy as _copy
import json
import numbers
from dataclasses import dataclass
from enum import Enum
from typing import Any

import numpy as np

from tarnvale._args import angle_number, check_int, check_type, real_number, scalar_number


class GateType(str, Enum):
    """Supported quantum gate types"""

    H = "H"
    X = "X"
    Y = "Y"
    Z = "Z"
    S = "S"
    T = "T"
    RX = "RX"
    RY = "RY"
    RZ = "RZ"
    CNOT = "CNOT"
    CZ = "CZ"
    SWAP = "SWAP"
    GPI = "GPI"
    GPI2 = "GPI2"
    MS = "MS"
    CCX = "CCX"
    CSWAP = "CSWAP"

    @classmethod
    def _missing_(cls, value):
        # The enum's own message, plus the choices: a misspelt or unsupported gate is then a
        # one-look fix.
        choices = ", ".join(member.value for member in cls)
        raise ValueError(f"{value!r} is not a valid {cls.__qualname__}; valid gate types: {choices}")


_SINGLE_QUBIT_GATES = frozenset({GateType.H, GateType.X, GateType.Y, GateType.Z, GateType.S, GateType.T,
                                 GateType.RX, GateType.RY, GateType.RZ, GateType.GPI, GateType.GPI2})
_TWO_QUBIT_GATES = frozenset({GateType.CNOT, GateType.CZ, GateType.SWAP, GateType.MS})


@dataclass
class Parameter:
    """A gate parameter: either a fixed numeric value or a symbolic parameter named by a string, for training."""

    name: str
    value: float | None = None
    is_symbolic: bool = False

    def __deepcopy__(self, memo: dict) -> "Parameter":
        value = self.value
        if getattr(value, "grad_fn", None) is not None:
            # A tensor computed inside an autograd graph (an element of trainable weights) has no deep
            # copy; the copy holds the same number outside the graph.
            value = value.detach().clone()
        else:
            value = _copy.deepcopy(value, memo)
        return type(self)(self.name, value, self.is_symbolic)

    def to_dict(self) -> dict:
        return {"name": self.name, "value": self.value, "is_symbolic": self.is_symbolic}

    @classmethod
    def from_dict(cls, data: dict) -> "Parameter":
        check_type(data, "data", dict)
        return cls(**data)


def _is_unbound(value) -> bool:
    """Whether a gate parameter value is a Parameter with no number yet (symbolic, or bound to None)."""
    return isinstance(value, Parameter) and (value.is_symbolic or value.value is None)


@dataclass
class Gate:
    """Represents a quantum gate in the circuit"""

    gate_type: GateType
    targets: list[int]
    controls: list[int] | None = None
    parameters: dict[str, Any] | None = None
    name: str | None = None

    def __post_init__(self) -> None:
        if isinstance(self.gate_type, str):
            self.gate_type = GateType(self.gate_type)
        if isinstance(self.targets, int):
            self.targets = [self.targets]
        self._validate_gate()

    def _validate_gate(self) -> None:
        n_targets = len(self.targets)
        if self.gate_type in _SINGLE_QUBIT_GATES and n_targets != 1:
            raise ValueError(f"{self.gate_type} requires exactly 1 target qubit")
        if self.gate_type in _TWO_QUBIT_GATES and n_targets != 2:
            raise ValueError(f"{self.gate_type} requires exactly 2 target qubits")

    def to_dict(self) -> dict:
        entry: dict[str, Any] = {
            "gate_type": self.gate_type.value if isinstance(self.gate_type, GateType) else self.gate_type,
            "targets": self.targets,
        }
        if self.controls is not None:
            entry["controls"] = self.controls
        if self.parameters is not None:
            entry["parameters"] = {key: value.to_dict() if isinstance(value, Parameter) else value
                                   for key, value in self.parameters.items()}
        if self.name is not None:
            entry["name"] = self.name
        return entry

    @classmethod
    def from_dict(cls, data: dict) -> "Gate":
        check_type(data, "data", dict)
        fields = dict(data)
        params = fields.get("parameters")
        if params is not None:
            fields["parameters"] = {
                key: Parameter.from_dict(value) if isinstance(value, dict) and "name" in value else value
                for key, value in params.items()
            }
        return cls(**fields)


def gate_qubits(gate: Gate) -> set:
    """Every qubit a gate acts on: its targets and its controls."""
    qubits = set(gate.targets)
    if gate.controls:
        qubits.update(gate.controls)
    return qubits


def _numeric_angle(value: Any, kind: Any, targets: list, key: str) -> int | float:
    """A gate parameter as stored: the number the lowering reads it as, an integer kept as one.

    A numpy scalar, 0-d array or 0-d tensor becomes the Python number it holds, so that the angle is
    kept and the program still encodes as JSON. A value the lowering cannot read is refused here,
    naming the gate and key: dropped, the gate would run with its default angle.
    """
    number = scalar_number(value)
    if isinstance(number, int):
        return number
    real = real_number(number)
    if real is None:
        angle_number(value, f"{getattr(kind, 'value', kind)} gate on qubits {list(targets)}", key)  # raises
    return real


def _unencodable(value: Any, where: str) -> tuple[str, Any] | None:
    """The first place in a dict form that the JSON encoder refuses, and the value there."""
    if isinstance(value, dict):
        for key, item in value.items():
            found = _unencodable(item, f"{where}[{key!r}]")
            if found:
                return found
        return None
    if isinstance(value, (list, tuple)):
        for position, item in enumerate(value):
            found = _unencodable(item, f"{where}[{position}]")
            if found:
                return found
        return None
    if value is None or isinstance(value, (str, int, float)):
        return None
    return where, value


def _check_range(qubits: list, n_qubits: int) -> None:
    for q in qubits:
        # A bool passes for 0 or 1 and a float fails only in a writer: neither names a qubit.
        if type(q) is not int and (isinstance(q, (bool, np.bool_)) or not isinstance(q, numbers.Integral)):
            raise TypeError(f"Qubit indices must be integers, not {type(q).__name__} {q!r}")
        if q >= n_qubits or q < 0:
            raise ValueError(f"Qubit indices must be in range [0, {n_qubits})")


class GateProgram:
    """A framework-agnostic quantum circuit representation.

    Converts to and from the supported frameworks and carries symbolic parameters
    that its gates share, so one binding reaches every gate that uses a name.

    ``GateProgram(n_qubits)`` starts empty; ``add_gate(gate_type, targets, parameters=None)``
    appends a gate and returns the program, so calls chain::

        bell = GateProgram(2).add_gate("H", 0).add_gate("CNOT", [0, 1])
        ry = GateProgram(1).add_gate("RY", 0, parameters={"angle": "theta"})
        bound = ry.bind_parameters({"theta": 0.3})

    ``gate_type`` is a `GateType` or its name ("H", "RX", "CNOT", "MS", ...; an unknown name is a
    ValueError listing the valid ones). Every qubit of a gate goes in ``targets``: CNOT is
    [control, target], CCX [c0, c1, target], CSWAP [control, a, b]. Angles are radians under
    "angle"; MS takes θ under "angle" and optional phases "phi0", "phi1"; GPI and GPI2 take "phi".
    A string value names a symbolic parameter. Qubit 0 is the most significant bit of a state index
    and the leftmost character of a bit string wherever the library simulates or samples a program.
    Conversions: `to_cirq`, `to_qiskit`, `to_ionq_native`, `from_cirq`, `from_qiskit` (attached
    by `tarnvale.core.format_bridges`), `to_json` / `from_json`.
    """

    def __init__(self, n_qubits: int):
        n_qubits = check_int(n_qubits, "n_qubits")
        if n_qubits < 1:
            raise ValueError("Circuit must have at least 1 qubit")
        self.n_qubits = n_qubits
        self.gates: list[Gate] = []
        self.parameters: dict[str, Parameter] = {}
        self._metadata: dict = {}
        self._depth: int | None = None

    # Building --------------------------------------------------------------

    def add_gate(self, gate_type: GateType | str, targets: int | list[int], controls: int | list[int] | None = None,
                 parameters: dict | None = None, name: str | None = None) -> "GateProgram":
        check_type(parameters, "parameters", dict, optional=True)
        check_type(name, "name", str, optional=True)
        if isinstance(targets, int):
            targets = [targets]
        if isinstance(controls, int):
            controls = [controls]

        _check_range(list(targets) + list(controls or []), self.n_qubits)

        processed_params: dict | None = None
        if parameters is not None:
            processed_params = {}
            for key, value in parameters.items():
                if isinstance(value, str):
                    if value not in self.parameters:
                        self.parameters[value] = Parameter(name=value, value=None, is_symbolic=True)
                    processed_params[key] = self.parameters[value]
                elif isinstance(value, Parameter):
                    processed_params[key] = value
                    if value.is_symbolic and value.name not in self.parameters:
                        self.parameters[value.name] = value
                elif value is not None:
                    processed_params[key] = _numeric_angle(value, gate_type, targets, key)

        gate = Gate(gate_type=gate_type, targets=targets, controls=controls, parameters=processed_params, name=name)
        self.gates.append(gate)
        self._depth = None
        return self

    def add_parameterized_layer(self, gate_type: GateType | str, param_prefix: str,
                                qubits: list[int] | None = None) -> "GateProgram":
        check_type(param_prefix, "param_prefix", str)
        check_type(qubits, "qubits", list, optional=True)
        if qubits is None:
            qubits = list(range(self.n_qubits))
        for q in qubits:
            self.add_gate(gate_type, [q], parameters={"angle": f"{param_prefix}_{q}"})
        return self

    def add_entangling_layer(self, gate_type: GateType | str = GateType.CNOT, pattern: str = "linear") -> "GateProgram":
        check_type(pattern, "pattern", str)
        n = self.n_qubits
        if pattern == "linear":
            pairs = [[i, i + 1] for i in range(n - 1)]
        elif pattern == "circular":
            pairs = [[i, i + 1] for i in range(n - 1)] + ([[n - 1, 0]] if n > 2 else [])
        elif pattern == "full":
            pairs = [[i, j] for i in range(n) for j in range(i + 1, n)]
        else:
            raise ValueError(f"Unknown entanglement pattern: {pattern}")
        for pair in pairs:
            self.add_gate(gate_type, pair)
        return self

    # Reading ---------------------------------------------------------------

    @property
    def depth(self) -> int:
        if self._depth is not None:
            return self._depth
        qubit_times = [0] * self.n_qubits
        for gate in self.gates:
            involved = gate_qubits(gate)
            ready_time = max(qubit_times[q] for q in involved)
            for q in involved:
                qubit_times[q] = ready_time + 1
        self._depth = max(qubit_times) if qubit_times else 0
        return self._depth

    @property
    def n_parameters(self) -> int:
        return len(self.parameters)

    def get_parameter_names(self) -> list[str]:
        return list(self.parameters)

    def bind_parameters(self, values: dict) -> "GateProgram":
        check_type(values, "values", dict)
        new_circuit = self.copy()
        for name, value in values.items():
            param = new_circuit.parameters.get(name)
            if param is not None:
                param.value = value
                param.is_symbolic = False
        return new_circuit

    def copy(self) -> "GateProgram":
        # deepcopy keeps the sharing of one Parameter between the map and its gates.
        return _copy.deepcopy(self)

    # Dict and JSON form ------------------------------------------------------

    def to_json(self) -> str:
        data = self.to_dict()
        try:
            return json.dumps(data, indent=2)
        except TypeError:
            found = _unencodable(data, "program")
            if found is None:  # a key of a kind JSON refuses: its own message names it
                raise
            where, value = found
            raise TypeError(f"{where} holds {value!r}, a {type(value).__module__}.{type(value).__qualname__}, "
                            f"which JSON cannot carry; store a plain Python value there") from None

    def to_dict(self) -> dict:
        return {
            "n_qubits": self.n_qubits,
            "gates": [gate.to_dict() for gate in self.gates],
            "parameters": {name: param.to_dict() for name, param in self.parameters.items()},
            "metadata": self._metadata,
        }

    @classmethod
    def from_json(cls, json_str: str) -> "GateProgram":
        check_type(json_str, "json_str", str)
        return cls.from_dict(json.loads(json_str))

    @classmethod
    def from_dict(cls, data: dict) -> "GateProgram":
        check_type(data, "data", dict)
        program = cls(n_qubits=data["n_qubits"])
        program.parameters = {name: Parameter.from_dict(entry) for name, entry in data["parameters"].items()}
        program.gates = [Gate.from_dict(entry) for entry in data["gates"]]
        # Checked as `add_gate` checks: an index out of range would reach another qubit
        # (-1 is the last one to a list) in every writer and device.
        for gate in program.gates:
            controls = [gate.controls] if isinstance(gate.controls, int) else list(gate.controls or [])
            _check_range(list(gate.targets) + controls, program.n_qubits)
        program._link_gate_parameters()
        program._metadata = data["metadata"] if "metadata" in data else {}
        return program

    def _link_gate_parameters(self) -> None:
        # The text names a shared parameter once per use; point each gate back at the
        # program's object of that name so that binding reaches the gates again.
        for gate in self.gates:
            if not gate.parameters:
                continue
            for key, value in gate.parameters.items():
                if isinstance(value, Parameter) and isinstance(value.name, str):
                    shared = self.parameters.get(value.name)
                    if shared is not None and shared == value:
                        gate.parameters[key] = shared

    # Summaries ---------------------------------------------------------------

    def __len__(self) -> int:
        return len(self.gates)

    def __repr__(self) -> str:
        return (f"GateProgram(n_qubits={self.n_qubits}, n_gates={len(self.gates)}, "
                f"n_parameters={self.n_parameters}, depth={self.depth})")

    def __str__(self) -> str:
        lines = [
            "GateProgram:",
            f"  Qubits: {self.n_qubits}",
            f"  Gates: {len(self.gates)}",
            f"  Depth: {self.depth}",
            f"  Parameters: {self.n_parameters}",
        ]
        if self.parameters:
            lines.append("  Parameter names:")
            lines.extend(f"    - {name}" for name in sorted(self.parameters))
        return "\n".join(lines)
