"""A bounded, thread-safe memo of circuit results with least-recently-used eviction."""

from __future__ import annotations

import contextlib
import dataclasses
import hashlib
import json
import sys
import threading
from collections import OrderedDict
from typing import Any, Optional

from tarnvale._args import check_int, check_type


def _full_numpy_printing() -> contextlib.AbstractContextManager:
    """numpy prints every entry, each with the digits that read back exactly.

    By default numpy summarises arrays past 1,000 entries and rounds to 8 digits, so two
    different circuits could print (and hash) alike. Only this context changes: numpy's
    print options are context-local, so the caller's stay as they were. Without numpy
    loaded there is nothing numpy could print.
    """
    numpy = sys.modules.get("numpy")
    if numpy is None:
        return contextlib.nullcontext()
    return numpy.printoptions(threshold=sys.maxsize, floatmode="unique")


def _circuit_text(circuit: Any) -> str:
    """The circuit's text form, or, for a circuit whose text form is a summary (a gate program
    or a device circuit prints its counts of qubits, gates and parameters) or rounds its angles,
    the text of its content: every gate's kind, qubits and angles."""
    if isinstance(circuit, type):
        return str(circuit)
    # Framework circuits print a diagram with rounded angles (Cirq, Qiskit) or a summary (a
    # PennyLane script); their exact forms are read here, without importing the framework.
    package = type(circuit).__module__.partition(".")[0]
    if package == "cirq":
        return repr(circuit)
    if package == "qiskit" and hasattr(circuit, "data") and hasattr(circuit, "find_bit"):
        gates = [(step.operation.name, [circuit.find_bit(bit).index for bit in step.qubits],
                  [circuit.find_bit(bit).index for bit in step.clbits], step.operation.params)
                 for step in circuit.data]
        sizes = (circuit.num_qubits, circuit.num_clbits, circuit.global_phase)
        return f"{type(circuit).__qualname__}{(sizes, gates)!r}"
    if package == "pennylane" and hasattr(circuit, "operations") and hasattr(circuit, "measurements"):
        return f"{type(circuit).__qualname__}{(circuit.operations, circuit.measurements, circuit.shots)!r}"
    to_dict = getattr(circuit, "to_dict", None)
    if callable(to_dict):
        return f"{type(circuit).__qualname__}{to_dict()!r}"
    if dataclasses.is_dataclass(circuit):
        fields = {field.name: getattr(circuit, field.name) for field in dataclasses.fields(circuit)}
        return f"{type(circuit).__qualname__}{fields!r}"
    return str(circuit)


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
        with _full_numpy_printing():
            text = _circuit_text(circuit)
        if parameters:
            text += json.dumps(parameters, sort_keys=True)
        return hashlib.sha256(text.encode("utf-8")).hexdigest()[:16]
