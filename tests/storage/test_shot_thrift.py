import asyncio
import logging
import math

import numpy as np
import pandas as pd
import pytest
import torch

from tarnvale.backends.backend_manager import MockQuantumBackend
from tarnvale.backends.device_contract import CircuitBuilder, ExecutionResult
from tarnvale.storage.shot_thrift import (
    CombinedShotThrift,
    MeasurementResult,
    PatienceHaltMeasurement,
    ShotThriftPolicy,
)

LOGGER = "tarnvale.storage.shot_thrift"


def run(coro):
    return asyncio.run(coro)


def test_policy_construction_and_phases(caplog):
    with caplog.at_level(logging.DEBUG, logger=LOGGER):
        policy = ShotThriftPolicy()
        configs = {phase: policy.get_measurement_config(phase)
                   for phase in ("exploration", "refinement", "convergence", "Exploration")}
    assert caplog.records[0].message == "Initialized ShotThriftPolicy: bases=['X', 'Y', 'Z'], shots=1024, min_bases=1, threshold=0.95"
    assert caplog.records[1].message == "Measurement config for 'exploration': bases=3, shots=4096"
    assert policy.active_bases == policy.available_bases and policy.active_bases is not policy.available_bases
    assert configs["exploration"] == {"bases": ["X", "Y", "Z"], "shots": 4096, "early_stop_confidence": 0.95}
    assert configs["exploration"]["bases"] is policy.available_bases
    assert configs["refinement"]["bases"] == ["X"] and configs["refinement"]["shots"] == 4096
    for phase in ("convergence", "Exploration"):
        assert configs[phase]["bases"] is policy.active_bases and configs[phase]["shots"] == 1024
    assert policy.get_measurement_config() == configs["convergence"]
    assert ShotThriftPolicy(initial_bases=[]).available_bases == ["X", "Y", "Z"]
    mine = ["Z", "X"]
    assert ShotThriftPolicy(initial_bases=mine, initial_shots=1024.9).available_bases is mine
    assert ShotThriftPolicy(min_bases=0).get_measurement_config("refinement")["bases"] == []
    with pytest.raises(TypeError, match="Argument 'training_phase'"):
        policy.get_measurement_config(None)
    with pytest.raises(TypeError, match="Argument 'initial_bases'"):
        ShotThriftPolicy(initial_bases=("X",))


def _sequence(policy, variance, calls):
    shots = []
    for _ in range(calls):
        policy.update_policy(variance)
        shots.append(policy.current_shots)
    return shots


def test_update_policy_sequences_and_lines(caplog):
    low = ShotThriftPolicy()
    with caplog.at_level(logging.INFO, logger=LOGGER):
        shots = _sequence(low, 0.0, 24)
    assert shots[:9] == [1024] * 9
    assert shots[9:] == [921, 828, 745, 670, 603, 542, 487, 438, 394, 354, 318, 286, 257, 256, 256]
    assert caplog.records[0].message == (
        "Iteration 10: Adapted measurement policy (variance=0.0000): shots: 1024 → 921, bases: 3 → 2 "
        "[Total saved: 103 shots]")
    assert low.active_bases == ["X"]
    first_ten = ShotThriftPolicy()
    _sequence(first_ten, 0.0, 10)
    assert first_ten.get_statistics() == {"iterations": 10, "current_shots": 921, "active_bases": 2,
                                          "mean_variance": 0.0, "total_shots_saved": 103,
                                          "avg_shots_per_iteration": 921.0}
    high = ShotThriftPolicy()
    shots = _sequence(high, 1.0, 18)
    assert shots[9:] == [1228, 1473, 1767, 2120, 2544, 3052, 3662, 4096, 4096]
    ten_high = ShotThriftPolicy()
    _sequence(ten_high, 1.0, 10)
    assert (ten_high.total_shots_saved, ten_high.active_bases) == (-204, ["X", "Y", "Z"])


