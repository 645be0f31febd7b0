"""The IonQ REST job client against the local IonQ service."""

import asyncio
import functools
import json
import logging
import socket
import time
import traceback
from types import SimpleNamespace

import aiohttp
import cirq
import numpy as np
import pytest

import log_capture
from fakes.ionq_server import TEST_API_KEY, ionq_server  # noqa: F401  (fixture)
from tarnvale.ml import vendor_job_pool
from tarnvale.ml.vendor_job_pool import BatchJobResult, JobStatus, VendorJobPool

pytestmark = pytest.mark.timeout(60)

LOGGER = "tarnvale.ml.vendor_job_pool"
FAST = 0.01

BELL = {"qubits": 2, "circuit": [{"gate": "h", "target": 0}, {"gate": "cnot", "control": 0, "target": 1}]}
GHZ3 = {"qubits": 3, "circuit": [{"gate": "h", "target": 0}, {"gate": "cnot", "control": 0, "target": 1},
                                 {"gate": "cnot", "control": 1, "target": 2}]}
BAD = {"qubits": 1, "circuit": [{"gate": "warp", "target": 0}]}  # the service answers 400


def run(coro):
    return asyncio.run(coro)


logs = log_capture.messages_fixture(LOGGER)


def pool_for(server, **kwargs):
    return VendorJobPool(kwargs.pop("api_key", TEST_API_KEY), base_url=server.api_url(), **kwargs)


def submit_and_collect(pool, circuits, **kwargs):
    async def go():
        async with pool:
            ids = await pool.submit_batch(circuits, **kwargs)
            return ids, await pool.get_results_parallel(ids, polling_interval=FAST)

    return run(go())


def posts(server):
    return server.requests_to("POST", "/jobs")


# Records ---------------------------------------------------------------------------------------------


def test_records():
    assert [(m.name, m.value) for m in JobStatus] == [
        ("READY", "ready"), ("SUBMITTED", "submitted"), ("RUNNING", "running"), ("COMPLETED", "completed"),
        ("CANCELED", "canceled"), ("FAILED", "failed")]
    assert JobStatus("canceled") is JobStatus.CANCELED and JobStatus.COMPLETED != "completed"
    with pytest.raises(ValueError):
        JobStatus("cancelled")
    record = BatchJobResult("j", JobStatus.FAILED)
    assert (record.measurements, record.error, record.execution_time_ms) == (None, None, None)
    assert repr(record) == ("BatchJobResult(job_id='j', status=<JobStatus.FAILED: 'failed'>, measurements=None, "
                            "error=None, execution_time_ms=None)")


def test_construction_and_settings():
    pool = VendorJobPool("secret-key", max_connections=7.9, timeout=3, retry_attempts=2.5)
    assert (pool.max_connections, pool.retry_attempts, pool.timeout.total) == (7, 2, 3.0)
    assert pool.base_url.startswith("https://") and pool.base_url.endswith("/v0.4")
    assert pool.session is None
    assert "secret-key" not in repr(pool)


@pytest.mark.parametrize("base_url, shown", [
    ("https://svc:pw-SECRET@127.0.0.1:8/v0.4", "https://svc:***@127.0.0.1:8/v0.4"),
    ("https://127.0.0.1:8/v0.4?token=tok-SECRET", "https://127.0.0.1:8/v0.4?token=***"),
])
def test_the_text_form_masks_secrets_in_the_base_url(base_url, shown):
    pool = VendorJobPool("k", base_url=base_url)
    assert "SECRET" not in repr(pool) and f"base_url='{shown}'" in repr(pool)
    assert pool.base_url == base_url


@pytest.mark.parametrize("kwargs, name", [
    ({"api_key": b"k"}, "api_key"), ({"max_connections": "5"}, "max_connections"),
    ({"timeout": "1"}, "timeout"), ({"retry_attempts": None}, "retry_attempts"), ({"base_url": 1}, "base_url"),
])
def test_constructor_argument_types(kwargs, name):
    with pytest.raises(TypeError, match=f"^Argument '{name}' has incorrect type"):
        VendorJobPool(**{"api_key": "k", **kwargs})


