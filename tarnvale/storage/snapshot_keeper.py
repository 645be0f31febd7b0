"""Checkpoints of model and optimiser state, one Zarr group per epoch.

A save writes the whole checkpoint into a temporary group of its own inside the staging group
"_keeper_staging", then swaps it in: the old checkpoint (if any) is renamed aside into staging,
the new one renamed to "epoch_NNNN", the old one removed. Group directories of a local store hold
their own metadata, so a rename moves a group whole. A failed save removes its temporary group and
leaves the store as it was; after a crash, opening the keeper undoes a half-done swap (the old
checkpoint comes back) or finishes it, and removes leftovers. Only names "epoch_" + the epoch in
"04d" count as checkpoints; other members are never touched.
"""

from __future__ import annotations

import asyncio
import os
import re
import shutil
import threading
import time
import uuid
from pathlib import Path
from typing import Any, Coroutine, Dict, List, Optional, Union

import numcodecs
import numpy as np
import zarr

from tarnvale._args import check_int, check_type

STAGING = "_keeper_staging"
_ASIDE = re.compile(r"old_([0-9a-f]{32})_(.+)")


def _epoch_name(epoch: int) -> str:
    return f"epoch_{epoch:04d}"


def _epoch_of(name: str) -> Optional[int]:
    """The epoch of a name the keeper writes, or None for any other name."""
    if not name.startswith("epoch_"):
        return None
    try:
        epoch = int(name[len("epoch_"):])
    except ValueError:
        return None
    return epoch if _epoch_name(epoch) == name else None


def _to_array(value: Any) -> np.ndarray:
    if hasattr(value, "cpu"):
        return value.cpu().detach().numpy()
    if hasattr(value, "numpy"):
        return value.numpy()
    return np.asarray(value)


def _check_keys(state: Optional[Dict[str, Any]], where: str, nested: bool) -> None:
    """A key becomes a node name: empty names and "/" (which would nest groups) are refused."""
    for key, value in (state or {}).items():
        if isinstance(key, str) and (not key or "/" in key):
            raise ValueError(f"Checkpoint key {key!r} in {where} must be a non-empty name without '/'")
        if nested and isinstance(value, dict):
            _check_keys(value, f"{where}[{key!r}]", nested=False)


def _zarr_version(version: str) -> tuple:
    return tuple(int(part) for part in version.split(".")[:2])


def _read(array: Any) -> Any:
    return array[()] if array.ndim == 0 else array[:]


