"""A local IonQ jobs service for tests: the real cirq-ionq and qiskit-ionq SDKs talk to it over HTTP.

`IonQServer` is an aiohttp application on 127.0.0.1, on its own thread and event loop, so code
under test may call the blocking SDKs from anywhere (coroutines included). It speaks the jobs
REST API under any "/vX.Y" prefix (the SDKs and the REST client use "/v0.4"):

    POST   /v0.4/jobs                                  submit ("ionq.circuit.v1" or "ionq.multi-circuit.v1")
    GET    /v0.4/jobs                                  list
    GET    /v0.4/jobs/{id}                             status and job record (advances its script)
    GET    /v0.4/jobs/{id}/results/probabilities       histogram
    GET    /v0.4/jobs/{id}/results/probabilities/aggregated   {child id: histogram} of a batch
    PUT    /v0.4/jobs/{id}/status/cancel               cancel
    DELETE /v0.4/jobs/{id}                             delete
    GET    /v0.4/backends[/{name}[/characterizations]] backend descriptions (no key needed)

Submitted circuits are simulated on the engine (`tarnvale._lowering.lower_ionq_json`). Histograms
are keyed as IonQ keys them: the decimal outcome with qubit 0 as the least significant bit, values
probabilities. The "simulator" backend with no or "ideal" noise answers exact probabilities; a QPU
backend (or a noisy simulator) samples "shots" outcomes with the server's seeded generator and
answers their frequencies.

Test controls:
- `script(statuses, match=..., failure=..., hold=...)`: the next submitted job that `match`
  accepts (any job when None) walks through `statuses`, one per GET of the job, the last one
  sticking; `failure` is the {"code", "error"} record of a "failed" job; a held job does not
  advance until `release()`. Unscripted jobs use `default_statuses` (["completed"]).
- `fail(method, path, status=..., json=..., text=..., times=..., skip=..., hang=..., headers=...,
  reason=...)`: after letting `skip` of them through, the next `times` requests whose method
  matches and whose path after the version prefix fully matches the regex `path` get that answer
  instead (text="{oops" with status 200 gives bad JSON), with `headers` added and `reason` as the
  status line's reason phrase; with `hang` they get no answer at all until the server stops.
- `requests`: every request received (method, path, query, headers, body), in order.
- `jobs`, `job(id)`, `wait_for(predicate)`.
- `latency`: seconds every request waits (an awaited sleep, so requests overlap) before it is
  answered; `in_flight` and `max_in_flight` count the requests being handled (`reset_in_flight()`).

Authorization is "apiKey {key}" (the SDKs) or "Bearer {key}" (the REST job client). A job's device is
its body's "backend", else its "target". A completed job's record also carries
"data": {"histogram": ...} and "execution_time" (ms) for clients that read results from the record.

The SDKs retry 5xx answers for up to an hour and wait up to two hours for results: inject 4xx or
one-off 5xx answers only, and give jobs statuses that end.

The `ionq_server` fixture starts a server and points the SDKs at it through the settings they
read: cirq-ionq's remote-host variables and qiskit-ionq's API URL variables, with 127.0.0.1 kept
out of proxies. Import it into a test module (`from fakes.ionq_server import ionq_server`).
"""

from __future__ import annotations

import asyncio
import json
import os
import re
import threading
import time
import uuid
from dataclasses import dataclass, field
from typing import Any, Callable, Optional

import numpy as np
import pytest
from aiohttp import web

from fakes.loopback import LoopbackServer
from tarnvale._lowering import lower_ionq_json, sample_probabilities

TEST_API_KEY = "test-ionq-key"
TERMINAL_STATUSES = ("completed", "failed", "canceled", "deleted")
BACKEND_QUBITS = {"simulator": 29, "qpu.aria-1": 25, "qpu.aria-2": 25, "qpu.forte-1": 36,
                  "qpu.forte-enterprise-1": 36}
_VERSIONED = re.compile(r"^/(v\d+\.\d+)(/.*)?$")


