"""Checkpoints of model and optimiser state, one Zarr group per epoch.

A save writes the whole checkpoint into a temporary group of its own inside the staging group
"_keeper_staging", then swaps it in: the old checkpoint (if any) is renamed aside into staging,
the new one renamed to "epoch_NNNN", the old one removed. Group directories of a local store hold
their own metadata, so a rename moves a group whole. A failed save removes its temporary group and
leaves the store as it was; after a crash, opening the keeper undoes a half-done swap (the old
checkpoint comes back) or finishes it, and removes leftovers. Only names "epoch_" + the epoch in
"04d" count as checkpoints; other members are never touched.

Several keepers (threads or processes) may share a directory, and open it together before it
exists: the root and the staging group are created under a lock on the directory. A writer holds an advisory lock on
its own file "lock_<token>" in staging while its temporary group "tmp_<token>_..." exists, so
recovery removes only the groups of writers that are gone. Swaps, pruning and recovery take turns
under a lock on the staging directory.
"""

from __future__ import annotations

import asyncio
import contextlib
import fcntl
import json
import os
import re
import shutil
import threading
import time
import uuid
from pathlib import Path
from typing import Any, Coroutine, Dict, Iterator, List, Optional, Tuple, Union

import numcodecs
import numpy as np
import zarr

from tarnvale._args import check_int, check_type
from tarnvale._atomic import folder_turn
from tarnvale._json import json_number

STAGING = "_keeper_staging"
_ASIDE = re.compile(r"old_([0-9a-f]{32})_(.+)")
_TEMPORARY = re.compile(r"tmp_([0-9a-f]{32})_.+")
_WRITER_LOCK = re.compile(r"lock_([0-9a-f]{32})")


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
      converted). Names must be non-empty and without "/". ``metadata`` holds JSON values (numpy scalars
      are stored as the numbers they hold) and is stored as the group's attributes, beside "epoch", "timestamp" and "save_duration_ms".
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
        # Keepers opened together on a new folder would each find no root and each create one.
        with folder_turn(self.checkpoint_dir):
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

    @contextlib.contextmanager
    def _swap_turn(self) -> Iterator[None]:
        """Swaps, pruning and recovery of every keeper on this directory, one at a time (staging
        must exist)."""
        with self._swap_lock, folder_turn(self._staging_dir):
            yield

    def _claim_writer(self) -> Tuple[str, int]:
        """A fresh token and the descriptor of its lock file, locked until `_release_writer`."""
        self._staging_group()
        while True:
            token = uuid.uuid4().hex
            path = self._staging_dir / f"lock_{token}"
            fd = os.open(path, os.O_CREAT | os.O_EXCL | os.O_RDWR, 0o644)
            fcntl.flock(fd, fcntl.LOCK_EX)
            # A recovery may have found the file before the lock and removed it: take another.
            with contextlib.suppress(FileNotFoundError):
                if os.stat(path).st_ino == os.fstat(fd).st_ino:
                    return token, fd
            os.close(fd)

    def _release_writer(self, token: str, fd: int) -> None:
        try:
            with contextlib.suppress(FileNotFoundError):
                os.unlink(self._staging_dir / f"lock_{token}")
        finally:  # a lock file left behind unlocked is a gone writer's, which recovery removes
            os.close(fd)

    def _writer_gone(self, token: str) -> Optional[int]:
        """The locked descriptor of a gone writer's lock file (-1 when it has none), or None while
        the writer still holds it."""
        try:
            fd = os.open(self._staging_dir / f"lock_{token}", os.O_RDWR)
        except FileNotFoundError:  # a writer keeps its lock file until its group is gone
            return -1
        try:
            fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
        except BlockingIOError:
            os.close(fd)
            return None
        return fd

    def _recover(self) -> None:
        """Finishes or undoes what a process killed mid-save left in staging."""
        staging = self._staging_dir
        if not staging.is_dir():
            return
        with self._swap_turn():
            # Asides and trash exist only inside a turn, so any found now are left by the dead.
            entries = sorted(os.listdir(staging))
            for entry in entries:
                path = staging / entry
                aside = _ASIDE.fullmatch(entry)
                if aside and not (self.checkpoint_dir / aside.group(2)).exists():
                    os.rename(path, self.checkpoint_dir / aside.group(2))  # the swap never put the new one in
                elif path.is_dir() and (aside or entry.startswith("trash_")):
                    shutil.rmtree(path, ignore_errors=True)
            tokens = {match.group(1) for entry in entries
                      if (match := _TEMPORARY.fullmatch(entry) or _WRITER_LOCK.fullmatch(entry))}
            for token in sorted(tokens):
                fd = self._writer_gone(token)
                if fd is None:
                    continue  # still writing
                for entry in entries:
                    if entry.startswith(f"tmp_{token}_"):
                        shutil.rmtree(staging / entry, ignore_errors=True)
                if fd >= 0:
                    self._release_writer(token, fd)

    def _staging_group(self) -> Any:
        with self._swap_lock:
            if STAGING in self.root:
                return self.root[STAGING]
            with folder_turn(self.checkpoint_dir):  # the first saves of several keepers create it once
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
        token, lock_fd = self._claim_writer()
        tmp_name = f"tmp_{token}_{epoch_name}"
        nodes = ["model"]
        try:
            # The temporary group is opened as a store of its own, so writing it never rewrites
            # the metadata of the root that listings read.
            group = self._open_temporary_group(self._staging_dir / tmp_name)
            model_group = group.create_group("model")
            for key, value in model_state.items():
                self._write_array(model_group, key, value)
                nodes.append(f"model/{key}")
            if optimizer_state:
                optimizer_group = group.create_group("optimizer")
                nodes.append("optimizer")
                for key, value in optimizer_state.items():
                    if isinstance(value, dict):
                        nested = optimizer_group.create_group(key)
                        for item_key, item in value.items():
                            self._write_array(nested, item_key, item, overwrite=False)
                            nodes.append(f"optimizer/{key}/{item_key}")
                    else:
                        self._write_array(optimizer_group, key, value, overwrite=False)
                    nodes.append(f"optimizer/{key}")
            attributes = {"epoch": epoch, "timestamp": time.time()}
            attributes["save_duration_ms"] = (time.time() - start) * 1000
            if metadata:
                # zarr writes attributes with plain json, which refuses numpy scalars.
                attributes.update(json.loads(json.dumps(metadata, default=json_number)))
            group.attrs.update(attributes)
            with self._swap_turn():
                self._check_whole(tmp_name, nodes)
                self._swap_in(token, tmp_name, epoch_name)
                if self.keep_last > 0:
                    self._cleanup_locked()
        finally:
            shutil.rmtree(self._staging_dir / tmp_name, ignore_errors=True)
            self._release_writer(token, lock_fd)
        print(f"✓ Checkpoint saved: {epoch_name} ({time.time() - start:.2f}s)")

    def _check_whole(self, tmp_name: str, nodes: List[str]) -> None:
        """Refuses to put in a temporary group that lost part of what was written to it."""
        folder = self._staging_dir / tmp_name
        missing = [node for node in nodes if not (folder / node).is_dir()]
        if missing or not folder.is_dir():
            raise RuntimeError(f"Checkpoint {tmp_name.split('_', 2)[2]} lost {missing or 'its group'} "
                               "while being written; nothing was saved")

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
        self._staging_group()
        with self._swap_turn():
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
