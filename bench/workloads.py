"""The measured workloads. Each runs in its own process (see run.py) so that the
thread-count environment is read before any OpenMP runtime starts; each returns
plain numbers in seconds."""

from __future__ import annotations

import time
from typing import Callable

import numpy as np

LAYERS = 20
SEED = 1234


def best_time(fn: Callable[[], object], budget: float = 2.0, max_runs: int = 7, slow: float = 15.0,
              clock: Callable[[], float] = time.perf_counter) -> float:
    """Fastest of several runs: at least three (the first doubles as warm-up) until `budget`
    seconds are spent; a single run that takes `slow` seconds or more is taken as it is.
    `clock` measures each run (`time.thread_time` counts the calling thread's CPU time only)."""
    times: list[float] = []
    while len(times) < max_runs:
        start = clock()
        fn()
        times.append(clock() - start)
        if times[-1] >= slow or (len(times) >= 3 and sum(times) >= budget):
            break
    return min(times)


def layered_angles(n_qubits: int) -> np.ndarray:
    """Angles of the layered circuit: (layers, qubits, 2) for RY then RZ."""
    return np.random.default_rng(SEED).uniform(0, 2 * np.pi, size=(LAYERS, n_qubits, 2))


# Two circuits, each as a list of ("kind", qubits, value) steps that every simulator builds:
# layered: RY and RZ on every qubit, then a CNOT ladder, LAYERS times;
# brickwork: random two-qubit unitaries ("MATRIX") on alternating neighbour pairs, LAYERS times,
# which no simulator can simplify by gate algebra.

def circuit_steps(circuit: str, n_qubits: int) -> list[tuple[str, list[int], object]]:
    steps: list[tuple[str, list[int], object]] = []
    if circuit == "layered":
        for layer in layered_angles(n_qubits):
            for q, (ry, rz) in enumerate(layer):
                steps += [("RY", [q], ry), ("RZ", [q], rz)]
            steps += [("CNOT", [q, q + 1], None) for q in range(n_qubits - 1)]
        return steps
    rng = np.random.default_rng(SEED)
    for layer in range(LAYERS):
        for q in range(layer % 2, n_qubits - 1, 2):
            z = rng.normal(size=(4, 4)) + 1j * rng.normal(size=(4, 4))
            steps.append(("MATRIX", [q, q + 1], np.linalg.qr(z)[0]))
    return steps


def engine_circuit(circuit: str, n_qubits: int, threads: int):
    from tarnvale import _engine
    from tarnvale._lowering import lower_ops

    ops = [(kind, qubits, (), (), value) if kind == "MATRIX" else (kind, qubits, () if value is None else [value])
           for kind, qubits, value in circuit_steps(circuit, n_qubits)]
    program = lower_ops(n_qubits, ops).compile()
    run = lambda: _engine.simulate(program)  # noqa: E731
    return run, run


def lightning_circuit(circuit: str, n_qubits: int, threads: int):
    import pennylane as qml

    make = {"RY": lambda v, w: qml.RY(v, wires=w), "RZ": lambda v, w: qml.RZ(v, wires=w),
            "CNOT": lambda v, w: qml.CNOT(wires=w), "MATRIX": lambda v, w: qml.QubitUnitary(v, wires=w)}
    ops = [make[kind](value, qubits) for kind, qubits, value in circuit_steps(circuit, n_qubits)]
    tape = qml.tape.QuantumScript(ops, [qml.state()])
    device = qml.device("lightning.qubit", wires=n_qubits, c_dtype=np.complex128)
    run = lambda: device.execute(tape)  # noqa: E731
    return run, run


def qsim_circuit(circuit: str, n_qubits: int, threads: int):
    import cirq
    import qsimcirq

    qubits = cirq.LineQubit.range(n_qubits)
    make = {"RY": lambda v, q: cirq.ry(v)(*q), "RZ": lambda v, q: cirq.rz(v)(*q), "CNOT": lambda v, q: cirq.CNOT(*q),
            "MATRIX": lambda v, q: cirq.MatrixGate(v).on(*q)}
    circuit_ = cirq.Circuit(make[kind](value, [qubits[i] for i in q]) for kind, q, value in
                            circuit_steps(circuit, n_qubits))
    simulator = qsimcirq.QSimSimulator(qsimcirq.QSimOptions(cpu_threads=threads))  # single precision, fused gates
    run = lambda: simulator.simulate(circuit_, qubit_order=qubits)  # noqa: E731
    return run, lambda: run().final_state_vector


def aer_circuit(circuit: str, n_qubits: int, threads: int):
    from qiskit import QuantumCircuit
    from qiskit_aer import AerSimulator

    qc = QuantumCircuit(n_qubits)
    for kind, qubits, value in circuit_steps(circuit, n_qubits):
        # Same qubit numbers; Qiskit's state index has qubit 0 least significant (reversed when
        # read back) and a unitary's qubit list runs least significant first.
        q = list(qubits)
        if kind == "RY":
            qc.ry(value, q[0])
        elif kind == "RZ":
            qc.rz(value, q[0])
        elif kind == "CNOT":
            qc.cx(q[0], q[1])
        else:
            qc.unitary(value, list(reversed(q)))
    qc.save_statevector()
    simulator = AerSimulator(method="statevector", precision="double", max_parallel_threads=threads,
                             fusion_enable=True)
    run = lambda: simulator.run(qc).result()  # noqa: E731

    def state():
        return np.asarray(run().get_statevector()).reshape([2] * n_qubits).transpose().ravel()

    return run, state


