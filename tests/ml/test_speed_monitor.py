import json
import logging
import os
import shutil
import tempfile
from decimal import Decimal
from fractions import Fraction
from pathlib import Path

import numpy as np
import pytest
import torch
from hypothesis import given, settings, strategies as st

from tarnvale.ml import speed_monitor as sm
from tarnvale.ml.speed_monitor import BatchMetrics, EpochMetrics, SpeedMonitor

LOGGER = "tarnvale.ml.speed_monitor"
FILES = ["batch_metrics.json", "epoch_metrics.json", "statistics.json"]


def _log(mon, n, *, epoch=0, time_ms=10.0, circuits=4, **extra):
    for i in range(n):
        mon.log_batch(i, epoch, 0.5, 1.0, circuits, time_ms, 0.01, **extra)


def _read(folder):
    return {name: (folder / name).read_text() for name in FILES if (folder / name).exists()}


def test_epoch_of_three_batches(caplog):
    mon = SpeedMonitor()
    with caplog.at_level(logging.DEBUG, logger=LOGGER):
        for i, (loss, t, c) in enumerate([(1.0, 10.0, 4), (2.0, 20.0, 4), (3.0, 30.0, 8)]):
            mon.log_batch(i, 1, loss, 1.5, c, t, 0.1)
        mon.log_epoch(1)
        mon.log_epoch(1)
    epoch = mon.epoch_metrics[0]
    assert (epoch.avg_loss, epoch.min_loss, epoch.max_loss, epoch.total_time_ms, epoch.total_circuits) == (
        2.0, 1.0, 3.0, 60.0, 16)
    assert type(epoch.total_circuits) is int and epoch.cache_hit_rate is None
    messages = [(r.levelno, r.message) for r in caplog.records]
    assert messages[0] == (logging.DEBUG, "Batch 0 epoch 1: loss=1.0000, ||∇||=1.5000, circuits=4, time=10.00ms")
    assert messages[3] == (logging.INFO, "Epoch 1 completed: avg_loss=2.0000, time=0.06s, circuits=16")
    assert messages[4] == (logging.WARNING, "No batches recorded for epoch 1")
    assert len(mon.epoch_metrics) == 1 and mon.current_epoch_batches == []
    assert len(mon.batch_metrics) == 3
    stats = mon.get_statistics()
    assert list(stats)[:5] == ["total_batches", "total_epochs", "total_circuits", "total_time_ms", "total_runtime_s"]
    assert {k: stats[k] for k in ("total_batches", "final_loss", "avg_batch_time_ms", "total_batch_time_s",
                                   "avg_circuits_per_batch", "ms_per_circuit")} == {
        "total_batches": 3, "final_loss": 3.0, "avg_batch_time_ms": 20.0, "total_batch_time_s": 0.06,
        "avg_circuits_per_batch": 5.333333333333333, "ms_per_circuit": 3.75}
    assert "avg_cache_hit_rate" not in stats


def test_debug_line_format(caplog):
    mon = SpeedMonitor()
    with caplog.at_level(logging.DEBUG, logger=LOGGER):
        mon.log_batch(3, 1, 0.123456, 1.5, 24, 12.345, 0.1)
    assert caplog.records[0].message == "Batch 3 epoch 1: loss=0.1235, ||∇||=1.5000, circuits=24, time=12.35ms"


