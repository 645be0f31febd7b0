"""A memo of IonQ JSON circuits by structure and by rounded parameter values.

`get_or_build` answers from the bound cache (the finished circuit for these values), else from the
template cache (the structure, rebound to the new values), else calls the builder and keeps both.
Both caches drop their least recently used entry when full.

Rebinding fills slot k, the k-th "rotation" or "phase" value of the gate list, with
``parameters[k]``. Input values that a builder writes into rotations are therefore not rebound: a
template hit fills those slots from the parameter vector too. Every other key, of a gate entry or of
the circuit itself ("qubits", "gateset", ...), comes back as the builder wrote it.
"""

from __future__ import annotations

import functools
import hashlib
import logging
import time
from collections import OrderedDict
from dataclasses import dataclass, field
from typing import Any, Callable, Optional

import numpy as np

from tarnvale import _exact
from tarnvale._args import check_bool, check_int, check_type, float_parameters

logger = logging.getLogger(__name__)

_BUILD_COST_MS = 25.0  # assumed cost of one build from scratch
_RULE = "=" * 60
_PART_KEYS = ("gate", "target", "rotation", "phase", "control", "targets")
_SLOT_KEYS = ("rotation_param_idx", "phase_param_idx")


@dataclass
class CircuitTemplate:
    structure_hash: str
    gate_sequence: list
    n_qubits: int
    n_parameters: int
    metadata: dict
    # The built circuit's own keys, in its order, the gate list's value left out (None). A template
    # made by hand has none and binds to {"qubits": n_qubits, "circuit": [...]}.
    top_level: Optional[dict] = field(default=None)


def _array(value: Any, name: str) -> np.ndarray:
    if not isinstance(value, np.ndarray):
        raise TypeError(f"Argument '{name}' has incorrect type (expected ndarray, got {type(value).__name__})")
    return value


