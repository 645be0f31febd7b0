"""Feature normalisation against scikit-learn's scalers, measured in the same run.

    python -P bench/preprocessing.py [--rows 200000] [--features 64]

Each row times `fit` + `transform` of one method and of the matching scaler on the same
doubles (best of a few runs) and prints the ratio against the goal.
"""

from __future__ import annotations

import argparse
import logging
import sys
from pathlib import Path

import numpy as np
from sklearn.preprocessing import MinMaxScaler, Normalizer, RobustScaler, StandardScaler

HERE = Path(__file__).resolve().parent
if str(HERE) not in sys.path:  # run with -P, which leaves the script's folder off the path
    sys.path.insert(0, str(HERE))

from workloads import best_time  # noqa: E402

from tarnvale.data.preprocessing import QuantumPreprocessor

GOAL = 1.3
PEERS = {"minmax": MinMaxScaler, "zscore": StandardScaler, "robust": RobustScaler,
         "l1": lambda: Normalizer(norm="l1"), "l2": lambda: Normalizer(norm="l2")}


def main() -> None:
    parser = argparse.ArgumentParser()
    parser.add_argument("--rows", type=int, default=200_000)
    parser.add_argument("--features", type=int, default=64)
    args = parser.parse_args()
    logging.disable(logging.CRITICAL)
    data = np.random.default_rng(0).normal(size=(args.rows, args.features))
    print(f"{'label':<44} {'ratio':>7} {'goal':>7}")
    for method, peer in PEERS.items():
        ours = best_time(lambda: QuantumPreprocessor(method).fit(data).transform(data), max_runs=5)
        theirs = best_time(lambda: peer().fit(data).transform(data), max_runs=5)
        print(f"{method + f' fit+transform {args.rows}x{args.features} / sklearn':<44} {ours / theirs:7.2f} "
              f"{'<= ' + str(GOAL):>7}")


if __name__ == "__main__":
    main()