def test_hit_rates_and_arguments():
    mon = SpeedMonitor()
    mon.log_batch(0, 0, 1, 1, 2.9, 12, 0.1, cache_stats={})
    mon.log_batch(1, 0, 1, 1, 2, 12, 0.1, cache_stats={"misses": 3})
    mon.log_batch(2, 0, 1, 1, 2, 12, 0.1, cache_stats={"hit_rate": 0.8}, method_used="spsa")
    assert [b.cache_hit_rate for b in mon.batch_metrics] == [None, None, 0.8]
    first = mon.batch_metrics[0]
    assert (first.n_circuits, first.loss, type(first.time_ms)) == (2, 1.0, float)
    assert mon.get_statistics()["avg_cache_hit_rate"] == 0.8
    for call, name in [
        (lambda: SpeedMonitor(Path("x")), "log_dir"),
        (lambda: mon.log_batch("0", 0, 1, 1, 2, 12, 0.1), "batch_idx"),
        (lambda: mon.log_batch(0, 0, 1, 1, 2, 12, 0.1, cache_stats=[]), "cache_stats"),
        (lambda: mon.log_batch(0, 0, 1, 1, 2, 12, 0.1, method_used=1), "method_used"),
    ]:
        with pytest.raises(TypeError, match=f"Argument '{name}' has incorrect type"):
            call()
    assert len(mon.batch_metrics) == 3


@pytest.mark.parametrize("interval", [0, -3, 0.5])
def test_save_interval_below_one_is_refused(tmp_path, interval):
    with pytest.raises(ValueError, match="save_interval"):
        SpeedMonitor(str(tmp_path / "logs"), interval)
    assert not (tmp_path / "logs").exists()


def test_speedup_and_bottlenecks():
    mon = SpeedMonitor()
    assert (mon.get_statistics(), mon.estimate_speedup(), mon.identify_bottlenecks()) == ({}, {}, {})
    assert mon.get_convergence_data() == {k: [] for k in (
        "batch_losses", "batch_times", "batch_circuits", "gradient_norms", "epoch_avg_losses", "epoch_times")}
    mon.log_batch(0, 0, 1, 1, 24, 10, 0.1)
    mon.log_batch(1, 0, 1, 1, 48, 10, 0.1)
    assert mon.estimate_speedup() == {
        "circuit_reduction_factor": 2.6666666666666665, "estimated_time_speedup": 2.6666666666666665,
        "avg_circuits_actual": 36.0, "avg_circuits_baseline": 96, "circuits_saved_per_batch": 60.0}
    big = SpeedMonitor()
    big.log_batch(0, 0, 1, 1, 48, 10, 0.1)
    assert (big.estimate_speedup(24)["circuit_reduction_factor"], big.estimate_speedup(24)["circuits_saved_per_batch"]) == (0.5, -24.0)

    mon = SpeedMonitor()
    for t, c in [(10.0, 4), (30.0, 6), (30.0, 0), (5.0, 5)]:
        mon.log_batch(7, 0, 1, 1, c, t, 0.1)
    report = mon.identify_bottlenecks()
    assert [(s["batch_idx"], s["efficiency_ms_per_circuit"]) for s in report["slowest_batches"]] == [
        (1, 5.0), (2, 0), (0, 2.5), (3, 1.0)]
    assert type(report["slowest_batches"][1]["efficiency_ms_per_circuit"]) is int
    assert (report["avg_ms_per_circuit"], report["max_ms_per_circuit"], report["min_ms_per_circuit"]) == (2.125, 5.0, 0.0)

    none = SpeedMonitor()
    _log(none, 7, circuits=0)
    report = none.identify_bottlenecks()
    assert len(report["slowest_batches"]) == 5
    assert report["avg_ms_per_circuit"] == 0.0 and type(report["avg_ms_per_circuit"]) is float
    assert type(report["max_ms_per_circuit"]) is int and type(report["min_ms_per_circuit"]) is int

    ordered = SpeedMonitor()
    for t in [5.0, 9.0, 9.0, 1.0, 7.0, 3.0, 8.0]:
        ordered.log_batch(0, 0, 1, 1, 1, t, 0.1)
    assert [s["batch_idx"] for s in ordered.identify_bottlenecks()["slowest_batches"]] == [1, 2, 6, 4, 0]


