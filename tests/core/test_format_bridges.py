"""The Cirq, Qiskit and IonQ native bridges against the engine's unitaries."""

import logging
import zlib

import cirq
import cirq_ionq
import numpy as np
import pytest
import qiskit
import sympy
from qiskit.circuit import library as qiskit_gates
from qiskit.quantum_info import Operator

import fresh_python
import program_checks
from program_checks import assert_equal_up_to_phase
from tarnvale._lowering import lower_gate_program
from tarnvale.core import GateProgram, GateType, Parameter, format_bridges
from tarnvale.core.format_bridges import CirqConverter, IonQNativeConverter, QiskitConverter

FIXED_1Q = ["H", "X", "Y", "Z", "S", "T"]
ROTATIONS = ["RX", "RY", "RZ"]
TWO_QUBIT = ["CNOT", "CZ", "SWAP"]
THREE_QUBIT = ["CCX", "CSWAP"]
WRITTEN = FIXED_1Q + ROTATIONS + TWO_QUBIT + THREE_QUBIT + ["GPI", "GPI2", "MS"]


def wide_angles(rng, kind):
    """Angles over two turns, so that the bridges' wrapping is exercised; MS with phases, φ1 sometimes 0."""
    if kind is GateType.MS:
        return {"angle": rng.uniform(-np.pi, np.pi), "phi0": rng.uniform(-np.pi, np.pi),
                "phi1": rng.choice([0.0, rng.uniform(-np.pi, np.pi)])}
    if kind in (GateType.GPI, GateType.GPI2):
        return {"phi": rng.uniform(-2 * np.pi, 2 * np.pi)}
    if kind in (GateType.RX, GateType.RY, GateType.RZ):
        return {"angle": rng.uniform(-2 * np.pi, 2 * np.pi)}
    return None


def random_program(rng, n, depth, kinds=WRITTEN):
    return program_checks.random_program(rng, n, depth, kinds, parameters=wide_angles)


def cirq_unitary(circuit, n):
    return circuit.unitary(qubit_order=cirq.LineQubit.range(n))


def qiskit_unitary(circuit):
    # Qiskit's first qubit is the least significant bit; the engine's is the most significant.
    return Operator(circuit).reverse_qargs().data


def engine_unitary(program):
    return lower_gate_program(program).unitary()


# Writing: the same unitary as the engine ---------------------------------------------

@pytest.mark.parametrize("seed", range(12))
def test_written_circuits_match_the_engine(seed):
    rng = np.random.default_rng(seed)
    n = 2 + seed % 3
    program = random_program(rng, n, depth=25)
    expected = engine_unitary(program)
    assert_equal_up_to_phase(cirq_unitary(program.to_cirq(), n), expected)
    assert_equal_up_to_phase(qiskit_unitary(program.to_qiskit()), expected)


@pytest.mark.parametrize("kind, parameters", [
    ("GPI", {"phi": 0.3}), ("GPI2", {"phi": -1.2}), ("GPI", None), ("GPI2", {}),
    ("MS", None), ("MS", {"angle": np.pi / 2}), ("MS", {"angle": 0.4, "phi0": 0.5}), ("MS", {"phi1": 2.0}),
])
def test_trapped_ion_gates_match_ionq_definitions(kind, parameters):
    # cirq_ionq's gates take turns: the library's radians divided by 2π.
    program = GateProgram(2).add_gate(kind, [1] if kind != "MS" else [1, 0], parameters=parameters)
    params = parameters or {}
    turns = {key: value / (2 * np.pi) for key, value in params.items()}
    q = cirq.LineQubit.range(2)
    if kind == "MS":
        gate = cirq_ionq.MSGate(phi0=turns.get("phi0", 0), phi1=turns.get("phi1", 0), theta=turns.get("angle", 0.125))
        reference = cirq.Circuit(gate.on(q[1], q[0]))
    else:
        gate_class = cirq_ionq.GPIGate if kind == "GPI" else cirq_ionq.GPI2Gate
        reference = cirq.Circuit(gate_class(phi=turns.get("phi", 0)).on(q[1]))
    expected = cirq_unitary(reference, 2)
    np.testing.assert_allclose(engine_unitary(program), expected, atol=1e-12)
    assert_equal_up_to_phase(cirq_unitary(program.to_cirq(), 2), expected)
    assert_equal_up_to_phase(qiskit_unitary(program.to_qiskit()), expected)


def test_cirq_writes_the_documented_operations():
    q = cirq.LineQubit.range(3)
    program = (GateProgram(3).add_gate("H", 0).add_gate("CNOT", [0, 1]).add_gate("RZ", 1, parameters={"angle": 0.5})
               .add_gate("CNOT", [1, 0], controls=[2]).add_gate("H", 2, parameters={"angle": 0.3})
               .add_gate("GPI", 2, parameters={"phase": 0.3}).add_gate("MS", [1, 0])
               .add_gate("CCX", [0, 1, 2]).add_gate("CSWAP", [0, 1, 2]))
    # Appended one by one with Cirq's default strategy, as a circuit built from the same list is.
    assert program.to_cirq() == cirq.Circuit([cirq.H(q[0]), cirq.CNOT(q[0], q[1]), cirq.rz(0.5).on(q[1]), cirq.CNOT(q[1], q[0]), cirq.H(q[2]),
                   cirq.rz(0).on(q[2]), cirq.X(q[2]), cirq.rz(0).on(q[2]),
                   cirq.XXPowGate(exponent=0.25).on(q[1], q[0]), cirq.CCX(q[0], q[1], q[2]),
                   cirq.CSWAP(q[0], q[1], q[2])])
    # Phases become Z rotations around the XX rotation, only where they are non-zero.
    ms = GateProgram(2).add_gate("MS", [0, 1], parameters={"angle": np.pi / 2, "phi1": 0.7}).to_cirq()
    assert list(ms.all_operations()) == [cirq.rz(-0.7).on(q[1]), cirq.XXPowGate(exponent=0.5).on(q[0], q[1]),
                                         cirq.rz(0.7).on(q[1])]


