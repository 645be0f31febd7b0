"""The device batch manager: job path on devices that take jobs, concurrent path on the others."""

import asyncio
import logging
import time

import numpy as np
import pytest

import log_capture
from fakes.ionq_server import TEST_API_KEY, ionq_server  # noqa: F401  (fixture)
from program_checks import assert_within_5_sigma
from tarnvale.backends.backend_manager import MockQuantumBackend
from tarnvale.backends.device_contract import (
    CircuitBuilder,
    ExecutionResult,
    create_bell_state_circuit,
    create_ghz_state_circuit,
)
from tarnvale.backends.google_vendor_bridge import CirqVendorSdkDevice
from tarnvale.ml.job_grouper import CircuitJob, JobGrouper

pytestmark = pytest.mark.timeout(60)

LOGGER = "tarnvale.ml.job_grouper"
FAST = 0.005  # polling interval for tests: no real half-second pauses


def run(coro):
    return asyncio.run(coro)


logs = log_capture.messages_fixture(LOGGER)


def bell():
    return CircuitBuilder(2).h(0).cnot(0, 1).measure_all().build()


def ghz(n):
    builder = CircuitBuilder(n).h(0)
    for q in range(n - 1):
        builder.cnot(q, q + 1)
    return builder.measure_all().build()


BELL = {"00": 0.5, "11": 0.5}
GHZ3 = {"000": 0.5, "111": 0.5}
GHZ4 = {"0000": 0.5, "1111": 0.5}


# A scripted device ---------------------------------------------------------------------------------


class ScriptedJobs:
    """Job operations of a device, scripted per job id: each status read takes the next status of
    the job's list (the last one sticks). Results are fresh `ExecutionResult`s, kept in `fetched`."""

    def __init__(self, statuses=None, ids=None, results=None):
        self.statuses = {k: list(v) for k, v in (statuses or {}).items()}
        self.ids = list(ids) if ids is not None else None
        self.results = results or {}
        self.calls = []
        self.fetched = {}
        self.submitted = 0

    async def submit_job_async(self, circuit, shots=1000, **kwargs):
        self.calls.append(("submit", circuit, shots, kwargs))
        job_id = self.ids[self.submitted] if self.ids is not None else f"job-{self.submitted}"
        self.submitted += 1
        if isinstance(job_id, Exception):
            raise job_id
        return job_id

    async def check_job_status(self, job_id):
        self.calls.append(("status", job_id))
        script = self.statuses.get(job_id, ["completed"])
        status = script[0]
        if len(script) > 1:
            script.pop(0)
        if isinstance(status, Exception):
            raise status
        return status

    async def get_job_result(self, job_id, original_circuit=None):
        self.calls.append(("result", job_id))
        if job_id in self.results:
            return self.results[job_id]
        result = ExecutionResult({"0": 1}, {"0": 1.0}, 1, {"job": job_id})
        self.fetched.setdefault(job_id, []).append(result)
        return result

    async def cancel_job(self, job_id):
        self.calls.append(("cancel", job_id))


def job_device(*, without=(), **script):
    """A scripted job device lacking the named operations (their attributes do not exist)."""
    members = {name: value for name, value in vars(ScriptedJobs).items() if name not in without}
    return type("JobDevice", (), members)(**script)


def probes(device, kind="status"):
    return [call[1] for call in device.calls if call[0] == kind]


# The job path against the local IonQ service --------------------------------------------------------


class RecordingCirqDevice(CirqVendorSdkDevice):
    """The real Cirq IonQ device, remembering the result objects it handed out."""

    def __init__(self, *args, **kwargs):
        super().__init__(*args, **kwargs)
        self.handed_out = {}

    async def get_job_result(self, job_id, original_circuit=None):
        result = await super().get_job_result(job_id, original_circuit)
        self.handed_out[job_id] = result
        return result


def test_job_path_on_the_cirq_device_keeps_circuit_order_when_later_jobs_finish_first(ionq_server, logs):
    # The first job runs until the other three are done.
    first = ionq_server.script(["running"], hold=True)
    ionq_server.script(["submitted", "running", "completed"])
    ionq_server.script(["running", "completed"])
    ionq_server.script(["completed"])
    device = RecordingCirqDevice(TEST_API_KEY, "qpu.aria-1")
    circuits = [bell(), ghz(3), create_bell_state_circuit(), create_ghz_state_circuit(4)]
    grouper = JobGrouper(device, polling_interval=FAST, timeout=30)
    shots = 400

    async def go():
        await device.initialize()
        batch = asyncio.create_task(grouper.execute_batch(circuits=circuits, shots=shots, wait_for_results=True))
        while len(grouper._completed_jobs) < 3:
            assert not batch.done()
            await asyncio.sleep(0.01)
        ionq_server.job(first.job_ids[0]).statuses = ["completed"]
        first.release()
        return await batch

    results = run(go())
    assert len(ionq_server.requests_to("POST", "/jobs")) == 4 and len(results) == 4
    for result, ideal in zip(results, [BELL, GHZ3, BELL, GHZ4]):
        assert result.total_shots == shots
        assert_within_5_sigma(result.counts, ideal, shots)
    # The device's own objects, in circuit order, though the first circuit finished last.
    assert grouper._completed_jobs[-1].circuit is circuits[0]
    by_circuit = {id(job.circuit): job for job in grouper._completed_jobs}
    for circuit, result in zip(circuits, results):
        job = by_circuit[id(circuit)]
        assert result is device.handed_out[job.job_id] and job.result is result
        assert job.status == "completed" and job.shots == shots
    stats = grouper.get_stats()
    assert (stats["circuits_submitted"], stats["circuits_completed"], stats["active_jobs"]) == (4, 4, 0)
    assert logs(logging.INFO)[-1].startswith("Batch execution complete: 4 circuits in ")


