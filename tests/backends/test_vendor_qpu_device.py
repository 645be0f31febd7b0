"""VendorQpuDevice end to end: the real cirq-ionq client against the local IonQ service."""

import asyncio
import logging
import threading

import cirq
import numpy as np
import pytest
import torch

from fakes.ionq_server import TEST_API_KEY, ionq_server  # noqa: F401  (fixture)
from program_checks import assert_within_5_sigma
from tarnvale._lowering import lower_gate_program
from tarnvale.backends import vendor_qpu_device as vqd
from tarnvale.backends.device_contract import BackendType
from tarnvale.backends.device_contract import GateType as DeviceGateType
from tarnvale.backends.vendor_qpu_device import VendorQpuDevice, create_vendor_qpu_device
from tarnvale.core import GateProgram, GateType

pytestmark = pytest.mark.timeout(60)

LOGGER = "tarnvale.backends.vendor_qpu_device"
THETA_04 = 2 * np.arcsin(np.sqrt(0.4))  # RY angle giving P(1) = 0.4


@pytest.fixture
def make_device(ionq_server):
    def make(target="simulator", use_native_gates=True, timeout=30, poll_interval=0.01):
        return VendorQpuDevice(TEST_API_KEY, target=target, use_native_gates=use_native_gates, timeout=timeout,
                               poll_interval=poll_interval)
    return make


def bell():
    return GateProgram(2).add_gate(GateType.H, 0).add_gate(GateType.CNOT, [0, 1])


def ghz(n):
    program = GateProgram(n).add_gate(GateType.H, 0)
    for q in range(n - 1):
        program.add_gate(GateType.CNOT, [q, q + 1])
    return program


def skewed():
    # Unequal weights and a set last qubit, so a reversed bit order cannot pass.
    return (GateProgram(4).add_gate(GateType.RY, 1, parameters={"angle": THETA_04})
            .add_gate(GateType.CNOT, [1, 2]).add_gate(GateType.X, 3))


def messages(caplog, level=None):
    return [r.getMessage() for r in caplog.records if r.name == LOGGER and (level is None or r.levelno == level)]


# Distributions through the real SDK ---------------------------------------------------------

@pytest.mark.parametrize("target", ["simulator", "qpu.aria-1", "qpu.forte-1"])
@pytest.mark.parametrize("use_native_gates", [True, False])
@pytest.mark.parametrize("program, expected", [
    (bell(), {"00": 0.5, "11": 0.5}),
    (ghz(4), {"0000": 0.5, "1111": 0.5}),
    (skewed(), {"0001": 0.6, "0111": 0.4}),
], ids=["bell", "ghz4", "skewed"])
def test_programs_give_their_distributions(make_device, ionq_server, target, use_native_gates, program, expected):
    device = make_device(target=target, use_native_gates=use_native_gates)
    result = device.execute(program, shots=3000)
    assert_within_5_sigma(result.counts, expected, 3000)
    assert result.probabilities == {k: v / 3000 for k, v in result.counts.items()}
    assert list(result.counts) == sorted(result.counts)
    submitted = ionq_server.requests_to("POST", "/jobs")[-1]
    # The full target goes with the job, whatever default the SDK was given.
    assert submitted.body["backend"] == target
    assert submitted.body["input"]["gateset"] == "qis"
    assert submitted.headers["Authorization"] == f"apiKey {TEST_API_KEY}"
    assert result.metadata == {
        "backend": "ionq", "target": target, "job_id": device.get_job_history()[-1], "shots": 3000,
        "num_qubits": program.n_qubits, "use_native_gates": use_native_gates,
        "estimated_cost_usd": 3000 * VendorQpuDevice.COST_PER_SHOT[target],
        "queue_time_seconds": result.metadata["queue_time_seconds"],
    }


@pytest.mark.parametrize("gates, expected", [
    ([(GateType.X, 2)], "001"),
    ([(GateType.X, 0), (GateType.X, 2)], "101"),
    ([], "000"),
])
def test_every_qubit_is_measured_in_index_order(make_device, caplog, gates, expected):
    program = GateProgram(3)
    for gate_type, q in gates:
        program.add_gate(gate_type, q)
    with caplog.at_level(logging.INFO, LOGGER):
        result = make_device().execute(program, shots=20)
    assert result.counts == {expected: 20} and result.metadata["num_qubits"] == 3
    assert ("Circuit has no non-measurement operations!" in messages(caplog, logging.ERROR)) == (not gates)


