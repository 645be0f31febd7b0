"""Feature normalisation against scikit-learn's scalers, measured in the same run.

    python -P bench/preprocessing.py [--rows 200000] [--features 64]

Each row times `fit` + `transform` of one method and of the matching scaler on the same
doubles (best of a few runs) and prints the ratio against the goal.
"""

from __future__ import annotations

import argparse
import logging
import time

import numpy as np
from sklearn.preprocessing import MinMaxScaler, Normalizer, RobustScaler, StandardScaler

from tarnvale.data.preprocessing import QuantumPreprocessor

GOAL = 1.3
PEERS = {"minmax": MinMaxScaler, "zscore": StandardScaler, "robust": RobustScaler,
         "l1": lambda: Normalizer(norm="l1"), "l2": lambda: Normalizer(norm="l2")}


def best_of(fn, repeats: int = 5) -> float:
    times = []
    for _ in range(repeats):
        start = time.perf_counter()
        fn()
        times.append(time.perf_counter() - start)
    return min(times)


def main() -> None:
    parser = argparse.ArgumentParser()
    parser.add_argument("--rows", type=int, default=200_000)
    parser.add_argument("--features", type=int, default=64)
    args = parser.parse_args()
    logging.disable(logging.CRITICAL)
    data = np.random.default_rng(0).normal(size=(args.rows, args.features))
    print(f"{'label':<44} {'ratio':>7} {'goal':>7}")
    for method, peer in PEERS.items():
        ours = best_of(lambda: QuantumPreprocessor(method).fit(data).transform(data))
        theirs = best_of(lambda: peer().fit(data).transform(data))
        print(f"{method + f' fit+transform {args.rows}x{args.features} / sklearn':<44} {ours / theirs:7.2f} "
              f"{'<= ' + str(GOAL):>7}")


if __name__ == "__main__":
    main()