def test_files_follow_the_batch_count_and_epochs(tmp_path, caplog):
    folder = tmp_path / "a" / "b"
    with caplog.at_level(logging.INFO, logger=LOGGER):
        mon = SpeedMonitor(str(folder) + "/")
    assert caplog.records[0].message == f"Performance metrics will be saved to: {folder}"
    _log(mon, 9)
    assert _read(folder) == {}
    _log(mon, 1)
    files = _read(folder)
    assert len(json.loads(files["batch_metrics.json"])) == 10
    assert files["epoch_metrics.json"] == "[]"
    stats = json.loads(files["statistics.json"])
    assert (stats["total_batches"], stats["total_epochs"]) == (10, 0)
    _log(mon, 3)
    mon.log_epoch(0)
    assert json.loads(_read(folder)["epoch_metrics.json"])[0]["total_circuits"] == 52
    _log(mon, 6)
    assert len(json.loads(_read(folder)["batch_metrics.json"])) == 13
    _log(mon, 1)
    assert len(json.loads(_read(folder)["batch_metrics.json"])) == 20
    assert SpeedMonitor("").log_dir is None


def test_file_text_is_exactly_json_dumps(tmp_path, monkeypatch):
    mon = SpeedMonitor(str(tmp_path))
    # A still clock makes the run time, and so the whole statistics text, reproducible.
    monkeypatch.setattr(sm.time, "time", lambda: mon.start_time + 2.5)
    mon.log_batch(0, 0, float("nan"), 1.0, 4, 1e-5, 0.1, cache_stats={"hit_rate": 0.8}, method_used="Ω-shift")
    mon.log_batch(1, 0, 0.5, 2.0, 5, 150.0, 0.1)
    mon.log_epoch(0)
    files = _read(tmp_path)
    assert files["statistics.json"] == json.dumps(mon.get_statistics(), indent=2)
    assert '"min_loss": NaN' in files["statistics.json"] and '"circuits_per_second": 3.6' in files["statistics.json"]
    batches = [
        {f: getattr(b, f) for f in BatchMetrics.__dataclass_fields__} for b in mon.batch_metrics
    ]
    epochs = [{f: getattr(e, f) for f in EpochMetrics.__dataclass_fields__} for e in mon.epoch_metrics]
    assert files["batch_metrics.json"] == json.dumps(batches, indent=2)
    assert files["epoch_metrics.json"] == json.dumps(epochs, indent=2)
    assert '"loss": NaN' in files["batch_metrics.json"] and "\\u03a9-shift" in files["batch_metrics.json"]
    assert '"param_variance": null' in files["batch_metrics.json"]
    assert list(json.loads(files["statistics.json"])) == list(mon.get_statistics())
    assert all(text.isascii() and not text.endswith("\n") for text in files.values())


def test_failing_save_keeps_the_last_good_files(tmp_path, caplog):
    mon = SpeedMonitor(str(tmp_path), save_interval=2)
    _log(mon, 2)
    before = _read(tmp_path)
    # Records hold what they are given: one put in by hand with a value JSON cannot write fails the save.
    mon.batch_metrics.append(BatchMetrics(2, 0, 0.5, 1.0, 4, 10.0, 0.01, 0.0, cache_hit_rate=object()))
    with caplog.at_level(logging.ERROR, logger=LOGGER):
        mon.log_batch(3, 0, 0.5, 1.0, 4, 10.0, 0.01)
    errors = [r.message for r in caplog.records if r.levelno == logging.ERROR]
    assert len(errors) == 1 and errors[0].startswith("Error saving metrics: ")
    assert _read(tmp_path) == before
    assert sorted(os.listdir(tmp_path)) == FILES
    assert len(mon.batch_metrics) == 4

    # A directory under a later file's name: the earlier files take the new content.
    ok = SpeedMonitor(str(tmp_path / "two"))
    ok._save_metrics()
    (tmp_path / "two" / "statistics.json").unlink()
    (tmp_path / "two" / "statistics.json").mkdir()
    _log(ok, 10)
    assert json.loads((tmp_path / "two" / "batch_metrics.json").read_text()).__len__() == 10
    assert sorted(os.listdir(tmp_path / "two")) == FILES


