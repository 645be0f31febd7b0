import asyncio
import logging
import threading

import numpy as np
import pytest

from tarnvale.backends.backend_manager import MockQuantumBackend
from tarnvale.backends.device_contract import CircuitBuilder, ExecutionResult
from tarnvale.ml.fleet_dispatcher import BackendConfig, BackendStats, FleetDispatcher

LOGGER = "tarnvale.ml.fleet_dispatcher"
N_QUBITS = 3


def basis_circuit(i):
    builder = CircuitBuilder(N_QUBITS)
    for q in range(N_QUBITS):
        if (i >> (N_QUBITS - 1 - q)) & 1:
            builder.x(q)
    return builder.build()


def outcome(result):
    (key,) = result.counts
    return int(key, 2)


class FailingMock(MockQuantumBackend):
    async def execute_circuit(self, circuit, shots=1000, **kwargs):
        raise RuntimeError(f"{self.name} is down")


class BatchMock(MockQuantumBackend):
    def __init__(self, name):
        super().__init__(name)
        self.batch_calls = []

    async def execute_batch(self, circuits, shots):
        self.batch_calls.append(len(circuits))
        return [await self.execute_circuit(c, shots) for c in circuits]


class BlockingBatchMock(MockQuantumBackend):
    def __init__(self, name):
        super().__init__(name)
        self.threads = []

    def execute_batch(self, circuits, shots):
        self.threads.append(threading.current_thread() is threading.main_thread())
        return [self.execute_circuit_sync(c, shots) for c in circuits]


class BadShapeMock(MockQuantumBackend):
    def __init__(self, name, value):
        super().__init__(name)
        self.value = value

    async def execute_batch(self, circuits, shots):
        results = [await self.execute_circuit(c, shots) for c in circuits]
        return None if self.value is None else results + results[:1]


def run(coro):
    return asyncio.run(coro)


def test_stats_update_rule():
    stats = BackendStats()
    stats.update(12)
    assert (stats.total_circuits, stats.total_time_ms, stats.average_time_ms, stats.failures, stats.availability) == (
        1, 12.0, 12.0, 0, 1.0)
    assert stats.last_used is not None
    failing = BackendStats()
    failing.update(1.0, success=False)
    assert failing.availability == 0.1
    for _ in range(3):
        failing.update(1.0)
    assert failing.availability == 0.1
    failing.update(1.0, success=0)
    assert failing.availability == 0.6
    with pytest.raises(TypeError):
        failing.update("1")


def test_construction_ranking_and_partitioning(caplog):
    mocks = [MockQuantumBackend(n) for n in "ABCD"]
    configs = [BackendConfig(mocks[0], "A"), BackendConfig(mocks[1], "B", priority=5),
               BackendConfig(mocks[2], "A"), BackendConfig(mocks[3], "C", enabled=False)]
    with caplog.at_level(logging.DEBUG, logger=LOGGER):
        d = FleetDispatcher(configs)
    assert caplog.records[0].message == "Initialized fleet dispatcher with 4 backends: ['A', 'B', 'A', 'C']"
    assert list(d.backend_stats) == ["A", "B", "C"] and d.backends is configs
    d.backend_stats["B"].availability = 0.1
    assert [c.name for c in d._get_enabled_backends()] == ["B", "A", "A"]

    same = [BackendConfig(m, n) for m, n in zip(mocks, "XYZ")]
    d2 = FleetDispatcher(same)
    d2.backend_stats["X"].availability = 0.6
    assert [c.name for c in d2._get_enabled_backends()] == ["Y", "Z", "X"]
    d2.backend_stats["X"].availability = 1.0
    assert [c.name for c in d2._get_enabled_backends()] == ["X", "Y", "Z"]

    caplog.clear()
    with caplog.at_level(logging.DEBUG, logger=LOGGER):
        parts = d2._partition_circuits(list(range(7)), same)
        two = d2._partition_circuits([0, 1], same)
    assert parts == [[0, 3, 6], [1, 4], [2, 5]] and two == [[0], [1], []]
    assert [r.message for r in caplog.records] == [
        "Partitioned 7 circuits: 3 to X, 2 to Y, 2 to Z", "Partitioned 2 circuits: 1 to X, 1 to Y, 0 to Z"]
    assert d2._partition_circuits([], same) == [[], [], []]
    with pytest.raises(ZeroDivisionError):
        d2._partition_circuits([1], [])
    same.append(BackendConfig(mocks[3], "late"))
    with pytest.raises(KeyError, match="late"):
        d2._get_enabled_backends()
    d2.reset_statistics()
    assert list(d2.backend_stats) == ["X", "Y", "Z", "late"]


