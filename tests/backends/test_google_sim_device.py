"""The qsim device on the real qsimcirq, checked against the engine.

qsim computes in single precision, so states agree to about 1e-7 per amplitude. There is no
GPU here: GPU requests are tested on their CPU fallback, and the one path where a GPU
simulator exists stands in qsim's CPU module for its GPU module, for construction only.
"""

import asyncio
import logging
import subprocess

import numpy as np
import pytest
import qsimcirq
import qsimcirq.qsim_simulator

import fresh_python
from backends.simulator_programs import TWELVE, assert_agrees_with_engine, assert_counts_match, program
from tarnvale.backends import google_sim_device as module
from tarnvale.backends.device_contract import BackendType, CircuitBuilder
from tarnvale.backends.google_sim_device import GoogleSimDevice, create_google_sim_device
from tarnvale.core import GateProgram

LOGGER = module.__name__


@pytest.fixture
def device():
    return GoogleSimDevice(num_threads=2)


def records(caplog):
    return [(r.levelname, r.getMessage()) for r in caplog.records if r.name == LOGGER]


# Same programs, same answers as the engine ---------------------------------------------


@pytest.mark.parametrize("seed, n_qubits, idle", [(1, 1, 0), (2, 2, 0), (3, 3, 1), (4, 5, 0), (5, 6, 2), (6, 8, 0),
                                                  (7, 4, 3)])
def test_random_programs_agree_with_the_engine(device, seed, n_qubits, idle):
    # Idle qubits are the last ones; qsim would otherwise leave them out of the state and the keys.
    result = assert_agrees_with_engine(device, seed, n_qubits, idle, fidelity_tolerance=1e-5, z_tolerance=1e-6)
    assert result.metadata["num_qubits"] == n_qubits


@pytest.mark.parametrize("gates, key", [
    ([("X", 0), ("Z", 1)], "100"),
    ([("X", 2)], "001"),          # qubits 0 and 1 idle: the X stays on the right
    ([("X", 1)], "010"),
    ([], "000"),
])
def test_idle_qubits_keep_their_place(device, gates, key):
    p = program(3, *gates)
    result = device.execute(p, shots=25)
    assert result.counts == {key: 25} and result.probabilities == {key: 1.0}
    assert result.metadata["num_qubits"] == 3
    state = device.get_state_vector(p)
    np.testing.assert_array_equal(state, np.eye(8)[int(key, 2)])
    assert device.compute_expectation(p, "Z") == (-1.0 if key[0] == "1" else 1.0)


def test_z_expectation_past_the_size_of_a_dense_operator(device):
    # A dense Z ⊗ I ⊗ … operator on 20 qubits would have 2^40 entries.
    p = program(20, ("H", 0), ("RY", 19, {"angle": 0.7}), ("CNOT", [0, 5]))
    assert device.compute_expectation(p, "Z") == pytest.approx(0.0, abs=1e-6)
    p = program(20, ("RY", 0, {"angle": 0.7}), ("X", 19))
    assert device.compute_expectation(p, "Z") == pytest.approx(np.cos(0.7), abs=1e-6)


# Construction ------------------------------------------------------------------------


@pytest.mark.parametrize("num_threads, cpu_threads, shown", [(None, 1, "auto"), (0, 1, "auto"), (4, 4, "4")])
def test_thread_count(caplog, num_threads, cpu_threads, shown):
    caplog.set_level(logging.INFO, logger=LOGGER)
    dev = GoogleSimDevice(num_threads=num_threads, verbosity=1)
    assert dev.num_threads == num_threads
    # qsim's own default stands for "no count": cpu_threads 0 crashes its sampler.
    options = dev.qsim_options
    assert (options.cpu_threads, options.verbosity, options.use_gpu) == (cpu_threads, 1, False)
    assert records(caplog) == [("INFO", f"qsim CPU simulator initialized (threads={shown})")]
    assert dev.execute(program(2, ("H", 0)), shots=1).total_shots == 1


