"""The Optuna tuner on real studies: set-up, runs, results, stored studies and plots."""

import logging
import os
import sys
import threading

import optuna
import plotly.graph_objects as go
import pytest
from sqlalchemy.exc import ArgumentError

from tarnvale.ml.tuning import OptunaConfig, OptunaTuner

LOGGER = "tarnvale.ml.tuning.trial_study_bridge"
PNG = b"\x89PNG\r\n\x1a\n"


def messages(caplog, level=logging.DEBUG):
    return [r.getMessage() for r in caplog.records if r.name == LOGGER and r.levelno >= level]


def quadratic(trial):
    return (trial.suggest_float("x", -2.0, 2.0) - 0.5) ** 2 + trial.suggest_int("n", 1, 3)


@pytest.fixture
def tuner():
    return OptunaTuner(OptunaConfig(n_trials=5, sampler="Random", sampler_kwargs={"seed": 1}))


def test_default_set_up(caplog):
    optuna.logging.set_verbosity(optuna.logging.DEBUG)
    with caplog.at_level(logging.INFO, logger=LOGGER):
        tuner = OptunaTuner()
    assert optuna.logging.get_verbosity() == optuna.logging.WARNING
    assert tuner.optuna is optuna and tuner.optuna_available
    assert isinstance(tuner.study.sampler, optuna.samplers.TPESampler)
    assert isinstance(tuner.study.pruner, optuna.pruners.MedianPruner)
    assert tuner.study.study_name == "quantum_ml_study"
    assert tuner.study.direction == optuna.study.StudyDirection.MINIMIZE
    assert messages(caplog) == ["Created Optuna study: quantum_ml_study",
                                "OptunaTuner initialized: study='quantum_ml_study', direction=minimize"]
    assert repr(tuner) == "OptunaTuner(study='quantum_ml_study', n_trials=0)"


@pytest.mark.parametrize("config, sampler, pruner, warning", [
    (OptunaConfig(sampler="tpe", sampler_kwargs={"bogus": 1}), optuna.samplers.TPESampler,
     optuna.pruners.MedianPruner, "Unknown sampler 'tpe', using TPE"),
    (OptunaConfig(pruner="Grid", pruner_kwargs={"bogus": 1}), optuna.samplers.TPESampler,
     optuna.pruners.MedianPruner, "Unknown pruner 'Grid', using MedianPruner"),
    (OptunaConfig(pruner="NopPruner", pruner_kwargs={"bogus": 1}), optuna.samplers.TPESampler,
     optuna.pruners.NopPruner, None),
    (OptunaConfig(sampler="CMA-ES", pruner="HyperbandPruner", pruner_kwargs={"min_resource": 2}),
     optuna.samplers.CmaEsSampler, optuna.pruners.HyperbandPruner, None),
    (OptunaConfig(sampler="Grid", sampler_kwargs={"search_space": {"x": [0.0, 1.0]}},
                  pruner="PercentilePruner", pruner_kwargs={"percentile": 25.0}),
     optuna.samplers.GridSampler, optuna.pruners.PercentilePruner, None),
    (OptunaConfig(pruner="SuccessiveHalvingPruner"), optuna.samplers.TPESampler,
     optuna.pruners.SuccessiveHalvingPruner, None),
])
def test_samplers_and_pruners(config, sampler, pruner, warning, caplog):
    with caplog.at_level(logging.WARNING, logger=LOGGER):
        tuner = OptunaTuner(config)
    assert isinstance(tuner.study.sampler, sampler) and isinstance(tuner.study.pruner, pruner)
    assert messages(caplog, logging.WARNING) == ([warning] if warning else [])


def test_cma_es_runs_past_its_first_trial():
    tuner = OptunaTuner(OptunaConfig(sampler="CMA-ES", sampler_kwargs={"seed": 0}))
    tuner.optimize(lambda t: (t.suggest_float("x", -1, 1) - 0.2) ** 2 + t.suggest_float("y", -1, 1) ** 2, 4)
    assert len(tuner.get_trials()) == 4


