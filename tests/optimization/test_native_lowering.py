import cirq
import numpy as np
import pytest

from program_checks import assert_equal_up_to_phase
from tarnvale.optimization.native_lowering import IonQNativeCompiler

a, b, c = cirq.LineQubit.range(3)


def random_circuit(seed, n_ops=30):
    rng = np.random.default_rng(seed)
    one = [cirq.X, cirq.Y, cirq.Z, cirq.H, cirq.S, cirq.T, cirq.X ** 0.5, lambda: cirq.rx(rng.uniform(-3, 3)),
           lambda: cirq.ry(rng.uniform(-3, 3)), lambda: cirq.rz(rng.uniform(-3, 3))]
    two = [cirq.CNOT, cirq.CZ, cirq.SWAP, cirq.CZ ** 0.5]
    qubits = [a, b, c]
    circuit = cirq.Circuit()
    for _ in range(n_ops):
        if rng.random() < 0.35:
            gate = two[rng.integers(len(two))]
            q = rng.choice(3, size=2, replace=False)
            circuit.append(gate(qubits[q[0]], qubits[q[1]]))
        else:
            gate = one[rng.integers(len(one))]
            gate = gate() if not isinstance(gate, cirq.Gate) else gate
            circuit.append(gate(qubits[rng.integers(3)]))
    return circuit


@pytest.mark.parametrize("level", [0, 2])
@pytest.mark.parametrize("seed", range(4))
def test_compile_keeps_the_unitary(level, seed):
    circuit = random_circuit(seed)
    frozen = circuit.copy()
    compiled = IonQNativeCompiler(level).compile(circuit)
    assert circuit == frozen
    assert_equal_up_to_phase(cirq.unitary(compiled), cirq.unitary(circuit), atol=1e-8)
    if level == 0:
        names = {str(op.gate).split("(")[0] for op in compiled.all_operations()}
        assert not names & {"X", "Y", "Z", "CZ"}  # lowered; H only appears from CZ rewrites


@pytest.mark.parametrize("operation, expected", [
    (cirq.H(a), [cirq.rz(np.pi).on(a), cirq.ry(np.pi / 2).on(a)]),
    (cirq.CZ(a, b), [cirq.H(b), cirq.CNOT(a, b), cirq.H(b)]),
    (cirq.CNOT(b, a), [cirq.CNOT(b, a)]),
    (cirq.X(a), [cirq.rx(np.pi).on(a)]),
    (cirq.Y(b), [cirq.ry(np.pi).on(b)]),
    (cirq.Z(c), [cirq.rz(np.pi).on(c)]),
    ((cirq.X ** 0.5)(a), [(cirq.X ** 0.5)(a)]),
    (cirq.measure(a, key="m"), [cirq.measure(a, key="m")]),
    (cirq.rx(0.3).on(a), [cirq.rx(0.3).on(a)]),
    (cirq.SWAP(a, b), [cirq.SWAP(a, b)]),
])
def test_lowering_rules_at_level_zero(operation, expected):
    compiled = IonQNativeCompiler(0).compile(cirq.Circuit(operation))
    assert list(compiled.all_operations()) == expected


def test_h_statistics_on_a_fresh_compiler():
    compiler = IonQNativeCompiler(optimization_level=0)
    assert compiler.estimate_speedup() == 1.0
    assert compiler.stats() == {"circuits_compiled": 0, "avg_gates_before": 0, "avg_gates_after": 0,
                                "gate_reduction": 0, "estimated_speedup": 1.0}
    compiler.compile(cirq.Circuit(cirq.H(a)))
    assert (compiler.total_gates_before, compiler.total_gates_after) == (1, 2)
    assert compiler.estimate_speedup() == 1 / 1.8


def test_empty_circuit_and_empty_moments():
    compiler = IonQNativeCompiler()
    assert compiler.compile(cirq.Circuit()) == cirq.Circuit()
    stats = compiler.stats()
    assert list(stats) == ["circuits_compiled", "total_gates_before", "total_gates_after", "avg_gates_before",
                           "avg_gates_after", "gate_reduction", "estimated_speedup", "optimization_level"]
    assert stats["avg_gates_before"] == stats["avg_gates_after"] == 0.0 and stats["estimated_speedup"] == 1.0
    assert stats["gate_reduction"] == 0 and type(stats["gate_reduction"]) is int
    gappy = cirq.Circuit([cirq.Moment(), cirq.Moment([cirq.rx(0.2).on(a)]), cirq.Moment()])
    for level in (0, 1):
        assert all(len(m) for m in IonQNativeCompiler(level).compile(gappy))


@pytest.mark.parametrize("before, after, expected", [
    (10, 20, 1 / 1.8), (10, 5, 1 / 0.6), (10, 0, 1 / (1 - 0.8)), (10, 10, 1.0),
])
def test_speedup_estimate(before, after, expected):
    compiler = IonQNativeCompiler()
    compiler.total_gates_before, compiler.total_gates_after = before, after
    assert compiler.estimate_speedup() == pytest.approx(expected, rel=1e-15)
    assert compiler.estimate_speedup() <= 1 / (1 - 0.8)


