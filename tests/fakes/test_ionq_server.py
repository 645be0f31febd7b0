"""The local IonQ service against the real cirq-ionq and qiskit-ionq clients, and on the wire."""

import json
import time
import warnings

import cirq
import cirq_ionq
import numpy as np
import pytest
import requests

from fakes.ionq_server import TEST_API_KEY, ionq_server  # noqa: F401  (fixture)

pytestmark = pytest.mark.timeout(60)

q0, q1, q2 = cirq.LineQubit.range(3)
# RY angle that leaves qubit 1 in |1> with probability 0.4.
THETA_04 = 2 * np.arcsin(np.sqrt(0.4))


def post_job(server, body, key=TEST_API_KEY):
    return requests.post(f"{server.api_url()}/jobs", json=body, headers={"Authorization": f"apiKey {key}"},
                         timeout=10)


def get(server, path, key=TEST_API_KEY):
    return requests.get(f"{server.api_url()}{path}", headers={"Authorization": f"apiKey {key}"}, timeout=10)


def job_body(gates, qubits, backend="simulator", gateset="qis", shots=100):
    return {"type": "ionq.circuit.v1", "backend": backend, "shots": shots,
            "input": {"qubits": qubits, "gateset": gateset, "circuit": gates}}


@pytest.fixture
def service(ionq_server):
    # Built without a host: the fixture's environment points the SDK at the local service.
    return cirq_ionq.Service(api_key=TEST_API_KEY, default_target="simulator")


# Histogram keys: IonQ's little-endian integers, as the SDKs' own fixtures use them ------------

def test_histogram_keys_are_little_endian_like_the_sdk_fixtures(ionq_server, service):
    # cirq-ionq's job tests feed {'0': 0.6, '2': 0.4} for two qubits and expect big-endian
    # outcome 1 (qubit 1 set) with weight 0.4. The same state prepared for real must give that.
    circuit = cirq.Circuit(cirq.ry(THETA_04)(q1), cirq.measure(q0, q1, key="a"))
    job = service.create_job(circuit=circuit, repetitions=1000)
    histogram = get(ionq_server, f"/jobs/{job.job_id()}/results/probabilities").json()
    assert histogram.keys() == {"0", "2"}
    assert histogram["0"] == pytest.approx(0.6) and histogram["2"] == pytest.approx(0.4)

    result = job.results()
    assert result == cirq_ionq.SimulatorResult(probabilities={0: pytest.approx(0.6), 1: pytest.approx(0.4)},
                                               num_qubits=2, measurement_dict={"a": [0, 1]}, repetitions=1000)


def test_qpu_target_answers_sampled_frequencies(ionq_server, service):
    circuit = cirq.Circuit(cirq.ry(THETA_04)(q1), cirq.X(q2), cirq.measure(q0, q1, q2, key="m"))
    result = service.create_job(circuit=circuit, repetitions=4000, target="qpu.aria-1").results()
    assert isinstance(result, cirq_ionq.QPUResult)
    counts = result.counts()
    assert set(counts) <= {0b001, 0b011} and sum(counts.values()) == 4000
    assert abs(counts[0b011] - 1600) < 5 * np.sqrt(4000 * 0.4 * 0.6)


def test_qiskit_ionq_reads_the_same_histograms(ionq_server):
    qiskit = pytest.importorskip("qiskit")
    from qiskit_ionq import IonQProvider

    circuit = qiskit.QuantumCircuit(3)
    circuit.h(0)
    circuit.cx(0, 1)
    circuit.x(2)
    circuit.measure_all()
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")  # the SDK's advice on transpiler levels
        backend = IonQProvider(TEST_API_KEY).get_backend("simulator")
        counts = backend.run(circuit, shots=2000, sampler_seed=3).get_counts()
    # Qiskit prints clbit 0 rightmost: qubit 2 set is the leftmost character.
    assert set(counts) == {"100", "111"} and sum(counts.values()) == 2000
    assert abs(counts["111"] - 1000) < 5 * np.sqrt(2000 * 0.25)
    submitted = ionq_server.requests_to("POST", "/jobs")[0]
    assert submitted.version == "v0.4" and submitted.headers["Authorization"] == f"apiKey {TEST_API_KEY}"
    assert "qiskit-ionq" in submitted.headers["User-Agent"]


def test_native_gates_take_turns(ionq_server):
    # A fully entangling MS (angle 0.25 turn) on |00> gives (|00> - i|11>)/√2; read as radians it would not.
    body = job_body([{"gate": "ms", "targets": [0, 1], "phases": [0, 0], "angle": 0.25},
                     {"gate": "gpi", "target": 0, "phase": 0.25}], 2, gateset="native")
    job_id = post_job(ionq_server, body).json()["id"]
    assert get(ionq_server, f"/jobs/{job_id}").json()["status"] == "completed"
    histogram = get(ionq_server, f"/jobs/{job_id}/results/probabilities").json()
    assert histogram == {"1": pytest.approx(0.5), "2": pytest.approx(0.5)}


