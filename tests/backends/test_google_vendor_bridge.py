"""The Cirq-based IonQ device, run through the real cirq-ionq SDK against the local IonQ service."""

import asyncio
import logging
import re
from types import SimpleNamespace

import cirq
import numpy as np
import pytest
import torch
from cirq_ionq.ionq_exceptions import IonQNotFoundException
from cirq_ionq.results import QPUResult, SimulatorResult

from fakes.ionq_server import TEST_API_KEY, ionq_server  # noqa: F401  (fixture)
from tarnvale.backends.device_contract import (
    CircuitBuilder,
    GateType,
    QuantumCircuit,
    QuantumGate,
    create_bell_state_circuit,
    create_ghz_state_circuit,
)
from tarnvale.backends.google_vendor_bridge import CirqVendorSdkDevice

pytestmark = pytest.mark.timeout(60)

LOGGER = "tarnvale.backends.google_vendor_bridge"


def run(coro):
    return asyncio.run(coro)


# Loading and starting ----------------------------------------------------------------------------


def test_module_loads_and_device_builds_without_cirq(load_without):
    out = load_without(("cirq", "cirq_ionq"),
                       "from tarnvale.backends.google_vendor_bridge import CirqVendorSdkDevice",
                       "CirqVendorSdkDevice('key')")
    assert out.stdout.splitlines() == ["unknown", "cirq-ionq not installed. Install with: pip install cirq-ionq",
                                       "False"]
    assert "Could not determine Cirq version: " in out.stderr


@pytest.mark.parametrize("args, kwargs, name", [
    ((1,), {}, "api_key"),
    (("k",), {"target": b"simulator"}, "target"),
    (("k",), {"noise_model": 1}, "noise_model"),
])
def test_constructor_refuses_wrong_types(args, kwargs, name):
    with pytest.raises(TypeError, match=f"Argument '{name}' has incorrect type"):
        CirqVendorSdkDevice(*args, **kwargs)


def test_start_close_and_restart_against_the_service(ionq_server, records):
    device = CirqVendorSdkDevice(TEST_API_KEY, "qpu.aria-1")
    assert (device.is_available(), device._service, device.noise_model) == (False, None, None)
    run(device.initialize())
    first = device._service
    run(device.initialize())
    assert device._service is first and device.is_available()
    assert records(logging.INFO) == ["Initialized Cirq-IonQ backend: qpu.aria-1"]
    run(device.close())
    assert (device.is_available(), device._service) == (False, None)
    run(device.initialize())
    assert device._service is not first and device.is_available()


def test_a_service_that_cannot_start_is_reported_and_retried(monkeypatch):
    for name in ("IONQ_API_KEY", "CIRQ_IONQ_API_KEY"):
        monkeypatch.delenv(name, raising=False)
    device = CirqVendorSdkDevice("")
    with pytest.raises(RuntimeError, match="^Failed to initialize Cirq-IonQ backend: Parameter api_key"):
        run(device.initialize())
    assert (device.is_available(), device._service) == (False, None)
    # An operation on the unstarted device starts it first, so the start error is what it raises.
    with pytest.raises(RuntimeError, match="^Failed to initialize Cirq-IonQ backend"):
        run(device.check_job_status("any"))


def test_close_on_a_device_never_started(records):
    device = CirqVendorSdkDevice("k")
    run(device.close())
    assert not device.is_available()
    assert records(logging.INFO) == ["Closed Cirq-IonQ backend"]


# Conversion ----------------------------------------------------------------------------------------

q = cirq.LineQubit.range(3)


@pytest.mark.parametrize("gate, expected", [
    (QuantumGate(GateType.HADAMARD, [0]), cirq.H(q[0])),
    (QuantumGate(GateType.PAULI_Y, [1]), cirq.Y(q[1])),
    (QuantumGate(GateType.T, [-1]), cirq.T(q[2])),
    (QuantumGate(GateType.RX, [2], {"angle": 0.5}), cirq.rx(0.5)(q[2])),
    (QuantumGate(GateType.CNOT, [2, 0]), cirq.CNOT(q[2], q[0])),
    (QuantumGate(GateType.SWAP, [0, 1]), cirq.SWAP(q[0], q[1])),
    (QuantumGate(GateType.CZ, [1, 2]), cirq.CZ(q[1], q[2])),
    (QuantumGate(GateType.MEASURE, [1]), None),
])
def test_gate_conversion(gate, expected):
    assert CirqVendorSdkDevice("k")._gate_to_cirq(gate, q) == expected