def test_averaged_statistics(monkeypatch):
    compiler = IonQNativeCompiler(3)
    outputs = iter([2, 3])
    monkeypatch.setattr(compiler, "_optimize_circuit",
                        lambda circuit: cirq.Circuit([cirq.I(a)] * next(outputs)))
    compiler.compile(cirq.Circuit([cirq.rx(0.1).on(q) for q in (a, b, c)] + [cirq.rz(0.1).on(a)]))
    compiler.compile(cirq.Circuit([cirq.rx(0.1).on(q) for q in (a, b, c)] * 2))
    stats = compiler.stats()
    assert (stats["avg_gates_before"], stats["avg_gates_after"], stats["gate_reduction"]) == (5.0, 2.5, 0.5)
    assert stats["estimated_speedup"] == pytest.approx(5 / 3) and stats["optimization_level"] == 3


def test_levels_group_into_lowering_only_and_lowering_with_clean_up():
    circuit = cirq.Circuit([cirq.H(a), cirq.X(a), cirq.CZ(a, b), cirq.T(b), cirq.rz(0.0).on(c)])
    low = [IonQNativeCompiler(level).compile(circuit) for level in (0, 1, -1, False)]
    high = [IonQNativeCompiler(level).compile(circuit) for level in (2, 3, 7, 2.5)]
    assert all(x == low[0] for x in low) and all(x == high[0] for x in high)
    # Merged single-qubit runs and the dropped zero rotation lower the counted total.
    compiler = IonQNativeCompiler(2)
    compiler.compile(circuit)
    assert compiler.total_gates_after < len(list(low[0].all_operations()))
    assert compiler.total_gates_after == len(list(high[0].all_operations()))


def test_failing_clean_up_pass_keeps_the_last_good_circuit(monkeypatch):
    monkeypatch.delattr(cirq, "drop_negligible_operations")
    compiler = IonQNativeCompiler(2)
    circuit = cirq.Circuit([cirq.H(a), cirq.H(a), cirq.CNOT(a, b)])
    compiled = compiler.compile(circuit)
    assert compiler.circuits_compiled == 1
    assert len(list(compiled.all_operations())) == 2  # the H run merged; its identity is not dropped
    assert_equal_up_to_phase(cirq.unitary(compiled), cirq.unitary(circuit), atol=1e-8)


@pytest.mark.parametrize("circuit, error", [
    (cirq.Circuit(cirq.GlobalPhaseGate(1j).on().with_tags("t"), cirq.X(a)), None),
    (cirq.Circuit(cirq.CZ.controlled(1).on(a, b, c)), None),
])
def test_operations_without_a_plain_gate(circuit, error):
    compiler = IonQNativeCompiler(0)
    if error is None:
        compiler.compile(circuit)
        assert compiler.circuits_compiled == 1
        return
    with pytest.raises(error):
        compiler.compile(circuit)
    assert (compiler.circuits_compiled, compiler.total_gates_before, compiler.total_gates_after) == (0, 0, 0)


CONTROLLED = cirq.Circuit(cirq.H(a), cirq.measure(a, key="m"), cirq.X(b).with_classical_controls("m"), cirq.Z(b),
                          cirq.H(c), cirq.measure(b, key="r"))
SUBCIRCUIT = cirq.Circuit(cirq.H(a), cirq.CircuitOperation(cirq.FrozenCircuit(cirq.H(b), cirq.CNOT(b, c), cirq.X(b))),
                          cirq.CZ(a, c))
ONE_QUBIT_SUBCIRCUIT = cirq.Circuit(cirq.CircuitOperation(cirq.FrozenCircuit(cirq.X(a))), cirq.H(a))


@pytest.mark.parametrize("circuit", [CONTROLLED, SUBCIRCUIT, ONE_QUBIT_SUBCIRCUIT])
@pytest.mark.parametrize("level", [0, 2])
def test_operations_without_a_gate_pass_through_unchanged(circuit, level):
    compiler = IonQNativeCompiler(level)
    compiled = compiler.compile(circuit)
    gateless = [op for op in circuit.all_operations() if op.gate is None]
    if level == 0:
        assert all(op in list(compiled.all_operations()) for op in gateless)
    assert compiler.circuits_compiled == 1
    if circuit is CONTROLLED:
        # The X on b still follows the measurement of a: r reads back m, every time.
        runs = cirq.Simulator(seed=3).run(compiled, repetitions=200)
        m, r = runs.measurements["m"][:, 0], runs.measurements["r"][:, 0]
        assert (m == r).all() and 0 < m.sum() < 200
        assert any(isinstance(op, cirq.ClassicallyControlledOperation) for op in compiled.all_operations())
    else:
        assert_equal_up_to_phase(cirq.unitary(compiled), cirq.unitary(circuit), atol=1e-8)


def test_cz_named_gate_on_wrong_qubit_count():
    with pytest.raises(ValueError):
        IonQNativeCompiler()._decompose_cz((a, b, c))
    assert IonQNativeCompiler()._decompose_pauli(cirq.H, (a,)) == [cirq.H(a)]


@pytest.mark.parametrize("level, stored", [(2, 2), (2.9, 2), (True, 1), (-3, -3)])
def test_level_is_taken_as_an_integer(level, stored):
    assert IonQNativeCompiler(level).optimization_level == stored


def test_level_refuses_non_numbers():
    with pytest.raises(TypeError, match="Argument 'optimization_level' has incorrect type \\(expected int, got str\\)"):
        IonQNativeCompiler("2")
