"""Dataset loading against the libraries it is built on, measured in the same run.

    python -P bench/datasets.py [--rows 200000] [--images 2000]

Each row times the loader's path and the plain library path on the same input (best of a few
runs) and prints their ratio against its goal.
"""

from __future__ import annotations

import argparse
import logging
import os
import sys
import tempfile
from pathlib import Path

import numpy as np
import pandas as pd
from PIL import Image

HERE = Path(__file__).resolve().parent
if str(HERE) not in sys.path:  # run with -P, which leaves the script's folder off the path
    sys.path.append(str(HERE))  # last: this file must not hide the `datasets` package

from workloads import best_time  # noqa: E402

from tarnvale.data.loaders import DatasetConfig, DatasetLoader, DatasetSource


def local(params: dict) -> None:
    DatasetLoader.load(DatasetConfig("bench", DatasetSource.LOCAL_FILES, params))


def csv_row(folder: str, rows: int) -> tuple:
    rng = np.random.default_rng(0)
    frame = pd.DataFrame(rng.normal(size=(rows, 20)), columns=[f"f{i}" for i in range(20)])
    frame["label"] = rng.integers(0, 10, rows)
    path = os.path.join(folder, "table.csv")
    frame.to_csv(path, index=False)

    def plain():
        table = pd.read_csv(path)
        table[[c for c in table.columns if c != "label"]].to_numpy(), table["label"].to_numpy()

    ours = best_time(lambda: local({"format": "csv", "train_file": path, "label_column": "label"}), max_runs=5)
    return f"CSV {rows} x 20 / read_csv + to_numpy", ours / best_time(plain, max_runs=5), 1.2


def images_row(folder: str, count: int) -> tuple:
    rng = np.random.default_rng(1)
    image_dir = os.path.join(folder, "images")
    os.mkdir(image_dir)
    names = []
    for index in range(count):
        name = f"i{index}.png"
        Image.fromarray(rng.integers(0, 256, size=(16, 16, 3), dtype=np.uint8)).save(os.path.join(image_dir, name))
        names.append(name)
    labels = os.path.join(folder, "labels.csv")
    pd.DataFrame({"filename": names, "label": np.arange(count) % 10}).to_csv(labels, index=False)

    def plain():
        table = pd.read_csv(labels)
        pixels = []
        for name in table["filename"]:
            with Image.open(os.path.join(image_dir, name)) as image:
                pixels.append(np.array(image.convert("RGB")))
        np.array(pixels), table["label"].to_numpy()

    ours = best_time(lambda: local({"format": "images", "image_dir": image_dir, "labels_file": labels}), max_runs=5)
    return f"{count} PNG images / Pillow loop", ours / best_time(plain, max_runs=5), 1.2


def huggingface_row(rows: int) -> tuple:
    import datasets

    from tarnvale.data.loaders import HuggingFaceSourceAdapter

    rng = np.random.default_rng(2)
    split = datasets.Dataset.from_dict({"x": rng.normal(size=rows), "label": rng.integers(0, 10, rows)})
    hub = datasets.DatasetDict({"train": split})
    config = DatasetConfig("bench", DatasetSource.HUGGINGFACE, {"dataset_name": "bench"})
    adapter = HuggingFaceSourceAdapter()
    ours = best_time(lambda: adapter._convert_hf_dataset_to_numpy(hub, config), max_runs=5)
    return f"HuggingFace {rows} rows x 2 / to_pandas", ours / best_time(lambda: split.to_pandas(), max_runs=5), 5


def main() -> None:
    parser = argparse.ArgumentParser()
    parser.add_argument("--rows", type=int, default=200_000)
    parser.add_argument("--images", type=int, default=2_000)
    args = parser.parse_args()
    logging.disable(logging.CRITICAL)
    with tempfile.TemporaryDirectory() as folder:
        table = [csv_row(folder, args.rows), images_row(folder, args.images), huggingface_row(args.rows)]
    print(f"{'label':<44} {'ratio':>7} {'goal':>6}")
    for label, ratio, goal in table:
        print(f"{label:<44} {ratio:7.2f} {'<= ' + str(goal) if goal else '-':>6}")


if __name__ == "__main__":
    main()