# Native compilation ---------------------------------------------------------------------

STANDARD_GATES = [
    (GateType.H, [1], None), (GateType.X, [0], None), (GateType.Y, [2], None), (GateType.Z, [1], None),
    (GateType.RX, [0], {"angle": 0.37}), (GateType.RY, [1], {"angle": -2.1}), (GateType.RZ, [2], {"angle": 1.3}),
    (GateType.RX, [2], {"angle": 4.0}), (GateType.CNOT, [0, 1], None), (GateType.CNOT, [2, 0], None),
    (GateType.CZ, [1, 2], None), (GateType.CZ, [2, 0], None),
]


@pytest.mark.parametrize("gate_type, targets, parameters", STANDARD_GATES,
                         ids=[f"{g.value}{t}" for g, t, _ in STANDARD_GATES])
def test_native_rewrites_are_the_gates_they_replace(make_device, gate_type, targets, parameters):
    program = GateProgram(3).add_gate(gate_type, targets, parameters=parameters)
    native = make_device()._compile_to_native_gates(program)
    assert {g.gate_type for g in native.gates} <= {GateType.GPI, GateType.GPI2, GateType.MS}
    # On the engine, and through the Cirq conversion that the device actually submits.
    assert cirq.allclose_up_to_global_phase(lower_gate_program(native).unitary(),
                                            lower_gate_program(program).unitary(), atol=1e-9)
    qubits = cirq.LineQubit.range(3)
    assert cirq.allclose_up_to_global_phase(native.to_cirq().unitary(qubit_order=qubits),
                                            program.to_cirq().unitary(qubit_order=qubits), atol=1e-9)


def test_compilation_passes_native_and_unknown_gates_through(make_device, caplog):
    program = (GateProgram(3).add_gate(GateType.GPI, 0, parameters={"phi": 0.2})
               .add_gate(GateType.S, 1).add_gate(GateType.MS, [0, 2]).add_gate(GateType.SWAP, [1, 2])
               .add_gate(GateType.GPI2, 2))
    with caplog.at_level(logging.WARNING, LOGGER):
        native = make_device()._compile_to_native_gates(program)
    assert all(a is b for a, b in zip(native.gates, program.gates)) and len(native.gates) == 5
    assert messages(caplog, logging.WARNING) == [
        "Gate GateType.S not natively supported, delegating to IonQ compiler",
        "Gate GateType.SWAP not natively supported, delegating to IonQ compiler"]
    assert native.n_qubits == 3 and native.parameters == {}
    empty = make_device()._compile_to_native_gates(GateProgram(2))
    assert empty.gates == [] and empty.n_qubits == 2


def test_compilation_counts_and_angles(make_device):
    device = make_device()
    assert len(device._compile_to_native_gates(GateProgram(2).add_gate(GateType.H, 0)
                                               .add_gate(GateType.CZ, [0, 1])).gates) == 11
    no_angle = GateProgram(1).add_gate(GateType.RZ, 0)
    assert lower_gate_program(device._compile_to_native_gates(no_angle)).unitary() == pytest.approx(
        lower_gate_program(GateProgram(1).add_gate(GateType.RZ, 0, parameters={"angle": 0.0})).unitary())
    ms = [g for g in device._compile_to_native_gates(bell()).gates if g.gate_type is GateType.MS]
    assert ms[0].parameters == {"phi0": 0.0, "phi1": 0.0, "angle": np.pi / 2}


def test_compiling_an_unbound_angle_is_refused(make_device):
    program = GateProgram(1).add_gate(GateType.RY, 0, parameters={"angle": "theta_0"})
    with pytest.raises(ValueError, match="unbound parameter 'theta_0'"):
        make_device()._compile_to_native_gates(program)
    bound = program.bind_parameters({"theta_0": 0.4})
    native = make_device()._compile_to_native_gates(bound)
    assert cirq.allclose_up_to_global_phase(lower_gate_program(native).unitary(),
                                            lower_gate_program(bound).unitary())


# Parameters and argument checks ----------------------------------------------------------