@pytest.mark.parametrize("parameters", [None, {}, {"angle": None}, {"theta": 1.0}])
def test_rotations_without_angle_are_not_written(parameters):
    program = GateProgram(1).add_gate("RX", 0, parameters=parameters)
    assert len(program.to_cirq()) == 0 and len(program.to_qiskit().data) == 0


def test_empty_programs():
    circuit = GateProgram(3).to_cirq()
    assert len(circuit) == 0 and not circuit.all_qubits()
    qc = GateProgram(3).to_qiskit()
    assert (qc.num_qubits, qc.num_clbits, len(qc.data)) == (3, 0, 0)


def test_qiskit_writes_the_documented_instructions():
    program = (GateProgram(3).add_gate("CNOT", [1, 0]).add_gate("MS", [1, 0]).add_gate("CCX", [0, 1, 2])
               .add_gate("GPI", 2, parameters={"phi": 0.3}))
    qc = program.to_qiskit()
    got = [(i.operation.name, [qc.find_bit(b).index for b in i.qubits], [float(p) for p in i.operation.params])
           for i in qc.data]
    assert got == [("cx", [1, 0], []), ("rxx", [1, 0], [np.pi / 4]), ("ccx", [0, 1, 2], []),
                   ("rz", [2], [-0.3]), ("rx", [2], [np.pi]), ("rz", [2], [0.3])]


# Symbolic parameters ------------------------------------------------------------------

def test_symbols_are_shared_and_bindable():
    program = (GateProgram(2).add_gate("RY", 0, parameters={"angle": "theta"})
               .add_gate("RY", 1, parameters={"angle": "theta"}).add_gate("RZ", 1, parameters={"angle": "phi"})
               .add_gate("CNOT", [0, 1]))
    values = {"theta": 0.5, "phi": -1.3}
    expected = engine_unitary(program.bind_parameters(values))

    circuit = program.to_cirq()
    ry0, ry1 = [op.gate for op in circuit.all_operations()][:2]
    assert ry0._rads is ry1._rads and ry0._rads == sympy.Symbol("theta")
    resolved = cirq.resolve_parameters(circuit, values)
    assert_equal_up_to_phase(cirq_unitary(resolved, 2), expected)

    qc = program.to_qiskit()
    assert [p.name for p in qc.parameters] == ["phi", "theta"]
    assert qc.data[0].operation.params[0] == qc.data[1].operation.params[0] == qc.parameters[1]
    assert_equal_up_to_phase(qiskit_unitary(qc.assign_parameters({p: values[p.name] for p in qc.parameters})),
                             expected)

    bound = program.bind_parameters({"theta": 0.5})
    assert [op.gate for op in bound.to_cirq().all_operations()][:2] == [cirq.ry(0.5), cirq.ry(0.5)]
    assert [float(i.operation.params[0]) for i in bound.to_qiskit().data[:2]] == [0.5, 0.5]


def test_parameter_records_under_phase_or_ms_angle_are_type_errors():
    program = GateProgram(1).add_gate("GPI", 0, parameters={"phi": "p"})
    for convert in (program.to_cirq, program.to_qiskit, program.to_ionq_native):
        with pytest.raises(TypeError):
            convert()


def test_rotation_with_a_valueless_fixed_parameter_is_refused_not_dropped():
    # Not symbolic, so no symbol stands in for it; its missing value is refused by name, not by the framework.
    program = GateProgram(1).add_gate("RX", 0, parameters={"angle": Parameter("a", None, False)})
    for write in (program.to_cirq, program.to_qiskit):
        with pytest.raises(TypeError, match=r"RX gate on qubits \[0\]: 'angle' holds the unbound parameter 'a'"):
            write()


@pytest.mark.parametrize("call", [
    lambda: CirqConverter._convert_gate(GateProgram(1).add_gate("H", 0).gates[0], (cirq.LineQubit(0),), {}),
    lambda: CirqConverter._convert_gate(GateProgram(1).add_gate("H", 0).gates[0], [cirq.LineQubit(0)], None),
    lambda: CirqConverter._add_cirq_operation(GateProgram(1), cirq.H(cirq.LineQubit(0)), (0,)),
    lambda: QiskitConverter._convert_gate(qiskit.QuantumCircuit(1), GateProgram(1).add_gate("H", 0).gates[0], None),
    lambda: QiskitConverter._add_qiskit_instruction(GateProgram(1), qiskit.circuit.library.HGate(), (0,)),
])
def test_helper_argument_types(call):
    with pytest.raises(TypeError, match="has incorrect type"):
        call()


# Reading back -----------------------------------------------------------------------

def summary(program):
    return [(g.gate_type, g.targets, dict(g.parameters or {})) for g in program.gates]


def test_cirq_round_trip_keeps_kinds_targets_and_angles():
    # Every gate touches qubit 2, so Cirq's moments keep the program's order.
    program = GateProgram(3)
    for kind in FIXED_1Q:
        program.add_gate(kind, [2])
    for i, kind in enumerate(ROTATIONS):
        program.add_gate(kind, [2], parameters={"angle": 0.1 + i})
    for kind, pair in zip(TWO_QUBIT, ([2, 0], [1, 2], [2, 1])):
        program.add_gate(kind, pair)
    back = GateProgram.from_cirq(program.to_cirq())
    assert summary(back) == summary(program) and back.n_qubits == 3
    assert back.parameters == {}


def test_qiskit_round_trip_keeps_kinds_targets_and_angles():
    program = GateProgram(3)
    for kind in FIXED_1Q:
        program.add_gate(kind, [1])
    for i, kind in enumerate(ROTATIONS):
        program.add_gate(kind, [i], parameters={"angle": 0.1 + i})
    for kind in TWO_QUBIT:
        program.add_gate(kind, [2, 0])
    back = GateProgram.from_qiskit(program.to_qiskit())
    assert summary(back) == summary(program) and back.n_qubits == 3


