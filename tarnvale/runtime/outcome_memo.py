"""A bounded, thread-safe memo of circuit results with least-recently-used eviction."""

from __future__ import annotations

import contextlib
import dataclasses
import functools
import hashlib
import json
import re
import sys
import threading
import types
import uuid
from collections import OrderedDict
from typing import Any, Callable, Optional

from tarnvale import _exact
from tarnvale._args import check_int, check_type

_Unreadable = _exact.Unreadable


def _unshared() -> str:
    """Text that no other key contains: the key of a circuit read only in part is a miss, never
    another circuit's hit."""
    return f"\x00unread {uuid.uuid4().hex}"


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


def _qualified(kind: type) -> str:
    return f"{kind.__module__}.{kind.__qualname__}"


def _sequence_text(values: Any, text: Callable[[Any], str]) -> str:
    return "[" + ", ".join(text(value) for value in values) + "]"


# Qiskit. Every operation is read down to standard gates, whose name and angles say all they do.

@functools.cache
def _qiskit() -> types.SimpleNamespace:
    """The Qiskit classes the reading tells apart, looked up once (Qiskit is loaded by then)."""
    from qiskit.circuit import (AnnotatedOperation, ControlFlowOp, ControlledGate, Gate, Instruction, Operation,
                                ParameterExpression, QuantumCircuit)
    from qiskit.circuit.library import (Barrier, HamiltonianGate, PermutationGate, UnitaryGate, WeightedSumGate,
                                        get_standard_gate_name_mapping)

    return types.SimpleNamespace(
        AnnotatedOperation=AnnotatedOperation, ControlFlowOp=ControlFlowOp, ControlledGate=ControlledGate,
        Instruction=Instruction, Operation=Operation, ParameterExpression=ParameterExpression,
        QuantumCircuit=QuantumCircuit, opaque=(Instruction, Gate),
        standard={name: gate.base_class for name, gate in get_standard_gate_name_mapping().items()},
        # The params say all that these do: a unitary's matrix (its definition would be a costly
        # synthesis), a permutation's pattern, a weighted sum's weights; a barrier does nothing.
        params_say_all=(UnitaryGate, HamiltonianGate, PermutationGate, WeightedSumGate, Barrier),
        unnamed_circuit=re.compile(re.escape(QuantumCircuit.prefix) + r"-\d+"))


def _qiskit_value(value: Any, seen: dict) -> str:
    if type(value) in (float, int):
        return repr(value)
    qiskit = _qiskit()
    if isinstance(value, qiskit.ParameterExpression):
        # Its text keeps every digit; the symbols it names tell a symbol "a + b" from a + b.
        symbols = sorted((type(symbol).__name__, symbol.name) for symbol in value.parameters)
        return f"expr({str(value)!r}, {symbols!r})"
    if isinstance(value, qiskit.QuantumCircuit):
        return _qiskit_circuit_text(value, seen)
    if isinstance(value, qiskit.Operation):
        return _qiskit_operation_text(value, seen)
    if isinstance(value, (list, tuple)):
        return _sequence_text(value, lambda item: _qiskit_value(item, seen))
    return _exact.key_text(value)  # numbers, arrays (a unitary's matrix), text


