"""Checkpoints and metrics: a training loop that stops, and a second run that resumes from the
latest checkpoint.

`SnapshotKeeper` stores plain dicts of arrays (one Zarr group per epoch, the last `keep_last`
kept); its `save` and `load` are coroutines. A torch `state_dict` goes in as {name: numpy array}
and comes back through `load_state_dict`; the optimiser's per-parameter state goes in the same way,
one nested dict per parameter. `AsyncMetricsLogger` appends one row per epoch to a Parquet file
from a background thread. Run with --quick for a small, fast version; --dir DIR (a new folder) keeps
the files.
"""

import asyncio
import sys
import tempfile
from pathlib import Path

import numpy as np
import pandas as pd
import torch

from tarnvale.storage import AsyncMetricsLogger, SnapshotKeeper
from tarnvale.torch import QubitDense

QUICK = "--quick" in sys.argv[1:]


def make_model() -> torch.nn.Module:
    return torch.nn.Sequential(torch.nn.Linear(4, 2), QubitDense(2, n_layers=1), torch.nn.Linear(6, 1))


def model_arrays(model: torch.nn.Module) -> dict:
    return {name: tensor.detach().cpu().numpy() for name, tensor in model.state_dict().items()}


def optimizer_arrays(optimizer: torch.optim.Optimizer) -> dict:
    # The keeper takes names, not parameter indices, and arrays, not tensors.
    return {str(index): {key: torch.as_tensor(value).cpu().numpy() for key, value in state.items()}
            for index, state in optimizer.state_dict()["state"].items()}


def restore(model: torch.nn.Module, optimizer: torch.optim.Optimizer, checkpoint: dict) -> None:
    model.load_state_dict({name: torch.as_tensor(array) for name, array in checkpoint["model_state"].items()})
    state_dict = optimizer.state_dict()  # keeps the hyperparameters of the new optimiser
    state_dict["state"] = {int(index): {key: torch.as_tensor(value) for key, value in state.items()}
                           for index, state in checkpoint["optimizer_state"].items()}
    optimizer.load_state_dict(state_dict)


async def train(folder: Path, last_epoch: int, data: tuple) -> dict:
    """Trains up to `last_epoch`, resuming from the latest checkpoint in `folder` if there is one.
    Returns the final model state as arrays."""
    torch.manual_seed(last_epoch)  # a fresh model each run: resuming must bring the weights back
    model = make_model()
    optimizer = torch.optim.Adam(model.parameters(), lr=0.05)
    keeper = SnapshotKeeper(folder / "checkpoints", keep_last=3)
    metrics = AsyncMetricsLogger(folder / "metrics.parquet", flush_interval=1)
    first_epoch = 1
    latest = keeper.latest_checkpoint()
    if latest is not None:
        checkpoint = await keeper.load(latest)
        restore(model, optimizer, checkpoint)
        first_epoch = latest + 1
        print(f"resumed from epoch {latest} (checkpoints on disk: {keeper.list_checkpoints()}, "
              f"saved loss {checkpoint['metadata']['loss']:.4f})")
    X, y = data
    try:
        for epoch in range(first_epoch, last_epoch + 1):
            optimizer.zero_grad()
            loss = torch.nn.functional.mse_loss(model(X), y)
            loss.backward()
            optimizer.step()
            await metrics.log_epoch(epoch, {"loss": loss.item(), "qubits_used": 2})
            await keeper.save(epoch, model_arrays(model), optimizer_arrays(optimizer),
                              metadata={"loss": loss.item()})
    finally:
        metrics.stop()  # writes the rows still buffered
    return model_arrays(model)


async def main() -> None:
    folder_arg = sys.argv[sys.argv.index("--dir") + 1] if "--dir" in sys.argv else None
    with tempfile.TemporaryDirectory() as scratch:
        folder = Path(folder_arg or scratch)
        if (folder / "checkpoints").exists() or (folder / "metrics.parquet").exists():
            sys.exit(f"{folder} holds an earlier run of this guide, which would be resumed: give a new folder")
        generator = torch.Generator().manual_seed(0)
        X = torch.rand(16 if QUICK else 64, 4, generator=generator)
        data = (X, X.sum(dim=1, keepdim=True) / 4)
        stop, end = (2, 4) if QUICK else (5, 12)
        print(f"first run: epochs 1-{stop}")
        interrupted = await train(folder, stop, data)
        checkpoint = await SnapshotKeeper(folder / "checkpoints").load(stop)
        assert all(np.array_equal(checkpoint["model_state"][name], array) for name, array in interrupted.items())
        print(f"second run: epochs {stop + 1}-{end}")
        await train(folder, end, data)
        rows = pd.read_parquet(folder / "metrics.parquet")
        print(f"metrics file: {len(rows)} epoch rows, epochs {rows['epoch'].tolist()}")
        print(f"loss: {rows['train_loss'].iloc[0]:.4f} at epoch 1, {rows['train_loss'].iloc[-1]:.4f} at epoch {end}")


if __name__ == "__main__":
    asyncio.run(main())