@pytest.mark.parametrize("use_native_gates", [True, False])
def test_named_angles_run_once_bound(make_device, use_native_gates):
    program = (GateProgram(2).add_gate(GateType.RY, 0, parameters={"angle": "theta"})
               .add_gate(GateType.CNOT, [0, 1]).add_gate(GateType.RZ, 1, parameters={"angle": "phi"}))
    before = program.to_json()
    result = make_device(use_native_gates=use_native_gates).execute(program, shots=50,
                                                                     parameters={"theta": np.pi, "phi": 0.3})
    assert result.counts == {"11": 50}
    assert program.to_json() == before
    assert program.parameters["theta"].is_symbolic and program.parameters["theta"].value is None
    assert program.gates[0].parameters["angle"] is program.parameters["theta"]


@pytest.mark.parametrize("parameters", [None, {}, {"other": 1.0}])
def test_unbound_named_angle_is_a_clear_error(make_device, ionq_server, parameters):
    program = GateProgram(1).add_gate(GateType.RX, 0, parameters={"angle": "theta"})
    with pytest.raises(ValueError, match="Gate 0 \\(GateType.RX\\) has an unbound parameter 'theta'"):
        make_device().execute(program, parameters=parameters)
    assert not ionq_server.requests_to("POST", "/jobs")


@pytest.mark.parametrize("use_native_gates", [True, False])
@pytest.mark.parametrize("gate_type", [GateType.CCX, GateType.CSWAP])
def test_gates_the_sdk_cannot_send_fail_the_run_instead_of_vanishing(make_device, ionq_server, use_native_gates,
                                                                    gate_type):
    # Left out of the circuit, the job would run a different program and report success.
    program = GateProgram(3).add_gate(GateType.X, 0).add_gate(GateType.X, 1).add_gate(gate_type, [0, 1, 2])
    with pytest.raises(RuntimeError, match="^Failed to execute on IonQ: .*cannot be serialized"):
        make_device(use_native_gates=use_native_gates).execute(program)
    assert not ionq_server.requests_to("POST", "/jobs")


def test_nan_and_inf_are_refused_before_submission(make_device, ionq_server, caplog):
    program = GateProgram(2)
    values = [float("nan"), float("inf"), -float("inf"), float("nan"), float("nan"), float("inf"), float("nan")]
    for i, value in enumerate(values):
        program.add_gate(GateType.RZ, i % 2, parameters={"angle": value})
    expected = ("Invalid parameters (NaN/Inf) detected in circuit: "
                f"{[(i, GateType.RZ, 'angle', v) for i, v in enumerate(values)][:5]}")
    with caplog.at_level(logging.ERROR, LOGGER), pytest.raises(ValueError) as raised:
        make_device().execute(program)
    assert str(raised.value) == expected and messages(caplog, logging.ERROR) == [expected]
    # A value bound to a named angle is checked too, in whatever number it was bound as.
    named = GateProgram(1).add_gate(GateType.RY, 0, parameters={"angle": "t"})
    for nan in (float("nan"), np.float32("nan"), np.array(np.nan), torch.tensor(np.nan)):
        with pytest.raises(ValueError, match=r"NaN/Inf\) detected in circuit: \[\(0, <GateType.RY: 'RY'>, 'angle', nan\)\]"):
            make_device().execute(named, parameters={"t": nan})
    assert not ionq_server.requests_to("POST", "/jobs")


@pytest.mark.parametrize("use_native_gates", [True, False])
@pytest.mark.parametrize("wrap", [float, np.float32, np.float64, np.array, torch.tensor],
                         ids=["float", "numpy float32", "numpy float64", "0-d array", "0-d tensor"])
def test_angles_bound_as_any_number_run(make_device, ionq_server, use_native_gates, wrap):
    # A training loop binds what it holds: an element of a float32 array or of a tensor.
    program = GateProgram(2).add_gate(GateType.RY, 0, parameters={"angle": "t"}).add_gate(GateType.CNOT, [0, 1])
    program.add_gate(GateType.GPI2, 1, parameters={"phi": "p"}).add_gate(GateType.GPI2, 1, parameters={"phi": "p"})
    result = make_device(use_native_gates=use_native_gates).execute(
        program, shots=40, parameters={"t": wrap(np.pi), "p": wrap(0.0)})
    # RY(π) then CNOT gives 11; GPI2(0) twice is GPI(0), X up to phase, which sends qubit 1 back to 0.
    assert result.counts == {"10": 40}