@pytest.mark.parametrize("limit, cpu_threads", [("1", 1), ("3", 2), (" 1 ", 1), ("0", 2), ("many", 2)])
def test_threads_stay_within_the_openmp_thread_limit(limit, cpu_threads):
    # qsim splits its loops by the threads it asks for: granted fewer, it left half of a reused state
    # unwritten (a norm of 1.22, <Z> of 0.38 for cos 0.7). A limit OpenMP does not read changes nothing.
    argv, env = fresh_python.command(
        "import numpy as np\n"
        "from tarnvale.backends.google_sim_device import GoogleSimDevice\n"
        "from tarnvale.core import GateProgram\n"
        "d = GoogleSimDevice(num_threads=2)\n"
        "d.get_state_vector(GateProgram(20).add_gate('H', 0).add_gate('CNOT', [0, 5]))\n"
        "p = GateProgram(20).add_gate('RY', 0, parameters={'angle': 0.7}).add_gate('X', 19)\n"
        "print(d.qsim_options.cpu_threads, d.num_threads, d.compute_expectation(p, 'Z'))\n")
    out = subprocess.run(argv, env={**env, "OMP_THREAD_LIMIT": limit}, capture_output=True, text=True,
                         timeout=120, check=True).stdout.split()
    assert (int(out[0]), int(out[1])) == (cpu_threads, 2)
    assert float(out[2]) == pytest.approx(np.cos(0.7), abs=1e-6)


def test_negative_thread_count_is_refused():
    with pytest.raises(ValueError, match="num_threads must be positive"):
        GoogleSimDevice(num_threads=-1)


def test_factory_passes_its_two_arguments():
    dev = create_google_sim_device(num_threads=3)
    assert (dev.num_threads, dev.use_gpu, dev.verbosity, dev.qsim_options.cpu_threads) == (3, False, 0, 3)


@pytest.mark.parametrize("make", [lambda: GoogleSimDevice(use_gpu=True), lambda: create_google_sim_device(use_gpu=1)])
def test_gpu_request_falls_back_to_cpu(caplog, make):
    caplog.set_level(logging.INFO, logger=LOGGER)
    with pytest.raises(Exception) as missing:
        qsimcirq.QSimSimulator(qsim_options=qsimcirq.QSimOptions(use_gpu=True))
    dev = make()
    assert dev.use_gpu is False and dev.qsim_options.use_gpu is False
    assert records(caplog) == [("WARNING", f"GPU initialization failed: {missing.value}, falling back to CPU")]
    result = dev.execute(program(2, ("X", 1)), shots=10)
    assert result.counts == {"01": 10} and result.metadata["use_gpu"] is False


def test_working_gpu_is_chosen(caplog, monkeypatch):
    monkeypatch.setattr(qsimcirq.qsim_simulator, "qsim_gpu", qsimcirq.qsim_simulator.qsim)
    caplog.set_level(logging.INFO, logger=LOGGER)
    dev = GoogleSimDevice(use_gpu=True)
    assert dev.use_gpu is True and dev.qsim_options.use_gpu is True
    assert dev.simulator.qsim_options["g"] is True
    assert records(caplog) == [("INFO", "qsim GPU simulator initialized")]


@pytest.mark.parametrize("kwargs", [{"num_threads": 2.0}, {"num_threads": True}, {"verbosity": "1"}])
def test_constructor_refuses_wrong_types(kwargs):
    with pytest.raises(TypeError, match="has incorrect type"):
        GoogleSimDevice(**kwargs)


def test_missing_qsim(monkeypatch):
    monkeypatch.setattr(module, "HAS_QSIM", False)
    for make in (GoogleSimDevice, create_google_sim_device):
        with pytest.raises(ImportError) as error:
            make()
        assert str(error.value) == "qsim is required for GoogleSimDevice. Install with: pip install qsimcirq"


def test_capabilities(device):
    first, second = device.get_capabilities(), device.get_capabilities()
    assert first is not second and first == second
    assert (first.max_qubits, first.backend_type) == (30, BackendType.SIMULATOR)
    assert first.supported_gates == TWELVE and first.native_gate_set == TWELVE
    device.close()
    assert device.get_capabilities() == first


# Sampling, state and expectation -------------------------------------------------------------


