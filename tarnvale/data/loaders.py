"""Dataset loading: configurations, the dataset container, its archive files, the source
adapters and the registry that picks one per source.

`DatasetLoader.load(config)` hands a `DatasetConfig` to the adapter registered for its
`source`; the built-in adapters are registered once, as the last step of importing this module.
Optional libraries are probed here; a missing one only disables the feature that needs it.
"""

from __future__ import annotations

import importlib
import logging
import os
import re
import stat
from abc import ABC, abstractmethod
from dataclasses import dataclass, field
from enum import Enum
from pathlib import PurePath
from typing import Any, Dict, List, Optional, Tuple

import numpy as np

from tarnvale._args import check_int, check_type
from tarnvale._atomic import atomic_path
from tarnvale._redact import MASK, is_secret_name, mask_url, redact, url_secrets
from tarnvale.data.preprocessing import check_split_ratio, check_split_ratios

try:
    from datasets import load_dataset as hf_load_dataset

    HF_AVAILABLE = True
except ImportError:
    HF_AVAILABLE = False

try:
    import pandas as pd

    PANDAS_AVAILABLE = True
except ImportError:
    PANDAS_AVAILABLE = False

try:
    import h5py

    H5PY_AVAILABLE = True
except ImportError:
    H5PY_AVAILABLE = False

try:
    import pyarrow.parquet as pq

    PARQUET_AVAILABLE = True
except ImportError:
    PARQUET_AVAILABLE = False

try:
    from PIL import Image

    PIL_AVAILABLE = True
except ImportError:
    PIL_AVAILABLE = False

logger = logging.getLogger(__name__)


class DatasetSource(Enum):
    KERAS = "keras"
    HUGGINGFACE = "huggingface"
    BACKEND_API = "backend_api"
    LOCAL_FILES = "local_files"


def masked_params(params: Any) -> Any:
    """A copy of `params` with the values of secret names (keys, tokens, passwords, headers such
    as "Authorization") shown as '***' and the passwords and secret query values of URLs masked,
    at any depth of dicts, lists and tuples: for text forms and logs only."""
    if isinstance(params, dict):
        return {key: (MASK if is_secret_name(key) else masked_params(value)) for key, value in params.items()}
    if isinstance(params, (list, tuple)):
        return type(params)(masked_params(value) for value in params)
    if isinstance(params, str) and "//" in params:
        return mask_url(params)
    return params


def _param_secrets(params: Any) -> List[Any]:
    """Every secret value and URL secret among `params`, to mask in error texts."""
    if isinstance(params, dict):
        return [secret for key, value in params.items()
                for secret in ([value] if is_secret_name(key) else _param_secrets(value))]
    if isinstance(params, (list, tuple)):
        return [secret for value in params for secret in _param_secrets(value)]
    return url_secrets(params) if isinstance(params, str) and "//" in params else []


@dataclass(repr=False)
class DatasetConfig:
    name: str
    source: DatasetSource
    source_params: Optional[Dict[str, Any]] = field(default_factory=dict)
    preprocessing: Optional[Dict[str, Any]] = None
    split_config: Optional[Dict[str, float]] = None
    cache_dir: Optional[str] = None

    def __post_init__(self) -> None:
        if not self.name:
            raise ValueError("Dataset name cannot be empty")
        if not isinstance(self.source, DatasetSource):
            raise ValueError(f"Invalid source type: {self.source}")
        if self.source_params is None:
            self.source_params = {}
        if self.split_config:
            check_split_ratios(self.split_config)

    def __repr__(self) -> str:
        # Source parameters may hold API keys and tokens: the text form masks them.
        return (
            f"{type(self).__name__}(name={self.name!r}, source={self.source!r}, "
            f"source_params={masked_params(self.source_params)!r}, preprocessing={self.preprocessing!r}, "
            f"split_config={self.split_config!r}, cache_dir={self.cache_dir!r})"
        )


_SPLIT_ENTRIES = ("x_train", "y_train", "x_val", "y_val", "x_test", "y_test")
_HDF5_MISSING = "h5py is required for HDF5 format. Install with: pip install h5py"


def _hdf5_node(group: Any, key: str, file: Any, depth: int = 0, asked: Optional[str] = None) -> Any:
    """The object at `key` in an open HDF5 file, or None when there is none. Data kept in other
    files (external links, data sets with external or virtual storage) is refused, soft links
    included: paths read from a data file stay inside it."""
    asked = asked or key  # the name errors give: the one the caller asked for
    if depth > 16:  # the library's own limit on soft links followed
        raise ValueError(f"HDF5 data set '{asked}' in {file}: too many soft links")
    node = group
    for part in (part for part in key.split("/") if part):
        if not isinstance(node, h5py.Group):
            return None
        link = node.get(part, getlink=True)
        if link is None:
            return None
        if isinstance(link, h5py.ExternalLink):
            raise ValueError(f"HDF5 data set '{asked}' in {file} links to another file ({link.filename}); "
                             "data outside the file is not read")
        if isinstance(link, h5py.SoftLink):
            node = _hdf5_node(node.file if link.path.startswith("/") else node, link.path, file, depth + 1, asked)
            if node is None:
                return None
        else:
            node = node[part]
    if isinstance(node, h5py.Dataset) and (node.external or node.is_virtual):
        kind = "virtual" if node.is_virtual else "external"
        raise ValueError(f"HDF5 data set '{asked}' in {file} has {kind} storage in other files; "
                         "data outside the file is not read")
    return node


