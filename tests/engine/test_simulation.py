"""The engine's states, unitaries and samples against independent simulators."""

import copy
import pickle

import cirq
import cirq_ionq
import numpy as np
import pytest
import qiskit
from qiskit.quantum_info import Statevector

from program_checks import fidelity
from tarnvale import _engine
from tarnvale._lowering import KIND_CODES, EngineProgram, lower_ops, sample_state, simulate_programs

ONE_QUBIT = ["I", "H", "X", "Y", "Z", "S", "SDG", "T", "TDG", "P", "RX", "RY", "RZ", "GPI", "GPI2"]
MULTI = {"CNOT": 2, "CZ": 2, "SWAP": 2, "MS": 2, "CCX": 3, "CSWAP": 3}
N_PARAMS = {"P": 1, "RX": 1, "RY": 1, "RZ": 1, "GPI": 1, "GPI2": 1, "MS": 3}


def _turns(radians):
    return radians / (2 * np.pi)


def cirq_gate(kind, params):
    """The same gate in Cirq (GPI, GPI2, MS through cirq_ionq, which takes turns)."""
    p = params
    table = {
        "I": lambda: cirq.I, "H": lambda: cirq.H, "X": lambda: cirq.X, "Y": lambda: cirq.Y, "Z": lambda: cirq.Z,
        "S": lambda: cirq.S, "SDG": lambda: cirq.S**-1, "T": lambda: cirq.T, "TDG": lambda: cirq.T**-1,
        "P": lambda: cirq.ZPowGate(exponent=p[0] / np.pi, global_shift=0),
        "RX": lambda: cirq.rx(p[0]), "RY": lambda: cirq.ry(p[0]), "RZ": lambda: cirq.rz(p[0]),
        "GPI": lambda: cirq_ionq.GPIGate(phi=_turns(p[0])), "GPI2": lambda: cirq_ionq.GPI2Gate(phi=_turns(p[0])),
        "MS": lambda: cirq_ionq.MSGate(phi0=_turns(p[0]), phi1=_turns(p[1]), theta=_turns(p[2])),
        "CNOT": lambda: cirq.CNOT, "CZ": lambda: cirq.CZ, "SWAP": lambda: cirq.SWAP,
        "CCX": lambda: cirq.CCX, "CSWAP": lambda: cirq.CSWAP,
    }
    return table[kind]()


def qiskit_append(qc, kind, qubits, params):
    p = params
    q = qubits
    getattr(qc, {"I": "id", "SDG": "sdg", "TDG": "tdg", "P": "p", "CNOT": "cx", "CSWAP": "cswap"}.get(kind, kind.lower()))(
        *p, *q
    ) if kind not in {"GPI", "GPI2", "MS"} else qc.unitary(
        cirq.unitary(cirq_gate(kind, p)), list(reversed(q))
    )


def random_ops(rng, n, depth, kinds=None, controls=False):
    pool = [k for k in (kinds or ONE_QUBIT + list(MULTI)) if MULTI.get(k, 1) <= n]
    ops = []
    for _ in range(depth):
        kind = pool[rng.integers(len(pool))]
        arity = MULTI.get(kind, 1)
        qubits = [int(x) for x in rng.permutation(n)[: arity + (1 if controls and n > arity else 0)]]
        params = list(rng.uniform(-2 * np.pi, 2 * np.pi, N_PARAMS.get(kind, 0)))
        ctrl = qubits[arity:]
        ops.append((kind, qubits[:arity], params, ctrl))
    return ops


def to_cirq(n, ops):
    qs = cirq.LineQubit.range(n)
    circuit = cirq.Circuit()
    for kind, targets, params, ctrl in ops:
        op = cirq_gate(kind, params).on(*[qs[t] for t in targets])
        if ctrl:
            op = op.controlled_by(*[qs[c] for c in ctrl])
        circuit.append(op, strategy=cirq.InsertStrategy.EARLIEST)
    return circuit, qs


@pytest.mark.parametrize("n", range(1, 11))
def test_states_match_cirq_over_every_kind(n):
    rng = np.random.default_rng(100 + n)
    ops = random_ops(rng, n, depth=8 * n + 10, controls=(n % 2 == 0))
    circuit, qs = to_cirq(n, ops)
    want = cirq.Simulator(dtype=np.complex128).simulate(circuit, qubit_order=qs).final_state_vector
    got = lower_ops(n, ops).state()
    assert fidelity(got, want) >= 1 - 1e-12
    # Every kind here matches Cirq exactly, global phase included.
    np.testing.assert_allclose(got, want, atol=1e-10)


