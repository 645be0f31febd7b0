"""The two job clients: engine-simulated results and the job protocol around them."""

import asyncio
import re

import numpy as np
import pytest

from runtime.layer_circuits import LayerRecord, assert_within_5_sigma, cirq_expectations, random_layer_circuit
from runtime.polling import wait_done
from tarnvale.runtime.device_link import DeviceLink, IonQClient, QuantumJob, SimulatorClient

pytestmark = pytest.mark.timeout(60)


@pytest.fixture
def ionq_key(monkeypatch):
    monkeypatch.setenv("IONQ_API_KEY", "env-key-123")
    return "env-key-123"


def mixed_batch(seed, bases_orders=(("Z", "X", "Y"), ("Y", "Z"), ("X",))):
    rng = np.random.default_rng(seed)
    return [random_layer_circuit(rng, n, depth, bases) for n, depth in ((1, 1), (2, 2), (3, 2))
            for bases in bases_orders]


@pytest.mark.asyncio
async def test_simulator_client_answers_exact_expectations_and_sampled_counts():
    client = SimulatorClient(shots=500)
    circuits = mixed_batch(1)
    job_id = await client.submit_batch(circuits)
    assert await wait_done(client, job_id) == "completed"
    results = await client.get_results(job_id)
    assert results is await client.get_results(job_id)
    for circuit, result in zip(circuits, results):
        assert list(result) == ["expectations", "counts", "metadata"]
        exact = cirq_expectations(circuit)
        assert list(result["expectations"]) == circuit.measurement_bases
        for basis, values in exact.items():
            np.testing.assert_allclose(result["expectations"][basis], values, atol=1e-9)
        assert sum(result["counts"].values()) == 500
        assert all(len(k) == circuit.n_qubits for k in result["counts"])
        assert result["metadata"] == {"backend": "simulator", "shots": 500, "n_qubits": circuit.n_qubits}


@pytest.mark.asyncio
async def test_different_inputs_give_different_features():
    """The data state is prepared: rows that differ give different results on one structure."""
    rng = np.random.default_rng(3)
    template = random_layer_circuit(rng, 2, 1)
    other = LayerRecord(2, template.gates, {**template.parameters, "data": np.array([0.0, 0.0, 0.0, 1.0])},
                        template.measurement_bases)
    zero = LayerRecord(2, template.gates, {**template.parameters, "data": np.zeros(4)}, template.measurement_bases)
    client = SimulatorClient()
    results = client._simulate_batch([template, other, zero])
    assert results[0]["expectations"] != results[1]["expectations"]
    for record, result in zip((template, other, zero), results):
        np.testing.assert_allclose(result["expectations"]["Z"], cirq_expectations(record)["Z"], atol=1e-9)


@pytest.mark.asyncio
async def test_ionq_client_estimates_each_basis_from_its_own_shots(ionq_key):
    client = IonQClient(backend="qpu")
    circuits = mixed_batch(2, bases_orders=(("Z", "X", "Y"), ("Y", "X")))
    np.random.seed(5)
    job_id = await client.submit_batch(circuits)
    assert await wait_done(client, job_id) == "completed"
    results = await client.get_results(job_id)
    for circuit, result in zip(circuits, results):
        assert list(result["expectations"]) == circuit.measurement_bases
        assert_within_5_sigma(result["expectations"], cirq_expectations(circuit), 1024)
        assert sum(result["counts"].values()) == 1024
        assert list(result["metadata"].items()) == [("backend", "ionq_qpu"), ("shots", 1024),
                                                    ("n_qubits", circuit.n_qubits), ("gate_fidelity", 0.99)]
    # Seeds come from numpy's global generator: the same seed, the same samples.
    np.random.seed(5)
    np.random.randint(1000, 9999)  # the job id's draw
    np.random.uniform(0.5, 2.0)  # the queue delay's draw
    assert client._simulate_ionq_batch(circuits) == results
    assert client._active_jobs == 0


@pytest.mark.asyncio
@pytest.mark.parametrize("circuit, n", [({"n_qubits": 2}, 4), (object(), 4), (LayerRecord(3, [], {}, ["Z"]), 3)])
async def test_circuits_without_gates_are_the_empty_circuit(circuit, n):
    result = SimulatorClient(shots=64)._simulate_single_circuit(circuit)
    assert result["expectations"] == {"Z": [1.0] * n}
    assert result["counts"] == {"0" * n: 64}


