"""The IonQ devices against a misbehaving local IonQ service: time limits that hold, an event loop
that keeps running, counts that are exactly the shots asked, keys never shown, and results and
errors that name their cause."""

import asyncio
import inspect
import logging
import math
import re
import sys
import threading
import time
import traceback
from fractions import Fraction

import cirq
import numpy as np
import pytest
from hypothesis import given, settings
from hypothesis import strategies as st

from fakes.ionq_server import TEST_API_KEY, ionq_server  # noqa: F401  (fixture)
from tarnvale.backends._vendor_sdk_common import check_histogram, counts_from_probabilities
from tarnvale.backends.device_contract import CircuitBuilder, create_bell_state_circuit
from tarnvale.backends.google_vendor_bridge import CirqVendorSdkDevice
from tarnvale.backends.ibm_vendor_bridge import QiskitVendorSdkDevice
from tarnvale.backends.vendor_qpu_device import VendorQpuDevice
from tarnvale.backends.vendor_sdk_device import IonQQuantumBackend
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


# Every IonQ device, one circuit: H on three qubits ------------------------------------------------------

DEVICES = ["hardware", "cirq", "qiskit", "standalone"]
TARGETS = ["simulator", "qpu.aria-1"]


def make_device(kind, target="simulator", key=TEST_API_KEY, **kwargs):
    if kind == "hardware":
        return VendorQpuDevice(key, target, poll_interval=0.02, **kwargs)
    if kind == "standalone":
        return IonQQuantumBackend(key, target, **kwargs)
    return {"cirq": CirqVendorSdkDevice, "qiskit": QiskitVendorSdkDevice}[kind](key, target, **kwargs)


def three_hadamards(kind):
    if kind == "hardware":
        program = GateProgram(3)
        for qubit in range(3):
            program.add_gate(GateType.H, qubit)
        return program
    if kind == "standalone":
        qubits = cirq.LineQubit.range(3)
        return cirq.Circuit([cirq.H(qubit) for qubit in qubits], cirq.measure(*qubits, key="result"))
    return CircuitBuilder(3).h(0).h(1).h(2).measure_all().build()


def run_on(device, kind, shots=1000):
    circuit = three_hadamards(kind)
    if kind == "hardware":
        return device.execute(circuit, shots)
    if kind == "standalone":
        return device.execute_circuit(circuit, shots)
    return asyncio.run(device.execute_circuit(circuit, shots))


def qubit_0_leftmost(kind, counts):
    # The Qiskit bridge keeps Qiskit's order, qubit 0 rightmost.
    return {key[::-1]: n for key, n in counts.items()} if kind == "qiskit" else counts


THIRD = 0.3333333333333333


@pytest.mark.parametrize("histogram, expected", [
    ({"0": THIRD, "1": THIRD, "2": 1 - 2 * THIRD}, {"000": 333, "100": 333, "010": 334}),
    # qubit 0 is bit 0 of an IonQ key; a sum a hair off one is renormalised
    ({"1": 0.25, "6": 0.75 + 4e-6}, {"100": 250, "011": 750}),
    ({"7": 1}, {"111": 1000}),
    ({"0": 0.5, "3": 0.5, "5": 0.0}, {"000": 500, "110": 500}),
    ({"0": 0.25, "7": 0.25}, "probabilities that sum to 0.5, not 1"),
    ({"0": 0.75, "7": 0.75}, "probabilities that sum to 1.5, not 1"),
    ({"0": 1.2, "7": -0.2}, "probability -0.2 for outcome '7'; probabilities must be finite and non-negative"),
    ('{"0": 1e400, "7": 0.0}', "probability inf for outcome '0'; probabilities must be finite"),
    ({"0": 0.5, "8": 0.5}, "histogram key '8', outside the outcomes 0 to 7 of its 3 qubit(s)"),
    ({"-1": 1.0}, "histogram key '-1', outside the outcomes 0 to 7 of its 3 qubit(s)"),
    ({"0x1": 1.0}, "histogram key '0x1', outside the outcomes"),
    ({}, "returned an empty histogram"),
    ({"0": "half", "7": "half"}, "probability 'half' for outcome '0', which is not a number"),
    ({"0": True}, "probability True for outcome '0', which is not a number"),
    ({"9" * 5000: 1.0}, "outside the outcomes 0 to 7 of its 3 qubit(s)"),  # past int()'s digit limit
    ({"007": 0.5, "7": 0.5}, {"111": 1000}),  # two names of one outcome
], ids=["thirds", "renormalised", "one outcome", "zero entry", "sum 0.5", "sum 1.5", "negative", "infinite",
        "key beyond the qubits", "negative key", "hexadecimal key", "empty", "text", "boolean", "key of 5000 digits",
        "leading zeros"])