def test_circuit_conversion_keeps_order_and_skips_unsupported_gates(records):
    circuit = QuantumCircuit(2, [QuantumGate(GateType.HADAMARD, [0]), QuantumGate(GateType.PHASE, [0], {"angle": 1}),
                                 QuantumGate(GateType.CNOT, [0, 1]), QuantumGate("h", [1]),
                                 QuantumGate(GateType.TOFFOLI, [0, 1, 1]), QuantumGate(GateType.MEASURE, [0])])
    converted = CirqVendorSdkDevice("k")._convert_to_cirq(circuit)
    assert list(converted.all_operations()) == [cirq.H(q[0]), cirq.CNOT(q[0], q[1])]
    assert records(logging.WARNING) == ["Unsupported gate type: GateType.PHASE", "Unsupported gate type: h",
                                       "Unsupported gate type: GateType.TOFFOLI"]


@pytest.mark.parametrize("gate, error", [
    (QuantumGate(GateType.MEASURE, [5]), IndexError),
    (QuantumGate(GateType.RY, [0], {}), ValueError),
    (QuantumGate(GateType.RY, [0]), ValueError),
])
def test_conversion_errors(gate, error):
    with pytest.raises(error):
        CirqVendorSdkDevice("k")._convert_to_cirq(QuantumCircuit(3, [gate]))


# An angle is read as the simulators' lowering reads it: a wrapped number is its float, and what
# the lowering refuses never reaches Cirq (a NaN rotation went out as it was).
@pytest.mark.parametrize("angle", [0.3, np.float32(0.3), np.float64(0.3), np.array(0.3), torch.tensor(0.3)],
                         ids=repr)
def test_wrapped_angles_convert_as_their_number(angle):
    operation = CirqVendorSdkDevice("k")._gate_to_cirq(QuantumGate(GateType.RX, [1], {"angle": angle}), q)
    assert operation == cirq.rx(float(angle))(q[1]) and type(operation.gate.exponent) is float


@pytest.mark.parametrize("angle, message", [
    (float("nan"), "angle nan is not a finite number"),
    (float("inf"), "angle inf is not a finite number"),
    (np.float32("-inf"), "angle -inf is not a finite number"),
    ("0.3", "non-numeric 'angle': '0.3'"),
    (np.array([0.3]), "non-numeric 'angle'"),
    (None, "non-numeric 'angle': None"),
])
def test_angles_the_lowering_refuses_are_refused_before_a_job(ionq_server, angle, message):
    circuit = QuantumCircuit(2, [QuantumGate(GateType.HADAMARD, [0]), QuantumGate(GateType.RX, [1], {"angle": angle})])
    with pytest.raises(ValueError, match=re.escape("gate RX on qubit(s) [1]") + ".*" + re.escape(message)):
        run(CirqVendorSdkDevice(TEST_API_KEY).execute_circuit(circuit, shots=10))


# Running against the local service ----------------------------------------------------------------


@pytest.mark.parametrize("target", ["simulator", "qpu.aria-1"])
@pytest.mark.parametrize("circuit, outcomes", [
    (create_bell_state_circuit(), {"00", "11"}),
    (create_ghz_state_circuit(3), {"000", "111"}),
    # Qubit 0 is the leftmost character: only qubit 2 is flipped here.
    (CircuitBuilder(3).x(2).measure_all().build(), {"001"}),
    # cirq-ionq cannot serialise CZ: the job carries an equivalent decomposition.
    (CircuitBuilder(2).x(0).h(1).cz(0, 1).h(1).measure_all().build(), {"11"}),
])
def test_circuits_from_the_builder_give_their_distributions(ionq_server, target, circuit, outcomes):
    result = run(CirqVendorSdkDevice(TEST_API_KEY, target).execute_circuit(circuit, shots=1000))
    assert set(result.counts) == outcomes
    assert result.total_shots == 1000
    expected = 1 / len(outcomes)
    tolerance = 1e-9 if target == "simulator" else 0.06  # hardware answers sampled frequencies
    for key in outcomes:
        assert result.probabilities[key] == pytest.approx(expected, abs=tolerance)
        # The simulator's probabilities carry rounding (0.4999999999999999): its counts are still exact.
        assert result.counts[key] == pytest.approx(1000 * expected, abs=1000 * tolerance)
    assert result.metadata == {"backend": "cirq_ionq", "target": target, "noise_model": None}