@pytest.mark.parametrize("seed", range(6))
def test_reading_back_keeps_the_unitary(seed):
    rng = np.random.default_rng(100 + seed)
    n = 3
    program = random_program(rng, n, depth=20)
    for q in range(n):
        program.add_gate("H", q)  # every qubit touched, so Cirq's reader keeps the count
    expected = engine_unitary(program)
    assert_equal_up_to_phase(engine_unitary(GateProgram.from_cirq(program.to_cirq())), expected)
    assert_equal_up_to_phase(engine_unitary(GateProgram.from_qiskit(program.to_qiskit())), expected)


@pytest.mark.parametrize("seed", range(3))
def test_reading_an_inverted_circuit_gives_the_inverse(seed):
    # cirq.inverse writes H, CNOT, CZ and SWAP as their -1 powers; none may be lost.
    rng = np.random.default_rng(300 + seed)
    program = random_program(rng, 3, depth=20, kinds=[k for k in WRITTEN if k != "MS"])
    for q in range(3):
        program.add_gate("H", q)
    back = GateProgram.from_cirq(cirq.inverse(program.to_cirq()))
    assert_equal_up_to_phase(engine_unitary(back), engine_unitary(program).conj().T)


def test_trapped_ion_gates_read_back_as_rotations():
    program = GateProgram(1).add_gate("GPI", 0, parameters={"phi": 0.3}).add_gate("GPI2", 0, parameters={"phi": 0.3})
    from_cirq = GateProgram.from_cirq(program.to_cirq())
    assert [g.gate_type for g in from_cirq.gates] == ["RZ", "X", "RZ", "RZ", "RX", "RZ"]
    from_qiskit = GateProgram.from_qiskit(program.to_qiskit())
    assert [g.gate_type for g in from_qiskit.gates] == ["RZ", "RX", "RZ", "RZ", "RX", "RZ"]


@pytest.mark.parametrize("op, expected", [
    (cirq.X(cirq.LineQubit(0)) ** 0.5, [(GateType.RX, [0], {"angle": pytest.approx(np.pi / 2)})]),
    (cirq.S(cirq.LineQubit(0)), [(GateType.S, [0], {})]),
    (cirq.T(cirq.LineQubit(0)) ** -1, [(GateType.RZ, [0], {"angle": pytest.approx(-np.pi / 4)})]),
    (cirq.rx(0.7).on(cirq.LineQubit(0)), [(GateType.RX, [0], {"angle": 0.7})]),
    # Self-inverse gates: every odd power is the gate itself.
    (cirq.H(cirq.LineQubit(0)) ** -1, [(GateType.H, [0], {})]),
    (cirq.CNOT(*cirq.LineQubit.range(2)) ** -1, [(GateType.CNOT, [0, 1], {})]),
    (cirq.SWAP(*cirq.LineQubit.range(2)) ** 3, [(GateType.SWAP, [0, 1], {})]),
    (cirq.X(cirq.LineQubit(0)) ** -1, [(GateType.X, [0], {})]),
    (cirq.H(cirq.LineQubit(0)) ** 2, []),
    (cirq.measure(cirq.LineQubit(0)), []),
    (cirq.global_phase_operation(1j).with_qubits(), []),
])
def test_cirq_reader_reads_exponents(op, expected):
    circuit = cirq.Circuit(op, cirq.I.on_each(*op.qubits)) if op.qubits else cirq.Circuit(op, cirq.I(cirq.LineQubit(0)))
    assert summary(GateProgram.from_cirq(circuit)) == expected


def test_cirq_reader_renumbers_qubits():
    q3, q5 = cirq.LineQubit(3), cirq.LineQubit(5)
    program = GateProgram.from_cirq(cirq.Circuit(cirq.H(q5), cirq.CNOT(q3, q5)))
    assert program.n_qubits == 2 and summary(program) == [(GateType.H, [1], {}), (GateType.CNOT, [0, 1], {})]
    back = GateProgram.from_cirq(GateProgram(3).add_gate("H", 2).to_cirq())
    assert back.n_qubits == 1 and summary(back) == [(GateType.H, [0], {})]


def test_qiskit_reader():
    qc = qiskit.QuantumCircuit(2, 1)
    qc.h(0)
    qc.cx(0, 1)
    qc.measure(0, 0)
    qc.rz(0.25, 1)
    qc.rx(qiskit.circuit.Parameter("a"), 0)
    qc.sdg(1)
    program = GateProgram.from_qiskit(qc)
    assert summary(program) == [(GateType.H, [0], {}), (GateType.CNOT, [0, 1], {}),
                                (GateType.RZ, [1], {"angle": 0.25}),
                                (GateType.RX, [0], {"angle": Parameter("a", None, True)}),
                                (GateType.RZ, [1], {"angle": -np.pi / 2})]
    assert list(program.parameters) == ["a"]
    # Several registers: qubits are numbered by their position in the circuit.
    a, b = qiskit.QuantumRegister(1, "a"), qiskit.QuantumRegister(2, "b")
    qc = qiskit.QuantumCircuit(a, b)
    qc.cx(b[1], a[0])
    assert summary(GateProgram.from_qiskit(qc)) == [(GateType.CNOT, [2, 0], {})]
    # Instruction names are upper-cased before lookup.
    qc = qiskit.QuantumCircuit(2)
    qc.append(qiskit.circuit.Gate("cnot", 2, []), [1, 0])
    assert summary(GateProgram.from_qiskit(qc)) == [(GateType.CNOT, [1, 0], {})]


def _extra_qiskit_gates():
    return [qiskit_gates.C3XGate(), qiskit_gates.C3SXGate(), qiskit_gates.C4XGate(), qiskit_gates.MCXGate(3),
            qiskit_gates.RVGate(0.3, -0.7, 1.1), qiskit_gates.CXGate(ctrl_state=0),
            qiskit_gates.UnitaryGate(cirq.testing.random_unitary(4, random_state=5))]


# Every unitary gate of Qiskit's standard library, a few beyond its name table, and a user's
# composite gate.
QISKIT_GATES = [g for g in qiskit_gates.get_standard_gate_name_mapping().values() if isinstance(g, qiskit.circuit.Gate)]
QISKIT_GATES += _extra_qiskit_gates()


