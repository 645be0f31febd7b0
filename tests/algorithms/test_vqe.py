import math
from functools import reduce

import numpy as np
import pytest

from tarnvale.core import GateProgram
from tarnvale.algorithms.vqe import VQE, VQEResult, create_hardware_efficient_ansatz, create_uccsd_ansatz

PAULI = {"I": np.eye(2), "X": np.array([[0, 1], [1, 0]]), "Y": np.array([[0, -1j], [1j, 0]]),
         "Z": np.diag([1.0, -1.0])}


def dense(hamiltonian, n):
    """Σ c·P with character k on qubit k = bit k of the index: the leftmost Kronecker factor is qubit n−1."""
    total = np.zeros((2 ** n, 2 ** n), dtype=complex)
    for coefficient, string in hamiltonian:
        letters = (string + "I" * n)[:n]
        total += coefficient * reduce(np.kron, [PAULI[c] for c in reversed(letters)])
    return total


def dense_state(program):
    """Independent simulation in this module's layout (qubit q = bit q)."""
    n = program.n_qubits
    state = np.zeros(2 ** n, dtype=complex)
    state[0] = 1
    for gate in program.gates:
        kind, t = gate.gate_type.value, gate.targets
        if kind in ("RY", "RZ"):
            theta = gate.parameters["angle"]
            m = (np.cos(theta / 2) * np.eye(2) - 1j * np.sin(theta / 2) * PAULI[kind[1]])
            full = reduce(np.kron, [m if q == t[0] else np.eye(2) for q in reversed(range(n))])
        elif kind == "X":
            full = reduce(np.kron, [PAULI["X"] if q == t[0] else np.eye(2) for q in reversed(range(n))])
        else:  # CNOT
            idx = np.arange(2 ** n)
            image = np.where((idx >> t[0]) & 1, idx ^ (1 << t[1]), idx)
            full = np.zeros((2 ** n, 2 ** n))
            full[image, idx] = 1
        state = full @ state
    return state


def random_hamiltonian(rng, n, terms):
    return [(float(rng.normal()), "".join(rng.choice(list("IXYZ"), n))) for _ in range(terms)]


@pytest.mark.parametrize("factory, n, count", [
    (create_hardware_efficient_ansatz(3, 2), 3, 12),
    (create_hardware_efficient_ansatz(4, 1), 4, 8),
    (create_uccsd_ansatz(4, 2), 4, 4),
    (create_uccsd_ansatz(5, 1), 5, 4),
])
def test_energy_equals_dense_value(factory, n, count):
    rng = np.random.default_rng(n + count)
    hamiltonian = random_hamiltonian(rng, n, 12)
    vqe = VQE(hamiltonian, factory)
    for _ in range(3):
        params = rng.uniform(0, 2 * np.pi, count)
        state = dense_state(factory(params))
        np.testing.assert_allclose(vqe._simulate_circuit(factory(params)), state, atol=1e-12)
        expected = np.vdot(state, dense(hamiltonian, n) @ state).real
        assert vqe._compute_expectation(params) == pytest.approx(expected, abs=1e-10)


def test_ground_state_of_small_hamiltonian():
    hamiltonian = [(1.0, "ZZ"), (0.5, "XI"), (0.5, "IX")]
    np.random.seed(3)
    vqe = VQE(hamiltonian, create_hardware_efficient_ansatz(2, 2), optimizer_method="BFGS", tol=1e-10)
    result = vqe.run(np.random.uniform(0, 2 * np.pi, 8))
    assert result.eigenvalue == pytest.approx(np.linalg.eigvalsh(dense(hamiltonian, 2))[0], abs=1e-4)


@pytest.mark.parametrize("factory", [create_hardware_efficient_ansatz(2, 1), create_uccsd_ansatz(3, 1)])
def test_runs_without_initial_parameters(factory):
    np.random.seed(0)
    result = VQE([(1.0, "Z"), (0.3, "XX")], factory, max_iterations=50).run()
    assert len(result.optimal_parameters) == factory.n_parameters
    assert result.n_iterations == len(result.iteration_history) > 0


def test_start_vector_draws_from_global_generator():
    factory = create_hardware_efficient_ansatz(2, 1)
    np.random.seed(5)
    expected = np.random.uniform(0, 2 * np.pi, 4)
    np.random.seed(5)
    vqe = VQE([(1.0, "Z")], factory, max_iterations=10)
    result = vqe.run()
    np.testing.assert_array_equal(result.iteration_history[0][0], expected)


def test_unknown_factory_needs_initial_parameters():
    def factory(params):
        program = GateProgram(1)
        program.add_gate("RY", [0], parameters={"angle": params[0]})
        return program

    calls = []
    vqe = VQE([(1.0, "Z")], factory)
    vqe._compute_expectation = lambda *a: calls.append(a) or 0.0
    with pytest.raises(ValueError, match="initial_parameters"):
        vqe.run()
    assert calls == []
    result = VQE([(1.0, "Z")], factory).run(np.array([0.1]))
    assert result.eigenvalue == pytest.approx(-1, abs=1e-5)
    assert math.cos(result.optimal_parameters[0]) == pytest.approx(-1, abs=1e-4)
    symbolic = lambda params: GateProgram(1).add_gate("RY", [0], parameters={"angle": "a"})
    vqe = VQE([(1.0, "Z")], symbolic)
    np.random.seed(1)
    with pytest.raises(ValueError, match="unbound"):
        vqe.run()  # the probe counts one symbolic parameter; the engine refuses to simulate it