def test_shots_are_truncated_and_checked(make_device, ionq_server):
    device = make_device()
    result = device.execute(GateProgram(1).add_gate(GateType.X, 0), shots=10.9)
    assert result.total_shots == 10 and result.metadata["shots"] == 10 and result.counts == {"1": 10}
    assert ionq_server.requests_to("POST", "/jobs")[-1].body["shots"] == "10"

    class Params(dict):
        pass

    for kwargs in ({"shots": "10"}, {"parameters": Params()}, {"parameters": [1.0]}):
        with pytest.raises(TypeError, match="incorrect type"):
            device.execute(bell(), **kwargs)


def test_closed_device_refuses_to_run(make_device):
    device = make_device()
    device.close()
    with pytest.raises(RuntimeError, match="^VendorQpuDevice not initialized$"):
        device.execute(bell())


# Polling, time-out, failures, cancel ---------------------------------------------------------

def test_pending_job_is_polled_until_complete(make_device, ionq_server):
    ionq_server.script(["ready", "started", "running", "completed"])
    device = make_device(poll_interval=0.05)
    result = device.execute(bell(), shots=100)
    job_id = result.metadata["job_id"]
    assert device.get_job_history() == [job_id]
    assert ionq_server.job(job_id).status_reads == 4
    assert 0.1 <= result.metadata["queue_time_seconds"] < 5


def test_time_out_cancels_the_job_and_reports_runtime_error(make_device, ionq_server, caplog):
    ionq_server.script(["started"])
    device = make_device(timeout=0, poll_interval=0.05)
    with caplog.at_level(logging.WARNING, LOGGER), pytest.raises(RuntimeError) as raised:
        device.execute(bell())
    (job_id,) = device.get_job_history()
    assert str(raised.value).startswith(f"Failed to execute on IonQ: Job {job_id} did not complete within 0s. "
                                        f"Check status at ")
    assert isinstance(raised.value.__cause__, TimeoutError)
    assert ionq_server.requests_to("PUT", f"/jobs/{job_id}/status/cancel")
    assert ionq_server.job(job_id).status == "canceled"
    assert f"Cancelled job {job_id} after the time-out" in messages(caplog, logging.WARNING)
    assert messages(caplog, logging.ERROR) == [f"Job submission/execution failed: {raised.value.__cause__}"]


def test_time_out_still_reported_when_the_cancel_fails(make_device, ionq_server, caplog):
    ionq_server.script(["started"])
    ionq_server.fail("PUT", r"/jobs/[^/]+/status/cancel", status=400)
    with caplog.at_level(logging.WARNING, LOGGER), pytest.raises(RuntimeError, match="did not complete"):
        make_device(timeout=0, poll_interval=0.05).execute(bell())
    assert any(m.startswith("Could not cancel job") for m in messages(caplog, logging.WARNING))


@pytest.mark.parametrize("status", ["failed", "canceled", "cancelled"])
def test_failed_and_cancelled_jobs_end_at_once(make_device, ionq_server, status):
    ionq_server.script(["ready", status], failure={"error": "ion chain lost"})
    device = make_device(timeout=60, poll_interval=0.05)
    with pytest.raises(RuntimeError) as raised:
        device.execute(bell())
    (job_id,) = device.get_job_history()
    reason = ": ion chain lost" if status == "failed" else ""  # the service reports a reason for failures only
    assert str(raised.value) == f"Failed to execute on IonQ: Job {job_id} {status}{reason}"
    assert ionq_server.job(job_id).status_reads <= 3  # not polled until the time-out


def test_failed_status_check_is_retried(make_device, ionq_server, caplog):
    ionq_server.script(["ready", "completed"])
    ionq_server.fail("GET", r"/jobs/[^/]+", status=200, text="{oops", skip=1)
    with caplog.at_level(logging.WARNING, LOGGER):
        result = make_device(poll_interval=0.01).execute(bell(), shots=10)
    assert sum(result.counts.values()) == 10
    (warning,) = messages(caplog, logging.WARNING)
    assert warning.startswith("Status check failed: ") and warning.endswith(", retrying...")