def _hdf5_read(handle: Any, key: str, file: Any) -> Any:
    node = _hdf5_node(handle, key, file)
    if node is None:
        raise KeyError(f"Unable to open object (object '{key}' doesn't exist)")
    return node[()]


class Dataset:
    """Training arrays, optional validation and test arrays, and free-form metadata."""

    def __init__(self, name: str, x_train: np.ndarray, y_train: np.ndarray, x_val: Optional[np.ndarray] = None,
                 y_val: Optional[np.ndarray] = None, x_test: Optional[np.ndarray] = None,
                 y_test: Optional[np.ndarray] = None, metadata: Optional[Dict[str, Any]] = None) -> None:
        check_type(name, "name", str)
        check_type(metadata, "metadata", dict, optional=True)
        self.name = name
        self.x_train = x_train
        self.y_train = y_train
        self.x_val = x_val
        self.y_val = y_val
        self.x_test = x_test
        self.y_test = y_test
        self.metadata = metadata if metadata else {}
        if len(x_train) != len(y_train):
            raise ValueError(f"Training data and labels must have same length: {len(x_train)} vs {len(y_train)}")
        if x_val is not None and y_val is not None and len(x_val) != len(y_val):
            raise ValueError(f"Validation data and labels must have same length: {len(x_val)} vs {len(y_val)}")
        if x_test is not None and y_test is not None and len(x_test) != len(y_test):
            raise ValueError(f"Test data and labels must have same length: {len(x_test)} vs {len(y_test)}")

    @property
    def num_samples(self) -> int:
        total = len(self.x_train)
        if self.x_val is not None:
            total += len(self.x_val)
        if self.x_test is not None:
            total += len(self.x_test)
        return total

    @property
    def num_classes(self) -> int:
        labels = self.y_train
        if self.y_val is not None:
            labels = np.concatenate([labels, self.y_val])
        if self.y_test is not None:
            labels = np.concatenate([labels, self.y_test])
        return len(np.unique(labels))

    @property
    def input_shape(self) -> Tuple[int, ...]:
        return self.x_train.shape[1:]

    @property
    def num_features(self) -> int:
        return int(np.prod(self.input_shape))

    def get_split(self, split: str) -> Tuple[Any, Any]:
        check_type(split, "split", str)
        if split == "train":
            return self.x_train, self.y_train
        if split == "val":
            if self.x_val is None:
                raise ValueError("Validation split not available")
            return self.x_val, self.y_val
        if split == "test":
            if self.x_test is None:
                raise ValueError("Test split not available")
            return self.x_test, self.y_test
        raise ValueError(f"Invalid split: {split}. Must be 'train', 'val', or 'test'")

    def has_split(self, split: str) -> bool:
        check_type(split, "split", str)
        if split == "train":
            return True
        if split == "val":
            return self.x_val is not None
        if split == "test":
            return self.x_test is not None
        return False

    def __repr__(self) -> str:
        splits = f"train={len(self.x_train)}"
        if self.x_val is not None:
            splits += f", val={len(self.x_val)}"
        if self.x_test is not None:
            splits += f", test={len(self.x_test)}"
        return (f"Dataset(name='{self.name}', samples={self.num_samples}, classes={self.num_classes}, "
                f"input_shape={self.input_shape}, splits=({splits}))")

    # -- archive files -------------------------------------------------------------------

    def _archive_entries(self) -> Dict[str, Any]:
        entries = {"x_train": self.x_train, "y_train": self.y_train}
        if self.x_val is not None:
            entries.update(x_val=self.x_val, y_val=self.y_val)
        if self.x_test is not None:
            entries.update(x_test=self.x_test, y_test=self.y_test)
        return entries

    def save(self, path: str, format: str = "npz") -> None:
        check_type(path, "path", str)
        check_type(format, "format", str)
        if format not in ("npz", "hdf5"):
            raise ValueError(f"Unsupported format: {format}. Use 'npz' or 'hdf5'")
        if format == "hdf5" and not H5PY_AVAILABLE:
            raise ImportError(_HDF5_MISSING)
        entries = self._archive_entries()
        # Refuse what the file could not give back: None (numpy would pickle it, h5py fails
        # half-way) and, in npz, object arrays, which numpy pickles and `load` refuses.
        for entry, value in entries.items():
            if value is None:
                raise ValueError(f"Cannot save dataset entry '{entry}': it is None")
            if format == "npz" and np.asanyarray(value).dtype.hasobject:
                raise ValueError(f"Cannot save dataset entry '{entry}' as npz: object arrays are stored pickled")
        if format == "npz":
            # numpy names the file as its path argument would have: ".npz" appended when missing.
            final = path if path.endswith(".npz") else path + ".npz"
            with atomic_path(final) as tmp, open(tmp, "wb") as handle:
                np.savez_compressed(handle, **entries)
        else:
            with atomic_path(path) as tmp:
                with h5py.File(tmp, "w") as handle:
                    for entry, value in entries.items():
                        handle.create_dataset(entry, data=value, compression="gzip")
                    for key, value in self.metadata.items():
                        handle.attrs[key] = value
        logger.info(f"Saved dataset to {path}")

    @classmethod
    def load(cls, path: str) -> "Dataset":
        check_type(path, "path", str)
        pure = PurePath(path)
        suffix = pure.suffix
        if suffix == ".npz":
            with np.load(path) as archive:
                arrays = {"x_train": archive["x_train"], "y_train": archive["y_train"]}
                for entry in _SPLIT_ENTRIES[2:]:
                    arrays[entry] = archive[entry] if entry in archive.files else None
            return cls(name=pure.stem, **arrays)
        if suffix in (".h5", ".hdf5"):
            if not H5PY_AVAILABLE:
                raise ImportError(_HDF5_MISSING)
            with h5py.File(path, "r") as handle:
                metadata = dict(handle.attrs)
                arrays = {entry: _hdf5_read(handle, entry, path) for entry in _SPLIT_ENTRIES[:2]}
                for entry in _SPLIT_ENTRIES[2:]:
                    node = _hdf5_node(handle, entry, path)
                    arrays[entry] = None if node is None else node[()]
                return cls(name=pure.stem, metadata=metadata, **arrays)
        raise ValueError(f"Unsupported file format: {suffix}")