def test_keys_ascend_and_probabilities_are_count_over_shots(device):
    result = device.execute(program(2, ("H", 0), ("H", 1)), shots=999)
    assert list(result.counts) == ["00", "01", "10", "11"] == list(result.probabilities)
    assert all(result.probabilities[k] == result.counts[k] / 999 for k in result.counts)
    assert all(type(c) is int for c in result.counts.values())
    assert result.metadata == {"backend": "qsim", "shots": 999, "num_qubits": 2, "num_threads": 2, "use_gpu": False}


def test_one_shot(device):
    result = device.execute(program(3, ("H", 0), ("H", 2)), shots=1)
    assert list(result.counts.values()) == [1] and list(result.probabilities.values()) == [1.0]
    assert result.total_shots == 1


def test_parameters_bind_a_copy(device):
    p = GateProgram(2)
    p.add_gate("RX", 1, parameters={"angle": "a"})
    assert device.execute(p, shots=20, parameters={"a": np.pi}).counts == {"01": 20}
    assert device.compute_expectation(p, "Z", parameters={"a": np.pi}) == pytest.approx(1.0)
    assert p.parameters["a"].value is None and p.parameters["a"].is_symbolic


@pytest.mark.parametrize("observable", ["X", 3, None])
def test_other_observables_are_refused_after_the_simulation(device, monkeypatch, observable):
    simulated = []
    real = device.simulator.simulate
    monkeypatch.setattr(device.simulator, "simulate", lambda *a, **k: simulated.append(1) or real(*a, **k))
    with pytest.raises(NotImplementedError) as error:
        device.compute_expectation(program(1, ("H", 0)), observable)
    assert str(error.value) == f"Observable type {type(observable)} not yet supported"
    assert simulated == [1]


def test_run_failure_is_logged_and_raised(device, caplog, monkeypatch):
    def broken(*args, **kwargs):
        raise RuntimeError("simulator broke")

    monkeypatch.setattr(device.simulator, "run", broken)
    caplog.set_level(logging.ERROR, logger=LOGGER)
    with pytest.raises(RuntimeError, match="simulator broke"):
        device.execute(program(1, ("H", 0)), shots=5)
    assert records(caplog) == [("ERROR", "qsim execution failed: simulator broke")]


# Lifecycle and the contract ---------------------------------------------------------------


def test_closed_device(device, caplog):
    caplog.set_level(logging.INFO, logger=LOGGER)
    simulator = device.simulator
    assert device.close() is None and device.close() is None
    assert records(caplog) == [("INFO", "qsim backend closed")] * 2
    assert device._initialized is False and device.simulator is simulator
    assert device.is_available() is False and device.get_backend_info()["status"] == "not_initialized"
    for run in (lambda: device.execute(program(1)), lambda: device.get_state_vector(program(1)),
                lambda: device.compute_expectation(program(1), "Z"), lambda: device.execute_batch([program(1)]),
                lambda: asyncio.run(device.execute_circuit(program(1)))):
        with pytest.raises(RuntimeError) as error:
            run()
        assert str(error.value) == "GoogleSimDevice not initialized"
    assert device.execute_batch([]) == []
    assert device.reset() is None
    asyncio.run(device.initialize())
    assert device.is_available() is False


def test_contract_operations(device):
    asyncio.run(device.initialize())
    assert device.is_available() is True
    assert device.get_backend_info() == {"name": "qsim", "type": "simulator", "max_qubits": 30, "num_threads": 2,
                                         "use_gpu": False, "status": "available"}
    ghz = CircuitBuilder(3).h(0).cnot(0, 1).cnot(1, 2).measure_all().build()
    result = asyncio.run(device.execute_circuit(ghz, shots=2000))
    assert result.total_shots == 2000
    assert_counts_match(result.counts, np.eye(8)[0] / np.sqrt(2) + np.eye(8)[7] / np.sqrt(2), 2000)

    p = GateProgram(2)
    p.add_gate("RY", 1, parameters={"angle": "a"})
    assert asyncio.run(device.execute_circuit(p, shots=10, parameters={"a": np.pi}, tag="x")).counts == {"01": 10}
    with pytest.raises(ValueError, match="mid-circuit measurement"):
        asyncio.run(device.execute_circuit(CircuitBuilder(2).measure(1).cnot(0, 1).build()))
