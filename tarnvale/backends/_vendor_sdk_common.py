"""What the two SDK-bridged IonQ devices (through Cirq, through Qiskit) share: starting and closing,
the targets' sizes, capabilities, description and cost; and, for the devices that send Cirq
circuits, the rewrite of gates cirq-ionq cannot serialise.

A device names its SDK, its package, its gate set and its module's logger; messages go to that
logger, so each device logs under its own module's name.
"""

from __future__ import annotations

import contextlib
import importlib
import json
import logging
import threading
import time
from abc import abstractmethod
from collections.abc import Mapping
from typing import Any, Callable, ClassVar, Iterator

import numpy as np

from tarnvale._args import check_int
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


def counts_from_probabilities(probabilities: Mapping[str, float], total_shots: int) -> dict[str, int]:
    """Shots per outcome by largest remainder: each outcome gets the floor of p·shots, and the shots
    that rounding dropped go one each to the largest remainders (ties to the earlier outcome).

    The counts add up to the rounded sum of p·shots: exactly `total_shots` when the probabilities
    add up to one (three outcomes of 1/3 at 1000 shots give 334, 333, 333, not 999 in all).
    Every outcome keeps its key, zero counts included.
    """
    keys = list(probabilities)
    weights = np.array([float(probabilities[key]) for key in keys], dtype=np.float64)
    if not np.isfinite(weights).all() or (weights < 0).any():
        raise ValueError(f"Probabilities must be finite and non-negative, got {dict(probabilities)}")
    exact = weights * total_shots
    counts = np.floor(exact).astype(np.int64)
    left = int(round(float(exact.sum()))) - int(counts.sum())
    if left > 0:
        order = np.argsort(-(exact - counts), kind="stable")
        counts[order[:left]] += 1
    return {key: int(count) for key, count in zip(keys, counts)}


def check_histogram(histogram: Any, n_qubits: int, job_id: str) -> None:
    """An IonQ histogram names each outcome by a decimal integer in [0, 2^n); anything else would be
    folded into another outcome by the conversion to bits, so it is refused."""
    if not isinstance(histogram, Mapping) or not histogram:
        raise ValueError(f"IonQ job {job_id} returned an empty histogram")
    limit = 1 << n_qubits
    for key in histogram:
        try:
            outcome = int(key)
        except (TypeError, ValueError):
            outcome = -1
        if not 0 <= outcome < limit:
            raise ValueError(f"IonQ job {job_id} returned histogram key {key!r}, outside the outcomes 0 to "
                             f"{limit - 1} of its {n_qubits} qubit(s)")


def keep_fetched_histograms(service: Any) -> dict:
    """Makes `service`'s client remember, per job id, the raw histogram it fetched last.

    cirq-ionq turns histograms into results on its own, folding a key beyond the qubit range into
    another outcome and failing on an empty histogram with a bare StopIteration; with the raw
    histogram at hand the device can check it first (`check_histogram`). Only this service's client
    is wrapped.
    """
    fetched: dict = {}
    client = getattr(service, "_client", None)
    if client is None or not callable(getattr(client, "get_results", None)):
        return fetched
    fetch = client.get_results

    def get_results(job_id: str, *args: Any, **kwargs: Any) -> Any:
        histogram = fetch(job_id, *args, **kwargs)
        fetched[job_id] = histogram
        if not histogram:
            raise ValueError(f"IonQ job {job_id} returned an empty histogram")
        return histogram

    client.get_results = get_results
    return fetched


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


# Request time limits for cirq-ionq ---------------------------------------------------------------

class RequestDeadlineExceeded(TimeoutError):
    """A request to IonQ was about to start after the caller's time limit."""


_request_limits = threading.local()


class _BoundedRequests:
    """Stands in for `requests` inside cirq-ionq's client: within `ionq_requests_until` on the calling
    thread, every request gets a socket timeout of the time left and none starts past the limit;
    elsewhere requests go through unchanged. cirq-ionq passes no timeout of its own and retries
    for up to an hour, so this is where a device's time limit can reach its requests."""

    def __init__(self, real: Any):
        self._real = real

    def __getattr__(self, name: str) -> Any:
        return getattr(self._real, name)

    def _send(self, method: str, *args: Any, **kwargs: Any) -> Any:
        deadline = getattr(_request_limits, "deadline", None)
        if deadline is not None:
            remaining = deadline - time.monotonic()
            if remaining <= 0:
                raise RequestDeadlineExceeded("IonQ request not sent: the time limit has passed")
            kwargs.setdefault("timeout", remaining)
        return getattr(self._real, method)(*args, **kwargs)

    def get(self, *args: Any, **kwargs: Any) -> Any:
        return self._send("get", *args, **kwargs)

    def post(self, *args: Any, **kwargs: Any) -> Any:
        return self._send("post", *args, **kwargs)

    def put(self, *args: Any, **kwargs: Any) -> Any:
        return self._send("put", *args, **kwargs)

    def delete(self, *args: Any, **kwargs: Any) -> Any:
        return self._send("delete", *args, **kwargs)


@contextlib.contextmanager
def ionq_requests_until(deadline: float) -> Iterator[None]:
    """Bounds cirq-ionq's requests on this thread by `deadline` (a `time.monotonic()` reading)."""
    from cirq_ionq import ionq_client

    if not isinstance(ionq_client.requests, _BoundedRequests):
        ionq_client.requests = _BoundedRequests(ionq_client.requests)
    previous = getattr(_request_limits, "deadline", None)
    _request_limits.deadline = deadline
    try:
        yield
    finally:
        _request_limits.deadline = previous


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
    """An IonQ device bridged through a vendor SDK, started on first use and again after `close`."""

    _SDK: ClassVar[str]            # the SDK's module, also "sdk" in the description
    _SDK_TITLE: ClassVar[str]      # the SDK's name in messages
    _PACKAGE: ClassVar[str]        # the IonQ bridge package to install
    _LABEL: ClassVar[str]          # the device's name in messages
    _SUPPORTED_GATES: ClassVar[tuple[GateType, ...]]
    _logger: ClassVar[logging.Logger]

    target: str
    _initialized: bool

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
        except ImportError:
            raise ImportError(f"{self._PACKAGE} not installed. Install with: pip install {self._PACKAGE}") from None
        except Exception as e:
            raise RuntimeError(f"Failed to initialize {self._LABEL} backend: {e}") from e

    async def _ensure_started(self) -> None:
        if not self._initialized:
            await self.initialize()

    async def _checked_shots(self, shots: Any) -> int:
        """`shots` as checked before a run; the device is started first when it is not yet."""
        shots = check_int(shots, "shots", exact=True)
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
