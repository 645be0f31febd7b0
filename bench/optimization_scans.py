"""Gate-list scans of the optimisation passes: straightforward forms against the package's.

The straightforward forms below follow the passes step by step (pairwise checks, repeated
sweeps, list searches); the package computes the same results by per-qubit bookkeeping.
Each row checks that both give the same result and prints both times and their ratio.

    python bench/optimization_scans.py [--gates 10000] [--qubits 16] [--skip-slow]
"""

from __future__ import annotations

import argparse
import time

import numpy as np

from tarnvale.core import GateProgram
from tarnvale.optimization import commutation, op_merging, parallelization, pattern_rewrite

ONE = ["H", "X", "Y", "Z", "S", "T", "RX", "RY", "RZ", "GPI", "GPI2"]
TWO = ["CNOT", "CZ", "SWAP", "MS"]


def random_program(n_gates: int, n_qubits: int, kinds: list[str], seed: int) -> GateProgram:
    rng = np.random.default_rng(seed)
    program = GateProgram(n_qubits)
    for _ in range(n_gates):
        kind = kinds[rng.integers(len(kinds))]
        arity = 1 if kind in ONE else 2
        targets = [int(q) for q in rng.choice(n_qubits, size=arity, replace=False)]
        params = None
        if kind in ("RX", "RY", "RZ", "MS"):
            params = {"angle": float(rng.uniform(-3, 3))}
        elif kind in ("GPI", "GPI2"):
            params = {"phi": float(rng.choice([0.0, 0.5, 1.5]))}
        program.add_gate(kind, targets, parameters=params)
    return program


# Straightforward forms ---------------------------------------------------------------------

def layers_by_sweeps(circuit):
    """Repeated first-fit sweeps; a gate passed over keeps later gates off its qubits."""
    remaining = list(enumerate(circuit.gates))
    layers = []
    while remaining:
        used, blocked, layer, rest = set(), set(), [], []
        for index, gate in remaining:
            qubits = parallelization._qubits(gate)
            if qubits & (used | blocked):
                blocked |= qubits
                rest.append((index, gate))
            else:
                used |= qubits
                layer.append((index, gate))
        layers.append(parallelization.ParallelLayer(len(layers), layer, used, len(layers)))
        remaining = rest
    return layers


def levels_by_dependency_rounds(circuit):
    gates = circuit.gates
    qubits = [parallelization._qubits(g) for g in gates]
    deps = [[j for j in range(i) if qubits[i] & qubits[j]] for i in range(len(gates))]
    scheduled, done = [], set()
    available = [i for i in range(len(gates)) if not deps[i]]
    while available:
        scheduled += available
        done.update(available)
        available = [i for i in range(len(gates)) if i not in done and all(d in done for d in deps[i])]
    return scheduled


def depth_order_by_sweep(gates):
    can = commutation.can_commute
    unplaced = list(range(len(gates)))
    order = []
    while unplaced:
        group, rest = [unplaced[0]], []
        for j in unplaced[1:]:
            # j must commute with every unplaced gate before it: group members and overtaken gates.
            if all(can(gates[j], gates[k]) for k in group + rest):
                group.append(j)
            else:
                rest.append(j)
        order += group
        unplaced = rest
    return order


def fusion_scan_by_finders(circuit):
    fuser = op_merging.GateFuser(circuit)
    found, i = [], 0
    while i < len(circuit.gates):
        hit = fuser._find_inverse_pair(i) or fuser._find_rotation_sequence(i) or fuser._find_single_qubit_sequence(i)
        if hit:
            found.append(hit)
        i = hit.end_idx + 1 if hit else i + 1
    return found


def templates_by_list_search(circuit):
    optimizer = pattern_rewrite.TemplateOptimizer(circuit)
    matches = sorted(optimizer.find_matches(), key=lambda m: m[0], reverse=True)
    covered = {k for start, t in matches for k in range(start, start + len(t.pattern))}
    gates, result, i = circuit.gates, GateProgram(n_qubits=circuit.n_qubits), 0
    while i < len(gates):
        hit = next((t for start, t in matches if start == i), None) if i in covered else None
        if hit is None:
            pattern_rewrite._copy_gate(result, gates[i])
            i += 1
        else:
            for gate in optimizer._create_replacement_gates(i, hit):
                pattern_rewrite._copy_gate(result, gate)
            i += len(hit.pattern)
    return result


def gates_of(program):
    return [(g.gate_type, list(g.targets), g.parameters) for g in program.gates]


# Running -----------------------------------------------------------------------------------

def timed(fn, *args):
    start = time.perf_counter()
    value = fn(*args)
    return value, time.perf_counter() - start


def main() -> None:
    parser = argparse.ArgumentParser()
    parser.add_argument("--gates", type=int, default=10_000)
    parser.add_argument("--qubits", type=int, default=16)
    parser.add_argument("--skip-slow", action="store_true", help="leave out the dependency-round and regrouping forms")
    args = parser.parse_args()
    n, q = args.gates, args.qubits

    mixed = random_program(n, q, ONE + TWO, seed=1)
    diagonal = random_program(n, q, ["Z", "S", "T", "RZ", "CZ", "CNOT", "H", "X"], seed=2)
    # A Hadamard layer then a CNOT chain: every H's run search passes over half the program.
    single = GateProgram(max(2, n // 2))
    for qubit in range(single.n_qubits):
        single.add_gate("H", qubit)
    single.add_entangling_layer("CNOT", "linear")
    cliffords = random_program(n, 2, ["H", "X", "Z", "S", "T"], seed=4)

    rows = [
        ("find_parallel_layers", lambda: layers_by_sweeps(mixed), lambda: parallelization.find_parallel_layers(mixed),
         lambda a, b: a == b),
        ("find_fusion_opportunities", lambda: fusion_scan_by_finders(single),
         lambda: op_merging.identify_fusion_opportunities(single), lambda a, b: a == b),
        ("apply_templates", lambda: templates_by_list_search(cliffords),
         lambda: pattern_rewrite.apply_peephole_optimization(cliffords), lambda a, b: gates_of(a) == gates_of(b)),
    ]
    if not args.skip_slow:
        rows += [
            ("optimize_for_parallelism", lambda: levels_by_dependency_rounds(mixed),
             lambda: parallelization.optimize_for_parallelism(mixed),
             lambda a, b: [mixed.gates[i].targets for i in a] == [g.targets for g in b.gates]),
            ("reorder_commuting_gates", lambda: depth_order_by_sweep(diagonal.gates),
             lambda: commutation.reorder_commuting_gates(diagonal),
             lambda a, b: [diagonal.gates[i].targets for i in a] == [g.targets for g in b.gates]),
        ]

    print(f"{n} gates, {q} qubits")
    print(f"{'operation':28s} {'straightforward s':>18s} {'package s':>10s} {'ratio':>9s}")
    for name, before, after, same in rows:
        expected, t_before = timed(before)
        actual, t_after = timed(after)
        assert same(expected, actual), name
        print(f"{name:28s} {t_before:18.3f} {t_after:10.4f} {t_before / t_after:9.1f}")


if __name__ == "__main__":
    main()