class SourceAdapter(ABC):
    """One per data source: turns a configuration into a `Dataset`."""

    @abstractmethod
    def load(self, config: DatasetConfig, cache_dir: Optional[str] = None) -> Dataset:
        """Loads the dataset `config` describes."""

    @abstractmethod
    def list_datasets(self) -> List[Dict[str, Any]]:
        """Describes the datasets the source offers."""

    def _apply_split_config(self, x_data: Any, y_data: Any, split_config: Optional[Dict[str, float]] = None,
                            shuffle: bool = True, random_seed: int = 42) -> tuple:
        check_type(split_config, "split_config", dict, optional=True)
        random_seed = check_int(random_seed, "random_seed")
        if split_config is None:
            return x_data, y_data, None, None
        if shuffle:
            order = np.random.RandomState(random_seed).permutation(len(x_data))
            x_data, y_data = x_data[order], y_data[order]
        n_samples = len(x_data)
        train_ratio = split_config.get("train", 0.7)
        val_ratio = split_config.get("val", 0.0)
        check_split_ratio("train", train_ratio)
        check_split_ratio("val", val_ratio)
        train_end = int(n_samples * train_ratio)
        val_end = train_end + int(n_samples * val_ratio)
        x_train, y_train = x_data[:train_end], y_data[:train_end]
        x_val = y_val = x_test = y_test = None
        if val_ratio > 0:
            x_val, y_val = x_data[train_end:val_end], y_data[train_end:val_end]
        if val_end < n_samples:
            x_test, y_test = x_data[val_end:], y_data[val_end:]
        return x_train, y_train, x_val, y_val, x_test, y_test


class DatasetLoader:
    """The registry of source adapters; every operation works on the class.

    ``DatasetLoader.load(config, cache_dir=None)`` returns a `Dataset` from the adapter registered
    for ``config.source`` (a `DatasetSource`): ``x_train``, ``y_train`` and optional ``x_val``,
    ``y_val``, ``x_test``, ``y_test`` as numpy arrays, with ``metadata``. The keys each source
    reads from ``config.source_params`` are listed in the README ("Data sources and their
    source_params"); for example::

        config = DatasetConfig("moons", DatasetSource.LOCAL_FILES,
                               {"format": "csv", "train_file": "moons.csv", "label_column": "label"},
                               split_config={"train": 0.8, "test": 0.2})
        dataset = DatasetLoader.load(config)

    An unregistered source is a ValueError; any error inside an adapter reaches the caller as
    RuntimeError with it as cause. ``list_available_datasets(source=None)`` describes what the
    sources offer; ``register_adapter(source, adapter)`` adds or replaces one.
    """

    _adapters: Dict[DatasetSource, SourceAdapter] = {}

    @classmethod
    def register_adapter(cls, source: DatasetSource, adapter: SourceAdapter) -> None:
        cls._adapters[source] = adapter
        logger.info(f"Registered adapter for source: {source.value}")

    @classmethod
    def unregister_adapter(cls, source: DatasetSource) -> None:
        if source in cls._adapters:
            del cls._adapters[source]
            logger.info(f"Unregistered adapter for source: {source.value}")

    @classmethod
    def load(cls, config: DatasetConfig, cache_dir: Optional[str] = None) -> Dataset:
        check_type(cache_dir, "cache_dir", str, optional=True)
        source = config.source
        if source not in cls._adapters:
            raise ValueError(f"No adapter registered for source: {source}. "
                             f"Available sources: {list(cls._adapters)}")
        adapter = cls._adapters[source]
        logger.info(f"Loading dataset '{config.name}' from source: {source.value}")
        try:
            dataset = adapter.load(config, cache_dir if cache_dir else config.cache_dir)
            logger.info(f"Successfully loaded dataset: {dataset}")
            return dataset
        except Exception as exc:
            shown = redact(str(exc), _param_secrets(config.source_params))
            logger.error(f"Failed to load dataset: {shown}")
            raise RuntimeError(f"Failed to load dataset from {source.value}: {shown}") from exc

    @classmethod
    def list_available_datasets(cls, source: Optional[DatasetSource] = None) -> Dict[str, List[Dict[str, Any]]]:
        if source is not None:
            if source not in cls._adapters:
                raise ValueError(f"No adapter registered for source: {source}")
            return {source.value: cls._adapters[source].list_datasets()}
        listing: Dict[str, List[Dict[str, Any]]] = {}
        for registered, adapter in list(cls._adapters.items()):
            try:
                listing[registered.value] = adapter.list_datasets()
            except Exception as exc:
                logger.warning(f"Failed to list datasets from {registered.value}: {exc}")
                listing[registered.value] = []
        return listing

    @classmethod
    def get_registered_sources(cls) -> List[DatasetSource]:
        return list(cls._adapters)