@pytest.mark.parametrize("call, name", [
    (lambda p: p.submit_batch((BELL,)), "circuits"),
    (lambda p: p.submit_batch([BELL], target=None), "target"),
    (lambda p: p.submit_batch([BELL], shots="10"), "shots"),
    (lambda p: p.submit_batch([BELL], name_prefix=3), "name_prefix"),
    (lambda p: p.get_results_parallel({"a"}), "job_ids"),
    (lambda p: p.get_results_parallel(["a"], polling_interval="1"), "polling_interval"),
    (lambda p: p.get_results_parallel(["a"], timeout=None), "timeout"),
    (lambda p: p.cancel_jobs("abc"), "job_ids"),
])
def test_argument_checks_run_before_any_request(ionq_server, call, name):
    pool = pool_for(ionq_server)

    async def go():
        try:
            await call(pool)
        finally:
            await pool.close()

    with pytest.raises(TypeError, match=f"^Argument '{name}' has incorrect type"):
        run(go())
    assert ionq_server.requests == []


@pytest.mark.parametrize("kwargs, name", [
    ({"polling_interval": float("inf")}, "polling_interval"),
    ({"polling_interval": -float("inf")}, "polling_interval"),
    ({"polling_interval": float("nan")}, "polling_interval"),
    ({"timeout": float("nan")}, "timeout"),
])
def test_waits_that_would_never_end_are_refused_before_any_request(ionq_server, kwargs, name):
    pool = pool_for(ionq_server)

    async def go():
        try:
            # The guard only turns a hang into a failure; the refusal comes at once.
            await asyncio.wait_for(pool.get_results_parallel(["a"], **{"timeout": 1.0, **kwargs}), 5)
        finally:
            await pool.close()

    with pytest.raises(ValueError, match=f"^Argument '{name}' must be"):
        run(go())
    assert ionq_server.requests == []


def test_an_infinite_limit_waits_for_the_job(ionq_server):
    ionq_server.script(["running", "running", "completed"])
    [job_id] = submit(ionq_server, BELL)
    [result] = collect(ionq_server, [job_id], timeout=float("inf"))
    assert result.status == JobStatus.COMPLETED


def test_a_pool_used_from_a_second_event_loop_opens_its_session_there(ionq_server):
    pool = pool_for(ionq_server)
    ids = run(pool.submit_batch([BELL]))
    first = pool.session
    [result] = run(pool.get_results_parallel(ids, polling_interval=0.05, timeout=2.0))
    assert (result.status, result.error) == (JobStatus.COMPLETED, None)
    assert result.measurements == ionq_server.job(ids[0]).histograms[0]
    assert len(ionq_server.requests_to("GET", f"/jobs/{ids[0]}")) == 2
    # The first loop's session is closed on the way, the second one by the caller.
    assert first.closed and pool.session is not first
    run(pool.close())
    assert pool.session.closed


def test_a_circuit_that_is_not_a_dict_fails_the_batch_before_any_request(ionq_server, logs):
    pool = pool_for(ionq_server)

    async def go():
        async with pool:
            await pool.submit_batch([BELL, [BELL]])

    with pytest.raises(TypeError, match="^Argument 'circuit' has incorrect type"):
        run(go())
    assert ionq_server.requests == []
    assert logs(logging.INFO) == ["Submitting batch of 2 circuits to simulator (shots=1000)"]
    assert pool.get_stats()["total_api_calls"] == 0


# Submission and results on the wire ----------------------------------------------------------------


def test_bell_and_ghz_histograms_come_back_as_the_service_sent_them(ionq_server, logs):
    ids, results = submit_and_collect(pool_for(ionq_server), [BELL, GHZ3, BELL], shots=100)
    assert [r.job_id for r in results] == ids
    assert [r.status for r in results] == [JobStatus.COMPLETED] * 3
    # Exactly what the service sent: its probabilities, keyed the IonQ way.
    assert [r.measurements for r in results] == [ionq_server.job(i).histograms[0] for i in ids]
    assert [r.measurements for r in results] == [pytest.approx(h) for h in (
        {"0": 0.5, "3": 0.5}, {"0": 0.5, "7": 0.5}, {"0": 0.5, "3": 0.5})]
    assert [r.execution_time_ms for r in results] == [ionq_server.job(i).execution_ms for i in ids]
    assert all(r.error is None for r in results)
    info = logs(logging.INFO)
    assert info[0] == "Submitting batch of 3 circuits to simulator (shots=100)"
    assert info[1].startswith("Batch submission complete: 3 circuits, ") and info[1].endswith("ms per circuit")
    assert info[2] == "Polling for 3 job results..."
    assert info[3].startswith("Polling complete: 3/3 successful, ") and info[3].endswith("ms total")


