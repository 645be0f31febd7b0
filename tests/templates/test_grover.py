import math

import numpy as np
import pytest

from program_checks import assert_equal_up_to_phase
from tarnvale._lowering import lower_gate_program
from tarnvale.core import GateProgram
from tarnvale.templates.grover import (_apply_multi_controlled_x, _apply_multi_controlled_z,
                                       create_oracle_from_bitstring, grover_circuit, grover_diffusion, grover_search)


def listing(program):
    return [(g.gate_type.value, g.targets) for g in program.gates]


def unitary(program):
    return lower_gate_program(program).unitary()


def mcx_matrix(n, controls, target):
    """C^kX on n qubits, qubit 0 the most significant bit."""
    size = 2 ** n
    rows = np.arange(size)
    bit = lambda q: (rows >> (n - 1 - q)) & 1
    on = np.all([bit(c) for c in controls], axis=0) if controls else np.ones(size, bool)
    image = np.where(on, rows ^ (1 << (n - 1 - target)), rows)
    matrix = np.zeros((size, size))
    matrix[image, rows] = 1
    return matrix


def phase_on_ones(n, qubits):
    """The diagonal with −1 where every qubit of `qubits` is 1, qubit 0 the most significant bit."""
    rows = np.arange(2 ** n)
    on = np.all([(rows >> (n - 1 - q)) & 1 for q in qubits], axis=0)
    return np.diag(np.where(on, -1.0, 1.0))


# Every control count with no idle qubit, one, two, k − 3, and the k − 2 a plain CCX ladder needs, up to 10 qubits.
CONTROL_CASES = [(k, n) for k in range(1, 10)
                 for n in sorted({k + 1, k + 2, k + 3, max(k + 1, 2 * k - 2), max(k + 1, 2 * k - 1)}) if n <= 10]


@pytest.mark.parametrize("k, n", CONTROL_CASES)
def test_multi_controlled_x_in_any_order(k, n):
    rng = np.random.default_rng(100 * k + n)
    for _ in range(2):
        order = [int(q) for q in rng.permutation(n)]
        controls, target = order[:k], order[k]
        p = GateProgram(n)
        _apply_multi_controlled_x(p, controls, target)
        assert_equal_up_to_phase(unitary(p), mcx_matrix(n, controls, target), atol=1e-10)


@pytest.mark.parametrize("k, n", CONTROL_CASES)
def test_multi_controlled_z_in_any_order(k, n):
    qubits = [int(q) for q in np.random.default_rng(100 * k + n).permutation(n)[:k + 1]]
    p = GateProgram(n)
    _apply_multi_controlled_z(p, qubits)
    assert_equal_up_to_phase(unitary(p), phase_on_ones(n, qubits), atol=1e-10)


@pytest.mark.parametrize("n", [4, 8, 16, 24, 40, 64])
def test_gate_count_grows_quadratically(n):
    # A phase written over every subset of the qubits would need about 2^n gates.
    for build in (lambda p: _apply_multi_controlled_x(p, list(range(n - 1)), n - 1),
                  lambda p: _apply_multi_controlled_z(p, list(range(n))),
                  lambda p: _apply_multi_controlled_x(p, list(range(1, n)), 0)):
        p = GateProgram(n)
        build(p)
        assert len(p.gates) <= 7 * n * n
    assert len(grover_diffusion(n).gates) <= 7 * n * n + 4 * n


def test_the_parts_sequences_for_few_qubits():
    p = GateProgram(8)
    _apply_multi_controlled_z(p, [0])
    _apply_multi_controlled_z(p, [0, 1])
    _apply_multi_controlled_z(p, [4, 1, 7])
    _apply_multi_controlled_x(p, [2], 0)
    _apply_multi_controlled_x(p, [3, 1], 0)
    assert listing(p) == [("Z", [0]), ("CZ", [0, 1]), ("H", [7]), ("CCX", [4, 1, 7]), ("H", [7]), ("CNOT", [2, 0]),
                          ("CCX", [3, 1, 0])]


@pytest.mark.parametrize("call", [
    lambda p: _apply_multi_controlled_z(p, [0, 1, 5]),
    lambda p: _apply_multi_controlled_z(p, [5, 0, 1, 2]),
    lambda p: _apply_multi_controlled_x(p, [0, 1, 2], 3),
    lambda p: _apply_multi_controlled_x(p, [0, 1, 1], 2),
])
def test_bad_indices_leave_the_program_unchanged(call):
    p = GateProgram(3)
    with pytest.raises(ValueError):
        call(p)
    assert p.gates == []


