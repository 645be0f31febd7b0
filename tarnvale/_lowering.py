"""The one place where the library's circuit forms become engine programs.

Every simulating caller lowers its circuit here and runs it on ``tarnvale._engine``;
there is no second simulator in the package.

Engine conventions (see engine/include/tarnvale/common.hpp):
- Qubit q of an n-qubit state is bit (n - 1 - q) of the amplitude index, so the
  index written in binary with n digits is the bitstring with qubit 0 leftmost.
  Qiskit orders the other way round.
- Angles and phases are radians. GPI(φ) = [[0, e^-iφ], [e^iφ, 0]];
  GPI2(φ) = [[1, -i e^-iφ], [-i e^iφ, 1]]/√2; MS takes (φ0, φ1, θ) and is
  exp(-iθ/2 σφ0⊗σφ1) with σφ = cos φ X + sin φ Y. IonQ's wire format uses turns
  (1 turn = 2π) and is converted where it is read or written.
- An op's qubits are its gate's own qubits (CNOT [control, target], CCX [c0, c1,
  target], CSWAP [control, a, b]); any op may carry extra controls.

Kinds: I H X Y Z S SDG T TDG P RX RY RZ CNOT CZ SWAP CCX CSWAP GPI GPI2 MS MATRIX.
"""

from __future__ import annotations

import functools
from typing import Iterable, Sequence

import math
import operator

import numpy as np

from tarnvale import _engine
from tarnvale._args import angle_number, real_number

KIND_CODES: dict[str, int] = dict(_engine.KIND_CODES)


def bitstring(index: int, n_qubits: int) -> str:
    """Outcome index as a bitstring, qubit 0 leftmost."""
    return format(int(index), f"0{n_qubits}b")


def _qubit_index(q) -> int:
    """A qubit index as an int; integral floats (1.0 from JSON) pass, 0.5 or "0" do not."""
    try:
        return operator.index(q)
    except TypeError:
        pass
    if isinstance(q, (float, np.floating)) and float(q).is_integer():
        return int(q)
    raise ValueError(f"qubit index {q!r} is not an integer")