def test_refused_submission_is_wrapped(make_device, ionq_server, caplog):
    ionq_server.fail("POST", "/jobs", status=400, json={"message": "qubit limit"})
    device = make_device()
    with caplog.at_level(logging.ERROR, LOGGER), pytest.raises(RuntimeError) as raised:
        device.execute(bell())
    assert str(raised.value).startswith("Failed to execute on IonQ: Status code: 400")
    assert "qubit limit" in str(raised.value)
    assert messages(caplog, logging.ERROR) == [f"Job submission/execution failed: {raised.value.__cause__}"]
    assert device.get_job_history() == []


def test_result_handed_back_directly(make_device, monkeypatch):
    # The device also accepts a finished result in place of a job handle.
    class FinishedService:
        def create_job(self, circuit, repetitions, name, target):
            FinishedService.seen = (repetitions, name, target, circuit)
            return cirq.ResultDict(params=cirq.ParamResolver({}),
                                   measurements={"result": np.array([[1, 1], [0, 1], [0, 1]])})

    device = make_device(target="qpu.aria-2")
    monkeypatch.setattr(device, "service", FinishedService())
    result = device.execute(bell(), shots=4)
    assert result.counts == {"01": 2, "11": 1} and result.probabilities == {"01": 0.5, "11": 0.25}
    assert result.metadata["job_id"].startswith("simulator_") and result.metadata["job_id"][10:].isdigit()
    assert result.metadata["queue_time_seconds"] == 0.0 and device.get_job_history() == []
    repetitions, name, target, _ = FinishedService.seen
    assert (repetitions, target) == (4, "qpu.aria-2") and name.startswith("tarnvale_")


@pytest.mark.parametrize("ops", [
    [cirq.X(cirq.LineQubit(0)), cirq.measure(cirq.LineQubit(0), key="result")],
    [cirq.measure(cirq.LineQubit(0), key="result"), cirq.X(cirq.LineQubit(1))],
], ids=["at the end", "in the first moment"])
def test_measured_circuit_is_submitted_unchanged(make_device, ionq_server, monkeypatch, ops):
    device = make_device(use_native_gates=False)
    monkeypatch.setattr(device, "_unified_to_cirq", lambda circuit: cirq.Circuit(ops))
    result = device.execute(GateProgram(2), shots=10)
    assert len(next(iter(result.counts))) == 1
    assert ionq_server.requests_to("POST", "/jobs")[-1].body["metadata"]["measurement0"] == "result\x1f0"


def test_measurement_under_another_key_fails_processing(make_device, monkeypatch, caplog):
    device = make_device(use_native_gates=False)
    q = cirq.LineQubit(0)
    monkeypatch.setattr(device, "_unified_to_cirq", lambda circuit: cirq.Circuit(cirq.X(q), cirq.measure(q, key="m")))
    with caplog.at_level(logging.ERROR, LOGGER), pytest.raises(KeyError):
        device.execute(GateProgram(1), shots=5)
    assert messages(caplog, logging.ERROR) == ["Failed to process results: 'result'"]


# Batches -------------------------------------------------------------------------------

def sized(n):
    """A program on n qubits with all qubits set: its result names its input position."""
    program = GateProgram(n)
    for q in range(n):
        program.add_gate(GateType.X, q)
    return program


def test_batch_results_follow_input_order_whatever_the_completion_order(make_device, ionq_server, caplog):
    scripts = [ionq_server.script(["ready", "completed"], match=lambda b, n=n: b["input"]["qubits"] == n, hold=True)
               for n in (1, 2, 3)]
    device = make_device(poll_interval=0.05)
    outcome = {}

    def run():
        outcome["results"] = device.execute_batch([sized(1), sized(2), sized(3)], shots=20)

    with caplog.at_level(logging.INFO, LOGGER):
        worker = threading.Thread(target=run)
        worker.start()
        assert ionq_server.wait_for(lambda: all(s.job_ids for s in scripts))
        for idx in (2, 0, 1):
            scripts[idx].release()
            job_id = scripts[idx].job_ids[0]
            assert ionq_server.wait_for(lambda: f"Job {job_id} completed successfully" in messages(caplog))
        worker.join(30)
    results = outcome["results"]
    assert [r.counts for r in results] == [{"1": 20}, {"11": 20}, {"111": 20}]
    log = messages(caplog, logging.INFO)
    assert "Executing 3 circuits in parallel on IonQ (max_workers=3, target=simulator)" in log
    completions = [m for m in log if "completed (circuit_id=" in m]
    assert completions == [f"Circuit {k}/3 completed (circuit_id={idx}, job_id={scripts[idx].job_ids[0]})"
                           for k, idx in ((1, 2), (2, 0), (3, 1))]
    assert log[-1] == "Batch execution completed: 3 circuits executed successfully"