@pytest.mark.parametrize("n", [1, 3, 5, 8])
def test_states_match_qiskit_statevector(n):
    rng = np.random.default_rng(200 + n)
    ops = random_ops(rng, n, depth=6 * n + 8)
    qc = qiskit.QuantumCircuit(n)
    for kind, targets, params, _ in ops:
        qiskit_append(qc, kind, targets, params)
    want = Statevector(qc).data
    # Qiskit puts qubit 0 in the least significant bit: reverse the axes to compare.
    want = want.reshape([2] * n).transpose(list(range(n))[::-1]).ravel() if n > 1 else want
    assert fidelity(lower_ops(n, ops).state(), want) >= 1 - 1e-12


@pytest.mark.parametrize("n", [1, 2, 4, 6])
def test_unitary_matches_cirq(n):
    rng = np.random.default_rng(300 + n)
    ops = random_ops(rng, n, depth=5 * n + 5, controls=True)
    circuit, qs = to_cirq(n, ops)
    want = cirq.unitary(circuit) if len(circuit.all_qubits()) == n else cirq.unitary(
        circuit + cirq.Circuit([cirq.I(q) for q in qs])
    )
    np.testing.assert_allclose(lower_ops(n, ops).unitary(), want, atol=1e-10)


@pytest.mark.parametrize("kind", ["GPI", "GPI2", "MS"])
def test_native_gates_equal_cirq_ionq(kind):
    rng = np.random.default_rng(7)
    for _ in range(5):
        params = list(rng.uniform(-np.pi, np.pi, N_PARAMS[kind]))
        arity = MULTI.get(kind, 1)
        got = lower_ops(arity, [(kind, list(range(arity)), params)]).unitary()
        np.testing.assert_allclose(got, cirq.unitary(cirq_gate(kind, params)), atol=1e-12)


def test_ms_is_xx_power_up_to_global_phase():
    theta = 0.7
    got = lower_ops(2, [("MS", [0, 1], [0.0, 0.0, theta])]).unitary()
    want = cirq.unitary(cirq.XXPowGate(exponent=theta / np.pi))
    phase = want[0, 0] / got[0, 0]
    np.testing.assert_allclose(got * phase, want, atol=1e-12)


def test_matrix_gate_with_controls():
    rng = np.random.default_rng(11)
    m = np.linalg.qr(rng.normal(size=(4, 4)) + 1j * rng.normal(size=(4, 4)))[0]
    prog = EngineProgram(4).add("H", [0]).add("H", [3]).add("MATRIX", [2, 1], matrix=m, controls=[0])
    qs = cirq.LineQubit.range(4)
    circuit = cirq.Circuit(cirq.H(qs[0]), cirq.H(qs[3]), cirq.MatrixGate(m).on(qs[2], qs[1]).controlled_by(qs[0]))
    want = cirq.Simulator(dtype=np.complex128).simulate(circuit, qubit_order=qs).final_state_vector
    np.testing.assert_allclose(prog.state(), want, atol=1e-12)


def test_measurements_of_a_state():
    rng = np.random.default_rng(5)
    n = 5
    prog = lower_ops(n, random_ops(rng, n, 30))
    state = prog.state()
    probs = np.abs(state) ** 2
    np.testing.assert_allclose(_engine.probabilities(state), probs, atol=1e-14)
    tensor = probs.reshape([2] * n)
    np.testing.assert_allclose(_engine.marginal(state, [3, 1]), tensor.sum(axis=(0, 2, 4)).T.ravel(), atol=1e-14)
    z = [(tensor.sum(axis=tuple(a for a in range(n) if a != q)) * [1, -1]).sum() for q in range(n)]
    np.testing.assert_allclose(_engine.expval_z(state), z, atol=1e-13)


def test_sampled_frequencies_within_five_sigma():
    rng = np.random.default_rng(9)
    n, shots = 6, 200_000
    state = lower_ops(n, random_ops(rng, n, 40)).state()
    probs = np.abs(state) ** 2
    counts = sample_state(state, shots, seed=1234, keys="int")
    assert sum(counts.values()) == shots
    observed = np.zeros(2**n)
    for k, v in counts.items():
        observed[k] = v
    sigma = np.sqrt(shots * probs * (1 - probs)) + 1e-9
    assert np.all(np.abs(observed - shots * probs) <= 5 * sigma + 1)
    assert sample_state(state, shots, seed=1234, keys="int") == counts
    assert set(sample_state(state, 100, seed=1)) <= {format(i, "06b") for i in range(64)}