class EngineProgram:
    """An engine program under construction: ops are appended, then run in one call."""

    __slots__ = ("n_qubits", "_kinds", "_ncontrols", "_qubits", "_qoff", "_params", "_poff", "_moff", "_matrices",
                 "_compiled")

    def __init__(self, n_qubits: int):
        self.n_qubits = int(n_qubits)
        self._kinds: list[int] = []
        self._ncontrols: list[int] = []
        self._qubits: list[int] = []
        self._qoff: list[int] = [0]
        self._params: list[float] = []
        self._poff: list[int] = [0]
        self._moff: list[int] = []
        self._matrices: list[np.ndarray] = []
        self._compiled: _engine.Program | None = None

    def add(self, kind: str, targets: Sequence[int], params: Sequence[float] = (), controls: Sequence[int] = (),
            matrix: np.ndarray | None = None) -> "EngineProgram":
        code = KIND_CODES.get(kind)
        if code is None:
            raise ValueError(f"unknown gate kind {kind!r}")
        if kind == "MATRIX":
            d = 1 << len(targets)
            if np.shape(matrix) != (d, d):
                raise ValueError(f"matrix gate on {len(targets)} qubit(s) needs a {d}x{d} matrix, "
                                 f"got shape {np.shape(matrix)}")
        controls = [_qubit_index(q) for q in controls]
        targets = [_qubit_index(q) for q in targets]
        params = [float(p) for p in params]
        for p in params:
            if not math.isfinite(p):
                raise ValueError(f"gate {kind} on qubit(s) {targets}: angle {p} is not a finite number")
        self._kinds.append(code)
        self._ncontrols.append(len(controls))
        self._qubits.extend(controls)
        self._qubits.extend(targets)
        self._qoff.append(len(self._qubits))
        self._params.extend(params)
        self._poff.append(len(self._params))
        if kind == "MATRIX":
            m = np.ascontiguousarray(matrix, dtype=np.complex128).ravel()
            self._moff.append(sum(a.size for a in self._matrices))
            self._matrices.append(m)
        else:
            self._moff.append(-1)
        self._compiled = None
        return self

    def __getstate__(self) -> dict:
        # The compiled engine program does not pickle; copies compile again on first use.
        return {name: getattr(self, name) for name in self.__slots__ if name != "_compiled"}

    def __setstate__(self, state: dict) -> None:
        for name, value in state.items():
            setattr(self, name, value)
        self._compiled = None

    @property
    def n_ops(self) -> int:
        return len(self._kinds)

    @property
    def params(self) -> np.ndarray:
        """The program's angles in op order (the layout `params=` overrides expect)."""
        return np.asarray(self._params, dtype=np.float64)

    def check_qubits(self) -> "EngineProgram":
        """What `compile` checks of each op's qubits (in range, none twice), with its messages, for a
        program that is only validated: a format conversion has no simulator's qubit limit."""
        names = {code: kind for kind, code in KIND_CODES.items()}
        for op, code in enumerate(self._kinds):
            qubits = self._qubits[self._qoff[op]:self._qoff[op + 1]]
            for position, qubit in enumerate(qubits):
                if not 0 <= qubit < self.n_qubits:
                    raise ValueError(f"gate {names[code]}: qubit index {qubit} out of range for "
                                     f"{self.n_qubits} qubit(s)")
                if qubit in qubits[:position]:
                    raise ValueError(f"gate {names[code]}: qubit {qubit} used twice")
        return self

    def compile(self) -> _engine.Program:
        """The validated engine program (ValueError for bad qubits, arities or parameter counts)."""
        if self._compiled is None:
            matrices = np.concatenate(self._matrices) if self._matrices else np.zeros(0, np.complex128)
            self._compiled = _engine.Program(
                self.n_qubits,
                np.asarray(self._kinds, np.int32),
                np.asarray(self._ncontrols, np.int32),
                np.asarray(self._qoff, np.int64),
                np.asarray(self._qubits, np.int32),
                np.asarray(self._poff, np.int64),
                np.asarray(self._params, np.float64),
                np.asarray(self._moff, np.int64),
                matrices,
            )
        return self._compiled

    # Running -----------------------------------------------------------------

    def state(self, initial: np.ndarray | None = None, params: np.ndarray | None = None) -> np.ndarray:
        """Final state vector (complex128, 2^n), from |0…0⟩ or `initial`."""
        if initial is not None:
            initial = np.ascontiguousarray(initial, dtype=np.complex128)
        if params is not None:
            params = np.ascontiguousarray(params, dtype=np.float64)
        return _engine.simulate(self.compile(), initial, params)

    def states_for(self, param_sets: np.ndarray) -> np.ndarray:
        """States for each row of `param_sets` (B × n_params), shape (B, 2^n)."""
        return _engine.simulate_param_batch(self.compile(), np.ascontiguousarray(param_sets, dtype=np.float64))

    def unitary(self) -> np.ndarray:
        return _engine.unitary(self.compile())

    def probabilities(self) -> np.ndarray:
        return _engine.probabilities(self.state())

    def sample_counts(self, shots: int, seed: int, keys: str = "bitstring") -> dict:
        return sample_state(self.state(), shots, seed, keys)


def lower_ops(n_qubits: int, ops: Iterable[Sequence]) -> EngineProgram:
    """Plain arrays: each op is (kind, targets[, params[, controls[, matrix]]])."""
    program = EngineProgram(n_qubits)
    for op in ops:
        program.add(*op)
    return program


def simulate_programs(programs: Sequence[EngineProgram]) -> np.ndarray:
    """States of several programs with one qubit count, computed in parallel: (B, 2^n)."""
    return _engine.simulate_programs([p.compile() for p in programs])


def structure_key(program: EngineProgram) -> tuple | None:
    """What two programs must share to run as one structure with different angles (None: never shared)."""
    if program._matrices:
        return None
    return (program.n_qubits, tuple(program._kinds), tuple(program._ncontrols), tuple(program._qubits),
            tuple(program._poff))