@pytest.mark.parametrize("target", TARGETS)
@pytest.mark.parametrize("kind", DEVICES)
def test_every_device_counts_a_histogram_by_one_rule(ionq_server, kind, target, histogram, expected):
    answer = {"text": histogram} if isinstance(histogram, str) else {"json": histogram}  # text: JSON beyond json
    ionq_server.fail("GET", RESULTS, status=200, **answer)
    device = make_device(kind, target)
    if isinstance(expected, str):
        with pytest.raises(Exception) as raised:
            run_on(device, kind)
        assert expected in str(raised.value)
        assert re.search(r"IonQ job [0-9a-f-]+ returned", str(raised.value))
    else:
        result = run_on(device, kind)
        assert qubit_0_leftmost(kind, result.counts) == expected
        assert sum(result.counts.values()) == result.total_shots == 1000
        assert result.probabilities == {key: n / 1000 for key, n in result.counts.items()}


@pytest.mark.parametrize("kind", DEVICES)
def test_counts_of_few_shots_still_add_up(ionq_server, kind):
    # Five outcomes of 0.2 at two shots: rounding each alone gives none at all.
    ionq_server.fail("GET", RESULTS, status=200, json={str(k): 0.2 for k in range(5)})
    result = run_on(make_device(kind, "qpu.aria-1"), kind, shots=2)
    assert qubit_0_leftmost(kind, result.counts) == {"000": 1, "100": 1}


@settings(max_examples=200, deadline=None)
@given(st.lists(st.floats(0, 1e6, allow_nan=False), min_size=1, max_size=40).filter(lambda w: sum(w) > 0),
       st.integers(0, 100_000))
def test_largest_remainder_gives_exactly_the_shots_and_misses_no_share_by_a_whole_shot(weights, shots):
    total = math.fsum(weights)
    probabilities = {f"k{i}": w / total for i, w in enumerate(weights)}
    counts = counts_from_probabilities(probabilities, shots)
    assert sum(counts.values()) == shots and list(counts) == list(probabilities)
    assert all(abs(counts[k] - p * shots) < 1 + 1e-6 for k, p in probabilities.items())


@settings(max_examples=200, deadline=None)
@given(st.lists(st.floats(0, 1e6, allow_nan=False), min_size=1, max_size=40).filter(lambda w: sum(w) > 0),
       st.integers(2**53 - 10, 2**70))
def test_largest_remainder_is_exact_at_any_shot_count(weights, shots):
    # Beyond 2^53 shots a float product is no longer exact; beyond 2^63 an int64 overflows.
    probabilities = {f"k{i}": w / math.fsum(weights) for i, w in enumerate(weights)}
    counts = counts_from_probabilities(probabilities, shots)
    assert sum(counts.values()) == shots and min(counts.values()) >= 0
    # Each count within a whole shot of its exact share of the probabilities as given.
    total = sum(map(Fraction, probabilities.values()))
    assert all(abs(counts[k] - Fraction(p) / total * shots) < 1 for k, p in probabilities.items())


@pytest.mark.parametrize("kind", ["cirq", "hardware", "standalone"])
def test_counts_add_up_at_any_shot_count(ionq_server, kind):
    # The stand-in's simulator answers exact probabilities whatever the shots; it refuses 2^64 or more.
    ionq_server.fail("GET", RESULTS, status=200, json={"0": 0.1, "1": 0.2, "2": 0.7})
    result = run_on(make_device(kind), kind, shots=2**63 + 1)
    assert sum(result.counts.values()) == result.total_shots == 2**63 + 1
    assert min(result.counts.values()) >= 0


# The key ----------------------------------------------------------------------------------------------

KEY = "SECRET-KEY-42"


@pytest.mark.parametrize("key", [KEY + "\n", KEY + "\r\n", "\x00" + KEY, KEY + "\x7f", "SECRET\tKEY"],
                         ids=["line feed", "CRLF", "NUL", "DEL", "tab"])
@pytest.mark.parametrize("kind", DEVICES)
def test_a_key_no_header_can_carry_is_refused_at_construction(ionq_server, kind, key):
    with pytest.raises(ValueError) as raised:
        make_device(kind, key=key)
    text = "".join(traceback.format_exception(raised.value))
    assert "api_key holds a line break or another control character" in text
    assert "SECRET" not in text
    assert ionq_server.requests == []


# The Qiskit bridge reads IONQ_API_KEY itself; cirq-ionq reads CIRQ_IONQ_API_KEY, then IONQ_API_KEY,
# when the key passed is empty.
@pytest.mark.parametrize("kind, variable", [
    ("qiskit", "IONQ_API_KEY"), *[(kind, variable) for kind in ("cirq", "hardware", "standalone")
                                   for variable in ("IONQ_API_KEY", "CIRQ_IONQ_API_KEY")]])