def _split_if_incomplete(adapter: SourceAdapter, config: DatasetConfig, parts: list) -> list:
    """The multi-file readers' rule: a truthy split configuration re-cuts the training arrays
    into all six parts unless both a validation and a test part were loaded."""
    if config.split_config and (parts[2] is None or parts[4] is None):
        return list(adapter._apply_split_config(parts[0], parts[1], config.split_config))
    return parts


def _build(config: DatasetConfig, parts: list, metadata: Dict[str, Any]) -> Dataset:
    return Dataset(name=config.name, x_train=parts[0], y_train=parts[1], x_val=parts[2], y_val=parts[3],
                   x_test=parts[4], y_test=parts[5], metadata=metadata)


def _column_arrays(frame: Any, file_path: str, label_column: str, feature_columns: Optional[List[str]],
                   kind: str) -> Tuple[np.ndarray, np.ndarray]:
    """(features, labels) of a table. `to_numpy` keeps text columns as object arrays."""
    if label_column not in frame.columns:
        raise ValueError(f"Label column '{label_column}' not found in {kind}. "
                         f"Available columns: {list(frame.columns)}")
    labels = frame[label_column].to_numpy()
    if feature_columns:
        missing = set(feature_columns) - set(frame.columns)
        if missing:
            raise ValueError(f"Feature columns not found: {missing}")
        features = frame[feature_columns].to_numpy()
    else:
        features = frame[[column for column in frame.columns if column != label_column]].to_numpy()
    return features, labels


# A Keras dataset module is imported and its `load_data` called: only modules that are
# datasets of Keras itself qualify, since configurations come from files and users.
_KERAS_DATASET_MODULE = re.compile(r"(?:tensorflow\.keras|keras)\.datasets\.[A-Za-z_][A-Za-z0-9_]*")


class KerasSourceAdapter(SourceAdapter):
    """The ready-made datasets of Keras, optionally pooled and re-split."""

    SUPPORTED_DATASETS = {
        "mnist": {"module": "tensorflow.keras.datasets.mnist",
                  "description": "MNIST handwritten digits (60k train, 10k test, 28x28 grayscale)",
                  "num_classes": 10, "input_shape": (28, 28)},
        "fashion_mnist": {"module": "tensorflow.keras.datasets.fashion_mnist",
                          "description": "Fashion MNIST clothing items (60k train, 10k test, 28x28 grayscale)",
                          "num_classes": 10, "input_shape": (28, 28)},
        "cifar10": {"module": "tensorflow.keras.datasets.cifar10",
                    "description": "CIFAR-10 images (50k train, 10k test, 32x32 RGB)",
                    "num_classes": 10, "input_shape": (32, 32, 3)},
        "cifar100": {"module": "tensorflow.keras.datasets.cifar100",
                     "description": "CIFAR-100 images (50k train, 10k test, 32x32 RGB, 100 classes)",
                     "num_classes": 100, "input_shape": (32, 32, 3)},
    }

    def load(self, config: DatasetConfig, cache_dir: Optional[str] = None) -> Dataset:
        check_type(cache_dir, "cache_dir", str, optional=True)
        module_path = config.source_params.get("dataset_module")
        if not module_path:
            raise ValueError("dataset_module required in source_params. "
                             "Example: 'tensorflow.keras.datasets.fashion_mnist'")
        if not isinstance(module_path, str) or not _KERAS_DATASET_MODULE.fullmatch(module_path):
            raise ValueError(f"dataset_module must name a module directly under tensorflow.keras.datasets or "
                             f"keras.datasets, got {module_path!r}")
        try:
            module = importlib.import_module(module_path)
        except ImportError as exc:
            raise ImportError(f"Failed to import {module_path}. "
                              "Make sure TensorFlow is installed: pip install tensorflow") from exc
        logger.info(f"Loaded Keras dataset module: {module_path}")
        try:
            (x_train, y_train), (x_test, y_test) = module.load_data()
            logger.info(f"Loaded Keras dataset: train={x_train.shape}, test={x_test.shape}")
            x_val = y_val = None
            pool_size = None
            if config.split_config:
                x_all = np.concatenate([x_train, x_test], axis=0)
                y_all = np.concatenate([y_train, y_test], axis=0)
                pool_size = len(x_all)
                x_train, y_train, x_val, y_val, x_test, y_test = self._apply_split_config(
                    x_all, y_all, split_config=config.split_config, shuffle=True)
            metadata = {"source": "keras", "module": module_path,
                        "original_train_size": len(x_train) if x_val is None else pool_size}
            return Dataset(name=config.name, x_train=x_train, y_train=y_train, x_val=x_val, y_val=y_val,
                           x_test=x_test, y_test=y_test, metadata=metadata)
        except Exception as exc:
            raise RuntimeError(f"Failed to load Keras dataset: {exc}") from exc

    def list_datasets(self) -> List[Dict[str, Any]]:
        return [{"name": key, "source": "keras", **info} for key, info in self.SUPPORTED_DATASETS.items()]


_HF_DATA_CANDIDATES = ["image", "img", "pixel_values", "text", "sentence", "input"]
_HF_LABEL_CANDIDATES = ["label", "labels", "target", "class", "category"]
_HF_CATALOGUE = [
    ("fashion_mnist", "Fashion MNIST - 70K fashion product images", "image-classification"),
    ("mnist", "MNIST - Handwritten digits dataset", "image-classification"),
    ("cifar10", "CIFAR-10 - 60K 32x32 color images in 10 classes", "image-classification"),
    ("cifar100", "CIFAR-100 - 60K 32x32 color images in 100 classes", "image-classification"),
    ("imdb", "IMDB - Movie review sentiment dataset", "text-classification"),
    ("glue", "GLUE - General Language Understanding Evaluation", "text-classification"),
]