@dataclass
class RecordedRequest:
    method: str
    path: str  # full path, version prefix included
    version: str
    subpath: str  # the path after the version prefix, e.g. "/jobs"
    query: dict
    headers: dict
    body: Any  # parsed JSON; the raw text when it is not JSON; None when empty


@dataclass
class JobScript:
    """How the next matching job behaves. `job_ids` fills as jobs take the script."""

    statuses: list
    match: Optional[Callable[[dict], bool]] = None
    failure: Optional[dict] = None
    hold: bool = False
    job_ids: list = field(default_factory=list)
    _released: threading.Event = field(default_factory=threading.Event, repr=False)

    def release(self) -> None:
        self._released.set()

    @property
    def held(self) -> bool:
        return self.hold and not self._released.is_set()


@dataclass
class Injection:
    method: str
    path: str
    status: int
    json: Any = None
    text: Optional[str] = None
    times: int = 1
    skip: int = 0  # matching requests let through before the injection starts
    hang: bool = False  # accept the request and never answer (until the server stops)
    headers: Optional[dict] = None  # added to the answer (a Location, say)
    reason: Optional[str] = None  # the status line's reason phrase, when not the standard one
    hits: int = 0
    seen: int = 0


@dataclass
class ServerJob:
    id: str
    body: dict
    statuses: list
    script: Optional[JobScript]
    histograms: list  # one per circuit
    child_ids: list
    version: str
    created: float
    position: int = 0
    status: str = "submitted"
    status_reads: int = 0
    forced_status: Optional[str] = None  # canceled or deleted by request
    execution_ms: float = 0.0

    @property
    def target(self) -> str:
        return _device_of(self.body)


def _little_endian_histogram(probabilities: np.ndarray, n_qubits: int) -> dict:
    """Engine outcome index (qubit 0 leftmost) → IonQ key (qubit 0 least significant)."""
    index = np.flatnonzero(probabilities > 1e-12)
    bits = (index[:, None] >> (n_qubits - 1 - np.arange(n_qubits))) & 1
    keys = bits @ (1 << np.arange(n_qubits))
    return {str(int(k)): float(p) for k, p in zip(keys.tolist(), probabilities[index].tolist())}


def _device_of(body: dict) -> str:
    return str(body.get("backend", body.get("target", "")) or "")


