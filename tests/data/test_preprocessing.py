"""Feature normalisation against scikit-learn, data splitting, and the data adapters."""

import logging

import numpy as np
import pytest
from sklearn.decomposition import PCA
from sklearn.preprocessing import MinMaxScaler, Normalizer, RobustScaler, StandardScaler

from tarnvale.data.adapters import DimensionReducer, QuantumDataAdapter
from tarnvale.data.preprocessing import DataSplitter, NormalizationMethod, QuantumPreprocessor

LOGGER = "tarnvale.data.preprocessing"


@pytest.fixture
def data():
    rng = np.random.default_rng(7)
    train = rng.normal(3.0, 2.0, size=(60, 5))
    train[:, 2] = 5.0  # a constant feature
    new = rng.normal(3.0, 4.0, size=(20, 5))
    new[3] = 0.0  # an all-zero row
    return train, new


@pytest.mark.parametrize("method, kwargs, scaler", [
    ("minmax", {}, MinMaxScaler()),
    ("minmax", {"feature_range": (-2, 3)}, MinMaxScaler(feature_range=(-2, 3))),
    ("minmax", {"feature_range": [1, 0]}, None),
    ("zscore", {}, StandardScaler()),
    ("robust", {}, RobustScaler()),
    ("l1", {}, Normalizer(norm="l1")),
    ("l2", {}, Normalizer(norm="l2")),
])
def test_methods_match_scikit_learn(data, method, kwargs, scaler):
    train, new = data
    pre = QuantumPreprocessor(method, **kwargs)
    fitted = pre.fit_transform(train)
    if scaler is None:  # a reversed range maps the minimum to 1 and the maximum to 0
        lo, hi = train.min(axis=0), train.max(axis=0)
        span = np.where(hi - lo == 0, 1, hi - lo)
        expected_fit = 1 - (train - lo) / span
        expected_new = 1 - (new - lo) / span
    else:
        expected_fit = scaler.fit_transform(train)
        expected_new = scaler.transform(new)
    np.testing.assert_allclose(fitted, expected_fit, rtol=1e-12, atol=1e-12)
    np.testing.assert_allclose(pre.transform(new), expected_new, rtol=1e-12, atol=1e-12)
    assert not np.shares_memory(fitted, train)


@pytest.mark.parametrize("norm", ["l1", "l2"])
@pytest.mark.parametrize("dtype", [np.uint8, np.int16, np.int64, bool])
def test_row_norms_of_integer_and_boolean_data(norm, dtype):
    # Pixel-like rows whose squares overflow the input type.
    rows = np.random.default_rng(11).integers(0, 256, size=(30, 8)).astype(dtype)
    rows[4] = 0
    expected = Normalizer(norm=norm).fit_transform(rows.astype(float))
    np.testing.assert_allclose(QuantumPreprocessor.normalize(rows, norm), expected, rtol=1e-12, atol=1e-12)


def test_static_conveniences(data):
    train, _ = data
    np.testing.assert_allclose(QuantumPreprocessor.standardize(train), StandardScaler().fit_transform(train),
                               atol=1e-12)
    assert np.all(QuantumPreprocessor.standardize(np.full((4, 2), 3.0)) == 0)
    np.testing.assert_allclose(QuantumPreprocessor.normalize(train), MinMaxScaler().fit_transform(train), atol=1e-12)
    np.testing.assert_allclose(QuantumPreprocessor.normalize(train, "robust"), RobustScaler().fit_transform(train),
                               atol=1e-12)


def test_fitted_parameters_and_logs(data, caplog):
    train, _ = data
    with caplog.at_level(logging.INFO, logger=LOGGER):
        pre = QuantumPreprocessor("robust", feature_range=(0, 2), clip_outliers=1)
        pre.fit(train)
    assert caplog.messages == ["Initialized QuantumPreprocessor: robust, range=(0.0, 2.0), clip_outliers=True",
                               "Fitted preprocessor on data with shape (60, 5)"]
    assert list(pre._params) == ["median", "iqr"] and pre._params["iqr"][2] == 1
    assert pre.method is NormalizationMethod.ROBUST and pre.feature_range == (0.0, 2.0)
    minmax = QuantumPreprocessor().fit(train)
    assert list(minmax._params) == ["min", "max", "range"] and minmax._params["range"][2] == 1
    l2 = QuantumPreprocessor("l2")
    assert np.array_equal(l2.transform(np.zeros((2, 3))), np.zeros((2, 3)))
    assert l2.fit(train)._params == {} and l2._fitted