def _composite_gate():
    inner = qiskit.QuantumCircuit(2, name="mine")
    inner.sdg(0)
    inner.cry(0.8, 1, 0)
    return inner.to_gate()


QISKIT_GATES.append(_composite_gate())


def no_warnings(caplog):
    return [r.getMessage() for r in caplog.records if r.levelno >= logging.WARNING] == []


@pytest.mark.parametrize("gate", QISKIT_GATES, ids=lambda g: g.name)
def test_qiskit_reader_matches_qiskit(gate, caplog):
    rng = np.random.default_rng(zlib.crc32(gate.name.encode()))
    if gate.params and gate.name not in ("rv", "unitary"):  # the table holds symbolic angles
        gate = type(gate)(*rng.uniform(-2 * np.pi, 2 * np.pi, len(gate.params)))
    n = 5
    qc = qiskit.QuantumCircuit(n)
    qc.append(gate, [int(q) for q in rng.permutation(n)[:gate.num_qubits]])
    assert_equal_up_to_phase(engine_unitary(GateProgram.from_qiskit(qc)), qiskit_unitary(qc), atol=1e-8)
    assert no_warnings(caplog)


def _cirq_gates():
    rng = np.random.default_rng(7)
    t = lambda: float(rng.uniform(-2, 2))  # noqa: E731
    return [
        cirq.PhasedXPowGate(phase_exponent=t(), exponent=t()),
        cirq.PhasedXZGate(x_exponent=t(), z_exponent=t(), axis_phase_exponent=t()),
        cirq.CZ ** t(), cirq.CZPowGate(exponent=t(), global_shift=0.3), cirq.ISWAP, cirq.ISWAP ** t(),
        cirq.XX ** t(), cirq.YY ** t(), cirq.ZZ ** t(), cirq.FSimGate(t(), t()),
        cirq.PhasedFSimGate(t(), t(), t(), t(), t()), cirq.PhasedISwapPowGate(phase_exponent=t(), exponent=t()),
        cirq.H ** t(), cirq.CNOT ** t(), cirq.SWAP ** t(), cirq.CCX ** t(), cirq.CCZ ** t(), cirq.CCZ,
        cirq.ControlledGate(cirq.Y ** t(), num_controls=2), cirq.X.controlled(3),
        cirq.MatrixGate(cirq.testing.random_unitary(2, random_state=1)),
        cirq.MatrixGate(cirq.testing.random_unitary(4, random_state=2)),
        cirq.QuantumFourierTransformGate(3), cirq.TwoQubitDiagonalGate([t(), t(), t(), t()]),
        cirq.ThreeQubitDiagonalGate([t() for _ in range(8)]),
        cirq.IdentityGate(2), cirq.WaitGate(cirq.Duration(nanos=5)),
    ]


@pytest.mark.parametrize("gate", _cirq_gates(), ids=repr)
def test_cirq_reader_matches_cirq(gate, caplog):
    rng = np.random.default_rng(zlib.crc32(repr(gate).encode()))
    q = cirq.LineQubit.range(5)
    targets = [q[int(i)] for i in rng.permutation(5)[:cirq.num_qubits(gate)]]
    circuit = cirq.Circuit(gate.on(*targets), cirq.I.on_each(*q))
    assert_equal_up_to_phase(engine_unitary(GateProgram.from_cirq(circuit)), cirq_unitary(circuit, 5), atol=1e-8)
    assert no_warnings(caplog)


def test_a_composite_cirq_operation_is_read_through_its_parts():
    q = cirq.LineQubit.range(3)
    sub = cirq.FrozenCircuit(cirq.H(q[0]), cirq.ISWAP(q[0], q[2]) ** 0.3, cirq.rz(0.4)(q[1]))
    circuit = cirq.Circuit(cirq.CircuitOperation(sub), cirq.X(q[1]) * cirq.Z(q[2]))
    assert_equal_up_to_phase(engine_unitary(GateProgram.from_cirq(circuit)), cirq_unitary(circuit, 3))


def _opaque_qiskit():
    qc = qiskit.QuantumCircuit(2, 1)
    qc.h(0)
    qc.append(qiskit.circuit.Gate("opaque", 2, []), [1, 0])
    qc.reset(1)
    qc.append(qiskit.circuit.Instruction("mark", 1, 0, []), [0])
    qc.barrier()
    qc.measure(0, 0)
    qc.reset(0)
    return qc


class _NoForm(cirq.Gate):
    def _num_qubits_(self):
        return 1

    def __str__(self):
        return "noform"


def _opaque_cirq():
    q = cirq.LineQubit.range(2)
    return cirq.Circuit(cirq.H(q[0]), _NoForm().on(q[1]), cirq.reset(q[0]), cirq.measure(*q),
                        cirq.depolarize(0.1).on(q[1]))


@pytest.mark.parametrize("read, source, skipped", [
    (GateProgram.from_qiskit, _opaque_qiskit,
     ["'opaque' on qubits [1, 0]", "'reset' on qubits [1]", "'mark' on qubits [0]", "'reset' on qubits [0]"]),
    (GateProgram.from_cirq, _opaque_cirq,
     ["'noform(q(1))' on qubits [1]", "'reset(q(0))' on qubits [0]", "'depolarize(p=0.1)(q(1))' on qubits [1]"]),
], ids=["qiskit", "cirq"])
def test_operations_without_a_form_are_skipped_with_a_warning(read, source, skipped, caplog):
    program = read(source())
    assert summary(program) == [(GateType.H, [0], {})]
    warnings = [r for r in caplog.records if r.levelno >= logging.WARNING]
    assert len(warnings) == len(skipped)
    assert all(name in r.getMessage() for name, r in zip(skipped, warnings))


@pytest.mark.parametrize("read", [lambda: GateProgram.from_cirq(cirq.Circuit()),
                                  lambda: GateProgram.from_qiskit(qiskit.QuantumCircuit(0))])
def test_reading_empty_circuits(read):
    with pytest.raises(ValueError, match="Circuit must have at least 1 qubit"):
        read()


