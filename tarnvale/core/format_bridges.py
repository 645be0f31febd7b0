"""Bridges between gate programs and outside circuit forms: Cirq, Qiskit and IonQ native JSON.

Loading this module attaches `to_cirq`, `to_qiskit`, `to_ionq_native`, `from_cirq` and
`from_qiskit` to `GateProgram`. Cirq and Qiskit are optional: each conversion checks its
flag when called and raises ImportError with an install hint.

The library's trapped-ion gates, angles in radians:
- GPI(φ) = cos φ·X + sin φ·Y, GPI2(φ) = exp(−iπ/4·(cos φ·X + sin φ·Y));
- MS(φ0, φ1, θ) = exp(−iθ/2·σφ0⊗σφ1), σφ = cos φ·X + sin φ·Y, with θ under "angle"
  (default π/4) and the phases under "phi0"/"phi1" (default 0). σφ = Rz(φ)·X·Rz(−φ),
  so the phases become Z-rotation conjugations around an XX rotation.
IonQ's native JSON takes phases and angles in turns (1 turn = 2π); the writer converts.

No gate is lost without a word. The readers read an outside gate they have no rule for through
its framework's own decomposition (Qiskit's definition, or its matrix where it has none; Cirq's
decompose), exact up to a global phase. A plain Qiskit parameter or sympy symbol becomes the
program's own symbolic parameter of that name, and a sympy number a float. Each operation the
user placed is read whole or not at all: when a part of it has no form, or an angle is an
expression the program cannot hold, it is left out with a log record at warning level naming
it. The writers likewise warn about a rotation without an angle or a gate short of targets; the
native writer rewrites every gate through the shared native rules. Measurements, barriers and
delays are left out silently.
"""

from __future__ import annotations

import logging
import numbers
import operator

import numpy as np

from tarnvale import _ionq_native
from tarnvale._args import check_type
from tarnvale._lowering import gate_number

from .gate_program import Gate, GateProgram, GateType, Parameter, _is_unbound

try:
    import cirq
    import sympy

    HAS_CIRQ = True
except ImportError:
    cirq = None
    sympy = None
    HAS_CIRQ = False

try:
    from qiskit import QuantumCircuit
    from qiskit.circuit import Parameter as QiskitParameter
    from qiskit.circuit import ParameterExpression
    from qiskit.circuit.library import PermutationGate, UnitaryGate
    from qiskit.exceptions import QiskitError
    from qiskit.quantum_info import Operator
    from qiskit.synthesis import synth_permutation_basic

    HAS_QISKIT = True
except ImportError:
    QuantumCircuit = None
    QiskitParameter = None
    HAS_QISKIT = False

logger = logging.getLogger(__name__)

_CIRQ_MISSING = "Cirq is required for this conversion. Install with: pip install cirq"
_QISKIT_MISSING = "Qiskit is required for this conversion. Install with: pip install qiskit"

_ROTATIONS = (GateType.RX, GateType.RY, GateType.RZ)
_TWO_QUBIT = (GateType.CNOT, GateType.CZ, GateType.SWAP, GateType.MS)
_THREE_QUBIT = (GateType.CCX, GateType.CSWAP)
_TURN = 2 * np.pi
_MS_DEFAULT_ANGLE = np.pi / 4


def _gate_number(gate: Gate, key: str, default):
    """The number under `key` (or `default` when the gate's map is empty or lacks it), read as the
    lowering reads it: a bound `Parameter` gives its value, a wrapped number (numpy scalar, 0-d array
    or tensor) the number it holds, and a NaN or infinite one is refused by name. Only rotation angles
    are written as symbols: an unbound parameter anywhere else is refused."""
    value = gate.parameters[key] if gate.parameters and key in gate.parameters else default
    if _is_unbound(value):
        raise TypeError(f"{gate.gate_type.value} gate on qubits {gate.targets}: '{key}' holds the unbound "
                        f"parameter '{value.name}', which this form cannot carry; bind it with "
                        f"bind_parameters first")
    return gate_number(gate, key, default)