@pytest.mark.parametrize("arg, error, message", [
    ([], ValueError, "At least one backend must be provided"),
    (None, TypeError, "Argument 'backends' has incorrect type (expected list, got NoneType)"),
    ((1,), TypeError, "Argument 'backends' has incorrect type (expected list, got tuple)"),
])
def test_construction_errors(arg, error, message):
    with pytest.raises(error) as info:
        FleetDispatcher(arg)
    assert str(info.value) == message


def test_seven_circuits_with_one_failing_device(caplog):
    a, b, c = MockQuantumBackend("A"), FailingMock("B"), MockQuantumBackend("C")
    d = FleetDispatcher([BackendConfig(b, "B", priority=1), BackendConfig(a, "A", priority=2),
                         BackendConfig(c, "C")])
    circuits = [basis_circuit(i) for i in range(7)]
    with caplog.at_level(logging.DEBUG, logger=LOGGER):
        results = run(d.execute_distributed(circuits, shots=64.9))
    assert [outcome(r) for r in results] == list(range(7))
    assert all(r.total_shots == 64 for r in results)
    messages = [r.message for r in caplog.records]
    assert "Distributing 7 circuits across 3 backends (shots=64)" in messages
    assert "Partitioned 7 circuits: 3 to A, 2 to B, 2 to C" in messages
    assert "Backend B failed: B is down" in messages
    assert "Retrying 2 circuits on fallback backend A" in messages
    assert "Executing 2 circuits on A (partition -1)" in messages
    assert [m for m in messages if m.startswith("Backend B failed after")][0].endswith("ms: B is down")
    assert messages[-1].startswith("Distributed execution complete: 7 circuits, ")
    # B's share ran once more, on A only
    assert a.execution_count == 5 and c.execution_count == 2
    stats = d.get_statistics()
    assert stats["total_circuits_executed"] == 7
    assert {n: (s["total_circuits"], s["failures"], s["availability"]) for n, s in stats["backends"].items()} == {
        "B": (1, 1, 0.1), "A": (2, 0, 1.0), "C": (1, 0, 1.0)}
    unordered = run(d.execute_distributed(circuits, preserve_order=False))
    assert sorted(outcome(r) for r in unordered) == list(range(7))
    assert [outcome(r) for r in unordered] != list(range(7))


def test_single_failing_device_and_edge_calls(caplog):
    bad = FailingMock("only")
    d = FleetDispatcher([BackendConfig(bad, "only"), BackendConfig(MockQuantumBackend("off"), "off", enabled=False)])
    with caplog.at_level(logging.INFO, logger=LOGGER):
        assert run(d.execute_distributed([])) == []
    assert caplog.records == []
    with caplog.at_level(logging.INFO, logger=LOGGER), pytest.raises(
            RuntimeError, match="^All backends failed to execute 3 circuits$"):
        run(d.execute_distributed([basis_circuit(i) for i in range(3)]))
    assert not [r for r in caplog.records if r.message.startswith("Retrying")]
    assert d.total_circuits_executed == 0 and d.backend_stats["only"].failures == 1
    d.backends[0].enabled = False
    caplog.clear()
    with caplog.at_level(logging.INFO, logger=LOGGER), pytest.raises(RuntimeError, match="No enabled backends available"):
        run(d.execute_distributed([basis_circuit(0)]))
    assert caplog.records[0].message == "Distributing 1 circuits across 2 backends (shots=1000)"
    with pytest.raises(TypeError):
        run(d.execute_distributed((basis_circuit(0),)))
    with pytest.raises(TypeError):
        run(d.execute_distributed([basis_circuit(0)], shots="10"))
    fresh = FleetDispatcher([BackendConfig(MockQuantumBackend("m"), "m")]).get_statistics()
    assert fresh == {"total_circuits_executed": 0, "total_time_ms": 0.0, "average_time_per_circuit_ms": 0.0,
                     "backends": {"m": {"total_circuits": 0, "average_time_ms": 0.0, "failures": 0, "availability": 1.0}}}


