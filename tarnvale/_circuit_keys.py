"""How the result memos read the circuits of Cirq, Qiskit and PennyLane, whose printed forms
round angles (a diagram) or count gates only (a script's summary).

`text` is the exact reader's way into these frameworks (see `_exact.Reader.framework`); the module is
loaded only once an object of one of them is read, and the framework with it is loaded by then.
"""

from __future__ import annotations

import dataclasses
import functools
import re
import sys
import types
from typing import Any, Optional

from tarnvale import _exact


def text(value: Any) -> Optional[str]:
    """The exact text of a Qiskit circuit, operation or parameter expression, or of a PennyLane
    script; None for other objects (Cirq's print as the code that rebuilds them). Raises
    Unreadable where a part cannot be read exactly."""
    packages = {kind.__module__.partition(".")[0] for kind in type(value).__mro__}
    if "qiskit" in packages:
        qiskit = _qiskit()
        if isinstance(value, (qiskit.QuantumCircuit, qiskit.Operation, qiskit.ParameterExpression)):
            return _qiskit_value(value, {})
    if "pennylane" in packages and hasattr(value, "operations") and hasattr(value, "measurements"):
        return _pennylane_script_text(value)
    return None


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
        return "[" + ", ".join(_qiskit_value(item, seen) for item in value) + "]"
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
        text = f"{_exact.qualified(type(operation))}({operation.num_qubits}, {operation.tableau!r})"
    elif not isinstance(operation, qiskit.Instruction) or isinstance(operation, qiskit.ControlFlowOp):
        # An unknown kind of operation, or blocks run on classical conditions: not read here.
        raise _exact.Unreadable(operation.name)
    else:
        params_say_all = kind in qiskit.params_say_all
        definition = None if params_say_all else operation.definition
        name = operation.name
        if definition is not None and qiskit.unnamed_circuit.fullmatch(name):
            name = None  # a gate made from an unnamed circuit: the circuit's running count is no content
        text = (f"{_exact.qualified(kind)}({name!r}, {operation.num_qubits}, {operation.num_clbits}, "
                f"{_qiskit_value(operation.params, seen)}")
        if isinstance(operation, qiskit.ControlledGate):
            text += f", ctrl {operation.num_ctrl_qubits} {operation.ctrl_state}"
        if definition is not None:
            text += ", " + _qiskit_circuit_text(definition, seen)
        elif not params_say_all and kind not in qiskit.opaque:
            # A subclass may hold what it does anywhere; a plain opaque instruction is its name.
            raise _exact.Unreadable(operation.name)
        text += ")"
    seen[id(operation)] = (operation, text)  # held, so that its id is not reused meanwhile
    return text


def _qiskit_circuit_text(circuit: Any, seen: dict) -> str:
    if circuit.num_vars or circuit.num_stretches:
        raise _exact.Unreadable("classical variables")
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