def _has_angle(gate: Gate) -> bool:
    return bool(gate.parameters) and gate.parameters.get("angle") is not None


def _rotation_angle(gate: Gate, symbols: dict):
    """The "angle" of a rotation that has one: a program's symbolic parameter becomes the
    framework's symbol, anything else is read as `_gate_number` reads it, so that an angle that was
    never bound is refused by name instead of the rotation vanishing from the circuit."""
    angle = gate.parameters["angle"]
    if isinstance(angle, Parameter) and angle.name in symbols:
        return symbols[angle.name]
    return _gate_number(gate, "angle", None)


def _ms_phases(gate: Gate):
    return _gate_number(gate, "phi0", 0), _gate_number(gate, "phi1", 0)


def _arity(gate_type: GateType) -> int:
    return 3 if gate_type in _THREE_QUBIT else 2 if gate_type in _TWO_QUBIT else 1


def _too_few_targets(gate: Gate) -> bool:
    # A gate whose targets were shortened after validation is skipped rather than read past its end.
    return len(gate.targets) < _arity(gate.gate_type)


def _left_out_by_writer(gate: Gate, form: str) -> bool:
    """Whether a writer leaves `gate` out, warning that it does: a gate short of targets, or a
    rotation without an angle."""
    if _too_few_targets(gate):
        reason = f"it has {len(gate.targets)} of the {_arity(gate.gate_type)} targets it needs"
    elif gate.gate_type in _ROTATIONS and not _has_angle(gate):
        reason = "it has no angle"
    else:
        return False
    _warn_skipped(gate.gate_type.value, gate.targets, f"{reason}, so the {form} circuit leaves it out")
    return True


def _is_real(value, number) -> bool:
    return isinstance(value, numbers.Real) and value == number


def _power_parity(exponent):
    """1 for an odd whole exponent, 0 for an even one, None otherwise.

    H, X, Y, Z, CNOT, CZ, SWAP and CCX square to the identity, so an odd power (the -1 of an
    inverted circuit included) is the gate itself and an even one the identity, up to phase.
    """
    if isinstance(exponent, numbers.Real) and float(exponent).is_integer():
        return int(exponent) % 2
    return None


def _warn_skipped(name, qubits, reason="it has no exact gate-program form") -> None:
    logger.warning(f"Skipped '{name}' on qubits {qubits}: {reason}")


class _Unreadable(Exception):
    """A part of an outside operation that a gate program cannot hold; `part` is the outside
    operation it comes from, None where the reason names it already."""

    def __init__(self, reason: str, part=None, part_name: str = ""):
        super().__init__(reason)
        self.reason, self.part, self.part_name = reason, part, part_name


def _read_whole(read, circuit, operation, qubits, name_of) -> None:
    """Runs `read(circuit, operation, qubits)`, which adds the gates of one outside operation to
    `circuit`. When a part of it cannot be read, everything it added is taken back and a warning
    names the operation (`name_of(operation)`, formed only then): a gate read in part would be a
    different gate."""
    n_gates, n_parameters = len(circuit.gates), len(circuit.parameters)
    try:
        read(circuit, operation, qubits)
    except _Unreadable as exc:
        del circuit.gates[n_gates:]
        for key in list(circuit.parameters)[n_parameters:]:  # registered in order, new ones last
            del circuit.parameters[key]
        circuit._depth = None
        reason = exc.reason
        if exc.part is not None:
            reason = f"it {reason}" if exc.part is operation else f"its part '{exc.part_name}' {reason}"
        _warn_skipped(name_of(operation), qubits, reason)