def test_multi_controlled_argument_types():
    p = GateProgram(3)
    with pytest.raises(TypeError, match="Argument 'qubits' has incorrect type"):
        _apply_multi_controlled_z(p, (0, 1))
    with pytest.raises(TypeError, match="'controls'"):
        _apply_multi_controlled_x(p, None, 0)
    with pytest.raises(TypeError, match="'target'"):
        _apply_multi_controlled_x(p, [0], "1")


@pytest.mark.parametrize("n, oracle, gates", [
    (1, "1", [("H", [0]), ("Z", [0]), ("H", [0]), ("X", [0]), ("Z", [0]), ("X", [0]), ("H", [0])]),
    (2, "11", [("H", [0]), ("H", [1]), ("CZ", [0, 1]), ("H", [0]), ("H", [1]), ("X", [0]), ("X", [1]),
               ("CZ", [0, 1]), ("X", [0]), ("X", [1]), ("H", [0]), ("H", [1])]),
])
def test_pinned_small_searches(n, oracle, gates):
    assert listing(grover_circuit(n, create_oracle_from_bitstring(oracle))) == gates


def test_pinned_counts():
    assert len(grover_circuit(1, create_oracle_from_bitstring("0")).gates) == 9
    assert [len(grover_diffusion(n).gates) for n in (1, 2, 3)] == [5, 9, 15]
    one = grover_search(3, ["101"])
    assert len(one.gates) == 43
    assert listing(one)[3:8] == [("X", [1]), ("H", [2]), ("CCX", [0, 1, 2]), ("H", [2]), ("X", [1])]
    assert len(grover_search(3, []).gates) == 33
    assert len(grover_circuit(3, create_oracle_from_bitstring("101"), 0).gates) == 3
    assert len(grover_circuit(3, create_oracle_from_bitstring("101"), 2.7).gates) == len(one.gates)


def test_repeated_states_are_marked_once():
    twice = grover_search(3, ["101", "011", "101"])
    once = grover_search(3, ["101", "011"])
    assert listing(twice) == listing(once)
    state = lower_gate_program(once).state()
    assert abs(state[0b101]) ** 2 + abs(state[0b011]) ** 2 == pytest.approx(1.0)


@pytest.mark.parametrize("n", range(1, 9))
def test_success_probability_follows_the_rotation(n):
    rng = np.random.default_rng(n)
    for m in sorted({1, min(2, 2 ** n), min(3, 2 ** n - 1) or 1}):
        marked = sorted({format(int(i), f"0{n}b") for i in rng.choice(2 ** n, m, replace=False)})
        program = grover_search(n, marked)
        k = max(1, int(math.pi / 4 * math.sqrt(2 ** n / len(marked))))
        probability = np.abs(lower_gate_program(program).state()) ** 2
        found = sum(probability[int(s, 2)] for s in marked)
        assert found == pytest.approx(math.sin((2 * k + 1) * math.asin(math.sqrt(len(marked) / 2 ** n))) ** 2,
                                      abs=1e-9)


def test_oracle_errors():
    oracle = create_oracle_from_bitstring("")
    with pytest.raises(ValueError, match="Bitstring length 0 != n_qubits 3"):
        oracle(GateProgram(3))
    with pytest.raises(TypeError):
        create_oracle_from_bitstring(None)
    with pytest.raises(TypeError, match="'marked_states'"):
        grover_search(3, ("101",))
    with pytest.raises(TypeError):
        grover_search(3, [101])
    with pytest.raises(ValueError, match="at least 1 qubit"):
        grover_search(0, [])
    p = GateProgram(3)
    create_oracle_from_bitstring("1x1")(p)
    assert listing(p) == [("H", [2]), ("CCX", [0, 1, 2]), ("H", [2])]


@pytest.mark.parametrize("n", range(1, 11))
def test_diffusion_is_inversion_about_the_mean(n):
    psi = np.full(2 ** n, 2 ** (-n / 2))
    assert_equal_up_to_phase(unitary(grover_diffusion(n)), 2 * np.outer(psi, psi) - np.eye(2 ** n), atol=1e-10)


@pytest.mark.parametrize("n", range(1, 11))
def test_oracle_flips_the_phase_of_its_state_alone(n):
    rng = np.random.default_rng(n)
    for bits in {"1" * n, "0" * n, "".join(rng.choice(list("01x"), n))}:
        p = GateProgram(n)
        create_oracle_from_bitstring(bits)(p)
        expected = np.ones(2 ** n)
        expected[int(bits.replace("x", "1"), 2)] = -1
        assert_equal_up_to_phase(unitary(p), np.diag(expected), atol=1e-10)
