"""What the IonQ devices share. All of them: the one rule that turns a job's histogram into counts
(`histogram_counts`), and a run's time limit and cancellation (`JobLimit`). The devices that send
Cirq circuits: the rewrite of gates cirq-ionq cannot serialise, and submitting and polling a job
themselves instead of cirq-ionq's two-hour wait. The two SDK-bridged devices (through Cirq, through
Qiskit): starting and closing, the targets' sizes, capabilities, description and cost.

A device names its SDK, its package, its gate set and its module's logger; messages go to that
logger, so each device logs under its own module's name.
"""

from __future__ import annotations

import asyncio
import contextlib
import functools
import heapq
import importlib
import json
import logging
import math
import numbers
import os
import threading
import time
import types
from abc import abstractmethod
from collections.abc import Iterable, Mapping
from typing import Any, Callable, ClassVar, Iterator, Optional

import numpy as np

from tarnvale._args import check_header_secret, check_int
from tarnvale._redact import masked_error, redact
from tarnvale.backends.device_contract import BackendCapabilities, BackendType, GateType, QuantumBackend, QuantumCircuit

_COST_PER_GATE_SHOT = 1e-5
_NATIVE_GATES = (GateType.RX, GateType.RY, GateType.RZ, GateType.CNOT)


def ionq_sendable(circuit, leave=None):
    """The circuit itself when cirq-ionq can send every operation; otherwise an equivalent copy in
    which the others (CZ, multi-controlled gates, ...) are decomposed into gates it can send.

    `leave(operation)`, when given, marks operations to keep as they are even if they cannot be
    sent, so that the service's refusal of them stands. Imports Cirq and cirq-ionq when called, so
    the modules that use it load without them.
    """
    import cirq
    import cirq_ionq

    qis = cirq_ionq.IonQTargetGateset()
    native = (cirq_ionq.GPIGate, cirq_ionq.GPI2Gate, cirq_ionq.MSGate, cirq_ionq.ZZGate)

    def sendable(operation) -> bool:
        return isinstance(operation.gate, native) or operation in qis or (leave is not None and leave(operation))

    if all(sendable(operation) and operation.qubits for operation in circuit.all_operations()):
        return circuit
    operations = cirq.decompose(circuit, keep=sendable,
                                fallback_decomposer=lambda op: qis.decompose_to_target_gateset(op, 0))
    # Global phases have no qubits, nothing to send and no effect on counts.
    return cirq.Circuit(operation for operation in operations if operation.qubits)


# From probabilities to counts: one rule for every IonQ device and target ------------------------------

# How far from 1 the probabilities of a result may add up before it is refused rather than renormalised;
# IonQ's simulators answer some gates with probabilities a little off.
SUM_TOLERANCE = 1e-5


def _checked_weights(probabilities: Mapping[Any, Any], source: str) -> np.ndarray:
    """The probabilities as floats (their sum within `SUM_TOLERANCE` of one), or an error naming what
    is wrong: an empty distribution, a value that is not a finite non-negative number, or a sum far
    from one."""
    if not probabilities:
        raise ValueError(f"{source} an empty histogram")
    weights = np.empty(len(probabilities), dtype=np.float64)
    for index, (key, value) in enumerate(probabilities.items()):
        if isinstance(value, bool) or not isinstance(value, numbers.Real):
            raise ValueError(f"{source} probability {value!r} for outcome {key!r}, which is not a number")
        weights[index] = float(value)
        if not math.isfinite(weights[index]) or weights[index] < 0:
            raise ValueError(f"{source} probability {value!r} for outcome {key!r}; probabilities must be "
                             f"finite and non-negative")
    total = math.fsum(weights)
    if abs(total - 1.0) > SUM_TOLERANCE:
        raise ValueError(f"{source} probabilities that sum to {total:.12g}, not 1")
    return weights