def _held_angle(angle):
    """An outside angle as a program holds it: a number, or the name of a plain parameter (a
    Qiskit `Parameter`, a sympy `Symbol`), which `add_gate` registers as the program's own
    symbolic parameter. A sympy or Qiskit expression without free parameters is its float."""
    if type(angle) is float:  # the common case, first
        return angle
    if sympy is not None and isinstance(angle, sympy.Basic):
        if isinstance(angle, sympy.Symbol):
            return angle.name
        if not angle.free_symbols and angle.is_real:
            return float(angle)
    elif HAS_QISKIT and isinstance(angle, ParameterExpression):
        if isinstance(angle, QiskitParameter):
            return angle.name
        free = angle.parameters
        if not free:
            return float(angle)
        if len(free) == 1 and angle == next(iter(free)):  # 1*theta, theta + 0, ...
            return next(iter(free)).name
    elif isinstance(angle, numbers.Real):
        return angle
    raise _Unreadable(f"it needs the angle {angle}, an expression a gate program cannot hold "
                      f"(it holds numbers and plain parameters)")


def _add_rotation(circuit, gate_type, targets, angle) -> None:
    circuit.add_gate(gate_type, targets=targets, parameters={"angle": _held_angle(angle)})


# Readers turn outside gates into steps (gate type, local qubit positions, angle or None), each
# rule exact up to a global phase. Angles may be symbolic expressions of the outside framework:
# the arithmetic below keeps them symbolic, and `_held_angle` decides whether a program holds them.
def _rz(q, angle):
    return (GateType.RZ, [q], angle)


def _ry(q, angle):
    return (GateType.RY, [q], angle)


def _rx(q, angle):
    return (GateType.RX, [q], angle)


def _fixed(gate_type, *qubits):
    return (gate_type, list(qubits), None)


def _h(q):
    return _fixed(GateType.H, q)


def _euler(q, theta, phi, lam):  # Rz(φ)·Ry(θ)·Rz(λ)
    return [_rz(q, lam), _ry(q, theta), _rz(q, phi)]


def _controlled_rotation(rotation, a, b, theta):  # RZ or RY on b under a: X flips the sign of either
    return [rotation(b, theta / 2), _fixed(GateType.CNOT, a, b), rotation(b, -theta / 2), _fixed(GateType.CNOT, a, b)]


def _controlled_phase(a, b, lam):  # diag(1, 1, 1, e^{iλ}): a controlled RZ(λ) and the phase it leaves on a
    return [_rz(a, lam / 2), *_controlled_rotation(_rz, a, b, lam)]


def _zz(a, b, theta):  # exp(−iθ/2·Z⊗Z)
    return [_fixed(GateType.CNOT, a, b), _rz(b, theta), _fixed(GateType.CNOT, a, b)]


_HALF_PI = np.pi / 2

# Upper-cased Qiskit instruction names; each rule takes the instruction's params in order.
_QISKIT_RULES = {
    "ID": lambda: [],
    "SDG": lambda: [_rz(0, -_HALF_PI)],
    "TDG": lambda: [_rz(0, -np.pi / 4)],
    "SX": lambda: [_rx(0, _HALF_PI)],
    "SXDG": lambda: [_rx(0, -_HALF_PI)],
    "P": lambda lam: [_rz(0, lam)],
    "U1": lambda lam: [_rz(0, lam)],
    "U": lambda theta, phi, lam: _euler(0, theta, phi, lam),
    "U3": lambda theta, phi, lam: _euler(0, theta, phi, lam),
    "U2": lambda phi, lam: _euler(0, _HALF_PI, phi, lam),
    "R": lambda theta, phi: [_rz(0, -phi), _rx(0, theta), _rz(0, phi)],
    "CY": lambda: [_rz(1, -_HALF_PI), _fixed(GateType.CNOT, 0, 1), _rz(1, _HALF_PI)],
    "CH": lambda: [_ry(1, -np.pi / 4), _fixed(GateType.CZ, 0, 1), _ry(1, np.pi / 4)],
    "CS": lambda: _controlled_phase(0, 1, _HALF_PI),
    "CSDG": lambda: _controlled_phase(0, 1, -_HALF_PI),
    "CSX": lambda: [_h(1), *_controlled_phase(0, 1, _HALF_PI), _h(1)],
    "CP": lambda lam: _controlled_phase(0, 1, lam),
    "CU1": lambda lam: _controlled_phase(0, 1, lam),
    "CRZ": lambda theta: _controlled_rotation(_rz, 0, 1, theta),
    "CRX": lambda theta: [_h(1), *_controlled_rotation(_rz, 0, 1, theta), _h(1)],
    "CRY": lambda theta: _controlled_rotation(_ry, 0, 1, theta),
    "RZZ": lambda theta: _zz(0, 1, theta),
    "RXX": lambda theta: [_h(0), _h(1), *_zz(0, 1, theta), _h(0), _h(1)],
    "RYY": lambda theta: [_rx(0, _HALF_PI), _rx(1, _HALF_PI), *_zz(0, 1, theta), _rx(0, -_HALF_PI),
                          _rx(1, -_HALF_PI)],
    "RZX": lambda theta: [_h(1), *_zz(0, 1, theta), _h(1)],
    "DCX": lambda: [_fixed(GateType.CNOT, 0, 1), _fixed(GateType.CNOT, 1, 0)],
    "CCZ": lambda: [_h(2), _fixed(GateType.CCX, 0, 1, 2), _h(2)],
}


