"""The shim over a real VendorQpuDevice talking to the local IonQ service."""

import asyncio
import logging
import re
import time

import numpy as np
import pytest

from fakes.ionq_server import TEST_API_KEY, ionq_server  # noqa: F401  (fixture)
from runtime.layer_circuits import LayerRecord, assert_within_5_sigma, cirq_expectations, random_layer_circuit
from runtime.polling import wait_done
from tarnvale.backends.vendor_qpu_device import VendorQpuDevice
from tarnvale.core import GateProgram, GateType
from tarnvale.runtime import AdapterJob, AsyncQuantumExecutor, VendorAsyncShim

pytestmark = pytest.mark.timeout(60)

LOGGER = "tarnvale.runtime.vendor_async_shim"


@pytest.fixture
def device(ionq_server):
    return VendorQpuDevice(TEST_API_KEY, target="qpu.aria-1", timeout=30, poll_interval=0.01)


@pytest.fixture
def shim(device):
    return VendorAsyncShim(device, max_workers=4)


def batch(seed):
    rng = np.random.default_rng(seed)
    return [random_layer_circuit(rng, 2, 1, ["Z", "X", "Y"]), random_layer_circuit(rng, 3, 1, ["Y", "Z"]),
            random_layer_circuit(rng, 1, 2, ["X"])]


@pytest.mark.asyncio
async def test_bases_are_measured_on_the_device(shim, ionq_server):
    circuits = batch(7)
    job_id = await shim.submit_batch(circuits)
    assert await wait_done(shim, job_id, timeout=20.0) == "completed"
    results = await shim.get_results(job_id)
    # One unrotated run per circuit, plus one per X or Y basis.
    assert len(ionq_server.requests_to("POST", "/jobs")) == 3 + 2 + 1 + 1
    raw = shim._jobs[job_id].results
    assert len(raw) == 7
    for circuit, result in zip(circuits, results):
        assert list(result["expectations"]) == circuit.measurement_bases
        assert_within_5_sigma(result["expectations"], cirq_expectations(circuit), 1024)
        assert sum(result["counts"].values()) == 1024
        assert result["metadata"]["backend"] == "ionq" and result["metadata"]["shots"] == 1024
    # counts and metadata are the unrotated run's own objects
    assert results[1]["counts"] is raw[3].counts and results[1]["metadata"] is raw[3].metadata


@pytest.mark.asyncio
async def test_the_executor_wraps_a_vendor_device(device):
    executor = AsyncQuantumExecutor(backend="ionq", backend_instance=device, max_workers=3)
    assert isinstance(executor.client, VendorAsyncShim) and executor.client.max_workers == 3
    circuits = batch(8)[:2]
    results = await executor.submit_batch(circuits)
    for circuit, result in zip(circuits, results):
        assert_within_5_sigma(result["expectations"], cirq_expectations(circuit), 1024)
    assert executor.client._jobs == {}  # the executor took the record's results: nothing is kept


@pytest.mark.asyncio
@pytest.mark.parametrize("circuit, error", [
    ({"n_qubits": 2, "gates": []}, "Cannot convert dict to GateProgram. Expected GateProgram or QuantumCircuit "
                                   "with n_qubits and gates attributes."),
    (LayerRecord(0, [], {}, ["Z"]), "Circuit must have at least 1 qubit"),
    (LayerRecord(2, [{"type": "CNOT", "control": 2, "target": 0}], {}, ["Z"]),
     "Qubit indices must be in range [0, 2)"),
    (LayerRecord(2, [{"type": "CSWAP", "qubit": 0}], {}, ["Z"]), "Unknown gate type: 'CSWAP'"),
    (LayerRecord(2, [], {}, ["Z", "V"]), "Unknown measurement basis 'V'"),
    (LayerRecord(2, [{"type": "encoding"}], {"data": [1j, 0, 0, 0]}, ["Z"]), "data must be real"),
])
async def test_conversion_failures_fail_the_job_without_the_device(shim, ionq_server, caplog, circuit, error):
    circuits = [LayerRecord(1, [], {}, ["Z"]), circuit]
    job_id = await shim.submit_batch(circuits)
    job = shim._jobs[job_id]
    assert job.status == "failed" and job.circuits is circuits and job.completed_at >= job.submitted_at
    assert job.error.startswith(f"Circuit conversion failed: {error}")
    with pytest.raises(RuntimeError, match=f"^Job {job_id} failed: {re.escape(job.error)}$"):
        await shim.get_results(job_id)
    await asyncio.sleep(0.05)
    assert not ionq_server.requests_to("POST", "/jobs")
    assert shim.get_stats()["failed_jobs"] == 1


