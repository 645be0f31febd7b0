"""Three LRU levels (parameters, compiled circuits, results) and the keys to reach them.

Keys are the first 16 hex digits of a SHA-256 over the content itself: an array by its dtype,
shape and the bytes of its values (an array.array by its typecode, a memoryview by its format and
shape), anything else by its pickle (tensors, arrays of a subclass or with padding, functions,
classes written in Python and framework circuits in it by the library's exact reading), or, where
it cannot be pickled, by the exact reading of its content; each part length-prefixed, so different
work never shares a key through a printed summary or a missing separator. A function or a class is
keyed by its identity, not its name, so one defined again misses. Content that cannot be read
exactly (a lock) gets a key of its own: a miss, never another's result.
"""

from __future__ import annotations

import array
import hashlib
import io
import pickle
import struct
import time
import types
import uuid
from collections import OrderedDict
from typing import Any, Optional

import numpy as np

from tarnvale import _exact
from tarnvale._args import check_int, check_type


class LRUCache:
    """A bounded map from str keys to values; the least recently used entry makes room."""

    def __init__(self, maxsize: int, name: str = "cache"):
        maxsize = check_int(maxsize, "maxsize")
        check_type(name, "name", str)
        self.maxsize = maxsize
        self.name = name
        self.cache: OrderedDict[str, dict[str, Any]] = OrderedDict()
        self.hits = 0
        self.misses = 0
        self.evictions = 0

    def get(self, key: str) -> Any:
        check_type(key, "key", str)
        if key in self.cache:
            self.cache.move_to_end(key)
            self.hits += 1
            return self.cache[key]["value"]
        self.misses += 1
        return None

    def put(self, key: str, value: Any) -> None:
        check_type(key, "key", str)
        if key in self.cache:
            self.cache.move_to_end(key)
            self.cache[key] = {"value": value, "timestamp": time.time()}
            return
        if len(self.cache) >= self.maxsize:
            self.cache.popitem(last=False)
            self.evictions += 1
        self.cache[key] = {"value": value, "timestamp": time.time()}

    def clear(self) -> None:
        self.cache.clear()

    def stats(self) -> dict[str, Any]:
        total = self.hits + self.misses
        return {
            "name": self.name,
            "size": len(self.cache),
            "maxsize": self.maxsize,
            "hits": self.hits,
            "misses": self.misses,
            "evictions": self.evictions,
            "hit_rate": self.hits / total if total > 0 else 0,
            "utilization": len(self.cache) / self.maxsize,
        }


# Key building ---------------------------------------------------------------------------

_NONE, _ARRAY, _BYTES_LIKE, _PICKLED, _READ = b"N", b"A", b"B", b"P", b"R"


def _chunk(hasher: Any, data: Any) -> None:
    hasher.update(struct.pack("<Q", memoryview(data).nbytes))
    hasher.update(data)


def _feed(hasher: Any, obj: Any) -> None:
    """Adds one part to the hash: a tag, then length-prefixed content."""
    if obj is None:
        hasher.update(_NONE)
        return
    if type(obj) is np.ndarray and not obj.dtype.hasobject:
        hasher.update(_ARRAY)
        _chunk(hasher, f"{_exact.dtype_text(obj.dtype)}{obj.shape}".encode())
        _chunk(hasher, _exact.value_bytes(obj))  # the buffer in place: no copy of a large array
        return
    layout = _bytes_layout(obj)
    if layout is not None:
        hasher.update(_BYTES_LIKE)
        _chunk(hasher, f"{type(obj).__qualname__}:{layout}".encode())
        # A numpy scalar as its value: a long double's padding holds whatever memory held.
        _chunk(hasher, _exact.value_bytes(np.asarray(obj)) if isinstance(obj, np.generic) else obj.tobytes())
        return
    try:
        data = _pickled(obj)
    except Exception:  # noqa: BLE001 - a lock, a mapping proxy: read by content, which raises where it cannot
        hasher.update(_READ)
        _chunk(hasher, _exact.key_text(obj).encode("utf-8"))
        return
    hasher.update(_PICKLED)
    _chunk(hasher, data)