def test_batch_devices_and_shape_checks():
    batch, idle = BatchMock("batch"), BatchMock("idle")
    plain = MockQuantumBackend("plain")
    d = FleetDispatcher([BackendConfig(batch, "batch", 2), BackendConfig(plain, "plain", 1),
                         BackendConfig(idle, "idle")])
    results = run(d.execute_distributed([basis_circuit(i) for i in range(2)]))
    assert [outcome(r) for r in results] == [0, 1]
    assert batch.batch_calls == [1] and idle.batch_calls == [] and d.backend_stats["idle"].total_circuits == 0
    results = run(d.execute_distributed([basis_circuit(i) for i in range(8)]))
    assert [outcome(r) for r in results] == list(range(8)) and batch.batch_calls == [1, 3]
    assert d.backend_stats["plain"].total_circuits == 2  # one record per run, not per circuit

    # None or extra results are the device's failure: its share moves on.
    for value in (None, "extra"):
        odd = BadShapeMock("odd", value)
        good = MockQuantumBackend("good")
        d = FleetDispatcher([BackendConfig(odd, "odd", 1), BackendConfig(good, "good")])
        results = run(d.execute_distributed([basis_circuit(i) for i in range(5)]))
        assert [outcome(r) for r in results] == list(range(5))
        assert d.backend_stats["odd"].failures == 1 and good.execution_count == 5


def test_blocking_batch_devices_run_once_in_a_thread():
    blocking = [BlockingBatchMock("b1"), BlockingBatchMock("b2")]
    d = FleetDispatcher([BackendConfig(m, m.name) for m in blocking])
    results = run(d.execute_distributed([basis_circuit(i) for i in range(6)]))
    assert [outcome(r) for r in results] == list(range(6))
    assert [m.threads for m in blocking] == [[False], [False]]
    assert [m.execution_count for m in blocking] == [3, 3]
    assert all(s.failures == 0 for s in d.backend_stats.values())


def test_simulator_devices_with_gate_programs():
    from tarnvale.backends.google_sim_device import GoogleSimDevice
    from tarnvale.backends.gpu_statevector_device import GpuStatevectorDevice
    from tarnvale.core import GateProgram

    def program(i):
        p = GateProgram(N_QUBITS)
        for q in range(N_QUBITS):
            if (i >> (N_QUBITS - 1 - q)) & 1:
                p.add_gate("X", [q])
        return p

    class Counting:
        def __init__(self, device):
            self.device, self.calls = device, []

        def __getattr__(self, name):
            return getattr(self.device, name)

        def execute_batch(self, circuits, shots):
            self.calls.append(len(circuits))
            return self.device.execute_batch(circuits, shots)

    lightning, qsim = Counting(GpuStatevectorDevice(wires=N_QUBITS)), Counting(GoogleSimDevice())
    mock = MockQuantumBackend("mock")
    d = FleetDispatcher([BackendConfig(lightning, "lightning", 2), BackendConfig(qsim, "qsim", 1),
                         BackendConfig(mock, "mock")])
    results = run(d.execute_distributed([program(i) for i in range(8)], shots=50))
    assert [outcome(r) for r in results] == list(range(8))
    assert (lightning.calls, qsim.calls, mock.execution_count) == ([3], [3], 2)
    assert all(s.failures == 0 and s.total_circuits == 1 for s in d.backend_stats.values())