def test_a_rotation_histogram_equals_cirq_keyed_the_ionq_way(ionq_server):
    theta = 0.7318
    circuit = {"qubits": 2, "circuit": [{"gate": "ry", "target": 0, "rotation": theta},
                                        {"gate": "cnot", "control": 0, "target": 1}]}
    _, [result] = submit_and_collect(pool_for(ionq_server), [circuit])
    q = cirq.LineQubit.range(2)
    state = cirq.final_state_vector(cirq.Circuit(cirq.ry(theta)(q[0]), cirq.CNOT(q[0], q[1])), qubit_order=q,
                                   dtype=np.complex128)
    probabilities = np.abs(state) ** 2
    # cirq's index has qubit 0 most significant; IonQ's decimal key has it least significant.
    expected = {str(((i >> 1) & 1) | ((i & 1) << 1)): p for i, p in enumerate(probabilities) if p > 1e-12}
    assert result.measurements.keys() == expected.keys()
    for key, p in expected.items():
        assert result.measurements[key] == pytest.approx(p, abs=1e-12)


def test_twenty_circuits_over_five_connections(ionq_server):
    ionq_server.latency = 0.02
    pool = pool_for(ionq_server, max_connections=5)

    async def go():
        async with pool:
            return await pool.submit_batch([BELL] * 20, target="qpu.aria-1", shots=50)

    ids = run(go())
    assert 1 < ionq_server.max_in_flight <= 5
    names = {ionq_server.job(i).body["name"]: i for i in ids}
    assert [names[f"batch_{k}"] for k in range(20)] == ids
    request = posts(ionq_server)[0]
    assert request.headers["Authorization"] == f"Bearer {TEST_API_KEY}"
    assert request.headers["Content-Type"].startswith("application/json")
    assert list(request.body) == ["target", "shots", "name", "input"]
    assert request.body["input"] == BELL and request.body["target"] == "qpu.aria-1"
    assert pool.get_stats() == {"total_api_calls": 20, "total_circuits_submitted": 20, "api_calls_saved": 0,
                                "avg_circuits_per_call": 1.0}


def test_names_restart_in_every_batch_and_the_pool_reopens_after_close(ionq_server):
    pool = pool_for(ionq_server)

    async def go():
        await pool.close()  # no session yet: nothing happens
        first = await pool.submit_batch([BELL, BELL, BELL], name_prefix="run")
        session = pool.session
        await pool.close()
        await pool.close()
        assert session.closed
        second = await pool.submit_batch([BELL])
        assert pool.session is not session and not pool.session.closed
        await pool.close()
        return first, second

    first, second = run(go())
    assert [ionq_server.job(i).body["name"] for i in first + second] == ["run_0", "run_1", "run_2", "batch_0"]


def test_leaving_the_context_after_an_error_closes_the_session(ionq_server):
    pool = pool_for(ionq_server)

    async def go():
        async with pool as entered:
            assert entered is pool and not pool.session.closed
            raise KeyError("body")

    with pytest.raises(KeyError, match="body"):
        run(go())
    assert pool.session.closed


def test_an_empty_batch_sends_nothing(ionq_server, logs):
    pool = pool_for(ionq_server)
    assert run(pool.submit_batch([])) == []
    assert ionq_server.requests == [] and logs(logging.INFO) == [] and pool.get_stats()["total_api_calls"] == 0


# Retries and submission failures -----------------------------------------------------------------------


