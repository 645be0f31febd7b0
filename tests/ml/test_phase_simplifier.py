import copy
import logging
import math

import cirq
import numpy as np
import pytest
from hypothesis import given, settings, strategies as st

from tarnvale._lowering import lower_ionq_json
from tarnvale.ml.ionq_native_gate_compiler import IonQNativeGateCompiler
from tarnvale.ml.phase_simplifier import CircuitOptimizationResult, PhaseSimplifier

LOGGER = "tarnvale.ml.phase_simplifier"
TWO_PI = 2 * math.pi


@pytest.mark.parametrize("schedule, total, expected", [
    ("linear", 10, [4, 4, 4, 4, 4, 3, 3, 3, 3, 3, 2]),
    ("exponential", 10, [4, 4, 4, 3, 3, 3, 3, 3, 3, 3, 3]),
    ("step", 10, [4, 4, 4, 3, 3, 3, 3, 2, 2, 2, 2]),
])
def test_schedules(schedule, total, expected):
    simp = PhaseSimplifier(adaptation_schedule=schedule)
    assert [simp.get_depth_for_epoch(e, total) for e in range(11)] == expected
    assert simp.current_depth == expected[-1]


def test_schedule_edges(caplog):
    assert [PhaseSimplifier(adaptation_schedule=s).get_depth_for_epoch(1, 0) for s in
            ("linear", "step", "exponential")] == [2, 2, 3]
    lin = PhaseSimplifier()
    assert (lin.get_depth_for_epoch(20, 10), lin.get_depth_for_epoch(-5, 10)) == (0, 5)
    with caplog.at_level(logging.INFO, logger=LOGGER):
        odd = PhaseSimplifier(adaptation_schedule="Linear")
        values = [odd.get_depth_for_epoch(e, 10) for e in (0, 10)]
    assert values == [4, 2]
    assert [r.message for r in caplog.records] == [
        "Initialized phase simplifier: depth 4→2, schedule=Linear",
        "Unknown schedule 'Linear', using linear", "Unknown schedule 'Linear', using linear"]


def rx(q, angle, **extra):
    return {"gate": "rx", "target": q, "rotation": angle, **extra}


def test_merging_examples():
    simp = PhaseSimplifier()
    first = rx(0, 0.5, note="keep")
    ry = {"gate": "ry", "target": 0, "rotation": 1.0}
    gates = [first, rx(0, 0.25), ry]
    merged = simp._merge_rotations(gates)
    assert merged == [rx(0, 0.75, note="keep"), ry]
    assert merged[0] is not first and merged[1] is not ry and first["rotation"] == 0.5
    h = {"gate": "h", "target": 1}
    assert simp._merge_rotations([rx(0, 0.1), h, rx(0, 0.2)])[1] is h
    assert [g.get("rotation") for g in simp._merge_rotations([rx(0, 0.1), h, rx(0, 0.2)])] == [0.1, None, 0.2]
    assert simp._merge_rotations([rx(0, math.pi), rx(0, math.pi)]) == [rx(0, 0.0)]
    assert len(simp._merge_rotations([rx(0, 0.1), {"gate": "rx", "targets": [0], "rotation": 0.2}])) == 1
    assert len(simp._merge_rotations([{"gate": "RX", "target": 0, "rotation": 1.0}] * 2)) == 2
    one = [{"gate": "rz", "target": 0, "rotation": -0.5}]
    assert simp._merge_rotations(one) is one
    wrapped = simp._merge_rotations(one + [{"gate": "h", "target": 0}])
    assert wrapped[0]["rotation"] == 5.783185307179586
    # A controlled rotation is its own gate: neither merged nor taken for the identity.
    controlled = {"gate": "rx", "control": 1, "target": 0, "rotation": TWO_PI}
    out = simp._merge_rotations([rx(0, 0.3), controlled, rx(0, 0.4)])
    assert out[1] is controlled and [g["rotation"] for g in out] == [0.3, TWO_PI, 0.4]
    assert simp._remove_identity_gates([controlled], 1e-6) == [controlled]
    multi = {"gate": "rx", "targets": [0, 1], "rotation": 0.2}
    assert len(simp._merge_rotations([multi, rx(0, 0.1)])) == 2
    with pytest.raises(IndexError):
        simp._merge_rotations([{"gate": "rx", "targets": [], "rotation": 0.1}, rx(0, 0.1)])