def _add_steps(circuit, steps, qubits) -> None:
    """Adds reader steps to `circuit`, local qubit positions mapped through `qubits`."""
    for gate_type, local, angle in steps:
        targets = [qubits[i] for i in local]
        if angle is None:
            circuit.add_gate(gate_type, targets=targets)
        else:
            _add_rotation(circuit, gate_type, targets, angle)


class CirqConverter:
    """Gate programs to and from `cirq.Circuit` on line qubits."""

    GATE_MAP = {
        GateType.H: lambda q: cirq.H(q),
        GateType.X: lambda q: cirq.X(q),
        GateType.Y: lambda q: cirq.Y(q),
        GateType.Z: lambda q: cirq.Z(q),
        GateType.S: lambda q: cirq.S(q),
        GateType.T: lambda q: cirq.T(q),
        GateType.CNOT: lambda q0, q1: cirq.CNOT(q0, q1),
        GateType.CZ: lambda q0, q1: cirq.CZ(q0, q1),
        GateType.SWAP: lambda q0, q1: cirq.SWAP(q0, q1),
        # Both frameworks have these exactly; leaving them out would run a different circuit.
        GateType.CCX: lambda q0, q1, q2: cirq.CCX(q0, q1, q2),
        GateType.CSWAP: lambda q0, q1, q2: cirq.CSWAP(q0, q1, q2),
    }

    @staticmethod
    def to_cirq(gate_program):
        if not HAS_CIRQ:
            raise ImportError(_CIRQ_MISSING)
        qubits = list(cirq.LineQubit.range(gate_program.n_qubits))
        circuit = cirq.Circuit()
        cirq_params = {name: sympy.Symbol(name) for name, param in gate_program.parameters.items()
                       if param.is_symbolic}
        for gate in gate_program.gates:
            cirq_gate = CirqConverter._convert_gate(gate, qubits, cirq_params)
            if cirq_gate is None:
                continue
            if isinstance(cirq_gate, list):
                for op in cirq_gate:
                    circuit.append(op)
            else:
                circuit.append(cirq_gate)
        return circuit

    @staticmethod
    def _convert_gate(gate, qubits, cirq_params):
        check_type(qubits, "qubits", list)
        check_type(cirq_params, "cirq_params", dict)
        targets = [qubits[i] for i in gate.targets]
        if _left_out_by_writer(gate, "Cirq"):
            return None
        if gate.gate_type in _ROTATIONS:
            angle = _rotation_angle(gate, cirq_params)
            rotation = {GateType.RX: cirq.rx, GateType.RY: cirq.ry, GateType.RZ: cirq.rz}[gate.gate_type]
            return rotation(angle).on(targets[0])
        gate_fn = CirqConverter.GATE_MAP.get(gate.gate_type)
        if gate_fn is not None:
            return gate_fn(*targets)
        if gate.gate_type in (GateType.GPI, GateType.GPI2):
            phi = _gate_number(gate, "phi", 0)
            pulse = cirq.X if gate.gate_type is GateType.GPI else cirq.XPowGate(exponent=0.5)
            return [cirq.rz(-phi).on(targets[0]), pulse.on(targets[0]), cirq.rz(phi).on(targets[0])]
        if gate.gate_type is GateType.MS:
            angle = _gate_number(gate, "angle", _MS_DEFAULT_ANGLE)
            xx = cirq.XXPowGate(exponent=angle / np.pi).on(targets[0], targets[1])
            return _conjugate_by_phases(xx, targets[0], targets[1], _ms_phases(gate),
                                        lambda a, q: cirq.rz(a).on(q))
        return None

    @staticmethod
    def from_cirq(cirq_circuit):
        if not HAS_CIRQ:
            raise ImportError(_CIRQ_MISSING)
        qubits = sorted(cirq_circuit.all_qubits())
        qubit_map = {q: i for i, q in enumerate(qubits)}
        program = GateProgram(n_qubits=len(qubits))
        for moment in cirq_circuit:
            for operation in moment:
                gate_qubits = [qubit_map[q] for q in operation.qubits]
                CirqConverter._add_cirq_operation(program, operation, gate_qubits)
        return program

    @staticmethod
    def _add_cirq_operation(circuit, op, qubits):
        check_type(qubits, "qubits", list)
        _read_whole(_read_cirq_operation, circuit, op, qubits, str)