def test_a_failed_request_is_retried_after_a_second(ionq_server, logs):
    ionq_server.fail("POST", "/jobs", status=503, times=1)
    pool = pool_for(ionq_server)

    async def go():
        async with pool:
            return await pool.submit_batch([BELL, GHZ3])

    started = time.monotonic()
    ids = run(go())
    assert time.monotonic() - started >= 1.0
    assert len(ids) == 2 and len(posts(ionq_server)) == 3
    [warning] = logs(logging.WARNING)
    assert warning.startswith("Submission failed (attempt 1), retrying in 1s: 503")
    assert pool.get_stats()["total_api_calls"] == 2 and logs(logging.ERROR) == []


@pytest.mark.parametrize("injection, error_type, text", [
    ({"status": 401}, aiohttp.ClientResponseError, "401"),
    ({"status": 500}, aiohttp.ClientResponseError, "500"),
    ({"status": 200, "text": "{oops"}, json.JSONDecodeError, "Expecting property name"),
    ({"status": 200, "json": {"status": "submitted"}}, KeyError, "'id'"),
], ids=["401", "500", "bad JSON", "no id"])
def test_a_request_that_fails_for_good(ionq_server, logs, injection, error_type, text):
    ionq_server.fail("POST", "/jobs", times=2, **injection)
    pool = pool_for(ionq_server, retry_attempts=2)

    async def go():
        async with pool:
            await pool.submit_batch([BELL])

    with pytest.raises(error_type) as raised:
        run(go())
    assert text in str(raised.value)
    assert len(posts(ionq_server)) == 2
    assert logs(logging.WARNING) == [f"Submission failed (attempt 1), retrying in 1s: {raised.value}"]
    assert logs(logging.ERROR) == ["Submission failed after 2 attempts", f"Circuit 0 submission failed: {raised.value}"]
    assert pool.get_stats()["total_circuits_submitted"] == 0
    assert not [m for m in logs(logging.INFO) if m.startswith("Batch submission complete")]


def test_one_attempt_means_no_warning_and_no_sleep(ionq_server, logs):
    pool = pool_for(ionq_server, api_key="wrong", retry_attempts=1)
    started = time.monotonic()
    with pytest.raises(aiohttp.ClientResponseError, match="401"):
        run(pool.submit_batch([BELL]))
    run(pool.close())
    assert time.monotonic() - started < 1.0
    assert logs(logging.WARNING) == [] and logs(logging.ERROR)[0] == "Submission failed after 1 attempts"


def test_a_failed_batch_withdraws_the_jobs_it_created(ionq_server, logs):
    pool = pool_for(ionq_server, retry_attempts=1)

    async def go():
        async with pool:
            await pool.submit_batch([BELL, BAD, BELL, BAD])

    with pytest.raises(aiohttp.ClientResponseError, match="400"):
        run(go())
    created = list(ionq_server.jobs)
    assert len(created) == 2
    assert sorted(r.subpath for r in ionq_server.requests_to("DELETE", "/jobs/.*")) == sorted(
        f"/jobs/{job_id}" for job_id in created)
    assert [ionq_server.job(i).status for i in created] == ["deleted", "deleted"]
    assert logs(logging.WARNING) == ["Cancelling 2 jobs created by the failed batch"]
    # Only the first failing circuit is reported, after the withdrawal.
    reported = [m for m in logs(logging.ERROR) if m.startswith("Circuit")]
    assert len(reported) == 1 and reported[0].startswith("Circuit 1 submission failed: 400")
    assert logs(logging.ERROR)[-1] == reported[0]
    assert "Canceled 2 jobs" in logs(logging.INFO)
    assert pool.get_stats()["total_api_calls"] == 0


def test_the_key_is_in_no_log_line(ionq_server, caplog):
    caplog.set_level(logging.DEBUG)
    pool = pool_for(ionq_server, api_key="top-secret-key", retry_attempts=1)
    with pytest.raises(aiohttp.ClientResponseError):
        run(pool.submit_batch([BELL]))
    run(pool.close())
    assert caplog.records and not [r for r in caplog.records if "top-secret-key" in r.getMessage()]


WRONG_KEY = "sk-wrong-4c1d"  # the service knows only TEST_API_KEY and answers 401
URL_SECRET = "url-tok-77e2"


@pytest.fixture
def refused_url():
    """A base URL whose port is bound but never listens: every connection is refused."""
    with socket.socket() as sock:
        sock.bind(("127.0.0.1", 0))
        yield f"http://127.0.0.1:{sock.getsockname()[1]}/v0.4"