def _qiskit_operation_text(operation: Any, seen: dict) -> str:
    qiskit = _qiskit()
    kind = getattr(operation, "base_class", type(operation))
    if qiskit.standard.get(operation.name) is kind:
        text = f"{operation.name!r}{_qiskit_value(operation.params, seen)}"
        if operation.name == "delay":
            text += f" {operation.unit!r}"
        if isinstance(operation, qiskit.ControlledGate):
            text += f" ctrl {operation.ctrl_state}"
        return text
    known = seen.get(id(operation))
    if known is not None:
        return known[1]
    if isinstance(operation, qiskit.AnnotatedOperation):
        modifiers = [type(modifier).__name__ + _qiskit_value(
            [getattr(modifier, field.name) for field in dataclasses.fields(modifier)], seen)
            for modifier in operation.modifiers]
        text = f"annotated({_qiskit_operation_text(operation.base_op, seen)}, {modifiers})"
    elif isinstance(operation, getattr(sys.modules.get("qiskit.quantum_info"), "Clifford", ())):
        text = f"{_qualified(type(operation))}({operation.num_qubits}, {operation.tableau!r})"
    elif not isinstance(operation, qiskit.Instruction) or isinstance(operation, qiskit.ControlFlowOp):
        # An unknown kind of operation, or blocks run on classical conditions: not read here.
        raise _Unreadable(operation.name)
    else:
        params_say_all = kind in qiskit.params_say_all
        definition = None if params_say_all else operation.definition
        name = operation.name
        if definition is not None and qiskit.unnamed_circuit.fullmatch(name):
            name = None  # a gate made from an unnamed circuit: the circuit's running count is no content
        text = (f"{_qualified(kind)}({name!r}, {operation.num_qubits}, {operation.num_clbits}, "
                f"{_qiskit_value(operation.params, seen)}")
        if isinstance(operation, qiskit.ControlledGate):
            text += f", ctrl {operation.num_ctrl_qubits} {operation.ctrl_state}"
        if definition is not None:
            text += ", " + _qiskit_circuit_text(definition, seen)
        elif not params_say_all and kind not in qiskit.opaque:
            # A subclass may hold what it does anywhere; a plain opaque instruction is its name.
            raise _Unreadable(operation.name)
        text += ")"
    seen[id(operation)] = (operation, text)  # held, so that its id is not reused meanwhile
    return text


def _qiskit_circuit_text(circuit: Any, seen: dict) -> str:
    if circuit.num_vars or circuit.num_stretches:
        raise _Unreadable("classical variables")
    qubits = {bit: position for position, bit in enumerate(circuit.qubits)}
    clbits = {bit: position for position, bit in enumerate(circuit.clbits)}
    # Classical registers shape the results (one field or bit group each); an automatic name
    # (prefix and a running count) differs between two builds of one circuit, so it is left out.
    registers = [(None if re.fullmatch(re.escape(register.prefix) + r"\d+", register.name) else register.name,
                  [clbits[bit] for bit in register]) for register in circuit.cregs]
    steps = [f"{_qiskit_operation_text(step.operation, seen)} {[qubits[bit] for bit in step.qubits]}"
             f" {[clbits[bit] for bit in step.clbits]}" for step in circuit.data]
    return (f"circuit({circuit.num_qubits}, {circuit.num_clbits}, {registers!r}, "
            f"{_qiskit_value(circuit.global_phase, seen)}, [{'; '.join(steps)}])")


def _pennylane_script_text(script: Any) -> str:
    # Operators by kind, wires, exact data and hyperparameters, as PennyLane compares them.
    return (f"{type(script).__qualname__}({_exact.key_text(list(script.operations))}, "
            f"{_exact.key_text(list(script.measurements))}, {script.shots!r})")


def _circuit_text(circuit: Any) -> str:
    """The circuit's text form, or, for a circuit whose text form is a summary (a gate program
    or a device circuit prints its counts of qubits, gates and parameters), rounds its numbers (a
    tensor, an array, a pandas object) or leaves out what an operation holds (a Qiskit gate's
    definition, a PennyLane operator's hyperparameters), the exact text of its content."""
    if isinstance(circuit, type):
        return str(circuit)
    # Framework circuits print a diagram with rounded angles (Cirq, Qiskit) or a summary (a
    # PennyLane script); their exact forms are read here, without importing the framework. A
    # caller's subclass of a framework circuit is read as one.
    packages = {kind.__module__.partition(".")[0] for kind in type(circuit).__mro__}
    if "cirq" in packages:
        return _read_whole(lambda: repr(circuit))
    if "qiskit" in packages and hasattr(circuit, "data") and hasattr(circuit, "find_bit"):
        return _read_whole(lambda: _qiskit_circuit_text(circuit, {}))
    if "pennylane" in packages and hasattr(circuit, "operations") and hasattr(circuit, "measurements"):
        return _read_whole(lambda: _pennylane_script_text(circuit))
    if _exact.reads(circuit):
        return _read_whole(lambda: _exact.key_text(circuit))
    return _read_whole(lambda: str(circuit))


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
        with _full_numpy_printing():
            text = _circuit_text(circuit)
        if _exact.ADDRESS_REPR.search(text):
            text += _unshared()
        if parameters:
            text += json.dumps(parameters, sort_keys=True)
        # A lone surrogate (text no codec takes) is hashed as written rather than refused.
        return hashlib.sha256(text.encode("utf-8", "surrogatepass")).hexdigest()[:16]
