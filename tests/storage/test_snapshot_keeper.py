"""Zarr checkpoints: layout, round trips, refusals, pruning, and saves that fail or are killed."""

import asyncio
import json
import os
import subprocess
import threading
import time
from collections import OrderedDict

import numpy as np
import pytest
import zarr

import fresh_python
from kill_child import kill_at_hold
from tarnvale.storage.snapshot_keeper import STAGING, SnapshotKeeper, _zarr_version


def _run(coro):
    return asyncio.run(coro)


def _tree(folder):
    """Every file under `folder` with its bytes, to compare a store before and after."""
    files = {}
    for base, _, names in os.walk(folder):
        for name in names:
            path = os.path.join(base, name)
            with open(path, "rb") as handle:
                files[os.path.relpath(path, folder)] = handle.read()
    return files


@pytest.fixture
def keeper(tmp_path):
    return SnapshotKeeper(tmp_path / "ckpt", keep_last=0)


@pytest.mark.parametrize("epoch, name", [(7, "epoch_0007"), (12345, "epoch_12345"), (-5, "epoch_-005")])
def test_round_trip_and_plain_zarr_view(keeper, epoch, name, capsys):
    model = {"w": np.arange(4, dtype=np.float32).reshape(2, 2), "scale": 0.5, "steps": [1, 2, 3]}
    optimizer = {"lr": 0.01, "state": {"m": np.ones(3), "v": np.zeros(3)}, "moments": np.arange(2)}
    _run(keeper.save(epoch, model, optimizer, {"note": "x", "epoch": 99}))
    assert capsys.readouterr().out.startswith(f"✓ Checkpoint saved: {name} (")
    loaded = _run(keeper.load(epoch))
    assert list(loaded) == ["epoch", "model_state", "optimizer_state", "metadata"] and loaded["epoch"] == epoch
    assert loaded["model_state"]["w"].dtype == np.float32 and np.array_equal(loaded["model_state"]["w"], model["w"])
    assert loaded["model_state"]["scale"] == 0.5 and list(loaded["model_state"]["steps"]) == [1, 2, 3]
    assert np.array_equal(loaded["optimizer_state"]["state"]["v"], np.zeros(3))
    assert loaded["optimizer_state"]["lr"] == 0.01
    meta = loaded["metadata"]
    assert meta["epoch"] == 99 and meta["note"] == "x" and {"timestamp", "save_duration_ms"} <= set(meta)
    plain = zarr.open_group(str(keeper.checkpoint_dir), mode="r")
    assert np.array_equal(plain[f"{name}/optimizer/state/m"][:], np.ones(3))
    with open(keeper.checkpoint_dir / name / "model" / "w" / "zarr.json") as handle:
        codecs = json.load(handle)["codecs"]
    blosc = [c["configuration"] for c in codecs if c["name"] == "blosc"]
    assert blosc and blosc[0]["cname"] == "zstd" and blosc[0]["clevel"] == 3
    assert keeper.list_checkpoints() == [epoch]


def test_numpy_scalars_in_metadata_are_stored_as_numbers(keeper):
    metadata = {"acc": np.float32(0.9), "step": np.int64(3), "best": [np.bool_(True), np.float64(0.5)],
                "per_class": {"a": np.float16(0.25)}, "wide": np.longdouble(0.5)}
    _run(keeper.save(1, {"a": np.ones(2)}, metadata=metadata))
    meta = _run(keeper.load(1))["metadata"]
    expected = {"acc": float(np.float32(0.9)), "step": 3, "best": [True, 0.5], "per_class": {"a": 0.25},
                "wide": 0.5}
    assert {key: meta[key] for key in expected} == expected
    assert type(meta["acc"]) is float and type(meta["step"]) is int and type(meta["best"][0]) is bool