class SnapshotKeeper:
    """Checkpoints in a Zarr store at ``checkpoint_dir``, one group per epoch, the last
    ``keep_last`` kept (0 keeps all); arrays are Blosc-compressed (``compression``, level
    ``compression_level``).

    - ``await keeper.save(epoch, model_state, optimizer_state=None, metadata=None)``: a coroutine.
      ``model_state`` is a flat dict {name: array}; ``optimizer_state`` may nest one level of dicts;
      values are numpy arrays or anything with ``.numpy()`` / ``.cpu()`` (torch tensors are
      converted). Names must be non-empty and without "/". ``metadata`` holds JSON values and is
      stored as the group's attributes, beside "epoch", "timestamp" and "save_duration_ms".
    - ``await keeper.load(epoch)``: a coroutine returning {"epoch", "model_state",
      "optimizer_state", "metadata"} with numpy arrays (0-d arrays as numpy scalars).
    - ``latest_checkpoint()``, ``list_checkpoints()``, ``get_checkpoint_info(epoch)``: plain
      methods.

    A torch model goes in as ``{k: v.detach().cpu().numpy() for k, v in model.state_dict().items()}``
    and comes back with ``model.load_state_dict({k: torch.as_tensor(v) for k, v in ...})``; see
    examples/checkpoint_training.py for the optimiser's state too.
    """

    def __init__(self, checkpoint_dir: Union[str, Path], keep_last: int = 5, compression: str = "zstd",
                 compression_level: int = 3) -> None:
        keep_last = check_int(keep_last, "keep_last")
        check_type(compression, "compression", str, explain_subclass=True)
        compression_level = check_int(compression_level, "compression_level")
        self.checkpoint_dir = Path(checkpoint_dir)
        self.checkpoint_dir.mkdir(parents=True, exist_ok=True)
        self.keep_last = keep_last
        self.compression = compression
        self.compression_level = compression_level
        self.is_zarr_v3 = _zarr_version(zarr.__version__) >= (3, 0)
        if self.is_zarr_v3:
            from zarr.codecs import BloscCodec

            self.compressor = BloscCodec(cname=compression, clevel=compression_level)
        else:
            self.compressor = numcodecs.Blosc(cname=compression, clevel=compression_level)
        self.store = self._open_store(self.checkpoint_dir)
        self.root = zarr.open_group(store=self.store, mode="a")
        # Saves awaited together write at once; the swap and the pruning take turns.
        self._swap_lock = threading.RLock()
        self._recover()

    def _open_store(self, directory: Path) -> Any:
        if self.is_zarr_v3:
            from zarr.storage import LocalStore

            return LocalStore(str(directory))
        return zarr.DirectoryStore(str(directory))

    def _open_temporary_group(self, directory: Path) -> Any:
        store = self._open_store(directory)
        if self.is_zarr_v3:  # the checkpoint joins the root's hierarchy: same format as the root
            return zarr.open_group(store=store, mode="w-", zarr_format=self.root.metadata.zarr_format)
        return zarr.open_group(store=store, mode="w-")

    # -- paths and recovery ------------------------------------------------------------------

    @property
    def _staging_dir(self) -> Path:
        return self.checkpoint_dir / STAGING

    def _recover(self) -> None:
        """Finishes or undoes what a process killed mid-save left in staging."""
        staging = self._staging_dir
        if not staging.is_dir():
            return
        for entry in sorted(os.listdir(staging)):
            path = staging / entry
            aside = _ASIDE.fullmatch(entry)
            if aside and not (self.checkpoint_dir / aside.group(2)).exists():
                os.rename(path, self.checkpoint_dir / aside.group(2))  # the swap never put the new one in
            elif path.is_dir() and (aside or entry.startswith(("tmp_", "trash_"))):
                shutil.rmtree(path, ignore_errors=True)

    def _staging_group(self) -> Any:
        with self._swap_lock:
            if STAGING in self.root:
                return self.root[STAGING]
            return self.root.create_group(STAGING)

    # -- save -------------------------------------------------------------------------------

    def _check_save_args(self, epoch: Any, model_state: Any, optimizer_state: Any, metadata: Any) -> int:
        epoch = check_int(epoch, "epoch")
        check_type(model_state, "model_state", dict, explain_subclass=True)
        check_type(optimizer_state, "optimizer_state", dict, optional=True, explain_subclass=True)
        check_type(metadata, "metadata", dict, optional=True, explain_subclass=True)
        return epoch

    def save(self, epoch: int, model_state: Dict[str, Any], optimizer_state: Optional[Dict[str, Any]] = None,
             metadata: Optional[Dict[str, Any]] = None) -> Coroutine[Any, Any, None]:
        epoch = self._check_save_args(epoch, model_state, optimizer_state, metadata)
        return self._save(epoch, model_state, optimizer_state, metadata)

    async def _save(self, epoch: int, model_state: Dict[str, Any], optimizer_state: Optional[Dict[str, Any]],
                    metadata: Optional[Dict[str, Any]]) -> None:
        loop = asyncio.get_running_loop()
        await loop.run_in_executor(None, self._save_sync, epoch, model_state, optimizer_state, metadata)

    def _write_array(self, group: Any, key: str, value: Any, overwrite: bool = True) -> None:
        array = _to_array(value)
        if self.is_zarr_v3:
            group.create_array(name=key, data=array, compressors=[self.compressor], overwrite=True)
        elif overwrite:
            group.array(key, data=array, compressor=self.compressor, overwrite=True)
        else:
            group.array(key, data=array, compressor=self.compressor)

    def _save_sync(self, epoch: int, model_state: Dict[str, Any], optimizer_state: Optional[Dict[str, Any]],
                   metadata: Optional[Dict[str, Any]]) -> None:
        epoch = self._check_save_args(epoch, model_state, optimizer_state, metadata)
        start = time.time()
        epoch_name = _epoch_name(epoch)
        _check_keys(model_state, "model_state", nested=False)
        _check_keys(optimizer_state, "optimizer_state", nested=True)
        token = uuid.uuid4().hex
        tmp_name = f"tmp_{token}_{epoch_name}"
        self._staging_group()
        try:
            # The temporary group is opened as a store of its own, so writing it never rewrites
            # the metadata of the root that listings read.
            group = self._open_temporary_group(self._staging_dir / tmp_name)
            model_group = group.create_group("model")
            for key, value in model_state.items():
                self._write_array(model_group, key, value)
            if optimizer_state:
                optimizer_group = group.create_group("optimizer")
                for key, value in optimizer_state.items():
                    if isinstance(value, dict):
                        nested = optimizer_group.create_group(key)
                        for item_key, item in value.items():
                            self._write_array(nested, item_key, item, overwrite=False)
                    else:
                        self._write_array(optimizer_group, key, value, overwrite=False)
            attributes = {"epoch": epoch, "timestamp": time.time()}
            attributes["save_duration_ms"] = (time.time() - start) * 1000
            if metadata:
                attributes.update(metadata)
            group.attrs.update(attributes)
            with self._swap_lock:
                self._swap_in(token, tmp_name, epoch_name)
                if self.keep_last > 0:
                    self._cleanup_locked()
        finally:
            shutil.rmtree(self._staging_dir / tmp_name, ignore_errors=True)
        print(f"✓ Checkpoint saved: {epoch_name} ({time.time() - start:.2f}s)")

    def _swap_in(self, token: str, tmp_name: str, epoch_name: str) -> None:
        target = self.checkpoint_dir / epoch_name
        aside = self._staging_dir / f"old_{token}_{epoch_name}"
        had_old = target.exists()
        if had_old:
            os.rename(target, aside)
        try:
            os.rename(self._staging_dir / tmp_name, target)
        except BaseException:
            if had_old:
                os.rename(aside, target)
            raise
        if had_old:
            shutil.rmtree(aside)

    # -- load, listing, info ------------------------------------------------------------------

    def load(self, epoch: int) -> Coroutine[Any, Any, Dict[str, Any]]:
        epoch = check_int(epoch, "epoch")
        return self._load(epoch)

    async def _load(self, epoch: int) -> Dict[str, Any]:
        loop = asyncio.get_running_loop()
        return await loop.run_in_executor(None, self._load_sync, epoch)

    def _checkpoint_group(self, epoch: int) -> Any:
        epoch_name = _epoch_name(epoch)
        if epoch_name not in self.root:
            raise ValueError(f"Checkpoint not found: {epoch_name}")
        return self.root[epoch_name]

    def _load_sync(self, epoch: int) -> Dict[str, Any]:
        epoch = check_int(epoch, "epoch")
        epoch_group = self._checkpoint_group(epoch)
        model_state: Dict[str, Any] = {}
        if "model" in epoch_group:
            model_group = epoch_group["model"]
            for key in model_group.keys():
                model_state[key] = _read(model_group[key])
        optimizer_state: Dict[str, Any] = {}
        if "optimizer" in epoch_group:
            optimizer_group = epoch_group["optimizer"]
            for key in optimizer_group.keys():
                member = optimizer_group[key]
                if isinstance(member, zarr.Group):
                    optimizer_state[key] = {item: _read(member[item]) for item in member.keys()}
                else:
                    optimizer_state[key] = _read(member)
        return {"epoch": epoch, "model_state": model_state, "optimizer_state": optimizer_state,
                "metadata": dict(epoch_group.attrs)}

    def list_checkpoints(self) -> List[int]:
        epochs = (_epoch_of(name) for name in self.root.keys())
        return sorted(epoch for epoch in epochs if epoch is not None)

    def latest_checkpoint(self) -> Optional[int]:
        checkpoints = self.list_checkpoints()
        return max(checkpoints) if checkpoints else None

    def _cleanup_old_checkpoints(self) -> None:
        with self._swap_lock:
            self._cleanup_locked()

    def _cleanup_locked(self) -> None:
        checkpoints = self.list_checkpoints()
        # keep_last 0 or below keeps everything, for a direct call as for a save.
        if self.keep_last <= 0 or len(checkpoints) <= self.keep_last:
            return
        for epoch in checkpoints[: len(checkpoints) - self.keep_last]:
            epoch_name = _epoch_name(epoch)
            target = self.checkpoint_dir / epoch_name
            if not target.exists():  # another save pruned it meanwhile
                continue
            # Out of the listing in one rename, then removed: never a half checkpoint under the name.
            trash = self._staging_dir / f"trash_{uuid.uuid4().hex}_{epoch_name}"
            self._staging_group()
            os.rename(target, trash)
            shutil.rmtree(trash)
            print(f"  Removed old checkpoint: {epoch_name}")

    def get_checkpoint_info(self, epoch: int) -> Dict[str, Any]:
        epoch = check_int(epoch, "epoch")
        epoch_group = self._checkpoint_group(epoch)
        model_size = 0
        if "model" in epoch_group:
            model_group = epoch_group["model"]
            for key in model_group.keys():
                model_size += model_group[key].nbytes
        return {"epoch": epoch, "timestamp": epoch_group.attrs.get("timestamp"),
                "model_size_mb": model_size / (1024 * 1024), "metadata": dict(epoch_group.attrs)}
