"""The IonQ devices against a misbehaving local IonQ service: time limits that hold, an event loop
that keeps running, and results and errors that name their cause."""

import asyncio
import logging
import time

import cirq
import numpy as np
import pytest

from fakes.ionq_server import TEST_API_KEY, ionq_server  # noqa: F401  (fixture)
from tarnvale.backends._vendor_sdk_common import check_histogram, counts_from_probabilities
from tarnvale.backends.device_contract import CircuitBuilder, create_bell_state_circuit
from tarnvale.backends.google_vendor_bridge import CirqVendorSdkDevice
from tarnvale.backends.ibm_vendor_bridge import QiskitVendorSdkDevice
from tarnvale.backends.vendor_qpu_device import VendorQpuDevice
from tarnvale.core import GateProgram, GateType

pytestmark = pytest.mark.timeout(60)

RESULTS = r"/jobs/[^/]+/results/probabilities"
FOREVER = 10**6


def bell_program():
    return GateProgram(2).add_gate(GateType.H, 0).add_gate(GateType.CNOT, [0, 1])


def qpu_device(timeout=3):
    return VendorQpuDevice(TEST_API_KEY, timeout=timeout, poll_interval=0.05)


# Time limits of the hardware device ----------------------------------------------------------------


@pytest.mark.timeout(30)
@pytest.mark.parametrize("method, path, kwargs, submitted", [
    # The SDK reads the job once as it creates it; `skip` lets that read through.
    ("GET", r"/jobs/[^/]+", {"status": 500, "skip": 1}, True),
    ("GET", r"/jobs/[^/]+", {"status": 500}, False),
    ("POST", "/jobs", {"status": 429}, False),
    ("POST", "/jobs", {"hang": True}, False),
    ("GET", r"/jobs/[^/]+", {"hang": True, "skip": 1}, True),
], ids=["500 on every status", "500 from the first read", "429 on every submission", "submission never answered",
        "status never answered"])
def test_the_time_limit_bounds_the_whole_run(ionq_server, caplog, method, path, kwargs, submitted):
    ionq_server.script(["running"])  # a job that would run on
    ionq_server.fail(method, path, times=FOREVER, **kwargs)
    device = qpu_device(timeout=1)
    started = time.monotonic()
    with caplog.at_level(logging.WARNING), pytest.raises(RuntimeError) as raised:
        device.execute(bell_program(), shots=10)
    elapsed = time.monotonic() - started
    assert elapsed < 1 + 1.5, elapsed
    assert isinstance(raised.value.__cause__, TimeoutError)
    assert "did not complete within 1s" in str(raised.value)
    history = device.get_job_history()
    if submitted:
        (job_id,) = history
        assert str(raised.value).startswith(f"Failed to execute on IonQ: Job {job_id} did not complete")
        # The abandoned job is cancelled, best effort, so that it does not run on.
        assert ionq_server.requests_to("PUT", f"/jobs/{job_id}/status/cancel")
    else:
        assert history == [] and "Job submission did not complete within 1s" in str(raised.value)


def test_a_run_within_its_limit_is_unchanged(ionq_server):
    ionq_server.script(["running", "running", "completed"])
    ionq_server.fail("GET", r"/jobs/[^/]+", status=503, times=1)  # one transient answer, retried by the SDK
    result = qpu_device(timeout=10).execute(bell_program(), shots=100)
    assert sum(result.counts.values()) == 100 and set(result.counts) <= {"00", "11"}


# The event loop keeps running while an SDK call waits ---------------------------------------------------


async def ticks_while(coro):
    """Awaits `coro` beside a task ticking every 10 ms; returns its value, the ticks and the seconds."""
    ticks = 0
    done = False

    async def ticker():
        nonlocal ticks
        while not done:
            ticks += 1
            await asyncio.sleep(0.01)

    task = asyncio.create_task(ticker())
    started = time.monotonic()
    try:
        value = await coro
    finally:
        done = True
        await task
    return value, ticks, time.monotonic() - started


def _cirq_calls():
    device = CirqVendorSdkDevice(TEST_API_KEY)

    async def calls():
        result = await device.execute_circuit(create_bell_state_circuit(), 50)
        job_id = await device.submit_job_async(create_bell_state_circuit(), 50)
        status = await device.check_job_status(job_id)
        fetched = await device.get_job_result(job_id)
        return result, status, fetched

    return device, calls


def _qiskit_calls():
    device = QiskitVendorSdkDevice(TEST_API_KEY)

    async def calls():
        return (await device.execute_circuit(create_bell_state_circuit(), 50),)

    return device, calls


def _hardware_calls():
    device = VendorQpuDevice(TEST_API_KEY, poll_interval=0.05)

    async def calls():
        return (await device.execute_circuit(bell_program(), 50),)

    return device, calls


@pytest.mark.parametrize("make_calls", [_cirq_calls, _qiskit_calls, _hardware_calls],
                         ids=["cirq", "qiskit", "hardware"])