@pytest.mark.parametrize("gates, string, expected", [
    ([], "Z", 1.0),
    ([("RY", [1], math.pi)], "IZ", -1.0),
    ([("RY", [1], math.pi)], "ZI", 1.0),
    ([("H", [0], None)], "X", 1.0),
    ([("H", [0], None), ("S", [0], None)], "Y", 1.0),
    ([("X", [0], None)], "z", 1.0),
    ([("X", [0], None)], "Z", -1.0),
    ([("X", [0], None)], "", 1.0),
    ([("X", [1], None)], "Z", 1.0),
    ([("X", [1], None)], "IZZZ", -1.0),
])
def test_pauli_expectation_table(gates, string, expected):
    program = GateProgram(2)
    for kind, targets, angle in gates:
        program.add_gate(kind, targets, parameters={"angle": angle} if angle is not None else None)
    vqe = VQE([], create_uccsd_ansatz(2, 0))
    state = vqe._simulate_circuit(program)
    value = vqe._pauli_expectation(state, string)
    assert value == pytest.approx(expected, abs=1e-12) and type(value) is float


def test_simulation_layout_and_every_gate():
    vqe = VQE([], create_uccsd_ansatz(1, 0))
    program = GateProgram(2).add_gate("X", [0])
    state = vqe._simulate_circuit(program)
    assert state[1] == 1  # qubit 0 is bit 0 of the index
    bell = vqe._simulate_circuit(GateProgram(2).add_gate("H", [0]).add_gate("CNOT", [0, 1]))
    np.testing.assert_allclose(bell, [2 ** -0.5, 0, 0, 2 ** -0.5])
    ry = vqe._apply_gate(np.array([1, 0], complex), GateProgram(1).add_gate("RY", [0], parameters={"angle": math.pi})
                         .gates[0], 1)
    np.testing.assert_allclose(ry, [0, 1], atol=1e-15)  # e^{-iπY/2}|0⟩ = |1⟩
    given = np.array([1, 0, 0, 0], complex)
    out = vqe._apply_gate(given, GateProgram(2).add_gate("X", [1]).gates[0], 2.0)
    assert out is not given and given[0] == 1 and out[2] == 1
    with pytest.raises(TypeError):
        vqe._apply_gate(given, GateProgram(2).add_gate("X", [1]).gates[0], "2")
    with pytest.raises(TypeError):
        vqe._pauli_expectation(given, None)
    with pytest.raises(IndexError):
        vqe._pauli_expectation(given, "IIX")


def test_energy_errors_and_empty_hamiltonian():
    factory = create_hardware_efficient_ansatz(1, 1)
    assert VQE([], factory)._compute_expectation(np.zeros(2)) == 0.0
    with pytest.raises(ValueError):
        VQE([(1.0, "Z", 3)], factory)._compute_expectation(np.zeros(2))
    with pytest.raises(TypeError):
        VQE([(1.0, 3)], factory)._compute_expectation(np.zeros(2))
    with pytest.raises(TypeError, match="'hamiltonian'"):
        VQE((), factory)
    with pytest.raises(TypeError, match="'optimizer_method'"):
        VQE([], factory, None)


def test_backend_and_history():
    class Executor:
        calls = 0

        def execute(self, circuit):
            Executor.calls += 1
            return VQE([], None)._simulate_circuit(circuit)

    factory = create_hardware_efficient_ansatz(1, 1)
    vqe = VQE([(1.0, "Z")], factory, max_iterations=20)
    first = vqe.run(np.array([0.1, 0.2]), backend=Executor())
    assert Executor.calls == first.n_iterations == len(first.iteration_history)
    snapshot = [entry[0].copy() for entry in first.iteration_history]
    second = vqe.run(np.array([0.3, 0.2]))
    assert first.iteration_history is not second.iteration_history
    assert all((a == b[0]).all() for a, b in zip(snapshot, first.iteration_history))
    assert isinstance(second, VQEResult) and second.optimal_circuit.n_qubits == 1


def test_factories():
    a, b, c, d = 0.1, 0.2, 0.3, 0.4
    he = create_hardware_efficient_ansatz(2, 1)([a, b, c, d, 9.9])
    assert [(g.gate_type.value, g.targets, (g.parameters or {}).get("angle")) for g in he.gates] == [
        ("RY", [0], a), ("RZ", [0], b), ("RY", [1], c), ("RZ", [1], d), ("CNOT", [0, 1], None)]
    assert len(create_hardware_efficient_ansatz(3, 2)(np.zeros(12)).gates) == 16
    assert create_hardware_efficient_ansatz(2, 0)([]).gates == []
    uccsd = create_uccsd_ansatz(4, 2)([a, b, c, d])
    assert len(uccsd.gates) == 14 and uccsd.n_parameters == 0
    assert [g.targets for g in uccsd.gates[2:5]] == [[0, 2], [2], [0, 2]]
    assert create_uccsd_ansatz(4, 2).n_parameters == 4
    with pytest.raises(IndexError):
        create_uccsd_ansatz(4, 2)([a])
    with pytest.raises(ValueError, match=r"Qubit indices must be in range \[0, 2\)"):
        create_uccsd_ansatz(2, 3)([])
    with pytest.raises(TypeError):
        create_uccsd_ansatz("4", 2)