def error_chain(error):
    links = []
    while error is not None and error not in links:
        links.append(error)
        error = error.__cause__ or error.__context__
    return links


def inject(status=500, hang=False, redirect=False):
    # Fails every request the call under test makes, retries included; a redirect points back at itself.
    return lambda server, method, path: server.fail(
        method, path, status=status, hang=hang, times=1000, headers={"Location": f"/v0.4{path}"} if redirect else None)


async def poll_then_read(pool):
    # Polling logs each failed read and carries on; the single read raises.
    await pool.get_results_parallel(["job-1"], polling_interval=FAST, timeout=0.05)
    await pool._get_job_status("job-1")


async def cancel_all_then_one(pool):
    # Cancelling a batch logs the failure; a single cancellation raises.
    await pool.cancel_jobs(["job-1"])
    await pool._cancel_single_job("job-1")


@pytest.mark.parametrize("call, method, path", [
    (lambda pool: pool.submit_batch([BELL]), "POST", "/jobs"),
    (poll_then_read, "GET", "/jobs/job-1"),
    (cancel_all_then_one, "DELETE", "/jobs/job-1"),
], ids=["submit", "poll", "cancel"])
@pytest.mark.parametrize("failure, expected", [
    ({"api_key": WRONG_KEY}, (aiohttp.ClientResponseError, 401)),
    ({"setup": inject(500)}, (aiohttp.ClientResponseError, 500)),
    ({"refused": True}, (aiohttp.ClientConnectorError, None)),
    ({"setup": inject(hang=True), "timeout": 0.3}, (asyncio.TimeoutError, None)),
    ({"setup": inject(307, redirect=True)}, (aiohttp.TooManyRedirects, 0)),
    ({"url_suffix": f"?token={URL_SECRET}"}, (aiohttp.ClientResponseError, 404)),
], ids=["401", "500", "refused", "time-out", "redirect loop", "404 at a URL with a token"])
def test_no_secret_in_what_a_failed_request_raises_or_logs(ionq_server, refused_url, caplog, monkeypatch,
                                                           call, method, path, failure, expected):
    async def no_sleep(seconds):
        pass

    monkeypatch.setattr(vendor_job_pool, "asyncio", SimpleNamespace(**{**vars(asyncio), "sleep": no_sleep}))
    caplog.set_level(logging.DEBUG)
    key = failure.get("api_key", TEST_API_KEY)
    base_url = refused_url if failure.get("refused") else ionq_server.api_url() + failure.get("url_suffix", "")
    failure.get("setup", lambda *args: None)(ionq_server, method, path)
    pool = VendorJobPool(key, base_url=base_url, retry_attempts=2, timeout=failure.get("timeout", 10.0))

    async def go():
        async with pool:
            await call(pool)

    error_type, status = expected
    with pytest.raises(error_type) as raised:
        run(go())
    error = raised.value
    shown = [text for link in error_chain(error) for text in (str(link), repr(link))]
    shown.append("".join(traceback.format_exception(error)))
    shown += [f"{r.getMessage()} {r.args!r} {r.exc_text} {r.exc_info!r}" for r in caplog.records]
    leaks = [text for text in shown if key in text or URL_SECRET in text]
    assert leaks == []
    assert [r for r in caplog.records if r.name == LOGGER and r.levelno >= logging.WARNING]
    if status is not None:  # callers still catch the client's status error and read its status
        assert (error.status, len(error.request_info.headers), error.history) == (status, 0, ())


ECHO = f"Bearer {TEST_API_KEY}"  # what a proxy that echoes the request's Authorization header sends back


async def submit_one(pool):
    await pool.submit_batch([BELL])


async def poll_one(pool):
    return await pool.get_results_parallel(["job-1"], polling_interval=FAST, timeout=0.1)


async def submit_and_poll(pool):
    return await pool.get_results_parallel(await pool.submit_batch([BELL]), polling_interval=FAST)