@pytest.mark.parametrize("config, prefix", [
    (OptunaConfig(sampler="Grid"), "Failed to create study: "),
    (OptunaConfig(pruner="PercentilePruner"), "Failed to create study: "),
    (OptunaConfig(sampler="Random", sampler_kwargs={"no_such": 1}), "Failed to create study: "),
])
def test_rejected_set_up_is_logged_and_raised(config, prefix, caplog):
    with pytest.raises(TypeError) as err, caplog.at_level(logging.ERROR, logger=LOGGER):
        OptunaTuner(config)
    assert messages(caplog, logging.ERROR) == [f"{prefix}{err.value}"]


@pytest.mark.parametrize("storage, shown", [
    ("nosuchdialect://user:s3cr3t-pw@127.0.0.1:1/db", "nosuchdialect://user:***@127.0.0.1:1/db"),
    # characters a generic URL parser reads as path, fragment or a broken host
    ("nosuchdialect://user:s3cr3t/pw@127.0.0.1:1/db", "nosuchdialect://user:***@127.0.0.1:1/db"),
    ("nosuchdialect+driver://user:s3cr3t#pw?@127.0.0.1:1/db", "nosuchdialect+driver://user:***@127.0.0.1:1/db"),
    ("nosuchdialect://:s3cr3t%2Fpw@[::1/db", "nosuchdialect://:***@[::1/db"),
    # an unquoted "@" in the password; one in the query is not the host's
    ("nosuchdialect://user:s3cr3t@pw@127.0.0.1:1/db", "nosuchdialect://user:***@127.0.0.1:1/db"),
    ("nosuchdialect://user:s3cr3t@127.0.0.1:1/db?owner=a@b", "nosuchdialect://user:***@127.0.0.1:1/db?owner=a@b"),
    # malformed: the database layer cannot parse it and quotes it back in its error
    ("postgres//user:s3cr3t@127.0.0.1:1/db", "postgres//user:***@127.0.0.1:1/db"),
    ("postgres:user:s3cr3t@127.0.0.1:1/db", "postgres:user:***@127.0.0.1:1/db"),
    # a secret in the query, as some drivers take it
    ("nosuchdialect://user@127.0.0.1:1/db?password=s3cr3t-pw", "nosuchdialect://user@127.0.0.1:1/db?password=***"),
    ("postgres//user@127.0.0.1:1/db?password=s3cr3t-pw", "postgres//user@127.0.0.1:1/db?password=***"),
])
def test_storage_password_stays_hidden(caplog, storage, shown):
    secret = "s3cr3t"
    config = OptunaConfig(storage=storage)
    assert secret not in repr(config) and f"storage={shown!r}" in repr(config)
    # The database layer's own error reaches the caller.
    with caplog.at_level(logging.DEBUG), pytest.raises((ArgumentError, ValueError)):
        OptunaTuner(config)
    assert messages(caplog, logging.ERROR) and all(secret not in r.getMessage() for r in caplog.records)


def test_run_limits_and_log_lines(tuner, monkeypatch, caplog):
    calls = []
    real = tuner.study.optimize

    def spy(objective, **kwargs):
        calls.append(kwargs)
        return real(objective, **kwargs)

    monkeypatch.setattr(tuner.study, "optimize", spy)
    with caplog.at_level(logging.INFO, logger=LOGGER):
        params = tuner.optimize(quadratic)
    assert calls[-1] == dict(n_trials=5, timeout=None, n_jobs=1, callbacks=None, show_progress_bar=True)
    best = tuner.get_best_trial()
    assert params == best.params == tuner.get_best_params()
    assert messages(caplog) == [
        "Starting optimization: n_trials=5, timeout=None, n_jobs=1",
        f"Optimization complete. Best value: {best.value:.6f}, Best params: {{'x': {best.params['x']!r}, "
        f"'n': {best.params['n']}}}"]
    seen = []
    tuner.optimize(quadratic, n_trials=2.9, timeout=0, callbacks=[lambda study, trial: seen.append(trial.number)])
    assert calls[-1]["n_trials"] == 2 and calls[-1]["timeout"] is None and seen == [5, 6]
    tuner.optimize(quadratic, n_trials=0, timeout=30.5)
    assert calls[-1]["n_trials"] == 5 and calls[-1]["timeout"] == 30
    assert len(tuner.get_trials()) == 12 and repr(tuner) == "OptunaTuner(study='quantum_ml_study', n_trials=12)"
    assert tuner.get_best_value() == min(t.value for t in tuner.get_trials())
    frame = tuner.get_trials_dataframe()
    assert len(frame) == 12 and {"number", "value", "params_x", "params_n"} <= set(frame.columns)