@pytest.mark.parametrize("method", ["standard", "MINMAX", ""])
def test_unknown_method_lists_the_valid_ones(method):
    with pytest.raises(ValueError) as raised:
        QuantumPreprocessor(method)
    assert str(raised.value) == (f"{method!r} is not a valid NormalizationMethod; "
                                 "valid methods: minmax, zscore, l1, l2, robust")


def test_clipping(data):
    train, new = data
    rng = np.random.default_rng(1)
    wild = rng.standard_cauchy(size=(200, 5)) * 10
    zscore = QuantumPreprocessor("zscore", clip_outliers=True, outlier_std=1.5).fit(train)
    out = zscore.transform(wild)
    assert np.all(np.abs(out) <= 1.5 + 1e-12)
    np.testing.assert_allclose(zscore._params["mean"], train.mean(axis=0))  # fit sees unclipped data
    column = np.arange(101.0).reshape(-1, 1)
    clipped = QuantumPreprocessor("l1", clip_outliers=True)._clip_outliers(column)
    assert clipped.min() == 1 and clipped.max() == 99
    single = np.array([[5.0, -3.0, 0.5]])
    assert np.array_equal(QuantumPreprocessor("robust", clip_outliers=True)._clip_outliers(single), single)


@pytest.mark.parametrize("call, error, message", [
    (lambda: QuantumPreprocessor().fit(np.arange(5.0)), ValueError, "Data must be 2D, got shape (5,)"),
    (lambda: QuantumPreprocessor().fit(np.zeros((2, 3, 4))), ValueError, "Data must be 2D, got shape (2, 3, 4)"),
    (lambda: QuantumPreprocessor("zscore").transform(np.zeros((2, 2))), RuntimeError,
     "Preprocessor must be fitted before transform"),
    (lambda: QuantumPreprocessor("MinMax"), ValueError, None),
    (lambda: QuantumPreprocessor(1), TypeError, None),
    (lambda: QuantumPreprocessor(feature_range=(0, 1, 2)), TypeError, None),
    (lambda: QuantumPreprocessor(feature_range="01"), TypeError, None),
    (lambda: QuantumPreprocessor(outlier_std="3"), TypeError, None),
])
def test_preprocessor_errors(call, error, message):
    with pytest.raises(error) as info:
        call()
    if message:
        assert str(info.value) == message


def test_failed_fit_changes_nothing_and_unsupported_method(data):
    train, _ = data
    pre = QuantumPreprocessor("zscore").fit(train)
    before = {k: v.copy() for k, v in pre._params.items()}
    with pytest.raises(ValueError):
        pre.fit(train[0])
    assert pre._fitted and all(np.array_equal(before[k], pre._params[k]) for k in before)
    pre.method = "zscore"
    with pytest.raises(ValueError, match="^Unsupported method: zscore$"):
        pre.transform(train)


# -- adapters --------------------------------------------------------------------------------

def test_reduce_dimensions(data):
    train, _ = data
    ours = QuantumPreprocessor.reduce_dimensions(train, 3)
    theirs = PCA(n_components=3).fit_transform(train)
    np.testing.assert_allclose(np.abs(ours), np.abs(theirs), atol=1e-9)
    random = QuantumPreprocessor.reduce_dimensions(train, 2, method="random")
    assert random.shape == (60, 2) and np.array_equal(random, QuantumPreprocessor.reduce_dimensions(train, 2, "random"))
    for bad in (0, 6):
        with pytest.raises(ValueError, match="target_dim"):
            DimensionReducer(target_dim=bad).fit_transform(train)
    with pytest.raises(ValueError):
        DimensionReducer(method="tsne")


@pytest.mark.parametrize("data, n_qubits, encoding, valid", [
    (np.ones((3, 4)), 2, "amplitude", True),
    (np.ones((3, 5)), 2, "amplitude", False),
    (np.array([[1.0, 0.0], [0.0, 0.0]]), 1, "amplitude", False),
    (np.ones((3, 3)), 3, "angle", True),
    (np.ones((3, 4)), 3, "angle", False),
    (np.array([[0, 1, 1]]), 3, "basis", True),
    (np.array([[0, 2, 1]]), 3, "basis", False),
])
def test_validate_for_quantum(data, n_qubits, encoding, valid):
    ok, message = QuantumPreprocessor.validate_for_quantum(data, n_qubits, encoding)
    assert ok is valid and isinstance(message, str) and message


