"""What the qsim and Lightning devices share: argument checks and batches, run on both."""

import asyncio
import re

import numpy as np
import pytest
import torch

from backends.simulator_programs import program
from tarnvale.backends.device_contract import GateType as DeviceGateType
from tarnvale.backends.device_contract import QuantumCircuit, QuantumGate
from tarnvale.backends.google_sim_device import GoogleSimDevice
from tarnvale.backends.gpu_statevector_device import GpuStatevectorDevice
from tarnvale.core import GateProgram

pytestmark = pytest.mark.filterwarnings("ignore::pennylane.exceptions.PennyLaneDeprecationWarning")


@pytest.fixture(params=[lambda: GoogleSimDevice(num_threads=2), GpuStatevectorDevice], ids=["qsim", "lightning"])
def device(request):
    return request.param()


@pytest.mark.parametrize("call", [
    lambda d: d.execute(program(1), shots=True),
    lambda d: d.execute(program(1), shots=10.0),
    lambda d: d.execute(program(1), parameters=[("a", 1)]),
    lambda d: d.execute_batch((program(1),)),
    lambda d: d.execute_batch([program(1)], parameters=({},)),
    lambda d: d.compute_expectation(program(1), "Z", parameters=[1]),
])
def test_arguments_of_the_wrong_type_are_refused(device, call):
    with pytest.raises(TypeError, match="has incorrect type"):
        call(device)


# Batches ---------------------------------------------------------------------------------


def test_batch_runs_in_order_with_paired_parameters(device):
    p = GateProgram(1)
    p.add_gate("RX", 0, parameters={"angle": "a"})
    results = device.execute_batch([p, p, program(2, ("X", 1))], shots=10, parameters=[{"a": 0.0}, {"a": np.pi}, None])
    assert [r.counts for r in results] == [{"0": 10}, {"1": 10}, {"01": 10}]
    assert [r.counts for r in device.execute_batch([program(1), program(1, ("X", 0))], shots=3)] == [{"0": 3}, {"1": 3}]
    assert device.execute_batch([]) == []


@pytest.mark.parametrize("n_circuits, parameters, message", [
    (3, [{}, None], "Number of circuits (3) must match number of parameter sets (2)"),
    (2, [{}], "Number of circuits (2) must match number of parameter sets (1)"),
])
def test_batch_with_too_few_parameter_sets_is_refused(device, monkeypatch, n_circuits, parameters, message):
    ran = []
    monkeypatch.setattr(device, "execute", lambda *a, **k: ran.append(a))
    with pytest.raises(ValueError) as error:
        device.execute_batch([program(1) for _ in range(n_circuits)], parameters=parameters)
    assert str(error.value) == message
    assert ran == []


def test_batch_ignores_extra_parameter_sets(device):
    assert len(device.execute_batch([program(1)], shots=5, parameters=[{}, {"a": 1.0}])) == 1


# Device circuits -----------------------------------------------------------------------------


# A device circuit's angle is read as the lowering reads it: text became a symbolic parameter, and
# a one-element array or None dropped the angle, so the gate failed later or ran as something else.
@pytest.mark.parametrize("angle", [np.pi, np.float32(np.pi), np.array(np.pi), torch.tensor(np.pi, dtype=torch.float64)],
                         ids=repr)
def test_device_circuit_angles_run_as_their_number(device, angle):
    circuit = QuantumCircuit(1, [QuantumGate(DeviceGateType.RX, [0], {"angle": angle})])
    assert asyncio.run(device.execute_circuit(circuit, shots=20)).counts == {"1": 20}


@pytest.mark.parametrize("angle, message", [
    (float("nan"), "angle nan is not a finite number"),
    (float("inf"), "angle inf is not a finite number"),
    ("0.3", "non-numeric 'angle': '0.3'"),
    (np.array([0.3]), "non-numeric 'angle'"),
    (None, "non-numeric 'angle': None"),
])
def test_device_circuit_angles_the_lowering_refuses_are_refused_by_name(device, angle, message):
    circuit = QuantumCircuit(1, [QuantumGate(DeviceGateType.RY, [0], {"angle": angle})])
    with pytest.raises(ValueError, match=re.escape("gate RY on qubit(s) [0]") + ".*" + re.escape(message)):
        asyncio.run(device.execute_circuit(circuit, shots=20))