@pytest.mark.parametrize("gate, kept", [
    ({"gate": "rx", "target": 0, "rotation": 1e-6}, True),
    ({"gate": "rx", "target": 0, "rotation": TWO_PI}, False),
    ({"gate": "ry", "target": 0, "rotation": -1e-7}, False),
    ({"gate": "rz", "target": 0, "rotation": TWO_PI - 1e-7}, False),
    ({"gate": "p", "target": 0, "rotation": 0.0}, False),
    ({"gate": "p", "target": 0, "rotation": 0.5}, True),
    ({"gate": "h", "target": 0}, True),
])
def test_identity_removal(gate, kept):
    out = PhaseSimplifier()._remove_identity_gates([gate], 1e-6)
    assert out == ([gate] if kept else [])
    if kept:
        assert out[0] is gate


def test_pruning():
    simp = PhaseSimplifier()
    gates = [{"gate": "cnot" if i % 2 else "h", "target": i} for i in range(8)]
    pruned = simp._prune_entanglement(gates, 6)
    assert [g["target"] for g in pruned] == [0, 1, 2, 4, 6, 7]
    middle8 = [{"gate": "cz", "target": i} for i in range(10)]
    kept = [g["target"] for g in simp._prune_entanglement(middle8, 7)]
    assert sorted(set(range(10)) - set(kept)) == [1, 3, 6]
    two = [{"gate": "h"}] * 20 + [{"gate": "cnot"}, {"gate": "ms"}]
    assert simp._prune_entanglement(two, 2) is two
    assert simp._prune_entanglement(gates, 8) is gates


def test_optimize_circuit(caplog):
    simp = PhaseSimplifier()
    circuit = {"qubits": 2, "name": "x", "circuit": [rx(0, 0.5), rx(0, -0.5), {"gate": "h", "target": 1}]}
    before = copy.deepcopy(circuit)
    with caplog.at_level(logging.DEBUG, logger=LOGGER):
        out = simp.optimize_circuit(circuit, target_depth=1)
    assert out == {"qubits": 2, "circuit": [{"gate": "h", "target": 1}]} and circuit == before
    assert out["circuit"][0] is circuit["circuit"][2]
    assert caplog.records[-1].message == (
        "Circuit optimization: 3→1 depth, 3→1 gates, techniques=['gate_merging', 'identity_removal']")
    assert simp.current_depth == 4

    off = PhaseSimplifier(enable_gate_merging=False, enable_identity_removal=0, enable_entanglement_pruning=None)
    with caplog.at_level(logging.DEBUG, logger=LOGGER):
        out = off.optimize_circuit(circuit)
    assert out["circuit"] is circuit["circuit"] and caplog.records[-1].message.endswith("techniques=[]")
    assert PhaseSimplifier().optimize_circuit({}) == {"qubits": 0, "circuit": []}

    cnots = {"qubits": 3, "circuit": [{"gate": "cnot", "control": 0, "target": 1}] * 5}
    with caplog.at_level(logging.DEBUG, logger=LOGGER):
        simp.optimize_circuit({"qubits": 3, "circuit": [{"gate": "h", "target": 0}] * 5}, target_depth=2)
    assert "entanglement_pruning" in caplog.records[-1].message
    staged = PhaseSimplifier()
    staged.optimize_circuit(cnots, epoch=10, total_epochs=10)
    assert staged.current_depth == 2
    staged.optimize_circuit(cnots, epoch=0)
    assert staged.current_depth == 2
    with pytest.raises(TypeError, match="Argument 'circuit'"):
        staged.optimize_circuit([])
    with pytest.raises(TypeError):
        staged.optimize_circuit({"circuit": (1,)})
    assert PhaseSimplifier().get_statistics() == {
        "current_depth": 4, "min_depth": 2, "initial_depth": 4, "adaptation_schedule": "linear",
        "optimizations_enabled": {"gate_merging": True, "identity_removal": True, "entanglement_pruning": True}}
    assert CircuitOptimizationResult(1, 1, 1, 1, 0.5, []).techniques_applied == []


def _random_circuit(rng, n_qubits, n_gates):
    gates = []
    for _ in range(n_gates):
        kind = rng.choice(["rx", "ry", "rz", "h", "cnot"], p=[0.3, 0.25, 0.25, 0.1, 0.1])
        if kind == "h":
            gates.append({"gate": "h", "target": int(rng.integers(n_qubits))})
        elif kind == "cnot":
            a, b = rng.choice(n_qubits, 2, replace=False)
            gates.append({"gate": "cnot", "control": int(a), "target": int(b)})
        else:
            angle = float(rng.choice([TWO_PI, math.pi, -math.pi, 0.0, rng.uniform(-7, 7)]))
            form = rng.integers(4)
            if form == 0:
                gates.append({"gate": kind, "target": 0, "rotation": angle})
            elif form == 1:
                gates.append({"gate": kind, "targets": [0], "rotation": angle})
            elif form == 2:
                gates.append({"gate": kind, "targets": [0, 1], "rotation": angle})
            else:
                control = int(rng.integers(1, n_qubits))
                key = rng.choice(["control", "controls"])
                gates.append({"gate": kind, "target": 0, key: control if key == "control" else [control],
                              "rotation": angle})
    return {"qubits": n_qubits, "circuit": gates}


