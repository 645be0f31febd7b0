import collections
import copy
import dataclasses
import functools
import hashlib
import json
import math
import random
import threading
import types
import uuid

import ml_dtypes
import numpy as np
import pandas as pd
import pytest
import torch
from hypothesis import given, settings
from hypothesis import strategies as st

import fresh_python
from odd_values import Count, Loss, Metres, Name, Plain, Quantity, holding_itself, notebook, with_padding

from tarnvale.backends.device_contract import CircuitBuilder
from tarnvale.core.gate_program import GateProgram
from tarnvale.optimization.tiered_memo import TieredMemo
from tarnvale.runtime.outcome_memo import OutcomeMemo


def test_least_recently_used_order():
    memo = OutcomeMemo(max_size=2)
    memo.put("a", 1)
    memo.put("b", 2)
    assert memo.get("a") == 1
    memo.put("c", 3)  # "b" is the least recently used
    assert ("a" in memo, "b" in memo, "c" in memo, len(memo)) == (True, False, True, 2)
    memo.put("a", 10)  # stored again: replaced, moved to the end, nothing evicted
    assert list(memo.cache.items()) == [("c", 3), ("a", 10)]
    assert "c" in memo  # membership neither counts nor reorders
    memo.put("d", 4)
    assert list(memo.cache) == ["a", "d"]
    assert (memo.hits, memo.misses) == (1, 0)


def test_stats_none_values_and_clear():
    memo = OutcomeMemo(max_size=7.9)
    assert memo.stats() == {"size": 0, "max_size": 7, "hits": 0, "misses": 0, "total_requests": 0, "hit_rate": 0.0}
    memo.put("none", None)
    assert memo.get("none") is None
    for key in ("x", "y", "z"):
        assert memo.get(key) is None
    assert memo.stats() == {"size": 1, "max_size": 7, "hits": 1, "misses": 3, "total_requests": 4,
                            "hit_rate": 0.25}
    value = [1]
    memo.put("shared", value)
    assert memo.get("shared") is value
    memo.clear()
    assert (len(memo), memo.hits, memo.misses, memo.max_size) == (0, 0, 0, 7)


@pytest.mark.parametrize("call", [
    lambda m: m.get(1),
    lambda m: m.put(b"k", 1),
    lambda m: 1 in m,
    lambda m: m.get(type("S", (str,), {})("k")),
    lambda m: OutcomeMemo.generate_key("c", [("a", 1)]),
])
def test_wrong_types_change_nothing(call):
    memo = OutcomeMemo()
    memo.put("k", 1)
    before = (list(memo.cache.items()), memo.hits, memo.misses)
    with pytest.raises(TypeError):
        call(memo)
    assert (list(memo.cache.items()), memo.hits, memo.misses) == before
    with pytest.raises(TypeError):
        OutcomeMemo("10")


def test_memo_without_capacity_holds_nothing():
    memo = OutcomeMemo(max_size=0)
    memo.put("a", 1)
    memo.put("a", 2)
    assert len(memo) == 0 and memo.get("a") is None


class Text:
    def __init__(self, text):
        self.text = text

    def __str__(self):
        return self.text


def test_keys():
    abc = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"
    assert OutcomeMemo.generate_key(Text("abc")) == abc[:16]
    assert OutcomeMemo().generate_key(Text("abc"), {}) == abc[:16]
    params = {"b": [1, 2.5], "a": "é"}
    expected = hashlib.sha256(("abc" + json.dumps(params, sort_keys=True)).encode()).hexdigest()[:16]
    assert OutcomeMemo.generate_key(Text("abc"), params) == expected
    assert OutcomeMemo.generate_key(Text("abc"), {"a": "é", "b": [1, 2.5]}) == expected
    with pytest.raises(TypeError):
        OutcomeMemo.generate_key("c", {"a": np.arange(2)})


@pytest.mark.parametrize("first, second", [
    (np.zeros(2000), np.concatenate([np.zeros(1000), [1.0], np.zeros(999)])),  # summarised past 1,000 entries
    (np.array([0.1234567891]), np.array([0.1234567892])),  # rounded to 8 digits
    (torch.tensor(0.10001), torch.tensor(0.10002)),  # rounded to 4 digits
    (torch.tensor([0.10001], requires_grad=True), torch.tensor([0.10002], requires_grad=True)),
])
def test_distinct_array_circuits_get_distinct_keys(first, second):
    def circuit(data):
        return {"gates": [{"type": "encoding", "data": data}]}

    options = np.get_printoptions()
    assert OutcomeMemo.generate_key(circuit(first)) != OutcomeMemo.generate_key(circuit(second))
    assert OutcomeMemo.generate_key(circuit(first)) == OutcomeMemo.generate_key(circuit(copy.deepcopy(first)))
    assert np.get_printoptions() == options


