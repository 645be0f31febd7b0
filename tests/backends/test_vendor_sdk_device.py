"""The standalone IonQ device: Cirq circuits through cirq-ionq against the local service, and its
state-preparation circuits, checked on the engine through the SDK's own serialisation."""

import cirq
import numpy as np
import pytest
from cirq_ionq import GPIGate, Serializer

from fakes.ionq_server import TEST_API_KEY, ionq_server  # noqa: F401  (fixture)
from tarnvale._lowering import lower_ionq_json
from tarnvale.backends.vendor_sdk_device import CircuitResult, IonQQuantumBackend

pytestmark = pytest.mark.timeout(60)

q = cirq.LineQubit.range(4)


@pytest.fixture
def device(ionq_server):
    return IonQQuantumBackend(TEST_API_KEY)


def engine_state(circuit):
    """The circuit's final state on the engine, from the JSON cirq-ionq would send (qubit 0 leftmost)."""
    return lower_ionq_json(Serializer().serialize_single_circuit(circuit).input).state()


# Running and results ------------------------------------------------------------------------------


@pytest.mark.parametrize("target", ["simulator", "qpu.aria-1", "qpu.forte-1"])
def test_runs_go_to_the_full_target_under_the_devices_name(ionq_server, target):
    device = IonQQuantumBackend(TEST_API_KEY, target)
    circuit = cirq.Circuit(cirq.X(q[1]), cirq.H(q[2]), cirq.measure(*q[:3], key="result"))
    result = device.execute_circuit(circuit, repetitions=400)
    assert set(result.counts) == {"010", "011"}  # qubit 0 leftmost: only qubit 1 set, qubit 2 random
    assert sum(result.counts.values()) == 400 and result.total_shots == 400
    assert result.probabilities["010"] == pytest.approx(0.5, abs=0.08)
    (job,) = ionq_server.posted_jobs()
    assert (job["name"], job["backend"], int(job["shots"])) == ("tarnvale_query", target, 400)


@pytest.mark.parametrize("operations, gateset, gates, outcome", [
    # cirq-ionq cannot send CZ: the device sends an equivalent decomposition instead.
    ([cirq.X(q[0]), cirq.H(q[1]), cirq.CZ(q[0], q[1]), cirq.H(q[1])], "qis", None, "11"),
    # Native gates go as they are: GPI(0) is X up to a phase.
    ([GPIGate(phi=0.0)(q[0]), GPIGate(phi=0.0)(q[1]), GPIGate(phi=0.0)(q[1])], "native", ["gpi", "gpi", "gpi"], "10"),
])
def test_circuits_are_sent_in_gates_the_sdk_can_send(device, ionq_server, operations, gateset, gates, outcome):
    circuit = cirq.Circuit(*operations, cirq.measure(q[0], q[1], key="result"))
    original = circuit.copy()
    assert device.execute_circuit(circuit, 50).counts == {outcome: 50}
    assert circuit == original
    (job,) = ionq_server.posted_jobs()
    assert job["input"]["gateset"] == gateset
    if gates is not None:
        assert [gate["gate"] for gate in job["input"]["circuit"]] == gates


@pytest.mark.parametrize("kwargs, name", [
    ({"api_key": 7}, "api_key"),
    ({"api_key": "k", "target": None}, "target"),
])
def test_constructor_refuses_wrong_types(kwargs, name):
    with pytest.raises(TypeError, match=f"Argument '{name}' has incorrect type"):
        IonQQuantumBackend(**kwargs)


@pytest.mark.parametrize("repetitions", [True, np.int64(10), 10.0])
def test_repetitions_must_be_a_plain_int(device, ionq_server, repetitions):
    with pytest.raises(TypeError, match="Argument 'repetitions' has incorrect type"):
        device.execute_circuit(cirq.Circuit(cirq.measure(q[0], key="result")), repetitions)
    assert ionq_server.posted_jobs() == []


def test_a_failed_job_reaches_the_caller(device, ionq_server):
    ionq_server.script(["failed"], failure={"error": "trap reloading"})
    with pytest.raises(RuntimeError, match="trap reloading"):
        device.execute_circuit(cirq.Circuit(cirq.measure(q[0], key="result")))


@pytest.mark.parametrize("measurements, shots, counts, probabilities", [
    ({"result": np.array([[0, 1], [0, 1], [1, 1]])}, 4, {"01": 2, "11": 1}, {"01": 0.5, "11": 0.25}),
    ({"result": np.array([[1, 0, 0], [0, 0, 1]])}, 2, {"100": 1, "001": 1}, {"100": 0.5, "001": 0.5}),
    ({"other": np.array([[1]])}, 10, {}, {}),
])
def test_result_conversion(measurements, shots, counts, probabilities):
    results = cirq.ResultDict(params=cirq.ParamResolver({}), measurements=measurements)
    converted = IonQQuantumBackend("k")._process_results(results, shots)
    assert converted == CircuitResult(counts=counts, total_shots=shots, probabilities=probabilities)
    assert list(converted.counts) == list(counts)


# Measuring in a basis ------------------------------------------------------------------------------