def test_conversion_carries_every_gate_and_logs(shim, caplog):
    caplog.set_level(logging.DEBUG, logger=LOGGER)
    record = LayerRecord(2, [{"type": "encoding"}, {"type": "RY", "qubit": 0, "param": "theta_0"},
                             {"type": "RZ", "qubit": 1, "param": "missing"}, {"type": "CNOT", "control": 0, "target": 1},
                             {"type": "RX", "qubit": 0}, {"type": "CZ", "control": 1, "target": 0}],
                         {"theta_0": 0.5}, ["Y"])
    program = shim._convert_to_gate_program(record)
    assert [(g.gate_type, g.targets, g.parameters) for g in program.gates] == [
        (GateType.RY, [0], {"angle": 0.5}), (GateType.RZ, [1], {"angle": 0.0}), (GateType.CNOT, [0, 1], None),
        (GateType.RX, [0], {"angle": 0.0}), (GateType.CZ, [1, 0], None)]
    assert program.measurement_bases == ["Y"]
    infos = [r.getMessage() for r in caplog.records if r.levelno == logging.INFO]
    assert infos == ["Converting circuit with 2 qubits, 6 gates", "Circuit parameters: ['theta_0']",
                     "Gate types seen: {'encoding': 1, 'RY': 1, 'RZ': 1, 'CNOT': 1, 'RX': 1, 'CZ': 1}",
                     "Converted circuit has 5 gates"]
    given = GateProgram(1).add_gate(GateType.H, 0)
    assert shim._convert_to_gate_program(given) is given


@pytest.mark.asyncio
async def test_cancel_before_start_never_calls_the_device(shim, ionq_server):
    job_id = await shim.submit_batch(batch(1)[:1])
    await shim.cancel_job(job_id)
    await asyncio.sleep(0.2)
    assert await shim.get_status(job_id) == "cancelled"
    assert not ionq_server.requests_to("POST", "/jobs")
    with pytest.raises(RuntimeError, match=rf"^Job {job_id} not completed yet \(status: cancelled\)$"):
        await shim.get_results(job_id)


@pytest.mark.asyncio
async def test_cancel_while_running_keeps_the_mark(shim, ionq_server):
    script = ionq_server.script(["running", "completed"], hold=True)
    job_id = await shim.submit_batch([LayerRecord(1, [{"type": "X", "qubit": 0}], {}, ["Z"])])
    await asyncio.sleep(0.01)
    assert await shim.get_status(job_id) == "running"
    assert shim.get_stats() == {"total_jobs": 1, "active_jobs": 1, "completed_jobs": 0, "failed_jobs": 0,
                                "cancelled_jobs": 0}
    await shim.cancel_job(job_id)
    marked_at = shim._jobs[job_id].completed_at
    script.release()
    await asyncio.sleep(0.5)
    job = shim._jobs[job_id]
    assert (job.status, job.results, job.completed_at) == ("cancelled", None, marked_at)
    await shim.cancel_job(job_id)  # a finished mark is left alone
    assert job.completed_at == marked_at


