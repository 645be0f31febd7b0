import asyncio
import re
from functools import reduce

import numpy as np
import pytest

from tarnvale.backends import BackendManager, create_default_backend_manager
from tarnvale.backends.backend_manager import MockQuantumBackend
from tarnvale.backends.device_contract import (
    BackendType,
    CircuitBuilder,
    ExecutionResult,
    GateType,
    QuantumCircuit,
    QuantumGate,
    amplitude_encode_to_circuit,
    create_bell_state_circuit,
    create_ghz_state_circuit,
)

SHOTS = 10_000


def run(device, circuit, shots=SHOTS):
    return asyncio.run(device.execute_circuit(circuit, shots))


def within_5_sigma(count, p, shots=SHOTS):
    return abs(count - p * shots) <= 5 * np.sqrt(shots * p * (1 - p))


# Numpy reference: qubit 0 is the leftmost kron factor ----------------------------

I2 = np.eye(2)
X = np.array([[0, 1], [1, 0]])
P0, P1 = np.diag([1, 0]), np.diag([0, 1])


def ry(theta):
    c, s = np.cos(theta / 2), np.sin(theta / 2)
    return np.array([[c, -s], [s, c]])


def on(n, ops):
    return reduce(np.kron, [ops.get(q, I2) for q in range(n)])


def reference_state(circuit):
    n = circuit.n_qubits
    state = np.zeros(2**n, complex)
    state[0] = 1
    for gate in circuit.gates:
        if gate.gate_type is GateType.RY:
            state = on(n, {gate.qubits[0]: ry(gate.parameters["angle"])}) @ state
        elif gate.gate_type is GateType.CNOT:
            c, t = gate.qubits
            state = (on(n, {c: P0}) + on(n, {c: P1, t: X})) @ state
        else:
            raise AssertionError(gate)
    return state


# The mock device ----------------------------------------------------------------------


@pytest.mark.parametrize("circuit, outcomes", [
    (create_bell_state_circuit(), ["00", "11"]),
    (create_ghz_state_circuit(3), ["000", "111"]),
    (create_ghz_state_circuit(5), ["00000", "11111"]),
])
def test_entangled_circuits_give_two_outcomes_evenly(circuit, outcomes):
    result = run(MockQuantumBackend(name="m", max_qubits=20, noise_level=0.0), circuit)
    assert isinstance(result, ExecutionResult) and result.total_shots == SHOTS
    assert set(result.counts) <= set(outcomes) and sum(result.counts.values()) == SHOTS
    assert all(within_5_sigma(result.counts.get(o, 0), 0.5) for o in outcomes)
    assert result.probabilities == {k: v / SHOTS for k, v in result.counts.items()}


@pytest.mark.parametrize("vector", [[0, 3, 4, 0], [0.3, -0.2, 0.5, 0.1, 0.7, 0.2], np.arange(1.0, 17.0)])
def test_amplitude_encoding_state_matches_numpy_product(vector):
    circuit = amplitude_encode_to_circuit(np.asarray(vector, float))
    result = MockQuantumBackend(max_qubits=8).execute_circuit_sync(circuit, shots=10)
    np.testing.assert_allclose(result.state_vector(), reference_state(circuit), atol=1e-12)


def test_qubit_order_measure_gates_and_every_kind():
    device = MockQuantumBackend()
    # X on qubit 1 only: qubit 0 leftmost; the lone MEASURE on qubit 0 still yields full-width keys.
    circuit = CircuitBuilder(3).x(1).measure(0).build()
    assert run(device, circuit, 50).counts == {"010": 50}
    # A circuit of every kind, undone by its inverse, returns to |000>.
    c = QuantumCircuit(3)
    forward = [(GateType.HADAMARD, [0], None), (GateType.PAULI_Y, [1], None), (GateType.PHASE, [0], {"angle": 0.3}),
               (GateType.S, [1], None), (GateType.T, [2], None), (GateType.RX, [2], {"angle": 0.4}),
               (GateType.RZ, [0], {"angle": 1.1}), (GateType.CZ, [0, 2], None), (GateType.SWAP, [1, 2], None),
               (GateType.TOFFOLI, [0, 1, 2], None), (GateType.PAULI_Z, [1], None), (GateType.PAULI_X, [0], None)]
    inverse = {GateType.PHASE: -1, GateType.RX: -1, GateType.RZ: -1}
    for kind, qubits, params in forward:
        c.add_gate(QuantumGate(kind, qubits, params))
    for kind, qubits, params in reversed(forward):
        if kind in (GateType.S, GateType.T):  # S† = S^3, T† = T^7
            for _ in range(3 if kind is GateType.S else 7):
                c.add_gate(QuantumGate(kind, qubits))
        else:
            c.add_gate(QuantumGate(kind, qubits, params and {"angle": inverse[kind] * params["angle"]}))
    c.add_gate(QuantumGate(GateType.MEASURE, [2]))
    state = device.execute_circuit_sync(c, 5).state_vector()
    np.testing.assert_allclose(np.abs(state[0]), 1.0, atol=1e-12)