@pytest.mark.parametrize("variance, shots, bases", [
    (0.5, 1024, 3), (0.1, 1024, 3), (0.05, 921, 3), (0.07, 921, 3), (0.3, 1024, 3), (0.04, 921, 2),
])
def test_policy_thresholds_are_strict(variance, shots, bases, caplog):
    policy = ShotThriftPolicy()
    with caplog.at_level(logging.INFO, logger=LOGGER):
        _sequence(policy, variance, 10)
    assert (policy.current_shots, len(policy.active_bases)) == (shots, bases)
    adapted = [r for r in caplog.records if "Adapted" in r.message]
    assert len(adapted) == (0 if (shots, bases) == (1024, 3) else 1)


def test_out_of_range_start_and_reset():
    over = ShotThriftPolicy(initial_shots=5000)
    _sequence(over, 0.0, 10)
    assert over.current_shots == 4500
    over_high = ShotThriftPolicy(initial_shots=5000)
    _sequence(over_high, 1.0, 10)
    assert over_high.current_shots == 4096
    none_left = ShotThriftPolicy(min_bases=0)
    _sequence(none_left, 0.0, 12)
    assert none_left.active_bases == []
    history = over.gradient_variance_history
    over.reset()
    assert (over.active_bases, over.current_shots, over.gradient_variance_history) == (["X", "Y", "Z"], 5000, [])
    assert history is over.gradient_variance_history and over.get_statistics() == {"iterations": 0}


class Lopsided:
    """Answers every batch with a single outcome."""

    def __init__(self):
        self.calls = []

    async def measure_async(self, circuit, shots, **kwargs):
        self.calls.append((shots, kwargs))
        return {"0": shots}

    async def run_async(self, circuit, shots, **kwargs):
        raise AssertionError("measure_async comes first")


