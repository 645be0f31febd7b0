"""The Qiskit-based IonQ device, run through the real qiskit-ionq SDK against the local IonQ service."""

import asyncio
import logging
import re
from types import SimpleNamespace

import numpy as np
import pytest
import qiskit
import torch
from qiskit_ionq.exceptions import IonQJobFailureError, IonQJobStateError

from fakes.ionq_server import TEST_API_KEY, ionq_server  # noqa: F401  (fixture)
from tarnvale.backends.device_contract import (
    CircuitBuilder,
    GateType,
    QuantumCircuit,
    QuantumGate,
    create_bell_state_circuit,
    create_ghz_state_circuit,
)
from tarnvale.backends.ibm_vendor_bridge import QiskitVendorSdkDevice
from tarnvale.core import GateType as ProgramGateType

pytestmark = pytest.mark.timeout(60)

LOGGER = "tarnvale.backends.ibm_vendor_bridge"


@pytest.fixture
def no_env_key(monkeypatch):
    for name in ("IONQ_API_KEY", "QISKIT_IONQ_API_TOKEN", "IONQ_API_TOKEN"):
        monkeypatch.delenv(name, raising=False)
    return monkeypatch


def run(coro):
    return asyncio.run(coro)


# Loading and starting ----------------------------------------------------------------------------


def test_module_loads_and_device_builds_without_qiskit(load_without):
    out = load_without(("qiskit", "qiskit_ionq"),
                       "from tarnvale.backends.ibm_vendor_bridge import QiskitVendorSdkDevice",
                       "QiskitVendorSdkDevice()")
    assert out.stdout.splitlines() == ["unknown", "qiskit-ionq not installed. Install with: pip install qiskit-ionq",
                                       "False"]
    assert "Could not determine Qiskit version: " in out.stderr


@pytest.mark.parametrize("given, env, expected", [
    (None, "from-env", "from-env"),
    ("", "from-env", "from-env"),
    ("given", "from-env", "given"),
    (None, None, None),
])
def test_key_from_argument_or_environment(no_env_key, given, env, expected):
    if env is not None:
        no_env_key.setenv("IONQ_API_KEY", env)
    device = QiskitVendorSdkDevice(given)
    no_env_key.setenv("IONQ_API_KEY", "changed later")
    assert device.api_key == expected
    assert (device.target, device.noise_model, device.is_available()) == ("simulator", None, False)


@pytest.mark.parametrize("kwargs, name", [
    ({"api_key": 1}, "api_key"),
    ({"target": None}, "target"),
    ({"noise_model": ["aria-1"]}, "noise_model"),
])
def test_constructor_refuses_wrong_types(kwargs, name):
    with pytest.raises(TypeError, match=f"Argument '{name}' has incorrect type"):
        QiskitVendorSdkDevice(**kwargs)


def test_start_without_a_key_is_refused(no_env_key):
    device = QiskitVendorSdkDevice()
    with pytest.raises(RuntimeError, match="^Failed to initialize Qiskit-IonQ backend: IonQ API key required "
                                           r"\(pass api_key or set IONQ_API_KEY env var\)$"):
        run(device.initialize())
    assert (device._provider, device.is_available()) == (None, False)


@pytest.mark.parametrize("target, backend_name", [
    ("simulator", "ionq_simulator"),
    ("ionq_simulator", "ionq_simulator"),
    ("qpu.aria-1", "ionq_qpu.aria-1"),
    ("qpu.forte-1", "ionq_qpu.forte-1"),
])
def test_backend_names_and_start_once(ionq_server, records, target, backend_name):
    device = QiskitVendorSdkDevice(TEST_API_KEY, target)
    run(device.initialize())
    provider = device._provider
    run(device.initialize())
    assert device._provider is provider and device.is_available()
    assert device._backend.name == backend_name
    assert records(logging.INFO) == [f"Initialized Qiskit-IonQ backend: {target}"]


def test_close_and_restart(ionq_server, records):
    device = QiskitVendorSdkDevice(TEST_API_KEY)
    run(device.close())
    assert not device.is_available()
    run(device.initialize())
    provider, backend = device._provider, device._backend
    run(device.close())
    assert (device._provider, device._backend, device.is_available()) == (None, None, False)
    run(device.initialize())
    assert device._provider is not provider and device._backend is not backend and device.is_available()
    assert records(logging.INFO).count("Closed Qiskit-IonQ backend") == 2


