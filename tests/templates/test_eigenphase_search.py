import math

import numpy as np
import pytest

from tarnvale._lowering import lower_gate_program
from tarnvale.core import GateProgram, GateType
from tarnvale.templates.eigenphase_search import (_apply_controlled_unitary_power, _controlled_power,
                                                  create_eigenphase_search_unitary, eigenphase_search,
                                                  iterative_eigenphase_search, phase_kickback_circuit)
from tarnvale.templates.qft import inverse_qft


def listing(program):
    return [(g.gate_type.value, g.targets, (g.parameters or {}).get("angle")) for g in program.gates]


def counting_distribution(program, n_counting):
    probabilities = np.abs(lower_gate_program(program).state()) ** 2
    n_target = program.n_qubits - n_counting
    return probabilities.reshape(2 ** n_counting, 2 ** n_target).sum(axis=1)


def prepare_one(qubit):
    return lambda circuit: circuit.add_gate("X", [qubit])


@pytest.mark.parametrize("t, theta", [(1, 0.5), (3, 0.375), (4, 0.8125), (5, 3 / 32)])
def test_exact_phases_read_with_certainty(t, theta):
    # RZ(φ)|1⟩ = e^{iφ/2}|1⟩: θ = φ/4π.
    unitary = create_eigenphase_search_unitary(GateType.RZ, t, 4 * math.pi * theta)
    distribution = counting_distribution(eigenphase_search(t, 1, unitary, prepare_one(t)), t)
    assert distribution[round(theta * 2 ** t)] == pytest.approx(1.0, abs=1e-10)


def test_callers_t_gate_callback():
    def t_power(circuit, power):  # T|1⟩ = e^{iπ/4}|1⟩: θ = 1/8
        for _ in range(power):
            circuit.add_gate("T", [3])

    assert counting_distribution(eigenphase_search(3, 1, t_power, prepare_one(3)), 3)[1] == pytest.approx(1.0)


def test_inexact_phase_follows_the_textbook_distribution():
    theta, t = 0.3, 4
    unitary = create_eigenphase_search_unitary("RZ", t, 4 * math.pi * theta)
    distribution = counting_distribution(eigenphase_search(t, 1, unitary, prepare_one(t)), t)
    delta = theta - np.arange(2 ** t) / 2 ** t
    expected = np.sin(np.pi * 2 ** t * delta) ** 2 / (4 ** t * np.sin(np.pi * delta) ** 2)
    np.testing.assert_allclose(distribution, expected, atol=1e-10)
    assert list(np.argsort(distribution)[-2:]) == [4, 5]  # 0.3·16 = 4.8


@pytest.mark.parametrize("kind, params", [
    ("H", None), ("X", None), ("Y", None), ("Z", None), ("S", None), ("T", None), ("RX", {"angle": 0.7}),
    ("RY", {"angle": -1.1}), ("RZ", {"angle": 2.3}), ("GPI", {"phi": 0.4}), ("GPI2", {"phi": -0.9}),
    ("CNOT", None), ("CZ", None), ("SWAP", None), ("MS", {"angle": 0.8, "phi0": 0.3, "phi1": -0.5}), ("MS", None),
    ("CCX", None), ("CSWAP", None),
])
def test_controlled_form_of_every_gate_is_exact(kind, params):
    n = 4
    targets = {1: [2], 2: [3, 1], 3: [2, 3, 1]}[1 if kind in ("H", "X", "Y", "Z", "S", "T", "RX", "RY", "RZ", "GPI",
                                                              "GPI2") else 3 if kind in ("CCX", "CSWAP") else 2]

    def gate(circuit, power):
        circuit.add_gate(kind, targets, parameters=dict(params) if params else None)

    single = GateProgram(n)
    gate(single, 1)
    u = lower_gate_program(single).unitary()
    controlled = GateProgram(n)
    _controlled_power(controlled, 0, gate, 1)
    expected = np.eye(2 ** n, dtype=complex)
    half = 2 ** (n - 1)
    expected[half:, half:] = u[half:, half:]  # control (qubit 0) set: u on the rest, global phase included
    actual = lower_gate_program(controlled).unitary()
    phase = np.vdot(expected, actual) / np.vdot(expected, expected)
    np.testing.assert_allclose(actual, phase * expected, atol=1e-10)