class EvenSplit:
    def __init__(self):
        self.calls = []

    def run(self, circuit, shots, **kwargs):
        self.calls.append(shots)
        return {"0": shots // 2, "1": shots - shots // 2}


class Generous:
    """Returns ten times the counts asked for."""

    def run(self, circuit, shots):
        return {"0": 10 * shots}


def test_early_stop_worked_numbers(caplog):
    m = PatienceHaltMeasurement()
    device = Lopsided()
    with caplog.at_level(logging.DEBUG, logger=LOGGER):
        result = run(m.measure_with_early_stop("c", 1024, device, tag=1))
    assert (result.counts, result.shots, result.early_stopped, result.confidence, result.bases_used) == (
        {"0": 100}, 100, True, 1.0, None)
    assert device.calls == [(50, {"tag": 1})] * 2
    assert caplog.records[-1].message == "Early stop at 100/1024 shots (confidence=1.000)"
    assert m.get_statistics() == {"total_measurements": 1, "early_stops": 1, "early_stop_rate": 1.0,
                                  "avg_shots_executed": 100.0, "avg_shots_budgeted": 1024.0,
                                  "total_shots_saved": 924, "savings_rate": 0.90234375}

    even = EvenSplit()
    result = run(PatienceHaltMeasurement().measure_with_early_stop("c", 1024, even))
    assert even.calls == [50] * 20 + [24]
    assert (result.shots, result.early_stopped, result.confidence) == (1024, False, 0.93875)

    zero = PatienceHaltMeasurement()
    result = run(zero.measure_with_early_stop("c", 0, Lopsided()))
    assert result == MeasurementResult({}, 0, False, 0.0, result.execution_time_ms)
    assert zero.total_measurements == 1
    short = Lopsided()
    result = run(PatienceHaltMeasurement().measure_with_early_stop("c", 64, short))
    assert [c[0] for c in short.calls] == [50, 14] and result.early_stopped is False


def test_confidence_rule():
    m = PatienceHaltMeasurement()
    assert m._compute_confidence({}, 10) == 0.0
    assert m._compute_confidence({"a": 5}, 0) == 0.0
    assert m._compute_confidence({"0": 50, "1": 50}, 100) == 0.804
    assert m._compute_confidence({"0": 100}, 100) == 1.0
    assert m._compute_confidence({"0": 0}, 10) == 1.0
    # More counts than shots is no certainty.
    assert m._compute_confidence({"0": 11}, 10) == 0.0
    with pytest.raises(TypeError, match="Argument 'counts'"):
        m._compute_confidence([("0", 1)], 10)


def test_oversupplying_sampler_does_not_stop_early():
    m = PatienceHaltMeasurement()
    result = run(m.measure_with_early_stop("c", 300, Generous()))
    assert (result.shots, result.early_stopped, result.confidence) == (300, False, 0.0)


class Short:
    """Answers each batch with `counts`, whatever the shots asked, through the protocol path `how`."""

    def __init__(self, counts, how="measure_async"):
        self.counts = counts

        async def measure_async(circuit, shots):
            return counts

        async def run_async(circuit, shots):
            return ExecutionResult(counts, {}, shots, {})

        setattr(self, how, {"measure_async": measure_async, "run_async": run_async,
                            "run": lambda circuit, shots: counts}[how])


@pytest.mark.parametrize("sampler, received", [
    (Short({"1": 1}), 1),
    (Short({}), 0),
    (Short({"0": 30, "1": 19}, "run_async"), 49),
    (Short({"0": 49}, "run"), 49),
], ids=["one count per batch", "no counts", "49 of 50 (run_async)", "49 of 50 (run)"])
def test_counts_short_of_the_shots_asked_are_the_samplers_fault(sampler, received):
    m = PatienceHaltMeasurement()
    with pytest.raises(ValueError, match=f"^Sampler returned {received} counts for a batch of 50 shots$"):
        run(m.measure_with_early_stop("c", 1000, sampler))
    assert m.get_statistics() == {"total_measurements": 0}


@pytest.mark.parametrize("counts, error, message", [
    # Returned as the result before: NaN and inf compare false with the shots asked, 90 - 40 makes 50.
    ({"0": math.nan}, ValueError, "the count nan for '0'"),
    ({"0": math.inf}, ValueError, "the count inf for '0'"),
    ({"0": 90, "1": -40}, ValueError, "the count -40 for '1'"),
    ({"0": 25.5, "1": 24.5}, ValueError, "the count 25.5 for '0'"),
    ({"0": torch.tensor(-1), "1": 51}, ValueError, "the count -1 for '0'"),
    ({"0": np.float64("nan"), "1": 50}, ValueError, "the count nan for '0'"),
    ({"0": "50"}, TypeError, "a count of type str for '0'"),
], ids=["NaN", "inf", "negative", "fraction", "negative 0-d tensor", "numpy NaN", "text"])
def test_counts_that_are_no_whole_non_negative_number_refuse_the_batch(counts, error, message):
    m = PatienceHaltMeasurement(min_shots=50)
    with pytest.raises(error, match=f"^Sampler returned {message}"):
        run(m.measure_with_early_stop("c", 100, Short(counts)))
    assert m.get_statistics() == {"total_measurements": 0}


@pytest.mark.parametrize("count", [np.int64(50), np.uint8(50), torch.tensor(50), np.array(50), 50.0],
                         ids=["int64", "uint8", "0-d tensor", "0-d array", "whole float"])
def test_counts_are_read_as_the_whole_numbers_they_hold(count):
    result = run(PatienceHaltMeasurement().measure_with_early_stop("c", 100, Short({"0": count})))
    assert result.counts == {"0": 100} and type(result.counts["0"]) is int and result.early_stopped


@pytest.mark.parametrize("make, name", [
    (lambda v: PatienceHaltMeasurement(confidence_threshold=v), "confidence_threshold"),
    (lambda v: ShotThriftPolicy(confidence_threshold=v), "confidence_threshold"),
    (lambda v: ShotThriftPolicy().update_policy(v), "gradient_variance"),
])
@pytest.mark.parametrize("value", [math.nan, math.inf])
def test_non_finite_settings_and_variances_are_refused_by_name(make, name, value):
    # A NaN threshold is never reached; a NaN variance stayed in the next ten means.
    with pytest.raises(ValueError, match=f"^Argument '{name}' must be a finite number, got {value}$"):
        make(value)


def test_a_refused_variance_leaves_the_policy_as_it_was():
    policy = ShotThriftPolicy()
    _sequence(policy, 0.0, 9)
    with pytest.raises(ValueError, match="gradient_variance"):
        policy.update_policy(math.nan)
    assert (policy.iteration, len(policy.gradient_variance_history)) == (9, 9)
    policy.update_policy(torch.tensor(0.0))  # a variance computed by torch is read as its number
    assert policy.current_shots == 921 and policy.gradient_variance_history == [0.0] * 10


def test_counts_need_only_items_as_the_protocol_says():
    # A pandas Series from value_counts() offers items(); its values is an array, not a method.
    class Series:
        async def measure_async(self, circuit, shots):
            return pd.Series(["0"] * shots).value_counts()

    result = run(PatienceHaltMeasurement().measure_with_early_stop("c", 1000, Series()))
    assert (result.shots, dict(result.counts), result.early_stopped) == (100, {"0": 100}, True)
    with pytest.raises(ValueError, match="^Sampler returned 49 counts for a batch of 50 shots$"):
        run(PatienceHaltMeasurement().measure_with_early_stop("c", 1000, Short(pd.Series({"0": 30, "1": 19}))))


def test_check_interval_below_one_is_refused():
    with pytest.raises(ValueError, match="check_interval"):
        PatienceHaltMeasurement(check_interval=0)
    m = PatienceHaltMeasurement()
    m.check_interval = 0
    device = Lopsided()
    with pytest.raises(ValueError, match="check_interval"):
        run(m.measure_with_early_stop("c", 100, device))
    assert device.calls == [] and m.total_measurements == 0


def test_failures_leave_totals_alone(caplog):
    class Broken:
        async def run_async(self, circuit, shots):
            raise RuntimeError("down")

    m = PatienceHaltMeasurement()
    with pytest.raises(RuntimeError, match="down"):
        run(m.measure_with_early_stop("c", 100, Broken()))
    with pytest.raises(AttributeError):
        run(m.measure_with_early_stop("c", 100, object()))
    with pytest.raises(TypeError):
        run(m.measure_with_early_stop("c", 100, Lopsided(), shots=3))
    assert m.get_statistics() == {"total_measurements": 0}
    run(m.measure_with_early_stop("c", 100, Lopsided()))
    with caplog.at_level(logging.INFO, logger=LOGGER):
        m.reset_statistics()
    assert caplog.records[-1].message == "Reset PatienceHaltMeasurement statistics"
    assert m.get_statistics() == {"total_measurements": 0} and m.check_interval == 50


class MockSampler:
    """Runs each batch on the mock device; its result carries the counts."""

    def __init__(self):
        self.device = MockQuantumBackend("sampler")

    async def run_async(self, circuit, shots, **kwargs):
        return await self.device.execute_circuit(circuit, shots)


def test_mock_device_adapter_stops_early_with_honest_counts():
    np.random.seed(11)
    theta = 0.2
    circuit = CircuitBuilder(1).ry(0, theta).build()
    m = PatienceHaltMeasurement()
    result = run(m.measure_with_early_stop(circuit, 4096, MockSampler()))
    assert result.early_stopped and result.shots < 4096
    p0 = math.cos(theta / 2) ** 2
    n = result.shots
    sigma = math.sqrt(n * p0 * (1 - p0))
    assert abs(result.counts.get("0", 0) - n * p0) <= 5 * sigma
    assert sum(result.counts.values()) == n


def test_combined_savings(caplog):
    with caplog.at_level(logging.INFO, logger=LOGGER):
        combined = CombinedShotThrift()
    assert [r.message.split(":")[0] for r in caplog.records] == [
        "Initialized ShotThriftPolicy", "Initialized PatienceHaltMeasurement", "Initialized CombinedShotThrift"]
    assert combined.get_combined_statistics() == {"policy": {"iterations": 0},
                                                  "patience_halt": {"total_measurements": 0}}
    _sequence(combined.policy, 0.0, 10)
    run(combined.early_stop.measure_with_early_stop("c", 1024, Lopsided()))
    assert combined.get_combined_statistics()["estimated_total_savings"] == {
        "policy_reduction": 0.400390625, "early_stop_reduction": 0.90234375,
        "combined_reduction": 0.9414443969726562}

    high = CombinedShotThrift()
    _sequence(high.policy, 1.0, 10)
    savings = high.get_combined_statistics()["estimated_total_savings"]
    assert savings == {"policy_reduction": -0.19921875, "early_stop_reduction": 0,
                       "combined_reduction": -0.19921875}
    policy = ShotThriftPolicy()
    assert CombinedShotThrift(policy).policy is policy