def test_seeded_numpy_repeats_runs():
    device = MockQuantumBackend(noise_level=0.05)
    np.random.seed(11)
    first = run(device, create_ghz_state_circuit(3), 500)
    np.random.seed(11)
    second = run(device, create_ghz_state_circuit(3), 500)
    assert first.counts == second.counts and first.metadata["seed"] == second.metadata["seed"]


@pytest.mark.parametrize("circuit, noise, expected", [
    # Depolarising then per-qubit flips, worked by hand.
    (CircuitBuilder(1).build(), 0.2, {"0": 0.8 * 0.9 + 0.2 * 0.1, "1": 0.8 * 0.1 + 0.2 * 0.9}),
    (create_bell_state_circuit(), 0.1, {"00": 0.394, "11": 0.394, "01": 0.106, "10": 0.106}),
    (create_ghz_state_circuit(2), 1.0, {"00": 0.25, "01": 0.25, "10": 0.25, "11": 0.25}),
])
def test_noise_model(circuit, noise, expected):
    device = MockQuantumBackend(noise_level=noise)
    counts = run(device, circuit).counts
    assert sum(counts.values()) == SHOTS and set(counts) <= set(expected)
    assert all(within_5_sigma(counts.get(k, 0), p) for k, p in expected.items())
    assert device.get_capabilities().backend_type is BackendType.NOISY_SIMULATOR


def test_gate_program_runs_like_the_device_circuit():
    from tarnvale.core.gate_program import GateProgram

    program = GateProgram(2).add_gate("H", [0]).add_gate("CNOT", [0, 1]).add_gate("RY", [1], parameters={"angle": 0.7})
    device_circuit = CircuitBuilder(2).h(0).cnot(0, 1).ry(1, 0.7).build()
    device = MockQuantumBackend()
    np.testing.assert_allclose(device.execute_circuit_sync(program, shots=1).state_vector(),
                               device.execute_circuit_sync(device_circuit, shots=1).state_vector(), atol=1e-14)
    assert set(run(device, program, 100).counts) <= {"00", "01", "10", "11"}


def test_zero_qubit_circuit_and_zero_shots():
    device = MockQuantumBackend()
    assert run(device, QuantumCircuit(0), 7).counts == {"": 7}
    result = run(device, create_bell_state_circuit(), 0)
    assert (result.counts, result.probabilities, result.total_shots) == ({}, {}, 0)


@pytest.mark.parametrize("make, circuit, error, match", [
    (lambda: MockQuantumBackend(max_qubits=2), create_ghz_state_circuit(3), ValueError, "3 qubits"),
    (lambda: MockQuantumBackend(), "not a circuit", TypeError, "Cannot execute a str"),
    (lambda: MockQuantumBackend(), QuantumCircuit(1, [QuantumGate(GateType.RX, [0])]), ValueError, "angle"),
    (lambda: MockQuantumBackend(), QuantumCircuit(1, [QuantumGate(GateType.HADAMARD, [4])]), ValueError, "range"),
    (lambda: MockQuantumBackend(), QuantumCircuit(2, [QuantumGate(GateType.RY, [1], {"angle": float("nan")})]),
     ValueError, r"gate RY on qubit\(s\) \[1\]: angle nan is not a finite number"),
    (lambda: MockQuantumBackend(), QuantumCircuit(2, [QuantumGate(GateType.HADAMARD, [0.5])]), ValueError,
     "qubit index 0.5 is not an integer"),
    # The builder takes real numbers only, and the other devices read text as a parameter's name.
    *[(lambda: MockQuantumBackend(), QuantumCircuit(1, [QuantumGate(GateType.RX, [0], {"angle": angle})]), ValueError,
       r"^gate RX on qubit\(s\) \[0\] has a non-numeric 'angle': " + re.escape(repr(angle)) + "$")
      for angle in ("0.3", "half", None, 1j, np.array([0.3]))],
])
def test_execution_refusals(make, circuit, error, match):
    with pytest.raises(error, match=match):
        run(make(), circuit, 10)