def test_threads_leave_it_consistent():
    memo = OutcomeMemo(max_size=50)
    lookups = [0] * 8
    errors = []

    def work(index):
        rng = random.Random(index)
        try:
            for _ in range(10_000):
                key = f"k{rng.randrange(120)}"
                op = rng.random()
                if op < 0.45:
                    memo.get(key)
                    lookups[index] += 1
                elif op < 0.9:
                    memo.put(key, index)
                elif op < 0.97:
                    _ = key in memo
                else:
                    memo.stats()
        except Exception as exc:  # pragma: no cover - reported below
            errors.append(exc)

    threads = [threading.Thread(target=work, args=(i,)) for i in range(8)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    stats = memo.stats()
    assert errors == []
    assert stats["size"] <= 50 and stats["size"] == len(memo.cache)
    assert stats["hits"] + stats["misses"] == sum(lookups)


def _program(gate, target, angle):
    return GateProgram(2).add_gate(gate, target, parameters={"angle": angle})


def _device_circuit(gate, target, angle):
    return getattr(CircuitBuilder(2), gate.lower())(target, angle).build()


@pytest.mark.parametrize("build", [_program, _device_circuit], ids=["gate program", "device circuit"])
@pytest.mark.parametrize("other", [("RX", 0, 0.1), ("RY", 1, 0.1), ("RY", 0, 2.5), ("RX", 1, 2.5)],
                         ids=["gate kind", "target", "angle", "all three"])
def test_circuits_that_differ_in_a_gate_get_different_keys(build, other):
    # Both circuit forms print a summary (qubit, gate and parameter counts) that these share.
    base = build("RY", 0, 0.1)
    assert str(base) == str(build(*other))
    assert OutcomeMemo.generate_key(base) != OutcomeMemo.generate_key(build(*other))
    assert OutcomeMemo.generate_key(base, {"shots": 100}) == OutcomeMemo.generate_key(build("RY", 0, 0.1),
                                                                                      {"shots": 100})
    memo = OutcomeMemo()
    memo.put(OutcomeMemo.generate_key(base), "result of RY(0.1) on qubit 0")
    assert memo.get(OutcomeMemo.generate_key(build(*other))) is None


def _cirq_circuit(gate, target, angle, measured=0):
    import cirq

    return cirq.Circuit(getattr(cirq, gate.lower())(angle)(cirq.LineQubit(target)),
                        cirq.measure(cirq.LineQubit(measured), key="m"))


def _qiskit_circuit(gate, target, angle, measured=0):
    import qiskit

    circuit = qiskit.QuantumCircuit(2, 1)
    getattr(circuit, gate.lower())(angle, target)
    circuit.measure(measured, 0)
    return circuit


def _pennylane_script(gate, target, angle, measured=0):
    import pennylane as qml

    return qml.tape.QuantumScript([getattr(qml, gate)(angle, target)], [qml.expval(qml.Z(measured))])


@pytest.mark.parametrize("build", [_cirq_circuit, _qiskit_circuit, _pennylane_script],
                         ids=["cirq", "qiskit", "pennylane"])
@pytest.mark.parametrize("other", [("RY", 0, 0.1000001), ("RX", 0, 0.1), ("RY", 1, 0.1), ("RY", 0, 0.1, 1)],
                         ids=["angle", "gate kind", "target", "measured qubit"])
def test_framework_circuits_that_differ_in_a_gate_get_different_keys(build, other):
    # Their text forms round angles (a diagram) or count gates only (a script's summary).
    base = build("RY", 0, 0.1)
    assert OutcomeMemo.generate_key(base) != OutcomeMemo.generate_key(build(*other))
    assert OutcomeMemo.generate_key(base) == OutcomeMemo.generate_key(build("RY", 0, 0.1))


def test_keys_load_no_framework():
    # Only a framework's own circuit brings the framework in.
    code = ("import sys\n"
            "from tarnvale.backends.device_contract import CircuitBuilder\n"
            "from tarnvale.runtime.outcome_memo import OutcomeMemo\n"
            "OutcomeMemo.generate_key(CircuitBuilder(2).h(0).rx(1, 0.3).build())\n"
            "OutcomeMemo.generate_key({'gates': [{'type': 'rx', 'angle': 0.1}]})\n"
            "print(sorted({'qiskit', 'cirq', 'pennylane', 'torch'} & set(sys.modules)))\n")
    assert fresh_python.run(code, check=True).stdout.splitlines()[-1] == "[]"


def _keys_tell_apart(first, second):
    """Two builds of `first` share one key; `second` has another, and no result of `first` is
    returned for it."""
    key = OutcomeMemo.generate_key(first())
    assert OutcomeMemo.generate_key(first()) == key
    assert OutcomeMemo.generate_key(second()) != key
    memo = OutcomeMemo()
    memo.put(key, "result of the first")
    assert memo.get(OutcomeMemo.generate_key(second())) is None


def _on_qubits(operation):
    import qiskit

    circuit = qiskit.QuantumCircuit(operation.num_qubits, operation.num_clbits)
    circuit.append(operation, range(operation.num_qubits), range(operation.num_clbits))
    return circuit


def _evolution(paulis, coefficient=1.0, time=0.5):
    from qiskit.circuit.library import PauliEvolutionGate
    from qiskit.quantum_info import SparsePauliOp

    return _on_qubits(PauliEvolutionGate(SparsePauliOp(paulis, coefficient), time))


def _made_gate(flip):
    import qiskit

    content = qiskit.QuantumCircuit(1, name="u")
    (content.x if flip else content.z)(0)
    return _on_qubits(content.to_gate())


def _mcmt(gate):
    from qiskit.circuit import library

    return _on_qubits(library.MCMTGate(getattr(library, gate)(), 1, 1))


def _annotated(*modifiers):
    from qiskit.circuit import AnnotatedOperation, InverseModifier
    from qiskit.circuit.library import SGate

    return _on_qubits(AnnotatedOperation(SGate(), [InverseModifier() for _ in modifiers]))


def _clifford(seed):
    from qiskit.quantum_info import random_clifford

    return _on_qubits(random_clifford(2, seed=seed))


@pytest.mark.parametrize("first, second", [
    (lambda: _evolution("XX"), lambda: _evolution("ZZ")),
    (lambda: _evolution("XX", 0.3), lambda: _evolution("XX", 0.7)),
    (lambda: _mcmt("XGate"), lambda: _mcmt("ZGate")),
    (lambda: _annotated(), lambda: _annotated("inverse")),
    (lambda: _made_gate(True), lambda: _made_gate(False)),
    (lambda: _clifford(1), lambda: _clifford(2)),
], ids=["evolution XX or ZZ", "evolution 0.3 or 0.7 XX", "MCMT X or Z", "annotated S", "made gate u",
        "Clifford"])
def test_qiskit_operations_are_keyed_by_what_they_hold(first, second):
    # Name, qubits and params alone are alike for each pair (or, for a Clifford, missing).
    _keys_tell_apart(first, second)


def _lib():
    from qiskit.circuit import library

    return library


def _unitary(seed, dimension=4):
    from qiskit.quantum_info import random_unitary

    return random_unitary(dimension, seed=seed).data


def _pauli_evolution(paulis):
    from qiskit.circuit import Parameter
    from qiskit.quantum_info import SparsePauliOp

    return _lib().PauliEvolutionGate(SparsePauliOp(paulis), Parameter("t"))


def _pauli_measurement(paulis):
    from qiskit.quantum_info import Pauli

    return _lib().PauliProductMeasurement(Pauli(paulis))


def _delay(unit):
    from qiskit.circuit import Delay

    return Delay(10, unit)


@pytest.mark.parametrize("first, second", [
    pytest.param(lambda: _lib().AndGate(2, [1, 0]), lambda: _lib().AndGate(2, [1, 1]), id="AndGate"),
    pytest.param(lambda: _lib().BitwiseXorGate(2, 1), lambda: _lib().BitwiseXorGate(2, 2), id="BitwiseXorGate"),
    pytest.param(lambda: _lib().C3XGate(), lambda: _lib().C3XGate(ctrl_state=5), id="C3XGate"),
    pytest.param(lambda: _lib().CXGate(), lambda: _lib().CXGate(ctrl_state=0), id="CXGate"),
    pytest.param(lambda: _lib().SGate().control(2, annotated=False), lambda: _lib().TGate().control(2, annotated=False),
                 id="controlled S or T"),
    pytest.param(lambda: _delay("ns"), lambda: _delay("dt"), id="Delay"),
    pytest.param(lambda: _lib().DiagonalGate([1, 1j]), lambda: _lib().DiagonalGate([1, -1j]), id="DiagonalGate"),
    pytest.param(lambda: _lib().GraphStateGate([[0, 1, 0], [1, 0, 1], [0, 1, 0]]),
                 lambda: _lib().GraphStateGate([[0, 1, 1], [1, 0, 0], [1, 0, 0]]), id="GraphStateGate"),
    pytest.param(lambda: _lib().HamiltonianGate(np.diag([1.0, -1.0]), 0.3),
                 lambda: _lib().HamiltonianGate(np.diag([1.0, -1.0]), 0.7), id="HamiltonianGate"),
    pytest.param(lambda: _lib().Initialize([1, 0]), lambda: _lib().Initialize([0, 1]), id="Initialize"),
    pytest.param(lambda: _lib().IntegerComparatorGate(2, 1), lambda: _lib().IntegerComparatorGate(2, 1, geq=False),
                 id="IntegerComparatorGate"),
    pytest.param(lambda: _lib().Isometry(_unitary(1, 2), 0, 0), lambda: _lib().Isometry(_unitary(2, 2), 0, 0),
                 id="Isometry"),
    pytest.param(lambda: _lib().LinearFunction([[1, 0], [1, 1]]), lambda: _lib().LinearFunction([[1, 1], [0, 1]]),
                 id="LinearFunction"),
    pytest.param(lambda: _lib().MCPhaseGate(0.3, 2), lambda: _lib().MCPhaseGate(0.3, 2, ctrl_state=1),
                 id="MCPhaseGate"),
    pytest.param(lambda: _lib().MCXGate(3), lambda: _lib().MCXGate(3, ctrl_state=0), id="MCXGate"),
    pytest.param(lambda: _lib().ModularAdderGate(2), lambda: _lib().ModularAdderGate(3), id="ModularAdderGate"),
    pytest.param(lambda: _pauli_evolution("XY"), lambda: _pauli_evolution("YX"), id="PauliEvolutionGate"),
    pytest.param(lambda: _lib().PauliGate("XY"), lambda: _lib().PauliGate("YX"), id="PauliGate"),
    pytest.param(lambda: _pauli_measurement("XZ"), lambda: _pauli_measurement("ZX"), id="PauliProductMeasurement"),
    pytest.param(lambda: _lib().PermutationGate([1, 2, 0]), lambda: _lib().PermutationGate([2, 0, 1]),
                 id="PermutationGate"),
    pytest.param(lambda: _lib().PhaseOracleGate("a & b"), lambda: _lib().PhaseOracleGate("a | b"),
                 id="PhaseOracleGate"),
    pytest.param(lambda: _lib().QFTGate(2), lambda: _lib().QFTGate(3), id="QFTGate"),
    pytest.param(lambda: _lib().StatePreparation([0.6, 0.8]), lambda: _lib().StatePreparation([0.6, 0.8], inverse=True),
                 id="StatePreparation"),
    pytest.param(lambda: _lib().UCGate([_unitary(1, 2), _unitary(2, 2)]),
                 lambda: _lib().UCGate([_unitary(2, 2), _unitary(1, 2)]), id="UCGate"),
    pytest.param(lambda: _lib().UnitaryGate(_unitary(1)), lambda: _lib().UnitaryGate(_unitary(2)), id="UnitaryGate"),
    pytest.param(lambda: _lib().WeightedSumGate(2, [1, 2]), lambda: _lib().WeightedSumGate(2, [2, 1]),
                 id="WeightedSumGate"),
])
def test_qiskit_library_operations(first, second):
    _keys_tell_apart(lambda: _on_qubits(first()), lambda: _on_qubits(second()))


def _qiskit_registers(sizes, names=None, phase=0.0):
    import qiskit

    registers = [qiskit.ClassicalRegister(size, *([names[i]] if names else [])) for i, size in enumerate(sizes)]
    circuit = qiskit.QuantumCircuit(qiskit.QuantumRegister(2), *registers, global_phase=phase)
    circuit.h(0)
    circuit.measure([0, 1], [0, 1])
    return circuit


def _qiskit_expression(build):
    import qiskit
    from qiskit.circuit import Parameter

    circuit = qiskit.QuantumCircuit(2)
    circuit.rx(build(Parameter("a"), Parameter("b")), 0)
    return circuit


@pytest.mark.parametrize("first, second", [
    (lambda: _qiskit_registers([2]), lambda: _qiskit_registers([1, 1])),
    (lambda: _qiskit_registers([2], ["a"]), lambda: _qiskit_registers([2], ["b"])),
    (lambda: _qiskit_registers([2]), lambda: _qiskit_registers([2], phase=0.25)),
    (lambda: _qiskit_expression(lambda a, b: 2 * a), lambda: _qiskit_expression(lambda a, b: 3 * a)),
    (lambda: _qiskit_expression(lambda a, b: a + b), lambda: _qiskit_expression(lambda a, b: type(a)("a + b"))),
], ids=["register sizes", "register names", "global phase", "expression", "symbol named like a sum"])
def test_qiskit_circuit_shapes_and_expressions(first, second):
    # Unnamed registers and parameters are numbered afresh for each build: the keys ignore that.
    _keys_tell_apart(first, second)


class _Opaque:
    def __init__(self):
        self.lock = threading.Lock()  # read by its fields, and a lock has no exact reading


def _qiskit_unreadable(kind):
    import qiskit
    from qiskit.circuit import Gate, Instruction, Operation

    class Tuned(Gate):  # what it does lives in an attribute Qiskit knows nothing of
        def __init__(self, strength):
            super().__init__("tuned", 1, [])
            self.strength = strength

    class Failing(Gate):
        def _define(self):
            raise RuntimeError("no definition for these values")

    class Bare(Operation):
        name, num_qubits, num_clbits = "bare", 1, 0

    circuit = qiskit.QuantumCircuit(1, 1)
    if kind == "if block":
        circuit.measure(0, 0)
        with circuit.if_test((circuit.clbits[0], 1)):
            circuit.x(0)
    elif kind == "classical variable":
        circuit.add_var("flag", True)
    else:
        operation = {"gate subclass": lambda: Tuned(0.3), "failing definition": lambda: Failing("f", 1, []),
                     "bare operation": Bare, "opaque param": lambda: Instruction("g", 1, 0, [_Opaque()])}[kind]()
        circuit.append(operation, [0])
    return circuit


@pytest.mark.parametrize("build", [
    *[lambda kind=kind: _qiskit_unreadable(kind) for kind in
      ["if block", "classical variable", "gate subclass", "failing definition", "bare operation", "opaque param"]],
    _Opaque,
    lambda: {"gates": [{"type": "custom", "apply": _Opaque().__init__}]},
    lambda: {"noise": np.random.default_rng(7)},
    lambda: {"layer": torch.nn.Linear(1, 1)},
], ids=["if block", "classical variable", "gate subclass", "failing definition", "bare operation",
        "opaque param", "plain object", "dict with a method of one", "numpy generator", "torch module"])
def test_content_the_key_cannot_read_gives_a_key_of_its_own(build):
    # A default repr names an address, which a later object may reuse, and a module's leaves out its
    # weights: a miss, never another's hit.
    circuit = build()
    assert OutcomeMemo.generate_key(circuit) != OutcomeMemo.generate_key(circuit)
    assert OutcomeMemo.generate_key(circuit, {"shots": 10}) != OutcomeMemo.generate_key(circuit, {"shots": 10})


def _pennylane():
    import pennylane

    return pennylane


def _torch_angle(angle):
    import torch

    qml = _pennylane()
    return qml.tape.QuantumScript([qml.RY(torch.tensor(angle, dtype=torch.float64), 0)], [qml.expval(qml.Z(0))])


def _torch_features(first):
    import torch

    qml = _pennylane()
    features = torch.tensor([first, 0.2], dtype=torch.float64)
    return qml.tape.QuantumScript([qml.AngleEmbedding(features, [0, 1])], [qml.expval(qml.Z(0))])


def _layers(ranges):
    qml = _pennylane()
    layers = qml.StronglyEntanglingLayers(np.full((1, 3, 3), 0.1), [0, 1, 2], ranges=ranges)
    return qml.tape.QuantumScript([layers], [qml.probs(wires=[0, 1])])


@functools.cache
def _two_mid_circuit_measurements():
    qml = _pennylane()
    first, second = qml.measure(0), qml.measure(0)
    return (first, second), [*first.measurements, qml.X(0), *second.measurements]


def _mid_circuit(which):
    values, operations = _two_mid_circuit_measurements()
    return _pennylane().tape.QuantumScript(operations, [_pennylane().expval(values[which])])


@pytest.mark.parametrize("build, first, second", [
    (_torch_angle, 0.10001, 0.10002),
    (_torch_features, 0.10001, 0.10002),
    (_layers, [1], [2]),
    (_mid_circuit, 0, 1),
], ids=["torch angle", "torch features", "layer ranges", "which mid-circuit measurement"])
def test_pennylane_scripts_are_keyed_by_what_they_hold(build, first, second):
    # Each pair prints alike: torch rounds to 4 digits, an operator's repr leaves out its
    # hyperparameters, and a mid-circuit measurement's value shows only its wires.
    _keys_tell_apart(lambda: build(first), lambda: build(second))


# -- every value a circuit holds, read exactly ----------------------------------------------------------

_Angle = collections.namedtuple("_Angle", "angle")


def _f64(value):
    return torch.tensor(value, dtype=torch.float64)


def _sparse_hamiltonian_tape(diagonal):
    import scipy.sparse

    qml = _pennylane()
    hamiltonian = qml.SparseHamiltonian(scipy.sparse.csr_matrix(np.diag(diagonal)), wires=[0])
    return qml.tape.QuantumScript([qml.RX(0.1, 0)], [qml.expval(hamiltonian)])


def _objects(*items):
    array = np.empty(len(items), dtype=object)
    for index, item in enumerate(items):  # each as the object it is, not broadcast into the array
        array[index] = item
    return array


def _record_array(field):
    """One record (a=1 as int32, b=0) viewed with field a of type `field`: the same bytes."""
    record = np.zeros(1, dtype=[("a", "<i4"), ("b", "<f4")])
    record["a"] = 1
    return record.view([("a", field), ("b", "<f4")])


def _scipy(value):
    import scipy.sparse

    return scipy.sparse.csr_matrix([[value, 0.0]])


def _tagged(number, tag):
    value = Count(number)
    value.tag = tag  # held beside the number
    return value


def _scaled(factor, x):
    return factor * x


def _tree(weight):
    """A parent holding its child, which refers back to it."""
    parent = Plain(w=weight, children=[])
    parent.children.append(Plain(parent=parent, w=weight / 2))
    return parent


class _UnitList(list):
    pass


class _UnitDict(dict):
    pass


class _UnitSet(frozenset):
    pass


class _UnitTuple(tuple):
    pass


class _UnitDeque(collections.deque):
    pass


def _with_unit(kind, items, unit):
    value = kind(items)
    value.unit = unit
    return value


@pytest.mark.parametrize("build, first, second", [
    (lambda v: collections.OrderedDict(angle=_f64(v)), 0.10001, 0.10002),
    (lambda v: _f64([v]), 0.10001, 0.10002),
    (lambda v: {"a": pd.Series([v])}, 0.1000001, 0.1000002),
    (lambda v: {"w": torch.tensor([v], dtype=torch.bfloat16)}, 0.1, 0.2),
    (lambda v: _Angle(_f64(v)), 0.10001, 0.10002),
    (lambda v: {"m": _scipy(v)}, 0.1000001, 0.1000002),
    (lambda v: {"a": _objects(_f64(v), None)}, 0.10001, 0.10002),
    (_sparse_hamiltonian_tape, [1.0, -1.0], [2.0, -2.0]),
    (lambda v: {"s": _f64([[0.0, v]]).to_sparse()}, 0.10001, 0.10002),
    (lambda v: {"s": _f64([[0.0, v]]).to_sparse_csr()}, 0.10001, 0.10002),
    (lambda v: {"q": torch.quantize_per_tensor(torch.tensor([v]), 0.1, 0, torch.qint8)}, 0.1, 0.2),
    (lambda v: {"c": torch.tensor([1 + v * 1j]).conj()}, 0.10001, 0.10002),
    (lambda v: {"f": pd.DataFrame({"a": [v]})}, 0.1000001, 0.1000002),
    (lambda v: {"n": np.array([v], dtype=np.longdouble)}, 0.1, np.nextafter(np.longdouble(0.1), 1)),
    (lambda v: {"r": _record_array(v)}, "<i4", "<f4"),
    (lambda v: {"w": np.array([0x38], dtype=np.uint8).view(getattr(ml_dtypes, v))}, "float8_e4m3fn",
     "float8_e4m3b11fnuz"),
    (lambda v: {"dtype": v}, torch.float64, torch.float32),
    (lambda v: {"shape": torch.Size(v)}, [2, 3], [3, 2]),
    (lambda v: {"device": torch.device(v)}, "cpu", "meta"),
    (lambda v: {"layout": v}, torch.strided, torch.sparse_coo),
    (lambda v: {"rx": Loss(v)}, 0.1011, 0.1012),
    (lambda v: {"n": Count(v)}, 1, 2),
    (lambda v: {"n": _tagged(1, v)}, "a", "b"),
    (lambda v: {"s": Name(v)}, "a", "b"),
    (lambda v: {"d": collections.deque([_f64(v)])}, 0.10001, 0.10002),
    (lambda v: types.SimpleNamespace(w=_f64(v)), 0.10001, 0.10002),
    (lambda v: collections.UserDict(w=_f64(v)), 0.10001, 0.10002),
    (lambda v: types.MappingProxyType({"w": pd.Series([v])}), 0.1234567, 0.1234568),
    (lambda v: {"p": Plain(w=_f64(v))}, 0.10001, 0.10002),
    (lambda v: {"m": np.ma.array([1.0, 2.0], mask=v)}, [0, 1], [1, 0]),
    (lambda v: {"d": getattr(__import__("tensorflow"), v)}, "float32", "float64"),
    (lambda v: {"c": _torch_angle(v)}, 0.1, 0.2),
    (lambda v: {"rx": Metres(0.5, v)}, "m", "km"),
    (lambda v: {"a": Quantity([1.0], v)}, "m", "s"),
    (lambda v: {"f": functools.partial(_scaled, v)}, 0.10001, 0.10002),
    (lambda v: {"f": functools.partial(_scaled, x=_f64(v))}, 0.10001, 0.10002),
    (lambda v: holding_itself({"w": _f64(v)}), 0.10001, 0.10002),
    (lambda v: {"layer": _tree(_f64(v))}, 0.10001, 0.10002),
    (lambda v: {"gates": [{"type": "rx", "angle": 0.5}], "note": f"calibrated at {v}"}, "0x1F", "0x20"),
    *((lambda v, kind=kind, items=items: {"a": _with_unit(kind, items, v)}, "deg", "rad")
      for kind, items in [(_UnitList, [0.5]), (_UnitDict, {"x": 0.5}), (_UnitSet, [0.5]), (_UnitTuple, [0.5]),
                          (_UnitDeque, [0.5])]),
], ids=["OrderedDict of a tensor", "bare tensor", "pandas Series", "bfloat16 tensor", "namedtuple of a tensor",
        "scipy sparse matrix", "object array of tensors", "SparseHamiltonian tapes", "sparse tensor",
        "CSR tensor", "quantized tensor", "conjugated tensor", "DataFrame", "long double array",
        "record array field types", "float8 kinds", "torch dtype", "torch shape", "torch device", "torch layout",
        "float subclass", "int subclass", "int subclass with an attribute", "str subclass",
        "deque of a tensor", "namespace of a tensor", "UserDict of a tensor", "mapping proxy of a Series",
        "plain object of a tensor", "masked arrays", "TensorFlow dtype", "PennyLane script in a dict",
        "float subclass with a slot", "array subclass with an attribute", "partial of a function",
        "partial with a keyword tensor", "dict holding itself", "object referring back to its parent",
        "text naming an address", "list subclass with a unit", "dict subclass with a unit",
        "frozenset subclass with a unit", "tuple subclass with a unit", "deque subclass with a unit"])
def test_values_a_circuit_holds_are_read_exactly(build, first, second):
    # Each pair prints alike (torch to 4 digits, pandas to 6, scipy a summary, a subclass without the
    # unit it holds), could not be read, or has the same bytes under another element type; a torch
    # dtype, shape or device is named by its text. A partial (whose repr names its function's address)
    # and a value that holds itself are read by what they hold, so that built twice they share a key;
    # text that reads like an address is text, not an object's default repr.
    _keys_tell_apart(lambda: build(first), lambda: build(second))


_X87 = np.finfo(np.longdouble).nmant == 63 and np.dtype(np.longdouble).itemsize == 16  # 80 bits in 16 bytes
_ALIGNED = np.dtype([("a", "i1"), ("b", "f8")], align=True)  # seven bytes of padding after a


@pytest.mark.parametrize("values", [
    pytest.param(np.arange(5, dtype=np.longdouble) / 3, marks=pytest.mark.skipif(not _X87, reason="no x87 padding")),
    pytest.param(np.arange(3, dtype=np.clongdouble) / 3j, marks=pytest.mark.skipif(not _X87, reason="no x87 padding")),
    np.array([(1, 0.5), (2, 1.5)], dtype=_ALIGNED),
], ids=["long doubles", "complex long doubles", "aligned records"])
def test_padding_bytes_are_no_part_of_a_key(values):
    # Padding holds whatever memory held: the same values built twice had keys of their own.
    for byte in (0x00, 0xAB):
        padded = with_padding(values, byte)
        assert np.array_equal(padded, values)
        for key_of in (OutcomeMemo.generate_key, TieredMemo().hash_params, TieredMemo().hash_circuit):
            assert key_of({"w": padded}) == key_of({"w": values})
        assert TieredMemo().hash_params(padded) == TieredMemo().hash_params(values)
        assert TieredMemo().hash_params(padded[0]) == TieredMemo().hash_params(values[0])  # a numpy scalar


@pytest.mark.parametrize("kind, circuit", [
    ("function", lambda f: {"builder": f}),
    ("class", lambda c: {"builder": c}),
    ("class", lambda c: {"builder": c()}),
    ("class", lambda c: c),
], ids=["function", "class", "object of the class", "class as the circuit"])
def test_a_function_or_class_is_keyed_by_itself_not_its_name(monkeypatch, kind, circuit):
    define = notebook(monkeypatch)
    ansatz = define("x + 1", kind)
    key = OutcomeMemo.generate_key(circuit(ansatz))
    assert OutcomeMemo.generate_key(circuit(ansatz)) == key
    assert OutcomeMemo.generate_key(circuit(define("x + 1", kind))) != key  # the cell run again


def _cirq_rx(angle):
    import cirq

    return cirq.Circuit(cirq.rx(np.float32(angle))(cirq.LineQubit(0)),
                        cirq.MatrixGate(np.diag([1, np.exp(1j * angle)]))(cirq.LineQubit(1)))


@pytest.mark.parametrize("options", [{"legacy": "1.13"}, {"formatter": {"all": lambda x: "x"}},
                                     {"precision": 2, "floatmode": "fixed", "suppress": True}],
                         ids=["legacy", "formatter", "precision"])
def test_keys_do_not_follow_the_callers_print_settings(options):
    # Cirq prints a circuit as numpy prints its angles and matrices.
    keys = [OutcomeMemo.generate_key(_cirq_rx(angle)) for angle in (0.1, 0.1000001)]
    assert keys[0] != keys[1]
    with np.printoptions(**options):
        assert [OutcomeMemo.generate_key(_cirq_rx(angle)) for angle in (0.1, 0.1000001)] == keys


@pytest.mark.parametrize("build", [
    lambda: {"m": torch.empty(2, device="meta")},
    lambda: [torch.empty(2, device="meta")],
], ids=["meta tensor in a dict", "meta tensor in a list"])
def test_a_value_without_numbers_gives_a_key_of_its_own(build):
    circuit = build()
    assert OutcomeMemo.generate_key(circuit) != OutcomeMemo.generate_key(circuit)


def test_text_no_codec_takes_is_keyed_as_written():
    # A lone surrogate (from a file name, say) is hashed, not refused.
    assert OutcomeMemo.generate_key("rx\ud800") == OutcomeMemo.generate_key("rx\ud800")
    assert OutcomeMemo.generate_key("rx\ud800") != OutcomeMemo.generate_key("rx\ud801")


def test_parameters_keep_their_json_rule():
    # The reader serves circuits only: a parameter value with no JSON form is refused.
    for value in (_f64(0.1), np.float32(0.5), pd.Series([1.0])):
        with pytest.raises(TypeError):
            OutcomeMemo.generate_key({"gates": []}, {"theta": value})


# Leaves, as (payload strategy, build, change): the payload is plain data, so that a structure can
# be built twice; `change` gives a payload whose built value differs.
_SMALL = st.lists(st.integers(-100, 100), min_size=1, max_size=3).map(tuple)  # i/8: exact from bfloat16 up
_TINY = st.lists(st.integers(-15, 14), min_size=1, max_size=3).map(tuple)  # i/8 and (i+1)/8 exact in float8 too


def _next_float(value):
    return math.nextafter(value, math.inf) if value != math.inf else math.nextafter(value, 0)


def _plus_one(values):
    return (values[0] + 1, *values[1:])


def _unsigned(dtype, values):
    return [v + 100 for v in values] if dtype.startswith("uint") else list(values)  # from -100 up to 0 up


def _torch_leaf(payload):
    dtype, values = payload
    torch_dtype = getattr(torch, dtype)
    scale = 8 if torch_dtype.is_floating_point or torch_dtype.is_complex else 1
    if scale == 8:
        return torch.tensor([v / scale for v in values], dtype=torch.float64).to(torch_dtype)
    return torch.tensor([v != 0 for v in values] if dtype == "bool" else _unsigned(dtype, values), dtype=torch_dtype)


def _numpy_leaf(payload):
    dtype, values = payload
    if dtype == "datetime64[s]":
        return np.array(values, dtype=dtype)
    if dtype == "str":
        return np.array([str(v) for v in values])
    if dtype == "object":
        return _objects(*(v / 8 for v in values))
    scale = 8 if np.dtype(dtype).kind in "fc" else 1
    return np.array([v / scale for v in values] if scale == 8 else [v != 0 for v in values] if dtype == "bool"
                    else _unsigned(dtype, values), dtype=dtype)


def _change_bool_first(payload):
    dtype, values = payload
    first = (0 if values[0] else 1) if dtype == "bool" else values[0] + 1
    return dtype, (first, *values[1:])


def _pennylane_leaf(payload):
    qml = _pennylane()
    kind, values = payload
    if kind == "sparse":  # a one-qubit Hamiltonian of this diagonal
        import scipy.sparse

        return qml.SparseHamiltonian(scipy.sparse.csr_matrix(np.diag([v / 8 for v in values])), wires=[0])
    return qml.RX(torch.tensor(values[0] / 8, dtype=torch.float64), wires=0)


_TORCH_DTYPES = ["float64", "float32", "bfloat16", "int64", "bool"]
_LEAVES = {
    "float": (st.floats(allow_nan=False), lambda x: x, _next_float),
    "int": (st.integers(-2 ** 70, 2 ** 70), lambda n: n, lambda n: n + 1),
    "text": (st.text(max_size=4), lambda s: s, lambda s: s + "x"),
    "bool": (st.booleans(), lambda b: b, lambda b: not b),
    "close float64 tensor": (st.floats(-1, 1), lambda x: _f64(x), _next_float),
    "tensor": (st.tuples(st.sampled_from(["float64", "float32", "float16", "bfloat16", "float8_e4m3fn", "int64",
                                          "uint8", "bool", "complex64"]), _TINY), _torch_leaf, _change_bool_first),
    "sparse tensor": (_SMALL, lambda v: torch.tensor([[x / 8 for x in v]]).to_sparse(), _plus_one),
    "numpy array": (st.tuples(st.sampled_from(["float64", "float32", "float16", "longdouble", "int8", "uint64",
                                               "bool", "complex128", "datetime64[s]", "str", "object"]), _SMALL),
                    _numpy_leaf, _change_bool_first),
    "numpy scalar": (st.floats(allow_nan=False, width=32), np.float32, lambda x: float(np.nextafter(
        np.float32(x), np.float32(np.inf if x != np.inf else 0)))),
    "pandas": (_SMALL, lambda v: pd.Series([x / 8 for x in v], dtype="Float64"), _plus_one),
    "data frame": (_SMALL, lambda v: pd.DataFrame({"a": [x / 8 for x in v]}), _plus_one),
    "scipy sparse": (_SMALL, lambda v: __import__("scipy.sparse").sparse.coo_matrix([[x / 8 for x in v]]), _plus_one),
    "PennyLane operator": (st.tuples(st.just("rx"), _SMALL), _pennylane_leaf, _change_bool_first),
    "SparseHamiltonian": (st.tuples(st.just("sparse"), st.tuples(st.integers(1, 100), st.integers(1, 100))),
                          _pennylane_leaf, _change_bool_first),
    "torch dtype": (st.sampled_from(_TORCH_DTYPES), lambda name: getattr(torch, name),
                    lambda name: _TORCH_DTYPES[_TORCH_DTYPES.index(name) - 1]),
    "torch shape": (_SMALL, torch.Size, _plus_one),
    "float subclass": (st.floats(allow_nan=False), Loss, _next_float),
    "int subclass": (st.integers(-2 ** 70, 2 ** 70), Count, lambda n: n + 1),
    "str subclass": (st.text(max_size=4), Name, lambda s: s + "x"),
    "UUID": (st.uuids(), lambda u: u, lambda u: uuid.UUID(int=(u.int + 1) % 2 ** 128)),
    "float nested deep": (st.tuples(st.lists(st.sampled_from("ldt"), min_size=1, max_size=120),
                                    st.floats(allow_nan=False)),
                          lambda p: _nested(*p), lambda p: (p[0], _next_float(p[1]))),
    "float subclass with a slot": (st.tuples(st.floats(allow_nan=False), st.sampled_from(["m", "km"])),
                                   lambda p: Metres(*p), lambda p: (p[0], p[1] + "2")),
    "array subclass": (st.tuples(_SMALL, st.sampled_from(["m", "s"])),
                       lambda p: Quantity([x / 8 for x in p[0]], p[1]), lambda p: (p[0], p[1] + "2")),
    "partial": (st.floats(allow_nan=False), lambda x: functools.partial(_scaled, x), _next_float),
}
_HASHABLE = ("float", "int", "text")


def _nested(wrappers, value):
    """`value` in a list, dict or tuple for each of "l", "d" and "t" of `wrappers`, innermost first."""
    for wrapper in wrappers:
        value = {"l": lambda x: [x], "d": lambda x: {"a": x}, "t": lambda x: (x,)}[wrapper](value)
    return value


@dataclasses.dataclass
class _Pair:
    left: object
    right: object


@dataclasses.dataclass(frozen=True, slots=True)
class _FrozenPair:
    left: object
    right: object


class _Record:
    def __init__(self, fields):
        self.fields = fields

    def to_dict(self):
        return dict(self.fields)


class _Dict(dict):
    pass


def _leaf(names):
    return st.sampled_from(names).flatmap(lambda name: _LEAVES[name][0].map(lambda payload: ("leaf", name, payload)))


_KEYED = {"dict": dict, "OrderedDict": collections.OrderedDict, "dict subclass": _Dict, "record": _Record,
          "UserDict": collections.UserDict, "mapping proxy": lambda pairs: types.MappingProxyType(dict(pairs)),
          "namespace": lambda pairs: types.SimpleNamespace(**dict(pairs)),
          "plain object": lambda pairs: Plain(**dict(pairs)),
          "object holding itself": lambda pairs: holding_itself(Plain(**dict(pairs)))}
_LISTED = {"list": list, "tuple": tuple, "namedtuple": lambda items: _Angle(tuple(items)),
           "dataclass": lambda items: _Pair(*items), "object array": lambda items: _objects(*items),
           "deque": collections.deque, "UserList": collections.UserList,
           "frozen dataclass with slots": lambda items: _FrozenPair(*items),
           "list holding itself": lambda items: holding_itself(list(items))}


def _nodes(children):
    keys = st.sampled_from(["a", "b", "c"])
    return st.one_of(
        st.tuples(st.sampled_from(sorted(_KEYED)),
                  st.dictionaries(keys, children, min_size=1, max_size=3).map(lambda d: tuple(d.items()))),
        st.tuples(st.sampled_from(sorted(_LISTED)), st.lists(children, min_size=2, max_size=2).map(tuple)),
        st.tuples(st.just("set"), st.sampled_from(_HASHABLE).flatmap(  # items of one kind, all different
            lambda name: st.lists(_LEAVES[name][0], min_size=1, max_size=3, unique=True).map(
                lambda payloads: tuple(("leaf", name, payload) for payload in payloads)))))


_STRUCTURES = st.recursive(_leaf(sorted(_LEAVES)), _nodes, max_leaves=6)


def _build(recipe):
    """A fresh structure from `recipe`."""
    kind, *rest = recipe
    if kind == "leaf":
        name, payload = rest
        return _LEAVES[name][1](payload)
    content = rest[0]
    if kind == "set":
        return {_build(item) for item in content}
    if kind in _KEYED:
        return _KEYED[kind]([(key, _build(item)) for key, item in content])
    return _LISTED[kind]([_build(item) for item in content])


def _leaf_paths(recipe, path=()):
    kind, *rest = recipe
    if kind == "leaf":
        return [path]
    content = rest[0]
    items = [item for _, item in content] if kind in _KEYED else content
    return [leaf for index, item in enumerate(items) for leaf in _leaf_paths(item, path + (index,))]


def _changed(recipe, path):
    """`recipe` with the leaf at `path` changed."""
    kind, *rest = recipe
    if kind == "leaf":
        name, payload = rest
        return ("leaf", name, _LEAVES[name][2](payload))
    content = list(rest[0])
    keyed = kind in _KEYED
    item = content[path[0]][1] if keyed else content[path[0]]
    item = _changed(item, path[1:])
    while kind == "set" and item in content:  # a set item changed into another one would merge with it
        item = _changed(item, ())
    content[path[0]] = (content[path[0]][0], item) if keyed else item
    return (kind, tuple(content))


@settings(max_examples=200)
@given(_STRUCTURES, st.data())
def test_structures_differing_in_one_leaf_get_different_keys(recipe, data):
    path = data.draw(st.sampled_from(_leaf_paths(recipe)))
    changed = _changed(recipe, path)
    for key_of in (OutcomeMemo.generate_key, TieredMemo().hash_circuit):
        key = key_of(_build(recipe))
        assert key_of(_build(recipe)) == key  # built twice: one key
        assert key_of(_build(changed)) != key
