import math

import numpy as np
import pytest

from tarnvale.analysis.cost_forecaster import (HARDWARE_MODELS, CostForecaster, HardwareModel, estimate_execution_time,
                                               estimate_hardware_cost, estimate_resources)
from tarnvale.core import GateProgram
from program_checks import program_of as program


WORKED = program(2, ("H", [0]), ("H", [1]), ("CNOT", [0, 1]))


def test_models():
    assert list(HARDWARE_MODELS) == ["generic", "ibm_quantum", "ionq", "rigetti"]
    assert HardwareModel() == HARDWARE_MODELS["generic"] != HARDWARE_MODELS["ibm_quantum"]
    assert [HARDWARE_MODELS[k].max_qubits for k in HARDWARE_MODELS] == [127, 127, 32, 80]
    assert HardwareModel(name="x").t1 == 100.0 and HardwareModel(max_qubits=5).max_qubits == 5
    assert repr(HardwareModel()).startswith("HardwareModel(name='Generic', single_qubit_gate_time=0.05")
    with pytest.raises(TypeError):
        {HardwareModel()}


def test_worked_example():
    f = CostForecaster(WORKED)
    assert f.hardware is HARDWARE_MODELS["generic"]
    t = f.estimate_execution_time()
    assert t == pytest.approx(3.8 / 3)
    assert f.estimate_error_rate() == pytest.approx(0.032)
    decoherence = f.estimate_decoherence_error()
    assert type(decoherence) is np.float64
    assert decoherence == pytest.approx(1 - math.exp(-t / 100) * math.exp(-t / 50))
    cost = f.estimate_cost()
    assert list(cost) == ["base_cost_per_shot", "total_cost", "execution_time_seconds", "shots"]
    assert cost["base_cost_per_shot"] == pytest.approx(0.33) and cost["total_cost"] == pytest.approx(0.33 * 1024)
    assert cost["execution_time_seconds"] == pytest.approx(t * 1024 / 1e6) and cost["shots"] == 1024
    summary = f.summary()
    assert list(summary) == ["complexity", "execution_time_us", "error_rate", "decoherence_error",
                             "hardware_compatibility", "cost_estimate"]
    assert summary["complexity"] == {"n_qubits": 2, "total_gates": 3, "single_qubit_gates": 2, "two_qubit_gates": 1,
                                     "depth": 2}
    assert estimate_resources(WORKED) == summary
    zero = f.estimate_cost(0)
    assert (zero["total_cost"], zero["execution_time_seconds"]) == (0.0, 0.0)


@pytest.mark.parametrize("hardware, time", [("generic", 1.0), ("ionq", 100.0), ("rigetti", 2.0), ("IONQ", 1.0)])
def test_empty_program_time_is_measurement(hardware, time):
    import tarnvale.analysis

    assert estimate_execution_time(GateProgram(2), hardware) == time
    assert tarnvale.analysis.estimate_execution_time(GateProgram(2), hardware) == time


@pytest.mark.parametrize("n, hardware, compatible, issues, rate", [
    (5, "generic", True, [], 0.05),
    (50, "generic", True, [], 0.5),
    (51, "generic", True, ["High estimated error rate: 51.00%"], 0.51),
    (127, "generic", True, ["High estimated error rate: 100.00%"], 1.0),
    (128, "generic", False, ["Circuit requires 128 qubits, hardware supports 127", "High estimated error rate: 100.00%"],
     1.0),
    (33, "ionq", False, ["Circuit requires 33 qubits, hardware supports 32"], 0.033),
])
def test_compatibility(n, hardware, compatible, issues, rate):
    result = CostForecaster(GateProgram(n), HARDWARE_MODELS[hardware]).check_hardware_compatibility()
    assert list(result) == ["compatible", "issues", "hardware", "qubits_required", "estimated_error_rate"]
    assert (result["compatible"], result["issues"], result["qubits_required"]) == (compatible, issues, n)
    assert result["estimated_error_rate"] == pytest.approx(rate)


def test_rigetti_cap_and_names():
    p = program(2, *[("CNOT", [0, 1])] * 200)
    result = CostForecaster(p, HARDWARE_MODELS["rigetti"]).check_hardware_compatibility()
    assert result["compatible"] is True and result["estimated_error_rate"] == 1.0
    assert "High estimated error rate: 100.00%" in result["issues"]
    assert CostForecaster(p).check_hardware_compatibility()["hardware"] == "Generic"
    assert CostForecaster(p, HARDWARE_MODELS["ibm_quantum"]).check_hardware_compatibility()["hardware"] == "IBM Quantum"
    assert estimate_hardware_cost(WORKED, "IONQ") == estimate_hardware_cost(WORKED)
    assert CostForecaster(WORKED, None).hardware is HARDWARE_MODELS["generic"]


def test_argument_checks():
    with pytest.raises(TypeError, match="Argument 'shots' has incorrect type \\(expected int, got str\\)"):
        estimate_resources(WORKED, "generic", "10")
    with pytest.raises(TypeError, match="Argument 'hardware' has incorrect type \\(expected str, got NoneType\\)"):
        estimate_execution_time(WORKED, None)

    class Name(str):
        pass

    with pytest.raises(TypeError):
        estimate_hardware_cost(WORKED, Name("generic"))
    assert estimate_hardware_cost(WORKED, shots=2.9)["shots"] == 2
    assert CostForecaster(WORKED).estimate_cost(True)["shots"] == 1