@pytest.mark.asyncio
@pytest.mark.parametrize("circuit, message", [
    (LayerRecord(2, [], {}, ["Z", "W"]), "Job failed: Unknown measurement basis 'W'"),
    (LayerRecord(-1, [], {}, ["Z"]), "Job failed: n_qubits must not be negative"),
    (LayerRecord(2.5, [], {}, ["Z"]), "Job failed: n_qubits must be a whole number"),
    (LayerRecord(2, [{"type": "CCX", "control": 0, "target": 1}], {}, ["Z"]), "Job failed: Unknown gate type"),
])
async def test_a_circuit_that_cannot_run_fails_the_job(circuit, message):
    client = SimulatorClient()
    job_id = await client.submit_batch([LayerRecord(1, [], {}, ["Z"]), circuit])
    assert await wait_done(client, job_id) == "failed"
    assert client.jobs[job_id].results is None and client.jobs[job_id].completed_at is not None
    with pytest.raises(RuntimeError, match=f"^{re.escape(message)}"):
        await client.get_results(job_id)


@pytest.mark.asyncio
async def test_simulator_statuses_ids_and_messages():
    client = SimulatorClient()
    other = SimulatorClient()
    first = await client.submit_batch([{}, {}, {}])
    assert re.fullmatch(r"sim_1_\d+", first)
    assert (await other.submit_batch([])).split("_")[1] == "1"
    second = await client.submit_batch([])
    assert second.startswith("sim_2_")
    job = client.jobs[first]
    assert isinstance(job, QuantumJob) and job.status == "submitted" and job.submitted_at > 0
    with pytest.raises(RuntimeError, match=r"^Job not completed yet \(status: submitted\)$"):
        await client.get_results(first)
    await asyncio.sleep(0)
    assert await client.get_status(first) == "running"
    with pytest.raises(RuntimeError, match=r"^Job not completed yet \(status: running\)$"):
        await client.get_results(first)
    assert await wait_done(client, first) == "completed"
    assert await wait_done(client, second) == "completed"
    assert await client.get_results(second) == []
    # Unknown ids: not_found, ValueError, a no-op cancel; nothing is recorded.
    assert await client.get_status("nope") == "not_found"
    with pytest.raises(ValueError, match="^Job nope not found$"):
        await client.get_results("nope")
    assert await client.cancel_job("nope") is None
    assert set(client.jobs) == {first, second}


@pytest.fixture(params=["simulator", "ionq"])
def client(request, ionq_key):
    return SimulatorClient() if request.param == "simulator" else IonQClient()


@pytest.mark.asyncio
@pytest.mark.parametrize("when", ["before start", "while running", "after completion"])
async def test_cancelled_is_final(client, when):
    job_id = await client.submit_batch([LayerRecord(1, [{"type": "X", "qubit": 0}], {}, ["Z"])])
    job = client.jobs[job_id]
    if when == "while running":
        await asyncio.sleep(0)
        assert job.status == "running"
    elif when == "after completion":
        await wait_done(client, job_id)
    await client.cancel_job(job_id)
    assert await client.get_status(job_id) == "cancelled"
    # Once the job's run is over (its simulated delay is random), the mark still holds.
    await asyncio.gather(*(asyncio.all_tasks() - {asyncio.current_task()}))
    assert await client.get_status(job_id) == "cancelled"
    with pytest.raises(RuntimeError, match=r"not completed yet \(status: cancelled\)"):
        await client.get_results(job_id)
    if when != "after completion":
        assert job.results is None  # work not started never ran; work under way changed nothing
    if isinstance(client, IonQClient):
        assert client._active_jobs == 0  # the slot was freed exactly once


@pytest.mark.asyncio
@pytest.mark.parametrize("call", [
    lambda c: c.submit_batch((1, 2)),
    lambda c: c.submit_batch(None),
    lambda c: c.submit_batch(type("L", (list,), {})()),
    lambda c: c.get_status(None),
    lambda c: c.get_results(7),
    lambda c: c.cancel_job(type("S", (str,), {})("x")),
])
async def test_bad_arguments_raise_at_the_call(client, call):
    with pytest.raises(TypeError, match="^Argument '(circuits|job_id)' has incorrect type"):
        call(client)  # not awaited: the check runs before a coroutine exists
    assert client.jobs == {}