class StructureMemo:
    """Two LRU caches of IonQ JSON circuits: bound circuits by full key, templates by structure key.

    A returned circuit is the dict the bound cache holds, shared with the caller, not a copy.
    """

    def __init__(self, max_templates: int = 100, max_bound_circuits: int = 1000, enable_statistics: bool = True):
        self.max_templates = check_int(max_templates, "max_templates")
        self.max_bound_circuits = check_int(max_bound_circuits, "max_bound_circuits")
        self.enable_statistics = check_bool(enable_statistics)
        self.template_cache: OrderedDict[str, CircuitTemplate] = OrderedDict()
        self.bound_cache: OrderedDict[str, dict] = OrderedDict()
        self.template_hits = 0
        self.template_misses = 0
        self.bound_hits = 0
        self.bound_misses = 0
        self.total_time_saved_ms = 0.0

    # Lookup ------------------------------------------------------------------------------

    def get_or_build(self, structure_key: str, parameters: np.ndarray, input_data: np.ndarray,
                     builder_func: Callable[[np.ndarray, np.ndarray], dict], n_qubits: int,
                     metadata: Optional[dict] = None) -> dict:
        structure_key = check_type(structure_key, "structure_key", str)
        n_qubits = check_int(n_qubits, "n_qubits")
        metadata = check_type(metadata, "metadata", dict, optional=True)
        start = time.time()
        full_key = f"{structure_key}_{self._hash_parameters(parameters, input_data)}"

        if full_key in self.bound_cache:
            self.bound_hits += 1
            circuit = self.bound_cache[full_key]
            self._move_to_end(self.bound_cache, full_key)
            elapsed_ms = (time.time() - start) * 1000
            logger.debug(f"Cache HIT (bound): {full_key[:16]}... ({elapsed_ms:.2f}ms)")
            return circuit

        if structure_key in self.template_cache:
            template = self.template_cache[structure_key]
            circuit = self._bind_parameters(template, parameters, input_data)  # may refuse: nothing counted yet
            self.bound_misses += 1
            self.template_hits += 1
            self._move_to_end(self.template_cache, structure_key)
            self._add_to_bound_cache(full_key, circuit)
            elapsed_ms = (time.time() - start) * 1000
            self.total_time_saved_ms += _BUILD_COST_MS - elapsed_ms
            logger.debug(f"Cache HIT (template): {structure_key[:16]}... ({elapsed_ms:.2f}ms)")
            return circuit

        # A NaN or infinite angle is refused before it is built into a circuit that is kept.
        float_parameters(parameters, "parameters", finite=True)
        self.bound_misses += 1
        self.template_misses += 1
        logger.debug(f"Cache MISS: Building circuit for {structure_key[:16]}...")
        circuit = builder_func(parameters, input_data)
        template = self._extract_template(circuit, structure_key, n_qubits, parameters, metadata)
        self._add_to_template_cache(structure_key, template)
        self._add_to_bound_cache(full_key, circuit)
        elapsed_ms = (time.time() - start) * 1000
        logger.debug(f"Circuit built and cached in {elapsed_ms:.2f}ms")
        return circuit

    def _hash_parameters(self, parameters: np.ndarray, input_data: np.ndarray) -> str:
        """16 hex digits of the MD5 of the values rounded to 6 decimals, parameters first.

        The digest also covers each part's element count and dtype, so moving a value from the
        parameters to the inputs gives another key; shapes still do not count. Each part is read in
        its own type: joined in one, an integer beyond 2^53 beside floats would lose its last digits.
        """
        params = _array(parameters, "parameters").ravel()
        inputs = _array(input_data, "input_data").ravel()
        header = f"{params.size}:{params.dtype.str}|{inputs.size}:{inputs.dtype.str}|".encode()
        digest = hashlib.md5(header)
        if params.dtype == inputs.dtype and params.dtype.kind in "fc":  # one pass over both: the same bytes
            digest.update(_exact.value_bytes(_rounded(np.concatenate((params, inputs)), fresh=True)))
        else:
            digest.update(_rounded_bytes(params))
            digest.update(_rounded_bytes(inputs))
        return digest.hexdigest()[:16]

    # Caches -------------------------------------------------------------------------------

    @staticmethod
    def _insert(cache: OrderedDict, capacity: int, key: str, value: Any) -> None:
        if key in cache:
            cache.move_to_end(key)
            return
        if len(cache) >= capacity:
            cache.popitem(last=False)  # KeyError on an empty map: a capacity below 1 stores nothing
        cache[key] = value

    def _add_to_template_cache(self, key: str, template: CircuitTemplate) -> None:
        self._insert(self.template_cache, self.max_templates, check_type(key, "key", str), template)

    def _add_to_bound_cache(self, key: str, circuit: dict) -> None:
        key = check_type(key, "key", str)
        self._insert(self.bound_cache, self.max_bound_circuits, key, check_type(circuit, "circuit", dict))

    def _move_to_end(self, cache: OrderedDict, key: str) -> None:
        cache.move_to_end(check_type(key, "key", str))

    def clear(self) -> None:
        self.template_cache.clear()
        self.bound_cache.clear()
        logger.info("Circuit cache cleared")

    def clear_bound_cache(self) -> None:
        self.bound_cache.clear()
        logger.info("Bound circuit cache cleared")

    # Templates and binding -------------------------------------------------------------------

    def _extract_template(self, circuit: dict, structure_key: str, n_qubits: int, parameters: Any,
                          metadata: Optional[dict]) -> CircuitTemplate:
        """One template entry per gate: "rotation" and "phase" become slot numbers; every other key
        is carried unchanged after the slots ("angle" is a fixed value, not a slot)."""
        circuit = check_type(circuit, "circuit", dict)
        structure_key = check_type(structure_key, "structure_key", str)
        n_qubits = check_int(n_qubits, "n_qubits")
        metadata = check_type(metadata, "metadata", dict, optional=True)
        entries = []
        slot = 0
        for gate in circuit.get("circuit", []):
            entry = {"gate": gate.get("gate"), "target": gate.get("target")}
            if "rotation" in gate:
                entry["rotation_param_idx"] = slot
                slot += 1
            if "phase" in gate:
                entry["phase_param_idx"] = slot
                slot += 1
            _carry(gate, entry)
            entries.append(entry)
        top_level = {key: None if key == "circuit" else value for key, value in circuit.items()}
        return CircuitTemplate(structure_hash=structure_key, gate_sequence=entries, n_qubits=n_qubits,
                               n_parameters=slot, metadata=metadata if metadata else {}, top_level=top_level)

    def _bind_parameters(self, template: CircuitTemplate, parameters: Any, input_data: Any) -> dict:
        """A new circuit with slot k set to float(parameters[k]); extra elements are ignored, and a
        vector shorter than the slot count is refused (ValueError) rather than filled with zeros."""
        if len(parameters) < template.n_parameters:
            raise ValueError(f"Template '{template.structure_hash}' has {template.n_parameters} parameter slots "
                             f"but {len(parameters)} parameters were given")
        n = template.n_parameters
        # Read as every parameter vector is: a cast would drop imaginary parts and make None a NaN.
        array = float_parameters(parameters[:n], "parameters", finite=True)
        values = array.tolist() if array.ndim == 1 else [float(row) for row in array]
        shapes, fills = _binding_plan(template)
        bound = list(map(dict.copy, shapes))
        for index, key, slot in fills:
            bound[index][key] = values[slot]
        if template.top_level is None:
            return {"qubits": template.n_qubits, "circuit": bound}
        # A hit must equal a fresh build: the builder's "gateset", "qubits" and any other key included.
        circuit = dict(template.top_level)
        if "circuit" in circuit or bound:
            circuit["circuit"] = bound
        return circuit

    # Statistics ------------------------------------------------------------------------------

    def get_stats(self) -> dict[str, Any]:
        template_total = self.template_hits + self.template_misses
        bound_total = self.bound_hits + self.bound_misses
        template_rate = self.template_hits / template_total if template_total > 0 else 0
        bound_rate = self.bound_hits / bound_total if bound_total > 0 else 0
        n_templates = len(self.template_cache)
        n_bound = len(self.bound_cache)
        return {
            "template_cache_size": n_templates,
            "bound_cache_size": n_bound,
            "template_hits": self.template_hits,
            "template_misses": self.template_misses,
            "template_hit_rate": template_rate,
            "bound_hits": self.bound_hits,
            "bound_misses": self.bound_misses,
            "bound_hit_rate": bound_rate,
            "total_time_saved_ms": self.total_time_saved_ms,
            "estimated_memory_kb": 0.1 * n_templates + 0.05 * n_bound,
        }

    def log_stats(self) -> None:
        stats = self.get_stats()
        for line in (
            _RULE,
            "STRUCTURE MEMO STATISTICS",
            _RULE,
            "Template Cache:",
            f"  Size: {stats['template_cache_size']}/{self.max_templates}",
            f"  Hits: {stats['template_hits']}",
            f"  Misses: {stats['template_misses']}",
            f"  Hit Rate: {stats['template_hit_rate']:.1%}",
            "Bound Circuit Cache:",
            f"  Size: {stats['bound_cache_size']}/{self.max_bound_circuits}",
            f"  Hits: {stats['bound_hits']}",
            f"  Misses: {stats['bound_misses']}",
            f"  Hit Rate: {stats['bound_hit_rate']:.1%}",
            "Performance:",
            f"  Time Saved: {stats['total_time_saved_ms']:.0f}ms",
            f"  Memory Usage: {stats['estimated_memory_kb']:.1f}KB",
            _RULE,
        ):
            logger.info(line)

    def print_stats(self) -> None:
        logger.warning("print_stats() is deprecated, use log_stats() instead")
        self.log_stats()