def test_other_tasks_run_while_the_sdk_waits(ionq_server, make_calls):
    device, calls = make_calls()

    async def measured():
        await device.initialize()  # started first: only the runs are measured
        ionq_server.latency = 0.15  # every request takes this long: the SDK calls block meanwhile
        return await ticks_while(calls())

    values, ticks, elapsed = asyncio.run(measured())
    assert elapsed >= 0.3
    # Blocking the loop would leave the ticker at one tick; running beside it, it ticks throughout.
    assert ticks >= 0.5 * elapsed / 0.01, (ticks, elapsed)
    results = [v for v in values if hasattr(v, "counts")]
    assert results and all(sum(r.counts.values()) == 50 for r in results)
    assert "completed" in values or len(values) == 1


def test_errors_of_a_worker_thread_reach_the_caller_unchanged(ionq_server, caplog):
    ionq_server.script(["failed"], failure={"error": "ion chain lost"})
    with caplog.at_level(logging.ERROR), pytest.raises(RuntimeError, match="Error message: ion chain lost"):
        asyncio.run(CirqVendorSdkDevice(TEST_API_KEY).execute_circuit(create_bell_state_circuit()))


# Results and errors that name their cause ----------------------------------------------------------------


def run_cirq(circuit, shots=1000, target="simulator"):
    return asyncio.run(CirqVendorSdkDevice(TEST_API_KEY, target).execute_circuit(circuit, shots))


def five_qubits():
    return CircuitBuilder(5).h(0).measure_all().build()


@pytest.mark.parametrize("answer, message", [
    ({"json": {}}, "returned an empty histogram"),
    ({"json": {"40": 1.0}}, "histogram key '40', outside the outcomes 0 to 31 of its 5 qubit(s)"),
    ({"text": "{oops"}, "answered GET /jobs/"),  # names the endpoint, then "with malformed JSON"
], ids=["empty histogram", "key beyond the qubits", "malformed JSON"])
@pytest.mark.parametrize("device", ["cirq", "hardware"])
def test_bad_results_are_refused_with_their_cause(ionq_server, device, answer, message):
    ionq_server.fail("GET", RESULTS, status=200, **answer)
    if device == "cirq":
        with pytest.raises(ValueError) as raised:
            run_cirq(five_qubits())
        text = str(raised.value)
    else:
        program = GateProgram(5).add_gate(GateType.H, 0)
        with pytest.raises(RuntimeError) as raised:
            qpu_device(timeout=30).execute(program, shots=10)
        text = str(raised.value)
    assert message in text
    assert "malformed JSON" in text if "text" in answer else "JSON" not in text


def test_a_malformed_submission_answer_names_the_endpoint(ionq_server):
    ionq_server.fail("POST", "/jobs", status=200, text="{oops")
    with pytest.raises(ValueError, match="^IonQ answered POST /jobs with malformed JSON: "):
        run_cirq(create_bell_state_circuit())
    ionq_server.fail("POST", "/jobs", status=200, text="{oops")
    with pytest.raises(RuntimeError, match="IonQ answered POST /jobs with malformed JSON"):
        qpu_device().execute(bell_program())


THIRDS = {"0": 1 / 3, "1": 1 / 3, "2": 1 / 3}


@pytest.mark.parametrize("device, target", [("cirq", "simulator"), ("qiskit", "qpu.aria-1")])
def test_counts_from_probabilities_add_up_to_the_shots(ionq_server, device, target):
    ionq_server.fail("GET", RESULTS, status=200, json=THIRDS)
    circuit = CircuitBuilder(2).h(0).h(1).measure_all().build()
    if device == "cirq":
        result = run_cirq(circuit, 1000, target)
    else:
        result = asyncio.run(QiskitVendorSdkDevice(TEST_API_KEY, target).execute_circuit(circuit, 1000))
    assert sum(result.counts.values()) == 1000
    assert sorted(result.counts.values()) == [333, 333, 334]


@pytest.mark.parametrize("probabilities, shots, expected", [
    ({"a": 1 / 3, "b": 1 / 3, "c": 1 / 3}, 1000, {"a": 334, "b": 333, "c": 333}),
    ({"a": 0.5, "b": 0.5}, 7, {"a": 4, "b": 3}),
    ({"a": 0.4999999999999999, "b": 0.5000000000000001}, 1000, {"a": 500, "b": 500}),
    ({"a": 0.6, "b": 0.4, "c": 0.0}, 10, {"a": 6, "b": 4, "c": 0}),
    ({"a": 0.25, "b": 0.75 + 5e-6}, 10, {"a": 2, "b": 8}),  # within the tolerance: renormalised
    ({"a": 0.5, "b": 0.5}, 0, {"a": 0, "b": 0}),
])
def test_largest_remainder_counts(probabilities, shots, expected):
    counts = counts_from_probabilities(probabilities, shots)
    assert counts == expected and list(counts) == list(probabilities)


def test_histogram_checks():
    check_histogram({"0": 0.5, "31": 0.5}, 5, "j")
    for bad in ({}, {"32": 1.0}, {"-1": 1.0}, {"x": 1.0}):
        with pytest.raises(ValueError, match="IonQ job j returned"):
            check_histogram(bad, 5, "j")
    with pytest.raises(ValueError, match="finite and non-negative"):
        counts_from_probabilities({"a": -0.1, "b": 1.1}, 10)
    assert np.isclose(sum(counts_from_probabilities({"a": 0.1, "b": 0.2, "c": 0.7}, 3).values()), 3)
    assert cirq  # the SDK is loaded beside the devices
