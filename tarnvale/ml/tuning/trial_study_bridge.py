"""A tuner around an Optuna study: set-up from a configuration record, runs, results and plots.

Optuna is imported by the tuner's constructor; without it the tuner is still built and answers
every operation with an empty result or a message.
"""

from __future__ import annotations

import errno
import importlib
import logging
import os
import shutil
import threading
from contextlib import contextmanager
from dataclasses import dataclass, field, fields
from typing import Any, Callable, Iterator

from tarnvale._atomic import atomic_path
from tarnvale._redact import mask_url, redact, url_secrets
from tarnvale._args import check_int, check_type
from tarnvale.ml.tuning._common import render_params

logger = logging.getLogger(__name__)

@dataclass
class OptunaConfig:
    study_name: str = "quantum_ml_study"
    direction: str = "minimize"
    n_trials: int = 100
    timeout: int | None = None
    n_jobs: int = 1
    sampler: str = "TPE"
    pruner: str = "MedianPruner"
    load_if_exists: bool = False
    storage: str | None = None
    sampler_kwargs: dict[str, Any] = field(default_factory=dict)
    pruner_kwargs: dict[str, Any] = field(default_factory=dict)

    def __repr__(self) -> str:
        shown = []
        for f in fields(self):
            value = getattr(self, f.name)
            if f.name == "storage":  # a database URL may carry a password
                value = mask_url(value)
            shown.append(f"{f.name}={value!r}")
        return f"{type(self).__name__}({', '.join(shown)})"


_SAMPLERS = {"TPE": "TPESampler", "CMA-ES": "CmaEsSampler", "Grid": "GridSampler", "Random": "RandomSampler"}
_PRUNERS = ("MedianPruner", "PercentilePruner", "SuccessiveHalvingPruner", "HyperbandPruner")

# operation: (saved message, error prefix); the drawing function bears the operation's name.
_PLOTS = {
    "plot_optimization_history": ("Saved optimization history to ", "Error plotting optimization history: "),
    "plot_param_importances": ("Saved parameter importances to ", "Error plotting parameter importances: "),
    "plot_parallel_coordinate": ("Saved parallel coordinate plot to ", "Error plotting parallel coordinate: "),
}

# The image exporter drives a Chrome-family browser and, left to itself, finds neither the
# headless shell that the set-up installs nor one under another of these names.
_BROWSER_SETTING = "BROWSER_PATH"
_BROWSER_NAMES = ("chromium-headless-shell", "chromium", "chromium-browser", "google-chrome",
                  "google-chrome-stable", "chrome")
_NO_BROWSER = ("image export needs a headless Chrome or Chromium: install one (on Debian or Ubuntu: "
               "apt-get install chromium-headless-shell) or set BROWSER_PATH to a browser's executable")
_browser_lock = threading.Lock()
_browser_borrowers = 0  # exports now running on a BROWSER_PATH set here


@contextmanager
def _export_browser() -> Iterator[None]:
    """While an export runs, BROWSER_PATH names a browser found on PATH when the caller set none;
    exports running at once share it (one started during another must not take it for the
    caller's), and the caller's environment is as it was once the last of them ends."""
    global _browser_borrowers
    with _browser_lock:
        borrow = _browser_borrowers > 0 or not os.environ.get(_BROWSER_SETTING)
        if borrow and _browser_borrowers == 0:
            found = next(filter(None, map(shutil.which, _BROWSER_NAMES)), None)
            if found is None:
                borrow = False
            else:
                os.environ[_BROWSER_SETTING] = found
        if borrow:
            _browser_borrowers += 1
        none_found = not borrow and not os.environ.get(_BROWSER_SETTING)
    try:
        yield
    except Exception as exc:
        if none_found:  # the exporter tried a browser of its own (plotly_get_chrome's), if any
            raise RuntimeError(f"{_NO_BROWSER} ({exc})") from exc
        raise
    finally:
        if borrow:
            with _browser_lock:
                _browser_borrowers -= 1
                if _browser_borrowers == 0:
                    os.environ.pop(_BROWSER_SETTING, None)