def test_from_cirq_on_a_subclass_returns_a_plain_program():
    class Sub(GateProgram):
        pass

    program = Sub.from_cirq(cirq.Circuit(cirq.H(cirq.LineQubit(0))))
    assert type(program) is GateProgram


# IonQ native form -----------------------------------------------------------------------

NATIVE = {"gpi": lambda e: cirq_ionq.GPIGate(phi=e["phase"]), "gpi2": lambda e: cirq_ionq.GPI2Gate(phi=e["phase"]),
          "ms": lambda e: cirq_ionq.MSGate(phi0=e["phases"][0], phi1=e["phases"][1], theta=e["angle"])}


def native_unitary(native):
    """The native JSON as IonQ reads it (turns), through cirq_ionq's gate definitions."""
    q = cirq.LineQubit.range(native["qubits"])
    circuit = cirq.Circuit()
    for entry in native["circuit"]:
        if entry["gate"] == "cnot":
            circuit.append(cirq.CNOT(q[entry["control"]], q[entry["target"]]))
        else:
            circuit.append(NATIVE[entry["gate"]](entry).on(*[q[t] for t in entry["targets"]]))
    return cirq_unitary(circuit, native["qubits"])


@pytest.mark.parametrize("kind, targets, parameters", [
    ("H", [2], None), ("X", [0], None), ("Y", [1], None), ("Z", [1], None), ("S", [2], None), ("T", [0], None),
    ("RX", [1], {"angle": 0.7}), ("RY", [2], {"angle": -2.3}), ("RZ", [0], {"angle": 1.0}),
    ("CNOT", [2, 0], None), ("CNOT", [0, 1], None), ("CZ", [2, 1], None), ("SWAP", [0, 2], None),
    ("CCX", [2, 0, 1], None), ("CSWAP", [1, 2, 0], None),
    ("GPI", [1], {"phi": 0.7}), ("GPI2", [0], {"phi": -2.1}), ("MS", [1, 2], None),
    ("MS", [2, 0], {"angle": 1.1, "phi0": 0.3, "phi1": -0.4}),
])
def test_native_output_equals_the_source_gate(kind, targets, parameters, caplog):
    program = GateProgram(3).add_gate(kind, targets, parameters=parameters)
    native = program.to_ionq_native()
    assert {e["gate"] for e in native["circuit"]} <= {"gpi", "gpi2", "ms"}
    assert_equal_up_to_phase(native_unitary(native), engine_unitary(program))
    assert no_warnings(caplog)


@pytest.mark.parametrize("seed", range(4))
def test_native_output_of_random_programs(seed):
    rng = np.random.default_rng(200 + seed)
    program = GateProgram(4)
    for kind in rng.permutation(WRITTEN * 3):  # every gate type, three times, in random order
        program.gates += random_program(rng, 4, depth=1, kinds=[str(kind)]).gates
    native = program.to_ionq_native()
    assert {e["gate"] for e in native["circuit"]} <= {"gpi", "gpi2", "ms"}
    assert_equal_up_to_phase(native_unitary(native), engine_unitary(program))


def test_native_entries_are_in_turns():
    program = GateProgram(3).add_gate("H", 2).add_gate("CNOT", [2, 0]).add_gate("Y", 1)
    assert program.to_ionq_native() == {"qubits": 3, "circuit": [
        {"gate": "gpi2", "targets": [2], "phase": 0.25}, {"gate": "gpi", "targets": [2], "phase": 0.0},
        {"gate": "gpi2", "targets": [2], "phase": 0.25},
        {"gate": "ms", "targets": [2, 0], "angle": 0.25, "phases": [0.0, 0.0]},
        {"gate": "gpi2", "targets": [2], "phase": 0.5}, {"gate": "gpi2", "targets": [0], "phase": 0.5},
        {"gate": "gpi2", "targets": [2], "phase": -0.25},
        {"gate": "gpi", "targets": [1], "phase": 0.25},
    ]}
    assert program.to_ionq_native(optimize=False)["circuit"] == [{"gate": "cnot", "control": 2, "target": 0}]
    ms = GateProgram(2).add_gate("MS", [0, 1]).add_gate("MS", [1, 0], parameters={"angle": np.pi, "phi1": np.pi})
    assert ms.to_ionq_native()["circuit"] == [
        {"gate": "ms", "targets": [0, 1], "angle": 0.125, "phases": [0.0, 0.0]},
        {"gate": "ms", "targets": [1, 0], "angle": 0.5, "phases": [0.0, 0.5]},
    ]


def test_native_defaults_and_gates_without_a_native_form(caplog):
    program = (GateProgram(2).add_gate("Z", 0).add_gate("RX", 0, parameters={"angle": 1.0}).add_gate("CZ", [0, 1])
               .add_gate("SWAP", [0, 1]))
    assert program.to_ionq_native(optimize=False) == {"qubits": 2, "circuit": []}
    assert GateProgram(4).to_ionq_native() == {"qubits": 4, "circuit": []}
    # Without a numeric angle, or short of targets, a gate has no native form: it is reported.
    caplog.clear()
    unwritable = (GateProgram(2).add_gate("RX", 0, parameters={"angle": "t"}).add_gate("RY", 1)
                  .add_gate("CCX", [0, 1]).add_gate("X", 1))
    assert unwritable.to_ionq_native()["circuit"] == [{"gate": "gpi", "targets": [1], "phase": 0.0}]
    assert [r.getMessage() for r in caplog.records] == [
        "Skipped 'RX' on qubits [0]: it has no exact IonQ native form",
        "Skipped 'RY' on qubits [1]: it has no exact IonQ native form",
        "Skipped 'CCX' on qubits [0, 1]: it has no exact IonQ native form"]
    bound = unwritable.bind_parameters({"t": 0.4})
    assert [e["gate"] for e in bound.to_ionq_native()["circuit"]][:4] == ["gpi2", "gpi", "gpi", "gpi2"]
    gpi = (GateProgram(1).add_gate("GPI", 0).add_gate("GPI", 0, parameters={}).add_gate("GPI", 0, parameters={"phase": 1})
           .add_gate("GPI2", 0, parameters={"phi": 1}))
    entries = gpi.to_ionq_native()["circuit"]
    assert [e["phase"] for e in entries] == [0.0, 0.0, 0.0, 1 / (2 * np.pi)]
    assert all(type(e["phase"]) is float for e in entries)