@pytest.mark.parametrize("setup, call", [
    (lambda server: server.fail("POST", "/jobs", status=403, reason=f"Forbidden {ECHO}", times=2), submit_one),
    (lambda server: server.fail("POST", "/jobs", status=403, headers={"X-Echo": ECHO}, times=2), submit_one),
    (lambda server: server.fail("GET", "/jobs/job-1", status=200, json={"status": ECHO}, times=1000), poll_one),
    (lambda server: server.script(["failed"], failure={"error": f"refused {ECHO}"}), submit_and_poll),
    (lambda server: server.fail("POST", "/jobs", status=307, headers={"Location": f"ftp://host/{TEST_API_KEY}"},
                                times=2), submit_one),
    # A redirect the client follows: the status error names the URL it ended at.
    (lambda server: server.fail("POST", "/jobs", status=307, headers={"Location": f"/v0.4/echo/{TEST_API_KEY}"},
                                times=2), submit_one),
    (lambda server: server.fail("GET", "/jobs/job-1", status=302, headers={"Location": f"/v0.4/echo/{TEST_API_KEY}"},
                                times=1000), poll_one),
], ids=["reason phrase", "response header", "job status", "failure error", "redirect location",
        "redirect followed", "redirect followed while polling"])
def test_the_key_is_masked_wherever_the_service_echoes_it(ionq_server, caplog, monkeypatch, setup, call):
    async def no_sleep(seconds):
        pass

    monkeypatch.setattr(vendor_job_pool, "asyncio", SimpleNamespace(**{**vars(asyncio), "sleep": no_sleep}))
    caplog.set_level(logging.DEBUG)
    setup(ionq_server)
    pool = pool_for(ionq_server, retry_attempts=2)

    async def go():
        async with pool:
            return await call(pool)

    try:
        returned, error = run(go()), None
    except Exception as raised:
        returned, error = None, raised
    shown = [repr(returned)]
    if error is not None:
        shown += [text for link in error_chain(error) for text in (str(link), repr(link))]
        shown.append("".join(traceback.format_exception(error)))
    shown += [f"{r.getMessage()} {r.args!r} {r.exc_text}" for r in caplog.records]
    assert [text for text in shown if TEST_API_KEY in text] == []
    # What was masked still shows, so the caller learns what went wrong.
    assert any("Bearer ***" in text or "ftp://host/***" in text or "/echo/***" in text for text in shown)


# Polling ------------------------------------------------------------------------------------------------


def collect(server, ids, **kwargs):
    pool = pool_for(server)

    async def go():
        async with pool:
            return await pool.get_results_parallel(ids, **{"polling_interval": FAST, **kwargs})

    return run(go())


def submit(server, *circuits):
    pool = pool_for(server)

    async def go():
        async with pool:
            return await pool.submit_batch(list(circuits), shots=10)

    return run(go())


def test_records_follow_the_input_order_when_later_jobs_finish_first(ionq_server):
    ionq_server.script(["running", "running", "running", "completed"])
    ionq_server.script(["completed"])
    first, second = submit(ionq_server, BELL, GHZ3)
    # Which job took which script depends on arrival; order the ids by reads needed.
    slow = next(i for i in (first, second) if len(ionq_server.job(i).statuses) == 4)
    fast = first if slow == second else second
    results = collect(ionq_server, [slow, fast, slow])
    assert [r.job_id for r in results] == [slow, fast, slow]
    assert all(r.status == JobStatus.COMPLETED for r in results)


def test_an_already_completed_job_costs_two_reads_and_no_sleep(ionq_server):
    [job_id] = submit(ionq_server, BELL)
    before = len(ionq_server.requests)
    started = time.monotonic()
    [result] = collect(ionq_server, [job_id], polling_interval=30)
    assert time.monotonic() - started < 5
    assert [(r.method, r.subpath) for r in ionq_server.requests[before:]] == [("GET", f"/jobs/{job_id}")] * 2
    assert result.status == JobStatus.COMPLETED