def test_codec_settings_and_empty_parts(tmp_path):
    keeper = SnapshotKeeper(tmp_path, keep_last=0, compression="lz4", compression_level=5.9)
    assert keeper.compression_level == 5 and keeper.is_zarr_v3
    _run(keeper.save(1, {}, {}, {}))
    loaded = _run(keeper.load(1))
    assert loaded["model_state"] == {} and loaded["optimizer_state"] == {}
    assert set(loaded["metadata"]) == {"epoch", "timestamp", "save_duration_ms"}
    group = zarr.open_group(str(tmp_path), mode="r")["epoch_0001"]
    assert "optimizer" not in group and "model" in group
    _run(keeper.save(2, {"a": np.zeros(512 * 512, dtype=np.float32)}))
    with open(tmp_path / "epoch_0002" / "model" / "a" / "zarr.json") as handle:
        blosc = [c for c in json.load(handle)["codecs"] if c["name"] == "blosc"][0]["configuration"]
    assert (blosc["cname"], blosc["clevel"]) == ("lz4", 5)
    info = keeper.get_checkpoint_info(2)
    assert list(info) == ["epoch", "timestamp", "model_size_mb", "metadata"] and info["model_size_mb"] == 1.0
    assert keeper.get_checkpoint_info(1)["model_size_mb"] == 0.0


def test_torch_tensor_with_grad(keeper):
    torch = pytest.importorskip("torch")
    weight = torch.arange(6, dtype=torch.float32, requires_grad=True)
    _run(keeper.save(3, {"weight": weight * 2}))
    assert np.array_equal(_run(keeper.load(3))["model_state"]["weight"], np.arange(6, dtype=np.float32) * 2)


def test_second_save_replaces_wholesale(keeper):
    _run(keeper.save(4, {"a": 1.0, "b": 2.0}))
    _run(keeper.save(4, {"a": 3.0}))
    assert _run(keeper.load(4))["model_state"] == {"a": 3.0}


@pytest.mark.parametrize("call, message", [
    (lambda k: k.save(1, OrderedDict()), "Argument 'model_state' has incorrect type (expected dict, got OrderedDict). "
                                         "Subclasses of built-in types are rejected."),
    (lambda k: k.save(1, None), "Argument 'model_state' has incorrect type (expected dict, got NoneType)"),
    (lambda k: k.save("1", {}), "Argument 'epoch' has incorrect type (expected int, got str)"),
    (lambda k: k.save(1, {}, [], None), "Argument 'optimizer_state' has incorrect type (expected dict, got list)"),
    (lambda k: k.load(None), "Argument 'epoch' has incorrect type (expected int, got NoneType)"),
    (lambda k: k._save_sync(1, {}, None, OrderedDict()), "Argument 'metadata' has incorrect type (expected dict, "
                                                         "got OrderedDict). Subclasses of built-in types are rejected."),
    (lambda k: SnapshotKeeper(k.checkpoint_dir, compression=None), "Argument 'compression' has incorrect type "
                                                                   "(expected str, got NoneType)"),
])
def test_argument_checks_at_the_call(keeper, call, message):
    with pytest.raises(TypeError) as info:
        call(keeper)  # no await: the check belongs to the call
    assert str(info.value) == message
    assert keeper.list_checkpoints() == []


@pytest.mark.parametrize("model, optimizer", [
    ({"dense/kernel:0": np.zeros(2)}, None),
    ({"": np.zeros(2)}, None),
    ({"a": 1.0}, {"adam/m": np.zeros(2)}),
    ({"a": 1.0}, {"slots": {"x/y": np.zeros(2)}}),
])
def test_unusable_keys_refused_before_writing(keeper, model, optimizer):
    _run(keeper.save(1, {"kept": 1.0}))
    before = _tree(keeper.checkpoint_dir)
    with pytest.raises(ValueError, match="without '/'"):
        _run(keeper.save(1, model, optimizer))
    assert _tree(keeper.checkpoint_dir) == before


def test_failed_save_leaves_store_unchanged(keeper):
    _run(keeper.save(2, {"a": np.ones(3)}, metadata={"v": 1}))
    before = _tree(keeper.checkpoint_dir)
    with pytest.raises(TypeError, match="Object of type object is not JSON serializable"):
        _run(keeper.save(2, {"a": np.zeros(3)}, metadata={"bad": object()}))
    assert _tree(keeper.checkpoint_dir) == before
    assert np.array_equal(_run(keeper.load(2))["model_state"]["a"], np.ones(3))
    assert keeper.list_checkpoints() == [2]