@pytest.mark.parametrize("optimize, expected", [(0, "cnot"), (None, "cnot"), (1, "gpi2"), ("yes", "gpi2")])
def test_optimize_is_read_by_truth_value(optimize, expected):
    program = GateProgram(2).add_gate("CNOT", [0, 1])
    assert program.to_ionq_native(optimize)["circuit"][0]["gate"] == expected
    assert program.to_ionq_native()["circuit"][0]["gate"] == "gpi2"


def test_native_conversion_leaves_the_source_alone():
    program = GateProgram(2).add_gate("H", 0).add_gate("RX", 1, parameters={"angle": "t"})
    before = program.to_json()
    native = IonQNativeConverter._decompose_to_native(program)
    program.to_ionq_native()
    assert program.to_json() == before
    assert native.n_qubits == 2 and native.parameters == {} and native.gates[2] is program.gates[1]


# Module loading ------------------------------------------------------------------------

def test_module_names_and_attached_methods():
    assert format_bridges.HAS_CIRQ and format_bridges.HAS_QISKIT
    assert format_bridges.Parameter is Parameter and format_bridges.QiskitParameter is qiskit.circuit.Parameter
    assert list(CirqConverter.GATE_MAP) == [GateType[k] for k in FIXED_1Q + TWO_QUBIT + THREE_QUBIT]
    assert GateProgram.to_cirq.__doc__ == "Convert to Cirq circuit"
    assert GateProgram.from_qiskit.__doc__ == "Create from Qiskit circuit"


@pytest.mark.parametrize("blocked, works, fails", [
    (["cirq"], ["to_qiskit", "to_ionq_native"], {"to_cirq": "Cirq is required for this conversion. "
                                                             "Install with: pip install cirq"}),
    (["cirq", "qiskit"], ["to_ionq_native"], {"to_cirq": "pip install cirq", "to_qiskit": "Qiskit is required for "
                                              "this conversion. Install with: pip install qiskit"}),
])
def test_missing_libraries(blocked, works, fails):
    code = f"""
import sys
for name in {blocked!r}:
    sys.modules[name] = None
import tarnvale.core as core
from tarnvale.core import format_bridges as fb
program = core.GateProgram(2).add_gate("CNOT", [0, 1])
assert fb.HAS_CIRQ is ("cirq" not in {blocked!r}) and fb.HAS_QISKIT is ("qiskit" not in {blocked!r})
for name in {works!r}:
    getattr(program, name)()
for name, message in {fails!r}.items():
    try:
        getattr(program, name)()
    except ImportError as exc:
        assert message in str(exc), exc
    else:
        raise AssertionError(name)
print("ok")
"""
    out = fresh_python.run(code)
    assert out.stdout.strip() == "ok", out.stderr


# Parameterised circuits, instructions with definitions, plain native JSON -----------------

def _named_values(names, seed):
    rng = np.random.default_rng(seed)
    return {name: float(rng.uniform(-np.pi, np.pi)) for name in names}


def _sub_gate():
    theta = qiskit.circuit.Parameter("s")
    sub = qiskit.QuantumCircuit(2, name="mine")
    sub.ry(theta, 0)
    sub.cx(0, 1)
    sub.rz(theta, 1)
    return sub.to_gate()


def _qiskit_parameterised():
    a, b, c = (qiskit.circuit.Parameter(name) for name in "abc")
    qc = qiskit.QuantumCircuit(3)
    qc.rx(a, 0)
    qc.rz(a, 2)
    qc.u(b, c, 0.5, 1)  # Euler angles taken one to one
    qc.rxx(c, 2, 0)
    qc.p(b, 1)
    qc.append(_sub_gate(), [2, 1])  # read through its definition
    qc.rz(1 * a, 1)
    return qc


@pytest.mark.parametrize("make", [
    lambda: qiskit_gates.real_amplitudes(3, reps=1),
    lambda: qiskit_gates.efficient_su2(3, reps=1, entanglement="circular"),
    _qiskit_parameterised,
], ids=["real_amplitudes", "efficient_su2", "mixed"])
def test_parameterised_qiskit_circuits_read_bind_and_write_back(make, caplog):
    qc = make()
    program = GateProgram.from_qiskit(qc)
    assert no_warnings(caplog)
    assert sorted(program.get_parameter_names()) == sorted(p.name for p in qc.parameters)
    assert all(p.is_symbolic and p.value is None for p in program.parameters.values())
    values = _named_values(program.get_parameter_names(), seed=len(qc.parameters))
    expected = qiskit_unitary(qc.assign_parameters({p: values[p.name] for p in qc.parameters}))
    assert_equal_up_to_phase(engine_unitary(program.bind_parameters(values)), expected, atol=1e-8)
    written = program.to_qiskit()
    assert {p.name for p in written.parameters} == {p.name for p in qc.parameters}
    bound = written.assign_parameters({p: values[p.name] for p in written.parameters})
    assert_equal_up_to_phase(qiskit_unitary(bound), expected, atol=1e-8)
    resolved = cirq.resolve_parameters(program.to_cirq(), values)
    assert_equal_up_to_phase(cirq_unitary(resolved, qc.num_qubits), expected, atol=1e-8)