def _cirq_value(value):
    """A sympy number as a float, so that it reads exactly as the number it is; anything else as it is."""
    if type(value) is float:
        return value
    if isinstance(value, sympy.Basic) and not value.free_symbols and value.is_real:
        return float(value)
    return value


def _half_turns_to_radians(exponent):
    # sympy's π for a symbol, so that the exponent t/π of cirq.rx(t) comes back as the plain t.
    return exponent * (sympy.pi if isinstance(exponent, sympy.Basic) else np.pi)


def _read_cirq_operation(circuit, op, qubits) -> None:
    gate = op.gate
    if isinstance(gate, cirq.MeasurementGate):
        return
    for rotation_class, rotation in ((cirq.Rx, GateType.RX), (cirq.Ry, GateType.RY), (cirq.Rz, GateType.RZ)):
        if isinstance(gate, rotation_class):  # the angle itself, a plain symbol as it was written
            _add_rotation(circuit, rotation, qubits, gate._rads)
            return
    exponent = _cirq_value(getattr(gate, "exponent", 1.0))
    # Powers are read by their exponent: a fractional power of X, Y or Z is the rotation
    # it equals up to global phase.
    for pow_class, whole, rotation in ((cirq.XPowGate, GateType.X, GateType.RX),
                                       (cirq.YPowGate, GateType.Y, GateType.RY),
                                       (cirq.ZPowGate, GateType.Z, GateType.RZ)):
        if isinstance(gate, pow_class):
            named = _named_power(exponent, whole)
            if named is not None:
                circuit.add_gate(named, targets=qubits)
            else:
                _add_rotation(circuit, rotation, qubits, _half_turns_to_radians(exponent))
            return
    if isinstance(gate, cirq.CSwapGate):
        circuit.add_gate(GateType.CSWAP, targets=qubits)
        return
    for pow_class, gate_type in ((cirq.HPowGate, GateType.H), (cirq.CNotPowGate, GateType.CNOT),
                                 (cirq.CZPowGate, GateType.CZ), (cirq.SwapPowGate, GateType.SWAP),
                                 (cirq.CCXPowGate, GateType.CCX)):
        if isinstance(gate, pow_class) and _power_parity(exponent) is not None:
            if _power_parity(exponent):
                circuit.add_gate(gate_type, targets=qubits)
            return
    if isinstance(gate, cirq.CZPowGate):
        # Cirq's decompositions of fractional two-qubit powers end here: diag(1, 1, 1, e^{iπt}).
        _add_steps(circuit, _controlled_phase(0, 1, _half_turns_to_radians(exponent)), qubits)
        return
    name = getattr(gate, "_gate_name", "")
    for fragment, gate_type in (("Rx", GateType.RX), ("Ry", GateType.RY), ("Rz", GateType.RZ)):
        if fragment in name:
            _add_rotation(circuit, gate_type, qubits, _half_turns_to_radians(exponent))
            return
    _read_cirq_decomposition(circuit, op, qubits)