def test_integer_best_value_reads_as_float(caplog):
    tuner = OptunaTuner(OptunaConfig(direction="maximize"))
    with caplog.at_level(logging.INFO, logger=LOGGER):
        tuner.optimize(lambda t: 3, n_trials=1)
    assert tuner.get_best_value() == 3.0 and type(tuner.get_best_value()) is float
    assert messages(caplog)[-1] == "Optimization complete. Best value: 3.000000, Best params: {}"


def test_objective_error_is_logged_and_reraised(tuner, caplog):
    error = RuntimeError("objective exploded")

    def failing(trial):
        raise error

    with caplog.at_level(logging.ERROR, logger=LOGGER), pytest.raises(RuntimeError) as raised:
        tuner.optimize(failing, n_trials=3)
    assert raised.value is error
    assert messages(caplog, logging.ERROR) == ["Error during optimization: objective exploded"]
    with pytest.raises(ValueError, match="No trials are completed yet"):
        tuner.get_best_params()


@pytest.mark.parametrize("kwargs, name", [(dict(n_trials="3"), "n_trials"), (dict(timeout="10"), "timeout"),
                                          (dict(callbacks=(print,)), "callbacks")])
def test_run_argument_checks(tuner, kwargs, name):
    with pytest.raises(TypeError, match=f"Argument '{name}' has incorrect type"):
        tuner.optimize(quadratic, **kwargs)
    assert tuner.get_trials() == []


def test_configured_limit_that_is_no_number(tuner):
    tuner.config.n_trials = "many"
    with pytest.raises(TypeError, match="Argument 'n_trials'"):
        tuner.optimize(quadratic)


def test_stored_study_continues(tmp_path):
    config = OptunaConfig(study_name="stored", storage=f"sqlite:///{tmp_path / 'studies.db'}", load_if_exists=True,
                          sampler="Random")
    first = OptunaTuner(config)
    first.optimize(quadratic, n_trials=3)
    second = OptunaTuner(config)
    assert len(second.get_trials()) == 3
    second.optimize(quadratic, n_trials=2)
    assert repr(second) == "OptunaTuner(study='stored', n_trials=5)"
    assert second.get_best_value() == min(t.value for t in second.get_trials())
    # Without load_if_exists, the stored name is refused (the docstring says so, with the call).
    with pytest.raises(optuna.exceptions.DuplicatedStudyError):
        OptunaTuner(OptunaConfig(study_name="stored", storage=config.storage))
    assert "load_if_exists=True" in OptunaTuner.__doc__ and "DuplicatedStudyError" in OptunaTuner.__doc__


def test_without_optuna(monkeypatch, caplog):
    monkeypatch.setitem(sys.modules, "optuna", None)
    with caplog.at_level(logging.INFO, logger=LOGGER):
        tuner = OptunaTuner(OptunaConfig(study_name="offline"))
        called = []
        assert tuner.optimize(lambda t: called.append(t)) == {}
        for plot in (tuner.plot_optimization_history, tuner.plot_param_importances, tuner.plot_parallel_coordinate):
            plot("never.png")
    assert (tuner.optuna, tuner.optuna_available, tuner.study) == (None, False, None)
    assert called == []
    assert messages(caplog) == [
        "Optuna not available. Install with: pip install optuna\nTuner will not function without Optuna.",
        "Optuna not available or study not created",
        *["Cannot plot: Optuna not available or no study"] * 3]
    assert (tuner.get_best_params(), tuner.get_best_value(), tuner.get_best_trial(), tuner.get_trials(),
            tuner.get_trials_dataframe()) == ({}, None, None, [], None)
    assert repr(tuner) == "OptunaTuner(study='offline', not initialized)"
    with pytest.raises(TypeError, match="Argument 'callbacks'"):
        tuner.optimize(quadratic, callbacks=(print,))