@pytest.mark.parametrize("answer, expected", [
    ({"status": "completed"}, BatchJobResult("J", JobStatus.COMPLETED)),
    ({"status": "completed", "data": {}, "execution_time": 12}, BatchJobResult("J", JobStatus.COMPLETED, {}, None, 12)),
    ({"status": "completed", "data": {"histogram": {"1": 0.25, "2": 0.75}}},
     BatchJobResult("J", JobStatus.COMPLETED, {"1": 0.25, "2": 0.75})),
    ({"status": "failed"}, BatchJobResult("J", JobStatus.FAILED)),
    ({"status": "failed", "failure": {"code": "X"}}, BatchJobResult("J", JobStatus.FAILED)),
    ({"status": "failed", "failure": {"error": "ion chain lost"}, "data": {"histogram": {"0": 1}}},
     BatchJobResult("J", JobStatus.FAILED, None, "ion chain lost")),
    ({"status": "canceled", "failure": {"error": "x"}, "data": {"histogram": {"0": 1}}, "execution_time": 3},
     BatchJobResult("J", JobStatus.CANCELED)),
], ids=["no data", "data without histogram", "histogram", "failed without failure", "failure without error",
        "failed with error", "canceled"])
def test_what_a_final_record_reads(ionq_server, answer, expected):
    [job_id] = submit(ionq_server, BELL)
    ionq_server.fail("GET", f"/jobs/{job_id}", status=200, json=answer, times=2)
    [result] = collect(ionq_server, [job_id])
    expected.job_id = job_id
    assert result == expected


def test_a_scripted_failure_and_cancellation_on_the_service(ionq_server):
    ionq_server.script(["running", "failed"], failure={"error": "calibration drift"})
    ionq_server.script(["canceled"])
    ids = submit(ionq_server, BELL, GHZ3)
    results = {r.job_id: r for r in collect(ionq_server, ids)}
    assert sorted((r.status.value, r.error) for r in results.values()) == [
        ("canceled", None), ("failed", "calibration drift")]


@pytest.mark.parametrize("setup, error", [
    (lambda server, job_id: server.fail("GET", f"/jobs/{job_id}", status=200, json={"status": "weird"}, times=1000),
     "'weird' is not a valid JobStatus"),
    (lambda server, job_id: None, "404"),
], ids=["unknown status", "no such job"])
def test_a_job_that_cannot_be_read_times_out(ionq_server, logs, setup, error):
    [job_id] = submit(ionq_server, BELL)
    setup(ionq_server, job_id)
    polled = job_id if "weird" in error else "no-such-job"
    [result] = collect(ionq_server, [polled], polling_interval=0.05, timeout=0.3)
    assert result == BatchJobResult(polled, JobStatus.FAILED, error="Timeout after 0.3s")
    errors = [m for m in logs(logging.ERROR)]
    assert len(errors) >= 2 and all(m.startswith(f"Error polling job {polled}: ") and error in m for m in errors)
    assert logs(logging.INFO)[-1].startswith("Polling complete: 0/1 successful")


def test_a_negative_limit_returns_the_timeout_record_without_a_request(ionq_server):
    results = collect(ionq_server, ["a", "b"], timeout=-30)
    assert results == [BatchJobResult(i, JobStatus.FAILED, error="Timeout after -30.0s") for i in ("a", "b")]
    assert ionq_server.requests == []


def test_two_complete_and_one_times_out(ionq_server, logs):
    ionq_server.script(["running"], match=lambda body: body["input"]["qubits"] == 3)
    ids = submit(ionq_server, BELL, GHZ3, BELL)
    results = collect(ionq_server, ids, timeout=0.2)
    assert [r.status for r in results] == [JobStatus.COMPLETED, JobStatus.FAILED, JobStatus.COMPLETED]
    assert results[1].error == "Timeout after 0.2s"
    assert logs(logging.INFO)[-1].startswith("Polling complete: 2/3 successful, ")


def test_an_empty_poll_and_ids_no_url_can_carry(ionq_server, logs):
    assert collect(ionq_server, []) == []
    assert logs(logging.INFO)[0] == "Polling for 0 job results..."
    assert logs(logging.INFO)[1].startswith("Polling complete: 0/0 successful, ")
    results = collect(ionq_server, ["..", ".", ""])
    assert [r.error for r in results] == ["Invalid job id '..'", "Invalid job id '.'", "Invalid job id ''"]
    assert [r.status for r in results] == [JobStatus.FAILED] * 3
    assert "Job .. polling failed: Invalid job id '..'" in logs(logging.ERROR)
    assert ionq_server.requests == []


