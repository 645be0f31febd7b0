"""The layer-circuit conversion and data-state preparation, checked against Cirq."""

import logging
from decimal import Decimal

import numpy as np
import pytest
import torch

from program_checks import fidelity
from runtime.layer_circuits import LayerRecord, cirq_state, random_layer_circuit
from tarnvale._layer_lowering import gate_program_ops, plan_layer_circuit, simulate_plans
from tarnvale._lowering import lower_gate_program, lower_ops
from tarnvale._readout import z_from_counts, z_from_outcomes
from tarnvale._state_prep import amplitude_preparation_ops, normalised_data_state
from tarnvale.core import GateProgram, GateType


def _row(kind, n, rng):
    dim = 1 << n
    if kind == "dense":
        return rng.normal(size=dim)
    if kind == "sparse":
        row = np.zeros(dim)
        row[rng.choice(dim, size=max(1, dim // 3), replace=False)] = rng.normal(size=max(1, dim // 3))
        return row
    if kind == "negative":
        return -np.abs(rng.normal(size=dim))
    if kind == "basis":
        row = np.zeros(dim)
        row[dim - 1] = -2.5
        return row
    return np.zeros(dim)


@pytest.mark.parametrize("n", [1, 2, 3, 5])
@pytest.mark.parametrize("kind", ["dense", "sparse", "negative", "basis", "zero"])
def test_preparation_gates_reach_the_renormalised_state(n, kind):
    row = _row(kind, n, np.random.default_rng(n))
    target = normalised_data_state(row, n)
    if kind == "zero":
        assert target[0] == 1.0 and np.count_nonzero(target) == 1
    else:
        np.testing.assert_allclose(target, row / np.linalg.norm(row))
    ops = amplitude_preparation_ops(target)
    assert {op[0] for op in ops} <= {"RY", "CNOT"}
    state = lower_ops(n, ops).state()
    # Real amplitudes with their signs, not just up to a phase.
    np.testing.assert_allclose(state, target, atol=1e-12)


@pytest.mark.parametrize("row, message", [
    (np.ones(3), "vector of 4 amplitudes"),
    (np.ones((2, 2)), "vector of 4 amplitudes"),
    (np.ones(4) * (1 + 1j), "real"),
    (np.array([1.0, np.nan, 0.0, 0.0]), "NaN or infinite"),
    (np.array([1.0, np.inf, 0.0, 0.0]), "NaN or infinite"),
])
def test_bad_data_rows_are_refused(row, message):
    with pytest.raises(ValueError, match=message):
        normalised_data_state(row, 2)


@pytest.mark.parametrize("n, depth", [(1, 1), (2, 2), (3, 2), (4, 1)])
def test_converted_programs_give_cirqs_state(n, depth):
    rng = np.random.default_rng(10 + n)
    records = [random_layer_circuit(rng, n, depth) for _ in range(3)]
    plans = [plan_layer_circuit(r, ["Z"]) for r in records]
    for record, plan, state in zip(records, plans, simulate_plans(plans)):
        expected = cirq_state(record)
        assert fidelity(state, expected) >= 1 - 1e-12
        # The device form: data state as gates, in a GateProgram.
        program = GateProgram(n)
        for kind, targets, parameters in gate_program_ops(plan):
            program.add_gate(GateType[kind], targets=targets, parameters=parameters or None)
        assert fidelity(lower_gate_program(program).state(), expected) >= 1 - 1e-12


@pytest.mark.parametrize("wrap", [np.longdouble, np.float16, torch.tensor], ids=["longdouble", "float16", "0-d tensor"])
def test_wrapped_angles_reach_the_gate_program(wrap):
    record = LayerRecord(2, [{"type": "GPI", "qubit": 0, "param": "a"}, {"type": "H", "qubit": 1},
                             {"type": "MS", "control": 0, "target": 1, "param": "b"}],
                         {"a": wrap(0.3), "b": wrap(0.7)}, ["Z"])
    plan = plan_layer_circuit(record, ["Z"])
    program = GateProgram(2)
    for kind, targets, parameters in gate_program_ops(plan):
        program.add_gate(GateType[kind], targets=targets, parameters=parameters or None)
    assert [g.parameters for g in program.gates] == [{"phi": float(wrap(0.3))}, None, {"angle": float(wrap(0.7))}]
    assert fidelity(lower_gate_program(program).state(), simulate_plans([plan])[0]) >= 1 - 1e-12


def test_every_gate_program_type_converts():
    gates = [{"type": "encoding"}, {"type": "H", "qubit": 0}, {"type": "S", "qubit": 1}, {"type": "T", "qubit": 0},
             {"type": "X", "qubit": 1}, {"type": "Y", "qubit": 0}, {"type": "Z", "qubit": 1},
             {"type": "RX", "qubit": 0, "param": "a"}, {"type": "RY", "qubit": 1, "param": "b"},
             {"type": "RZ", "qubit": 0, "param": "missing"}, {"type": "CNOT", "control": 0, "target": 1},
             {"type": "CZ", "control": 1, "target": 0}, {"type": "SWAP", "control": 0, "target": 1}]
    record = LayerRecord(2, gates, {"a": 0.3, "b": -1.1, "data": np.array([0.5, 0.1, -0.2, 0.0])}, ["Z"])
    plan = plan_layer_circuit(record, ["Z"])
    assert [g.kind for g in plan.gates] == [g["type"] for g in gates[1:]]
    assert plan.gates[8].parameters == {"angle": 0.0}
    assert fidelity(simulate_plans([plan])[0], cirq_state(record)) >= 1 - 1e-12


@pytest.mark.parametrize("gates, parameters, bases, message", [
    ([{"type": "CCX", "control": 0, "target": 1}], {}, ["Z"], "Unknown gate type: 'CCX'"),
    ([{"type": "rx", "qubit": 0}], {}, ["Z"], "Unknown gate type: 'rx'"),
    ([{"type": "H", "qubit": 2}], {}, ["Z"], r"Qubit indices must be in range \[0, 2\)"),
    ([{"type": "CNOT", "control": 1, "target": 1}], {}, ["Z"], "two different qubits"),
    ([{"type": "encoding"}], {"data": np.ones(3)}, ["Z"], "vector of 4 amplitudes"),
    ([{"type": "H", "qubit": 0}, {"type": "encoding"}], {"data": np.ones(4)}, ["Z"], "before every other gate"),
    ([], {}, ["Z", "W"], "Unknown measurement basis 'W'"),
    ([], {}, ["z"], "Unknown measurement basis 'z'"),
    # What the gate-program lowering refuses as no number: the device road dropped such an angle.
    ([{"type": "RX", "qubit": 0, "param": "a"}], {"a": torch.tensor([np.pi])}, ["Z"],
     r"^RX gate parameter 'a' is not a number: tensor\(\[3.1416\]\)$"),
    ([{"type": "GPI", "qubit": 1, "param": "a"}], {"a": Decimal("0.5")}, ["Z"],
     r"^GPI gate parameter 'a' is not a number: Decimal\('0.5'\)$"),
    ([{"type": "MS", "control": 0, "target": 1, "param": "a"}], {"a": "0.5"}, ["Z"],
     r"^MS gate parameter 'a' is not a number: '0.5'$"),
])
def test_unconvertible_circuits_fail(gates, parameters, bases, message):
    with pytest.raises(ValueError, match=message):
        plan_layer_circuit(LayerRecord(2, gates, parameters, bases), ["Z"])


def test_gates_without_qubits_are_skipped_with_a_warning(caplog):
    caplog.set_level(logging.DEBUG)
    record = LayerRecord(2, [{"type": "encoding"}, {"type": "RY", "param": "a"}, {"type": "CNOT", "control": 0}],
                         {"a": 1.0}, ["Z"])
    plan = plan_layer_circuit(record, ["Z"])
    assert plan.gates == [] and plan.data_state is None
    assert plan.gate_types_seen == {"encoding": 1, "RY": 1, "CNOT": 1}
    warnings = [r.getMessage() for r in caplog.records if r.levelno == logging.WARNING]
    assert warnings == ["Skipping RY gate - no qubit specified", "Skipping CNOT gate - control or target not specified"]


def test_objects_without_attributes_are_the_empty_circuit():
    plan = plan_layer_circuit({"n_qubits": 2, "gates": [{"type": "X", "qubit": 0}]}, ["Z"])
    assert (plan.n_qubits, plan.gates, plan.bases) == (4, [], ["Z"])


def test_z_readouts_agree_for_indices_and_bitstrings():
    counts = {"00": 500, "01": 300, "11": 200}
    np.testing.assert_allclose(z_from_counts(counts, 2, 1000), [0.6, 0.0])
    np.testing.assert_allclose(z_from_outcomes(np.array([0, 1, 3]), np.array([500, 300, 200]), 2), [0.6, 0.0])
    np.testing.assert_allclose(z_from_counts({"0": 100}, 1, 1000), [0.1])