def test_parameterised_cirq_circuit_reads_binds_and_writes_back(caplog):
    a, b, c = sympy.symbols("a b c")
    q = cirq.LineQubit.range(3)
    circuit = cirq.Circuit(cirq.rx(a).on(q[0]), cirq.ry(b).on(q[1]), cirq.rz(a).on(q[2]), cirq.CNOT(q[0], q[2]),
                           cirq.XPowGate(exponent=c / sympy.pi).on(q[1]), cirq.ry(c).on(q[0]), cirq.CZ(q[1], q[2]))
    program = GateProgram.from_cirq(circuit)
    assert no_warnings(caplog)
    assert program.get_parameter_names() == ["a", "b", "c"]
    values = _named_values("abc", seed=3)
    expected = cirq_unitary(cirq.resolve_parameters(circuit, values), 3)
    assert_equal_up_to_phase(engine_unitary(program.bind_parameters(values)), expected)
    assert_equal_up_to_phase(cirq_unitary(cirq.resolve_parameters(program.to_cirq(), values), 3), expected)
    qc = program.to_qiskit()
    assert_equal_up_to_phase(qiskit_unitary(qc.assign_parameters({p: values[p.name] for p in qc.parameters})),
                             expected)


@pytest.mark.parametrize("op, expected", [
    (cirq.X(cirq.LineQubit(0)) ** sympy.Rational(1, 2), [(GateType.RX, [0], {"angle": np.pi / 2})]),
    (cirq.rz(sympy.Float(0.3)).on(cirq.LineQubit(0)), [(GateType.RZ, [0], {"angle": 0.3})]),
    (cirq.ry(sympy.pi / 4).on(cirq.LineQubit(0)), [(GateType.RY, [0], {"angle": np.pi / 4})]),
    (cirq.Z(cirq.LineQubit(0)) ** sympy.Rational(1, 4), [(GateType.T, [0], {})]),
    (cirq.CNOT(*cirq.LineQubit.range(2)) ** sympy.Integer(3), [(GateType.CNOT, [0, 1], {})]),
])
def test_sympy_numbers_are_read_as_the_numbers_they_are(op, expected):
    program = GateProgram.from_cirq(cirq.Circuit(op))
    assert summary(program) == expected and program.parameters == {}
    assert all(type(v) is float for g in program.gates for v in (g.parameters or {}).values())


def _qiskit_one(build):
    qc = qiskit.QuantumCircuit(2)
    build(qc, qiskit.circuit.Parameter("theta"))
    return qc


def _sub_with_an_expression(qc, theta):
    sub = qiskit.QuantumCircuit(2, name="layer")
    sub.ry(theta, 0)  # registers theta, which must be taken back with the rest
    sub.h(1)
    sub.rz(2 * theta, 1)
    qc.append(sub.to_gate(), [1, 0])


def _sub_with_a_reset(qc, theta):
    sub = qiskit.QuantumCircuit(2, name="prep")
    sub.h(0)
    sub.reset(1)
    qc.append(sub, [0, 1])


def _cirq_one(op):
    return cirq.Circuit(op, cirq.I.on_each(*cirq.LineQubit.range(2)))


_T = sympy.Symbol("t")
_Q = cirq.LineQubit.range(2)


@pytest.mark.parametrize("read, make, message", [
    (GateProgram.from_qiskit, lambda: _qiskit_one(lambda qc, th: qc.rx(2 * th + 1, 0)),
     "Skipped 'rx' on qubits [0]: it needs the angle 1 + 2*theta, an expression"),
    (GateProgram.from_qiskit, lambda: _qiskit_one(lambda qc, th: qc.crz(th, 1, 0)),
     "Skipped 'crz' on qubits [1, 0]: it needs the angle theta/2"),
    (GateProgram.from_qiskit, lambda: _qiskit_one(_sub_with_an_expression),
     "Skipped 'layer' on qubits [1, 0]: it needs the angle 2*theta"),
    (GateProgram.from_qiskit, lambda: _qiskit_one(_sub_with_a_reset),
     "Skipped 'prep' on qubits [0, 1]: its part 'reset' has no exact gate-program form"),
    (GateProgram.from_qiskit, lambda: _qiskit_one(lambda qc, th: qc.append(qiskit.circuit.AnnotatedOperation(
        qiskit_gates.RYGate(th), qiskit.circuit.ControlModifier(1)), [1, 0])),
     "Skipped 'annotated' on qubits [1, 0]: it holds an unbound parameter"),
    (GateProgram.from_qiskit, lambda: _qiskit_one(lambda qc, th: qc.append(qiskit_gates.HamiltonianGate(
        np.diag([1.0, -1.0]), th), [1])), "Skipped 'hamiltonian' on qubits [1]: it holds an unbound parameter"),
    (GateProgram.from_cirq, lambda: _cirq_one(cirq.rx(2 * _T + 1).on(_Q[0])), "it needs the angle 2*t + 1"),
    (GateProgram.from_cirq, lambda: _cirq_one(cirq.X(_Q[1]) ** _T), "Skipped 'X**t(q(1))' on qubits [1]: "
                                                                   "it needs the angle pi*t"),
    (GateProgram.from_cirq, lambda: _cirq_one(cirq.ISWAP(*_Q) ** _T), "Skipped 'ISWAP**t(q(0), q(1))'"),
], ids=["qiskit-expression", "qiskit-derived", "qiskit-sub-circuit", "qiskit-reset-inside", "qiskit-matrix-unbound",
        "qiskit-definition-unbound", "cirq-expression",
        "cirq-power", "cirq-decomposed"])
def test_operations_that_cannot_be_held_are_left_out_whole_with_a_warning(read, make, message, caplog):
    program = read(make())
    assert program.gates == [] and program.parameters == {}
    warnings = [r.getMessage() for r in caplog.records if r.levelno >= logging.WARNING]
    assert len(warnings) == 1 and message in warnings[0]


def _short_cnot():
    program = GateProgram(2).add_gate("CNOT", [0, 1])
    program.gates[0].targets.pop()
    return program, "Skipped 'CNOT' on qubits [0]: it has 1 of the 2 targets it needs"