# The concurrent path on the mock device --------------------------------------------------------------


class SlowFirstMock(MockQuantumBackend):
    """The mock device, finishing earlier circuits later and remembering what it returned."""

    def __init__(self):
        super().__init__(name="slow_first")
        self.handed_out = []
        self.finished = []

    async def execute_circuit(self, circuit, shots=1000, **kwargs):
        position = len(self.handed_out)
        self.handed_out.append(None)
        await asyncio.sleep(0.05 * (4 - position))
        result = await super().execute_circuit(circuit, shots)
        self.handed_out[position] = result
        self.finished.append(position)
        return result


def test_concurrent_path_on_the_mock_device(logs):
    np.random.seed(7)
    device = SlowFirstMock()
    grouper = JobGrouper(device)
    circuits = [create_bell_state_circuit(), ghz(3), bell(), create_ghz_state_circuit(4)]
    # wait_for_results plays no part on this path: results come back, not ids.
    results = run(grouper.execute_batch(circuits, 2000, wait_for_results=False))
    assert device.finished == [3, 2, 1, 0]
    assert all(a is b for a, b in zip(results, device.handed_out)) and len(results) == 4
    for result, ideal in zip(results, [BELL, GHZ3, BELL, GHZ4]):
        assert result.total_shots == 2000
        assert_within_5_sigma(result.counts, ideal, 2000)
    assert grouper.get_stats() == {"circuits_submitted": 0, "circuits_completed": 4, "active_jobs": 0,
                                   "total_submission_time_ms": 0.0, "total_execution_time_ms": 0.0,
                                   "avg_submission_ms": 0, "avg_execution_ms": 0.0, "avg_total_ms": 0.0}
    assert logs(logging.DEBUG) == ["Executing 4 circuits in parallel (backend doesn't support async submission)"]


class FlakyMock(MockQuantumBackend):
    """Fails (or hangs on) the circuits whose position is given; `delays` holds seconds per position."""

    def __init__(self, failures=None, hang=(), delays=None):
        super().__init__()
        self.failures = failures or {}
        self.hang = hang
        self.delays = delays or {}
        self.started = 0
        self.cancelled = 0

    async def execute_circuit(self, circuit, shots=1000, **kwargs):
        position = self.started
        self.started += 1
        try:
            if position in self.hang:
                await asyncio.sleep(3600)
            await asyncio.sleep(self.delays.get(position, 0.0))
        except asyncio.CancelledError:
            self.cancelled += 1
            raise
        if position in self.failures:
            raise self.failures[position]
        return await super().execute_circuit(circuit, shots)


def test_one_failing_circuit_fails_the_call_while_the_others_still_count(logs):
    error = ValueError("ion lost")
    # The others finish after the failure: they run on and count.
    device = FlakyMock(failures={0: error}, delays={1: 0.05, 2: 0.05})
    grouper = JobGrouper(device)

    async def go():
        with pytest.raises(ValueError) as raised:
            await grouper.execute_batch([bell(), bell(), ghz(3)], 100)
        assert grouper.total_circuits_completed == 0
        await asyncio.sleep(0.2)
        return raised.value

    assert run(go()) is error
    assert grouper.total_circuits_completed == 2
    assert logs(logging.ERROR) == ["Circuit execution failed: ion lost"]
    assert not [m for m in logs(logging.INFO) if m.startswith("Batch execution complete")]


@pytest.mark.parametrize("timeout, device_error, expected_errors", [
    (0.1, None, ["Batch execution timeout after 0.1s for 2 circuits"]),
    (None, TimeoutError("device gave up"),
     ["Circuit execution failed: device gave up", "Batch execution timeout after 120.0s for 2 circuits"]),
], ids=["limit expires", "device raises TimeoutError"])
def test_concurrent_time_limit(logs, timeout, device_error, expected_errors):
    device = FlakyMock(failures={1: device_error} if device_error else None, hang=() if device_error else (1,))
    grouper = JobGrouper(device)
    with pytest.raises(TimeoutError):
        run(grouper.execute_batch([bell(), ghz(3)], 50, timeout=timeout))
    assert logs(logging.ERROR) == expected_errors
    # The finished one counted; a cancelled execution logs and counts nothing.
    assert grouper.total_circuits_completed == 1
    assert device.cancelled == (0 if device_error else 1)