def _column_values(split: Any, column: Any) -> Any:
    """The values of one column of a split.

    An Arrow-backed split hands out a lazy column that numpy would read one row at a time; for
    plain scalar columns without nulls this reads the Arrow column in one step instead and gives
    the array numpy builds from the Python values: integers as int64, floats as float64, booleans
    as bool and text as a fixed-width unicode array. Everything else keeps the column as it is.
    """
    features = getattr(split, "features", None)
    feature = features.get(column) if isinstance(features, dict) else None
    if not hasattr(split, "with_format") or type(feature).__name__ not in ("Value", "ClassLabel"):
        return split[column]
    arrow = split.with_format("arrow")[column]
    if not len(arrow) or arrow.null_count:
        return split[column]
    import pyarrow.types as pat

    kind = arrow.type
    if pat.is_signed_integer(kind) or (pat.is_unsigned_integer(kind) and kind.bit_width < 64):
        return arrow.to_numpy().astype(np.int64)
    if pat.is_floating(kind):
        return arrow.to_numpy().astype(np.float64)
    if pat.is_boolean(kind):
        return arrow.to_numpy(zero_copy_only=False).astype(bool)
    if pat.is_string(kind) or pat.is_large_string(kind):
        return arrow.to_numpy(zero_copy_only=False).astype(str)
    return split[column]


class HuggingFaceSourceAdapter(SourceAdapter):
    """Datasets of the HuggingFace Hub through the `datasets` library."""

    def load(self, config: DatasetConfig, cache_dir: Optional[str] = None) -> Dataset:
        check_type(cache_dir, "cache_dir", str, optional=True)
        if not HF_AVAILABLE:
            raise ImportError("HuggingFace datasets library is required. Install with: pip install datasets")
        params = config.source_params
        dataset_name = params.get("dataset_name")
        if not dataset_name:
            raise ValueError("dataset_name required in source_params. Example: {'dataset_name': 'fashion_mnist'}")
        config_name = params.get("config_name")
        revision = params.get("revision")
        trust_remote_code = params.get("trust_remote_code", False)
        try:
            logger.info(f"Loading HuggingFace dataset: {dataset_name}")
            hf_dataset = hf_load_dataset(dataset_name, name=config_name, revision=revision, cache_dir=cache_dir,
                                         trust_remote_code=trust_remote_code)
            logger.info(f"HuggingFace dataset loaded. Available splits: {list(hf_dataset.keys())}")
            x_train, y_train, x_val, y_val, x_test, y_test = self._convert_hf_dataset_to_numpy(hf_dataset, config)
            metadata = {"source": "huggingface", "dataset_name": dataset_name, "config_name": config_name,
                        "revision": revision, "splits": list(hf_dataset.keys())}
            return Dataset(name=config.name, x_train=x_train, y_train=y_train, x_val=x_val, y_val=y_val,
                           x_test=x_test, y_test=y_test, metadata=metadata)
        except Exception as exc:
            raise RuntimeError(f"Failed to load HuggingFace dataset '{dataset_name}': {exc}") from exc

    def _convert_hf_dataset_to_numpy(self, hf_dataset: Any, config: DatasetConfig) -> tuple:
        data_column, label_column = self._detect_columns(hf_dataset)
        if "train" not in hf_dataset:
            raise ValueError("No 'train' split found in HuggingFace dataset")
        arrays: Dict[str, Any] = {}
        for split_name in ("train", "validation", "test"):
            if split_name in hf_dataset:
                split = hf_dataset[split_name]
                data_values = _column_values(split, data_column)
                labels = np.array(_column_values(split, label_column))
                arrays[split_name] = (self._convert_data_column(data_values), labels)
            else:
                arrays[split_name] = (None, None)
        (x_train, y_train), (x_val, y_val), (x_test, y_test) = arrays["train"], arrays["validation"], arrays["test"]
        if config.split_config and (x_val is None or x_test is None):
            xs = [x for x in (x_train, x_val, x_test) if x is not None]
            ys = [y for x, y in ((x_train, y_train), (x_val, y_val), (x_test, y_test)) if x is not None]
            x_train, y_train, x_val, y_val, x_test, y_test = self._apply_split_config(
                np.concatenate(xs, axis=0), np.concatenate(ys, axis=0), split_config=config.split_config,
                shuffle=True)
        return x_train, y_train, x_val, y_val, x_test, y_test

    def _detect_columns(self, hf_dataset: Any) -> Tuple[Optional[str], str]:
        first_split = list(hf_dataset.keys())[0]
        columns = hf_dataset[first_split].column_names
        data_column = next((name for name in _HF_DATA_CANDIDATES if name in columns), None)
        if data_column is None:
            data_column = next((name for name in columns if name not in _HF_LABEL_CANDIDATES), None)
        label_column = next((name for name in _HF_LABEL_CANDIDATES if name in columns), None)
        if label_column is None:
            label_column = columns[-1]
        logger.info(f"Detected columns: data='{data_column}', label='{label_column}'")
        return data_column, label_column

    def _convert_data_column(self, data_col: Any) -> np.ndarray:
        if isinstance(data_col, np.ndarray):
            return data_col
        if PIL_AVAILABLE and len(data_col) > 0 and hasattr(data_col[0], "mode"):
            return np.array([np.array(image) for image in data_col])
        try:
            return np.array(data_col)
        except Exception as exc:
            logger.warning(f"Failed to convert data column to numpy: {exc}")
            return np.array(data_col, dtype=object)

    def list_datasets(self) -> List[Dict[str, Any]]:
        return [{"name": name, "description": description, "tasks": [task], "source": "huggingface"}
                for name, description, task in _HF_CATALOGUE]