def test_a_job_carries_name_shots_and_the_full_target(ionq_server):
    device = CirqVendorSdkDevice(TEST_API_KEY, "qpu.forte-1", noise_model="aria-1")
    result = run(device.execute_circuit(create_bell_state_circuit(), 500, name="x", unrelated=True))
    run(device.execute_circuit(create_bell_state_circuit()))
    (first, second) = ionq_server.posted_jobs()
    assert (first["name"], int(first["shots"]), first["backend"]) == ("x", 500, "qpu.forte-1")
    assert (second["name"], int(second["shots"])) == ("quantum_db_query", 1000)
    assert "noise" not in first or not first["noise"]
    assert sum(result.counts.values()) == 500 and result.metadata["noise_model"] == "aria-1"


def test_a_failed_job_is_logged_and_raised(ionq_server, records):
    ionq_server.script(["running", "failed"], failure={"error": "ion chain lost"})
    with pytest.raises(RuntimeError, match="Job failed. Error message: ion chain lost"):
        run(CirqVendorSdkDevice(TEST_API_KEY).execute_circuit(create_bell_state_circuit()))
    assert records(logging.ERROR) == ["Circuit execution failed: Job failed. Error message: ion chain lost"]


@pytest.mark.parametrize("shots", [True, np.int64(10), 10.0])
def test_shots_must_be_a_plain_int(shots):
    device = CirqVendorSdkDevice("k")
    with pytest.raises(TypeError, match="Argument 'shots' has incorrect type"):
        run(device.execute_circuit(create_bell_state_circuit(), shots))
    with pytest.raises(TypeError, match="Argument 'shots' has incorrect type"):
        device.execute_circuit_sync(create_bell_state_circuit(), shots)
    assert not device.is_available()


# Result conversion ----------------------------------------------------------------------------------

ROWS = [[0, 1], [0, 1], [1, 1]]


def _probabilities_result(probabilities):
    return SimpleNamespace(measurement_dict=lambda: {}, probabilities=lambda: probabilities)


@pytest.mark.parametrize("result, shots, counts, probabilities", [
    (SimpleNamespace(measurement_dict={"result": ROWS}), 3, {"01": 2, "11": 1}, {"01": 2 / 3, "11": 1 / 3}),
    (SimpleNamespace(measurement_dict={"result": np.array(ROWS, dtype=bool)}), 4, {"01": 2, "11": 1},
     {"01": 0.5, "11": 0.25}),
    ({"result": ROWS}, 4, {"01": 2, "11": 1}, {"01": 0.5, "11": 0.25}),
    (SimpleNamespace(measurements={"result": np.array(ROWS)}), 3, {"01": 2, "11": 1}, {"01": 2 / 3, "11": 1 / 3}),
    (SimpleNamespace(measurements=np.array(ROWS)), 3, {"01": 2, "11": 1}, {"01": 2 / 3, "11": 1 / 3}),
    (SimpleNamespace(data={"result": ROWS}), 3, {"01": 2, "11": 1}, {"01": 2 / 3, "11": 1 / 3}),
    (_probabilities_result({"00": 0.5, "11": 0.5}), 1000, {"00": 500, "11": 500}, {"00": 0.5, "11": 0.5}),
    (_probabilities_result({"0": 1 / 3, "1": 2 / 3 + 1e-9}), 1000, {"0": 333, "1": 667}, {"0": 1 / 3, "1": 2 / 3}),
    # The SDK's own results key outcomes by big-endian integers: 1 on 3 qubits is qubit 2 set.
    (SimulatorResult({0: 0.25, 1: 0.75}, 3, {"result": [0, 1, 2]}, 100), 100, {"000": 25, "001": 75},
     {"000": 0.25, "001": 0.75}),
    (QPUResult({6: 30, 1: 70}, 3, {"result": [0, 1, 2]}), 100, {"001": 70, "110": 30}, {"001": 0.7, "110": 0.3}),
])
def test_result_shapes(result, shots, counts, probabilities):
    converted = CirqVendorSdkDevice("k")._convert_result(result, shots, None)
    assert converted.counts == counts
    assert converted.probabilities == pytest.approx(probabilities)
    assert list(converted.counts) == list(counts)
    assert converted.total_shots == shots
    assert converted.metadata == {"backend": "cirq_ionq", "target": "simulator", "noise_model": None}