@pytest.mark.parametrize("hit_rate", [np.float32(0.8), np.float64(0.25), np.int64(1)])
def test_numpy_scalars_written_as_the_numbers_they_hold(tmp_path, caplog, hit_rate):
    mon = SpeedMonitor(str(tmp_path), save_interval=1)
    with caplog.at_level(logging.ERROR, logger=LOGGER):
        _log(mon, 1, cache_stats={"hit_rate": hit_rate})
        _log(mon, 2)
        mon.log_epoch(0)
    assert not caplog.records
    files = {name: json.loads(text) for name, text in _read(tmp_path).items()}
    assert [batch["cache_hit_rate"] for batch in files["batch_metrics.json"]] == [hit_rate.item(), None, None]
    assert type(files["batch_metrics.json"][0]["cache_hit_rate"]) is type(hit_rate.item())
    assert files["epoch_metrics.json"][0]["cache_hit_rate"] == pytest.approx(float(hit_rate))


def test_removed_directory_is_not_created_again(tmp_path, caplog):
    folder = tmp_path / "logs"
    mon = SpeedMonitor(str(folder))
    shutil.rmtree(folder)
    with caplog.at_level(logging.ERROR, logger=LOGGER):
        _log(mon, 10)
    assert [r.message.startswith("Error saving metrics: ") for r in caplog.records] == [True]
    assert not folder.exists()
    folder.mkdir()
    _log(mon, 10)
    assert len(json.loads((folder / "batch_metrics.json").read_text())) == 20


def test_reset_and_text_form(tmp_path, caplog, monkeypatch):
    mon = SpeedMonitor(str(tmp_path))
    assert repr(mon) == "SpeedMonitor(batches=0, epochs=0, circuits=0, time=0.0s)"
    _log(mon, 12)
    mon.log_epoch(0)
    clock = mon.start_time
    monkeypatch.setattr(sm.time, "time", lambda: clock + 83.27)
    assert repr(mon) == "SpeedMonitor(batches=12, epochs=1, circuits=48, time=83.3s)"
    monkeypatch.undo()
    held = (mon.batch_metrics, mon.epoch_metrics, mon.current_epoch_batches)
    _log(mon, 2)
    on_disk = _read(tmp_path)
    with caplog.at_level(logging.INFO, logger=LOGGER):
        mon.reset()
    assert [r.message for r in caplog.records] == ["Reset speed monitor"]
    assert held == ([], [], []) and held[0] is mon.batch_metrics and held[2] is mon.current_epoch_batches
    assert (mon.total_circuits_executed, mon.total_time_ms, mon.save_interval, mon.log_dir) == (0, 0.0, 10, tmp_path)
    assert type(mon.total_time_ms) is float
    assert repr(mon) == "SpeedMonitor(batches=0, epochs=0, circuits=0, time=0.0s)"
    assert _read(tmp_path) == on_disk
    mon._save_metrics()
    assert _read(tmp_path) == {"batch_metrics.json": "[]", "epoch_metrics.json": "[]", "statistics.json": "{}"}
    _log(mon, 3)
    mon.log_epoch(1)
    files = _read(tmp_path)
    assert (len(json.loads(files["batch_metrics.json"])), len(json.loads(files["epoch_metrics.json"]))) == (3, 1)
    _log(mon, 7)
    assert len(json.loads(_read(tmp_path)["batch_metrics.json"])) == 10


def test_tensor_hit_rate_is_saved_as_its_number(tmp_path, caplog):
    mon = SpeedMonitor(str(tmp_path), save_interval=1)
    with caplog.at_level(logging.ERROR, logger=LOGGER):
        mon.log_batch(0, 0, 0.5, 1, 4, 1, 0.01, cache_stats={"hit_rate": torch.tensor(0.5)})
        for i in range(1, 6):
            mon.log_batch(i, 0, 0.5, 1, 4, 1, 0.01)
    assert not caplog.records
    batches = json.loads((tmp_path / "batch_metrics.json").read_text())
    assert len(batches) == 6 and batches[0]["cache_hit_rate"] == 0.5