def test_parallel_failure_is_raised_after_the_other_jobs_finish(make_device, ionq_server, caplog):
    slow = ["ready", "ready", "ready", "completed"]
    ionq_server.script(slow, match=lambda b: b["input"]["qubits"] == 1)
    failing = ionq_server.script(["failed"], match=lambda b: b["input"]["qubits"] == 2)
    ionq_server.script(slow, match=lambda b: b["input"]["qubits"] == 3)
    device = make_device(poll_interval=0.05)
    with caplog.at_level(logging.INFO, LOGGER), pytest.raises(RuntimeError) as raised:
        device.execute_batch([sized(1), sized(2), sized(3)], shots=10)
    # The service's reason for the failure comes with it.
    cause = f"Failed to execute on IonQ: Job {failing.job_ids[0]} failed: job failed"
    assert str(raised.value) == f"Failed to execute circuit 1/3: {cause}"
    assert str(raised.value.__cause__) == cause
    failed_line = [r for r in caplog.records if r.getMessage() == f"Circuit 1 failed: {cause}"]
    assert failed_line and failed_line[0].exc_info
    # Both other jobs ran to their end before the batch reported.
    assert len(ionq_server.requests_to("GET", r"/jobs/[^/]+/results/probabilities")) == 2
    assert len(device.get_job_history()) == 3
    assert not any(m.startswith("Batch execution completed") for m in messages(caplog))


def test_sequential_failure_is_unwrapped_and_stops_the_batch(make_device, ionq_server, caplog):
    ionq_server.script(["failed"], match=lambda b: b["input"]["qubits"] == 2)
    device = make_device()
    with caplog.at_level(logging.INFO, LOGGER), pytest.raises(RuntimeError, match="^Failed to execute on IonQ: Job"):
        device.execute_batch([sized(1), sized(2), sized(3)], shots=10, use_parallel=False)
    assert [r.body["input"]["qubits"] for r in ionq_server.requests_to("POST", "/jobs")] == [1, 2]
    log = messages(caplog)
    assert log[0] == ("Executing 3 circuits sequentially on IonQ. "
                      "Consider using parallel execution for better performance.")
    assert "Executing circuit 2/3" in log and "Executing circuit 3/3" not in log


def test_single_circuit_batch_runs_sequentially(make_device, caplog):
    with caplog.at_level(logging.INFO, LOGGER):
        results = make_device().execute_batch([bell()], shots=10, parameters=[None])
    assert len(results) == 1
    log = messages(caplog)
    assert "Executing 1 circuits sequentially on IonQ. Consider using parallel execution for better performance." \
        in messages(caplog, logging.WARNING)
    assert "Executing circuit 1/1" in log and not any(m.startswith("Batch execution") for m in log)


def test_empty_batch_and_mismatched_parameters(make_device, ionq_server, caplog):
    device = make_device()
    with caplog.at_level(logging.INFO, LOGGER):
        assert device.execute_batch([]) == []
        assert device.execute_batch([], max_workers=0) == []
        with pytest.raises(ValueError, match=r"^Number of circuits \(2\) must match number of parameter sets \(3\)$"):
            device.execute_batch([bell(), bell()], parameters=[None, None, None])
    assert messages(caplog) == [] and not ionq_server.requests_to("POST", "/jobs")


@pytest.mark.parametrize("max_workers, expected", [(None, 10), (32, 32)])
def test_worker_count_and_closed_device(make_device, caplog, max_workers, expected):
    device = make_device()
    device.close()
    with caplog.at_level(logging.INFO, LOGGER), pytest.raises(RuntimeError) as raised:
        device.execute_batch([bell()] * 25, max_workers=max_workers)
    assert f"Executing 25 circuits in parallel on IonQ (max_workers={expected}, target=simulator)" in messages(caplog)
    assert str(raised.value).endswith("/25: VendorQpuDevice not initialized")


@pytest.mark.parametrize("kwargs", [{"circuits": (bell(),)}, {"circuits": [bell()], "shots": 10.0},
                                    {"circuits": [bell()], "parameters": ({},)},
                                    {"circuits": [bell()], "max_workers": 2.0}])