def test_plots_write_png_files(tuner, tmp_path, monkeypatch, caplog):
    # The exporter finds the installed headless browser by itself and leaves no setting behind.
    monkeypatch.delenv("BROWSER_PATH", raising=False)
    tuner.optimize(quadratic, n_trials=6)
    paths = {name: tmp_path / f"{name}.png" for name in ("history", "importances", "parallel")}
    with caplog.at_level(logging.INFO, logger=LOGGER):
        tuner.plot_optimization_history(str(paths["history"]))
        tuner.plot_param_importances(str(paths["importances"]))
        tuner.plot_parallel_coordinate(str(paths["parallel"]))
    for path in paths.values():
        assert path.read_bytes()[:8] == PNG
    assert messages(caplog)[-3:] == [f"Saved optimization history to {paths['history']}",
                                     f"Saved parameter importances to {paths['importances']}",
                                     f"Saved parallel coordinate plot to {paths['parallel']}"]
    assert "BROWSER_PATH" not in os.environ


def test_an_export_that_starts_during_another_still_finds_the_browser(tuner, tmp_path, monkeypatch):
    # The second export starts while the first runs on the browser found for it and draws after
    # the first has finished: the setting must outlive the first export.
    monkeypatch.delenv("BROWSER_PATH", raising=False)
    tuner.optimize(quadratic, n_trials=4)
    real = go.Figure.write_image
    first_inside, second_inside, first_done = threading.Event(), threading.Event(), threading.Event()

    def in_order(figure, *args, **kwargs):
        if not first_inside.is_set():
            first_inside.set()
            second_inside.wait(60)
        else:
            second_inside.set()
            first_done.wait(60)
        return real(figure, *args, **kwargs)

    monkeypatch.setattr(go.Figure, "write_image", in_order)

    def first_export():
        tuner.plot_optimization_history(str(tmp_path / "first.png"))
        first_done.set()

    first = threading.Thread(target=first_export)
    first.start()
    assert first_inside.wait(60)
    tuner.plot_optimization_history(str(tmp_path / "second.png"))
    first.join(60)
    for name in ("first.png", "second.png"):
        assert (tmp_path / name).read_bytes()[:8] == PNG, name
    assert "BROWSER_PATH" not in os.environ


def test_plot_without_any_browser_says_what_to_install(tuner, tmp_path, monkeypatch, caplog):
    monkeypatch.delenv("BROWSER_PATH", raising=False)
    monkeypatch.setenv("PATH", str(tmp_path))
    tuner.optimize(quadratic, n_trials=3)
    target = tmp_path / "history.png"
    with caplog.at_level(logging.ERROR, logger=LOGGER):
        tuner.plot_optimization_history(str(target))
    [error] = messages(caplog, logging.ERROR)
    assert error.startswith("Error plotting optimization history: image export needs a headless Chrome")
    assert "apt-get install chromium-headless-shell" in error and "set BROWSER_PATH" in error
    assert not target.exists() and list(tmp_path.iterdir()) == []


def test_plot_failures_are_logged(tuner, tmp_path, monkeypatch, caplog):
    shown = []
    monkeypatch.setattr(go.Figure, "show", lambda self, *a, **k: shown.append(self))
    tuner.plot_optimization_history()
    tuner.plot_parallel_coordinate("")
    assert len(shown) == 2
    tuner.optimize(quadratic, n_trials=3)
    missing = tmp_path / "no-such-folder" / "importances.png"
    with caplog.at_level(logging.ERROR, logger=LOGGER):
        tuner.plot_param_importances(str(missing))
        monkeypatch.setattr(optuna.visualization, "plot_parallel_coordinate", None)
        tuner.plot_parallel_coordinate(str(tmp_path / "p.png"))
    errors = messages(caplog, logging.ERROR)
    assert errors[0].startswith("Error plotting parameter importances: ") and str(missing) in errors[0]
    assert errors[1].startswith("Error plotting parallel coordinate: ")
    assert not missing.exists()
    with pytest.raises(TypeError, match="Argument 'save_path'"):
        tuner.plot_parallel_coordinate(tmp_path)