def test_missing_checkpoint(keeper):
    with pytest.raises(ValueError, match="^Checkpoint not found: epoch_0042$"):
        _run(keeper.load(42))
    with pytest.raises(ValueError, match="^Checkpoint not found: epoch_0042$"):
        keeper.get_checkpoint_info(42)
    assert keeper.list_checkpoints() == [] and keeper.latest_checkpoint() is None


def test_listing_counts_only_keeper_names(keeper):
    for epoch in (10, 9, 100):
        _run(keeper.save(epoch, {"a": float(epoch)}))
    root = zarr.open_group(str(keeper.checkpoint_dir), mode="a")
    for foreign in ("epoch_best", "epoch_0007_old", "epoch_7", "notes"):
        root.create_group(foreign)
    assert keeper.list_checkpoints() == [9, 10, 100] and keeper.latest_checkpoint() == 100
    pruning = SnapshotKeeper(keeper.checkpoint_dir, keep_last=1)
    _run(pruning.save(5, {"a": 5.0}))
    assert pruning.list_checkpoints() == [100]
    assert {"epoch_best", "epoch_0007_old", "epoch_7", "notes"} <= set(os.listdir(keeper.checkpoint_dir))


def test_pruning_order_and_lines(tmp_path, capsys):
    keeper = SnapshotKeeper(tmp_path, keep_last=2)
    for epoch in (1, 2, 3):
        _run(keeper.save(epoch, {"a": float(epoch)}))
    lines = capsys.readouterr().out.splitlines()
    assert lines[-2] == "  Removed old checkpoint: epoch_0001" and lines[-1].startswith("✓ Checkpoint saved: epoch_0003")
    assert keeper.list_checkpoints() == [2, 3]
    one = SnapshotKeeper(tmp_path / "one", keep_last=1)
    _run(one.save(5, {"a": 1.0}))
    _run(one.save(3, {"a": 1.0}))
    out = capsys.readouterr().out
    assert one.list_checkpoints() == [5] and "Removed old checkpoint: epoch_0003" in out
    assert "✓ Checkpoint saved: epoch_0003" in out


def test_saves_awaited_together(tmp_path):
    keeper = SnapshotKeeper(tmp_path, keep_last=2)

    async def all_saves():
        await asyncio.gather(*(keeper.save(epoch, {"w": np.full(100, epoch)}) for epoch in range(8)))

    _run(all_saves())
    assert keeper.list_checkpoints() == [6, 7]
    assert os.listdir(tmp_path / STAGING) == ["zarr.json"]
    assert np.array_equal(_run(keeper.load(7))["model_state"]["w"], np.full(100, 7))


@pytest.mark.parametrize("version, v3", [("2.18.2", False), ("3.0.1", True), ("3.1.6", True), ("10.0", True)])
def test_version_parsing(version, v3):
    assert (_zarr_version(version) >= (3, 0)) is v3


_KILL_CHILD = """
import os, shutil, sys, time
import numpy as np
import zarr
from tarnvale.storage import snapshot_keeper as sk

folder, moment = sys.argv[1], sys.argv[2]
keeper = sk.SnapshotKeeper(folder, keep_last=0)
keeper._save_sync(1, {{"a": np.full(1000, 1.0), "b": np.full(1000, 1.0)}}, None, {{"v": 1}})

def hold():
    print("HOLD", flush=True)
    time.sleep(60)

if moment == "writing":
    create = zarr.Group.create_array
    def create_array(self, *args, **kwargs):
        create(self, *args, **kwargs)
        hold()
    zarr.Group.create_array = create_array
elif moment == "swapping":
    rename = os.rename
    def first_rename(*args):
        rename(*args)
        hold()
    os.rename = first_rename
elif moment == "removing":
    sk.shutil.rmtree = lambda *args, **kwargs: hold()
keeper._save_sync(1, {{"a": np.full(1000, 2.0), "b": np.full(1000, 2.0)}}, None, {{"v": 2}})
"""


