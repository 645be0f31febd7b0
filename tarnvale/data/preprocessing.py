"""Feature normalisation fitted on training data, and splitting labelled data into parts.

`QuantumPreprocessor` learns per-feature scaling from training data and applies it to any later
batch; `DataSplitter` cuts (x, y) into named training/validation/test parts, k folds or
expanding time-series folds. Every statistic is one numpy call down the rows; every shuffle
draws from a fresh `RandomState(random_seed)`.
"""

from __future__ import annotations

import logging
import math
import numbers
from enum import Enum
from typing import Any, Dict, List, Optional, Sequence, Tuple

import numpy as np

from tarnvale._args import check_float, check_int, check_type

logger = logging.getLogger(__name__)


class NormalizationMethod(Enum):
    MINMAX = "minmax"
    ZSCORE = "zscore"
    L1 = "l1"
    L2 = "l2"
    ROBUST = "robust"

    @classmethod
    def _missing_(cls, value):
        choices = ", ".join(member.value for member in cls)
        raise ValueError(f"{value!r} is not a valid {cls.__qualname__}; valid methods: {choices}")


def _guarded(values: np.ndarray) -> np.ndarray:
    """`values` with every exact zero replaced by 1 (a divisor that never divides by zero)."""
    return np.where(values == 0, 1, values)


def _feature_range(value: Any) -> Tuple[float, float]:
    if isinstance(value, (str, bytes)) or not isinstance(value, (Sequence, np.ndarray)) or len(value) != 2 \
            or not all(isinstance(v, numbers.Real) for v in value):
        raise TypeError(f"Argument 'feature_range' has incorrect type (expected a pair of numbers, "
                        f"got {type(value).__name__} {value!r})")
    return float(value[0]), float(value[1])


class QuantumPreprocessor:
    """Per-feature scaling learnt by `fit` and applied by `transform`."""

    def __init__(self, method: str = "minmax", feature_range: Tuple[float, float] = (0, 1),
                 clip_outliers: bool = False, outlier_std: float = 3.0) -> None:
        check_type(method, "method", str)
        method_member = NormalizationMethod(method)
        feature_range = _feature_range(feature_range)
        outlier_std = check_float(outlier_std, "outlier_std")
        self.method = method_member
        self.feature_range = feature_range
        self.clip_outliers = bool(clip_outliers)
        self.outlier_std = outlier_std
        self._fitted = False
        self._params: Dict[str, np.ndarray] = {}
        logger.info(f"Initialized QuantumPreprocessor: {self.method.value}, range=({feature_range[0]}, "
                    f"{feature_range[1]}), clip_outliers={self.clip_outliers}")

    def fit(self, data: np.ndarray) -> "QuantumPreprocessor":
        data = np.asarray(data)
        if data.ndim != 2:
            raise ValueError(f"Data must be 2D, got shape {tuple(data.shape)}")
        params = self._params
        if self.method is NormalizationMethod.MINMAX:
            params["min"] = data.min(axis=0)
            params["max"] = data.max(axis=0)
            params["range"] = params["max"] - params["min"]
            params["range"] = _guarded(params["range"])
        elif self.method is NormalizationMethod.ZSCORE:
            params["mean"] = data.mean(axis=0)
            params["std"] = data.std(axis=0)
            params["std"] = _guarded(params["std"])
        elif self.method is NormalizationMethod.ROBUST:
            # Order statistics partition each column: on a column-major copy they read
            # contiguous memory (same values as down axis 0 of the rows).
            columns = np.ascontiguousarray(data.T)
            params["median"] = np.median(columns, axis=1)
            q75, q25 = np.percentile(columns, [75, 25], axis=1)
            params["iqr"] = q75 - q25
            params["iqr"] = _guarded(params["iqr"])
        self._fitted = True
        logger.info(f"Fitted preprocessor on data with shape {tuple(data.shape)}")
        return self

    def transform(self, data: np.ndarray) -> np.ndarray:
        needs_fit = (NormalizationMethod.MINMAX, NormalizationMethod.ZSCORE, NormalizationMethod.ROBUST)
        if not self._fitted and self.method in needs_fit:
            raise RuntimeError("Preprocessor must be fitted before transform")
        data = np.asarray(data)
        if self.clip_outliers:
            data = self._clip_outliers(data)
        if self.method is NormalizationMethod.MINMAX:
            return self._normalize_minmax(data)
        if self.method is NormalizationMethod.ZSCORE:
            return self._normalize_zscore(data)
        if self.method is NormalizationMethod.L1:
            return self._normalize_l1(data)
        if self.method is NormalizationMethod.L2:
            return self._normalize_l2(data)
        if self.method is NormalizationMethod.ROBUST:
            return self._normalize_robust(data)
        raise ValueError(f"Unsupported method: {self.method}")

    def fit_transform(self, data: np.ndarray) -> np.ndarray:
        return self.fit(data).transform(data)

    # Each normalisation makes one new array and works in place on it afterwards.

    def _normalize_minmax(self, data: np.ndarray) -> np.ndarray:
        min_val, max_val = self.feature_range
        out = np.subtract(data, self._params["min"], dtype=np.result_type(data, float))
        out /= self._params["range"]
        out *= max_val - min_val
        out += min_val
        return out

    def _normalize_zscore(self, data: np.ndarray) -> np.ndarray:
        out = np.subtract(data, self._params["mean"], dtype=np.result_type(data, float))
        out /= self._params["std"]
        return out

    def _normalize_l1(self, data: np.ndarray) -> np.ndarray:
        norms = _guarded(np.abs(data).sum(axis=1))
        return data / norms[:, np.newaxis]

    def _normalize_l2(self, data: np.ndarray) -> np.ndarray:
        # einsum sums in the input's type: integer (pixel) or boolean rows would wrap or saturate.
        accumulate = None if data.dtype.kind in "fc" else np.result_type(data, float)
        norms = _guarded(np.sqrt(np.einsum("ij,ij->i", data, data, dtype=accumulate)))
        return data / norms[:, np.newaxis]

    def _normalize_robust(self, data: np.ndarray) -> np.ndarray:
        out = np.subtract(data, self._params["median"], dtype=np.result_type(data, float))
        out /= self._params["iqr"]
        return out

    def _clip_outliers(self, data: np.ndarray) -> np.ndarray:
        if self.method is NormalizationMethod.ZSCORE:
            mean = self._params["mean"] if "mean" in self._params else data.mean(axis=0)
            std = self._params["std"] if "std" in self._params else data.std(axis=0)
            lower, upper = mean - self.outlier_std * std, mean + self.outlier_std * std
        else:
            lower, upper = np.percentile(data, [1, 99], axis=0)
        return np.clip(data, lower, upper)

    # -- one-call conveniences -------------------------------------------------------------

    @staticmethod
    def standardize(data: np.ndarray) -> np.ndarray:
        data = np.asarray(data)
        return (data - data.mean(axis=0)) / _guarded(data.std(axis=0))

    @staticmethod
    def normalize(data: np.ndarray, method: str = "minmax", feature_range: Tuple[float, float] = (0, 1)) -> np.ndarray:
        return QuantumPreprocessor(method=method, feature_range=feature_range).fit_transform(data)

    @staticmethod
    def reduce_dimensions(data: np.ndarray, target_dim: int, method: str = "pca") -> np.ndarray:
        from tarnvale.data.adapters import DimensionReducer

        return DimensionReducer(method=method, target_dim=target_dim).fit_transform(data)

    @staticmethod
    def validate_for_quantum(data: np.ndarray, n_qubits: int, encoding: str = "amplitude") -> Tuple[bool, str]:
        from tarnvale.data.adapters import QuantumDataAdapter

        result = QuantumDataAdapter(n_qubits=n_qubits, encoding=encoding).validate(data)
        if result is not None and not (isinstance(result, tuple) and len(result) == 2):
            raise TypeError(f"Expected tuple of (is_valid, message), got {type(result).__name__}")
        return result


