"""Hyperparameter tuning with the Optuna tuner, its plots exported as PNG images.

The objective trains a fidelity-kernel SVM (as in kernel_svm.py) and returns its validation
accuracy; the tuner searches the feature scale (the kernel's bandwidth, in radians), the feature
map's repetitions and the SVM's C. The three plots are written with plotly's image exporter, which
drives a headless Chrome or Chromium: the one the set-up installs is found by itself (or set
BROWSER_PATH). Run with --quick for a small, fast version. The plots go to tuning_plots/ in the
current folder (git ignores it in the checkout); --out DIR chooses another folder.
"""

import sys
from pathlib import Path

from sklearn.datasets import make_moons
from sklearn.model_selection import train_test_split
from sklearn.svm import SVC

from tarnvale.embeddings import ZZFeatureMap
from tarnvale.kernels import FidelityOverlapSimilarity
from tarnvale.ml.tuning import OptunaConfig, OptunaTuner

QUICK = "--quick" in sys.argv[1:]


def main() -> None:
    out = Path(sys.argv[sys.argv.index("--out") + 1] if "--out" in sys.argv else "tuning_plots")
    out.mkdir(parents=True, exist_ok=True)
    X, y = make_moons(n_samples=60 if QUICK else 160, noise=0.15, random_state=2)
    X = (X - X.min(axis=0)) / (X.max(axis=0) - X.min(axis=0))  # each feature in [0, 1]
    X_train, X_val, y_train, y_val = train_test_split(X, y, test_size=0.3, random_state=2, stratify=y)

    def objective(trial) -> float:
        scale = trial.suggest_float("scale", 0.2, 3.0)
        reps = trial.suggest_int("reps", 1, 3)
        C = trial.suggest_float("C", 0.1, 10.0, log=True)
        kernel = FidelityOverlapSimilarity(ZZFeatureMap(n_features=2, reps=reps).encode)
        svm = SVC(kernel="precomputed", C=C).fit(kernel.compute_matrix(scale * X_train), y_train)
        return svm.score(kernel.compute_matrix(scale * X_val, scale * X_train), y_val)

    tuner = OptunaTuner(OptunaConfig(study_name="kernel_svm", direction="maximize",
                                     n_trials=6 if QUICK else 30, sampler="TPE", sampler_kwargs={"seed": 0}))
    best = tuner.optimize(objective)
    print(f"best validation accuracy {tuner.get_best_value():.3f} with {best}")

    plots = {"history.png": tuner.plot_optimization_history, "importances.png": tuner.plot_param_importances,
             "parallel.png": tuner.plot_parallel_coordinate}
    for name, plot in plots.items():
        plot(str(out / name))  # failures are logged, not raised
    written = [name for name in plots if (out / name).exists()]
    if len(written) < len(plots):
        sys.exit(f"plots not written: {sorted(set(plots) - set(written))} (see the logged error)")
    print(f"wrote {len(written)} plot images to {out}: {', '.join(written)}")


if __name__ == "__main__":
    main()
