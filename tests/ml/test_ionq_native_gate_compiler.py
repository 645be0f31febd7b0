"""The native gate compiler: QIS circuits rewritten into GPI, GPI2 and MS, equal up to global phase."""

import asyncio
import copy
import math
import re

import cirq
import cirq_ionq
import numpy as np
import pytest

from fakes.ionq_server import TEST_API_KEY, ionq_server  # noqa: F401  (fixture)
from program_checks import assert_equal_up_to_phase
from tarnvale._lowering import _ionq_qubits, lower_ionq_json
from tarnvale.ml.ionq_native_gate_compiler import IonQNativeGateCompiler
from tarnvale.ml.vendor_job_pool import VendorJobPool

pytestmark = pytest.mark.timeout(60)

ONE = ["h", "x", "y", "z", "s", "si", "t", "ti", "v", "vi", "rx", "ry", "rz"]
TWO = ["cnot", "swap", "xx", "yy", "zz"]


def random_circuit(rng, n_qubits, n_gates):
    gates = []
    for _ in range(n_gates):
        if n_qubits > 1 and rng.random() < 0.4:
            name = TWO[rng.integers(len(TWO))]
            a, b = (int(q) for q in rng.choice(n_qubits, 2, replace=False))
            entry = {"gate": name, "control": a, "target": b} if name == "cnot" else {"gate": name, "targets": [a, b]}
        else:
            name = ONE[rng.integers(len(ONE))]
            entry = {"gate": name, "target": int(rng.integers(n_qubits))}
        if name in ("rx", "ry", "rz", "xx", "yy", "zz") or (name == "z" and rng.random() < 0.3):
            entry["rotation"] = float(rng.uniform(-4, 4))
        gates.append(entry)
    return {"qubits": n_qubits, "circuit": gates}


def test_random_circuits_keep_their_unitary():
    rng = np.random.default_rng(2024)
    compiler = IonQNativeGateCompiler()
    seen = set()
    for _ in range(150):
        source = random_circuit(rng, int(rng.integers(1, 6)), int(rng.integers(1, 15)))
        seen |= {g["gate"] for g in source["circuit"]}
        native = compiler.compile_circuit(source)
        assert native["gateset"] == "native" and native["qubits"] == source["qubits"]
        assert {g["gate"] for g in native["circuit"]} <= {"gpi", "gpi2", "ms"}
        assert_equal_up_to_phase(lower_ionq_json(native).unitary(), lower_ionq_json(source).unitary())
    assert seen == set(ONE) | set(TWO)


@pytest.mark.parametrize("optimize", [True, False])
def test_every_gate_alone_and_with_several_targets(optimize):
    compiler = IonQNativeGateCompiler(optimize_depth=optimize)
    cases = [{"gate": g, "target": 1, **({"rotation": 0.7} if g in ("rx", "ry", "rz") else {})} for g in ONE]
    cases += [{"gate": "h", "targets": [0, 2]}, {"gate": "z", "target": 0, "rotation": 1.1},
              {"gate": "cx", "control": 2, "target": 0}, {"gate": "cnot", "controls": [1], "target": 2},
              {"gate": "zz", "targets": [2, 0], "rotation": -0.4}, {"gate": "swap", "targets": [0, 1]}]
    for entry in cases:
        source = {"qubits": 3, "circuit": [entry]}
        native = compiler.compile_circuit(source)
        assert_equal_up_to_phase(lower_ionq_json(native).unitary(), lower_ionq_json(source).unitary())