def test_validate_result_must_be_a_pair(monkeypatch):
    monkeypatch.setattr(QuantumDataAdapter, "validate", lambda self, data: [True, "x"])
    with pytest.raises(TypeError):
        QuantumPreprocessor.validate_for_quantum(np.ones((1, 2)), 1)
    monkeypatch.setattr(QuantumDataAdapter, "validate", lambda self, data: None)
    assert QuantumPreprocessor.validate_for_quantum(np.ones((1, 2)), 1) is None
    with pytest.raises(ValueError):
        QuantumDataAdapter(2, "dense")


# -- splitting --------------------------------------------------------------------------------

def _xy(n):
    return np.arange(n * 2).reshape(n, 2), np.arange(n) * 10


@pytest.mark.parametrize("n, ratios, sizes", [
    (100, None, {"train": 70, "val": 15, "test": 15}),
    (10, None, {"train": 7, "val": 1, "test": 2}),
    (7, None, {"train": 4, "val": 1, "test": 2}),
    (3, None, {"train": 2, "val": 0, "test": 1}),
    (0, {}, {"train": 0, "val": 0, "test": 0}),
    (100, {"train": 0.8, "test": 0.19}, {"train": 80, "test": 20}),
    (100, {"train": 0.7, "val": 0.15, "test": 0.16}, {"train": 70, "val": 15, "test": 15}),
    (100, {"test": 0.2, "train": 0.8}, {"train": 80, "test": 20}),
    (100, {"val": 0.3, "train": 0.7}, {"train": 70, "val": 30}),
])
def test_split_sizes_tile_the_shuffle(n, ratios, sizes, caplog):
    x, y = _xy(n)
    with caplog.at_level(logging.INFO, logger=LOGGER):
        parts = DataSplitter(ratios).split(x, y)
    assert {name: len(part[0]) for name, part in parts.items()} == sizes and list(parts) == list(sizes)
    order = np.arange(n)
    np.random.RandomState(42).shuffle(order)
    assert np.array_equal(np.concatenate([part[1] for part in parts.values()]), y[order])
    assert np.array_equal(np.concatenate([part[0] for part in parts.values()]), x[order])
    summary = ", ".join(f"{k}={v}" for k, v in sizes.items())
    assert caplog.messages[-1] == f"Split {n} samples into: {summary}"


def test_split_without_shuffle_and_repeatability(caplog):
    x, y = _xy(100)
    with caplog.at_level(logging.INFO, logger=LOGGER):
        splitter = DataSplitter(shuffle=False, stratify=True)
    assert caplog.messages == ["Initialized DataSplitter: {'train': 0.7, 'val': 0.15, 'test': 0.15}, "
                               "shuffle=False, stratify=True"]
    parts = splitter.split(x, y)
    assert list(parts["train"][1]) == list(y[:70]) and list(parts["test"][1]) == list(y[85:])
    first = DataSplitter(random_seed=7.9).split(x, y)
    again = DataSplitter.train_val_test_split(x, y, random_seed=7)
    assert all(np.array_equal(first[k][0], again[k][0]) for k in first)


@pytest.mark.parametrize("counts", [(50, 50), (33, 50, 17), (5, 1, 94)])
def test_stratified_parts_hold_every_class(counts):
    y = np.concatenate([np.full(c, label) for label, c in enumerate(counts)])
    x = np.arange(len(y))
    parts = DataSplitter(stratify=True).split(x, y)
    got = np.concatenate([parts[name][0] for name in ("train", "val", "test")])
    assert sorted(got) == list(range(len(y)))  # every sample in exactly one part
    for name, ratio in (("train", 0.7), ("val", 0.15), ("test", 0.15)):
        labels = parts[name][1]
        assert list(labels) == sorted(labels)  # classes in ascending order
        for label, count in enumerate(counts):
            held = np.count_nonzero(labels == label)
            # Truncation per class: each part is short by less than one sample; the last part
            # takes the rest, so it is over by less than one per earlier part.
            slack = 2 if name == "test" else 0
            assert count * ratio - 1 < held <= count * ratio + slack, (name, label, held)
    # the stream: one shuffle per class in ascending class order
    rng = np.random.RandomState(42)
    expected_train = []
    for label in range(len(counts)):
        members = np.where(y == label)[0]
        rng.shuffle(members)
        expected_train.extend(members[: int(len(members) * 0.7)])
    assert list(parts["train"][0]) == expected_train