def _read_cirq_decomposition(circuit, op, qubits) -> None:
    """Reads Cirq's own decomposition of an operation the reader has no rule for, one level at a time."""
    if not op.qubits and (cirq.has_unitary(op) or isinstance(op.gate, cirq.GlobalPhaseGate)):
        return  # a global phase
    source = op.qubits
    if op.gate is not None:
        # Gates are decomposed on named stand-ins: Cirq reorders some decompositions for the
        # adjacency of line and grid qubits, and ThreeQubitDiagonalGate's is then wrong.
        source = cirq.NamedQubit.range(len(op.qubits), prefix="q")
        parts = cirq.decompose_once_with_qubits(op.gate, source, default=None)
    else:
        parts = cirq.decompose_once(op, default=None)
    index = dict(zip(source, qubits))
    if parts is None or any(q not in index for part in parts for q in part.qubits):
        raise _Unreadable("has no exact gate-program form", op, str(op))
    for part in parts:
        _read_cirq_operation(circuit, part, [index[q] for q in part.qubits])


def _named_power(exponent, whole: GateType):
    if _power_parity(exponent) == 1:
        return whole
    if whole is GateType.Z and _is_real(exponent, 0.5):
        return GateType.S
    if whole is GateType.Z and _is_real(exponent, 0.25):
        return GateType.T
    return None


def _conjugate_by_phases(core, q0, q1, phases, rz):
    """[Rz(−φ0), Rz(−φ1), core, Rz(φ0), Rz(φ1)] in application order, leaving out zero phases."""
    before, after = [], []
    for phi, q in zip(phases, (q0, q1)):
        if phi != 0:
            before.append(rz(-phi, q))
            after.append(rz(phi, q))
    return before + [core] + after


# `QuantumCircuit` method names: the rotations take the angle first, the fixed gates only qubits.
_QISKIT_ROTATIONS = {GateType.RX: "rx", GateType.RY: "ry", GateType.RZ: "rz"}
_QISKIT_FIXED = {GateType.H: "h", GateType.X: "x", GateType.Y: "y", GateType.Z: "z", GateType.S: "s", GateType.T: "t",
                 GateType.CNOT: "cx", GateType.CZ: "cz", GateType.SWAP: "swap", GateType.CCX: "ccx",
                 GateType.CSWAP: "cswap"}


_QISKIT_NAME = operator.attrgetter("name")
_QISKIT_ROTATION_NAMES = {"RX": GateType.RX, "RY": GateType.RY, "RZ": GateType.RZ}