def test_native_entries_read_like_cirq_ionq_gates():
    # One entry of each kind against cirq-ionq's own gates, which take turns.
    cases = [
        ({"gate": "gpi", "target": 0, "phase": 0.3}, cirq_ionq.GPIGate(phi=0.3), 1),
        ({"gate": "gpi2", "target": 0, "phase": 0.85}, cirq_ionq.GPI2Gate(phi=0.85), 1),
        ({"gate": "ms", "targets": [0, 1], "phases": [0.1, 0.6]}, cirq_ionq.MSGate(phi0=0.1, phi1=0.6), 2),
        ({"gate": "ms", "targets": [0, 1], "phases": [0.2, 0.3], "angle": 0.125},
         cirq_ionq.MSGate(phi0=0.2, phi1=0.3, theta=0.125), 2),
    ]
    for entry, gate, n in cases:
        ours = lower_ionq_json({"qubits": n, "gateset": "native", "circuit": [entry]}).unitary()
        np.testing.assert_allclose(ours, cirq.unitary(gate), atol=1e-12)
    # And a compiled CNOT, run through cirq-ionq's gates, is a CNOT up to phase.
    native = IonQNativeGateCompiler(optimize_depth=False).compile_circuit(
        {"qubits": 2, "circuit": [{"gate": "cnot", "control": 0, "target": 1}]})
    q = cirq.LineQubit.range(2)
    ops = []
    for g in native["circuit"]:
        if g["gate"] == "ms":
            ops.append(cirq_ionq.MSGate(phi0=g["phases"][0], phi1=g["phases"][1], theta=g["angle"])(*q))
        else:
            kind = cirq_ionq.GPIGate if g["gate"] == "gpi" else cirq_ionq.GPI2Gate
            ops.append(kind(phi=g["phase"])(q[g["target"]]))
    assert_equal_up_to_phase(cirq.unitary(cirq.Circuit(ops)), cirq.unitary(cirq.CNOT))


def test_the_callers_circuit_is_never_changed_and_native_circuits_come_back_as_copies():
    source = {"qubits": 2, "circuit": [{"gate": "h", "target": 0}, {"gate": "cnot", "control": 0, "target": 1}],
              "metadata": {"k": 1}}
    before = copy.deepcopy(source)
    compiler = IonQNativeGateCompiler()
    native = compiler.compile_circuit(source)
    assert source == before and set(native) == {"qubits", "gateset", "circuit"}
    again = compiler.compile_circuit(native)
    assert again == native and again is not native and again["circuit"][0] is not native["circuit"][0]
    assert [g for g in native["circuit"] if g["gate"] == "ms"] == [
        {"gate": "ms", "targets": [0, 1], "phases": [0.0, 0.0], "angle": 0.25}]
    assert native["circuit"][0] == {"gate": "gpi2", "target": 0, "phase": 0.25}


@pytest.mark.parametrize("entry, message", [
    ({"gate": "ccx", "targets": [2], "controls": [0, 1]}, "'ccx'"),
    ({"gate": "cnot", "controls": [0, 1], "target": 2}, "'cnot'"),
    ({"gate": "rx", "control": 0, "target": 1, "rotation": 0.1}, "controlled IonQ gate 'rx'"),
    ({"gate": "gpi", "target": 0, "phase": 0.1}, "'gpi'"),
    ({"gate": "rx", "target": 0}, "'rx' needs 'rotation'"),
    ({"gate": "xx", "targets": [0], "rotation": 0.1}, "'xx' needs two targets"),
    ({"gate": "h"}, "'h' has no target"),
])
def test_gates_it_cannot_compile_are_named(entry, message):
    compiler = IonQNativeGateCompiler()
    with pytest.raises(ValueError, match=message):
        compiler.compile_circuit({"qubits": 3, "circuit": [entry]})
    assert compiler.get_stats()["circuits_compiled"] == 0