def sample_param_batch(program: EngineProgram, param_sets: np.ndarray, shots: Sequence[int],
                       seeds: Sequence[int]) -> list[dict]:
    """Counts (bitstring keys) of one structure run once per row of angles, in one engine call.

    Row b draws exactly what ``sample_state(program.state(params=row), shots[b], seeds[b])`` draws.
    """
    runs = _engine.sample_param_batch(program.compile(), np.ascontiguousarray(param_sets, dtype=np.float64),
                                      np.asarray(shots, dtype=np.uint64), np.asarray(seeds, dtype=np.uint64))
    return [counts_dict(outcomes, counts, program.n_qubits) for outcomes, counts in runs]


def sample_programs(programs: Sequence[EngineProgram], shots: Sequence[int], seeds: Sequence[int]) -> list[dict]:
    """Counts (bitstring keys) of several programs of any widths, in one engine call."""
    runs = _engine.sample_programs([p.compile() for p in programs], np.asarray(shots, dtype=np.uint64),
                                   np.asarray(seeds, dtype=np.uint64))
    return [counts_dict(outcomes, counts, p.n_qubits) for p, (outcomes, counts) in zip(programs, runs)]


def counts_dict(outcomes: np.ndarray, counts: np.ndarray, n_qubits: int, keys: str = "bitstring") -> dict:
    if keys == "int":
        return {int(o): int(c) for o, c in zip(outcomes.tolist(), counts.tolist())}
    if keys != "bitstring":
        raise ValueError(f"keys must be 'bitstring' or 'int', got {keys!r}")
    if n_qubits <= _KEY_TABLE_QUBITS:
        table = _bitstrings(n_qubits)
        return dict(zip(map(table.__getitem__, outcomes.tolist()), counts.tolist()))
    fmt = f"0{n_qubits}b"
    return {format(o, fmt): c for o, c in zip(outcomes.tolist(), counts.tolist())}


# Counts keys come from a table of every bitstring up to this width (2^16 strings, a few MB).
_KEY_TABLE_QUBITS = 16


@functools.lru_cache(maxsize=None)
def _bitstrings(n_qubits: int) -> tuple[str, ...]:
    fmt = f"0{n_qubits}b"
    return tuple(format(i, fmt) for i in range(1 << n_qubits))


def sample_state(state: np.ndarray, shots: int, seed: int, keys: str = "bitstring") -> dict:
    """`shots` outcomes of measuring every qubit, as counts keyed by bitstring (qubit 0 leftmost) or int."""
    state = np.ascontiguousarray(state, dtype=np.complex128)
    outcomes, counts = _engine.sample(state, int(shots), int(seed))
    n = int(state.size).bit_length() - 1
    return counts_dict(outcomes, counts, n, keys)


def sample_probabilities(probabilities: np.ndarray, shots: int, seed: int) -> tuple[np.ndarray, np.ndarray]:
    """(outcomes, counts) drawn from a distribution over indices."""
    return _engine.sample_probabilities(np.ascontiguousarray(probabilities, dtype=np.float64), int(shots), int(seed))


# Device circuits (tarnvale.backends.device_contract), keyed by GateType value so this
# module does not import the backends. MEASURE is not an engine op: devices sample at the end.
_DEVICE_KINDS: dict[str, str | None] = {
    "h": "H", "x": "X", "y": "Y", "z": "Z", "p": "P", "s": "S", "t": "T",
    "rx": "RX", "ry": "RY", "rz": "RZ", "cnot": "CNOT", "cz": "CZ", "swap": "SWAP",
    "toffoli": "CCX", "measure": None,
}
_DEVICE_ANGLED = {"P", "RX", "RY", "RZ"}


def lower_device_circuit(circuit) -> EngineProgram:
    """A device circuit (`QuantumCircuit`): gates map by kind, angles from parameters "angle"."""
    # Device circuits hold only plain gates (no controls, no matrices), so the op arrays are
    # filled directly: this runs once per device run and dominates small simulations.
    program = EngineProgram(circuit.n_qubits)
    kinds, qubits, qoff, params, poff = program._kinds, program._qubits, program._qoff, program._params, program._poff
    for gate in circuit.gates:
        kind = _DEVICE_CODES[gate.gate_type.value]
        if kind is None:
            continue
        targets = gate.qubits
        if not all(type(q) is int for q in targets):
            targets = [_qubit_index(q) for q in targets]
        if kind in _DEVICE_ANGLED_CODES:
            params.append(device_angle(gate, targets))
        kinds.append(kind)
        qubits.extend(targets)
        qoff.append(len(qubits))
        poff.append(len(params))
    program._ncontrols = [0] * len(kinds)
    program._moff = [-1] * len(kinds)
    return program