@pytest.mark.parametrize("probabilities, message", [
    ({"0": 1 / 3}, "sum to 0.333333333333, not 1"),
    ({"0": 0.4999999999999999, "1": 0.9999999999999996}, "sum to 1.5, not 1"),
    ({"0": 1.2, "1": -0.2}, "probability -0.2 for outcome '1'; probabilities must be finite and non-negative"),
])
def test_probabilities_that_are_no_distribution_are_refused(probabilities, message):
    with pytest.raises(ValueError, match=re.escape(message)):
        CirqVendorSdkDevice("k")._convert_result(_probabilities_result(probabilities), 1000, None)


def test_string_keyed_probabilities_are_kept_as_given():
    mapping = {"00": 0.5, "11": 0.5}
    converted = CirqVendorSdkDevice("k")._convert_result(_probabilities_result(mapping), 10, None)
    assert converted.probabilities is mapping


def test_wide_hardware_results_hold_only_the_outcomes_seen():
    result = QPUResult({2**28: 10}, 29, {"result": list(range(29))})
    converted = CirqVendorSdkDevice("k")._convert_result(result, 10, None)
    assert converted.counts == {"1" + "0" * 28: 10}


def _raising_probabilities():
    raise RuntimeError("no histogram")


@pytest.mark.parametrize("result", [
    {"other": ROWS},
    SimpleNamespace(measurements={"other": ROWS}),
    SimpleNamespace(measurement_dict=lambda: {}),
    SimpleNamespace(measurement_dict=lambda: {}, probabilities=_raising_probabilities),
    object(),
])
def test_unreadable_results_are_errors_not_made_up_distributions(result, records):
    with pytest.raises(ValueError, match="^Unexpected result format: "):
        CirqVendorSdkDevice("k")._convert_result(result, 1000, QuantumCircuit(2))
    if hasattr(result, "probabilities"):
        assert records(logging.WARNING) == ["Could not call probabilities() method: no histogram"]


# Capabilities, description and cost --------------------------------------------------------------------


def test_capabilities_and_description_by_target(ionq_target_profile):
    target, max_qubits, backend_type = ionq_target_profile
    device = CirqVendorSdkDevice("k", target)
    capabilities = device.get_capabilities()
    assert (capabilities.max_qubits, capabilities.backend_type) == (max_qubits, backend_type)
    assert GateType.PHASE not in capabilities.supported_gates and len(capabilities.supported_gates) == 13
    assert capabilities.native_gate_set == [GateType.RX, GateType.RY, GateType.RZ, GateType.CNOT]
    assert device.get_capabilities().supported_gates is not capabilities.supported_gates
    info = device.get_backend_info()
    assert info == {"provider": "IonQ", "sdk": "cirq", "target": target, "version": cirq.__version__,
                    "backend_type": "simulator" if "simulator" in target else "qpu"}


def test_validation_follows_the_capabilities():
    aria = CirqVendorSdkDevice("k", "qpu.aria-1")
    assert not run(aria.validate_circuit(QuantumCircuit(2, [QuantumGate(GateType.TOFFOLI, [0, 1, 1])])))
    assert not run(aria.validate_circuit(QuantumCircuit(26)))
    assert run(aria.validate_circuit(create_ghz_state_circuit(25)))


def test_cost_counts_every_gate_but_measurements():
    circuit = CircuitBuilder(2).h(0).cnot(0, 1).x(0).y(1).z(0).rx(1, 0.1).ry(0, 0.2).rz(1, 0.3).measure_all().build()
    assert len(circuit.gates) == 10
    assert CirqVendorSdkDevice("k", "qpu.aria-1").estimate_cost(circuit, 1000) == pytest.approx(0.08)
    assert CirqVendorSdkDevice("k").estimate_cost(circuit, 1000) == 0.0
    assert CirqVendorSdkDevice("k", "qpu.forte-1").estimate_cost(CircuitBuilder(2).measure_all().build(), 10) == 0.0


# Job operations and synchronous execution ---------------------------------------------------------------