def _rounded(values: np.ndarray, fresh: bool = False) -> np.ndarray:
    """Floating-point values rounded to 6 decimals as numpy rounds (x * 10^6 to the nearest
    integer, ties to even, then / 10^6), in double precision at least (float16 overflows past
    0.066). A value too large to round is kept as it is: from 2^52 / 10^6 up, neighbouring doubles
    are 10^-6 or more apart, so there is no sixth decimal left, and x * 10^6 is no longer exact
    (rounding would merge values thousands apart, or overflow to inf). `fresh`: `values` is the
    caller's own copy, which may be rounded in place."""
    wide_type, limit = _rounding(values.dtype)
    wide = values.astype(wide_type, copy=not fresh)  # rounded in place where no value is too large
    parts = wide.reshape(-1).view(wide.real.dtype) if wide.dtype.kind == "c" else wide  # real and imaginary parts
    # The usual case, checked without a temporary: every value is small when the sum of squares is
    # (a NaN or an overflow to inf compares false and takes the element-wise path).
    if parts.dot(parts) < limit * limit:
        # numpy's own steps of round(6), in place: its call costs twice these three
        np.multiply(parts, 1e6, out=parts)
        np.rint(parts, out=parts)
        np.divide(parts, 1e6, out=parts)
        return wide
    with np.errstate(over="ignore", invalid="ignore"):
        rounded = np.round(wide, 6)
    too_large = (np.abs(wide.real) >= limit) | (np.abs(wide.imag) >= limit)
    return np.where(too_large, wide, rounded)