def _largest_remainder(weights: Iterable[float], total_shots: int) -> list[int]:
    """Shots per weight adding up to exactly `total_shots`, each weight taken as its share of their
    sum: each gets the floor of its share of the shots, and the shots that rounding dropped go one
    each to the largest remainders (ties to the earlier one). Computed in integers (a float is an
    integer over a power of two), so it stays exact at any shot count: floats lose whole shots past
    2^53, and int64 counts overflow past 2^63."""
    ratios = [float(weight).as_integer_ratio() for weight in weights]
    scale = max(denominator for _, denominator in ratios)
    units = [numerator * (scale // denominator) for numerator, denominator in ratios]
    whole = sum(units)
    counts, remainders = [], []
    for unit in units:
        count, remainder = divmod(unit * total_shots, whole)
        counts.append(count)
        remainders.append(remainder)
    left = total_shots - sum(counts)  # fewer than len(units)
    for index in heapq.nlargest(left, range(len(units)), key=remainders.__getitem__):
        counts[index] += 1
    return counts


def counts_from_probabilities(probabilities: Mapping[str, Any], total_shots: int,
                              source: str = "The result holds") -> dict[str, int]:
    """Counts adding up to exactly `total_shots`, by largest remainder (three outcomes of 1/3 at 1000
    shots give 334, 333, 333). Probabilities within `SUM_TOLERANCE` of one are renormalised first;
    anything else is refused (see `_checked_weights`). Every outcome keeps its key, zero counts
    included."""
    weights = _checked_weights(probabilities, source)
    return dict(zip(probabilities, _largest_remainder(weights, total_shots)))


def check_histogram(histogram: Any, n_qubits: int, job_id: Any) -> dict[int, float]:
    """An IonQ histogram as {outcome: probability}, probabilities adding up to one, or an error naming
    what is wrong. IonQ names each outcome by a decimal integer in [0, 2^n), qubit q its bit q;
    anything else would be folded into another outcome by a conversion to bits."""
    source = f"IonQ job {job_id} returned"
    if not isinstance(histogram, Mapping):
        raise ValueError(f"{source} a histogram of type {type(histogram).__name__}, not an object of outcomes")
    limit = 1 << n_qubits
    outcomes = []
    for key in histogram:
        outcome = -1
        if isinstance(key, str) and key.isdecimal() and key.isascii():
            digits = key.lstrip("0") or "0"
            # int() refuses texts of thousands of digits, with an error naming neither job nor key.
            outcome = int(digits) if len(digits) <= len(str(limit)) else limit
        if not 0 <= outcome < limit:
            raise ValueError(f"{source} histogram key {key!r}, outside the outcomes 0 to {limit - 1} of its "
                             f"{n_qubits} qubit(s)")
        outcomes.append(outcome)
    weights = _checked_weights(histogram, source)
    checked: dict[int, float] = {}
    for outcome, weight in zip(outcomes, (weights / math.fsum(weights)).tolist()):
        checked[outcome] = checked.get(outcome, 0.0) + weight  # "01" and "1" name one outcome
    return checked


def ionq_bits(outcome: int, qubits: Iterable[int]) -> str:
    """The bits of an IonQ outcome (qubit q is its bit q) for `qubits`, in that order."""
    return "".join("1" if outcome >> qubit & 1 else "0" for qubit in qubits)


def histogram_counts(histogram: Any, n_qubits: int, total_shots: int, job_id: Any,
                     key: Optional[Callable[[int], str]] = None) -> dict[str, int]:
    """Counts adding up to exactly `total_shots` from an IonQ histogram (checked by `check_histogram`),
    keyed by `key(outcome)`: by default the bitstring of all `n_qubits` with qubit 0 leftmost.
    Outcomes that share a key (qubits left unmeasured) are added up before rounding. Keys ascend;
    outcomes that get no shot are left out."""
    if key is None:
        key = functools.partial(_all_bits, n_qubits=n_qubits)
    merged: dict[str, float] = {}
    for outcome, probability in check_histogram(histogram, n_qubits, job_id).items():
        bits = key(outcome)
        merged[bits] = merged.get(bits, 0.0) + probability
    counts = _largest_remainder(merged.values(), total_shots)
    return {bits: count for bits, count in sorted(zip(merged, counts)) if count}


def _all_bits(outcome: int, n_qubits: int) -> str:
    return ionq_bits(outcome, range(n_qubits))


# cirq-ionq's own reading of the environment when the key it is given is empty, in this order.
_CIRQ_KEY_VARIABLES = ("CIRQ_IONQ_API_KEY", "IONQ_API_KEY")


def cirq_ionq_key(api_key: Any) -> str:
    """The key cirq-ionq will send for `api_key`: `api_key` itself, or when it is empty the first
    of cirq-ionq's environment variables that is set (or "" when none is). Each is refused when no
    HTTP header can carry it, naming the argument or the variable, so that a key read from the
    environment is checked (and then masked) as a key passed in is."""
    api_key = check_header_secret(api_key, "api_key")
    if api_key:
        return api_key
    for variable in _CIRQ_KEY_VARIABLES:
        value = os.environ.get(variable)
        if value:
            return check_header_secret(value, variable)
    return api_key


def check_shots(shots: Any, name: str = "shots", *, exact: bool = True) -> int:
    """A shot count as an int (`exact`: a plain int only; else any number, truncated), refused when
    negative before anything is sent."""
    shots = check_int(shots, name, exact=exact)
    if shots < 0:
        raise ValueError(f"Argument '{name}' must not be negative, got {shots}")
    return shots


class naming_endpoint(contextlib.AbstractContextManager):
    """Re-raises a JSON decoding error of the SDK as a ValueError naming the endpoint that sent it."""

    def __init__(self, endpoint: str):
        self.endpoint = endpoint

    def __exit__(self, exc_type, exc, tb) -> None:
        if exc_type is not None and _is_json_error(exc_type):
            raise ValueError(f"IonQ answered {self.endpoint} with malformed JSON: {exc}") from exc
        return None


def _is_json_error(exc_type: type) -> bool:
    # requests raises its own JSONDecodeError, built on simplejson's when that is installed.
    if issubclass(exc_type, json.JSONDecodeError):
        return True
    try:
        from requests.exceptions import JSONDecodeError
    except ImportError:
        return False
    return issubclass(exc_type, JSONDecodeError)


# Time limits and cancellation of a run ------------------------------------------------------------

class RequestDeadlineExceeded(TimeoutError):
    """A request to IonQ was about to start after the caller's time limit, or after the caller had
    stopped waiting."""


_request_limits = threading.local()

# A request may always take this long, past the time limit too: a run with no time left can still
# cancel its job on the service.
MIN_REQUEST_WINDOW_S = 1.0
# The longest socket timeout given to one request: sockets refuse one beyond about 292 years, which
# a time limit meant as "no limit" (sys.maxsize) exceeds.
_MAX_SOCKET_TIMEOUT_S = 1e6


class _BoundedRequests:
    """Stands in for `requests` inside an SDK's client: within `ionq_requests_until` on the calling
    thread, every request gets a socket timeout of at most the time left, and none starts past the
    limit or once the caller has stopped waiting; elsewhere requests go through unchanged. The SDKs
    retry failed requests for up to an hour, so this is where a device's time limit can reach their
    requests."""

    def __init__(self, real: Any):
        self._real = real

    def __getattr__(self, name: str) -> Any:
        return getattr(self._real, name)

    def _send(self, method: str, *args: Any, **kwargs: Any) -> Any:
        deadline = getattr(_request_limits, "deadline", None)
        if deadline is not None:
            stopped = getattr(_request_limits, "stopped", None)
            if stopped is not None and stopped.is_set():
                raise RequestDeadlineExceeded("IonQ request not sent: its caller stopped waiting")
            remaining = deadline - time.monotonic()
            if remaining <= 0:
                raise RequestDeadlineExceeded("IonQ request not sent: the time limit has passed")
            remaining = min(remaining, _MAX_SOCKET_TIMEOUT_S)
            given = kwargs.get("timeout")
            kwargs["timeout"] = remaining if not isinstance(given, (int, float)) else min(given, remaining)
        return getattr(self._real, method)(*args, **kwargs)

    def get(self, *args: Any, **kwargs: Any) -> Any:
        return self._send("get", *args, **kwargs)

    def post(self, *args: Any, **kwargs: Any) -> Any:
        return self._send("post", *args, **kwargs)

    def put(self, *args: Any, **kwargs: Any) -> Any:
        return self._send("put", *args, **kwargs)

    def delete(self, *args: Any, **kwargs: Any) -> Any:
        return self._send("delete", *args, **kwargs)


class _BoundedSleep:
    """Stands in for `time` inside an SDK's client: within `ionq_requests_until` on the calling
    thread, a sleep between two tries of a request ends at the limit, or at once when the caller
    stops waiting; elsewhere it sleeps unchanged. cirq-ionq's waits double up to its retry budget,
    a quarter of the limit, and would hold a cancelled or timed-out run that long."""

    def __init__(self, real: Any):
        self._real = real

    def __getattr__(self, name: str) -> Any:
        return getattr(self._real, name)

    def sleep(self, seconds: float) -> None:
        deadline = getattr(_request_limits, "deadline", None)
        if deadline is None:
            return self._real.sleep(seconds)
        seconds = min(seconds, max(0.0, deadline - time.monotonic()))
        stopped = getattr(_request_limits, "stopped", None)
        if stopped is None:
            self._real.sleep(seconds)
        else:
            stopped.wait(seconds)
        return None


@contextlib.contextmanager
def ionq_requests_until(deadline: float, client_module: str = "cirq_ionq.ionq_client",
                        stopped: Optional[threading.Event] = None) -> Iterator[None]:
    """Bounds the requests of an SDK's client module (cirq-ionq's by default), and its sleeps
    between tries, on this thread by `deadline` (a `time.monotonic()` reading); once `stopped` is
    set no request starts and no sleep goes on."""
    client = importlib.import_module(client_module)
    if not isinstance(client.requests, _BoundedRequests):
        client.requests = _BoundedRequests(client.requests)
    if isinstance(getattr(client, "time", None), types.ModuleType):
        client.time = _BoundedSleep(client.time)
    previous = (getattr(_request_limits, "deadline", None), getattr(_request_limits, "stopped", None))
    _request_limits.deadline, _request_limits.stopped = deadline, stopped
    try:
        yield
    finally:
        _request_limits.deadline, _request_limits.stopped = previous


def retry_budget(timeout: float) -> float:
    """Seconds cirq-ionq may go on retrying 429/5xx answers; its back-off doubles up to this."""
    return max(0.5, timeout / 4)


class RunAbandoned(Exception):
    """The caller of a run stopped waiting for it (its task was cancelled)."""


class JobLimit:
    """The time limit of one run, submission and waiting included, and its caller's cancellation, as
    the worker thread doing the run sees them. `stop()` (from any thread) ends the worker's polling
    at once; `close_if_due` then cancels the job on the service, so that it does not run on unseen
    (and billed)."""

    CONSOLE_URL = "https://cloud.ionq.com/jobs"

    def __init__(self, timeout: float, client_module: str = "cirq_ionq.ionq_client", key: Optional[str] = None):
        self.timeout = timeout
        self.deadline = time.monotonic() + timeout
        self.client_module = client_module
        self._key = key  # masked in what the run logs: the service may echo it
        self._stopped = threading.Event()

    def masked(self, text: str) -> str:
        return redact(text, [self._key])

    def stop(self) -> None:
        self._stopped.set()

    def requests(self) -> contextlib.AbstractContextManager:
        """The SDK's requests bounded by the limit (with a short window left for a last request)."""
        return ionq_requests_until(max(self.deadline, time.monotonic() + MIN_REQUEST_WINDOW_S), self.client_module,
                                   self._stopped)

    def expired(self) -> bool:
        return time.monotonic() > self.deadline

    def pause(self, seconds: float) -> None:
        """Sleeps `seconds`, less when the limit comes first; wakes at once when stopped."""
        self._stopped.wait(min(seconds, max(0.0, self.deadline - time.monotonic())))

    def timed_out(self, job_id: Optional[str], cause: Optional[BaseException] = None) -> TimeoutError:
        what = f"Job {job_id}" if job_id else "Job submission"
        error = TimeoutError(f"{what} did not complete within {self.timeout}s. Check status at {self.CONSOLE_URL}")
        error.__cause__ = cause
        return error

    def close_if_due(self, job_id: str, cancel: Callable[[], Any], logger: logging.Logger) -> None:
        """Cancels the job and raises when the caller has stopped waiting or the limit has passed."""
        if self._stopped.is_set():
            self._cancel(job_id, cancel, logger, "its caller stopped waiting")
            raise RunAbandoned(f"Job {job_id} abandoned by its caller")
        if self.expired():
            self._cancel(job_id, cancel, logger, "the time-out")
            raise self.timed_out(job_id)

    def _cancel(self, job_id: str, cancel: Callable[[], Any], logger: logging.Logger, why: str) -> None:
        try:
            with ionq_requests_until(time.monotonic() + MIN_REQUEST_WINDOW_S, self.client_module):
                cancel()
            logger.warning(f"Cancelled job {job_id} after {why}")
        except Exception as e:
            logger.warning(self.masked(f"Could not cancel job {job_id} after {why}: {e}"))


async def run_in_worker(limit: JobLimit, function: Callable[..., Any], *args: Any) -> Any:
    """`function(*args)` in a worker thread; when the awaiting task is cancelled, `limit` is stopped so
    that the worker ends its polling (and cancels its job) instead of running on unseen."""
    try:
        return await asyncio.to_thread(function, *args)
    except asyncio.CancelledError:
        limit.stop()
        raise


# Jobs through cirq-ionq, run by the device itself -------------------------------------------------
# cirq-ionq's own wait polls for up to two hours and never cancels; these keep the device's limit.

CIRQ_TERMINAL_STATUSES = ("completed", "failed", "canceled", "cancelled", "deleted")


def submit_within(limit: JobLimit, submit: Callable[[], Any]) -> Any:
    """`submit()` with its requests bounded by `limit`; a failure once the limit has passed (a
    request cut short, or an SDK's retries outlasting their budget) is the limit's TimeoutError."""
    try:
        with limit.requests():
            return submit()
    except Exception as e:
        if isinstance(e, TimeoutError) or limit.expired():
            raise limit.timed_out(None, e) from e
        raise


def submit_cirq_job(service: Any, limit: JobLimit, **job: Any) -> Any:
    """`service.create_job(**job)` within `limit` (see `submit_within`)."""
    def submit() -> Any:
        with naming_endpoint("POST /jobs"):
            return service.create_job(**job)

    return submit_within(limit, submit)


def wait_for_cirq_job(job: Any, job_id: str, limit: JobLimit, poll_interval: float, logger: logging.Logger,
                      retry: Callable[[Exception], bool] = lambda error: False) -> tuple[str, float]:
    """Polls `job` until its status is terminal; returns the status and the seconds waited. A failed
    status read is raised, unless it timed out or `retry(error)` says to read again. At the time
    limit, or once the caller has stopped waiting, the job is cancelled and the wait ends (see
    `JobLimit`)."""
    start = time.time()
    while True:
        elapsed = time.time() - start
        limit.close_if_due(job_id, job.cancel, logger)
        try:
            with limit.requests(), naming_endpoint(f"GET /jobs/{job_id}"):
                status = job.status()
            logger.debug(limit.masked(f"Job {job_id} status: {status} (elapsed={elapsed:.1f}s)"))
            if status in CIRQ_TERMINAL_STATUSES:
                return status, elapsed
        except RequestDeadlineExceeded:
            pass  # the next pass ends the wait
        except Exception as error:
            # The SDK's retries of 429/5xx answers spending their budget ends no wait: the limit does.
            if not retry(error) and not isinstance(error, TimeoutError):
                raise
        limit.pause(poll_interval)


def fetch_cirq_histogram(service: Any, job_id: str, limit: JobLimit) -> Any:
    """The raw histogram of a completed job, as the service sent it: the device turns it into counts
    itself (cirq-ionq would round each outcome on its own, or sample, and fold unknown keys)."""
    try:
        with limit.requests(), naming_endpoint(f"GET /jobs/{job_id}/results/probabilities"):
            return service._client.get_results(job_id=job_id)
    except RequestDeadlineExceeded as e:
        raise limit.timed_out(job_id, e) from e


def measured_qubits(cirq_circuit: Any, key: str) -> Optional[list[int]]:
    """The line-qubit indices that the measurement under `key` reads, in its order; None when the
    circuit has no such measurement."""
    import cirq

    for operation in cirq_circuit.all_operations():
        gate = operation.gate
        if isinstance(gate, cirq.MeasurementGate) and gate.key == key:
            return [qubit.x for qubit in operation.qubits]
    return None


def tally_rows(rows: Any, total_shots: int) -> tuple[dict[str, int], dict[str, float]]:
    """Counts of per-shot rows of bits, keyed in the order outcomes first appear, and each count
    as a share of `total_shots`."""
    counts: dict[str, int] = {}
    for row in rows:
        key = "".join(str(int(value)) for value in row)
        counts[key] = counts.get(key, 0) + 1
    return counts, {key: count / total_shots for key, count in counts.items()}


def target_profile(target: str) -> tuple[int, BackendType]:
    """(max_qubits, backend type) of an IonQ target; the first matching name wins."""
    if "simulator" in target:
        return 29, BackendType.SIMULATOR
    if "aria" in target:
        return 25, BackendType.QPU
    if "forte" in target:
        return 32, BackendType.QPU
    return 11, BackendType.QPU


class VendorSdkBackend(QuantumBackend):
    """An IonQ device bridged through a vendor SDK, started on first use and again after `close`.

    A run's blocking SDK calls go to a worker thread, within the device's `timeout` (seconds,
    submission and waiting together); the key is masked in every error and log line the device
    raises or writes."""

    _SDK: ClassVar[str]            # the SDK's module, also "sdk" in the description
    _SDK_TITLE: ClassVar[str]      # the SDK's name in messages
    _PACKAGE: ClassVar[str]        # the IonQ bridge package to install
    _LABEL: ClassVar[str]          # the device's name in messages
    _SUPPORTED_GATES: ClassVar[tuple[GateType, ...]]
    _logger: ClassVar[logging.Logger]
    # Seconds between two status reads of a job (cirq-ionq's own wait reads every second).
    _poll_interval: float = 1.0

    api_key: Optional[str]
    target: str
    timeout: int
    _initialized: bool
    _sent_key: Optional[str]  # the key the SDK sends (`api_key`, or one it reads from the environment)
    _CLIENT_MODULE: ClassVar[str] = "cirq_ionq.ionq_client"

    @abstractmethod
    def _start(self) -> None:
        """Import the SDK and connect; raises ImportError when the SDK is missing."""

    @abstractmethod
    def _forget_connection(self) -> None:
        """Drop what `_start` made."""

    async def initialize(self) -> None:
        if self._initialized:
            return
        try:
            self._start()
            self._initialized = True
            self._logger.info(f"Initialized {self._LABEL} backend: {self.target}")
            return
        except ImportError:
            error: BaseException = ImportError(f"{self._PACKAGE} not installed. Install with: pip install {self._PACKAGE}")
            cause = None
        except Exception as e:
            error = RuntimeError(self._masked(f"Failed to initialize {self._LABEL} backend: {e}"))
            cause = masked_error(e, [self._sent_key])
        # Raised out here, so that a cause whose text shows the key is not carried along as context.
        raise error from cause

    def _masked(self, text: str) -> str:
        return redact(text, [self._sent_key])

    def _failure(self, what: str, error: Exception) -> BaseException:
        """Logs "{what}: {error}" at error level and returns what to raise: `error` itself, or a copy
        with the key masked when its text shows the key (raise it outside the handler)."""
        self._logger.error(self._masked(f"{what}: {error}"))
        return masked_error(error, [self._sent_key])

    def _job_limit(self) -> JobLimit:
        """The time limit of one run of this device, its SDK's requests bounded by it."""
        return JobLimit(self.timeout, self._CLIENT_MODULE, key=self._sent_key)

    async def _ensure_started(self) -> None:
        if not self._initialized:
            await self.initialize()

    async def _checked_shots(self, shots: Any) -> int:
        """`shots` as checked before a run (a negative count is refused before anything is sent);
        the device is started first when it is not yet."""
        shots = check_shots(shots)
        await self._ensure_started()
        return shots

    async def close(self) -> None:
        self._forget_connection()
        self._initialized = False
        self._logger.info(f"Closed {self._LABEL} backend")

    # About the device --------------------------------------------------------------

    def get_capabilities(self) -> BackendCapabilities:
        max_qubits, backend_type = target_profile(self.target)
        return BackendCapabilities(
            max_qubits=max_qubits,
            supported_gates=list(self._SUPPORTED_GATES),
            backend_type=backend_type,
            supports_mid_circuit_measurement=False,
            supports_reset=False,
            max_shots=10000,
            native_gate_set=list(_NATIVE_GATES),
            connectivity=None,
        )

    def get_backend_info(self) -> dict[str, Any]:
        return {
            "provider": "IonQ",
            "sdk": self._SDK,
            "target": self.target,
            "version": self._get_version(),
            "backend_type": self._get_backend_type().value,
        }

    def _get_backend_type(self) -> BackendType:
        return target_profile(self.target)[1]

    def _get_version(self) -> str:
        try:
            return importlib.import_module(self._SDK).__version__
        except (ImportError, AttributeError) as e:
            self._logger.warning(f"Could not determine {self._SDK_TITLE} version: {e}")
            return "unknown"

    def estimate_cost(self, circuit: QuantumCircuit, shots: int) -> float:
        shots = check_int(shots, "shots", exact=True)
        if self._get_backend_type() is BackendType.SIMULATOR:
            return 0.0
        gates = sum(1 for gate in circuit.gates if gate.gate_type != GateType.MEASURE)
        return (gates * shots) * _COST_PER_GATE_SHOT