def _cirq_unitary(circuit):
    qubits = cirq.LineQubit.range(circuit["qubits"])
    ops = []
    for g in circuit["circuit"]:
        if g["gate"] == "h":
            ops.append(cirq.H(qubits[g["target"]]))
            continue
        if g["gate"] == "cnot":
            ops.append(cirq.CNOT(qubits[g["control"]], qubits[g["target"]]))
            continue
        gate = {"rx": cirq.rx, "ry": cirq.ry, "rz": cirq.rz}[g["gate"]](g["rotation"])
        targets = g["targets"] if "targets" in g else [g["target"]]
        controls = g.get("controls") or ([g["control"]] if "control" in g else [])
        for t in targets:
            op = gate(qubits[t])
            ops.append(op.controlled_by(*(qubits[c] for c in controls)) if controls else op)
    return cirq.unitary(cirq.Circuit(ops), ) if ops else np.eye(2 ** circuit["qubits"])


@pytest.mark.parametrize("seed", range(12))
def test_merging_and_identity_removal_keep_the_unitary(seed):
    rng = np.random.default_rng(seed)
    circuit = _random_circuit(rng, 3, 14)
    simp = PhaseSimplifier(enable_entanglement_pruning=False)
    out = simp.optimize_circuit(circuit)
    before = lower_ionq_json(circuit).unitary()
    after = lower_ionq_json(out).unitary() if out["circuit"] else np.eye(8)
    assert cirq.allclose_up_to_global_phase(before, after, atol=1e-9)
    assert cirq.allclose_up_to_global_phase(_cirq_unitary(circuit), before, atol=1e-9)
    assert cirq.allclose_up_to_global_phase(_cirq_unitary(out), after, atol=1e-9)


# The gate set -----------------------------------------------------------------------------------

def _native(circuit):
    """`circuit` compiled to native gates, its controlled rotations left out (they do not compile)."""
    plain = [g for g in circuit["circuit"] if g["gate"] == "cnot" or ("control" not in g and "controls" not in g)]
    return IonQNativeGateCompiler().compile_circuit({"qubits": circuit["qubits"], "circuit": plain})


BELL = {"qubits": 2, "circuit": [{"gate": "h", "target": 0}, {"gate": "cnot", "control": 0, "target": 1}]}
MS_CHAIN = {"qubits": 3, "circuit": [{"gate": "cnot", "control": i % 2, "target": 2} for i in range(5)]}


@pytest.mark.parametrize("circuit, simplifier, target_depth", [
    (_native(BELL), PhaseSimplifier(enable_entanglement_pruning=False), None),
    (_native(MS_CHAIN), PhaseSimplifier(), 12),
    ({**BELL, "gateset": "qis", "circuit": [rx(0, 0.5), rx(0, 0.25), *BELL["circuit"]]}, PhaseSimplifier(), None),
])
def test_the_gateset_is_kept(circuit, simplifier, target_depth):
    out = simplifier.optimize_circuit(circuit, target_depth=target_depth)
    assert out["gateset"] == circuit["gateset"] and list(out) == ["qubits", "gateset", "circuit"]
    assert len(out["circuit"]) < len(circuit["circuit"]) or not target_depth
    lower_ionq_json(out).compile()


@settings(max_examples=150)
@given(seed=st.integers(0, 2**32 - 1), gateset=st.sampled_from([None, "qis", "native"]),
       flags=st.tuples(st.booleans(), st.booleans(), st.booleans()), target_depth=st.integers(0, 20))
def test_simplified_circuits_keep_their_gateset_and_read_alike(seed, gateset, flags, target_depth):
    rng = np.random.default_rng(seed)
    circuit = _random_circuit(rng, int(rng.integers(2, 4)), int(rng.integers(0, 14)))
    if gateset == "native":
        circuit = _native(circuit)
    elif gateset == "qis":
        circuit["gateset"] = "qis"
    merging, identities, pruning = flags
    simp = PhaseSimplifier(enable_gate_merging=merging, enable_identity_removal=identities,
                           enable_entanglement_pruning=pruning)
    out = simp.optimize_circuit(circuit, target_depth=target_depth)
    assert out.get("gateset") == circuit.get("gateset")
    program = lower_ionq_json(out)
    if not pruning and out["circuit"]:
        assert cirq.allclose_up_to_global_phase(program.unitary(), lower_ionq_json(circuit).unitary(), atol=1e-9)