def test_batches_equal_one_by_one():
    rng = np.random.default_rng(21)
    n = 4
    prog = lower_ops(n, random_ops(rng, n, 25, kinds=["RX", "RY", "RZ", "CNOT", "MS"]))
    sets = rng.uniform(-3, 3, size=(7, prog.params.size))
    batch = prog.states_for(sets)
    for row, params in zip(batch, sets):
        np.testing.assert_allclose(row, prog.state(params=params), atol=1e-14)
    programs = [lower_ops(n, random_ops(rng, n, 10)) for _ in range(6)]
    np.testing.assert_allclose(simulate_programs(programs), np.stack([p.state() for p in programs]), atol=1e-14)


def test_batched_local_read_outs_match_cirq():
    rng = np.random.default_rng(22)
    n = 4
    ops = random_ops(rng, n, 25, kinds=["RX", "RY", "RZ", "CNOT", "MS", "H"])
    prog = lower_ops(n, ops)
    sets = rng.uniform(-3, 3, size=(6, prog.params.size))
    got = _engine.param_batch_local_paulis(prog.compile(), sets)
    assert got.shape == (6, 3, n)
    qs = cirq.LineQubit.range(n)
    paulis = [cirq.X, cirq.Y, cirq.Z]
    for row, params in zip(got, sets):
        state = prog.state(params=params).astype(np.complex64)  # cirq's expectation reader wants complex64
        expected = [[cirq.PauliString(p(qs[q])).expectation_from_state_vector(state, {x: i for i, x in enumerate(qs)}).real
                     for q in range(n)] for p in paulis]
        np.testing.assert_allclose(row, expected, atol=1e-6)
    with pytest.raises(ValueError, match="parameter set needs"):
        _engine.param_batch_local_paulis(prog.compile(), sets[:, 1:])


@pytest.mark.parametrize("round_trip", [copy.deepcopy, lambda p: pickle.loads(pickle.dumps(p))])
def test_a_compiled_program_copies_and_pickles(round_trip):
    prog = lower_ops(2, [("H", [0]), ("CNOT", [0, 1]), ("RY", [1], [0.3])])
    state = prog.state()  # compiles
    copied = round_trip(prog)
    np.testing.assert_array_equal(copied.state(), state)
    copied.add("X", [0])
    assert copied.n_ops == 4 and prog.n_ops == 3


def test_initial_state_is_used_and_not_modified():
    init = np.array([0, 1, 0, 0], dtype=np.complex128)
    out = lower_ops(2, [("X", [0])]).state(initial=init)
    np.testing.assert_allclose(out, [0, 0, 0, 1])
    assert init[1] == 1


@pytest.mark.parametrize(
    "call, error, match",
    [
        (lambda: EngineProgram(2).add("CNOT", [0]).compile(), ValueError, "acts on 2"),
        (lambda: EngineProgram(2).add("RX", [0]).compile(), ValueError, "takes 1 parameter"),
        (lambda: EngineProgram(2).add("H", [-1]).compile(), ValueError, "out of range"),
        (lambda: EngineProgram(0).compile(), ValueError, "qubit count"),
        (lambda: EngineProgram(2).add("MATRIX", [0], matrix=np.eye(4)), ValueError, "2x2 matrix"),
        (lambda: lower_ops(2, []).state(initial=np.ones(8)), ValueError, "amplitudes"),
        (lambda: _engine.probabilities(np.ones(3, np.complex128)), ValueError, "2\\^n"),
        (lambda: _engine.marginal(np.ones(4, np.complex128), [2]), ValueError, "out of range"),
        (lambda: lower_ops(38, []).state(), MemoryError, "state vector of 38 qubits needs 4.0 TiB"),
        (lambda: lower_ops(22, []).unitary(), MemoryError, "unitary of 22 qubits"),
    ],
)
def test_errors(call, error, match):
    with pytest.raises(error, match=match):
        call()