@pytest.mark.parametrize("device", [MockQuantumBackend(), job_device()], ids=["concurrent", "jobs"])
def test_an_empty_batch_touches_nothing(logs, device):
    class Untouchable:
        def __getattr__(self, name):
            raise AssertionError(f"device probed for {name}")

    for backend in (device, Untouchable()):
        grouper = JobGrouper(backend)
        result = run(grouper.execute_batch([], 10))
        assert result == [] and grouper.get_stats()["circuits_completed"] == 0
    assert logs(logging.DEBUG) + logs(logging.INFO) == []


# The job path on a scripted device -------------------------------------------------------------------


def test_completed_failed_and_running_jobs(logs):
    device = job_device(statuses={"job-0": ["running", "running", "completed"], "job-1": ["submitted", "failed"],
                                  "job-2": ["completed"]})
    grouper = JobGrouper(device, polling_interval=FAST)
    circuits = [bell(), ghz(3), bell()]
    with pytest.raises(RuntimeError, match="^1 out of 3 jobs failed during execution$"):
        run(grouper.execute_batch(circuits, 10))
    assert [call[2] for call in device.calls if call[0] == "submit"] == [10, 10, 10]
    assert grouper.get_job_status("job-0") == grouper.get_job_status("job-2") == "completed"
    assert grouper.get_job_status("job-1") == "failed"
    # The failed job leaves the active jobs as the completed ones do.
    assert list(grouper._active_jobs) == []
    assert [job.job_id for job in grouper._completed_jobs] == ["job-2", "job-1", "job-0"]
    completed = grouper._completed_jobs[2]
    assert completed.circuit is circuits[0] and completed.result is device.fetched["job-0"][0]
    assert completed.complete_time >= completed.submit_time and completed.error is None
    assert probes(device).count("job-0") == 3 and probes(device, "result") == ["job-2", "job-0"]
    stats = grouper.get_stats()
    assert (stats["circuits_submitted"], stats["circuits_completed"], stats["active_jobs"]) == (3, 2, 0)
    assert stats["total_execution_time_ms"] > 0
    assert logs(logging.ERROR) == ["Job job-1 failed", "1/3 jobs failed"]
    assert logs(logging.DEBUG)[0] == "Submitting 3 circuits asynchronously..."
    assert logs(logging.DEBUG)[1].startswith("Submitted 3 circuits in ")
    assert "Polling for 3 job results..." in logs(logging.DEBUG)
    assert "Polling progress: 2/3 complete" in logs(logging.DEBUG)
    assert logs(logging.INFO) == []


@pytest.mark.parametrize("without, script, message, warnings", [
    (("get_job_result",), {}, "3 out of 3 jobs failed during execution", 3),
    ((), {"results": {"job-1": None}}, "1 out of 3 jobs failed during execution", 0),
    ((), {"statuses": {"job-2": [ConnectionError("status lost")]}}, "1 out of 3 jobs failed during execution", 1),
], ids=["no get_job_result", "result is None", "probe raises"])
def test_jobs_without_a_result_fail_the_batch(logs, without, script, message, warnings):
    device = job_device(without=without, **script)
    grouper = JobGrouper(device, polling_interval=FAST)
    with pytest.raises(RuntimeError, match=f"^{message}$"):
        run(grouper.execute_batch([bell(), bell(), bell()], 5))
    warned = logs(logging.WARNING)
    assert len(warned) == warnings and all(m.startswith("Error checking job job-") for m in warned)
    if without:
        assert warned == [f"Error checking job job-{k}: 'JobDevice' object has no attribute 'get_job_result'"
                                  for k in range(3)]
    # Every job settles in the first pass: a job given up is not probed again.
    assert probes(device) == ["job-0", "job-1", "job-2"]


def test_a_device_without_status_probe_is_fetched_in_one_pass_without_sleeping(logs):
    device = job_device(without=("check_job_status",))
    grouper = JobGrouper(device, polling_interval=30)
    started = time.monotonic()
    results = run(grouper.execute_batch([bell(), ghz(3)], 5))
    assert time.monotonic() - started < 5
    assert results == [device.fetched["job-0"][0], device.fetched["job-1"][0]]
    assert not [m for m in logs(logging.DEBUG) if m.startswith("Polling progress")]


def test_duplicate_job_ids_are_probed_once_per_pass(logs):
    device = job_device(ids=["a", "b"], statuses={"a": ["running", "completed"], "b": ["running", "completed"]})
    grouper = JobGrouper(device, polling_interval=FAST)
    run(grouper.execute_batch([ghz(3), bell()], 5, wait_for_results=False))
    results = run(grouper._poll_for_results(["a", "a", "b"], 30.0))
    assert results[0] is results[1] is device.fetched["a"][0] and results[2] is device.fetched["b"][0]
    assert probes(device) == ["a", "b", "a", "b"]
    # n counts positions, so progress shows after the first pause though no job has finished.
    assert "Polling progress: 1/3 complete" in logs(logging.DEBUG)
    assert logs(logging.DEBUG)[-1].startswith("Polling complete: 3 results in ")
    assert [(job.job_id, job.circuit.n_qubits) for job in grouper._completed_jobs] == [("a", 3), ("b", 2)]