SIMULATORS = {"engine": engine_circuit, "lightning": lightning_circuit, "qsim": qsim_circuit, "aer": aer_circuit}


def circuit(simulator: str, circuit: str, n_qubits: int, threads: int) -> dict:
    run, _ = SIMULATORS[simulator](circuit, n_qubits, threads)
    return {"seconds": best_time(run)}


def agreement(n_qubits: int = 10) -> dict:
    """Fidelities of the peers' states with the engine's on both circuits (the lowest of the two)."""
    out: dict[str, float] = {}
    for kind in ("layered", "brickwork"):
        reference = engine_circuit(kind, n_qubits, 1)[1]()
        for peer in ("lightning", "qsim", "aer"):
            try:
                state = np.asarray(SIMULATORS[peer](kind, n_qubits, 1)[1](), dtype=np.complex128)
            except ImportError:
                continue  # a peer that is not installed is reported as missing
            fidelity = float(abs(np.vdot(reference, state)) ** 2)
            out[peer] = min(out.get(peer, 1.0), fidelity)
    return out


# Memory bandwidth of a one-qubit gate.

def gate_bandwidth(n_qubits: int = 24) -> dict:
    """Seconds per one-qubit gate sweep and per numpy copy of the same array (both read and
    write every amplitude once). The engine's time is (H on every qubit − no gate) / n, so
    allocating the state is not counted."""
    from tarnvale import _engine
    from tarnvale._lowering import lower_ops

    empty = lower_ops(n_qubits, []).compile()
    full = lower_ops(n_qubits, [("H", [q]) for q in range(n_qubits)]).compile()
    t_empty = best_time(lambda: _engine.simulate(empty))
    t_full = best_time(lambda: _engine.simulate(full))
    src = np.ones(2**n_qubits, dtype=np.complex128)
    dst = np.empty_like(src)
    t_copy = best_time(lambda: np.copyto(dst, src))
    return {"gate": (t_full - t_empty) / n_qubits, "copy": t_copy}


# Sampling.

def shots(n_qubits: int = 20, n_shots: int = 100_000) -> dict:
    from tarnvale import _engine

    rng = np.random.default_rng(SEED)
    amplitudes = rng.normal(size=2**n_qubits) + 1j * rng.normal(size=2**n_qubits)
    probabilities = np.abs(amplitudes) ** 2
    probabilities /= probabilities.sum()
    t_engine = best_time(lambda: _engine.sample_probabilities(probabilities, n_shots, SEED))
    generator = np.random.default_rng(SEED)
    t_numpy = best_time(lambda: generator.choice(probabilities.size, size=n_shots, p=probabilities))
    return {"engine": t_engine, "numpy": t_numpy}


# Exact vector search.

def search(rows: int = 100_000, dimension: int = 768, top_k: int = 10) -> dict:
    from tarnvale import _engine

    rng = np.random.default_rng(SEED)
    data = rng.normal(size=(rows, dimension)).astype(np.float32)
    ids = [f"id{i}" for i in range(rows)]
    queries = rng.normal(size=(8, dimension)).astype(np.float32)

    index = _engine.VectorIndex(dimension, "cosine")
    start = time.perf_counter()
    index.upsert(ids, data)
    t_upsert = time.perf_counter() - start

    normalised = data / np.linalg.norm(data, axis=1, keepdims=True)

    def numpy_top_k(query):
        scores = normalised @ (query / np.linalg.norm(query))
        best = np.argpartition(-scores, top_k)[:top_k]
        return best[np.argsort(-scores[best], kind="stable")]

    for query in queries[:2]:  # both must find the same rows
        engine_rows = sorted(int(i[2:]) for i in index.query(query, top_k)[0])
        if engine_rows != sorted(numpy_top_k(query).tolist()):
            raise AssertionError("engine and numpy top-k differ")
    t_engine = min(best_time(lambda q=q: index.query(q, top_k)) for q in queries)
    t_numpy = min(best_time(lambda q=q: numpy_top_k(q)) for q in queries)
    result = {"engine": t_engine, "numpy": t_numpy, "upsert": t_upsert, "faiss": None}
    try:
        import faiss
    except ImportError:
        return result
    # faiss's exact flat index on normalised rows: inner product is the cosine. One query at a time.
    flat = faiss.IndexFlatIP(dimension)
    flat.add(normalised.astype(np.float32))
    unit_queries = (queries / np.linalg.norm(queries, axis=1, keepdims=True)).astype(np.float32)
    for query, unit in zip(queries[:2], unit_queries[:2]):
        engine_rows = sorted(int(i[2:]) for i in index.query(query, top_k)[0])
        if engine_rows != sorted(flat.search(unit[None, :], top_k)[1][0].tolist()):
            raise AssertionError("engine and faiss top-k differ")
    result["faiss"] = min(best_time(lambda u=u: flat.search(u[None, :], top_k)) for u in unit_queries)
    return result