def test_iterative_search_reads_cos_squared():
    for theta in (0.1, 0.25, 0.4, 0.7):
        unitary = create_eigenphase_search_unitary("RZ", 1, 4 * math.pi * theta)
        program = iterative_eigenphase_search(1, unitary, state_preparation=prepare_one(1))
        probabilities = np.abs(lower_gate_program(program).state()) ** 2
        assert probabilities[:2].sum() == pytest.approx(math.cos(math.pi * theta) ** 2, abs=1e-12)


@pytest.mark.parametrize("gate, params", [("RZ", {"angle": "theta"}), ("X", None)])
def test_refused_gates(gate, params):
    def unitary(circuit, power):
        circuit.add_gate(gate, [1] if params else [0], parameters=params)

    with pytest.raises(ValueError):
        eigenphase_search(1, 1, unitary)
    with pytest.raises(ValueError):
        iterative_eigenphase_search(1, unitary)


def test_structure_and_callback_contract():
    calls = []

    def unitary(circuit, power):
        calls.append((circuit.n_qubits, power, len(circuit.gates)))

    program = eigenphase_search(3, 2, unitary, prepare_one(3))
    assert [c[1] for c in calls] == [4, 2, 1]
    assert all(c[0] == 5 for c in calls)
    assert listing(program)[:4] == [("X", [3], None), ("H", [0], None), ("H", [1], None), ("H", [2], None)]
    assert listing(program)[4:] == listing(inverse_qft(3))
    seen = []
    with pytest.raises(ValueError, match="at least 1 qubit"):
        eigenphase_search(0, 2, unitary, lambda c: seen.append(True))
    assert seen == [True]
    assert len(calls) == 3
    rz = create_eigenphase_search_unitary(GateType.RZ, 2, 0.3)
    program = eigenphase_search(2, 1, rz)
    # Two controlled RZ(0.3) for power 2, one for power 1: each is RZ, CNOT, RZ, CNOT on qubit 2.
    assert sum(1 for g in program.gates if g.gate_type is GateType.CNOT and g.targets[1] == 2) == 6


def test_rotation_callback_and_kickback():
    p = GateProgram(2)
    create_eigenphase_search_unitary(GateType.RZ, 1, 0.3)(p, 4)
    assert listing(p) == [("RZ", [1], 0.3)] * 4
    create_eigenphase_search_unitary(GateType.RZ, 1, 0.3)(p, 0)
    create_eigenphase_search_unitary("H", 1)(p, 1)
    assert listing(p)[-1] == ("H", [1], None) and p.gates[-1].parameters is None
    assert create_eigenphase_search_unitary("RZ", 0, 2).__closure__ is not None
    q = GateProgram(1)
    create_eigenphase_search_unitary("RZ", 0, 2)(q, 1)
    assert q.gates[0].parameters == {"angle": 2.0} and type(q.gates[0].parameters["angle"]) is float
    assert listing(phase_kickback_circuit(3, 0.5)) == [
        ("X", [0], None), ("H", [0], None), ("H", [1], None), ("H", [2], None), ("RZ", [0], 0.5),
        ("CNOT", [1, 0], None), ("RZ", [0], 0.5), ("CNOT", [2, 0], None)]
    assert listing(phase_kickback_circuit(1, 0.5)) == [("X", [0], None), ("H", [0], None)]
    with pytest.raises(ValueError, match=r"Qubit indices must be in range \[0, 2\)"):
        phase_kickback_circuit(2, 0.5, 2)


def test_argument_checks():
    called = []
    with pytest.raises(TypeError, match="'targets'"):
        _apply_controlled_unitary_power(GateProgram(2), 0, (1,), lambda c, p: called.append(p), 1)
    assert called == []
    with pytest.raises(TypeError, match="Argument 'precision_bits' has incorrect type"):
        iterative_eigenphase_search(1, lambda c, p: None, "8")
    with pytest.raises(TypeError, match="'power'"):
        create_eigenphase_search_unitary("RZ", 0, 0.1)(GateProgram(1), "2")
    with pytest.raises(TypeError, match="expected float"):
        create_eigenphase_search_unitary("RZ", 0, "0.1")
    with pytest.raises(TypeError):
        phase_kickback_circuit(2, "0.5")
    assert listing(iterative_eigenphase_search(2, lambda c, p: None, 12)) == [("H", [0], None), ("H", [0], None)]