def device_angle(gate, targets=None) -> float:
    """A device-circuit gate's "angle" as its float, read by `real_number`: the lowering and the
    writers to other SDKs read it alike. A missing angle, and one that is no finite real number, are
    refused (ValueError) naming the gate. `targets`: the gate's qubits as indices, for the message."""
    if not gate.parameters or "angle" not in gate.parameters:
        raise ValueError(f"{gate!r} has no 'angle' parameter")
    value = gate.parameters["angle"]
    angle = real_number(value)
    if angle is None or not math.isfinite(angle):  # the message is made only for a refusal
        targets = gate.qubits if targets is None else targets
        angle_number(value, f"gate {_DEVICE_KINDS[gate.gate_type.value]} on qubit(s) {list(targets)}", "angle")
    return angle


_DEVICE_CODES = {name: None if kind is None else KIND_CODES[kind] for name, kind in _DEVICE_KINDS.items()}
_DEVICE_ANGLED_CODES = {KIND_CODES[kind] for kind in _DEVICE_ANGLED}


# Gate programs (tarnvale.core.gate_program): kinds map by name; every qubit of a gate is in
# its targets, and `controls` is not lowered, as the bridges ignore it too.
_PROGRAM_KINDS = frozenset({"H", "X", "Y", "Z", "S", "T", "RX", "RY", "RZ", "CNOT", "CZ", "SWAP",
                            "GPI", "GPI2", "MS", "CCX", "CSWAP"})
_DEFAULT_MS_ANGLE = np.pi / 4


def _program_value(gate, index: int | None, key: str, default) -> float:
    """A gate's numeric parameter as a float, read by `angle_number`; a bound Parameter gives its
    value, an unbound one is an error. `index` is the gate's place in its program, for messages
    (None where the caller has no program order)."""
    from tarnvale.core.gate_program import Parameter, _is_unbound

    value = gate.parameters.get(key, default) if gate.parameters else default
    held = value.value if isinstance(value, Parameter) and not _is_unbound(value) else value
    number = real_number(held)
    if number is not None and math.isfinite(number):
        return number
    # Refused: only now is the gate named, as naming costs more than reading.
    kind = getattr(gate.gate_type, "value", gate.gate_type)
    named = f"Gate {index} ({kind})" if index is not None else f"{kind} gate on qubits {list(gate.targets)}"
    if _is_unbound(value):
        raise ValueError(f"{named} has an unbound symbolic angle '{value.name}'; bind it with bind_parameters "
                         f"before simulating")
    if held is None:
        raise ValueError(f"{named} has no '{key}' parameter")
    return angle_number(held, f"{kind} gate on qubits {list(gate.targets)}", key)


def gate_number(gate, key: str, default=None) -> float:
    """`gate`'s parameter `key` (or `default`) as a number, read as the lowering reads it."""
    return _program_value(gate, None, key, default)


def lower_gate_program(program, *, lower_controls: bool = False) -> EngineProgram:
    """A `GateProgram`. Angles are radians; MS takes "angle" θ (default π/4) and optional
    "phi0"/"phi1", GPI and GPI2 take "phi" (default 0).

    A gate's `controls` are left out by default, as the bridges and devices ignore them too;
    only the verification modules pass ``lower_controls=True`` to lower them as engine extra
    controls. Every other caller keeps the default."""
    engine_program = EngineProgram(program.n_qubits)
    for index, gate in enumerate(program.gates):
        kind = getattr(gate.gate_type, "value", gate.gate_type)
        if kind not in _PROGRAM_KINDS:
            raise ValueError(f"Gate {index} has unknown gate type {kind!r}")
        controls = (gate.controls or ()) if lower_controls else ()
        engine_program.add(kind, gate.targets, _program_params(gate, index, kind), controls)
    return engine_program


def _program_params(gate, index: int, kind: str) -> tuple:
    if kind in ("RX", "RY", "RZ"):
        return (_program_value(gate, index, "angle", None),)
    if kind in ("GPI", "GPI2"):
        return (_program_value(gate, index, "phi", 0),)
    if kind == "MS":
        return (_program_value(gate, index, "phi0", 0), _program_value(gate, index, "phi1", 0),
                _program_value(gate, index, "angle", _DEFAULT_MS_ANGLE))
    return ()