def test_unknown_backend_fails_the_start(ionq_server):
    device = QiskitVendorSdkDevice(TEST_API_KEY, "nowhere")
    with pytest.raises(RuntimeError, match="^Failed to initialize Qiskit-IonQ backend: "):
        run(device.initialize())
    assert not device.is_available()
    with pytest.raises(RuntimeError, match="^Failed to initialize Qiskit-IonQ backend: "):
        run(device.execute_circuit(create_bell_state_circuit()))


# Conversion ------------------------------------------------------------------------------------------


def _instructions(qiskit_circuit):
    return [(i.operation.name, [qiskit_circuit.find_bit(q).index for q in i.qubits],
             [float(p) for p in i.operation.params]) for i in qiskit_circuit.data]


@pytest.mark.parametrize("gates, expected", [
    ([QuantumGate(GateType.HADAMARD, [0]), QuantumGate(GateType.CNOT, [0, 1]), QuantumGate(GateType.MEASURE, [0]),
      QuantumGate(GateType.MEASURE, [1])],
     [("h", [0], []), ("cx", [0, 1], []), ("measure", [0], []), ("measure", [1], [])]),
    ([QuantumGate(GateType.HADAMARD, [0])], [("h", [0], [])]),
    ([QuantumGate(GateType.MEASURE, [1]), QuantumGate(GateType.PAULI_X, [1]), QuantumGate(GateType.MEASURE, [1])],
     [("x", [1], []), ("measure", [1], [])]),
    ([QuantumGate(GateType.PHASE, [2], {"angle": 0.5}), QuantumGate(GateType.TOFFOLI, [0, 1, 2])],
     [("p", [2], [0.5]), ("ccx", [0, 1, 2], [])]),
    ([QuantumGate(GateType.HADAMARD, [2, 0])], [("h", [2], [])]),
    ([QuantumGate(GateType.SWAP, [0, 2]), QuantumGate(GateType.CZ, [1, 0]),
      QuantumGate(GateType.RY, [1], {"angle": 1.5})],
     [("swap", [0, 2], []), ("cz", [1, 0], []), ("ry", [1], [1.5])]),
])
def test_circuit_conversion(gates, expected):
    converted = QiskitVendorSdkDevice("k")._convert_to_qiskit(QuantumCircuit(3, gates))
    assert (converted.num_qubits, converted.num_clbits) == (3, 3)
    assert _instructions(converted) == expected


# An angle is read as the simulators' lowering reads it: a wrapped number is its float (Qiskit
# refused a 0-d array or tensor with its own message), and a NaN or infinite one is refused.
@pytest.mark.parametrize("angle", [0.3, np.float32(0.3), np.float64(0.3), np.array(0.3), torch.tensor(0.3)],
                         ids=repr)
def test_wrapped_angles_convert_as_their_number(angle):
    gates = [QuantumGate(GateType.RX, [0], {"angle": angle}), QuantumGate(GateType.PHASE, [1], {"angle": angle})]
    converted = QiskitVendorSdkDevice("k")._convert_to_qiskit(QuantumCircuit(2, gates))
    assert _instructions(converted) == [("rx", [0], [float(angle)]), ("p", [1], [float(angle)])]
    assert all(type(p) is float for i in converted.data for p in i.operation.params)


@pytest.mark.parametrize("angle, message", [
    (float("nan"), "angle nan is not a finite number"),
    (float("-inf"), "angle -inf is not a finite number"),
    ("0.3", "non-numeric 'angle': '0.3'"),
    (np.array([0.3]), "non-numeric 'angle'"),
])
def test_angles_the_lowering_refuses_are_refused_before_a_job(ionq_server, records, angle, message):
    circuit = QuantumCircuit(2, [QuantumGate(GateType.HADAMARD, [0]), QuantumGate(GateType.RZ, [1], {"angle": angle})])
    with pytest.raises(ValueError, match=r"gate RZ on qubit\(s\) \[1\].*" + re.escape(message)):
        run(QiskitVendorSdkDevice(TEST_API_KEY).execute_circuit(circuit, shots=10))
    assert records(logging.ERROR) == []