@pytest.mark.parametrize("make", [
    lambda: (GateProgram(1).add_gate("RX", 0), "Skipped 'RX' on qubits [0]: it has no angle"),
    lambda: (GateProgram(1).add_gate("RY", 0, parameters={"angle": None}), "Skipped 'RY' on qubits [0]: it has no angle"),
    lambda: (GateProgram(1).add_gate("RZ", 0, parameters={"theta": 1.0}), "Skipped 'RZ' on qubits [0]: it has no angle"),
    _short_cnot,
], ids=["no-parameters", "angle-none", "other-key", "short-targets"])
@pytest.mark.parametrize("write, form", [(lambda p: len(p.to_cirq()), "Cirq"),
                                          (lambda p: len(p.to_qiskit().data), "Qiskit")], ids=["cirq", "qiskit"])
def test_writers_warn_about_gates_they_leave_out(make, write, form, caplog):
    program, message = make()
    assert write(program) == 0
    assert [r.getMessage() for r in caplog.records if r.levelno >= logging.WARNING] == [
        f"{message}, so the {form} circuit leaves it out"]


@pytest.mark.parametrize("write", [lambda p: p.to_cirq(), lambda p: p.to_qiskit(), lambda p: p.to_ionq_native(),
                                   lambda p: p.to_ionq_native(optimize=False)],
                         ids=["cirq", "qiskit", "native", "native-as-is"])
@pytest.mark.parametrize("kind, key", [("GPI", "phi"), ("GPI2", "phi"), ("MS", "angle"), ("MS", "phi1")])
def test_parameters_outside_rotation_angles(write, kind, key):
    program = GateProgram(2).add_gate(kind, [1] if kind != "MS" else [1, 0], parameters={key: "p"})
    with pytest.raises(TypeError, match=rf"{kind} gate on qubits \[1(, 0)?\]: '{key}' holds the unbound "
                                        rf"parameter 'p'.*bind_parameters"):
        write(program)
    bound = program.bind_parameters({"p": 0.7})
    numeric = GateProgram(2).add_gate(kind, bound.gates[0].targets, parameters={key: 0.7})
    assert_equal_up_to_phase(cirq_unitary(bound.to_cirq(), 2), engine_unitary(numeric))
    assert_equal_up_to_phase(qiskit_unitary(bound.to_qiskit()), engine_unitary(numeric))
    assert bound.to_ionq_native() == numeric.to_ionq_native()


def _sub_circuit():
    sub = qiskit.QuantumCircuit(3)  # unnamed: Qiskit calls it circuit-NN
    sub.h(0)
    sub.cx(0, 2)
    sub.ry(0.3, 1)
    sub.append(qiskit_gates.DiagonalGate([1, 1j]), [1])
    return sub


def _random_unitaries(count, seed):
    return [cirq.testing.random_unitary(2, random_state=seed + i) for i in range(count)]


INSTRUCTIONS = [
    ("appended-circuit", _sub_circuit),
    ("to_instruction", lambda: _sub_circuit().to_instruction()),
    ("diagonal", lambda: qiskit_gates.DiagonalGate(list(np.exp(1j * np.linspace(0.3, 2.9, 8))))),
    ("ucry", lambda: qiskit_gates.UCRYGate([0.1, -0.7, 1.3, 2.2])),
    ("ucrz", lambda: qiskit_gates.UCRZGate([0.4, -1.1])),
    ("permutation", lambda: qiskit_gates.PermutationGate([2, 0, 3, 1])),
    ("annotated", lambda: qiskit.circuit.AnnotatedOperation(
        qiskit_gates.RYGate(0.8), [qiskit.circuit.InverseModifier(), qiskit.circuit.ControlModifier(2)])),
    ("ucgate", lambda: qiskit_gates.UCGate(_random_unitaries(4, seed=11))),
]


@pytest.mark.parametrize("name, make", INSTRUCTIONS, ids=[name for name, _ in INSTRUCTIONS])
def test_instructions_are_read_through_their_definitions(name, make, caplog):
    op = make()
    rng = np.random.default_rng(zlib.crc32(name.encode()))
    qc = qiskit.QuantumCircuit(5)
    qc.h(0)
    qc.append(op, [int(q) for q in rng.permutation(5)[:op.num_qubits]])
    assert_equal_up_to_phase(engine_unitary(GateProgram.from_qiskit(qc)), qiskit_unitary(qc), atol=1e-8)
    assert no_warnings(caplog)


def test_native_output_is_plain_json_of_its_own():
    import json

    program = GateProgram(3).add_gate("CNOT", [np.int64(2), np.int64(0)]).add_gate("MS", [np.int32(0), 1])
    program.add_gate("GPI", [np.int64(1)], parameters={"phi": np.float32(0.5)})
    for optimize in (True, False):
        native = program.to_ionq_native(optimize=optimize)
        text = json.dumps(native, allow_nan=False)
        assert json.loads(text) == native
        for entry in native["circuit"]:
            entry.get("targets", []).append(9)
    assert [g.targets for g in program.gates] == [[2, 0], [0, 1], [1]]


@pytest.mark.parametrize("optimize", [True, False])
@pytest.mark.parametrize("kind, parameters, bad", [
    ("GPI", {"phi": float("nan")}, "phi nan"), ("GPI2", {"phi": np.inf}, "phi inf"),
    ("MS", {"angle": float("nan")}, "angle nan"), ("MS", {"phi0": -np.inf}, "phi0 -inf"),
])
def test_native_output_refuses_non_finite_angles(optimize, kind, parameters, bad):
    program = GateProgram(2).add_gate(kind, [0] if kind != "MS" else [0, 1], parameters=parameters)
    with pytest.raises(ValueError, match=rf"{kind} gate on qubits \[0(, 1)?\]: {bad} is not a finite number"):
        program.to_ionq_native(optimize=optimize)


@pytest.mark.parametrize("optimize", [True, False])
@pytest.mark.parametrize("kind", ["RX", "RY", "RZ"])
def test_native_output_refuses_non_finite_rotations(kind, optimize):
    # Without the rewrite a rotation has no native entry, but a NaN angle is still an error, not a skip.
    program = GateProgram(1).add_gate(kind, 0, parameters={"angle": "t"}).bind_parameters({"t": float("nan")})
    with pytest.raises(ValueError, match=rf"{kind} gate on qubits \[0\]: angle nan is not a finite number"):
        program.to_ionq_native(optimize=optimize)