def gate_unitary(gate, index: int = 0) -> np.ndarray:
    """The matrix of one gate of a `GateProgram` (number `index`, for messages) on its own qubits,
    its first target the most significant bit of the index; parameters read as `lower_gate_program`
    reads them."""
    kind = getattr(gate.gate_type, "value", gate.gate_type)
    if kind not in _PROGRAM_KINDS:
        raise ValueError(f"Gate {index} has unknown gate type {kind!r}")
    local = range(len(gate.targets))
    return EngineProgram(len(gate.targets)).add(kind, local, _program_params(gate, index, kind)).unitary()


# IonQ JSON circuits (the "input" of a job: {"qubits", "gateset", "circuit"}). QIS gates take
# "rotation" in radians; the native gates gpi, gpi2, ms and zz take their phases and angles in
# turns (1 turn = 2π), converted here to the engine's radians.
_TURN = 2.0 * np.pi
_IONQ_FIXED: dict[str, str] = {"x": "X", "y": "Y", "z": "Z", "h": "H", "s": "S", "si": "SDG", "t": "T", "ti": "TDG",
                               "not": "X", "cnot": "X", "cx": "X"}
_IONQ_ROTATIONS: dict[str, str] = {"rx": "RX", "ry": "RY", "rz": "RZ"}
# √X and its inverse as exact matrices: RX(±π/2) differs by a phase, which matters once controlled.
_SQRT_X = np.array([[1 + 1j, 1 - 1j], [1 - 1j, 1 + 1j]]) / 2
_IONQ_ROOTS: dict[str, np.ndarray] = {"v": _SQRT_X, "vi": _SQRT_X.conj().T}
_IONQ_NATIVE = frozenset({"gpi", "gpi2", "ms", "zz"})
_IONQ_GATES = frozenset({*_IONQ_FIXED, *_IONQ_ROTATIONS, *_IONQ_ROOTS, *_IONQ_NATIVE, "swap", "xx", "yy"})


def _ionq_qubits(entry: dict, one: str, many: str) -> list[int]:
    if many in entry:
        value = entry[many]
        return [int(q) for q in (value if isinstance(value, (list, tuple)) else [value])]
    if one in entry:
        return [int(entry[one])]
    return []


def _ionq_number(entry: dict, key: str, default: float | None = None) -> float:
    """The number under `key` of an IonQ JSON gate entry (numeric text too, as JSON from elsewhere may
    hold it); a missing, non-numeric, NaN or infinite one is refused naming the gate."""
    return _ionq_value(entry, key, entry.get(key, default))


def _ionq_value(entry: dict, key: str, value) -> float:
    """`value`, found at `key` of the IonQ JSON gate `entry`, read as `_ionq_number` reads it."""
    subject = f"IonQ gate {entry.get('gate')!r}"
    if value is None:
        raise ValueError(f"{subject} needs {key!r}")
    if isinstance(value, (str, bytes)):
        try:
            value = float(value)
        except ValueError:
            pass  # refused below, by name
    return angle_number(value, subject, key)


def _add_zz(program: EngineProgram, a: int, b: int, theta: float, controls: list[int]) -> None:
    # exp(-iθ/2 Z⊗Z) = CNOT · RZ(θ) on the target · CNOT
    program.add("X", [b], (), [*controls, a])
    program.add("RZ", [b], (theta,), controls)
    program.add("X", [b], (), [*controls, a])


