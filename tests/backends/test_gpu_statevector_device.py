"""The Lightning device on the real pennylane-lightning, checked against the engine.

There is no GPU here: GPU requests are tested on their CPU fallback, and the one path where a
GPU simulator exists uses a stand-in for PennyLane's GPU device that runs on the CPU simulator.
"""

import asyncio
import logging
import re

import numpy as np
import pennylane as qml
import pytest
import torch

from backends.simulator_programs import (
    TWELVE,
    assert_agrees_with_engine,
    assert_counts_match,
    engine_state,
    program,
)
from program_checks import fidelity, random_program
from tarnvale import _engine
from tarnvale.backends import gpu_statevector_device as module
from tarnvale.backends.device_contract import BackendType, CircuitBuilder, ExecutionResult, QuantumCircuit, QuantumGate
from tarnvale.backends.device_contract import GateType as DeviceGateType
from tarnvale.backends.gpu_statevector_device import GpuStatevectorDevice, create_gpu_statevector_device
from tarnvale.core import GateProgram, GateType

pytestmark = pytest.mark.filterwarnings("ignore::pennylane.exceptions.PennyLaneDeprecationWarning")

LOGGER = module.__name__


@pytest.fixture
def device():
    return GpuStatevectorDevice()


def records(caplog):
    return [(r.levelname, r.getMessage()) for r in caplog.records if r.name == LOGGER]


# Same programs, same answers as the engine ---------------------------------------------


@pytest.mark.parametrize("seed, n_qubits, idle", [(1, 1, 0), (2, 2, 0), (3, 3, 1), (4, 5, 0), (5, 6, 2), (6, 8, 0)])
def test_random_programs_agree_with_the_engine(device, seed, n_qubits, idle):
    assert_agrees_with_engine(device, seed, n_qubits, idle, fidelity_tolerance=1e-10, z_tolerance=1e-10)


def test_pennylane_observable_is_used_unchanged(device):
    p = random_program(7, 3, 30, TWELVE)
    z2 = _engine.expval_z(engine_state(p))[2]
    assert device.compute_expectation(p, qml.PauliZ(2)) == pytest.approx(z2, abs=1e-10)


# Construction, the GPU probe and its fallback --------------------------------------------


@pytest.mark.parametrize("make", [lambda: GpuStatevectorDevice(device="lightning.gpu"),
                                  lambda: GpuStatevectorDevice(device="auto"),
                                  lambda: create_gpu_statevector_device()],
                         ids=["lightning.gpu", "auto", "factory"])
def test_gpu_request_falls_back_to_cpu(caplog, make):
    with pytest.raises(Exception) as missing:
        qml.device("lightning.gpu", wires=2)
    caplog.set_level(logging.INFO, logger=LOGGER)
    dev = make()
    assert dev.device_name == "lightning.qubit"
    assert dev._gpu_available is False
    assert dev.get_capabilities().max_qubits == 25
    assert records(caplog) == [
        ("WARNING", f"GPU device unavailable ({missing.value}), falling back to CPU"),
        ("INFO", "GpuStatevectorDevice initialized (device=lightning.qubit)"),
    ]
    result = dev.execute(program(2, ("X", 0)), shots=10)
    assert result.counts == {"10": 10}
    assert result.metadata["device"] == "lightning.qubit" and result.metadata["gpu_used"] is False


@pytest.fixture
def gpu_stand_in(monkeypatch):
    """PennyLane with a "lightning.gpu" that works (on the CPU simulator); records the names asked for."""
    asked = []
    real_device = qml.device

    def device(name, *args, **kwargs):
        asked.append(name)
        return real_device("lightning.qubit" if name == "lightning.gpu" else name, *args, **kwargs)

    monkeypatch.setattr(qml, "device", device)
    return asked