def test_hadamard_basis_changes_the_counts_and_not_the_callers_circuit(device, ionq_server):
    # |+> on qubit 0 and |1> on qubit 1: X-basis reads qubit 0 as 0 always and qubit 1 at random.
    circuit = cirq.Circuit(cirq.H(q[0]), cirq.X(q[1]), cirq.measure(q[0], q[1], key="result"))
    original = circuit.copy()
    computational = device.measure_in_basis(circuit)
    hadamard = device.measure_in_basis(circuit, "hadamard")
    assert circuit == original
    assert set(computational.counts) == {"01", "11"}
    assert set(hadamard.counts) == {"00", "01"}
    assert hadamard.total_shots == computational.total_shots == 1000
    assert hadamard.probabilities["00"] == pytest.approx(0.5, abs=0.06)


@pytest.mark.parametrize("basis", ["Hadamard", "computational", "x"])
def test_other_basis_names_run_the_circuit_unchanged(device, ionq_server, basis):
    circuit = cirq.Circuit(cirq.H(q[0]), cirq.measure(q[0], key="result"))
    result = device.measure_in_basis(circuit, basis)
    assert set(result.counts) == {"0", "1"}
    (job,) = ionq_server.posted_jobs()
    assert [gate["gate"] for gate in job["input"]["circuit"]] == ["h"]


def test_hadamard_basis_needs_terminal_measurements(device, ionq_server):
    circuit = cirq.Circuit(cirq.measure(q[0], key="result"), cirq.X(q[0]))
    with pytest.raises(ValueError, match="every measurement at the end"):
        device.measure_in_basis(circuit, "hadamard")
    assert ionq_server.posted_jobs() == []


def test_basis_must_be_text(device):
    with pytest.raises(TypeError, match="Argument 'basis' has incorrect type"):
        device.measure_in_basis(cirq.Circuit(), basis=None)


# State preparation -----------------------------------------------------------------------------------

builder = IonQQuantumBackend.__new__(IonQQuantumBackend)  # the builders use no service


@pytest.mark.parametrize("vector, state", [
    ([3.0, 4.0], [0.6, 0.8]),
    ([-1.0, 0.0], [1.0, 0.0]),  # the sign is lost
    ([0.0, 2.0], [0.0, 1.0]),
    ([1, 2, 3, 4, 5], np.full(8, 1 / np.sqrt(8))),  # longer vectors give the uniform superposition
    ([1, 0, 0, 0], np.full(4, 0.5)),
])
def test_amplitude_encoding_on_the_engine(vector, state):
    circuit = builder.amplitude_encode(np.array(vector))
    assert not circuit.has_measurements()
    # The SDK sends RY(pi) as Y, which differs by a global phase.
    assert cirq.allclose_up_to_global_phase(engine_state(circuit), np.array(state, dtype=complex), atol=1e-12)


def test_amplitude_encoding_gates():
    expected = cirq.Circuit(cirq.ry(2 * np.arccos(0.6))(q[0]))
    assert cirq.approx_eq(builder.amplitude_encode(np.array([3.0, 4.0])), expected)
    assert len(builder.amplitude_encode(np.array([7.0]))) == 0


@pytest.mark.parametrize("vector, error", [
    ([0.0, 0.0], ValueError),
    ([np.nan, 1.0], ValueError),
    ([], OverflowError),
])
def test_amplitude_encoding_refuses_vectors_without_a_direction(vector, error):
    with pytest.raises(error):
        builder.amplitude_encode(np.array(vector))


def test_entangled_state_of_two_blocks_on_the_engine():
    circuit = builder.create_entangled_state([np.array([3.0, 4.0]), np.array([1.0, 0.0])])
    assert not circuit.has_measurements()
    # 0.6|0> + 0.8|1> on qubit 0, then H on it and a CNOT onto qubit 1.
    a, b = (0.6 + 0.8) / np.sqrt(2), (0.6 - 0.8) / np.sqrt(2)
    np.testing.assert_allclose(engine_state(circuit), [a, 0, 0, b], atol=1e-12)


def test_entangled_state_layout():
    circuit = builder.create_entangled_state([np.ones(4), np.arange(1, 5)])
    expected = [cirq.H(q[0]), cirq.H(q[1]), cirq.H(q[2]), cirq.H(q[3]), cirq.H(q[0]), cirq.CNOT(q[0], q[2])]
    assert cirq.Circuit(circuit.all_operations()) == cirq.Circuit(expected)
    single = builder.create_entangled_state([np.array([1.0, 1.0])])
    assert cirq.approx_eq(single, cirq.Circuit([cirq.ry(np.pi / 2)(q[0]), cirq.H(q[0])]))
    # Three one-qubit blocks |0>|0>|1>, H on qubit 0, then CNOTs 0->1 and 1->2: |001> or |110>.
    chain = builder.create_entangled_state([np.array([1.0, 0.0]), np.array([1.0, 0.0]), np.array([0.0, 1.0])])
    assert [op for op in chain.all_operations() if len(op.qubits) == 2] == [cirq.CNOT(q[0], q[1]),
                                                                            cirq.CNOT(q[1], q[2])]
    np.testing.assert_allclose(np.abs(engine_state(chain)) ** 2, [0, 0.5, 0, 0, 0, 0, 0.5, 0], atol=1e-12)