def _bytes_layout(obj: Any) -> Optional[str]:
    """How the bytes of an object with `tobytes` are laid out (the same bytes are other numbers
    under another element type or shape), or None where they do not say (an image's size and
    palette are not in its bytes: pickle reads it whole)."""
    if isinstance(obj, np.ndarray) or not hasattr(obj, "tobytes"):
        return None
    if isinstance(obj, array.array):
        return obj.typecode
    if isinstance(obj, memoryview):
        return f"{obj.format}:{obj.shape}"
    if hasattr(obj, "dtype") and hasattr(obj, "shape"):
        return f"{obj.dtype}:{obj.shape}"
    return None


class _ContentPickler(pickle.Pickler):
    """Pickles as pickle does, but as the library's exact reading: a tensor (its own pickle names
    its storage by a running count, which differs between two equal tensors on a graph); a
    framework's circuit (a Qiskit circuit's pickle names each build afresh); a function or a class
    written in Python (pickle names it, and one defined again under its name computes something
    else); a numpy array of a subclass (its pickle need not hold what the subclass adds: a unit) and
    an array or scalar whose bytes hold padding (a long double's, an aligned record's), which holds
    whatever memory held. Each is pickled as a call of `key_text` on its text, `key_text` itself by
    its name."""

    def reducer_override(self, obj: Any) -> Any:
        if obj is _exact.key_text:
            return NotImplemented
        if _exact.is_tensor(obj) or isinstance(obj, (types.FunctionType, types.MethodType)) \
                or _exact.in_circuit_package(obj) or (isinstance(obj, type) and _exact.redefinable(obj)) \
                or (isinstance(obj, np.ndarray) and type(obj) is not np.ndarray) \
                or (isinstance(obj, (np.ndarray, np.generic)) and not _exact.bytes_are_values(obj.dtype)):
            return _exact.key_text, (_exact.key_text(obj),)
        return NotImplemented


def _pickled(obj: Any) -> bytes:
    buffer = io.BytesIO()
    _ContentPickler(buffer).dump(obj)
    return buffer.getvalue()


def _key(domain: bytes, *parts: Any) -> str:
    """The key of `parts`, or, where a part cannot be read exactly, a key no other call gets."""
    hasher = hashlib.sha256(domain)
    try:
        for part in parts:
            _feed(hasher, part)
    except Exception:  # noqa: BLE001 - whatever stops the reading, the key must not be shared
        return uuid.uuid4().hex[:16]
    return hasher.hexdigest()[:16]


class TieredMemo:
    """Level 1: parameters; level 2: compiled circuits; level 3: results. The caller fills them."""

    def __init__(self, l1_size: int = 100, l2_size: int = 1000, l3_size: int = 10000):
        l1_size = check_int(l1_size, "l1_size")
        l2_size = check_int(l2_size, "l2_size")
        l3_size = check_int(l3_size, "l3_size")
        self.l1 = LRUCache(maxsize=l1_size, name="L1_params")
        self.l2 = LRUCache(maxsize=l2_size, name="L2_circuits")
        self.l3 = LRUCache(maxsize=l3_size, name="L3_results")

    def hash_params(self, params: Any) -> str:
        return _key(b"params", params)

    def hash_circuit(self, circuit: Any, params: Any = None) -> str:
        return _key(b"circuit", circuit, params)

    def hash_result(self, circuit: Any, params: Any = None, shots: Optional[int] = None) -> str:
        shots = check_int(shots, "shots", optional=True)
        return _key(b"result", circuit, params, shots)

    def get_l1(self, key: str) -> Any:
        return self.l1.get(key)

    def get_l2(self, key: str) -> Any:
        return self.l2.get(key)

    def get_l3(self, key: str) -> Any:
        return self.l3.get(key)

    def put_l1(self, key: str, value: Any) -> None:
        self.l1.put(key, value)

    def put_l2(self, key: str, value: Any) -> None:
        self.l2.put(key, value)

    def put_l3(self, key: str, value: Any) -> None:
        self.l3.put(key, value)

    def clear_all(self) -> None:
        self.l1.clear()
        self.l2.clear()
        self.l3.clear()

    def stats(self) -> dict[str, Any]:
        total_hits = self.l1.hits + self.l2.hits + self.l3.hits
        total_misses = self.l1.misses + self.l2.misses + self.l3.misses
        total = total_hits + total_misses
        return {
            "l1": self.l1.stats(),
            "l2": self.l2.stats(),
            "l3": self.l3.stats(),
            "total_hits": total_hits,
            "total_misses": total_misses,
            "overall_hit_rate": total_hits / total if total > 0 else 0,
        }
