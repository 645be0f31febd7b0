"""A data pipeline for quantum processing: scale and encode samples, process them in batches,
aggregate the results."""

from __future__ import annotations

from typing import Any, Callable, Optional

import numpy as np

from tarnvale._args import check_finite_entries, check_int, check_type, numeric_array
from tarnvale.core import GateProgram


class QuantumFeatureLoader:
    """Min-max or standard scaling fitted on training data, then the user's encoding function."""

    def __init__(self, encoding_function: Callable[[Any], GateProgram], normalization: str = "minmax"):
        check_type(normalization, "normalization", str)
        self.encoding_function = encoding_function
        self.normalization = normalization
        self._min: Any = None
        self._max: Any = None
        self._mean: Any = None
        self._std: Any = None

    def fit(self, data: Any) -> None:
        if self.normalization not in ("minmax", "standard"):
            return
        # One NaN sample would make its feature NaN for all later data; none is kept from a refused fit.
        data = numeric_array(data, "data", finite=True)
        if self.normalization == "minmax":
            self._min = np.min(data, axis=0)
            self._max = np.max(data, axis=0)
        else:
            self._mean = np.mean(data, axis=0)
            self._std = np.std(data, axis=0)

    def normalize(self, data: Any) -> Any:
        if self.normalization == "minmax":
            if self._min is None or self._max is None:
                return data
            # Data that is scaled is read: a NaN or infinite entry would reach the encoding as NaN.
            data = check_finite_entries(data, "data")
            value_range = self._max - self._min
            # A constant feature is shifted, not scaled; works for scalar statistics too.
            value_range = np.where(value_range == 0, 1, value_range)
            return (data - self._min) / value_range
        if self.normalization == "standard":
            if self._mean is None or self._std is None:
                return data
            data = check_finite_entries(data, "data")
            std = np.where(self._std == 0, 1, self._std)
            return (data - self._mean) / std
        return data

    def encode(self, data: Any) -> GateProgram:
        return self.encoding_function(self.normalize(data))

    def __call__(self, data: Any) -> GateProgram:
        return self.encode(data)


class BatchProcessor:
    """Applies `quantum_function` to every sample, `batch_size` samples at a time."""

    def __init__(self, quantum_function: Callable[[Any], Any], batch_size: int = 32):
        batch_size = check_int(batch_size, "batch_size")
        self.quantum_function = quantum_function
        self.batch_size = batch_size

    def process_batch(self, data: Any) -> list[Any]:
        return [self.quantum_function(sample) for sample in data]

    def process_dataset(self, dataset: Any) -> list[Any]:
        if self.batch_size < 1:
            # A batch size below 1 would silently yield no batch and no result.
            raise ValueError(f"batch_size must be at least 1, got {self.batch_size}")
        n_samples = len(dataset)
        results: list[Any] = []
        for start in range(0, n_samples, self.batch_size):
            results.extend(self.process_batch(dataset[start : start + self.batch_size]))
        return results

    def __call__(self, data: Any) -> list[Any]:
        results = self.process_dataset(data)
        if results is not None and type(results) is not list:
            raise TypeError(f"Expected list, got {type(results).__name__}")
        return results


class ResultAggregator:
    """Reduces per-sample results along their first axis: mean, sum, max or majority vote."""

    def __init__(self, aggregation_method: str = "mean"):
        check_type(aggregation_method, "aggregation_method", str)
        self.aggregation_method = aggregation_method

    def aggregate(self, results: list[Any]) -> Any:
        check_type(results, "results", list)
        if not results:
            return np.array([], dtype=float)
        # One NaN or infinite result would make every method's answer NaN or infinite.
        results_array = np.array(check_finite_entries(results, "results"))
        method = self.aggregation_method
        if method == "mean":
            return np.mean(results_array, axis=0)
        if method == "sum":
            return np.sum(results_array, axis=0)
        if method == "max":
            return np.max(results_array, axis=0)
        if method == "vote":
            from scipy.stats import mode

            return mode(results_array, axis=0, keepdims=False)[0]
        raise ValueError(f"Unknown aggregation method: {method}")

    def __call__(self, results: list[Any]) -> Any:
        return self.aggregate(results)


class SampleFlow:
    """Encoder per sample, then processor and aggregator on the whole data; each stage optional."""

    def __init__(
        self,
        encoder: Optional[Callable[[Any], Any]] = None,
        processor: Optional[Callable[[Any], Any]] = None,
        aggregator: Optional[Callable[[Any], Any]] = None,
    ):
        self.encoder = encoder
        self.processor = processor
        self.aggregator = aggregator

    def run(self, data: Any) -> Any:
        if self.encoder is not None:
            data = [self.encoder(sample) for sample in data]
        if self.processor is not None:
            data = self.processor(data)
        if self.aggregator is not None:
            data = self.aggregator(data)
        return data

    def __call__(self, data: Any) -> Any:
        return self.run(data)


def create_sample_flow(
    encoding_function: Optional[Callable[[Any], GateProgram]] = None,
    processing_function: Optional[Callable[[Any], Any]] = None,
    aggregation_method: str = "mean",
    batch_size: int = 32,
) -> SampleFlow:
    batch_size = check_int(batch_size, "batch_size")
    check_type(aggregation_method, "aggregation_method", str)
    encoder = QuantumFeatureLoader(encoding_function) if encoding_function is not None else None
    processor = BatchProcessor(processing_function, batch_size) if processing_function is not None else None
    return SampleFlow(encoder, processor, ResultAggregator(aggregation_method))