def test_batch_argument_types(make_device, kwargs):
    with pytest.raises(TypeError, match="incorrect type"):
        make_device().execute_batch(**kwargs)


def test_parallel_batch_keeps_every_job_in_the_history(make_device, ionq_server):
    device = make_device()
    results = device.execute_batch([bell() for _ in range(8)], shots=10, max_workers=8)
    history = device.get_job_history()
    assert sorted(history) == sorted(r.metadata["job_id"] for r in results) == sorted(ionq_server.jobs)


# Construction, capabilities, contract operations -----------------------------------------

@pytest.mark.parametrize("target, max_qubits, backend_type", [
    ("simulator", 29, BackendType.SIMULATOR), ("qpu.aria-1", 25, BackendType.QPU), ("qpu.aria-2", 25, BackendType.QPU),
    ("qpu.forte-1", 32, BackendType.QPU), ("qpu.custom", 25, BackendType.QPU), ("cloud", 25, BackendType.SIMULATOR),
    ("QPU.ARIA-1", 25, BackendType.SIMULATOR),
])
def test_capabilities_and_info_by_target(make_device, target, max_qubits, backend_type):
    device = make_device(target=target)
    capabilities = device.get_capabilities()
    assert (capabilities.max_qubits, capabilities.backend_type) == (max_qubits, backend_type)
    assert capabilities.supported_gates == [GateType.H, GateType.X, GateType.Y, GateType.Z, GateType.RX, GateType.RY,
                                            GateType.RZ, GateType.CNOT, GateType.CZ, GateType.GPI, GateType.GPI2,
                                            GateType.MS]
    assert capabilities.native_gate_set == [GateType.GPI, GateType.GPI2, GateType.MS]
    assert (capabilities.supports_mid_circuit_measurement, capabilities.supports_reset, capabilities.max_shots,
            capabilities.connectivity) == (False, False, 10000, None)
    assert DeviceGateType.HADAMARD not in capabilities.supported_gates
    assert capabilities is not device.get_capabilities()
    info = device.get_backend_info()
    assert (info["name"], info["type"], info["max_qubits"]) == (f"ionq-{target}", backend_type.value, max_qubits)


def test_backend_info_of_a_new_device(make_device):
    device = VendorQpuDevice(TEST_API_KEY, target="qpu.forte-1")
    assert device.get_backend_info() == {
        "name": "ionq-qpu.forte-1", "type": "qpu", "version": "1.0.0", "target": "qpu.forte-1", "max_qubits": 32,
        "use_native_gates": True, "timeout": 300, "poll_interval": 5.0, "status": "available",
        "job_history_count": 0}
    assert TEST_API_KEY not in repr(device)


def test_constructor_converts_and_checks_arguments(ionq_server):
    device = VendorQpuDevice(TEST_API_KEY, use_native_gates=[], timeout=60.7, poll_interval=2)
    assert (device.use_native_gates, device.timeout, device.poll_interval) == (False, 60, 2.0)
    for kwargs in ({"api_key": None}, {"api_key": TEST_API_KEY, "target": None},
                   {"api_key": TEST_API_KEY, "timeout": "300"}, {"api_key": TEST_API_KEY, "poll_interval": "soon"}):
        with pytest.raises(TypeError, match="incorrect type"):
            VendorQpuDevice(**kwargs)


def test_without_the_sdk_construction_fails(monkeypatch):
    monkeypatch.setattr(vqd, "HAS_IONQ", False)
    with pytest.raises(ImportError, match="^cirq-ionq is required for VendorQpuDevice. "
                                          "Install with: pip install cirq-ionq$"):
        VendorQpuDevice(TEST_API_KEY)
    with pytest.raises(TypeError):
        VendorQpuDevice(None)


def test_service_failure_is_logged_and_raised_unchanged(ionq_server, monkeypatch, caplog):
    for name in ("IONQ_API_KEY", "CIRQ_IONQ_API_KEY"):
        monkeypatch.delenv(name, raising=False)
    with caplog.at_level(logging.ERROR, LOGGER), pytest.raises(OSError) as raised:
        VendorQpuDevice("")
    assert messages(caplog, logging.ERROR) == [f"Failed to initialize IonQ service: {raised.value}"]