@pytest.mark.parametrize("threads", ["1", "4"])
def test_large_states_match_cirq_on_every_loop_path(threads, monkeypatch):
    # 18 qubits crosses the parallel threshold: gates on the top qubits split single runs across
    # threads, low qubits take the neighbour-pair loops.
    monkeypatch.setenv("TARNVALE_NUM_THREADS", threads)
    n = 18
    rng = np.random.default_rng(18)
    ops = random_ops(rng, n, depth=60, controls=True)
    ops += [("H", [0], [], []), ("RX", [n - 1], [0.3], []), ("CNOT", [n - 1, 0], [], []), ("T", [1], [], [n - 1])]
    circuit, qs = to_cirq(n, ops)
    want = cirq.Simulator(dtype=np.complex128).simulate(circuit, qubit_order=qs).final_state_vector
    np.testing.assert_allclose(lower_ops(n, ops).state(), want, atol=1e-10)


def _program_arrays(**changes):
    """The arrays of a valid two-op program (H on 0, RX on 1), with some replaced."""
    arrays = dict(
        kinds=np.array([KIND_CODES["H"], KIND_CODES["RX"]], np.int32), n_controls=np.zeros(2, np.int32),
        qubit_offsets=np.array([0, 1, 2], np.int64), qubits=np.array([0, 1], np.int32),
        param_offsets=np.array([0, 0, 1], np.int64), params=np.array([0.5]), matrix_offsets=np.array([-1, -1], np.int64),
        matrices=np.zeros(0, np.complex128))
    arrays.update({k: np.asarray(v, arrays[k].dtype) for k, v in changes.items()})
    return arrays


@pytest.mark.parametrize("changes, match", [
    ({"qubit_offsets": [-1, 1, 2]}, "qubit offset -1"),
    ({"qubit_offsets": [-2, -1, 2]}, "qubit offset -2"),
    ({"qubit_offsets": [0, 3, 2]}, "outside"),
    ({"qubit_offsets": [0, 2, 1]}, "must not decrease"),
    ({"param_offsets": [-1, 0, 1]}, "parameter offset -1"),
    ({"param_offsets": [0, 0, 2]}, "outside"),
    ({"matrix_offsets": [-5, -1]}, "matrix offset -5"),
    ({"kinds": [-1, 0]}, "unknown gate kind"),
    ({"n_controls": [-1, 0]}, "no target"),
    ({"params": [np.nan]}, "RX: angle nan"),
])
def test_program_arrays_are_validated_in_full(changes, match):
    a = _program_arrays(**changes)
    with pytest.raises(ValueError, match=match):
        _engine.Program(2, a["kinds"], a["n_controls"], a["qubit_offsets"], a["qubits"], a["param_offsets"],
                        a["params"], a["matrix_offsets"], a["matrices"])


@pytest.mark.parametrize("call, match", [
    (lambda: lower_ops(2, [("RX", [1], [np.nan])]), r"RX on qubit\(s\) \[1\]: angle nan"),
    (lambda: lower_ops(2, [("MS", [0, 1], [0.0, np.inf, 0.3])]), "MS on qubit.* angle inf"),
    (lambda: lower_ops(2, [("RY", [0], [0.1])]).state(params=np.array([np.inf])), r"RY \(op 0\): angle inf"),
    (lambda: lower_ops(2, [("RY", [0], [0.1])]).states_for(np.array([[0.2], [np.nan]])), "RY .*angle nan"),
    # Angles of a row checked inside the engine's batch loop: the error leaves it as an exception.
    (lambda: _engine.simulate_from_states(lower_ops(2, [("RY", [0], [0.1])]).compile(),
                                          np.eye(4, dtype=np.complex128), np.array([[0.2], [0.1], [np.inf], [0.3]])),
     r"RY \(op 0\): angle inf"),
    (lambda: lower_ops(2, [("H", [0.5])]), "qubit index 0.5 is not an integer"),
    (lambda: lower_ops(2, [("CNOT", [0, 1], (), [1.5])]), "qubit index 1.5 is not an integer"),
    (lambda: lower_ops(2, [("H", ["0"])]), "qubit index '0' is not an integer"),
    (lambda: _engine.sample(np.ones(2, np.complex128), -1, 0), "'shots' must be non-negative, got -1"),
    (lambda: _engine.sample(np.ones(2, np.complex128), 1, -3), "'seed' must be non-negative"),
    (lambda: _engine.sample(np.ones(2, np.complex128), 1.5, 0), "'shots' must be an integer, got float"),
    (lambda: _engine.sample_probabilities(np.ones(2), "3", 0), "'shots' must be an integer, got str"),
    (lambda: _engine.sample_probabilities(np.ones(2), 1, 2**64), "'seed' must be below 2\\*\\*64"),
])
def test_unclear_inputs_are_named(call, match):
    with pytest.raises(ValueError, match=match):
        call()


