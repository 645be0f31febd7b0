"""A bounded, thread-safe memo of circuit results with least-recently-used eviction."""

from __future__ import annotations

import hashlib
import json
import threading
import uuid
from collections import OrderedDict
from typing import Any, Callable, Optional

from tarnvale import _exact
from tarnvale._args import check_int, check_type


def _unshared() -> str:
    """Text that no other key contains: the key of a circuit read only in part is a miss, never
    another circuit's hit."""
    return f"\x00unread {uuid.uuid4().hex}"


def _circuit_text(circuit: Any) -> str:
    """The circuit's text form, or, for a circuit whose text form is a summary (a gate program
    or a device circuit prints its counts of qubits, gates and parameters), rounds its numbers (a
    tensor, an array, a pandas object, a framework's diagram), leaves out what an operation holds
    (a Qiskit gate's definition, a PennyLane operator's hyperparameters) or names a class that a
    notebook may define again, the exact text of its content."""
    if _exact.reads(circuit):
        return _read_whole(lambda: _exact.key_text(circuit))  # raises where it meets a default repr
    text = _read_whole(lambda: str(circuit))
    # A default repr ("<... object at 0x...>") names an address, which a later object may reuse.
    return text + _unshared() if _exact.ADDRESS_REPR.search(text) else text


def _read_whole(read: Callable[[], str]) -> str:
    """A circuit's content, or, where any part of it cannot be read (an unknown operation, a
    definition that fails, a meta tensor, a str() that raises), text that makes its key unshared."""
    try:
        return read()
    except Exception:  # noqa: BLE001 - whatever stops the reading, the key must still be safe
        return _unshared()


class OutcomeMemo:
    """Results by text key; the least recently used entry goes first when the memo is full."""

    def __init__(self, max_size: int = 1000):
        self.max_size = check_int(max_size, "max_size")
        self.cache: OrderedDict[str, Any] = OrderedDict()
        self.hits = 0
        self.misses = 0
        self.lock = threading.RLock()

    def get(self, key: str) -> Any:
        check_type(key, "key", str)
        with self.lock:
            if key in self.cache:
                self.hits += 1
                self.cache.move_to_end(key)
                return self.cache[key]
            self.misses += 1
            return None

    def put(self, key: str, value: Any) -> None:
        check_type(key, "key", str)
        with self.lock:
            if key in self.cache:
                self.cache.move_to_end(key)
            else:
                if len(self.cache) >= self.max_size and self.cache:
                    self.cache.popitem(last=False)
                if self.max_size <= 0:
                    return  # a memo without capacity holds nothing
            self.cache[key] = value

    def __contains__(self, key: str) -> bool:
        check_type(key, "key", str)
        with self.lock:
            return key in self.cache

    def __len__(self) -> int:
        with self.lock:
            return len(self.cache)

    def clear(self) -> None:
        with self.lock:
            self.cache.clear()
            self.hits = 0
            self.misses = 0

    def stats(self) -> dict[str, Any]:
        with self.lock:
            total = self.hits + self.misses
            return {
                "size": len(self.cache),
                "max_size": self.max_size,
                "hits": self.hits,
                "misses": self.misses,
                "total_requests": total,
                "hit_rate": self.hits / total if total > 0 else 0.0,
            }

    @staticmethod
    def generate_key(circuit: Any, parameters: Optional[dict] = None) -> str:
        """First 16 hex digits of SHA-256 over the circuit's text and, if any, its sorted JSON parameters."""
        check_type(parameters, "parameters", dict, optional=True)
        with _exact.full_numpy_printing():  # a text form may print arrays
            text = _circuit_text(circuit)
        if parameters:
            text += json.dumps(parameters, sort_keys=True)
        # A lone surrogate (text no codec takes) is hashed as written rather than refused.
        return hashlib.sha256(text.encode("utf-8", "surrogatepass")).hexdigest()[:16]