def test_working_gpu_is_chosen(caplog, gpu_stand_in):
    caplog.set_level(logging.INFO, logger=LOGGER)
    dev = GpuStatevectorDevice(device="auto")
    assert (dev.device_name, dev._gpu_available) == ("lightning.gpu", True)
    assert dev.get_capabilities().max_qubits == 30
    assert records(caplog) == [("INFO", "Lightning GPU device available"),
                               ("INFO", "GpuStatevectorDevice initialized (device=lightning.gpu)")]
    result = dev.execute(program(2, ("H", 0), ("CNOT", [0, 1])), shots=200)
    assert set(result.counts) <= {"00", "11"}
    assert result.metadata == {"backend": "lightning", "device": "lightning.gpu", "shots": 200,
                               "num_qubits": 2, "gpu_used": True}


@pytest.mark.parametrize("make", [lambda: GpuStatevectorDevice(), lambda: create_gpu_statevector_device(use_gpu=False),
                                  lambda: GpuStatevectorDevice(device="default.qubit")])
def test_cpu_devices_make_no_trial_device(gpu_stand_in, make):
    dev = make()
    assert gpu_stand_in == []
    assert dev._gpu_available is False and dev.get_capabilities().max_qubits == 25
    assert dev.device_name in ("lightning.qubit", "default.qubit")


def test_wires_and_shots_are_recorded_only(device):
    dev = GpuStatevectorDevice(wires=4, shots=50)
    assert (dev.n_wires, dev.default_shots, dev.dev) == (4, 50, None)
    result = dev.execute(program(2, ("X", 1)))
    assert result.total_shots == 1000 and result.counts == {"01": 1000}


def test_create_device(device):
    exact = device._create_device(3)
    assert len(exact.wires) == 3 and not exact.shots
    assert device._create_device(3, shots=100).shots.total_shots == 100


def test_capabilities(device):
    first, second = device.get_capabilities(), device.get_capabilities()
    assert first is not second and first == second
    assert first.backend_type is BackendType.SIMULATOR
    assert first.supported_gates == TWELVE and first.native_gate_set == TWELVE
    assert first.supported_gates is not first.native_gate_set


@pytest.mark.parametrize("kwargs", [{"device": 1}, {"wires": 2.0}, {"wires": True}, {"shots": "10"}])
def test_constructor_refuses_wrong_types(kwargs):
    with pytest.raises(TypeError, match="has incorrect type"):
        GpuStatevectorDevice(**kwargs)


def test_missing_pennylane(monkeypatch):
    monkeypatch.setattr(module, "HAS_PENNYLANE", False)
    message = "PennyLane is required for GpuStatevectorDevice. Install with: pip install pennylane pennylane-lightning"
    for make in (GpuStatevectorDevice, create_gpu_statevector_device):
        with pytest.raises(ImportError) as error:
            make()
        assert str(error.value) == message


# Translation --------------------------------------------------------------------------


@pytest.mark.parametrize("gates, expected", [
    ([("H", 0), ("CNOT", [0, 1])], [qml.Hadamard(0), qml.CNOT([0, 1])]),
    ([("SWAP", [3, 1])], [qml.SWAP([3, 1])]),
    ([("RY", 2, {"angle": 0.5})], [qml.RY(0.5, wires=2)]),
    ([("S", 1), ("T", 2), ("CZ", [2, 0])], [qml.S(1), qml.T(2), qml.CZ([2, 0])]),
])
def test_translation(device, gates, expected):
    ops = device._unified_to_pennylane(program(4, *gates))
    assert len(ops) == len(expected)
    assert all(qml.equal(a, b) for a, b in zip(ops, expected))


def test_translation_reads_bound_symbols_and_ignores_controls(device):
    p = GateProgram(3)
    p.add_gate("RY", 0, parameters={"angle": "theta"})
    p.add_gate("CNOT", [1, 2], controls=[0])
    ops = device._unified_to_pennylane(p.bind_parameters({"theta": 1.25}))
    assert qml.equal(ops[0], qml.RY(1.25, wires=0)) and qml.equal(ops[1], qml.CNOT([1, 2]))
    with pytest.raises(ValueError, match="unbound symbolic angle 'theta'"):
        device._unified_to_pennylane(p)