def test_time_limit_of_a_batch(logs):
    device = job_device(statuses={"job-1": ["running"]})
    grouper = JobGrouper(device, polling_interval=0.02)
    with pytest.raises(TimeoutError, match="^Batch execution timeout: 1 jobs incomplete$"):
        run(grouper.execute_batch([bell(), bell()], 5, timeout=0.1))
    assert logs(logging.ERROR)[0].startswith("Polling timeout after ")
    assert logs(logging.ERROR)[0].endswith("s, 1/2 jobs still pending")
    # The finished job keeps its record and count; the pending one is cancelled on the device, time not added.
    assert grouper.get_job_status("job-0") == "completed" and grouper.get_job_status("job-1") == "cancelled"
    assert probes(device, "cancel") == ["job-1"]
    assert grouper._active_jobs == {}
    assert grouper.get_stats()["circuits_completed"] == 1 and grouper.total_execution_time_ms == 0.0
    assert not [m for m in logs(logging.INFO) if m.startswith("Batch execution complete")]


@pytest.mark.parametrize("timeout, expected", [(-1, "raises"), (0, "default"), (None, "default")])
def test_wait_for_job_time_limits(timeout, expected):
    device = job_device()
    grouper = JobGrouper(device, polling_interval=FAST)
    if expected == "raises":
        with pytest.raises(TimeoutError, match="^Batch execution timeout: 1 jobs incomplete$"):
            run(grouper.wait_for_job("x", timeout))
        assert device.calls == []
    else:
        assert run(grouper.wait_for_job("x", timeout)) is device.fetched["x"][0]


NAN, INF = float("nan"), float("inf")


@pytest.mark.parametrize("make, name", [
    (lambda d: JobGrouper(d, polling_interval=INF), "polling_interval"),
    (lambda d: JobGrouper(d, polling_interval=NAN), "polling_interval"),
    (lambda d: JobGrouper(d, timeout=NAN), "timeout"),
    (lambda d: run(JobGrouper(d).execute_batch([bell()], timeout=NAN)), "timeout"),
    (lambda d: run(JobGrouper(d).wait_for_job("x", timeout=NAN)), "timeout"),
])
def test_waits_that_would_never_end_are_refused_at_once(make, name):
    device = job_device()
    with pytest.raises(ValueError, match=f"^Argument '{name}' must be"):
        make(device)
    assert device.calls == []


@pytest.mark.parametrize("device", [
    lambda: job_device(statuses={"job-0": ["running", "completed"]}),
    lambda: FlakyMock(delays={0: 0.02}),
], ids=["job path", "concurrent path"])
def test_an_infinite_limit_means_no_limit(device):
    grouper = JobGrouper(device(), polling_interval=FAST, timeout=INF)
    assert len(run(grouper.execute_batch([bell()], 5))) == 1
    assert len(run(JobGrouper(device(), polling_interval=FAST).execute_batch([bell()], 5, timeout=INF))) == 1


def test_zero_timeout_of_a_batch_means_the_managers_limit():
    device = job_device(statuses={"job-0": ["running", "running", "completed"]})
    grouper = JobGrouper(device, polling_interval=FAST, timeout=0.0001)
    with pytest.raises(TimeoutError):
        run(grouper.execute_batch([bell()], 5, timeout=0))
    grouper = JobGrouper(job_device(statuses={"job-0": ["running", "completed"]}), polling_interval=FAST)
    assert len(run(grouper.execute_batch([bell()], 5, timeout=0))) == 1


def test_submitting_without_waiting_then_waiting_for_each_job(logs):
    device = job_device()
    grouper = JobGrouper(device, polling_interval=FAST)
    circuits = [bell(), ghz(3)]
    ids = run(grouper.execute_batch(circuits, 7, wait_for_results=False))
    assert ids == ["job-0", "job-1"]
    assert [(j.job_id, j.status, j.shots, j.circuit) for j in grouper._active_jobs.values()] == \
        [("job-0", "submitted", 7, circuits[0]), ("job-1", "submitted", 7, circuits[1])]
    assert logs(logging.INFO)[0].startswith("Batch execution complete: 2 circuits in ")
    assert probes(device) == []

    first = run(grouper.wait_for_job("job-0"))
    assert first is device.fetched["job-0"][0]
    assert grouper.get_job_status("job-0") == "completed" and grouper.get_stats()["circuits_completed"] == 1
    # Waiting again asks the device again and counts again.
    again = run(grouper.wait_for_job("job-0"))
    assert again is device.fetched["job-0"][1] and grouper.get_stats()["circuits_completed"] == 2
    assert [j.job_id for j in grouper._completed_jobs] == ["job-0"]


# Records, cancellation and statistics ------------------------------------------------------------------