@pytest.mark.parametrize("moment, survivor", [("writing", 1.0), ("swapping", 1.0), ("removing", 2.0)])
def test_killed_save_leaves_a_whole_checkpoint(tmp_path, moment, survivor):
    kill_at_hold(_KILL_CHILD.format(), [str(tmp_path), moment])
    keeper = SnapshotKeeper(tmp_path, keep_last=0)
    loaded = _run(keeper.load(1))
    for key in ("a", "b"):
        assert np.array_equal(loaded["model_state"][key], np.full(1000, survivor))
    assert loaded["metadata"]["v"] == int(survivor)
    assert keeper.list_checkpoints() == [1] and os.listdir(tmp_path / STAGING) == ["zarr.json"]


def test_a_format_2_store_gets_checkpoints_it_can_list(tmp_path):
    # A store first made in format 2 keeps that format: a checkpoint written in another one would
    # be moved in, reported saved, and then be invisible to listing and load.
    zarr.open_group(str(tmp_path), mode="a", zarr_format=2)
    keeper = SnapshotKeeper(tmp_path, keep_last=0)
    _run(keeper.save(1, {}, None, {"v": 1}))
    assert keeper.list_checkpoints() == [1] and _run(keeper.load(1))["metadata"]["v"] == 1
    assert (tmp_path / "epoch_0001" / ".zgroup").exists()
    before = _tree(tmp_path)
    # The codec of the zarr 3 call set cannot go into format-2 arrays: the save fails, nothing changes.
    with pytest.raises(ValueError):
        _run(keeper.save(2, {"a": np.ones(3)}))
    assert _tree(tmp_path) == before and keeper.list_checkpoints() == [1]


class _SlowValue:
    """Converts to an array only when told to, so the save that holds it stays in flight."""

    def __init__(self, go):
        self.go = go

    def numpy(self):
        print("CONVERTING", flush=True)
        assert self.go(), "never told to go on"
        return np.full(1000, 2.0)


def _save_in_thread(folder):
    go = threading.Event()
    started = threading.Event()

    def wait():
        started.set()
        return go.wait(30)

    value = _SlowValue(wait)
    errors = []

    def save():
        try:
            SnapshotKeeper(folder, keep_last=0)._save_sync(1, {"a": np.full(1000, 2.0), "b": value}, None, None)
        except BaseException as exc:  # reported to the test thread
            errors.append(exc)

    thread = threading.Thread(target=save, daemon=True)
    thread.start()
    assert started.wait(30)

    def finish():
        go.set()
        thread.join(30)
        assert not thread.is_alive() and not errors, errors

    return finish


_SLOW_SAVE_CHILD = """
import os, sys, time
import numpy as np
from tarnvale.storage.snapshot_keeper import SnapshotKeeper

class SlowValue:
    def numpy(self):
        print("CONVERTING", flush=True)
        go_file = os.path.join(sys.argv[1], "go")
        deadline = time.monotonic() + 30
        while not os.path.exists(go_file):
            assert time.monotonic() < deadline, "never told to go on"
            time.sleep(0.01)
        return np.full(1000, 2.0)

SnapshotKeeper(sys.argv[1], keep_last=0)._save_sync(1, {"a": np.full(1000, 2.0), "b": SlowValue()}, None, None)
"""


def _save_in_process(folder):
    argv, env = fresh_python.command(_SLOW_SAVE_CHILD)
    child = subprocess.Popen(argv + [str(folder)], env=env, stdout=subprocess.PIPE, text=True)
    try:
        assert child.stdout.readline().strip() == "CONVERTING"
    except BaseException:
        child.kill()
        child.wait(30)
        raise

    def finish():
        (folder / "go").touch()
        try:
            assert child.wait(60) == 0
        finally:
            if child.poll() is None:
                child.kill()
                child.wait(30)
            child.stdout.close()
        (folder / "go").unlink()

    return finish