@functools.cache
def _rounding(dtype: np.dtype) -> tuple:
    """The type values of `dtype` are rounded in, and the magnitude from which they are too large."""
    wide = np.result_type(dtype, np.float64)
    return wide, 2.0 ** np.finfo(wide).nmant / 10 ** 6


def _rounded_bytes(values: np.ndarray) -> Any:
    if values.dtype.kind in "fc":
        return _exact.value_bytes(_rounded(values))
    if values.dtype.hasobject:  # integers beyond int64, mixed kinds: each item exactly, not its address
        items = [_rounded(np.asarray(item))[()] if isinstance(item, (float, complex)) else item
                 for item in values.tolist()]
        return _exact.key_text(items).encode("utf-8", "surrogatepass")
    return _exact.value_bytes(values)  # integers, booleans, times, records: exact as they are


def _binding_plan(template: CircuitTemplate) -> tuple[list, list]:
    """The bound entries' shapes (every key in its final place, slots holding None) and the
    (entry, key, slot) fills. Binding is then one shallow copy per entry plus one store per slot.

    Kept on the template while its gate list is the same list object of the same length, so a
    template hit does not re-read every entry's keys.
    """
    sequence = template.gate_sequence
    cached = template.__dict__.get("_binding_plan")
    if cached is not None and cached[0] is sequence and cached[1] == len(sequence):
        return cached[2]
    shapes, fills = [], []
    for index, entry in enumerate(sequence):
        shape = {"gate": entry["gate"], "target": entry["target"]}
        for key, slot_key in (("rotation", "rotation_param_idx"), ("phase", "phase_param_idx")):
            if slot_key in entry:
                shape[key] = None
                fills.append((index, key, entry[slot_key]))
        for key, value in entry.items():
            if key not in shape and key not in _SLOT_KEYS:
                shape[key] = value
        shapes.append(shape)
    template.__dict__["_binding_plan"] = (sequence, len(sequence), (shapes, fills))
    return shapes, fills


def _carry(source: dict, entry: dict) -> None:
    """Copies "control", "targets" and then every key the entry does not already speak for."""
    for key in ("control", "targets"):
        if key in source:
            entry[key] = source[key]
    for key, value in source.items():
        if key not in _PART_KEYS:
            entry[key] = value


def example_circuit_builder(parameters: Any, input_data: Any) -> dict:
    """A 4-qubit layer: RY(parameters[i]) on each qubit, then a CNOT chain. `input_data` is unused."""
    circuit = {"qubits": 4, "circuit": []}
    for i in range(4):
        circuit["circuit"].append({"gate": "ry", "target": i, "rotation": parameters[i]})
    for i in range(3):
        circuit["circuit"].append({"gate": "cnot", "control": i, "target": i + 1})
    return circuit


def _demo() -> None:
    memo = StructureMemo(max_templates=10, max_bound_circuits=100)
    logger.info("Simulating 20 circuits with same structure...")
    for _ in range(20):
        parameters = np.random.randn(4)
        input_data = np.random.randn(4)
        memo.get_or_build(structure_key="layer_0_depth_2", parameters=parameters, input_data=input_data,
                          builder_func=example_circuit_builder, n_qubits=4)
    memo.log_stats()
    for line in ("Expected behavior:", "- First circuit: Template MISS + Bound MISS (build from scratch)",
                 "- Remaining 19: Template HIT + Bound MISS (bind parameters)",
                 "- 19x faster than rebuilding (0.05ms vs 25ms per circuit)"):
        logger.info(line)


if __name__ == "__main__":
    logging.basicConfig(level=logging.INFO)
    _demo()