_PART_NAMES = ("train", "val", "test")


def check_split_ratio(part: Any, ratio: Any) -> None:
    """Refuses a negative or non-finite share: a negative one moves a part's end before its
    start, so the parts overlap; a non-finite one is no share at all."""
    if isinstance(ratio, numbers.Real) and not (math.isfinite(ratio) and ratio >= 0):
        raise ValueError(f"Split ratio {part!r} must be a finite number of at least 0, got {ratio}")


def check_split_ratios(ratios: Dict[Any, Any]) -> None:
    """Refuses shares of which one is negative or non-finite, or that do not sum to 1."""
    total = sum(ratios.values())
    for part, ratio in ratios.items():
        check_split_ratio(part, ratio)
    if not 0.99 <= total <= 1.01:
        raise ValueError(f"Split ratios must sum to 1.0, got {total}")


def _part_sizes(n: int, ratios: Dict[str, float], names: List[str]) -> List[int]:
    """Sizes of the named parts of n samples: each truncates n × ratio, the last takes the rest."""
    sizes = [int(n * ratios[name]) for name in names]
    if names:
        sizes[-1] = max(n - sum(sizes[:-1]), 0)
    return sizes


class DataSplitter:
    """Named parts, k folds and time-series folds of labelled data."""

    def __init__(self, split_ratio: Optional[Dict[str, float]] = None, shuffle: bool = True,
                 random_seed: int = 42, stratify: bool = False) -> None:
        check_type(split_ratio, "split_ratio", dict, optional=True)
        random_seed = check_int(random_seed, "random_seed")
        if not split_ratio:
            split_ratio = {"train": 0.7, "val": 0.15, "test": 0.15}
        self.split_ratio = split_ratio
        self.shuffle = bool(shuffle)
        self.random_seed = random_seed
        self.stratify = bool(stratify)
        check_split_ratios(split_ratio)
        # A share under any other name would belong to no part: the samples would vanish.
        for key in split_ratio:
            if key not in _PART_NAMES:
                raise ValueError(f"Unknown split name {key!r} in split_ratio; use 'train', 'val' and 'test'")
        logger.info(f"Initialized DataSplitter: {split_ratio}, shuffle={self.shuffle}, stratify={self.stratify}")

    def split(self, x_data: np.ndarray, y_data: np.ndarray) -> Dict[str, Tuple[np.ndarray, np.ndarray]]:
        n = len(x_data)
        if n != len(y_data):
            raise ValueError(f"x_data and y_data must have same length: {n} vs {len(y_data)}")
        names = [name for name in _PART_NAMES if name in self.split_ratio]
        indices = np.arange(n)
        positions: Dict[str, np.ndarray]
        if self.shuffle and self.stratify:
            rng = np.random.RandomState(self.random_seed)
            positions = self._stratified_positions(y_data, self._stratified_shuffle(y_data, rng), names)
        else:
            if self.shuffle:
                np.random.RandomState(self.random_seed).shuffle(indices)
            positions, start = {}, 0
            for name, size in zip(names, _part_sizes(n, self.split_ratio, names)):
                positions[name] = indices[start:start + size]
                start += size
        x_data, y_data = np.asarray(x_data), np.asarray(y_data)
        result = {name: (x_data[positions[name]], y_data[positions[name]]) for name in names}
        summary = ", ".join(f"{name}={len(part[0])}" for name, part in result.items())
        logger.info(f"Split {n} samples into: {summary}")
        return result

    def _stratified_shuffle(self, y_data: np.ndarray, rng: np.random.RandomState) -> np.ndarray:
        groups = []
        for label in np.unique(y_data):
            members = np.where(y_data == label)[0]
            rng.shuffle(members)
            groups.append(members)
        return np.concatenate(groups)

    def _stratified_positions(self, y_data: np.ndarray, order: np.ndarray, names: List[str]) -> Dict[str, np.ndarray]:
        """Cuts each class's shuffled positions by the ratios, so every part holds every class
        in proportion; a part is its classes' slices in ascending class order."""
        _, counts = np.unique(y_data, return_counts=True)
        slices: Dict[str, list] = {name: [] for name in names}
        start = 0
        for count in counts:
            group = order[start:start + count]
            offset = 0
            for name, size in zip(names, _part_sizes(int(count), self.split_ratio, names)):
                slices[name].append(group[offset:offset + size])
                offset += size
            start += count
        return {name: np.concatenate(parts) if parts else np.arange(0) for name, parts in slices.items()}

    @classmethod
    def train_val_test_split(cls, x_data: np.ndarray, y_data: np.ndarray, split_ratio: Optional[Dict[str, float]] = None,
                             shuffle: bool = True, random_seed: int = 42) -> Dict[str, Tuple[np.ndarray, np.ndarray]]:
        return cls(split_ratio=split_ratio, shuffle=shuffle, random_seed=random_seed).split(x_data, y_data)

    @staticmethod
    def k_fold_split(x_data: np.ndarray, y_data: np.ndarray, n_splits: int = 5, shuffle: bool = True,
                     random_seed: int = 42) -> List[Tuple[Tuple[np.ndarray, np.ndarray], Tuple[np.ndarray, np.ndarray]]]:
        n_splits = check_int(n_splits, "n_splits")
        random_seed = check_int(random_seed, "random_seed")
        x_data, y_data = np.asarray(x_data), np.asarray(y_data)
        n = len(x_data)
        indices = np.arange(n)
        if shuffle:
            np.random.RandomState(random_seed).shuffle(indices)
        fold_size = n // n_splits
        folds = []
        for i in range(n_splits):
            val_start = i * fold_size
            val_end = val_start + fold_size if i < n_splits - 1 else n
            val = indices[val_start:val_end]
            train = np.concatenate([indices[:val_start], indices[val_end:]])
            folds.append(((x_data[train], y_data[train]), (x_data[val], y_data[val])))
        logger.info(f"Created {n_splits}-fold split with ~{fold_size} samples per fold")
        return folds

    @staticmethod
    def time_series_split(x_data: np.ndarray, y_data: np.ndarray, n_splits: int = 5
                          ) -> List[Tuple[Tuple[np.ndarray, np.ndarray], Tuple[np.ndarray, np.ndarray]]]:
        n_splits = check_int(n_splits, "n_splits")
        n = len(x_data)
        val_size = n // (n_splits + 1)
        folds = []
        for i in range(1, n_splits + 1):
            train_end = i * val_size
            val_end = train_end + val_size
            folds.append(((x_data[:train_end], y_data[:train_end]), (x_data[train_end:val_end], y_data[train_end:val_end])))
        logger.info(f"Created {len(folds)} time-series splits with validation size {val_size}")
        return folds