def test_job_status_and_cancellation(logs):
    device = job_device(statuses={"job-1": ["failed"]})
    grouper = JobGrouper(device, polling_interval=FAST)
    run(grouper.execute_batch([bell(), bell(), bell(), bell()], 5, wait_for_results=False))
    with pytest.raises(RuntimeError):
        run(grouper.wait_for_job("job-1"))
    assert grouper.get_job_status("job-1") == "failed"
    assert grouper.get_job_status("never") is None

    job = grouper._active_jobs["job-0"]
    run(grouper.cancel_job("job-0"))
    assert job.status == "cancelled" and grouper.get_job_status("job-0") is None
    assert ("cancel", "job-0") in device.calls
    run(grouper.cancel_job("job-0"))  # no longer held: nothing happens
    assert device.calls.count(("cancel", "job-0")) == 1
    assert logs(logging.WARNING) == []

    run(grouper.cancel_all())
    # The failed job is no longer active, so there is nothing of it left to cancel.
    assert [c[1] for c in device.calls if c[0] == "cancel"] == ["job-0", "job-2", "job-3"]
    assert grouper._active_jobs == {} and grouper.get_stats()["active_jobs"] == 0
    assert [j.job_id for j in grouper._completed_jobs] == ["job-1"]


def test_cancelling_on_a_device_that_cannot_cancel_warns_that_the_job_may_still_run(logs):
    device = job_device(without=("cancel_job",))
    grouper = JobGrouper(device)
    run(grouper.execute_batch([bell(), bell()], 5, wait_for_results=False))
    run(grouper.cancel_all())
    assert grouper._active_jobs == {}
    assert logs(logging.WARNING) == [
        f"Device cannot cancel job {job_id}: only the manager's record is cancelled, the job may still run"
        for job_id in ("job-0", "job-1")]


def test_a_device_cancellation_error_keeps_the_record_and_stops_cancel_all():
    device = job_device()

    async def refuse(job_id):
        if job_id == "job-1":
            raise PermissionError("not yours")

    device.cancel_job = refuse
    grouper = JobGrouper(device)
    run(grouper.execute_batch([bell()] * 3, 5, wait_for_results=False))
    with pytest.raises(PermissionError):
        run(grouper.cancel_all())
    assert list(grouper._active_jobs) == ["job-1", "job-2"]
    assert grouper.get_job_status("job-1") == "submitted"


def test_completed_records_keep_the_newest_thousand():
    device = job_device(without=("check_job_status",))
    grouper = JobGrouper(device)
    run(grouper.execute_batch([bell()] * 1001, 1))
    kept = [job.job_id for job in grouper._completed_jobs]
    assert len(kept) == 1000 and kept[0] == "job-1" and kept[-1] == "job-1000"
    assert grouper.get_job_status("job-0") is None and grouper.get_job_status("job-1") == "completed"
    assert grouper.get_stats()["circuits_completed"] == 1001


def test_stats_averages_after_a_batch():
    grouper = JobGrouper(job_device(), polling_interval=FAST)
    assert grouper.get_stats() == dict.fromkeys(
        ["circuits_submitted", "circuits_completed", "active_jobs", "total_submission_time_ms",
         "total_execution_time_ms", "avg_submission_ms", "avg_execution_ms", "avg_total_ms"], 0)
    run(grouper.execute_batch([bell()] * 4, 5))
    stats = grouper.get_stats()
    assert stats["avg_submission_ms"] == stats["total_submission_time_ms"] / 4
    assert stats["avg_execution_ms"] == stats["total_execution_time_ms"] / 4
    assert stats["avg_total_ms"] == stats["avg_submission_ms"] + stats["avg_execution_ms"]


def test_record_and_manager_shape():
    job = CircuitJob("j", bell(), 10, "submitted", 1.5)
    assert (job.complete_time, job.result, job.error) == (None, None, None)
    assert repr(job).startswith("CircuitJob(job_id='j', circuit=QuantumCircuit(")
    assert job == CircuitJob("j", job.circuit, 10, "submitted", 1.5)
    grouper = JobGrouper("anything", max_batch_size=2.9, polling_interval=1, timeout=3)
    assert (grouper.backend, grouper.max_batch_size, grouper.polling_interval, grouper.timeout) == \
        ("anything", 2, 1.0, 3.0)
    assert type(grouper.polling_interval) is float and grouper._completed_jobs.maxlen == 1000
    # Callers test a given manager for truth.
    assert not hasattr(grouper, "__len__") and bool(grouper)


def test_a_batch_longer_than_the_batch_size_runs_whole():
    device = job_device(without=("check_job_status",))
    grouper = JobGrouper(device, max_batch_size=2)
    assert len(run(grouper.execute_batch([bell()] * 5, 3))) == 5
    assert [call[2] for call in device.calls if call[0] == "submit"] == [3] * 5


@pytest.mark.parametrize("call, name", [
    (lambda g: g.execute_batch((bell(),)), "circuits"),
    (lambda g: g.execute_batch([bell()], shots="10"), "shots"),
    (lambda g: g.execute_batch([bell()], timeout="1"), "timeout"),
    (lambda g: g.wait_for_job(3), "job_id"),
    (lambda g: g.wait_for_job("x", timeout="1"), "timeout"),
    (lambda g: g._poll_for_results(("x",), 1.0), "job_ids"),
    (lambda g: g.cancel_job(None), "job_id"),
])
def test_argument_types_are_checked_before_anything_runs(call, name):
    device = job_device()
    with pytest.raises(TypeError, match=f"^Argument '{name}' has incorrect type"):
        run(call(JobGrouper(device)))
    assert device.calls == []