@pytest.mark.parametrize("target, shots, cost", [
    ("qpu.aria-1", 1000, 0.3), ("qpu.aria-2", 1000, 0.3), ("qpu.forte-1", 1000, 0.35), ("simulator", 1000, 0.0),
    ("qpu.custom", 1000, 0.0), ("qpu.aria-1", 100, 0.03), ("qpu.aria-1", -10, -0.003),
])
def test_estimate_cost(make_device, target, shots, cost):
    assert make_device(target=target).estimate_cost(shots) == pytest.approx(cost)


def test_history_close_and_contract_operations(make_device, caplog):
    device = make_device()
    first = device.execute(bell(), shots=10).metadata["job_id"]
    second = device.execute(bell(), shots=10).metadata["job_id"]
    history = device.get_job_history()
    assert history == [first, second]
    history.append("mine")
    assert device.get_job_history() == [first, second] and device.get_backend_info()["job_history_count"] == 2
    assert device.get_queue_status() == {"target": "simulator", "status": "unknown",
                                         "message": "Queue status not available via cirq-ionq SDK"}
    with caplog.at_level(logging.INFO, LOGGER):
        device.reset()
        assert device.get_job_history() == [] and device.is_available()
        asyncio.run(device.initialize())
        asyncio.run(device.close_async())
        asyncio.run(device.initialize())
        device.close()
    assert not device.is_available() and device.get_backend_info()["status"] == "not_initialized"
    assert messages(caplog) == ["IonQ backend state reset", "IonQ backend closed", "IonQ backend closed"]


def test_execute_circuit_passes_parameters_only(make_device, ionq_server):
    device = make_device()
    program = GateProgram(2).add_gate(GateType.RX, 1, parameters={"angle": "a"})
    result = asyncio.run(device.execute_circuit(program, shots=200, parameters={"a": np.pi}, name="ignored"))
    assert result.counts == {"01": 200} and result.total_shots == 200
    assert ionq_server.requests_to("POST", "/jobs")[-1].body["name"].startswith("tarnvale_")
    with pytest.raises(ValueError, match="unbound parameter 'a'"):
        asyncio.run(device.execute_circuit(program))


def test_factory(ionq_server):
    device = create_vendor_qpu_device(TEST_API_KEY)
    assert (device.target, device.use_native_gates, device.timeout, device.poll_interval) == \
        ("simulator", True, 300, 5.0)
    assert create_vendor_qpu_device(TEST_API_KEY, "qpu.aria-1", use_native_gates=0).use_native_gates is False


ADVERTISED_PARAMETERS = {
    GateType.RX: {"angle": 0.9}, GateType.RY: {"angle": -1.3}, GateType.RZ: {"angle": 2.2},
    GateType.GPI: {"phi": 0.4}, GateType.GPI2: {"phi": -0.8}, GateType.MS: {"phi0": 0.3, "phi1": 1.1, "angle": 0.7},
}


@pytest.mark.parametrize("use_native_gates", [True, False])
@pytest.mark.parametrize("gate_type", [
    GateType.H, GateType.X, GateType.Y, GateType.Z, GateType.RX, GateType.RY, GateType.RZ, GateType.CNOT,
    GateType.CZ, GateType.GPI, GateType.GPI2, GateType.MS], ids=lambda g: g.value)
def test_every_advertised_gate_runs_through_the_service(make_device, ionq_server, use_native_gates, gate_type):
    device = make_device(use_native_gates=use_native_gates)
    assert gate_type.value in {g.value for g in device.get_capabilities().supported_gates}
    # Unequal superpositions before the gate and H after it, so that phases show in the counts.
    targets = [1, 0] if gate_type in (GateType.CNOT, GateType.CZ, GateType.MS) else [1]
    program = (GateProgram(2).add_gate(GateType.RY, 0, parameters={"angle": 0.7})
               .add_gate(GateType.RY, 1, parameters={"angle": 1.9})
               .add_gate(gate_type, targets, parameters=ADVERTISED_PARAMETERS.get(gate_type))
               .add_gate(GateType.H, 0).add_gate(GateType.H, 1))
    probabilities = lower_gate_program(program).probabilities()
    expected = {format(i, "02b"): p for i, p in enumerate(probabilities) if p > 1e-12}
    shots = 4000
    assert_within_5_sigma(device.execute(program, shots=shots).counts, expected, shots)