def test_batch_jobs_answer_per_circuit_histograms(ionq_server, service):
    circuits = [cirq.Circuit(cirq.X(q0), cirq.measure(q0, key="a")),
                cirq.Circuit(cirq.X(q1), cirq.measure(q0, q1, key="b"))]
    results = service.run_batch(circuits, repetitions=50)
    assert results[0].histogram(key="a") == {1: 50}
    assert results[1].histogram(key="b") == {1: 50}  # big-endian: qubit 1 set
    assert ionq_server.requests_to("POST", "/jobs")[0].body["type"] == "ionq.multi-circuit.v1"
    assert ionq_server.requests_to("GET", r"/jobs/[^/]+/results/probabilities/aggregated")


# Status scripts, cancel and failures ------------------------------------------------------

def test_scripted_statuses_advance_one_per_read(ionq_server):
    ionq_server.script(["submitted", "ready", "started", "completed"])
    job_id = post_job(ionq_server, job_body([{"gate": "x", "targets": [0]}], 1)).json()["id"]
    seen = [get(ionq_server, f"/jobs/{job_id}").json()["status"] for _ in range(5)]
    assert seen == ["submitted", "ready", "started", "completed", "completed"]
    assert get(ionq_server, f"/jobs/{job_id}").json()["results"]["probabilities"]["url"] == \
        f"/v0.4/jobs/{job_id}/results/probabilities"


def test_scripts_go_to_the_jobs_they_match_and_held_jobs_wait(ionq_server):
    two_qubits = ionq_server.script(["ready", "completed"], match=lambda body: body["input"]["qubits"] == 2,
                                    hold=True)
    one = post_job(ionq_server, job_body([{"gate": "x", "targets": [0]}], 1)).json()["id"]
    two = post_job(ionq_server, job_body([{"gate": "x", "targets": [1]}], 2)).json()["id"]
    assert two_qubits.job_ids == [two]
    assert get(ionq_server, f"/jobs/{one}").json()["status"] == "completed"
    assert [get(ionq_server, f"/jobs/{two}").json()["status"] for _ in range(3)] == ["ready"] * 3
    two_qubits.release()
    assert [get(ionq_server, f"/jobs/{two}").json()["status"] for _ in range(2)] == ["ready", "completed"]


def test_cancel_is_terminal(ionq_server, service):
    ionq_server.script(["started"])
    job = service.create_job(circuit=cirq.Circuit(cirq.X(q0), cirq.measure(q0, key="a")), repetitions=10)
    assert job.status() == "started"
    job.cancel()
    assert job.status() == "canceled"
    assert ionq_server.job(job.job_id()).status == "canceled"
    assert get(ionq_server, f"/jobs/{job.job_id()}").json()["status"] == "canceled"
    assert ionq_server.requests_to("PUT", r"/jobs/[^/]+/status/cancel")


def test_failed_job_carries_its_error(ionq_server, service):
    ionq_server.script(["failed"], failure={"code": "CompilationError", "error": "too many gates"})
    job = service.create_job(circuit=cirq.Circuit(cirq.X(q0), cirq.measure(q0, key="a")), repetitions=10)
    assert job.status() == "failed"
    with pytest.raises(RuntimeError, match="too many gates"):
        job.results()


@pytest.mark.parametrize("status, error", [(400, "Non-retry-able"), (401, "Not authorized"),
                                           (404, "could not find")])
def test_injected_client_errors_reach_the_sdk(ionq_server, service, status, error):
    ionq_server.fail("POST", "/jobs", status=status)
    with pytest.raises(cirq_ionq.IonQException, match=error):
        service.create_job(circuit=cirq.Circuit(cirq.X(q0), cirq.measure(q0, key="a")), repetitions=10)
    assert not ionq_server.jobs


def test_transient_server_error_is_retried_by_the_sdk(ionq_server, service):
    injection = ionq_server.fail("POST", "/jobs", status=503)
    job = service.create_job(circuit=cirq.Circuit(cirq.X(q0), cirq.measure(q0, key="a")), repetitions=10)
    assert injection.hits == 1 and len(ionq_server.requests_to("POST", "/jobs")) == 2
    assert job.results().to_cirq_result().histogram(key="a") == {1: 10}