class OptunaTuner:
    """Runs a caller's objective over one Optuna study that lives as long as the tuner.

    ``OptunaTuner(OptunaConfig(study_name, direction="minimize" or "maximize", n_trials,
    sampler="TPE" | "Random" | "CMA-ES" | "Grid", sampler_kwargs={"seed": 0}, storage=None))``
    creates the study. A storage URL such as "sqlite:///study.db" keeps it between runs; a later
    tuner continues it only when asked, ``OptunaConfig(study_name, storage=url, load_if_exists=True)``:
    without ``load_if_exists=True``, a study name already in the storage raises optuna's
    ``DuplicatedStudyError``. ``optimize(objective, n_trials=None, timeout=None)`` calls ``objective(trial)`` (it
    draws values with ``trial.suggest_float`` / ``suggest_int`` and returns a float) and returns
    the best parameters as a dict; ``get_best_value``, ``get_best_trial``, ``get_trials`` and
    ``get_trials_dataframe`` read the study. ``plot_optimization_history``,
    ``plot_param_importances`` and ``plot_parallel_coordinate`` write an image to ``save_path``
    (format from its extension, e.g. ".png") or show the figure when it is None; a failure is
    logged, not raised. Image export drives a headless Chrome or Chromium: ``BROWSER_PATH`` when
    set, else one found on ``PATH`` (``chromium-headless-shell`` first).
    """

    def __init__(self, config: OptunaConfig | None = None):
        self.config = config if config is not None else OptunaConfig()
        try:
            import optuna
        except ImportError:
            logger.warning("Optuna not available. Install with: pip install optuna\n"
                           "Tuner will not function without Optuna.")
            self.optuna = None
            self.optuna_available = False
            self.study = None
            return
        self.optuna = optuna
        self.optuna_available = True
        optuna.logging.set_verbosity(optuna.logging.WARNING)
        self.study = None
        self._create_study()
        logger.info(f"OptunaTuner initialized: study='{self.config.study_name}', direction={self.config.direction}")

    def _redacted(self, text: str) -> str:
        return redact(text, url_secrets(self.config.storage))

    # Set-up --------------------------------------------------------------------

    def _create_study(self) -> None:
        if not self.optuna_available:
            return
        config = self.config
        try:
            sampler = self._create_sampler()
            pruner = self._create_pruner()
            self.study = self.optuna.create_study(study_name=config.study_name, direction=config.direction,
                                                  sampler=sampler, pruner=pruner, storage=config.storage,
                                                  load_if_exists=config.load_if_exists)
            logger.info(f"Created Optuna study: {config.study_name}")
        except Exception as exc:
            logger.error(self._redacted(f"Failed to create study: {exc}"))
            raise

    def _create_sampler(self):
        samplers = self.optuna.samplers
        name = _SAMPLERS.get(self.config.sampler)
        if name is None:
            logger.warning(f"Unknown sampler '{self.config.sampler}', using TPE")
            return samplers.TPESampler()
        return getattr(samplers, name)(**self.config.sampler_kwargs)

    def _create_pruner(self):
        pruners = self.optuna.pruners
        name = self.config.pruner
        if name in _PRUNERS:
            return getattr(pruners, name)(**self.config.pruner_kwargs)
        if name == "NopPruner":
            return pruners.NopPruner()
        logger.warning(f"Unknown pruner '{name}', using MedianPruner")
        return pruners.MedianPruner()

    # Runs and results ------------------------------------------------------------

    def optimize(self, objective: Callable[[Any], float], n_trials: int | None = None, timeout: int | None = None,
                 callbacks: list[Callable] | None = None) -> dict[str, Any]:
        n_trials = check_int(n_trials, "n_trials", optional=True)
        timeout = check_int(timeout, "timeout", optional=True)
        check_type(callbacks, "callbacks", list, optional=True)
        if not self.optuna_available or self.study is None:
            logger.error("Optuna not available or study not created")
            return {}
        config = self.config
        trials = n_trials if n_trials else check_int(config.n_trials, "n_trials", optional=True)
        limit = timeout if timeout else check_int(config.timeout, "timeout", optional=True)
        logger.info(f"Starting optimization: n_trials={trials}, timeout={limit}, n_jobs={config.n_jobs}")
        try:
            self.study.optimize(objective, n_trials=trials, timeout=limit, n_jobs=config.n_jobs, callbacks=callbacks,
                                show_progress_bar=True)
            best = self.study.best_trial
            params, value = best.params, best.value
            logger.info(f"Optimization complete. Best value: {value:.6f}, Best params: {render_params(params)}")
            return params
        except Exception as exc:
            logger.error(self._redacted(f"Error during optimization: {exc}"))
            raise

    def get_best_params(self) -> dict[str, Any]:
        return {} if self.study is None else self.study.best_params

    def get_best_value(self) -> float | None:
        return None if self.study is None else float(self.study.best_value)

    def get_best_trial(self):
        return None if self.study is None else self.study.best_trial

    def get_trials(self) -> list:
        return [] if self.study is None else self.study.trials

    def get_trials_dataframe(self):
        return None if self.study is None else self.study.trials_dataframe()

    def __repr__(self) -> str:
        if self.study is None:
            return f"OptunaTuner(study='{self.config.study_name}', not initialized)"
        return f"OptunaTuner(study='{self.config.study_name}', n_trials={len(self.study.trials)})"

    # Plots -----------------------------------------------------------------------

    def _plot(self, operation: str, save_path: str | None) -> None:
        check_type(save_path, "save_path", str, optional=True)
        if not self.optuna_available or self.study is None:
            logger.warning("Cannot plot: Optuna not available or no study")
            return
        saved, error_prefix = _PLOTS[operation]
        try:
            draw = getattr(importlib.import_module("optuna.visualization"), operation)
            figure = draw(self.study)
            if save_path:
                if not os.path.isdir(os.path.dirname(os.path.abspath(save_path))):
                    raise FileNotFoundError(errno.ENOENT, os.strerror(errno.ENOENT), save_path)
                # The exporter picks the image format from the name's extension.
                with atomic_path(save_path, suffix=os.path.splitext(save_path)[1], sync=False) as tmp, \
                        _export_browser():
                    figure.write_image(tmp)
                logger.info(f"{saved}{save_path}")
            else:
                figure.show()
        except Exception as exc:
            logger.error(f"{error_prefix}{exc}")

    def plot_optimization_history(self, save_path: str | None = None) -> None:
        self._plot("plot_optimization_history", save_path)

    def plot_param_importances(self, save_path: str | None = None) -> None:
        self._plot("plot_param_importances", save_path)

    def plot_parallel_coordinate(self, save_path: str | None = None) -> None:
        self._plot("plot_parallel_coordinate", save_path)