@pytest.mark.asyncio
async def test_protocol_edges_stats_and_clean_up(shim, ionq_server):
    assert shim.get_stats() == dict.fromkeys(
        ["total_jobs", "active_jobs", "completed_jobs", "failed_jobs", "cancelled_jobs"], 0)
    empty = await shim.submit_batch([])
    assert re.fullmatch(r"ionq_hw_\d{13}_[0-9a-f]{8}", empty)
    with pytest.raises(RuntimeError, match=rf"^Job {empty} not completed yet \(status: submitted\)$"):
        await shim.get_results(empty)
    assert shim.get_stats()["total_jobs"] == 1 and shim.get_stats()["active_jobs"] == 0
    assert await wait_done(shim, empty, timeout=20.0) == "completed"
    assert await shim.get_results(empty) == []
    assert await shim.get_status("nope") == "not_found"
    with pytest.raises(ValueError, match="^Job nope not found$"):
        await shim.get_results("nope")
    assert await shim.cancel_job("nope") is None
    for call in (lambda: shim.submit_batch(({},)), lambda: shim.get_status(None), lambda: shim.cancel_job(3)):
        with pytest.raises(TypeError, match="^Argument"):
            call()
    assert len(shim._jobs) == 1
    # Clean-up removes finished jobs strictly older than the age, never unfinished ones.
    shim._jobs["old"] = AdapterJob(job_id="old", circuits=[], status="failed", completed_at=time.time() - 100)
    shim._jobs["busy"] = AdapterJob(job_id="busy", circuits=[], status="running", completed_at=1.0)
    shim.cleanup_old_jobs(50.9)
    assert set(shim._jobs) == {empty, "busy"}
    shim.cleanup_old_jobs(0)
    assert set(shim._jobs) == {"busy"}


@pytest.mark.asyncio
async def test_device_errors_fail_the_job(shim, ionq_server, caplog):
    ionq_server.script(["failed"], failure={"code": "SimError", "error": "boom"})
    job_id = await shim.submit_batch([LayerRecord(1, [], {}, ["Z"])])
    assert await wait_done(shim, job_id, timeout=20.0) == "failed"
    with pytest.raises(RuntimeError, match=rf"^Job {job_id} failed: "):
        await shim.get_results(job_id)


def test_constructor(device, caplog):
    caplog.set_level(logging.INFO, logger=LOGGER)
    shim = VendorAsyncShim(device, max_workers=2.7, shots=True)
    assert (shim.max_workers, shim.shots) == (2, 1)
    assert caplog.records[-1].getMessage() == "VendorAsyncShim initialized (target=qpu.aria-1, max_workers=2, shots=1)"
    with pytest.raises(TypeError, match="^Argument 'max_workers'"):
        VendorAsyncShim(device, max_workers=None)
    with pytest.raises(AttributeError):
        VendorAsyncShim(object())


def test_extracting_expectations_reads_z_of_the_given_counts(shim):
    extract = shim._extract_expectations
    assert extract({"00": 500, "01": 300, "11": 200}, 1000, ["Z"]) == {"Z": [0.6, 0.0]}
    assert extract({}, 1000, ["Z", "X"]) == {"Z": [], "X": []}
    assert extract({"0": 100}, 1000, ["X"]) == {"X": [0.1]}
    with pytest.raises(TypeError):
        extract({"0": 1}, 1, ("Z",))
    with pytest.raises(TypeError):
        shim._format_results((), [])


def test_an_id_clash_draws_again(shim, monkeypatch):
    import uuid

    draws = iter([uuid.UUID(int=0xABCDEF12 << 96)] * 2 + [uuid.UUID(int=0x12345678 << 96)])
    monkeypatch.setattr("tarnvale.runtime.vendor_async_shim.uuid.uuid4", lambda: next(draws))
    monkeypatch.setattr("time.time", lambda: 1700000000.0)
    first = shim._generate_job_id()
    shim._jobs[first] = AdapterJob(job_id=first, circuits=[], status="completed")
    assert [first, shim._generate_job_id()] == ["ionq_hw_1700000000000_abcdef12", "ionq_hw_1700000000000_12345678"]