def test_the_polling_interval_grows_only_on_the_normal_path(ionq_server, monkeypatch):
    # The module's own view of asyncio records its sleeps; the service's loop is untouched.
    sleeps = []

    async def record(seconds):
        sleeps.append(seconds)

    monkeypatch.setattr(vendor_job_pool, "asyncio", SimpleNamespace(sleep=record, gather=asyncio.gather,
                                                                   get_running_loop=asyncio.get_running_loop))
    ionq_server.script(["running"] * 9 + ["completed"])
    [job_id] = submit(ionq_server, BELL)
    collect(ionq_server, [job_id], polling_interval=0.2)
    assert sleeps == pytest.approx([0.2, 0.3, 0.45, 0.675, 1.0125, 1.51875, 2.278125, 3.4171875, 5.0])

    sleeps.clear()
    ionq_server.fail("GET", "/jobs/.*", status=500, times=3)
    collect(ionq_server, [job_id], polling_interval=0.2)
    assert sleeps == [0.2, 0.2, 0.2]


# Cancellation and statistics ------------------------------------------------------------------------------


def test_cancel_jobs_opens_its_session_and_reports_what_failed(ionq_server, logs):
    ionq_server.script(["running"], hold=True)
    [job_id] = submit(ionq_server, BELL)
    pool = pool_for(ionq_server)  # a new pool: no session yet
    run(pool.cancel_jobs([job_id, "no-such-job", ".."]))
    run(pool.close())
    assert ionq_server.job(job_id).status == "deleted"
    assert [r.subpath for r in ionq_server.requests_to("DELETE", ".*")] in (
        [f"/jobs/{job_id}", "/jobs/no-such-job"], ["/jobs/no-such-job", f"/jobs/{job_id}"])
    warnings = logs(logging.WARNING)
    assert warnings[0].startswith("Failed to cancel job no-such-job: 404")
    assert warnings[1] == "Failed to cancel job ..: Invalid job id '..'"
    assert logs(logging.INFO)[-1] == "Canceled 1 jobs"


def test_cancelling_only_failures_raises_nothing(ionq_server, logs):
    pool = pool_for(ionq_server)
    run(pool.cancel_jobs(["x", "y", "z"]))
    run(pool.close())
    assert len(logs(logging.WARNING)) == 3 and logs(logging.INFO) == ["Canceled 0 jobs"]


def test_stats():
    pool = VendorJobPool("k")
    assert pool.get_stats() == {"total_api_calls": 0, "total_circuits_submitted": 0, "api_calls_saved": 0,
                                "avg_circuits_per_call": 0}
    assert type(pool.get_stats()["avg_circuits_per_call"]) is int
    pool.total_circuits_submitted, pool.total_api_calls = 10, 4
    assert pool.get_stats()["avg_circuits_per_call"] == 2.5


# The demonstration ------------------------------------------------------------------------------------------


@pytest.mark.parametrize("key", [TEST_API_KEY, None], ids=["from IONQ_API_KEY", "placeholder"])
def test_the_demo_against_the_local_service(ionq_server, logs, monkeypatch, key):
    monkeypatch.setattr(vendor_job_pool, "VendorJobPool",
                        functools.partial(VendorJobPool, base_url=ionq_server.api_url()))
    if key is None:
        monkeypatch.delenv("IONQ_API_KEY", raising=False)
        ionq_server.api_key = "your-ionq-api-key"
    else:
        monkeypatch.setenv("IONQ_API_KEY", key)
    run(vendor_job_pool.example_batch_submission())
    assert logs(logging.INFO)[-1] == "Completed 20 circuits"
    assert {r.headers["Authorization"] for r in posts(ionq_server)} == {f"Bearer {ionq_server.api_key}"}
    assert [len(r.body["input"]["circuit"]) for r in posts(ionq_server)] == [2] * 20


def test_the_package_index_offers_the_names():
    import tarnvale.ml as ml

    assert (ml.VendorJobPool, ml.JobStatus, ml.BatchJobResult, ml.example_batch_submission) == (
        VendorJobPool, JobStatus, BatchJobResult, vendor_job_pool.example_batch_submission)
