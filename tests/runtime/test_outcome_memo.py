import hashlib
import json
import random
import threading

import numpy as np
import pytest

from tarnvale.backends.device_contract import CircuitBuilder
from tarnvale.core.gate_program import GateProgram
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
])
def test_distinct_numpy_circuits_get_distinct_keys(first, second):
    def circuit(data):
        return {"gates": [{"type": "encoding", "data": data}]}

    options = np.get_printoptions()
    assert OutcomeMemo.generate_key(circuit(first)) != OutcomeMemo.generate_key(circuit(second))
    assert OutcomeMemo.generate_key(circuit(first)) == OutcomeMemo.generate_key(circuit(first.copy()))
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


def _cirq_circuit(gate, target, angle):
    import cirq

    return cirq.Circuit(getattr(cirq, gate.lower())(angle)(cirq.LineQubit(target)))


def _qiskit_circuit(gate, target, angle):
    import qiskit

    circuit = qiskit.QuantumCircuit(2)
    getattr(circuit, gate.lower())(angle, target)
    return circuit


def _pennylane_script(gate, target, angle):
    import pennylane as qml

    return qml.tape.QuantumScript([getattr(qml, gate)(angle, target)], [qml.expval(qml.Z(0))])


@pytest.mark.parametrize("build", [_cirq_circuit, _qiskit_circuit, _pennylane_script],
                         ids=["cirq", "qiskit", "pennylane"])
@pytest.mark.parametrize("other", [("RY", 0, 0.1000001), ("RX", 0, 0.1), ("RY", 1, 0.1)],
                         ids=["angle", "gate kind", "target"])
def test_framework_circuits_that_differ_in_a_gate_get_different_keys(build, other):
    # Their text forms round angles (a diagram) or count gates only (a script's summary).
    base = build("RY", 0, 0.1)
    assert OutcomeMemo.generate_key(base) != OutcomeMemo.generate_key(build(*other))
    assert OutcomeMemo.generate_key(base) == OutcomeMemo.generate_key(build("RY", 0, 0.1))