def _field_values():
    return {
        "0-d float64 tensor": (torch.tensor(0.123456789, dtype=torch.float64), 0.123456789),
        "0-d bfloat16 tensor": (torch.tensor(0.5, dtype=torch.bfloat16), 0.5),
        "0-d int tensor": (torch.tensor(3), 3),
        "0-d bool tensor": (torch.tensor(True), True),
        "numpy float32": (np.float32(0.25), 0.25),
        "0-d numpy array": (np.array(7.5), 7.5),
        "numpy int64": (np.int64(2), 2),
    }


@pytest.mark.parametrize("field", ["loss", "gradient_norm", "time_ms", "learning_rate", "hit_rate"])
def test_numbers_in_any_wrapper_are_stored_as_numbers(field):
    for label, (value, number) in _field_values().items():
        mon = SpeedMonitor()
        kwargs = dict(batch_idx=0, epoch=0, loss=0.5, gradient_norm=1.0, n_circuits=4, time_ms=10.0, learning_rate=0.1)
        if field == "hit_rate":
            kwargs["cache_stats"] = {"hit_rate": value}
        else:
            kwargs[field] = value
        mon.log_batch(**kwargs)
        stored = getattr(mon.batch_metrics[0], "cache_hit_rate" if field == "hit_rate" else field)
        assert stored == number and type(stored) in (int, float, bool), label
        repr(mon), mon.get_statistics()


@pytest.mark.parametrize("field, value", [
    ("hit_rate", "0.5"),
    ("hit_rate", object()),
    ("hit_rate", 0.5 + 0j),
    ("hit_rate", np.array([0.5])),
    ("loss", np.array([0.5, 0.25])),
    ("loss", "0.5"),
    ("n_circuits", np.array([4])),
])
def test_a_value_that_is_no_number_is_refused_naming_its_field(field, value):
    mon = SpeedMonitor(save_interval=1)
    mon.log_batch(0, 0, 0.5, 1.0, 4, 10.0, 0.1, cache_stats={"hit_rate": 0.5})
    kwargs = dict(batch_idx=1, epoch=0, loss=0.5, gradient_norm=1.0, n_circuits=4, time_ms=10.0, learning_rate=0.1)
    if field == "hit_rate":
        kwargs["cache_stats"] = {"hit_rate": value}
    else:
        kwargs[field] = value
    with pytest.raises(TypeError, match="hit_rate" if field == "hit_rate" else f"'{field}'"):
        mon.log_batch(**kwargs)
    assert len(mon.batch_metrics) == len(mon.current_epoch_batches) == 1
    assert (mon.total_circuits_executed, mon.total_time_ms) == (4, 10.0)
    assert mon.get_statistics()["avg_cache_hit_rate"] == 0.5
    mon.log_epoch(0)
    assert "SpeedMonitor(batches=1, epochs=1" in repr(mon)


@pytest.mark.parametrize("rate, number", [
    (Fraction(1, 2), 0.5),
    (np.longdouble(0.25), 0.25),
    (np.array(0.75, dtype=np.longdouble), 0.75),
])
def test_a_hit_rate_of_any_real_kind_is_stored_as_a_float(tmp_path, caplog, rate, number):
    mon = SpeedMonitor(str(tmp_path), save_interval=1)
    with caplog.at_level(logging.ERROR, logger=LOGGER):
        mon.log_batch(0, 0, 0.5, 1, 4, 1, 0.01, cache_stats={"hit_rate": rate})
        mon.log_batch(1, 0, 0.5, 1, 4, 1, 0.01)
    assert not caplog.records
    stored = mon.batch_metrics[0].cache_hit_rate
    assert type(stored) is float and stored == number
    assert [b["cache_hit_rate"] for b in json.loads((tmp_path / "batch_metrics.json").read_text())] == [number, None]