_SERVICE_SLOTS = {"train": 0, "val": 2, "validation": 2, "test": 4}


class BackendAPISourceAdapter(SourceAdapter):
    """Datasets held by the dataset service, split by split through its client."""

    def load(self, config: DatasetConfig, cache_dir: Optional[str] = None) -> Dataset:
        check_type(cache_dir, "cache_dir", str, optional=True)
        try:
            from tarnvale.data.device_link import BackendAPIClient, default_base_url, display_url
        except ImportError:
            raise ImportError("device_link module is required for BackendAPISourceAdapter. "
                              "Ensure device_link is available in tarnvale.data/") from None
        params = config.source_params
        dataset_id = params.get("dataset_id")
        if not dataset_id:
            raise ValueError("BackendAPISourceAdapter requires 'dataset_id' in source_params. "
                             "Example: source_params={'dataset_id': 'uuid-123', ...}")
        client = params.get("api_client")
        created = not client
        if created:
            base_url = params.get("base_url", default_base_url())
            client = BackendAPIClient(base_url=base_url, api_key=params.get("api_key"),
                                      jwt_token=params.get("jwt_token"))
            logger.info(f"Created BackendAPIClient for {display_url(base_url)}")
        try:
            return self._load_with(client, config, dataset_id)
        finally:
            if created:
                client.close()

    def _load_with(self, client: Any, config: DatasetConfig, dataset_id: Any) -> Dataset:
        logger.info(f"Fetching dataset metadata for {dataset_id}")
        info = client.get_dataset(dataset_id)
        parts: list = [None] * 6
        for split in (info.splits or ["train", "test"]):
            try:
                logger.info(f"Downloading {split} split for dataset {dataset_id}")
                inputs, labels = client.download_dataset_data(dataset_id=dataset_id, split=split, format="numpy")
                slot = _SERVICE_SLOTS.get(split)
                if slot is not None:
                    parts[slot], parts[slot + 1] = inputs, labels
            except Exception as exc:
                logger.warning(f"Failed to download {split} split: {exc}")
        if parts[2] is None and parts[0] is not None and config.split_config:
            logger.info("No validation split found, applying split_config to training data")
            cut = self._apply_split_config(parts[0], parts[1], config.split_config)
            parts[0:4] = cut[0:4]
            if parts[4] is None:
                parts[4:6] = cut[4:6]
        metadata = {"source": "backend_api", "dataset_id": dataset_id, "backend_source": info.source,
                    "description": info.description, "backend_metadata": info.metadata}
        dataset = Dataset(name=config.name if config.name else info.name, x_train=parts[0], y_train=parts[1],
                          x_val=parts[2], y_val=parts[3], x_test=parts[4], y_test=parts[5], metadata=metadata)
        logger.info(f"Successfully loaded dataset from backend: {dataset!r}")
        return dataset

    def list_datasets(self) -> List[Dict[str, Any]]:
        try:
            from tarnvale.data.device_link import BackendAPIClient, default_base_url

            client = BackendAPIClient(base_url=default_base_url())
            try:
                listing = [{"name": entry.name, "id": entry.id, "source": entry.source,
                            "description": entry.description, "num_samples": entry.num_samples,
                            "num_classes": entry.num_classes, "splits": entry.splits}
                           for entry in client.list_datasets()]
                logger.info(f"Listed {len(listing)} datasets from backend")
                return listing
            finally:
                client.close()
        except Exception as exc:
            logger.warning(f"Failed to list datasets from backend: {exc}")
            return []


def _inside_folder(root: str, name: Any, path: str) -> bool:
    """Whether `path` (a data file's `name` joined onto the folder whose real path is `root`)
    resolves inside that folder. Names come from data files, so "..", absolute paths and
    symbolic links out of the folder are caught."""
    if isinstance(name, str) and os.sep not in name and name not in (".", ".."):
        # A plain file directly in the folder needs no resolving (one lstat instead of one per
        # component of the whole path).
        try:
            if stat.S_ISREG(os.lstat(path).st_mode):
                return True
        except OSError:
            pass
    return os.path.commonpath([root, os.path.realpath(path)]) == root