def test_bad_json_and_skipped_requests(ionq_server, service):
    # The first status read goes through; the second one answers text that is not JSON.
    ionq_server.script(["ready", "completed"])
    ionq_server.fail("GET", r"/jobs/[^/]+", status=200, text="{oops", skip=1)
    job = service.create_job(circuit=cirq.Circuit(cirq.X(q0), cirq.measure(q0, key="a")), repetitions=10)
    with pytest.raises(ValueError):
        job.status()
    assert job.status() == "completed"


def test_wrong_key_is_refused_and_requests_are_recorded(ionq_server):
    answer = post_job(ionq_server, job_body([{"gate": "x", "targets": [0]}], 1), key="wrong")
    assert answer.status_code == 401
    service = cirq_ionq.Service(api_key="wrong", default_target="simulator")
    with pytest.raises(cirq_ionq.IonQException, match="Not authorized"):
        service.create_job(circuit=cirq.Circuit(cirq.X(q0), cirq.measure(q0, key="a")), repetitions=10)
    recorded = ionq_server.requests_to("POST", "/jobs")[-1]
    assert recorded.headers["Authorization"] == "apiKey wrong" and recorded.body["backend"] == "simulator"
    assert recorded.headers["User-Agent"].startswith("cirq/")


@pytest.mark.parametrize("body, message", [
    (job_body([{"gate": "frobnicate", "targets": [0]}], 1), "unknown IonQ gate"),
    (job_body([{"gate": "x", "targets": [0]}], 1, backend="mainframe"), "unknown backend"),
    ({"backend": "simulator"}, "'input'"),
])
def test_invalid_submissions_are_bad_requests(ionq_server, body, message):
    answer = post_job(ionq_server, body)
    assert answer.status_code == 400 and message in answer.json()["message"]


def test_results_before_completion_and_unknown_jobs(ionq_server):
    ionq_server.script(["running"])
    job_id = post_job(ionq_server, job_body([{"gate": "x", "targets": [0]}], 1)).json()["id"]
    assert get(ionq_server, f"/jobs/{job_id}/results/probabilities").status_code == 400
    assert get(ionq_server, "/jobs/no-such-job").status_code == 404


def test_backends_describe_themselves_without_a_key(ionq_server):
    answer = requests.get(f"{ionq_server.api_url()}/backends/qpu.forte-1", timeout=10).json()
    assert answer["backend"] == "qpu.forte-1" and answer["qubits"] == 36
    assert json.loads(requests.get(f"{ionq_server.api_url()}/backends", timeout=10).text)


# The REST job client's wire form ---------------------------------------------------------------------


def test_bearer_key_target_and_results_in_the_job_record(ionq_server):
    bell = {"qubits": 2, "circuit": [{"gate": "h", "target": 0}, {"gate": "cnot", "control": 0, "target": 1}]}
    bearer = {"Authorization": f"Bearer {TEST_API_KEY}"}
    answer = requests.post(f"{ionq_server.api_url()}/jobs", json={"target": "simulator", "shots": 10, "name": "n",
                                                                  "input": bell}, headers=bearer, timeout=10)
    job_id = answer.json()["id"]
    assert ionq_server.job(job_id).target == "simulator"
    record = requests.get(f"{ionq_server.api_url()}/jobs/{job_id}", headers=bearer, timeout=10).json()
    assert record["status"] == "completed" and record["data"]["histogram"] == pytest.approx({"0": 0.5, "3": 0.5})
    assert record["execution_time"] == ionq_server.job(job_id).execution_ms > 0
    # "backend" wins over "target"; a wrong bearer key is refused.
    body = job_body([{"gate": "x", "targets": [0]}], 1, backend="mainframe")
    assert post_job(ionq_server, {**body, "target": "simulator"}).status_code == 400
    assert requests.get(f"{ionq_server.api_url()}/jobs/{job_id}", headers={"Authorization": "Bearer wrong"},
                        timeout=10).status_code == 401
    # A job still running carries no results.
    ionq_server.script(["running"])
    running = post_job(ionq_server, job_body([{"gate": "x", "targets": [0]}], 1)).json()["id"]
    assert "data" not in get(ionq_server, f"/jobs/{running}").json()


def test_latency_overlaps_requests_and_counts_them_in_flight(ionq_server):
    from concurrent.futures import ThreadPoolExecutor

    ionq_server.latency = 0.2
    started = time.monotonic()
    with ThreadPoolExecutor(4) as threads:
        answers = list(threads.map(lambda _: get(ionq_server, "/jobs/none").status_code, range(4)))
    assert answers == [404] * 4 and time.monotonic() - started < 0.6
    assert ionq_server.max_in_flight == 4 and ionq_server.in_flight == 0
    ionq_server.reset_in_flight()
    assert ionq_server.max_in_flight == 0