def test_a_hit_rate_beyond_every_float_is_refused_at_the_call(tmp_path):
    mon = SpeedMonitor(str(tmp_path), save_interval=1)
    mon.log_batch(0, 0, 0.5, 1, 4, 1, 0.01, cache_stats={"hit_rate": 0.5})
    with pytest.raises(ValueError, match=r"cache_stats\['hit_rate'\]"):
        mon.log_batch(1, 0, 0.5, 1, 4, 1, 0.01, cache_stats={"hit_rate": 10**400})
    assert len(mon.batch_metrics) == 1 and mon.get_statistics()["avg_cache_hit_rate"] == 0.5


def _any_value():
    floats = st.floats(allow_nan=True, allow_infinity=True)
    tensor_dtypes = st.sampled_from([torch.float64, torch.float32, torch.float16, torch.bfloat16, torch.int64,
                                     torch.int8, torch.bool, torch.complex64])
    return st.one_of(
        st.none(), st.booleans(), st.integers(-2**70, 2**70), floats, st.text(max_size=3),
        floats.map(lambda f: Decimal(repr(f)) if f == f and abs(f) != float("inf") else Decimal("NaN")),
        st.complex_numbers(max_magnitude=10), st.fractions(max_denominator=1000),
        floats.map(np.float32), floats.map(np.longdouble), st.integers(-2**31, 2**31).map(np.int64), floats.map(np.array),
        st.lists(floats, max_size=2).map(np.array),
        st.tuples(st.integers(-3, 3), tensor_dtypes).map(lambda p: torch.tensor(p[0]).to(p[1])),
        st.lists(st.integers(-3, 3), min_size=1, max_size=2).map(torch.tensor),
        st.lists(floats, max_size=2), st.dictionaries(st.text(max_size=2), floats, max_size=2),
    )


def _plain(record):
    return all(type(getattr(record, f)) in (int, float, bool, type(None), str) for f in
               ("batch_idx", "epoch", "loss", "gradient_norm", "n_circuits", "time_ms", "learning_rate",
                "cache_hit_rate", "method_used"))


_FIELDS = ["batch_idx", "epoch", "loss", "gradient_norm", "n_circuits", "time_ms", "learning_rate", "hit_rate"]


@settings(max_examples=100)
@given(st.lists(st.tuples(st.sampled_from(_FIELDS), _any_value()), min_size=1, max_size=5))
def test_odd_values_never_stop_a_save_or_a_query(calls):
    with tempfile.TemporaryDirectory() as folder:
        mon = SpeedMonitor(folder, save_interval=1)
        kept = 0
        for field, value in calls:
            kwargs = dict(batch_idx=kept, epoch=0, loss=0.5, gradient_norm=1.0, n_circuits=4, time_ms=10.0,
                          learning_rate=0.1, cache_stats={"hit_rate": 0.5})
            if field == "hit_rate":
                kwargs["cache_stats"] = {"hit_rate": value}
            else:
                kwargs[field] = value
            before = (len(mon.batch_metrics), mon.total_circuits_executed, mon.total_time_ms)
            try:
                mon.log_batch(**kwargs)
            except (TypeError, ValueError):
                assert (len(mon.batch_metrics), mon.total_circuits_executed, mon.total_time_ms) == before
                continue
            kept += 1
            assert _plain(mon.batch_metrics[-1])
            assert len(json.loads(Path(folder, "batch_metrics.json").read_text())) == kept
        mon.get_statistics(), mon.identify_bottlenecks(), repr(mon)
        mon.log_epoch(0)
        if kept:
            assert len(json.loads(Path(folder, "epoch_metrics.json").read_text())) == 1