@pytest.mark.parametrize("kind", [ProgramGateType.H, "h"])
def test_foreign_gate_types_are_skipped_with_a_warning(records, kind):
    gates = [QuantumGate(kind, [0]), QuantumGate(GateType.PAULI_Z, [1])]
    converted = QiskitVendorSdkDevice("k")._convert_to_qiskit(QuantumCircuit(2, gates))
    assert _instructions(converted) == [("z", [1], [])]
    assert records(logging.WARNING) == [f"Unsupported gate type: {kind}"]


@pytest.mark.parametrize("gate, error", [
    (QuantumGate(GateType.RX, [0], {}), ValueError),
    (QuantumGate(GateType.RX, [0]), ValueError),
    (QuantumGate(GateType.CNOT, [0]), IndexError),
    (QuantumGate(GateType.PAULI_X, [7]), qiskit.circuit.exceptions.CircuitError),
])
def test_conversion_errors_reach_the_caller_unlogged(ionq_server, records, gate, error):
    device = QiskitVendorSdkDevice(TEST_API_KEY)
    with pytest.raises(error):
        run(device.execute_circuit(QuantumCircuit(2, [gate])))
    assert records(logging.ERROR) == []


# Running against the local service ----------------------------------------------------------------


@pytest.mark.parametrize("target", ["simulator", "qpu.aria-1"])
@pytest.mark.parametrize("circuit, outcomes", [
    (create_bell_state_circuit(), {"00", "11"}),
    (create_ghz_state_circuit(3), {"000", "111"}),
    # Qiskit's order: classical bit 0 (qubit 0) is the rightmost character.
    (CircuitBuilder(3).x(2).measure_all().build(), {"100"}),
    (CircuitBuilder(3).x(0).h(1).measure_all().build(), {"001", "011"}),
])
def test_circuits_from_the_builder_keep_qiskit_bit_order(ionq_server, target, circuit, outcomes):
    result = run(QiskitVendorSdkDevice(TEST_API_KEY, target).execute_circuit(circuit, shots=1000))
    assert set(result.counts) == outcomes
    assert sum(result.counts.values()) == 1000 and result.total_shots == 1000
    for key in outcomes:
        assert result.probabilities[key] == pytest.approx(1 / len(outcomes), abs=0.06)
        assert result.probabilities[key] == result.counts[key] / 1000
    (job,) = ionq_server.jobs.values()
    assert result.metadata == {"backend": "qiskit_ionq", "target": target, "job_id": job.id}


def test_only_shots_reach_the_backend(ionq_server):
    device = QiskitVendorSdkDevice(TEST_API_KEY)
    run(device.execute_circuit(create_bell_state_circuit(), name="x"))
    run(device.execute_circuit(create_bell_state_circuit(), 300))
    first, second = ionq_server.posted_jobs()
    assert (int(first["shots"]), int(second["shots"])) == (1000, 300)
    assert first.get("name") != "x"


@pytest.mark.parametrize("status, error, text", [
    ("failed", IonQJobFailureError, "ion chain lost"),
    ("canceled", IonQJobStateError, "Cannot retrieve result for canceled job"),
])
def test_failed_and_cancelled_jobs_are_logged_and_raised(ionq_server, records, status, error, text):
    ionq_server.script([status], failure={"error": "ion chain lost"})
    device = QiskitVendorSdkDevice(TEST_API_KEY)
    with pytest.raises(error, match=text) as raised:
        run(device.execute_circuit(create_bell_state_circuit()))
    assert records(logging.ERROR) == [f"Circuit execution failed: {raised.value}"]
    assert device.is_available()


@pytest.mark.parametrize("shots", [True, np.int32(5), 5.0])
def test_shots_must_be_a_plain_int(shots):
    device = QiskitVendorSdkDevice("k")
    with pytest.raises(TypeError, match="Argument 'shots' has incorrect type"):
        run(device.execute_circuit(create_bell_state_circuit(), shots))
    assert not device.is_available()


