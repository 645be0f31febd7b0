"""What the two SDK-bridged IonQ devices (through Cirq, through Qiskit) share: starting and closing,
the targets' sizes, capabilities, description and cost; and, for the devices that send Cirq
circuits, the rewrite of gates cirq-ionq cannot serialise.

A device names its SDK, its package, its gate set and its module's logger; messages go to that
logger, so each device logs under its own module's name.
"""

from __future__ import annotations

import importlib
import logging
from abc import abstractmethod
from typing import Any, ClassVar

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