class QiskitConverter:
    """Gate programs to and from Qiskit `QuantumCircuit`."""

    @staticmethod
    def to_qiskit(gate_program):
        if not HAS_QISKIT:
            raise ImportError(_QISKIT_MISSING)
        qiskit_circuit = QuantumCircuit(gate_program.n_qubits)
        qiskit_params = {name: QiskitParameter(name) for name, param in gate_program.parameters.items()
                         if param.is_symbolic}
        for gate in gate_program.gates:
            QiskitConverter._convert_gate(qiskit_circuit, gate, qiskit_params)
        return qiskit_circuit

    @staticmethod
    def _convert_gate(qiskit_circuit, gate, qiskit_params):
        check_type(qiskit_params, "qiskit_params", dict)
        if _left_out_by_writer(gate, "Qiskit"):
            return None
        targets = gate.targets
        gate_type = gate.gate_type
        if gate_type in _ROTATIONS:
            angle = _rotation_angle(gate, qiskit_params)
            getattr(qiskit_circuit, _QISKIT_ROTATIONS[gate_type])(angle, targets[0])
            return None
        fixed = _QISKIT_FIXED.get(gate_type)
        if fixed is not None:
            getattr(qiskit_circuit, fixed)(*targets[:_arity(gate_type)])
        elif gate_type in (GateType.GPI, GateType.GPI2):
            # The same conjugation as the Cirq form: Rz(φ)·Rx(π or π/2)·Rz(−φ).
            phi = _gate_number(gate, "phi", 0)
            qiskit_circuit.rz(-phi, targets[0])
            qiskit_circuit.rx(np.pi if gate_type is GateType.GPI else np.pi / 2, targets[0])
            qiskit_circuit.rz(phi, targets[0])
        elif gate_type is GateType.MS:
            angle = _gate_number(gate, "angle", _MS_DEFAULT_ANGLE)
            phases = _ms_phases(gate)
            for phi, q in zip(phases, targets[:2]):
                if phi != 0:
                    qiskit_circuit.rz(-phi, q)
            qiskit_circuit.rxx(angle, targets[0], targets[1])
            for phi, q in zip(phases, targets[:2]):
                if phi != 0:
                    qiskit_circuit.rz(phi, q)
        return None

    _NAME_TABLE = {"H": GateType.H, "X": GateType.X, "Y": GateType.Y, "Z": GateType.Z, "S": GateType.S,
                   "T": GateType.T, "CX": GateType.CNOT, "CNOT": GateType.CNOT, "CZ": GateType.CZ,
                   "SWAP": GateType.SWAP, "CCX": GateType.CCX, "CSWAP": GateType.CSWAP}

    @staticmethod
    def from_qiskit(qiskit_circuit):
        if not HAS_QISKIT:
            raise ImportError(_QISKIT_MISSING)
        circuit = GateProgram(n_qubits=qiskit_circuit.num_qubits)
        for entry in qiskit_circuit.data:
            indices = [qiskit_circuit.find_bit(q).index for q in entry.qubits]
            QiskitConverter._add_qiskit_instruction(circuit, entry.operation, indices)
        return circuit

    @staticmethod
    def _add_qiskit_instruction(circuit, instruction, qubits):
        check_type(qubits, "qubits", list)
        _read_whole(_read_qiskit_instruction, circuit, instruction, qubits, _QISKIT_NAME)


def _read_qiskit_instruction(circuit, instruction, qubits) -> None:
    name = instruction.name.upper()
    gate_type = QiskitConverter._NAME_TABLE.get(name)
    if gate_type is not None:
        circuit.add_gate(gate_type, targets=qubits)
    elif name in _QISKIT_ROTATION_NAMES:
        angle = instruction.params[0] if instruction.params else 0
        circuit.add_gate(_QISKIT_ROTATION_NAMES[name], targets=qubits, parameters={"angle": _held_angle(angle)})
    elif name in _QISKIT_RULES:
        _add_steps(circuit, _QISKIT_RULES[name](*instruction.params), qubits)
    elif name in ("MEASURE", "BARRIER", "DELAY"):
        return
    else:
        # Any other instruction, the rest of the standard library, sub-circuits and composite
        # gates alike, is read through Qiskit's own exact definition of it.
        definition = _qiskit_definition(instruction)
        if definition is None:
            raise _Unreadable("has no exact gate-program form", instruction, instruction.name)
        for entry in definition.data:
            inner = [qubits[definition.find_bit(q).index] for q in entry.qubits]
            _read_qiskit_instruction(circuit, entry.operation, inner)


def _qiskit_definition(instruction):
    """Qiskit's definition of an instruction; for one without, Qiskit's synthesis of it: SWAPs for
    a permutation, else the synthesis of the matrix Qiskit gives for it (an annotated operation);
    None when it has neither."""
    try:
        definition = getattr(instruction, "definition", None)
        if definition is not None:
            return definition
        if isinstance(instruction, PermutationGate):  # its matrix would grow as 4^n
            return synth_permutation_basic(instruction.pattern)
        try:
            matrix = Operator(instruction).data
        except QiskitError:  # not unitary (reset, control flow) or opaque
            return None
    except TypeError:
        # Some instructions (a Hamiltonian's evolution, an annotated operation) are formed from their
        # matrix, which Qiskit builds only once every parameter is bound.
        if not any(isinstance(p, ParameterExpression) and p.parameters for p in instruction.params):
            raise
        raise _Unreadable("holds an unbound parameter, and Qiskit forms its gates only once it is bound",
                          instruction, instruction.name) from None
    return UnitaryGate(matrix, check_input=False).definition