def test_noise_level_outside_unit_interval_is_refused():
    with pytest.raises(ValueError, match="noise_level"):
        MockQuantumBackend(noise_level=1.5)


def test_lifecycle_and_description():
    device = MockQuantumBackend(name="m", max_qubits=4)
    caps = device.get_capabilities()
    assert (caps.max_qubits, caps.backend_type, set(caps.supported_gates)) == (4, BackendType.MOCK, set(GateType))
    asyncio.run(device.initialize())
    assert device.is_available() and device.get_backend_info()["status"] == "available"
    asyncio.run(device.close())
    assert not device.is_available()
    with pytest.raises(RuntimeError, match="closed"):
        run(device, create_bell_state_circuit(), 10)
    asyncio.run(device.initialize())
    assert run(device, create_bell_state_circuit(), 10).total_shots == 10


# The registry -------------------------------------------------------------------------


def test_registry_default_lookup_and_listing():
    manager = BackendManager()
    assert manager.get_backend() is None and manager.get_backend(None) is None and manager.list_backends() == []
    a, b = MockQuantumBackend(name="a"), MockQuantumBackend(name="b")
    manager.register_backend("a", a)
    assert manager.get_backend() is None and manager.get_backend("a") is a
    manager.register_backend("b", b, set_as_default=True, metadata={"description": "B"})
    assert manager.get_backend() is b and manager.get_backend("missing") is None
    manager.set_default_backend("a")
    assert manager.get_backend(None) is a
    with pytest.raises(ValueError, match="Backend 'missing' not registered"):
        manager.set_default_backend("missing")
    assert manager.list_backends() == [
        {"name": "a", "type": "MockQuantumBackend", "is_default": True, "available": True, "metadata": {}},
        {"name": "b", "type": "MockQuantumBackend", "is_default": False, "available": True,
         "metadata": {"description": "B"}},
    ]


class Closable:
    def __init__(self, log, name, kind="async", fail=False):
        self.log, self.name, self.kind, self.fail = log, name, kind, fail
        if kind == "async":
            self.close = self._aclose
        elif kind == "sync":
            self.close = self._close

    async def _aclose(self):
        await asyncio.sleep(0)
        self._close()

    def _close(self):
        if self.fail:
            raise RuntimeError(f"{self.name} broke")
        self.log.append(self.name)

    def is_available(self):
        return True


def test_close_all_closes_every_device_once_despite_failures(caplog):
    log = []
    manager = BackendManager()
    first = Closable(log, "replaced")
    manager.register_backend("x", first)
    manager.register_backend("x", Closable(log, "async"), set_as_default=True)
    manager.register_backend("bad", Closable(log, "bad", fail=True))
    manager.register_backend("sync", Closable(log, "sync", kind="sync"))
    shared = Closable(log, "shared")
    manager.register_backend("s1", shared)
    manager.register_backend("s2", shared)
    manager.register_backend("none", Closable(log, "none", kind=None))
    asyncio.run(manager.close_all())
    assert sorted(log) == ["async", "replaced", "shared", "sync"]
    assert "Error closing backend bad: bad broke" in caplog.text
    assert manager.get_backend() is None and manager.list_backends() == []


def test_default_manager_runs_circuits_on_mock_ideal():
    manager = create_default_backend_manager()
    device = manager.get_backend("mock_ideal")
    assert isinstance(device, MockQuantumBackend) and manager.get_backend() is device
    assert device.noise_level == 0.0
    counts = device.execute_circuit_sync(create_bell_state_circuit(), shots=200).counts
    assert set(counts) <= {"00", "11"}
