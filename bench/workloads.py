"""The measured workloads. Each runs in its own process (see run.py) so that the
thread-count environment is read before any OpenMP runtime starts; each returns
plain numbers in seconds."""

from __future__ import annotations

import time
from typing import Callable

import numpy as np

LAYERS = 20
SEED = 1234


def best_time(fn: Callable[[], object], budget: float = 2.0, max_runs: int = 7, slow: float = 15.0) -> float:
    """Fastest of several runs: at least three (the first doubles as warm-up) until `budget`
    seconds are spent; a single run that takes `slow` seconds or more is taken as it is."""
    times: list[float] = []
    while len(times) < max_runs:
        start = time.perf_counter()
        fn()
        times.append(time.perf_counter() - start)
        if times[-1] >= slow or (len(times) >= 3 and sum(times) >= budget):
            break
    return min(times)


def layered_angles(n_qubits: int) -> np.ndarray:
    """Angles of the layered circuit: (layers, qubits, 2) for RY then RZ."""
    return np.random.default_rng(SEED).uniform(0, 2 * np.pi, size=(LAYERS, n_qubits, 2))


# Layered random circuit: RY and RZ on every qubit, then a CNOT ladder, LAYERS times.

def engine_layered(n_qubits: int) -> tuple[Callable[[], object], Callable[[], np.ndarray]]:
    from tarnvale import _engine
    from tarnvale._lowering import lower_ops

    ops = []
    for layer in layered_angles(n_qubits):
        for q, (ry, rz) in enumerate(layer):
            ops += [("RY", [q], [ry]), ("RZ", [q], [rz])]
        ops += [("CNOT", [q, q + 1]) for q in range(n_qubits - 1)]
    program = lower_ops(n_qubits, ops).compile()
    run = lambda: _engine.simulate(program)  # noqa: E731
    return run, run


def lightning_layered(n_qubits: int) -> tuple[Callable[[], object], Callable[[], np.ndarray]]:
    import pennylane as qml

    ops = []
    for layer in layered_angles(n_qubits):
        for q, (ry, rz) in enumerate(layer):
            ops += [qml.RY(ry, wires=q), qml.RZ(rz, wires=q)]
        ops += [qml.CNOT(wires=[q, q + 1]) for q in range(n_qubits - 1)]
    tape = qml.tape.QuantumScript(ops, [qml.state()])
    device = qml.device("lightning.qubit", wires=n_qubits, c_dtype=np.complex128)
    run = lambda: device.execute(tape)  # noqa: E731
    return run, run


def qsim_layered(n_qubits: int, threads: int) -> tuple[Callable[[], object], Callable[[], np.ndarray]]:
    import cirq
    import qsimcirq

    qubits = cirq.LineQubit.range(n_qubits)
    circuit = cirq.Circuit()
    for layer in layered_angles(n_qubits):
        circuit.append(cirq.Moment(cirq.ry(ry)(q) for q, (ry, _) in zip(qubits, layer)))
        circuit.append(cirq.Moment(cirq.rz(rz)(q) for q, (_, rz) in zip(qubits, layer)))
        circuit.append(cirq.CNOT(a, b) for a, b in zip(qubits, qubits[1:]))
    simulator = qsimcirq.QSimSimulator(qsimcirq.QSimOptions(cpu_threads=threads))  # single precision, fused gates
    run = lambda: simulator.simulate(circuit, qubit_order=qubits)  # noqa: E731
    return run, lambda: run().final_state_vector


LAYERED = {"engine": engine_layered, "lightning": lightning_layered, "qsim": qsim_layered}


def layered(simulator: str, n_qubits: int, threads: int) -> dict:
    maker = LAYERED[simulator]
    run, _ = maker(n_qubits, threads) if simulator == "qsim" else maker(n_qubits)
    return {"seconds": best_time(run)}


def agreement(n_qubits: int = 10) -> dict:
    """Fidelities of the peers' states with the engine's on the same layered circuit."""
    reference = engine_layered(n_qubits)[1]()
    out = {}
    for name in ("lightning", "qsim"):
        maker = LAYERED[name]
        try:
            run = (maker(n_qubits, 1) if name == "qsim" else maker(n_qubits))[1]
        except ImportError:
            continue  # a peer that is not installed is reported as n/a
        out[name] = float(abs(np.vdot(reference, np.asarray(run(), dtype=np.complex128))) ** 2)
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
    return {"engine": t_engine, "numpy": t_numpy, "upsert": t_upsert}