class IonQNativeConverter:
    """Gate programs to IonQ's native circuit JSON (gpi, gpi2, ms, cnot; phases in turns)."""

    @staticmethod
    def to_ionq_native(gate_program, optimize=True):
        source = IonQNativeConverter._decompose_to_native(gate_program) if optimize else gate_program
        result = {"qubits": source.n_qubits, "circuit": []}
        for gate in source.gates:
            _native_angle(gate)  # a non-finite rotation angle is an error, never a skipped gate
            entry = IonQNativeConverter._gate_to_ionq_json(gate)
            if entry:
                result["circuit"].append(entry)
            else:
                _warn_skipped(gate.gate_type.value, gate.targets, "it has no exact IonQ native form")
        return result

    @staticmethod
    def _decompose_to_native(circuit):
        # The library's shared native rules, each equal to its source gate up to global phase
        # (radians here; the writer converts to turns). A rotation without a numeric angle, or
        # a gate short of targets, is carried over as it is, and the writer reports it.
        native = GateProgram(n_qubits=circuit.n_qubits)
        for gate in circuit.gates:
            theta = _native_angle(gate)
            if gate.gate_type.value not in _ionq_native.REWRITTEN or theta is None or _too_few_targets(gate):
                native.gates.append(gate)
                continue
            for gate_type, targets, parameters in _ionq_native.native_rule(gate.gate_type.value, gate.targets, theta):
                native.add_gate(gate_type, targets, parameters=parameters)
        return native

    @staticmethod
    def _gate_to_ionq_json(gate):
        # Entries hold plain ints and floats of their own, never the gate's lists: the result is
        # JSON as it stands, and editing it leaves the program alone.
        targets = [operator.index(q) for q in gate.targets]
        if gate.gate_type in (GateType.GPI, GateType.GPI2):
            return {"gate": gate.gate_type.value.lower(), "targets": targets,
                    "phase": _gate_number(gate, "phi", 0) / _TURN}
        if gate.gate_type is GateType.MS:
            phi0, phi1 = _ms_phases(gate)
            return {"gate": "ms", "targets": targets, "angle": _gate_number(gate, "angle", _MS_DEFAULT_ANGLE) / _TURN,
                    "phases": [phi0 / _TURN, phi1 / _TURN]}
        if gate.gate_type is GateType.CNOT:
            return {"gate": "cnot", "control": targets[0], "target": targets[1]}
        return None


def _native_angle(gate):
    """A rotation's angle as a number, None when it has none or it is unbound (the native form has no
    symbols: the gate is then reported as left out); 0.0 for the other gate types, whose rules take none."""
    if gate.gate_type not in _ROTATIONS:
        return 0.0
    if not _has_angle(gate) or _is_unbound(gate.parameters["angle"]):
        return None
    return gate_number(gate, "angle")


def add_converters_to_gate_program():
    """Attach the conversions to `GateProgram`."""
    target = globals()["GateProgram"]

    def to_cirq(self):
        """Convert to Cirq circuit"""
        return CirqConverter.to_cirq(self)

    def to_qiskit(self):
        """Convert to Qiskit circuit"""
        return QiskitConverter.to_qiskit(self)

    def to_ionq_native(self, optimize=True):
        """Convert to IonQ native gates"""
        return IonQNativeConverter.to_ionq_native(self, optimize=bool(optimize))

    def from_cirq(cls, circuit):
        """Create from Cirq circuit"""
        return CirqConverter.from_cirq(circuit)

    def from_qiskit(cls, circuit):
        """Create from Qiskit circuit"""
        return QiskitConverter.from_qiskit(circuit)

    target.to_cirq = to_cirq
    target.to_qiskit = to_qiskit
    target.to_ionq_native = to_ionq_native
    target.from_cirq = classmethod(from_cirq)
    target.from_qiskit = classmethod(from_qiskit)


add_converters_to_gate_program()