class LocalFilesSourceAdapter(SourceAdapter):
    """Datasets from files on this machine: npy/npz, CSV, image folders, HDF5 and Parquet."""

    SUPPORTED_FORMATS = ["numpy", "csv", "images", "hdf5", "parquet"]

    def load(self, config: DatasetConfig, cache_dir: Optional[str] = None) -> Dataset:
        check_type(cache_dir, "cache_dir", str, optional=True)
        fmt = config.source_params.get("format")
        if not fmt:
            raise ValueError("LocalFilesSourceAdapter requires 'format' in source_params. "
                             f"Supported formats: {self.SUPPORTED_FORMATS}")
        if fmt not in self.SUPPORTED_FORMATS:
            raise ValueError(f"Unsupported format: {fmt}. Supported formats: {self.SUPPORTED_FORMATS}")
        logger.info(f"Loading dataset from local files (format: {fmt})")
        if fmt == "numpy":
            return self._load_numpy(config)
        if fmt == "csv":
            return self._load_csv(config)
        if fmt == "images":
            return self._load_images(config)
        if fmt == "hdf5":
            return self._load_hdf5(config)
        if fmt == "parquet":
            return self._load_parquet(config)
        raise ValueError(f"Format handler not implemented: {fmt}")

    def list_datasets(self) -> List[Dict[str, Any]]:
        return []

    # -- NumPy ---------------------------------------------------------------------------

    def _load_numpy(self, config: DatasetConfig) -> Dataset:
        params = config.source_params
        data_file = params.get("data_file")
        if data_file:
            return self._load_numpy_archive(config, data_file)
        train_data, train_labels = params.get("train_data"), params.get("train_labels")
        if not train_data or not train_labels:
            raise ValueError("NumPy format requires 'train_data' and 'train_labels' paths, "
                             "or a single 'data_file' (.npz archive)")
        parts = [self._load_npy_file(train_data), self._load_npy_file(train_labels), None, None, None, None]
        for offset, prefix in ((2, "val"), (4, "test")):
            data, labels = params.get(f"{prefix}_data"), params.get(f"{prefix}_labels")
            if data and labels:
                parts[offset] = self._load_npy_file(data)
                parts[offset + 1] = self._load_npy_file(labels)
        parts = _split_if_incomplete(self, config, parts)
        metadata = {"source": "local_files", "format": "numpy", "train_data": train_data,
                    "train_labels": train_labels}
        return _build(config, parts, metadata)

    def _load_numpy_archive(self, config: DatasetConfig, archive_path: str) -> Dataset:
        check_type(archive_path, "archive_path", str)
        if not os.path.exists(archive_path):
            raise FileNotFoundError(f"Archive file not found: {archive_path}")
        logger.info(f"Loading NumPy archive: {archive_path}")
        with np.load(archive_path) as archive:
            names = list(archive.files)
            if "x_train" not in names or "y_train" not in names:
                raise ValueError(f"Archive must contain 'x_train' and 'y_train'. Found keys: {names}")
            parts = [archive[entry] if entry in names else None for entry in _SPLIT_ENTRIES]
        metadata = {"source": "local_files", "format": "numpy_archive", "archive_path": archive_path}
        return _build(config, parts, metadata)

    def _load_npy_file(self, file_path: str) -> Any:
        check_type(file_path, "file_path", str)
        if not os.path.exists(file_path):
            raise FileNotFoundError(f"File not found: {file_path}")
        logger.debug(f"Loading: {file_path}")
        return np.load(file_path)

    # -- CSV -----------------------------------------------------------------------------

    def _load_tables(self, config: DatasetConfig, kind: str, fmt: str, read: Any) -> Dataset:
        """The table readers' flow (CSV, Parquet): a training file, optional validation and test
        files, the split rule; `read(path, label_column)` gives one file's (features, labels)."""
        params = config.source_params
        train_file, label_column = params.get("train_file"), params.get("label_column")
        if not train_file or not label_column:
            raise ValueError(f"{kind} format requires 'train_file' and 'label_column' in source_params")
        parts = [*read(train_file, label_column), None, None, None, None]
        for offset, key in ((2, "val_file"), (4, "test_file")):
            path = params.get(key)
            if path:
                parts[offset:offset + 2] = read(path, label_column)
        parts = _split_if_incomplete(self, config, parts)
        metadata = {"source": "local_files", "format": fmt, "train_file": train_file, "label_column": label_column}
        return _build(config, parts, metadata)

    def _load_csv(self, config: DatasetConfig) -> Dataset:
        if not PANDAS_AVAILABLE:
            raise ImportError("pandas is required for CSV loading. Install with: pip install pandas")
        params = config.source_params
        sep, header, feature_columns = params.get("sep", ","), params.get("header", 0), params.get("feature_columns")
        return self._load_tables(config, "CSV", "csv",
                                 lambda path, label: self._load_csv_file(path, label, feature_columns, sep, header))

    def _load_csv_file(self, file_path: str, label_column: str, feature_columns: Optional[List[str]] = None,
                       sep: str = ",", header: int = 0) -> Tuple[np.ndarray, np.ndarray]:
        header = check_int(header, "header")
        check_type(file_path, "file_path", str)
        check_type(label_column, "label_column", str)
        check_type(feature_columns, "feature_columns", list, optional=True)
        check_type(sep, "sep", str)
        if not os.path.exists(file_path):
            raise FileNotFoundError(f"CSV file not found: {file_path}")
        logger.info(f"Loading CSV: {file_path}")
        frame = pd.read_csv(file_path, sep=sep, header=header)
        return _column_arrays(frame, file_path, label_column, feature_columns, "CSV")

    # -- HDF5 ----------------------------------------------------------------------------

    def _load_hdf5(self, config: DatasetConfig) -> Dataset:
        if not H5PY_AVAILABLE:
            raise ImportError("h5py is required for HDF5 loading. Install with: pip install h5py")
        params = config.source_params
        hdf5_file = params.get("hdf5_file")
        if not hdf5_file:
            raise ValueError("HDF5 format requires 'hdf5_file' in source_params")
        if not os.path.exists(hdf5_file):
            raise FileNotFoundError(f"HDF5 file not found: {hdf5_file}")
        logger.info(f"Loading HDF5 file: {hdf5_file}")
        with h5py.File(hdf5_file, "r") as handle:
            data_key = params.get("train_data_key", "x_train")
            labels_key = params.get("train_labels_key", "y_train")
            train = [_hdf5_node(handle, key, hdf5_file) for key in (data_key, labels_key)]
            if None in train:
                raise ValueError(f"Training data keys not found in HDF5 file. Expected: '{data_key}', "
                                 f"'{labels_key}'. Available keys: {list(handle.keys())}")
            parts = [train[0][()], train[1][()], None, None, None, None]
            for offset, prefix in ((2, "val"), (4, "test")):
                data_key = params.get(f"{prefix}_data_key", f"x_{prefix}")
                labels_key = params.get(f"{prefix}_labels_key", f"y_{prefix}")
                found = [_hdf5_node(handle, key, hdf5_file) for key in (data_key, labels_key)]
                if None not in found:
                    parts[offset], parts[offset + 1] = found[0][()], found[1][()]
            metadata = dict(handle.attrs) if len(handle.attrs) else {}
        parts = _split_if_incomplete(self, config, parts)
        metadata.update(source="local_files", format="hdf5", hdf5_file=hdf5_file)
        return _build(config, parts, metadata)

    # -- image folders -------------------------------------------------------------------

    def _load_images(self, config: DatasetConfig) -> Dataset:
        if not PIL_AVAILABLE:
            raise ImportError("PIL/Pillow is required for image loading. Install with: pip install pillow")
        if not PANDAS_AVAILABLE:
            raise ImportError("pandas is required for reading labels file. Install with: pip install pandas")
        params = config.source_params
        image_dir, labels_file = params.get("image_dir"), params.get("labels_file")
        if not image_dir or not labels_file:
            raise ValueError("Images format requires 'image_dir' and 'labels_file' in source_params")
        if not os.path.exists(image_dir):
            raise FileNotFoundError(f"Image directory not found: {image_dir}")
        if not os.path.exists(labels_file):
            raise FileNotFoundError(f"Labels file not found: {labels_file}")
        logger.info(f"Loading labels from: {labels_file}")
        table = pd.read_csv(labels_file)
        if "filename" not in table.columns or "label" not in table.columns:
            raise ValueError("Labels CSV must contain 'filename' and 'label' columns")
        image_size = params.get("image_size")
        color_mode = params.get("color_mode", "rgb")
        images: list = []
        labels: list = []
        sizes: dict = {}  # (width, height) as stored -> first file of that size
        logger.info(f"Loading images from: {image_dir}")
        root = os.path.realpath(image_dir)
        for filename, label in zip(table["filename"].tolist(), table["label"].tolist()):
            path = os.path.join(image_dir, filename)
            if not _inside_folder(root, filename, path):
                raise ValueError(f"Image file '{filename}' resolves outside the image directory {image_dir}")
            if not os.path.exists(path):
                logger.warning(f"Image not found: {path}, skipping")
                continue
            with Image.open(path) as image:
                sizes.setdefault(image.size, filename)
                if color_mode == "grayscale":
                    image = image.convert("L")
                elif color_mode == "rgb":
                    image = image.convert("RGB")
                if image_size:
                    image = image.resize(image_size)
                images.append(np.array(image))
            labels.append(label)
        if not image_size and len(sizes) > 1:
            found = ", ".join(f"{w}x{h} ({name})" for (w, h), name in sizes.items())
            raise ValueError(f"Images have different sizes (width x height): {found}; set "
                             "source_params['image_size'] = (width, height) to resize every image to one size")
        x_data, y_data = np.array(images), np.array(labels)
        logger.info(f"Loaded {len(x_data)} images")
        if config.split_config:
            parts = list(self._apply_split_config(x_data, y_data, config.split_config))
        else:
            parts = [x_data, y_data, None, None, None, None]
        metadata = {"source": "local_files", "format": "images", "image_dir": image_dir, "labels_file": labels_file,
                    "image_size": image_size, "color_mode": color_mode}
        return _build(config, parts, metadata)

    # -- Parquet -------------------------------------------------------------------------

    def _load_parquet(self, config: DatasetConfig) -> Dataset:
        if not PARQUET_AVAILABLE:
            raise ImportError("pyarrow is required for Parquet loading. Install with: pip install pyarrow")
        feature_columns = config.source_params.get("feature_columns")
        return self._load_tables(config, "Parquet", "parquet",
                                 lambda path, label: self._load_parquet_file(path, label, feature_columns))

    def _load_parquet_file(self, file_path: str, label_column: str,
                           feature_columns: Optional[List[str]] = None) -> Tuple[np.ndarray, np.ndarray]:
        check_type(file_path, "file_path", str)
        check_type(label_column, "label_column", str)
        check_type(feature_columns, "feature_columns", list, optional=True)
        if not os.path.exists(file_path):
            raise FileNotFoundError(f"Parquet file not found: {file_path}")
        logger.info(f"Loading Parquet: {file_path}")
        frame = pq.read_table(file_path).to_pandas()
        return _column_arrays(frame, file_path, label_column, feature_columns, "Parquet file")


def _register_default_adapters() -> None:
    """Registers one new instance of each built-in adapter, in the order listings follow."""
    DatasetLoader.register_adapter(DatasetSource.KERAS, KerasSourceAdapter())
    DatasetLoader.register_adapter(DatasetSource.HUGGINGFACE, HuggingFaceSourceAdapter())
    DatasetLoader.register_adapter(DatasetSource.BACKEND_API, BackendAPISourceAdapter())
    DatasetLoader.register_adapter(DatasetSource.LOCAL_FILES, LocalFilesSourceAdapter())


_register_default_adapters()