class IonQServer(LoopbackServer):
    """A local IonQ jobs service (see the module docstring)."""

    thread_name = "ionq-server"
    description = "local IonQ service"

    def __init__(self, api_key: Optional[str] = TEST_API_KEY, *, seed: int = 1234, latency: float = 0.0):
        super().__init__()
        self.api_key = api_key
        self.default_statuses: list = ["completed"]
        self.latency = latency
        self.in_flight = 0
        self.max_in_flight = 0
        self._rng = np.random.RandomState(seed)
        self._lock = threading.Lock()
        self._requests: list[RecordedRequest] = []
        self._jobs: dict[str, ServerJob] = {}
        self._scripts: list[JobScript] = []
        self._injections: list[Injection] = []
        self._stopping: Optional[asyncio.Event] = None

    # Lifecycle ---------------------------------------------------------------

    def _make_app(self) -> web.Application:
        self._stopping = asyncio.Event()  # made on the service's own loop
        app = web.Application(client_max_size=64 * 1024 * 1024)
        app.router.add_route("*", "/{tail:.*}", self._dispatch)
        return app

    def stop(self) -> None:
        if self._loop is not None and self._stopping is not None:
            self._loop.call_soon_threadsafe(self._stopping.set)  # hung requests end now
        super().stop()

    @property
    def url(self) -> str:
        """Scheme, host and port: what cirq-ionq takes as its remote host."""
        return f"http://127.0.0.1:{self.port}"

    def api_url(self, version: str = "v0.4") -> str:
        """The versioned base URL: what qiskit-ionq and the REST client take."""
        return f"{self.url}/{version}"

    # Test controls -------------------------------------------------------------

    def script(self, statuses=("completed",), *, match: Optional[Callable[[dict], bool]] = None,
               failure: Optional[dict] = None, hold: bool = False) -> JobScript:
        script = JobScript(list(statuses), match, failure, hold)
        with self._lock:
            self._scripts.append(script)
        return script

    def fail(self, method: str, path: str, *, status: int = 500, json: Any = None, text: Optional[str] = None,
             times: int = 1, skip: int = 0, hang: bool = False, headers: Optional[dict] = None,
             reason: Optional[str] = None) -> Injection:
        injection = Injection(method.upper(), path, status, json, text, times, skip, hang, headers, reason)
        with self._lock:
            self._injections.append(injection)
        return injection

    @property
    def requests(self) -> list[RecordedRequest]:
        with self._lock:
            return list(self._requests)

    def requests_to(self, method: str, path: str) -> list[RecordedRequest]:
        """Recorded requests with this method whose path after the version fully matches `path`."""
        return [r for r in self.requests if r.method == method.upper() and re.fullmatch(path, r.subpath)]

    def posted_jobs(self) -> list:
        """The bodies of the job submissions, oldest first."""
        return [r.body for r in self.requests_to("POST", "/jobs")]

    @property
    def jobs(self) -> dict[str, ServerJob]:
        with self._lock:
            return dict(self._jobs)

    def job(self, job_id: str) -> ServerJob:
        with self._lock:
            return self._jobs[job_id]

    def reset_in_flight(self) -> None:
        with self._lock:
            self.max_in_flight = self.in_flight

    def wait_for(self, predicate: Callable[[], bool], timeout: float = 10.0) -> bool:
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            if predicate():
                return True
            time.sleep(0.005)
        return predicate()

    # Dispatch ------------------------------------------------------------------

    async def _dispatch(self, request: web.Request) -> web.StreamResponse:
        # Only the loop's thread touches these counters.
        self.in_flight += 1
        self.max_in_flight = max(self.max_in_flight, self.in_flight)
        try:
            if self.latency > 0:
                await asyncio.sleep(self.latency)
            return await self._answer(request)
        finally:
            self.in_flight -= 1

    async def _answer(self, request: web.Request) -> web.StreamResponse:
        text = await request.text()
        body: Any = None
        if text:
            try:
                body = json.loads(text)
            except ValueError:
                body = text
        versioned = _VERSIONED.match(request.path)
        version, subpath = (versioned.group(1), versioned.group(2) or "/") if versioned else ("", request.path)
        record = RecordedRequest(request.method, request.path, version, subpath, dict(request.query),
                                 dict(request.headers), body)
        with self._lock:
            self._requests.append(record)
            injection = None
            for candidate in self._injections:
                if candidate.method == request.method and candidate.hits < candidate.times \
                        and re.fullmatch(candidate.path, subpath):
                    candidate.seen += 1
                    if candidate.seen > candidate.skip:
                        candidate.hits += 1
                        injection = candidate
                    break
        if injection is not None:
            if injection.hang:
                await self._stopping.wait()
                return _error(503, "server stopping")
            if injection.text is not None:
                return web.Response(status=injection.status, text=injection.text, content_type="application/json",
                                    headers=injection.headers, reason=injection.reason)
            return web.json_response(injection.json if injection.json is not None else
                                     {"error": f"injected {injection.status}"}, status=injection.status,
                                     headers=injection.headers, reason=injection.reason)
        if not versioned:
            return _error(404, f"no route for {request.path}")
        parts = [p for p in subpath.split("/") if p]
        if parts[:1] == ["backends"]:
            return self._backends(parts[1:])
        if self.api_key is not None and request.headers.get("Authorization") not in (
                f"apiKey {self.api_key}", f"Bearer {self.api_key}"):
            return _error(401, "Unauthorized")
        if parts[:1] != ["jobs"]:
            return _error(404, f"no route for {request.path}")
        return self._jobs_route(request.method, parts[1:], body, version)

    def _jobs_route(self, method: str, parts: list, body: Any, version: str) -> web.Response:
        if not parts:
            if method == "POST":
                return self._submit(body, version)
            if method == "GET":
                with self._lock:
                    return web.json_response({"jobs": [self._record(j) for j in self._jobs.values()]})
            return _error(405, "method not allowed")
        with self._lock:
            job = self._jobs.get(parts[0])
            if job is None:
                return _error(404, f"job {parts[0]} not found")
            rest = parts[1:]
            if method == "GET" and not rest:
                self._advance(job)
                return web.json_response(self._record(job))
            if method == "DELETE" and not rest:
                job.forced_status = job.status = "deleted"
                return web.json_response({"id": job.id, "status": "deleted"})
            if method == "PUT" and rest == ["status", "cancel"]:
                job.forced_status = job.status = "canceled"
                return web.json_response({"id": job.id, "status": "canceled"})
            if method == "GET" and rest[:2] == ["results", "probabilities"]:
                if job.status != "completed":
                    return _error(400, f"job {job.id} has status {job.status}, no results")
                if rest[2:] == ["aggregated"] or (len(job.histograms) > 1 and not rest[2:]):
                    return web.json_response(dict(zip(job.child_ids, job.histograms)))
                return web.json_response(job.histograms[0])
        return _error(404, f"no route for /jobs/{'/'.join(parts)}")

    # Jobs --------------------------------------------------------------------

    def _submit(self, body: Any, version: str) -> web.Response:
        if not isinstance(body, dict) or not isinstance(body.get("input"), dict):
            return _error(400, "job must be a JSON object with an 'input'")
        backend = _device_of(body)
        if backend != "simulator" and not backend.startswith("qpu"):
            return _error(400, f"unknown backend {backend!r}")
        program_input = body["input"]
        circuits = ([{**program_input, "circuit": c.get("circuit", [])} for c in program_input.get("circuits", [])]
                    if body.get("type") == "ionq.multi-circuit.v1" else [program_input])
        started = time.perf_counter()
        try:
            shots = int(body.get("shots") or 100)
            histograms = [self._histogram(c, backend, body.get("noise") or {}, shots) for c in circuits]
        except (ValueError, TypeError) as exc:
            return _error(400, f"invalid circuit: {exc}")
        execution_ms = (time.perf_counter() - started) * 1000
        with self._lock:
            script = next((s for s in self._scripts if s.match is None or s.match(body)), None)
            if script is not None:
                self._scripts.remove(script)
            job = ServerJob(id=str(uuid.uuid4()), body=body,
                            statuses=list(script.statuses if script else self.default_statuses) or ["completed"],
                            script=script, histograms=histograms,
                            child_ids=[str(uuid.uuid4()) for _ in circuits] if len(circuits) > 1 else [],
                            version=version, created=time.time(), execution_ms=execution_ms)
            if script is not None:
                script.job_ids.append(job.id)
            self._jobs[job.id] = job
            for child in job.child_ids:
                self._jobs[child] = ServerJob(id=child, body=body, statuses=job.statuses, script=script,
                                              histograms=[job.histograms[job.child_ids.index(child)]],
                                              child_ids=[], version=version, created=job.created,
                                              execution_ms=execution_ms)
        return web.json_response({"id": job.id, "status": "submitted", "request": int(job.created)})

    def _histogram(self, circuit: dict, backend: str, noise: dict, shots: int) -> dict:
        program = lower_ionq_json(circuit)
        probabilities = program.probabilities()
        if backend == "simulator" and noise.get("model", "ideal") == "ideal":
            return _little_endian_histogram(probabilities, program.n_qubits)
        with self._lock:
            seed = int(self._rng.randint(0, 2**31 - 1))
        outcomes, counts = sample_probabilities(probabilities, shots, seed)
        frequencies = np.zeros_like(probabilities)
        frequencies[outcomes] = counts / shots
        return _little_endian_histogram(frequencies, program.n_qubits)

    def _advance(self, job: ServerJob) -> None:
        """One status read: the job shows its current scripted status, then moves on unless held."""
        job.status_reads += 1
        if job.forced_status is not None:
            return
        job.status = job.statuses[min(job.position, len(job.statuses) - 1)]
        if job.script is None or not job.script.held:
            job.position += 1

    def _record(self, job: ServerJob) -> dict:
        body = job.body
        program_input = body.get("input", {})
        record: dict[str, Any] = {
            "id": job.id,
            "name": body.get("name"),
            "status": job.status,
            "type": body.get("type", "ionq.circuit.v1"),
            "backend": job.target,
            "request": int(job.created),
            "shots": body.get("shots"),
            "noise": body.get("noise"),
            "settings": body.get("settings"),
            "metadata": body.get("metadata") or {},
            "dry_run": bool(body.get("dry_run", False)),
            "stats": {"qubits": program_input.get("qubits"), "circuits": max(1, len(job.child_ids))},
        }
        if job.child_ids:
            record["child_job_ids"] = list(job.child_ids)
        if job.status == "completed":
            record["response"] = int(time.time())
            record["execution_duration_ms"] = 1
            suffix = "/aggregated" if job.child_ids else ""
            record["results"] = {"probabilities": {"url": f"/{job.version}/jobs/{job.id}/results/probabilities{suffix}"}}
            histogram = dict(zip(job.child_ids, job.histograms)) if job.child_ids else job.histograms[0]
            record["data"] = {"histogram": histogram}
            record["execution_time"] = job.execution_ms
        if job.status == "failed":
            failure = (job.script.failure if job.script else None) or {}
            record["failure"] = {"code": failure.get("code", "ExecutionError"),
                                 "error": failure.get("error", "job failed")}
        return record

    # Backends ------------------------------------------------------------------

    def _backends(self, parts: list) -> web.Response:
        def describe(name: str) -> dict:
            return {"backend": name, "qubits": BACKEND_QUBITS.get(name, 25), "status": "available",
                    "average_queue_time": 0, "last_updated": int(time.time())}

        if not parts:
            return web.json_response([describe(name) for name in BACKEND_QUBITS])
        if len(parts) == 1:
            return web.json_response(describe(parts[0]))
        if parts[1:] == ["characterizations"]:
            return web.json_response({"characterizations": []})
        return _error(404, f"no route for /backends/{'/'.join(parts)}")