def test_fifty_fifty_stratified_val_and_test_hold_both_classes():
    y = np.repeat([0, 1], 50)
    parts = DataSplitter(stratify=True).split(np.arange(100), y)
    for name in ("val", "test"):
        assert set(parts[name][1]) == {0, 1}


@pytest.mark.parametrize("ratios, error, message", [
    ({"train": 0.5, "test": 0.4}, ValueError, "Split ratios must sum to 1.0, got 0.9"),
    ({"train": 1, "test": 1}, ValueError, "Split ratios must sum to 1.0, got 2"),
    ({"train": 0.5, "extra": 0.5}, ValueError, "'extra'"),
    ({"train": 0.8, "valid": 0.2}, ValueError, "'valid'"),
    ([("train", 1.0)], TypeError, "'split_ratio'"),
    # Sums to 1, but the test part would start inside the training part.
    ({"train": 0.5, "val": -0.3, "test": 0.8}, ValueError,
     "Split ratio 'val' must be a finite number of at least 0, got -0.3"),
    ({"train": float("nan"), "test": 0.5}, ValueError, "Split ratio 'train' must be a finite number"),
    ({"train": float("inf"), "test": -float("inf")}, ValueError, "Split ratio 'train' must be a finite number"),
])
def test_splitter_refusals(ratios, error, message):
    for make in (lambda: DataSplitter(ratios),
                 lambda: DataSplitter.train_val_test_split(np.zeros(4), np.zeros(4), ratios)):
        with pytest.raises(error) as info:
            make()
        assert message in str(info.value)


def test_split_length_mismatch_and_bad_seed():
    with pytest.raises(ValueError, match="^x_data and y_data must have same length: 4 vs 3$"):
        DataSplitter().split(np.zeros(4), np.zeros(3))
    with pytest.raises(TypeError, match="'random_seed'"):
        DataSplitter(random_seed=None)
    with pytest.raises(ValueError):
        DataSplitter(stratify=True).split(np.zeros(0), np.zeros(0))


def test_k_fold(caplog):
    x, y = _xy(10)
    with caplog.at_level(logging.INFO, logger=LOGGER):
        folds = DataSplitter.k_fold_split(x, y, n_splits=3, shuffle=False)
    assert caplog.messages == ["Created 3-fold split with ~3 samples per fold"]
    assert [list(val[1] // 10) for _, val in folds] == [[0, 1, 2], [3, 4, 5], [6, 7, 8, 9]]
    assert list(folds[1][0][1] // 10) == [0, 1, 2, 6, 7, 8, 9]
    shuffled = DataSplitter.k_fold_split(x, y, n_splits=2)
    order = np.arange(10)
    np.random.RandomState(42).shuffle(order)
    assert list(shuffled[0][1][1] // 10) == list(order[:5])
    [single] = DataSplitter.k_fold_split(x, y, n_splits=1)
    assert len(single[0][0]) == 0 and len(single[1][0]) == 10
    many = DataSplitter.k_fold_split(x, y, n_splits=12)
    assert [len(f[1][0]) for f in many] == [0] * 11 + [10]
    assert DataSplitter.k_fold_split(x, y, n_splits=-2) == []
    with pytest.raises(ZeroDivisionError):
        DataSplitter.k_fold_split(x, y, n_splits=0)
    with pytest.raises(TypeError, match="'n_splits'"):
        DataSplitter.k_fold_split(x, y, n_splits="3")


def test_time_series(caplog):
    x, y = _xy(100)
    with caplog.at_level(logging.INFO, logger=LOGGER):
        folds = DataSplitter.time_series_split(x, y, n_splits=5)
    assert caplog.messages == ["Created 5 time-series splits with validation size 16"]
    for i, ((xt, _), (xv, yv)) in enumerate(folds, start=1):
        assert len(xt) == 16 * i and list(yv // 10) == list(range(16 * i, 16 * (i + 1)))
    assert DataSplitter.time_series_split(x[:4], y[:4], n_splits=5)[0][0][0].shape == (0, 2)
    assert DataSplitter.time_series_split(x, y, n_splits=0) == []
    with pytest.raises(ZeroDivisionError):
        DataSplitter.time_series_split(x, y, n_splits=-1)