@pytest.mark.parametrize("gates", [
    [("X", 0), ("X", 1), ("CCX", [0, 1, 2])],
    [("X", 2), ("H", 0), ("CSWAP", [2, 0, 1])],
    [("H", 0), ("H", 3), ("RY", 1, {"angle": 0.4}), ("CCX", [3, 0, 1]), ("RX", 2, {"angle": -1.1}),
     ("CSWAP", [1, 3, 2]), ("T", 3), ("CCX", [2, 1, 0]), ("CSWAP", [0, 2, 3])],
])
def test_three_qubit_gates_agree_with_the_engine(device, gates):
    p = program(4, *gates)
    assert fidelity(device.get_state_vector(p), engine_state(p)) >= 1 - 1e-12


NATIVE = [GateType.GPI, GateType.GPI2, GateType.MS]


@pytest.mark.parametrize("seed", range(20))
def test_ionq_native_gates_run_as_the_engine_runs_them(device, seed):
    p = random_program(seed, 3, 12, [*NATIVE, GateType.H, GateType.CNOT, GateType.RZ])
    assert np.max(np.abs(device.get_state_vector(p) - engine_state(p))) < 1e-12
    assert device.compute_expectation(p, "Z") == pytest.approx(_engine.expval_z(engine_state(p))[0], abs=1e-12)


def test_ionq_native_gates_are_sampled_and_keep_their_defaults(device):
    entangling = program(2, ("MS", [0, 1], {"angle": np.pi / 2}))
    np.testing.assert_allclose(device.get_state_vector(entangling), [2 ** -0.5, 0, 0, -1j * 2 ** -0.5], atol=1e-12)
    assert set(device.execute(entangling, shots=500).counts) == {"00", "11"}
    # GPI(0) is X; MS without an angle entangles by π/4; GPI2 reads a bound symbolic phase.
    assert device.execute(program(2, ("GPI", 1)), shots=20).counts == {"01": 20}
    p = program(2, ("MS", [1, 0]))
    p.add_gate("GPI2", 0, parameters={"phi": "phase"})
    p = p.bind_parameters({"phase": 0.3})
    assert fidelity(device.get_state_vector(p), engine_state(p)) >= 1 - 1e-12


@pytest.mark.parametrize("change, message", [
    (lambda p: setattr(p.gates[2], "gate_type", "ISWAP"), "Gate type ISWAP not supported in PennyLane conversion"),
    (lambda p: setattr(p.gates[2], "targets", [0, 1, 2]), "Unsupported gate configuration: "),
    (lambda p: setattr(p.gates[0], "targets", [0, 2]), "Unsupported gate configuration: "),
    (lambda p: p.gates[1].parameters.update(phi=float("nan")),
     "GPI gate on qubits [1]: phi nan is not a finite number"),
], ids=["unknown type", "CNOT on three qubits", "H on two qubits", "NaN phase"])
def test_a_gate_that_cannot_run_is_refused_by_name(device, caplog, change, message):
    p = program(3, ("H", 0), ("GPI", 1, {"phi": 0.1}), ("CNOT", [0, 1]), ("CCX", [0, 1, 2]))
    change(p)
    for run in (device._unified_to_pennylane, device.get_state_vector, lambda p: device.execute(p, 10),
                lambda p: device.execute(p, 0), lambda p: device.compute_expectation(p, "Z")):
        with pytest.raises(ValueError, match=re.escape(message)):
            run(p)


# Sampling, state and expectation -------------------------------------------------------------


@pytest.mark.parametrize("p, shots, counts", [
    (program(2, ("X", 0)), 0, {}),  # as the other devices: no shots, no counts
    (program(1, ("X", 0)), 1, {"1": 1}),
    (program(1, ("X", 0)), 7, {"1": 7}),
    (program(3, ("H", 1)), 1, None),
    (program(3), 1000, {"000": 1000}),
    (program(2, ("X", 0)), 50, {"10": 50}),
])
def test_sampling_shapes(device, p, shots, counts):
    result = device.execute(p, shots=shots)
    if counts is not None:
        assert result.counts == counts
    assert sum(result.counts.values()) == shots and result.total_shots == shots
    assert all(len(key) == p.n_qubits for key in result.counts)
    assert all(type(c) is int for c in result.counts.values())