@pytest.mark.parametrize("raw, shots, counts, probabilities", [
    ({"00": 480, "11": 520}, 1000, {"00": 480, "11": 520}, {"00": 0.48, "11": 0.52}),
    ({"01 1": 3, "10 0": 1}, 4, {"011": 3, "100": 1}, {"011": 0.75, "100": 0.25}),
    ({"0 11": 3, "01 1": 2}, 10, {"011": 2}, {"011": 0.2}),
    ({"0": 90}, 100, {"0": 90}, {"0": 0.9}),
    ({}, 0, {}, {}),
])
def test_result_conversion(raw, shots, counts, probabilities):
    result = SimpleNamespace(get_counts=lambda: raw, job_id="job-1")
    converted = QiskitVendorSdkDevice("k", "qpu.aria-1")._convert_result(result, shots, None)
    assert (converted.counts, converted.probabilities, converted.total_shots) == (counts, probabilities, shots)
    assert converted.metadata == {"backend": "qiskit_ionq", "target": "qpu.aria-1", "job_id": "job-1"}


def test_result_without_a_job_id():
    converted = QiskitVendorSdkDevice("k")._convert_result(SimpleNamespace(get_counts=lambda: {"1": 1}), 1, None)
    assert converted.metadata["job_id"] is None


# Capabilities, description and cost --------------------------------------------------------------------


def test_capabilities_and_description_by_target(ionq_target_profile):
    target, max_qubits, backend_type = ionq_target_profile
    device = QiskitVendorSdkDevice("k", target)
    capabilities = device.get_capabilities()
    assert (capabilities.max_qubits, capabilities.backend_type) == (max_qubits, backend_type)
    assert capabilities.supported_gates == [
        GateType.HADAMARD, GateType.PAULI_X, GateType.PAULI_Y, GateType.PAULI_Z, GateType.RX, GateType.RY,
        GateType.RZ, GateType.PHASE, GateType.CNOT, GateType.CZ, GateType.SWAP, GateType.S, GateType.T,
        GateType.TOFFOLI, GateType.MEASURE]
    assert device.get_capabilities().native_gate_set is not capabilities.native_gate_set
    assert run(device.validate_circuit(QuantumCircuit(max_qubits, [QuantumGate(GateType.TOFFOLI, [0, 1, 2])])))
    assert not run(device.validate_circuit(QuantumCircuit(max_qubits + 1)))
    assert device.get_backend_info() == {"provider": "IonQ", "sdk": "qiskit", "target": target,
                                         "version": qiskit.__version__,
                                         "backend_type": "simulator" if "simulator" in target else "qpu"}


def test_cost_counts_every_gate_but_measurements():
    circuit = CircuitBuilder(3).h(0).cnot(0, 1).x(0).y(1).z(0).rx(1, 0.1).ry(0, 0.2).measure(0, 1, 2).build()
    circuit.gates.insert(0, QuantumGate(GateType.TOFFOLI, [0, 1, 2]))
    assert len(circuit.gates) == 11
    assert QiskitVendorSdkDevice("k", "qpu.aria-1").estimate_cost(circuit, 1000) == pytest.approx(0.08)
    assert QiskitVendorSdkDevice("k", "ionq_simulator").estimate_cost(circuit, 1000) == 0.0
    assert QiskitVendorSdkDevice("k", "qpu.forte-1").estimate_cost(CircuitBuilder(1).measure_all().build(), 5) == 0.0


def test_phase_gates_reach_the_service_as_z_rotations(ionq_server):
    # H·P(π)·H flips the qubit: the phase must arrive whole, whatever name qiskit-ionq gives it.
    from tarnvale.backends.device_contract import GateType, QuantumGate

    circuit = CircuitBuilder(1).h(0).build()
    circuit.add_gate(QuantumGate(GateType.PHASE, [0], {"angle": np.pi}))
    circuit.add_gate(QuantumGate(GateType.HADAMARD, [0]))
    circuit.add_gate(QuantumGate(GateType.MEASURE, [0]))
    result = run(QiskitVendorSdkDevice(TEST_API_KEY).execute_circuit(circuit, shots=100))
    assert result.counts == {"1": 100}