@pytest.mark.parametrize("kwargs, name", [
    ({"max_batch_size": "100"}, "max_batch_size"),
    ({"polling_interval": None}, "polling_interval"),
    ({"timeout": "120"}, "timeout"),
])
def test_constructor_argument_types(kwargs, name):
    with pytest.raises(TypeError, match=f"^Argument '{name}' has incorrect type"):
        JobGrouper(object(), **kwargs)


def test_numbers_of_another_kind_are_converted():
    device = job_device(without=("check_job_status",))
    grouper = JobGrouper(device)
    run(grouper.execute_batch([bell()], shots=np.float64(12.7), timeout=np.int64(5)))
    assert device.calls[0][2] == 12 and type(device.calls[0][2]) is int


def test_the_package_index_offers_the_names():
    import tarnvale.ml as ml

    assert (ml.JobGrouper, ml.CircuitJob) == (JobGrouper, CircuitJob)


# Hanging, repeating and failing devices -------------------------------------------------------------


class HangingStatus:
    async def submit_job_async(self, circuit, shots):
        return "j"

    async def check_job_status(self, job_id):
        await asyncio.sleep(3600)


class HangingResult(HangingStatus):
    async def check_job_status(self, job_id):
        return "completed"

    async def get_job_result(self, job_id):
        await asyncio.sleep(3600)


class HangingSubmission:
    async def submit_job_async(self, circuit, shots):
        await asyncio.sleep(3600)


class SlowSecondPass(HangingStatus):
    """Answers "running" at once, then hangs: the limit must hold across passes too."""

    def __init__(self):
        self.probed = 0

    async def check_job_status(self, job_id):
        self.probed += 1
        if self.probed > 1:
            await asyncio.sleep(3600)
        return "running"


class AlwaysRunning(HangingStatus):
    async def check_job_status(self, job_id):
        return "running"


LATE = "Batch execution timeout after {}s for 1 circuits"


@pytest.mark.parametrize("device, limit, message, logged", [
    (HangingStatus, 0.5, LATE.format(0.5), LATE.format(0.5)),
    (HangingResult, 0.2, LATE.format(0.2), LATE.format(0.2)),
    (HangingSubmission, 0.2, LATE.format(0.2), LATE.format(0.2)),
    (SlowSecondPass, 0.2, LATE.format(0.2), LATE.format(0.2)),
    # A pause longer than the limit is cut short, and the next pass ends the poll.
    (AlwaysRunning, 0.2, "Batch execution timeout: 1 jobs incomplete", "Polling timeout after "),
], ids=["status probe hangs", "result fetch hangs", "submission hangs", "second probe hangs", "long pause"])
def test_a_hanging_device_call_ends_at_the_time_limit(logs, device, limit, message, logged):
    grouper = JobGrouper(device(), polling_interval=600 if device is AlwaysRunning else 0.05)
    started = time.monotonic()
    with pytest.raises(TimeoutError, match=f"^{message}$"):
        run(grouper.execute_batch([CircuitBuilder(1).build()], 5, timeout=limit))
    assert limit <= time.monotonic() - started < limit + 2
    assert logs(logging.ERROR)[-1].startswith(logged)
    if device is not HangingSubmission:
        # The job is given up like a failed one.
        assert grouper._active_jobs == {} and grouper.get_job_status("j") == "failed"


def test_a_device_timeout_inside_the_limit_is_the_devices_error(logs):
    class GivesUp(HangingStatus):
        async def check_job_status(self, job_id):
            raise TimeoutError("device gave up")

    with pytest.raises(RuntimeError, match="^1 out of 1 jobs failed during execution$"):
        run(JobGrouper(GivesUp()).execute_batch([bell()], 5, timeout=30))
    assert logs(logging.WARNING) == ["Error checking job j: device gave up"]


class OneIdForAll:
    """Hands out the same job id for every circuit; a job's result tells which circuit it ran."""

    def __init__(self):
        self.ran = {}

    async def submit_job_async(self, circuit, shots):
        self.ran["same"] = circuit.n_qubits
        return "same"

    async def check_job_status(self, job_id):
        return "completed"

    async def get_job_result(self, job_id):
        n = self.ran[job_id]
        return ExecutionResult({"0" * n: 1}, {"0" * n: 1.0}, n, {})


@pytest.mark.parametrize("batches, status", [
    ([[1, 6]], "failed"),
    ([[1], [6]], "submitted"),
], ids=["within a batch", "while the first job is held"])
def test_a_job_id_handed_out_twice_is_refused(batches, status):
    device = OneIdForAll()
    grouper = JobGrouper(device, polling_interval=FAST)
    *earlier, last = batches
    for sizes in earlier:
        run(grouper.execute_batch([CircuitBuilder(n).build() for n in sizes], 5, wait_for_results=False))
    with pytest.raises(RuntimeError, match="^Device returned job id 'same' twice"):
        run(grouper.execute_batch([CircuitBuilder(n).build() for n in last], 5))
    # The first circuit keeps its record; within a batch the failed batch gives its job up.
    (record,) = [job for job in [*grouper._active_jobs.values(), *grouper._completed_jobs] if job.job_id == "same"]
    assert record.circuit.n_qubits == 1 and record.status == status