def test_keys_ascend_and_probabilities_are_count_over_shots(device):
    result = device.execute(program(2, ("H", 0), ("H", 1)), shots=999)
    assert list(result.counts) == ["00", "01", "10", "11"] == list(result.probabilities)
    assert all(result.probabilities[k] == result.counts[k] / 999 for k in result.counts)


def test_empty_program_state_and_expectation(device):
    p = program(3)
    np.testing.assert_array_equal(device.get_state_vector(p), np.eye(8)[0])
    assert device.compute_expectation(p, "Z") == 1.0


@pytest.mark.parametrize("gates, z", [([("X", 0)], -1.0), ([("X", 1)], 1.0), ([("H", 0)], 0.0)])
def test_z_looks_at_qubit_zero(device, gates, z):
    assert device.compute_expectation(program(2, *gates), "Z") == pytest.approx(z, abs=1e-12)


def test_parameters_bind_a_copy(device):
    p = GateProgram(1)
    p.add_gate("RX", 0, parameters={"angle": "a"})
    assert device.execute(p, shots=20, parameters={"a": np.pi}).counts == {"1": 20}
    assert device.compute_expectation(p, "Z", parameters={"a": np.pi}) == pytest.approx(-1.0)
    assert p.parameters["a"].value is None and p.parameters["a"].is_symbolic
    for empty in (None, {}):
        with pytest.raises(ValueError, match="unbound"):
            device.execute(p, shots=5, parameters=empty)


def test_run_failure_is_logged_and_raised(device, caplog, monkeypatch):
    def broken():
        raise RuntimeError("sampler broke")

    monkeypatch.setattr(qml, "sample", broken)
    caplog.set_level(logging.ERROR, logger=LOGGER)
    with pytest.raises(RuntimeError, match="sampler broke"):
        device.execute(program(1, ("H", 0)), shots=5)
    assert records(caplog) == [("ERROR", "Lightning execution failed: sampler broke")]


# Lifecycle and the contract ---------------------------------------------------------------


def test_closed_device(device, caplog):
    caplog.set_level(logging.INFO, logger=LOGGER)
    before = device.get_capabilities()
    assert device.close() is None and device.close() is None
    assert records(caplog) == [("INFO", "Lightning backend closed")] * 2
    assert device._initialized is False and device.dev is None
    assert device.is_available() is False and device.get_backend_info()["status"] == "not_initialized"
    assert device.get_capabilities() == before
    for run in (lambda: device.execute(program(1)), lambda: device.get_state_vector(program(1)),
                lambda: device.execute_batch([program(1)]), lambda: asyncio.run(device.execute_circuit(program(1)))):
        with pytest.raises(RuntimeError) as error:
            run()
        assert str(error.value) == "GpuStatevectorDevice not initialized"
    assert device.execute_batch([]) == []
    with pytest.raises(RuntimeError, match="^GpuStatevectorDevice not initialized$"):
        device.compute_expectation(program(1, ("X", 0)), "Z")
    asyncio.run(device.initialize())
    assert device.is_available() is False


def test_reset_changes_nothing(device):
    before = dict(vars(device))
    assert device.reset() is None
    assert vars(device) == before


def test_contract_operations(device):
    asyncio.run(device.initialize())
    assert device.is_available() is True
    assert device.get_backend_info() == {"name": "lightning", "type": "simulator", "device": "lightning.qubit",
                                         "max_qubits": 25, "gpu_used": False, "status": "available"}
    bell = CircuitBuilder(2).h(0).cnot(0, 1).measure_all().build()
    result = asyncio.run(device.execute_circuit(bell, shots=2000))
    assert isinstance(result, ExecutionResult) and result.total_shots == 2000
    assert_counts_match(result.counts, np.array([1, 0, 0, 1]) / np.sqrt(2), 2000)

    rotated = CircuitBuilder(3).rx(2, np.pi).swap(2, 0).build()
    assert asyncio.run(device.execute_circuit(rotated, shots=10)).counts == {"100": 10}

    p = GateProgram(1)
    p.add_gate("RY", 0, parameters={"angle": "a"})
    result = asyncio.run(device.execute_circuit(p, shots=10, parameters={"a": np.pi}, name="ignored"))
    assert result.counts == {"1": 10}