def lower_ionq_json(circuit: dict) -> EngineProgram:
    """An IonQ JSON circuit: {"qubits": n, "gateset": "qis" | "native", "circuit": [gates]}.

    QIS gates: h x y z s si t ti v vi, rx ry rz ("rotation" radians; z with a rotation is the
    phase gate P), cnot/cx ("control(s)" and
    "target"), swap, xx yy zz ("rotation" radians, two targets); any gate may carry "control" or
    "controls". A one-qubit gate with several targets acts on each. Native gates (turns): gpi and
    gpi2 ("phase"), ms ("phases" [φ0, φ1], "angle" default 0.25 = fully entangling), zz ("angle",
    or "phase" as cirq-ionq writes it).
    A gate outside the circuit's gateset, or unknown, is a ValueError.
    """
    if not isinstance(circuit, dict):
        raise ValueError(f"IonQ circuit must be a dict, got {type(circuit).__name__}")
    n_qubits = int(circuit.get("qubits", 0))
    if n_qubits < 1:
        raise ValueError(f"IonQ circuit needs at least 1 qubit, got {circuit.get('qubits')!r}")
    native = circuit.get("gateset", "qis") == "native"
    program = EngineProgram(n_qubits)
    for entry in circuit.get("circuit", []):
        if not isinstance(entry, dict):
            raise ValueError(f"IonQ gate must be a dict, got {entry!r}")
        name = str(entry.get("gate", "")).lower()
        if name not in _IONQ_GATES:
            raise ValueError(f"unknown IonQ gate {name!r}")
        # zz exists in both sets: turns ("angle") in native circuits, radians ("rotation") in QIS ones.
        if native != (name in _IONQ_NATIVE) and name != "zz":
            gateset = "native" if native else "qis"
            raise ValueError(f"IonQ gate {name!r} is not in the {gateset!r} gateset")
        targets = _ionq_qubits(entry, "target", "targets")
        controls = _ionq_qubits(entry, "control", "controls")
        if not targets:
            raise ValueError(f"IonQ gate {name!r} has no target")
        if name in _IONQ_FIXED or name in _IONQ_ROTATIONS or name in _IONQ_ROOTS:
            if name in ("cnot", "cx") and not controls:
                raise ValueError(f"IonQ gate {name!r} needs a control")
            # qiskit-ionq sends its phase gate p(θ) as z with a rotation (and cp as a controlled one).
            phase = name == "z" and "rotation" in entry
            if name in _IONQ_FIXED and "rotation" in entry and not phase:
                raise ValueError(f"IonQ gate {name!r} takes no rotation")
            if controls and len(targets) != 1:
                raise ValueError(f"controlled IonQ gate {name!r} needs exactly one target")
            for q in targets:
                if phase:
                    program.add("P", [q], (_ionq_number(entry, "rotation"),), controls)
                elif name in _IONQ_FIXED:
                    program.add(_IONQ_FIXED[name], [q], (), controls)
                elif name in _IONQ_ROTATIONS:
                    program.add(_IONQ_ROTATIONS[name], [q], (_ionq_number(entry, "rotation"),), controls)
                else:
                    program.add("MATRIX", [q], (), controls, _IONQ_ROOTS[name])
            continue
        if name in ("gpi", "gpi2"):
            if len(targets) != 1:
                raise ValueError(f"IonQ gate {name!r} needs exactly one target")
            program.add(name.upper(), targets, (_TURN * _ionq_number(entry, "phase", 0.0),), controls)
            continue
        if len(targets) != 2:
            raise ValueError(f"IonQ gate {name!r} needs two targets")
        a, b = targets
        if name == "swap":
            program.add("SWAP", targets, (), controls)
        elif name == "ms":
            phases = entry.get("phases", [0.0, 0.0])
            if not isinstance(phases, (list, tuple)) or len(phases) != 2:
                raise ValueError(f"IonQ gate 'ms' needs two phases, got {phases!r}")
            program.add("MS", targets, (_TURN * _ionq_value(entry, "phases[0]", phases[0]),
                                        _TURN * _ionq_value(entry, "phases[1]", phases[1]),
                                        _TURN * _ionq_number(entry, "angle", 0.25)), controls)
        elif name == "xx":
            program.add("MS", targets, (0.0, 0.0, _ionq_number(entry, "rotation")), controls)
        elif name == "yy":
            program.add("MS", targets, (np.pi / 2, np.pi / 2, _ionq_number(entry, "rotation")), controls)
        else:  # zz; cirq-ionq writes the native angle under "phase", qiskit-ionq under "angle"
            if native:
                theta = _TURN * _ionq_number(entry, "angle" if "angle" in entry else "phase")
            else:
                theta = _ionq_number(entry, "rotation")
            _add_zz(program, a, b, theta, controls)
    return program