@pytest.mark.parametrize("start_save", [_save_in_thread, _save_in_process])
def test_opening_a_keeper_leaves_a_save_in_flight_whole(tmp_path, start_save):
    SnapshotKeeper(tmp_path, keep_last=0)
    finish = start_save(tmp_path)
    SnapshotKeeper(tmp_path, keep_last=0)  # recovers while the other save is still writing
    finish()
    loaded = _run(SnapshotKeeper(tmp_path, keep_last=0).load(1))
    assert sorted(loaded["model_state"]) == ["a", "b"]
    for key in ("a", "b"):
        assert np.array_equal(loaded["model_state"][key], np.full(1000, 2.0))
    assert os.listdir(tmp_path / STAGING) == ["zarr.json"]


def test_a_save_that_cannot_remove_its_lock_file_still_unlocks_it(tmp_path, monkeypatch):
    keeper = SnapshotKeeper(tmp_path, keep_last=0)
    unlink = os.unlink

    def refuse_lock_files(path, *args, **kwargs):
        if os.path.basename(path).startswith("lock_"):
            raise PermissionError(13, "Permission denied", str(path))
        return unlink(path, *args, **kwargs)

    with monkeypatch.context() as patch:
        patch.setattr(os, "unlink", refuse_lock_files)
        with pytest.raises(PermissionError):
            _run(keeper.save(1, {"a": np.ones(3)}))
    # The lock file stayed, but nobody holds it: the next keeper takes it for a gone writer's.
    SnapshotKeeper(tmp_path, keep_last=0)
    assert os.listdir(tmp_path / STAGING) == ["zarr.json"]
    _run(keeper.save(2, {"a": np.ones(3)}))
    assert keeper.list_checkpoints() == [1, 2]


# -- keepers opened together on a new folder ----------------------------------------------------

def test_keepers_opened_together_in_threads_on_a_new_folder(tmp_path):
    for trial in range(30):
        folder = tmp_path / f"run_{trial}"
        start = threading.Barrier(6)
        keepers, errors = [], []

        def open_and_save(rank):
            start.wait(30)
            try:
                keeper = SnapshotKeeper(folder, keep_last=0)
                keeper._save_sync(rank, {"w": np.full(3, rank)}, None, None)
                keepers.append(keeper)
            except BaseException as exc:  # reported to the test thread
                errors.append(exc)

        threads = [threading.Thread(target=open_and_save, args=(rank,)) for rank in range(6)]
        for thread in threads:
            thread.start()
        for thread in threads:
            thread.join(60)
        assert not errors, f"trial {trial}: {errors!r}"
        assert len(keepers) == 6 and keepers[0].list_checkpoints() == list(range(6))


# Every rank of a job opens the run folder and saves. Each child says when its imports are done
# and is then given one start time for all, so they really race.
_RANK_CHILD = """
import sys, time
import numpy as np
from tarnvale.storage.snapshot_keeper import SnapshotKeeper

folder, rank = sys.argv[1], int(sys.argv[2])
print("READY", flush=True)
start = float(sys.stdin.readline())
time.sleep(max(0.0, start - time.time()))
keeper = SnapshotKeeper(folder, keep_last=0)
keeper._save_sync(rank, {"w": np.full(3, rank)}, None, {"rank": rank})
"""


def test_keepers_opened_together_in_processes_on_a_new_folder(tmp_path):
    argv, env = fresh_python.command(_RANK_CHILD)
    for trial in range(6):
        folder = tmp_path / f"run_{trial}"
        children = [subprocess.Popen(argv + [str(folder), str(rank)], env=env, stdin=subprocess.PIPE,
                                     stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
                    for rank in range(4)]
        failures = []
        try:
            assert [child.stdout.readline().strip() for child in children] == ["READY"] * 4
            start = repr(time.time() + 0.2)
            for child in children:
                child.stdin.write(f"{start}\n")
                child.stdin.flush()
            for child in children:
                _, err = child.communicate(timeout=120)
                if child.returncode != 0:
                    failures.append(err.strip().splitlines()[-1:])
        finally:
            for child in children:
                if child.poll() is None:
                    child.kill()
                    child.wait(30)
        assert not failures, f"trial {trial}: {failures}"
        keeper = SnapshotKeeper(folder, keep_last=0)
        assert keeper.list_checkpoints() == [0, 1, 2, 3]
        assert [keeper.get_checkpoint_info(rank)["metadata"]["rank"] for rank in range(4)] == [0, 1, 2, 3]