class NumberedJobs:
    def __init__(self, status):
        self.status, self.next = status, 0

    async def submit_job_async(self, circuit, shots):
        self.next += 1
        return f"j{self.next}"

    async def check_job_status(self, job_id):
        if isinstance(self.status, Exception):
            raise self.status
        return self.status

    async def get_job_result(self, job_id):
        return None


@pytest.mark.parametrize("status, error", [
    ("failed", RuntimeError),
    (ConnectionError("status lost"), RuntimeError),
    ("completed", RuntimeError),  # the result is None
    ("running", TimeoutError),
], ids=["device reports failed", "probe raises", "no result", "time limit"])
def test_failed_and_timed_out_jobs_leave_the_active_jobs(status, error):
    grouper = JobGrouper(NumberedJobs(status), polling_interval=FAST)
    circuit = CircuitBuilder(1).build()
    for _ in range(50):
        with pytest.raises(error):
            run(grouper.execute_batch([circuit, circuit], 5, timeout=0.02))
    assert grouper._active_jobs == {} and grouper.get_stats()["active_jobs"] == 0
    assert [job.status for job in grouper._completed_jobs] == ["failed"] * 100
    assert grouper.get_job_status("j100") == "failed"


class AnswersWith:
    """A device whose every answer, on either path, is `answer` instead of a result."""

    def __init__(self, answer, jobs=False):
        self.answer = answer
        if jobs:
            self.submit_job_async = self._submit

    async def execute_circuit(self, circuit, shots):
        return self.answer

    async def _submit(self, circuit, shots):
        return f"job-{id(circuit)}"

    async def check_job_status(self, job_id):
        return "completed"

    async def get_job_result(self, job_id):
        return self.answer


@pytest.mark.asyncio
@pytest.mark.parametrize("jobs", [False, True], ids=["concurrent path", "job path"])
@pytest.mark.parametrize("answer", [None, RuntimeError("bad"), "text", {"0": 10}], ids=repr)
async def test_a_device_answer_that_is_no_result_is_a_failure(jobs, answer):
    grouper = JobGrouper(AnswersWith(answer, jobs=jobs), polling_interval=0.001)
    with pytest.raises((TypeError, RuntimeError)):
        await grouper.execute_batch([CircuitBuilder(1).build(), CircuitBuilder(1).build()], 10)
    assert grouper.total_circuits_completed == 0 and not grouper._active_jobs


# Jobs given up at the time limit -------------------------------------------------------------------


class Running:
    """A device whose jobs never finish; `cancel` is how its `cancel_job` answers (absent when None)."""

    def __init__(self, cancel=None, ids=("j0", "j1")):
        self.ids, self.submitted, self.cancelled = list(ids), 0, []
        if cancel is not None:
            async def cancel_job(job_id):
                await cancel(job_id)
                self.cancelled.append(job_id)
            self.cancel_job = cancel_job

    async def submit_job_async(self, circuit, shots):
        job_id = self.ids[self.submitted]
        self.submitted += 1
        if isinstance(job_id, float):  # a submission that hangs for that long
            await asyncio.sleep(job_id)
        if isinstance(job_id, Exception):
            raise job_id
        return job_id

    async def check_job_status(self, job_id):
        return "running"

    async def get_job_result(self, job_id):
        return None


async def _cancels(job_id):
    pass


async def _refuses(job_id):
    raise ConnectionError("cancel lost")


async def _hangs(job_id):
    await asyncio.sleep(3600)


async def _first_hangs(job_id):
    if job_id == "j0":
        await asyncio.sleep(3600)


async def _cancels_slowly(job_id):
    await asyncio.sleep(0.05)


MAY_RUN = "given up at the time limit, they may still run"
LOST, SILENT = "ConnectionError: cancel lost", "no answer within 0.2s"


@pytest.mark.parametrize("cancel, statuses, cancelled, active, warned", [
    (_cancels, ["cancelled"] * 2, ["j0", "j1"], [], None),
    (None, ["failed"] * 2, [], [], f"Device cannot cancel jobs; {MAY_RUN}: j0, j1"),
    # A cancellation that fails or outlasts its bound leaves the job where cancel_all reaches it.
    (_refuses, ["submitted"] * 2, [], ["j0", "j1"], f"Cancelling failed; {MAY_RUN}: j0 ({LOST}), j1 ({LOST})"),
    (_hangs, ["submitted"] * 2, [], ["j0", "j1"], f"Cancelling failed; {MAY_RUN}: j0 ({SILENT}), j1 ({SILENT})"),
    # All are asked at once: one that hangs does not keep the next from being asked.
    (_first_hangs, ["submitted", "cancelled"], ["j1"], ["j0"], f"Cancelling failed; {MAY_RUN}: j0 ({SILENT})"),
], ids=["device cancels", "device cannot cancel", "cancel raises", "cancel hangs", "first cancel hangs"])
def test_jobs_pending_at_the_time_limit_are_cancelled_on_the_device(logs, monkeypatch, cancel, statuses, cancelled,
                                                                   active, warned):
    monkeypatch.setattr("tarnvale.ml.job_grouper._CANCEL_TIME_LIMIT", 0.2)
    device = Running(cancel)
    grouper = JobGrouper(device, polling_interval=0.02)
    started = time.monotonic()
    with pytest.raises(TimeoutError, match="^Batch execution timeout: 2 jobs incomplete$"):
        run(grouper.execute_batch([bell(), bell()], 5, timeout=0.15))
    assert time.monotonic() - started < 0.15 + 0.2 + 1  # the cancellations keep to their own bound
    assert device.cancelled == cancelled
    assert [grouper.get_job_status(j) for j in ("j0", "j1")] == statuses
    assert list(grouper._active_jobs) == active
    assert logs(logging.WARNING) == ([warned] if warned else [])


