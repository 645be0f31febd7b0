import numpy as np
import pytest
import scipy.stats

from tarnvale.core import GateProgram
from tarnvale.workflows.sample_flow import (
    BatchProcessor,
    QuantumFeatureLoader,
    ResultAggregator,
    SampleFlow,
    create_sample_flow,
)


def test_loader_passes_through_until_fitted():
    seen = []
    loader = QuantumFeatureLoader(lambda d: seen.append(d) or "circuit")
    data = np.array([[1.0, 2.0]])
    assert loader.normalize(data) is data
    assert loader(data) == "circuit" and seen[0] is data
    for mode in ("none", "MinMax"):
        other = QuantumFeatureLoader(lambda d: d, mode)
        other.fit(data)
        assert (other._min, other._max, other._mean, other._std) == (None,) * 4
        assert other.encode(data) is data
    with pytest.raises(TypeError, match=r"^Argument 'normalization' has incorrect type \(expected str, got NoneType\)$"):
        QuantumFeatureLoader(lambda d: d, None)


def test_loader_scaling():
    mm = QuantumFeatureLoader(lambda d: d)
    mm.fit(np.array([[0, 5], [10, 5]]))
    assert mm._min.tolist() == [0, 5] and mm._max.tolist() == [10, 5]
    out = mm.normalize(np.array([5, 7]))
    assert out.tolist() == [0.5, 2.0] and out.dtype.kind == "f"
    std = QuantumFeatureLoader(lambda d: d, "standard")
    std.fit(np.array([[1, 3], [3, 3]]))
    assert std.normalize(np.array([4, 3])).tolist() == [2.0, 0.0]
    assert std._std.tolist() == [1.0, 0.0]
    # Fitted on one feature per sample: scalar statistics work too.
    flat = QuantumFeatureLoader(lambda d: d)
    flat.fit(np.array([1, 3, 5]))
    assert flat.normalize(3) == 0.5
    flat_std = QuantumFeatureLoader(lambda d: d, "standard")
    flat_std.fit([2, 2])
    assert flat_std.normalize(3) == 1.0 and flat_std._std == 0.0
    switch = QuantumFeatureLoader(lambda d: d)
    switch.fit(np.array([[0.0], [4.0]]))
    switch.normalization = "standard"
    switch.fit(np.array([[0.0], [4.0]]))
    switch.normalization = "minmax"
    assert switch.normalize(np.array([2.0])).tolist() == [0.5] and switch._mean is not None


@pytest.mark.parametrize("mode", ["minmax", "standard"])
@pytest.mark.parametrize("data, error, message", [
    ([[0, 1], [np.inf, 3]], ValueError, "^Argument 'data' holds a NaN or infinite entry$"),
    ([[0, 1], [2, np.nan]], ValueError, "^Argument 'data' holds a NaN or infinite entry$"),
    (np.zeros((0, 2)), ValueError, r"^Argument 'data' is empty \(shape \(0, 2\)\)$"),
    ([["a", "b"], ["c", "d"]], TypeError, "^Argument 'data' must be an array of numbers"),
], ids=["inf", "NaN", "no samples", "text"])
def test_a_refused_fit_keeps_the_statistics_it_had(mode, data, error, message):
    # Each would be kept and spoil every later sample (an empty fit gave NaN statistics, text ones
    # failed only at the next normalisation).
    loader = QuantumFeatureLoader(lambda d: d, mode)
    loader.fit([[0.0, 1.0], [2.0, 5.0]])
    before = loader.normalize([1.0, 3.0]).tolist()
    with pytest.raises(error, match=message):
        loader.fit(data)
    assert loader.normalize([1.0, 3.0]).tolist() == before
    unscaled = QuantumFeatureLoader(lambda d: d, "none")
    unscaled.fit(data)  # a mode that fits nothing reads nothing
    assert unscaled._min is unscaled._mean is None