def test_submit_returns_at_once_and_the_job_is_collected_later(ionq_server, records):
    script = ionq_server.script(["submitted"], hold=True)
    device = CirqVendorSdkDevice(TEST_API_KEY)

    async def submit():
        return await asyncio.create_task(device.submit_job_async(create_ghz_state_circuit(3), 100), name="batch-7")

    job_id = run(submit())
    assert script.job_ids == [job_id]
    assert ionq_server.posted_jobs()[0]["name"] == "quantum_ml_batch-7"
    assert f"Submitted job: {job_id}" in records(logging.DEBUG)
    assert run(device.check_job_status(job_id)) == "submitted"

    # A held job shows the first of its statuses on every read.
    ionq_server.job(job_id).statuses = ["running"]
    assert run(device.check_job_status(job_id)) == "running"
    ionq_server.job(job_id).statuses = ["completed"]
    script.release()
    result = run(device.get_job_result(job_id))
    assert set(result.counts) == {"000", "111"}
    assert result.total_shots == 100
    assert result.probabilities == pytest.approx({"000": 0.5, "111": 0.5})


def test_submit_takes_the_callers_name(ionq_server):
    run(CirqVendorSdkDevice(TEST_API_KEY).submit_job_async(create_bell_state_circuit(), name="x"))
    assert ionq_server.posted_jobs()[0]["name"] == "x"


@pytest.mark.parametrize("status, expected", [
    ("completed", "completed"), ("COMPLETED", "completed"), ("success", "completed"),
    ("completed but failed", "completed"), ("failed", "failed"), ("canceled", "failed"), ("error", "failed"),
    ("running", "running"), ("ready", "submitted"), ("submitted", "submitted"), ("", "submitted"),
])
def test_status_mapping(ionq_server, status, expected):
    ionq_server.script([status])
    device = CirqVendorSdkDevice(TEST_API_KEY)
    job_id = run(device.submit_job_async(create_bell_state_circuit(), 10))
    assert run(device.check_job_status(job_id)) == expected


@pytest.mark.parametrize("statuses, failure, message", [
    (["running", "failed"], {"error": "calibration drift"}, "Job failed. Error message: calibration drift"),
    (["canceled"], None, "Job was not completed successfully. Instead had status: canceled"),
])
def test_failed_and_cancelled_jobs(ionq_server, records, statuses, failure, message):
    ionq_server.script(statuses, failure=failure)
    device = CirqVendorSdkDevice(TEST_API_KEY)
    job_id = run(device.submit_job_async(create_bell_state_circuit(), 10))
    while run(device.check_job_status(job_id)) != "failed":
        pass
    with pytest.raises(RuntimeError, match=message):
        run(device.get_job_result(job_id))
    assert records(logging.ERROR) == [f"Error fetching job result: {message}"]


def test_a_job_cancelled_on_the_service(ionq_server):
    ionq_server.script(["running"], hold=True)
    device = CirqVendorSdkDevice(TEST_API_KEY)
    job_id = run(device.submit_job_async(create_bell_state_circuit(), 10))
    device._service.get_job(job_id).cancel()
    assert run(device.check_job_status(job_id)) == "failed"
    with pytest.raises(RuntimeError, match="Instead had status: canceled"):
        run(device.get_job_result(job_id))


def test_an_unknown_job_id(ionq_server, records):
    device = CirqVendorSdkDevice(TEST_API_KEY)
    assert run(device.check_job_status("no-such-job")) == "failed"
    with pytest.raises(IonQNotFoundException) as raised:
        run(device.get_job_result("no-such-job"))
    assert records(logging.ERROR) == [f"Error checking job status: {raised.value}",
                                      f"Error fetching job result: {raised.value}"]


def test_synchronous_execution(ionq_server):
    result = CirqVendorSdkDevice(TEST_API_KEY).execute_circuit_sync(create_bell_state_circuit(), shots=200)
    assert set(result.counts) == {"00", "11"} and result.total_shots == 200
    assert ionq_server.posted_jobs()[0]["name"] == "quantum_db_query"


@pytest.mark.parametrize("circuit", [cirq.Circuit(cirq.H(q[0])), "not a circuit"])
def test_synchronous_execution_refuses_other_circuits(ionq_server, records, circuit):
    with pytest.raises(NotImplementedError, match="^Sync execution with native circuit not fully supported$"):
        CirqVendorSdkDevice(TEST_API_KEY).execute_circuit_sync(circuit)
    assert records(logging.WARNING) == ["Sync execution with native circuit - may not work correctly"]
    assert ionq_server.posted_jobs() == []


def test_synchronous_execution_inside_a_running_loop_is_refused():
    device = CirqVendorSdkDevice("k")

    async def inside():
        device.execute_circuit_sync(create_bell_state_circuit())

    with pytest.raises(RuntimeError, match="running event loop"):
        run(inside())
    assert not device.is_available()