QUOTA = RuntimeError("quota exceeded")


async def _submission_fails(grouper):
    with pytest.raises(RuntimeError) as raised:
        await grouper.execute_batch([bell()] * 3, 5)
    assert raised.value is QUOTA
    assert (grouper.total_circuits_submitted, grouper.total_submission_time_ms) == (0, 0.0)


async def _callers_wait_for_expires(grouper):
    with pytest.raises(TimeoutError):
        await asyncio.wait_for(grouper.execute_batch([bell()] * 2, 5), 0.1)


async def _caller_cancels_twice(grouper):
    batch = asyncio.create_task(grouper.execute_batch([bell()] * 2, 5))
    await asyncio.sleep(0.1)
    batch.cancel()
    await asyncio.sleep(0.01)
    # Again while the device is asked to cancel the jobs: that goes on regardless.
    batch.cancel()
    with pytest.raises(asyncio.CancelledError):
        await batch
    await asyncio.sleep(0.1)


async def _limit_is_reached(grouper):
    with pytest.raises(TimeoutError, match="^Batch execution timeout: 2 jobs incomplete$"):
        await grouper.execute_batch([bell()] * 2, 5, timeout=0.1)


@pytest.mark.parametrize("cancel", [_cancels_slowly, None], ids=["device cancels", "device cannot cancel"])
@pytest.mark.parametrize("ids, caller, reason", [
    (["j0", "j1", QUOTA], _submission_fails, "as the batch raised RuntimeError"),
    (["j0", "j1"], _callers_wait_for_expires, "as the batch was cancelled"),
    (["j0", "j1"], _caller_cancels_twice, "as the batch was cancelled"),
    (["j0", "j1"], _limit_is_reached, "at the time limit"),
], ids=["a later submission fails", "the caller's wait_for expires", "the caller cancels twice",
        "the limit is reached"])
def test_jobs_of_a_batch_that_gives_the_caller_no_result_are_cancelled(logs, ids, caller, reason, cancel):
    # The caller has no job ids, so nothing else could cancel these jobs.
    device = Running(cancel, ids=ids)
    grouper = JobGrouper(device, polling_interval=0.02)

    async def go():
        await caller(grouper)
        # Settled before the caller's own await ended.
        return [grouper.get_job_status(j) for j in ("j0", "j1")], list(grouper._active_jobs)

    statuses, active = run(go())
    assert active == []
    if cancel is None:
        assert statuses == ["failed"] * 2
        assert logs(logging.WARNING) == [f"Device cannot cancel jobs; given up {reason}, they may still run: j0, j1"]
    else:
        assert statuses == ["cancelled"] * 2 and device.cancelled == ["j0", "j1"]
        assert logs(logging.WARNING) == []


def test_a_job_whose_cancellation_failed_at_the_limit_is_cancelled_by_cancel_all():
    attempts = []

    async def fails_once(job_id):
        attempts.append(job_id)
        if len(attempts) == 1:
            raise ConnectionError("cancel lost")

    device = Running(fails_once, ids=["j0"])
    grouper = JobGrouper(device, polling_interval=0.02)
    with pytest.raises(TimeoutError):
        run(grouper.execute_batch([bell()], 5, timeout=0.05))
    run(grouper.cancel_all())
    assert attempts == ["j0", "j0"] and device.cancelled == ["j0"] and grouper._active_jobs == {}


def test_jobs_submitted_before_the_limit_ends_the_submissions_are_cancelled(logs):
    device = Running(_cancels, ids=["j0", "j1", 3600.0])
    grouper = JobGrouper(device, polling_interval=0.02)
    with pytest.raises(TimeoutError, match="^Batch execution timeout after 0.1s for 3 circuits$"):
        run(grouper.execute_batch([bell()] * 3, 5, timeout=0.1))
    assert device.cancelled == ["j0", "j1"] and grouper._active_jobs == {}
    assert grouper.get_job_status("j1") == "cancelled"


def test_waiting_for_one_job_past_its_limit_leaves_it_to_the_caller():
    # The caller holds the id and may wait again or cancel it: nothing is cancelled for it.
    device = Running(_cancels, ids=["j0"])
    grouper = JobGrouper(device, polling_interval=0.02)
    run(grouper.execute_batch([bell()], 5, wait_for_results=False))
    with pytest.raises(TimeoutError):
        run(grouper.wait_for_job("j0", timeout=0.05))
    assert device.cancelled == [] and grouper.get_job_status("j0") == "submitted"
    run(grouper.cancel_all())
    assert device.cancelled == ["j0"]