def test_batches_and_mend_for_bad_sizes():
    calls = []

    class Counting(BatchProcessor):
        def process_batch(self, data):
            calls.append(len(data))
            return super().process_batch(data)

    proc = Counting(lambda x: x * 2, batch_size=32)
    data = np.arange(70)
    assert proc(data) == [2 * x for x in range(70)] and calls == [32, 32, 6]
    assert proc.process_dataset([]) == []
    assert BatchProcessor(lambda x: x, 2.9).batch_size == 2
    with pytest.raises(TypeError, match=r"^Argument 'batch_size' has incorrect type \(expected int, got str\)$"):
        BatchProcessor(lambda x: x, "32")
    for size in (0, -1):
        called = []
        bad = BatchProcessor(lambda x: called.append(x), size)
        with pytest.raises(ValueError, match="batch_size"):
            bad.process_dataset(np.arange(70))
        assert called == []

    class Tuple(BatchProcessor):
        def process_dataset(self, dataset):
            return tuple(dataset)

    with pytest.raises(TypeError, match="^Expected list, got tuple$"):
        Tuple(lambda x: x)([1])


@pytest.mark.parametrize("method, expected", [("mean", [2.0, 3.0]), ("sum", [4, 6]), ("max", [3, 4])])
def test_aggregation_examples(method, expected):
    out = ResultAggregator(method)([[1, 2], [3, 4]])
    assert out.tolist() == expected
    assert ResultAggregator(method)([]).shape == (0,)


def test_aggregation_against_numpy_and_scipy():
    rng = np.random.default_rng(2)
    results = [rng.integers(0, 4, size=5) for _ in range(9)]
    stacked = np.array(results)
    assert np.array_equal(ResultAggregator("mean").aggregate(results), stacked.mean(axis=0))
    assert np.array_equal(ResultAggregator("sum").aggregate(results), stacked.sum(axis=0))
    assert np.array_equal(ResultAggregator("max").aggregate(results), stacked.max(axis=0))
    assert np.array_equal(ResultAggregator("vote").aggregate(results),
                          scipy.stats.mode(stacked, axis=0, keepdims=False)[0])
    assert ResultAggregator("vote")([[1, 2], [1, 3], [2, 3]]).tolist() == [1, 3]
    assert ResultAggregator("vote")([2, 1]) == 1
    assert ResultAggregator("Mean")([]).shape == (0,)
    with pytest.raises(ValueError, match="^Unknown aggregation method: Mean$"):
        ResultAggregator("Mean")([1])
    with pytest.raises(TypeError, match=r"^Argument 'results' has incorrect type \(expected list, got tuple\)$"):
        ResultAggregator()(())
    with pytest.raises(ValueError):
        ResultAggregator()([[1, 2], [3]])


def test_flows():
    data = [np.ones(2)]
    assert SampleFlow().run(data) is data
    arrays = [np.array([1.0, 2.0]), np.array([3.0, 4.0])]
    assert create_sample_flow()(arrays).tolist() == [2.0, 3.0]
    with pytest.raises(TypeError):
        create_sample_flow().run(np.array(arrays))
    with pytest.raises(TypeError, match="Argument 'batch_size'"):
        create_sample_flow(aggregation_method=None, batch_size="x")

    def encode(sample):
        program = GateProgram(2)
        for q, value in enumerate(sample):
            program.add_gate("RY", [q], parameters={"angle": float(np.pi * value)})
        return program

    def process(program):
        return np.array([gate.parameters["angle"] for gate in program.gates])

    samples = np.array([[0.0, 10.0], [5.0, 20.0], [10.0, 30.0]])
    flow = create_sample_flow(encode, process, "mean", batch_size=2)
    flow.encoder.fit(samples)
    out = flow(samples)
    assert np.allclose(out, np.pi * np.array([0.5, 0.5]))
    batches = []
    flow.processor.process_batch = lambda batch: batches.append(len(batch)) or [process(p) for p in batch]
    flow(samples)
    assert batches == [2, 1]
