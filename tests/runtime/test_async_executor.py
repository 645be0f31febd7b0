"""The executor: client choice, waiting, time-out, concurrency and fresh event loops."""

import asyncio
import gc
import sys
import weakref

import numpy as np
import pytest

import tarnvale.runtime as runtime
from runtime.layer_circuits import LayerRecord, cirq_expectations, random_layer_circuit
from tarnvale.runtime import AsyncQuantumExecutor, IonQClient, SimulatorClient

pytestmark = pytest.mark.timeout(60)


def test_results_on_successive_fresh_loops_are_exact_and_in_order():
    rng = np.random.default_rng(4)
    circuits = [random_layer_circuit(rng, n, 2, bases) for n, bases in
                ((3, ["Z", "X", "Y"]), (1, ["Y"]), (2, ["X", "Z"]), (3, ["Z", "X", "Y"]), (2, ["Z"]))]
    executor = AsyncQuantumExecutor(backend="simulator", max_concurrent=10)
    assert isinstance(executor.client, SimulatorClient)
    for _ in range(2):
        loop = asyncio.new_event_loop()
        try:
            results = loop.run_until_complete(executor.submit_batch(circuits))
        finally:
            loop.close()
        assert len(results) == len(circuits)
        for circuit, result in zip(circuits, results):
            for basis, values in cirq_expectations(circuit).items():
                np.testing.assert_allclose(result["expectations"][basis], values, atol=1e-9)


def test_backend_choice(monkeypatch):
    monkeypatch.setenv("IONQ_API_KEY", "k")
    assert isinstance(AsyncQuantumExecutor(backend="ionq").client, IonQClient)
    assert AsyncQuantumExecutor(backend="simulator", shots=77).client.shots == 77
    for kwargs in ({"backend": "qpu"}, {"backend": "simulator", "backend_instance": object()}):
        with pytest.raises(ValueError, match="'simulator' or 'ionq'"):
            AsyncQuantumExecutor(**kwargs)
    monkeypatch.delenv("IONQ_API_KEY")
    with pytest.raises(ValueError, match="IonQ API key required"):
        AsyncQuantumExecutor(backend="ionq")
    assert runtime.AsyncQuantumExecutor is AsyncQuantumExecutor


@pytest.mark.asyncio
async def test_failures_propagate_and_bad_arguments_raise_at_the_call():
    executor = AsyncQuantumExecutor()
    with pytest.raises(RuntimeError, match="^Job failed: Unknown measurement basis 'Q'"):
        await executor.submit_batch([LayerRecord(1, [], {}, ["Q"])])
    with pytest.raises(TypeError, match="^Argument 'circuits' has incorrect type"):
        executor.submit_batch(({},))
    assert executor.client.jobs == {}
    assert await executor.submit_batch([]) == []


@pytest.mark.asyncio
async def test_time_out_cancels_the_job(monkeypatch):
    monkeypatch.setenv("IONQ_API_KEY", "k")
    executor = AsyncQuantumExecutor(backend="ionq", timeout=0.05)
    with pytest.raises(TimeoutError, match="did not finish within 0.05 s"):
        await executor.submit_batch([{}])
    assert executor.client.jobs == {} and executor.client._active_jobs == 0


@pytest.mark.asyncio
async def test_max_concurrent_bounds_jobs_in_flight(monkeypatch):
    executor = AsyncQuantumExecutor(max_concurrent=2)
    client = executor.client
    in_flight = []
    submit = client.submit_batch

    def counting_submit(circuits):
        in_flight.append(sum(j.status in ("submitted", "running") for j in client.jobs.values()) + 1)
        return submit(circuits)

    monkeypatch.setattr(client, "submit_batch", counting_submit)
    batches = [[LayerRecord(1, [{"type": "X", "qubit": 0}] * k, {}, ["Z"])] for k in range(6)]
    results = await asyncio.gather(*(executor.submit_batch(b) for b in batches))
    assert max(in_flight) == 2 and len(in_flight) == 6
    assert [r[0]["expectations"]["Z"] for r in results] == [[1.0 - 2.0 * (k % 2)] for k in range(6)]