# Garbage, shared lists, alike names and bad arguments --------------------------------------------------


def tagged(circuit):
    return ExecutionResult({"0": 1}, {"0": 1.0}, 1, {"circuit": circuit})


class Returns:
    """A batch device that hands back `item` for every circuit."""

    def __init__(self, item):
        self.item = item

    async def execute_batch(self, circuits, shots):
        return [self.item] * len(circuits)


class ReturnsPerCircuit:
    def __init__(self, item):
        self.item = item

    async def execute_circuit(self, circuit, shots):
        return self.item


class Good:
    def __init__(self):
        self.calls = 0

    async def execute_batch(self, circuits, shots):
        self.calls += 1
        return [tagged(c) for c in circuits]


class PopThenFail:
    async def execute_batch(self, circuits, shots):
        circuits.pop()
        raise RuntimeError("down")


class Down:
    def __init__(self):
        self.calls = 0

    async def execute_batch(self, circuits, shots):
        self.calls += 1
        raise RuntimeError("down")


@pytest.mark.parametrize("device", [
    Returns(None),
    Returns(RuntimeError("bad")),
    Returns("00"),
    ReturnsPerCircuit(None),
], ids=["None", "an exception", "text", "None per circuit"])
def test_an_element_that_is_not_a_result_fails_the_share_over(caplog, device):
    good = Good()
    d = FleetDispatcher([BackendConfig(device, "G", priority=1), BackendConfig(good, "H")])
    with caplog.at_level(logging.ERROR, logger=LOGGER):
        results = run(d.execute_distributed(list(range(4)), 10))
    assert [r.metadata["circuit"] for r in results] == [0, 1, 2, 3]
    assert d.backend_stats["G"].failures == 1 and good.calls == 2
    assert any(r.message.startswith("Backend G failed: Backend G returned ") for r in caplog.records)


@pytest.mark.parametrize("preserve_order", [False, True])
def test_each_device_gets_its_own_copy_of_its_share(preserve_order):
    d = FleetDispatcher([BackendConfig(PopThenFail(), "P", priority=1), BackendConfig(Good(), "H")])
    results = run(d.execute_distributed(list(range(12)), 10, preserve_order=preserve_order))
    circuits = [r.metadata["circuit"] for r in results]
    assert sorted(circuits) == list(range(12))
    if preserve_order:
        assert circuits == list(range(12))


def test_failover_tells_configurations_named_alike_apart():
    down, healthy = Down(), Good()
    d = FleetDispatcher([BackendConfig(down, "A", priority=1), BackendConfig(healthy, "A")])
    results = run(d.execute_distributed([7], 10))
    assert [r.metadata["circuit"] for r in results] == [7]
    assert (down.calls, healthy.calls) == (1, 1)
    # They share one statistics record: one failed run and one good one.
    assert (d.backend_stats["A"].total_circuits, d.backend_stats["A"].failures) == (2, 1)


@pytest.mark.parametrize("shots, error, message", [
    (-1, ValueError, "shots must be non-negative, got -1"),
    (-0.5, None, None),  # truncated to 0
    ("10", TypeError, "Argument 'shots' has incorrect type"),
])
def test_the_callers_arguments_are_checked_before_any_device_is_called(shots, error, message):
    a, b = Good(), Good()
    d = FleetDispatcher([BackendConfig(a, "A"), BackendConfig(b, "B")])
    if error is None:
        assert len(run(d.execute_distributed([1, 2], shots))) == 2
        return
    with pytest.raises(error, match=f"^{message}"):
        run(d.execute_distributed([1, 2], shots))
    assert (a.calls, b.calls) == (0, 0)
    assert all(s.total_circuits == 0 and s.availability == 1.0 for s in d.backend_stats.values())