def test_a_key_from_the_environment_is_checked_too(ionq_server, monkeypatch, kind, variable):
    monkeypatch.delenv("CIRQ_IONQ_API_KEY", raising=False)
    monkeypatch.setenv(variable, KEY + "\n")
    with pytest.raises(ValueError, match=f"^{variable} holds a line break") as raised:
        make_device(kind, key="")
    assert "SECRET" not in "".join(traceback.format_exception(raised.value))
    assert ionq_server.requests == []


def shown_texts(error, caplog):
    texts = ["".join(traceback.format_exception(error))]
    link = error
    while link is not None:
        texts += [str(link), repr(link)]
        link = link.__cause__ or link.__context__
    return texts + [record.getMessage() for record in caplog.records]


@pytest.fixture
def echoing_server(monkeypatch):
    """A service (or proxy) that knows the key `KEY`, and so may echo it."""
    from fakes.ionq_server import IonQServer, point_sdks_at

    server = IonQServer(api_key=KEY).start()
    point_sdks_at(server, monkeypatch)
    yield server
    server.stop()


@pytest.mark.parametrize("passed", [KEY, ""], ids=["key passed", "key from IONQ_API_KEY"])
@pytest.mark.parametrize("kind", DEVICES)
@pytest.mark.parametrize("path, answer", [
    ("POST", {"status": 400, "json": {"statusCode": 400, "error": "Bad Request", "message": f"rejected apiKey {KEY}"}}),
    ("POST", {"status": 400, "reason": f"Bad apiKey {KEY}"}),
    ("GET", {"status": 400, "json": {"statusCode": 400, "message": f"results withheld for apiKey {KEY}"}}),
], ids=["error body", "reason phrase", "results refused"])
def test_the_key_is_masked_in_every_error_and_log_line(echoing_server, kind, passed, path, answer, caplog,
                                                       monkeypatch):
    monkeypatch.delenv("CIRQ_IONQ_API_KEY", raising=False)
    monkeypatch.setenv("IONQ_API_KEY", KEY)
    echoing_server.fail(path, "/jobs" if path == "POST" else RESULTS, **answer)
    caplog.set_level(logging.DEBUG)
    with pytest.raises(Exception) as raised:
        run_on(make_device(kind, key=passed), kind, shots=10)
    texts = shown_texts(raised.value, caplog)
    assert [text for text in texts if KEY in text] == []
    if not (kind == "qiskit" and "reason" in answer):  # qiskit-ionq does not show the reason phrase
        assert any("***" in text for text in texts)  # what the service said still shows, masked


@pytest.mark.timeout(30)
@pytest.mark.parametrize("kind", DEVICES)
@pytest.mark.parametrize("echo", [
    # cirq-ionq gives up on 503s with a TimeoutError naming the last reason phrase.
    lambda server: server.fail("POST", "/jobs", status=503, reason=f"Unavailable apiKey {KEY}", times=FOREVER,
                               json={"statusCode": 503, "message": "busy"}),
    lambda server: (server.script(["ready"]),
                    server.fail("PUT", r"/jobs/[^/]+/status/cancel", status=400, times=FOREVER,
                                json={"statusCode": 400, "message": f"not cancelled for apiKey {KEY}"})),
    lambda server: (server.script(["ready"]),
                    server.fail("GET", r"/jobs/[^/]+", status=200, json={"id": "j", "status": f"odd apiKey {KEY}"},
                                times=FOREVER, skip=1)),
], ids=["503 reason phrase until the limit", "cancel at the limit refused", "status text"])
def test_the_key_is_masked_in_what_the_service_says_until_the_limit(echoing_server, kind, echo, caplog):
    echo(echoing_server)
    caplog.set_level(logging.DEBUG)
    with pytest.raises(Exception) as raised:
        run_on(make_device(kind, key=KEY, timeout=1), kind, shots=10)
    texts = shown_texts(raised.value, caplog)
    assert [text for text in texts if KEY in text] == []


# Time limits of the SDK bridges and the standalone device ---------------------------------------------------

SDK_DEVICES = ["cirq", "qiskit", "standalone"]


@pytest.mark.parametrize("kind", [*SDK_DEVICES, "hardware"])
def test_every_device_takes_the_same_time_limit(kind):
    cls = type(make_device(kind, key="k"))
    assert inspect.signature(cls).parameters["timeout"].default == 300
    assert make_device(kind, key="k", timeout=60.7).timeout == 60