@pytest.mark.parametrize("probabilities, want", [
    ([1e308, 1e308], {0: 0.5, 1: 0.5}),
    ([1e308, 0.0, 1e308, 1e308], {0: 1 / 3, 2: 1 / 3, 3: 1 / 3}),
    ([5e-324, 5e-324], {0: 0.5, 1: 0.5}),
    ([3.0, 1.0], {0: 0.75, 1: 0.25}),
])
def test_unnormalised_probabilities_of_any_magnitude(probabilities, want):
    shots = 40_000
    outcomes, counts = _engine.sample_probabilities(np.array(probabilities), shots, 7)
    got = dict(zip(outcomes.tolist(), (counts / shots).tolist()))
    assert got.keys() == want.keys()
    np.testing.assert_allclose([got[k] for k in want], list(want.values()), atol=0.02)


def test_scaling_keeps_the_draws_of_ordinary_weights():
    # Scaling by a power of two is exact: the same seed gives the same counts at any scale.
    p = np.random.default_rng(3).uniform(size=50)
    base = _engine.sample_probabilities(p, 1000, 11)
    for scale in (2.0**-900, 2.0**900, 1.0):
        scaled = _engine.sample_probabilities(p * scale, 1000, 11)
        np.testing.assert_array_equal(scaled[0], base[0])
        np.testing.assert_array_equal(scaled[1], base[1])
    state = np.sqrt(p / p.sum()).astype(np.complex128)
    state = np.concatenate([state, np.zeros(64 - 50)])
    via_probs = _engine.sample_probabilities(np.abs(state) ** 2, 1000, 11)
    direct = _engine.sample(state, 1000, 11)
    np.testing.assert_array_equal(via_probs[1], direct[1])


@pytest.mark.parametrize("probabilities, match", [
    ([np.inf, 1.0], "finite"), ([1.0, np.nan], "finite"), ([-0.5, 1.0], "non-negative"), ([0.0, 0.0], "zero"),
])
def test_bad_probabilities_are_refused(probabilities, match):
    with pytest.raises(ValueError, match=match):
        _engine.sample_probabilities(np.array(probabilities), 10, 1)


def _random_unitary(rng, qubits):
    d = 2**qubits
    return np.linalg.qr(rng.normal(size=(d, d)) + 1j * rng.normal(size=(d, d)))[0]


@pytest.mark.parametrize("threads", ["1", "4"])
@pytest.mark.parametrize("n, seed", [(6, 1), (12, 2), (18, 3)])
def test_fused_circuits_with_every_kind_and_matrix_gates_match_cirq(threads, n, seed, monkeypatch):
    # Dense runs of neighbouring gates become fused blocks; 18 qubits takes the parallel loops.
    monkeypatch.setenv("TARNVALE_NUM_THREADS", threads)
    rng = np.random.default_rng(seed)
    ops = random_ops(rng, n, depth=40 + 4 * n, controls=True)
    for _ in range(n):
        width = int(rng.integers(1, 4))
        qubits = [int(q) for q in rng.permutation(n)[: width + 1]]
        controls = qubits[width:] if rng.random() < 0.5 else []
        ops.insert(int(rng.integers(len(ops) + 1)), ("MATRIX", qubits[:width], (), controls,
                                                     _random_unitary(rng, width)))
    qs = cirq.LineQubit.range(n)
    circuit = cirq.Circuit()
    for op in ops:
        kind, targets, params, ctrl = op[:4]
        gate = cirq.MatrixGate(op[4]) if kind == "MATRIX" else cirq_gate(kind, params)
        operation = gate.on(*[qs[t] for t in targets])
        circuit.append(operation.controlled_by(*[qs[c] for c in ctrl]) if ctrl else operation)
    want = cirq.Simulator(dtype=np.complex128).simulate(circuit, qubit_order=qs).final_state_vector
    got = lower_ops(n, ops).state()
    assert fidelity(got, want) >= 1 - 1e-12
    np.testing.assert_allclose(got, want, atol=1e-10)