def _error(status: int, message: str) -> web.Response:
    return web.json_response({"statusCode": status, "error": "Error", "message": message}, status=status)


def point_sdks_at(server: IonQServer, monkeypatch: pytest.MonkeyPatch) -> None:
    """Points cirq-ionq and qiskit-ionq at `server` through the environment they read."""
    for name in ("CIRQ_IONQ_REMOTE_HOST", "IONQ_REMOTE_HOST"):
        monkeypatch.setenv(name, server.url)
    for name in ("QISKIT_IONQ_API_URL", "IONQ_API_URL"):
        monkeypatch.setenv(name, server.api_url())
    for name in ("NO_PROXY", "no_proxy"):
        current = [entry for entry in os.environ.get(name, "").split(",") if entry]
        monkeypatch.setenv(name, ",".join(dict.fromkeys(["127.0.0.1", "localhost", *current])))


@pytest.fixture
def ionq_server(monkeypatch: pytest.MonkeyPatch):
    """A running `IonQServer` (key `TEST_API_KEY`) that cirq-ionq and qiskit-ionq talk to."""
    server = IonQServer().start()
    point_sdks_at(server, monkeypatch)
    try:
        yield server
    finally:
        server.stop()


__all__ = ["IonQServer", "JobScript", "Injection", "RecordedRequest", "ServerJob", "TEST_API_KEY",
           "TERMINAL_STATUSES", "ionq_server", "point_sdks_at"]
