"""Hardware models and a resource estimator: time, error, decoherence, compatibility and cost.

Times are microseconds (except "execution_time_seconds"), error figures probabilities, costs
abstract units. This estimator's `estimate_execution_time` is unrelated to the optimisation
package's per-layer function of the same name.
"""

from __future__ import annotations

from dataclasses import dataclass

import numpy as np

from tarnvale._args import check_int, check_type
from tarnvale.analysis.complexity import CircuitComplexity
from tarnvale.core import GateProgram  # noqa: F401  the estimator's gate model


@dataclass
class HardwareModel:
    name: str = "Generic"
    single_qubit_gate_time: float = 0.05
    two_qubit_gate_time: float = 0.3
    measurement_time: float = 1.0
    single_qubit_error_rate: float = 0.001
    two_qubit_error_rate: float = 0.01
    readout_error_rate: float = 0.01
    t1: float = 100.0
    t2: float = 50.0
    max_qubits: int = 127
    connectivity: str = "all-to-all"


HARDWARE_MODELS: dict[str, HardwareModel] = {
    "generic": HardwareModel(),
    "ibm_quantum": HardwareModel("IBM Quantum", 0.05, 0.3, 1.0, 5e-4, 0.01, 0.015, 100.0, 80.0, 127, "grid"),
    "ionq": HardwareModel("IonQ", 10.0, 200.0, 100.0, 1e-4, 0.005, 0.001, 1000000.0, 500000.0, 32, "all-to-all"),
    "rigetti": HardwareModel("Rigetti", 0.05, 0.2, 2.0, 0.001, 0.02, 0.03, 50.0, 30.0, 80, "linear"),
}

_HIGH_ERROR = 0.5


class CostForecaster:
    """Estimates for one program on one hardware model (the "generic" record by default)."""

    def __init__(self, circuit, hardware_model: HardwareModel | None = None):
        self.circuit = circuit
        self.hardware = hardware_model if hardware_model else HARDWARE_MODELS["generic"]
        self.complexity = CircuitComplexity(circuit)

    def estimate_execution_time(self) -> float:
        single = self.complexity.single_qubit_gate_count()
        two = self.complexity.two_qubit_gate_count()
        depth = self.complexity.depth()
        total = self.complexity.total_gates()
        hw = self.hardware
        average = (single * hw.single_qubit_gate_time + two * hw.two_qubit_gate_time) / (total if total >= 1 else 1)
        return depth * average + hw.measurement_time

    def estimate_error_rate(self) -> float:
        hw = self.hardware
        gate_error = (self.complexity.single_qubit_gate_count() * hw.single_qubit_error_rate
                      + self.complexity.two_qubit_gate_count() * hw.two_qubit_error_rate)
        readout_error = self.circuit.n_qubits * hw.readout_error_rate
        total = gate_error + readout_error
        return 1.0 if total > 1.0 else total

    def estimate_decoherence_error(self):
        t = self.estimate_execution_time()
        t1_error = 1 - np.exp(-t / self.hardware.t1)
        t2_error = 1 - np.exp(-t / self.hardware.t2)
        return 1 - (1 - t1_error) * (1 - t2_error)

    def check_hardware_compatibility(self) -> dict:
        q, hw = self.circuit.n_qubits, self.hardware
        compatible, issues = True, []
        if q > hw.max_qubits:
            compatible = False
            issues.append(f"Circuit requires {q} qubits, hardware supports {hw.max_qubits}")
        error_rate = self.estimate_error_rate()
        if error_rate > _HIGH_ERROR:
            issues.append(f"High estimated error rate: {error_rate:.2%}")
        return {"compatible": compatible, "issues": issues, "hardware": hw.name, "qubits_required": q,
                "estimated_error_rate": error_rate}

    def estimate_cost(self, shots=1024) -> dict:
        shots = check_int(shots, "shots")
        t = self.estimate_execution_time()
        qubit_cost = self.circuit.n_qubits * 0.1
        gate_cost = self.complexity.total_gates() * 0.01
        depth_cost = self.complexity.depth() * 0.05
        base_cost = (qubit_cost + gate_cost) + depth_cost
        return {"base_cost_per_shot": base_cost, "total_cost": base_cost * shots,
                "execution_time_seconds": t * shots / 1_000_000, "shots": shots}

    def summary(self, shots=1024) -> dict:
        shots = check_int(shots, "shots")
        return {
            "complexity": self.complexity.summary(),
            "execution_time_us": self.estimate_execution_time(),
            "error_rate": self.estimate_error_rate(),
            "decoherence_error": self.estimate_decoherence_error(),
            "hardware_compatibility": self.check_hardware_compatibility(),
            "cost_estimate": self.estimate_cost(shots),
        }


def _forecaster(circuit, hardware) -> CostForecaster:
    check_type(hardware, "hardware", str)
    generic = HARDWARE_MODELS["generic"]
    return CostForecaster(circuit, HARDWARE_MODELS.get(hardware, generic))


def estimate_resources(circuit, hardware="generic", shots=1024) -> dict:
    shots = check_int(shots, "shots")
    return _forecaster(circuit, hardware).summary(shots)


def estimate_execution_time(circuit, hardware="generic") -> float:
    return _forecaster(circuit, hardware).estimate_execution_time()


def estimate_hardware_cost(circuit, hardware="generic", shots=1024) -> dict:
    shots = check_int(shots, "shots")
    return _forecaster(circuit, hardware).estimate_cost(shots)