@pytest.mark.parametrize("kind", DEVICES)
def test_a_time_limit_beyond_any_socket_timeout_still_runs(ionq_server, kind):
    # sys.maxsize, "no limit" in practice: no socket takes a timeout that long.
    result = run_on(make_device(kind, timeout=sys.maxsize), kind, shots=10)
    assert sum(result.counts.values()) == 10


@pytest.mark.timeout(30)
@pytest.mark.parametrize("kind", SDK_DEVICES)
@pytest.mark.parametrize("failure, submitted", [
    (lambda server: None, True),
    (lambda server: server.fail("POST", "/jobs", hang=True, times=FOREVER), False),
    (lambda server: server.fail("GET", r"/jobs/[^/]+", hang=True, times=FOREVER, skip=1), True),
    (lambda server: server.fail("GET", r"/jobs/[^/]+", status=503, times=FOREVER, skip=1), True),
], ids=["job never finishes", "submission never answered", "status never answered", "503 on every status"])
def test_the_time_limit_ends_the_wait_and_cancels_the_job(ionq_server, kind, failure, submitted):
    ionq_server.script(["ready"])  # a job that would wait in the queue for ever
    failure(ionq_server)
    device = make_device(kind, timeout=1)
    started = time.monotonic()
    with pytest.raises(TimeoutError, match="did not complete within 1s") as raised:
        run_on(device, kind, shots=10)
    assert time.monotonic() - started < 1 + 2.5
    cancels = ionq_server.requests_to("PUT", r"/jobs/[^/]+/status/cancel")
    if submitted:
        (job_id,) = ionq_server.jobs
        assert str(raised.value).startswith(f"Job {job_id} did not complete within 1s")
        assert [request.subpath for request in cancels] == [f"/jobs/{job_id}/status/cancel"]
    else:
        assert str(raised.value).startswith("Job submission did not complete within 1s") and cancels == []


BUSY = {"status": 503, "json": {"statusCode": 503, "message": "busy"}, "times": FOREVER}


@pytest.mark.timeout(30)
@pytest.mark.parametrize("kind", ["cirq", "qiskit", "hardware"])
@pytest.mark.parametrize("service, reads, running", [
    (lambda server: server.script(["ready"]), r"/jobs/[^/]+", True),
    # The SDKs retry a busy service themselves, with waits of their own between tries.
    (lambda server: (server.script(["ready"]), server.fail("GET", r"/jobs/[^/]+", skip=1, **BUSY)),
     r"/jobs/[^/]+", True),
    (lambda server: server.fail("GET", RESULTS, **BUSY), RESULTS, False),
], ids=["job waits", "503 on every status read", "503 on every result read"])
def test_cancelling_the_caller_stops_the_polling_and_the_job(ionq_server, kind, service, reads, running):
    service(ionq_server)
    device = make_device(kind)  # the default time limit: only the cancellation ends these runs
    device._poll_interval = 0.02  # the bridges' own polling, as fast as the hardware device's here

    async def caller():
        circuit = three_hadamards(kind)
        task = asyncio.create_task(device.execute_circuit(circuit, 10))
        while len(ionq_server.requests_to("GET", reads)) < 3:
            await asyncio.sleep(0.01)
        task.cancel()
        with pytest.raises(asyncio.CancelledError):
            await task
        await asyncio.sleep(0.2)
        return len(ionq_server.requests_to("GET", reads))

    started = time.monotonic()
    seen = asyncio.run(caller())
    assert time.monotonic() - started < 5  # asyncio.run waited for no worker still polling
    time.sleep(0.3)
    assert len(ionq_server.requests_to("GET", reads)) == seen
    (job_id,) = ionq_server.jobs
    # A job still running is cancelled; a finished one has nothing left to cancel.
    assert bool(ionq_server.requests_to("PUT", f"/jobs/{job_id}/status/cancel")) == running
    assert threading.active_count() < 20


# Smaller ones --------------------------------------------------------------------------------------------


@pytest.mark.parametrize("status", ["deleted", "failed", "canceled"])
def test_a_job_that_ended_otherwise_ends_the_wait_at_once(ionq_server, status):
    ionq_server.script(["running", status])
    started = time.monotonic()
    with pytest.raises(RuntimeError, match=f"^Failed to execute on IonQ: Job [0-9a-f-]+ {status}"):
        qpu_device(timeout=30).execute(bell_program(), shots=10)
    assert time.monotonic() - started < 2


@pytest.mark.parametrize("shots", [-5, -1])
@pytest.mark.parametrize("kind", DEVICES)
def test_negative_shots_are_refused_before_anything_is_sent(ionq_server, kind, shots):
    with pytest.raises(ValueError, match=f"must not be negative, got {shots}"):
        run_on(make_device(kind), kind, shots=shots)
    assert ionq_server.posted_jobs() == []