def single_record():
    return [LayerRecord(1, [{"type": "X", "qubit": 0}], {}, ["Z"])]


@pytest.mark.asyncio
async def test_the_client_keeps_only_the_jobs_in_flight():
    executor = AsyncQuantumExecutor(max_concurrent=10)
    results = await asyncio.gather(*(executor.submit_batch(single_record()) for _ in range(50)))
    assert [r[0]["expectations"]["Z"] for r in results] == [[-1.0]] * 50
    assert executor.client.jobs == {}
    calls = [asyncio.create_task(executor.submit_batch(single_record())) for _ in range(5)]
    while len(executor.client.jobs) < 5:
        await asyncio.sleep(0)
    for call in calls:
        call.cancel()
    outcomes = await asyncio.gather(*calls, return_exceptions=True)
    assert all(isinstance(o, asyncio.CancelledError) for o in outcomes)
    assert executor.client.jobs == {}


def test_finished_loops_are_released_after_contended_runs():
    executor = AsyncQuantumExecutor(max_concurrent=2)
    loops = []

    async def contended():
        loops.append(weakref.ref(asyncio.get_running_loop()))
        # Five calls on a limit of two: three of them wait on the loop's semaphore.
        return await asyncio.gather(*(executor.submit_batch(single_record()) for _ in range(5)))

    for _ in range(60):
        assert [r[0]["expectations"]["Z"] for r in asyncio.run(contended())] == [[-1.0]] * 5
    gc.collect()
    assert sum(loop() is not None for loop in loops) <= 3


@pytest.mark.parametrize("calls", [1, 5])
def test_a_loop_closed_with_calls_still_pending_is_released(monkeypatch, calls):
    # A loop stopped mid-run (an interrupted notebook cell, a gather that raised on a loop run by
    # hand) and closed: its calls never finish, and nothing of the executor may keep it alive.
    unraisable = []
    monkeypatch.setattr(sys, "unraisablehook", unraisable.append)
    executor = AsyncQuantumExecutor(max_concurrent=2)
    loops = []
    for _ in range(3):
        loop = asyncio.new_event_loop()
        loops.append(weakref.ref(loop))
        for _ in range(calls):
            loop.create_task(executor.submit_batch(single_record()))
        loop.run_until_complete(asyncio.sleep(0))  # every call holds a slot or waits for one
        loop.close()
    del loop
    gc.collect()
    assert sum(loop() is not None for loop in loops) == 0
    assert [str(u.exc_value) for u in unraisable] == []

    async def contended():
        return await asyncio.gather(*(executor.submit_batch(single_record()) for _ in range(5)))

    assert [r[0]["expectations"]["Z"] for r in asyncio.run(contended())] == [[-1.0]] * 5


@pytest.mark.asyncio
async def test_cancelled_calls_give_their_slots_back(monkeypatch):
    monkeypatch.setenv("IONQ_API_KEY", "k")
    executor = AsyncQuantumExecutor(backend="ionq", max_concurrent_jobs=3)
    for _ in range(3):
        with pytest.raises(TimeoutError):
            await asyncio.wait_for(executor.submit_batch(single_record()), 0.15)
    assert executor.client._active_jobs == 0 and executor.client.jobs == {}
    [record] = await executor.submit_batch(single_record())
    assert record["expectations"]["Z"] == [-1.0]


@pytest.mark.parametrize("kwargs, name", [
    ({"poll_interval": float("inf")}, "poll_interval"),
    ({"poll_interval": float("nan")}, "poll_interval"),
    ({"timeout": float("nan")}, "timeout"),
])
def test_waits_that_would_never_end_are_refused(kwargs, name):
    with pytest.raises(ValueError, match=f"^Argument '{name}' must be"):
        AsyncQuantumExecutor(**kwargs)


@pytest.mark.asyncio
async def test_an_infinite_time_limit_means_no_limit():
    [record] = await AsyncQuantumExecutor(timeout=float("inf")).submit_batch(single_record())
    assert record["expectations"]["Z"] == [-1.0]