@pytest.mark.parametrize("circuit", [
    {"qubits": 1, "circuit": [{"gate": "rx", "target": 0, "rotation": math.nan}]},
    {"qubits": 1, "circuit": [{"gate": "rx", "target": 0, "rotation": math.inf}]},
    {"qubits": 1, "circuit": [{"gate": "x", "target": 0, "rotation": 0.5}]},
    {"qubits": 1, "circuit": [{"gate": "h", "target": 3}]},
    {"qubits": 2, "circuit": [{"gate": "ry", "targets": [0, -1], "rotation": 0.2}]},
    {"qubits": 2, "circuit": [{"gate": "cnot", "control": 1, "target": 1}]},
    {"qubits": 2, "circuit": [{"gate": "zz", "targets": [0, 1], "rotation": -math.inf}]},
    {"qubits": 1, "circuit": [{"gate": "rx", "target": 0}]},
    {"qubits": 1, "circuit": [{"gate": "ry", "target": 0, "rotation": "half"}]},
    {"qubits": 1, "circuit": [{"gate": "rz", "target": 0, "rotation": [0.1]}]},
    {"qubits": 2, "circuit": [{"gate": "xx", "targets": [0, 1], "rotation": 1j}]},
    {"qubits": 0, "circuit": []},
    {"qubits": 2, "gateset": "native", "circuit": [{"gate": "gpi", "target": 2, "phase": 0.1}]},
])
def test_what_the_lowering_refuses_is_refused_alike(circuit):
    with pytest.raises(ValueError) as refused:
        lower_ionq_json(circuit).compile()
    compiler = IonQNativeGateCompiler()
    with pytest.raises(ValueError, match=re.escape(str(refused.value))):
        compiler.compile_circuit(circuit)
    assert compiler.get_stats()["circuits_compiled"] == 0


def test_the_peephole_removes_pairs_that_cancel_and_counts_them():
    compiler = IonQNativeGateCompiler()
    assert compiler.get_stats() == {"circuits_compiled": 0, "total_gates_compiled": 0, "total_gates_reduced": 0,
                                    "avg_reduction_pct": 0.0}
    # X·X cancels; two CNOTs in a row meet with GPI2(−¼ turn)·GPI2(¼ turn) on the control.
    source = {"qubits": 2, "circuit": [{"gate": "x", "target": 0}, {"gate": "x", "target": 0},
                                       {"gate": "cnot", "control": 0, "target": 1},
                                       {"gate": "cnot", "control": 0, "target": 1}]}
    plain = IonQNativeGateCompiler(optimize_depth=False).compile_circuit(source)
    native = compiler.compile_circuit(source)
    assert len(plain["circuit"]) == 12 and len(native["circuit"]) == 8
    assert_equal_up_to_phase(lower_ionq_json(native).unitary(), lower_ionq_json(plain).unitary())
    # An MS between two one-qubit gates keeps them apart.
    blocked = compiler.compile_circuit({"qubits": 2, "circuit": [
        {"gate": "x", "target": 0}, {"gate": "xx", "targets": [0, 1], "rotation": 0.3}, {"gate": "x", "target": 0}]})
    assert [g["gate"] for g in blocked["circuit"]] == ["gpi", "ms", "gpi"]
    assert compiler.get_stats() == {"circuits_compiled": 2, "total_gates_compiled": 7, "total_gates_reduced": 4,
                                    "avg_reduction_pct": pytest.approx((4 / 12 * 100 + 0.0) / 2)}
    assert compiler.optimize_fidelity is True


def test_the_service_answers_the_same_histogram_with_and_without_compilation(ionq_server):
    rng = np.random.default_rng(5)
    sources = [random_circuit(rng, 3, 10) for _ in range(3)]
    compiler = IonQNativeGateCompiler()
    circuits = sources + [compiler.compile_circuit(c) for c in sources]

    async def go():
        async with VendorJobPool(TEST_API_KEY, base_url=ionq_server.api_url()) as pool:
            ids = await pool.submit_batch(circuits)
            return await pool.get_results_parallel(ids, polling_interval=0.01)

    results = asyncio.run(go())
    for plain, native in zip(results[:3], results[3:]):
        assert plain.measurements.keys() == native.measurements.keys()
        for key, p in plain.measurements.items():
            assert native.measurements[key] == pytest.approx(p, abs=1e-12)


def test_circuits_beyond_the_simulator_compile():
    compiled = IonQNativeGateCompiler().compile_circuit(
        {"qubits": 64, "circuit": [{"gate": "h", "target": 63}, {"gate": "cnot", "control": 0, "target": 63}]})
    assert compiled["qubits"] == 64 and {q for g in compiled["circuit"] for q in _ionq_qubits(g, "target", "targets")} == {0, 63}
    with pytest.raises(ValueError, match="qubit index 64 out of range for 64 qubit"):
        IonQNativeGateCompiler().compile_circuit({"qubits": 64, "circuit": [{"gate": "x", "target": 64}]})