def test_the_protocol_is_abstract():
    with pytest.raises(TypeError):
        DeviceLink()

    class Partial(DeviceLink):
        async def submit_batch(self, circuits):
            return "x"

    with pytest.raises(TypeError):
        Partial()


@pytest.mark.parametrize("kwargs, attrs", [
    ({"max_qubits": 20.7, "shots": 64.5, "unknown": 1}, {"max_qubits": 20, "shots": 64, "noise_model": None}),
    ({"noise_model": "depolarizing"}, {"shots": 1024, "noise_model": "depolarizing"}),
])
def test_simulator_constructor(kwargs, attrs):
    client = SimulatorClient(**kwargs)
    assert {k: getattr(client, k) for k in attrs} == attrs


@pytest.mark.parametrize("cls, kwargs, name", [
    (SimulatorClient, {"shots": "10"}, "shots"),
    (SimulatorClient, {"noise_model": type("S", (str,), {})("x")}, "noise_model"),
    (IonQClient, {"api_key": 5}, "api_key"),
    (IonQClient, {"backend": None}, "backend"),
    (IonQClient, {"max_concurrent_jobs": "3"}, "max_concurrent_jobs"),
    (IonQClient, {"timeout": "1"}, "timeout"),
])
def test_constructor_types(cls, kwargs, name, ionq_key):
    with pytest.raises(TypeError, match=f"^Argument '{name}'"):
        cls(**kwargs)


def test_ionq_key_rule_and_secrecy(monkeypatch, caplog):
    monkeypatch.delenv("IONQ_API_KEY", raising=False)
    for key in (None, ""):
        with pytest.raises(ValueError, match=r"^IonQ API key required\. Set IONQ_API_KEY environment variable\.$"):
            IonQClient(api_key=key)
    monkeypatch.setenv("IONQ_API_KEY", "from-env")
    assert IonQClient(api_key="").api_key == "from-env"
    client = IonQClient(api_key="sekrit-key", max_concurrent_jobs=3.9, timeout=5)
    assert (client.api_key, client.max_concurrent_jobs, client.timeout) == ("sekrit-key", 3, 5.0)
    assert "sekrit" not in repr(client) and "sekrit" not in caplog.text


@pytest.mark.asyncio
async def test_ionq_rate_limit_cap_and_ids(ionq_key, monkeypatch):
    client = IonQClient(max_concurrent_jobs=2)
    loop = asyncio.get_running_loop()
    start = loop.time()
    a = await client.submit_batch([])
    assert loop.time() - start < 0.09  # the first submission never waits
    b = await client.submit_batch([])
    assert loop.time() - start >= 0.095
    assert re.fullmatch(r"ionq_\d{13}_\d{4}", a) and a != b
    with pytest.raises(RuntimeError, match=r"^Maximum concurrent jobs \(2\) reached$"):
        await client.submit_batch([])
    assert set(client.jobs) == {a, b} and client._active_jobs == 2
    assert await wait_done(client, a) == "completed" and await wait_done(client, b) == "completed"
    assert client._active_jobs == 0 and await client.get_results(a) == []
    # A clash of millisecond and draw is drawn again, not stored over the earlier job.
    draws = iter([4242, 4242, 4243])
    monkeypatch.setattr(np.random, "randint", lambda low, high: next(draws))
    monkeypatch.setattr("time.time", lambda: 1700000000.0)
    ids = [client._new_job_id()]
    client.jobs[ids[0]] = None
    ids.append(client._new_job_id())
    assert ids == ["ionq_1700000000000_4242", "ionq_1700000000000_4243"]


@pytest.mark.asyncio
async def test_ionq_cap_zero_refuses_everything(ionq_key):
    client = IonQClient(max_concurrent_jobs=0)
    with pytest.raises(RuntimeError, match=r"^Maximum concurrent jobs \(0\) reached$"):
        await client.submit_batch([])
    assert client.jobs == {}