@pytest.mark.parametrize("circuit, error, message", [
    (CircuitBuilder(2).measure(0).x(0).build(), ValueError, "mid-circuit measurement"),
    (QuantumCircuit(1, [QuantumGate(DeviceGateType.PHASE, [0], {"angle": 0.3})]), ValueError,
     "does not support GateType.PHASE"),
    ("not a circuit", TypeError, "cannot run a str"),
])
def test_device_circuits_the_device_cannot_run(device, circuit, error, message):
    with pytest.raises(error, match=message):
        asyncio.run(device.execute_circuit(circuit))


@pytest.mark.parametrize("angle", [float("nan"), float("inf"), -np.inf, np.float64("nan")])
@pytest.mark.parametrize("run", [lambda d, p: d.execute(p, shots=50), lambda d, p: d.get_state_vector(p),
                                 lambda d, p: d.compute_expectation(p, "Z")], ids=["execute", "state", "expectation"])
def test_non_finite_angles_are_refused(device, angle, run):
    # Lightning turns such an angle into a state of NaNs and samples it all the same.
    direct = GateProgram(2).add_gate("H", 0).add_gate("RY", 1, parameters={"angle": angle})
    bound = GateProgram(2).add_gate("RZ", 0, parameters={"angle": "t"}).bind_parameters({"t": angle})
    for program, gate in ((direct, r"RY gate on qubits \[1\]"), (bound, r"RZ gate on qubits \[0\]")):
        with pytest.raises(ValueError, match=gate + r": angle -?(nan|inf) is not a finite number"):
            run(device, program)


@pytest.mark.parametrize("angle", [np.array(np.nan), qml.numpy.tensor(np.inf), torch.tensor(np.nan)],
                         ids=["0-d array", "pennylane tensor", "0-d torch tensor"])
def test_non_finite_array_values_bound_to_angles_are_refused(device, angle):
    # Bound values are kept as given: an array holding a NaN must not pass for a finite angle.
    bound = GateProgram(2).add_gate("RZ", 0, parameters={"angle": "t"}).bind_parameters({"t": angle})
    for run in (lambda p: device.execute(p, shots=50), device.get_state_vector):
        with pytest.raises(ValueError, match=r"RZ gate on qubits \[0\]: angle .*(nan|inf).* is not a finite number"):
            run(bound)


@pytest.mark.parametrize("angle", ["0.3", 1j, np.array([0.3]), np.array([np.nan]), torch.tensor([0.3])],
                         ids=["text", "complex", "1-element array", "1-element array of NaN", "1-element tensor"])
def test_angles_that_are_no_number_are_refused_as_the_lowering_refuses_them(device, angle):
    # PennyLane would run a 1-element array as a batch of one, and fail on the others in its own words.
    bound = GateProgram(2).add_gate("RZ", 0, parameters={"angle": "t"}).bind_parameters({"t": angle})
    with pytest.raises(ValueError) as lowering:
        engine_state(bound)
    for run in (lambda p: device.execute(p, shots=50), device.get_state_vector,
                lambda p: device.compute_expectation(p, "Z")):
        with pytest.raises(ValueError, match=re.escape(str(lowering.value))):
            run(bound)


def test_gates_run_as_the_lowering_reads_their_parameters(device):
    # A fixed gate's parameters mean nothing to it; a rotation reads only its "angle".
    p = program(2, ("H", 0, {"angle": 0.3}), ("CNOT", [0, 1], {"angle": 0.3}), ("RX", 1, {"angle": 0.4, "phi": 1.0}),
                ("X", 0, {"theta": 1.0}))
    assert fidelity(device.get_state_vector(p), engine_state(p)) >= 1 - 1e-12
    for parameters in (None, {"theta": 1.0}):
        with pytest.raises(ValueError, match=r"^Gate 0 \(RX\) has no 'angle' parameter$"):
            device.get_state_vector(program(1, ("RX", 0, parameters)))