@pytest.mark.parametrize("vectors, message", [
    ([], "at least one vector"),
    ([np.array([1.0]), np.array([1.0, 0.0])], "at least two entries"),
    ([np.array([1.0, 0.0]), np.ones(4)], "more than the first vector's block"),
])
def test_entangled_state_refuses_unplaceable_vectors(vectors, message):
    with pytest.raises(ValueError, match=message):
        builder.create_entangled_state(vectors)


def test_entangled_state_wants_a_list():
    with pytest.raises(TypeError, match="Argument 'vectors' has incorrect type"):
        builder.create_entangled_state((np.ones(2),))


@pytest.mark.parametrize("n_qubits, iterations", [(1, 1), (2, 1), (3, 2), (4, 3), (5, 4), (6, 6), (8, 12)])
def test_tunneling_iterations(n_qubits, iterations):
    circuit = builder.quantum_tunneling_circuit(np.ones(2**n_qubits), np.zeros(2**n_qubits), 0.5)
    oracles = [op for op in circuit.all_operations() if op == cirq.Z(q[0])]
    # The diffusion's Z on the last qubit, controlled by all the others (Cirq names it CZ, CCZ, ...).
    controlled = [op for op in circuit.all_operations()
                  if len(op.qubits) == n_qubits > 1 and not cirq.is_measurement(op)]
    rotations = [op for op in circuit.all_operations() if isinstance(op.gate, cirq.Ry)]
    assert len(oracles) == iterations
    assert len(controlled) == (iterations if n_qubits > 1 else 0)
    assert len(rotations) == iterations * n_qubits + (1 if n_qubits == 1 else 0)  # + the encoding's RY
    assert list(circuit.all_operations())[-1] == cirq.measure(*cirq.LineQubit.range(n_qubits), key="result")


def test_tunneling_circuit_of_three_qubits():
    circuit = builder.quantum_tunneling_circuit(np.arange(8.0), np.zeros(8), 0.5)
    assert circuit == builder.quantum_tunneling_circuit(np.arange(8.0), np.ones(8), 0.5)
    angle = 2 * np.arcsin(np.exp(-1))
    iteration = [cirq.Z(q[0]), *[cirq.H(x) for x in q[:3]], *[cirq.X(x) for x in q[:3]],
                 cirq.Z(q[2]).controlled_by(q[0], q[1]), *[cirq.X(x) for x in q[:3]], *[cirq.H(x) for x in q[:3]],
                 *[cirq.ry(angle)(x) for x in q[:3]]]
    expected = [*[cirq.H(x) for x in q[:3]], *iteration, *iteration, cirq.measure(*q[:3], key="result")]
    assert cirq.approx_eq(circuit, cirq.Circuit(expected))


@pytest.mark.parametrize("barrier, angle", [
    (0, np.pi), (0.5, 2 * np.arcsin(np.exp(-1))), (2, 2 * np.arcsin(np.exp(-2))),
])
def test_tunneling_angle(barrier, angle):
    circuit = builder.quantum_tunneling_circuit(np.ones(2), np.ones(2), barrier)
    rotation = [op for op in circuit.all_operations() if isinstance(op.gate, cirq.Ry)][-1]
    assert rotation.gate._rads == pytest.approx(angle)


@pytest.mark.parametrize("barrier, error", [(-0.1, ValueError), (float("nan"), ValueError), ("1", TypeError)])
def test_tunneling_refuses_barriers_without_a_real_angle(barrier, error):
    with pytest.raises(error):
        builder.quantum_tunneling_circuit(np.ones(2), np.ones(2), barrier)


def test_tunneling_circuit_through_the_sdk_matches_its_state(ionq_server):
    device = IonQQuantumBackend(TEST_API_KEY)
    circuit = device.quantum_tunneling_circuit(np.arange(1.0, 9.0), np.zeros(8), 0.3)
    exact = np.abs(cirq.final_state_vector(cirq.drop_terminal_measurements(circuit), dtype=np.complex128)) ** 2
    np.random.seed(5)  # the SDK samples the service's probabilities with numpy's global generator
    result = device.execute_circuit(circuit, repetitions=4000)
    assert result.total_shots == sum(result.counts.values()) == 4000
    frequencies = np.zeros(8)
    for bits, count in result.counts.items():
        frequencies[int(bits, 2)] = count / 4000
    assert 0.5 * np.abs(frequencies - exact).sum() < 0.05
    # The service's own answer is exact: the engine agrees with Cirq on the whole distribution.
    (job,) = ionq_server.jobs.values()
    service = np.zeros(8)
    for key, p in job.histograms[0].items():
        service[int(format(int(key), "03b")[::-1], 2)] = p  # IonQ keys put qubit 0 in the lowest bit
    np.testing.assert_allclose(service, exact, atol=1e-9)
