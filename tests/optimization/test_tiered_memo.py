import array
import functools
import hashlib
import threading
import types

import ml_dtypes
import numpy as np
import pytest
import pandas as pd
import torch

from odd_values import Quantity, holding_itself, notebook
from tarnvale.backends.device_contract import CircuitBuilder
from tarnvale.optimization.tiered_memo import LRUCache, TieredMemo

HEX = set("0123456789abcdef")


def test_lru_scenarios():
    fresh = LRUCache(3)
    assert fresh.stats() == {"name": "cache", "size": 0, "maxsize": 3, "hits": 0, "misses": 0, "evictions": 0,
                             "hit_rate": 0, "utilization": 0.0}
    c = LRUCache(2, name="two")
    c.put("a", 1)
    c.put("b", 2)
    assert c.get("a") == 1
    c.put("c", 3)
    assert c.evictions == 1 and c.get("b") is None and list(c.cache) == ["a", "c"]
    before = c.cache["a"]
    c.put("a", 10)  # full, present key: replaced and most recent, nothing evicted
    assert list(c.cache) == ["c", "a"] and c.evictions == 1 and c.cache["a"] is not before
    assert list(c.cache["a"]) == ["value", "timestamp"]
    c.put("none", None)
    assert c.get("none") is None and c.hits == 2
    c.clear()
    assert c.stats() == {"name": "two", "size": 0, "maxsize": 2, "hits": 2, "misses": 1, "evictions": 2,
                         "hit_rate": 2 / 3, "utilization": 0.0}
    one = LRUCache(1)
    for key in "xyz":
        one.put(key, key)
    assert list(one.cache) == ["z"] and one.evictions == 2
    zero = LRUCache(0)
    assert zero.get("k") is None
    with pytest.raises(KeyError):
        zero.put("k", 1)
    assert zero.evictions == 0 and len(zero.cache) == 0
    with pytest.raises(ZeroDivisionError):
        zero.stats()
    with pytest.raises(TypeError, match="Argument 'key' has incorrect type"):
        c.get(1)
    with pytest.raises(TypeError, match="Argument 'maxsize'"):
        LRUCache("3")


def test_memo_levels_and_stats():
    memo = TieredMemo()
    assert [(lvl.name, lvl.maxsize) for lvl in (memo.l1, memo.l2, memo.l3)] == [
        ("L1_params", 100), ("L2_circuits", 1000), ("L3_results", 10000)]
    stats = memo.stats()
    assert (stats["total_hits"], stats["total_misses"], stats["overall_hit_rate"]) == (0, 0, 0)
    key = memo.hash_params([1, 2])
    assert memo.get_l1(key) is None and memo.get_l2(key) is None and memo.get_l3(key) is None
    memo.put_l3(key, "value")
    assert memo.get_l3(key) == "value"
    stats = memo.stats()
    assert (stats["total_hits"], stats["total_misses"], stats["overall_hit_rate"]) == (1, 3, 0.25)
    assert memo.l1.misses == 1
    memo.clear_all()
    assert memo.stats()["total_misses"] == 3 and len(memo.l3.cache) == 0


def test_keys_follow_content():
    memo = TieredMemo()
    big = np.linspace(0, 1, 3000)
    other = big.copy()
    other[1234] += 1e-9
    circuit_a = CircuitBuilder(1).rx(0, 0.5).build()
    circuit_b = CircuitBuilder(1).rx(0, 0.5000001).build()
    assert str(circuit_a) == str(circuit_b)  # the text form is only a summary
    different = [
        (memo.hash_params(big), memo.hash_params(other)),
        (memo.hash_circuit("c", big), memo.hash_circuit("c", other)),
        (memo.hash_result("c", big, 100), memo.hash_result("c", other, 100)),
        (memo.hash_params([0.1]), memo.hash_params([0.1 + 1e-12])),
        (memo.hash_circuit(circuit_a), memo.hash_circuit(circuit_b)),
        (memo.hash_result(circuit_a, None, 100), memo.hash_result(circuit_b, None, 100)),
        (memo.hash_result("c", None, 100), memo.hash_result("c", None, 1000)),
        (memo.hash_result("c", 1, 23), memo.hash_result("c", 12, 3)),
        (memo.hash_params(np.zeros(4)), memo.hash_params(np.zeros((2, 2)))),
        (memo.hash_params(np.zeros(2, dtype=np.float64)), memo.hash_params(np.zeros(4, dtype=np.float32))),
        (memo.hash_circuit("c"), memo.hash_result("c")),
        (memo.hash_circuit("c", ""), memo.hash_circuit("c")),
        (memo.hash_params([1, 2]), memo.hash_params((1, 2))),
    ]
    for left, right in different:
        assert left != right
    same = [
        (memo.hash_params(np.arange(5.0)), memo.hash_params(np.arange(5.0))),
        (memo.hash_params(np.arange(10.0)[::2]), memo.hash_params(np.arange(0.0, 10.0, 2.0))),
        (memo.hash_circuit(CircuitBuilder(1).rx(0, 0.5).build(), {"a": 1.0}),
         memo.hash_circuit(CircuitBuilder(1).rx(0, 0.5).build(), {"a": 1.0})),
        (memo.hash_result("c", [1.0], 1000), memo.hash_result("c", [1.0], 1000.0)),
    ]
    for left, right in same:
        assert left == right
    for key in [memo.hash_params(big), memo.hash_circuit(circuit_a), memo.hash_result("c", None, 1)]:
        assert len(key) == 16 and set(key) <= HEX
    with pytest.raises(TypeError, match="Argument 'shots'"):
        memo.hash_result("c", None, "100")


def _device_circuit_holding_a_lock(angle):
    circuit = CircuitBuilder(1).rx(0, angle).build()
    circuit.metadata["lock"] = threading.Lock()  # it cannot be pickled, and its repr names an address
    return circuit


class NoPickle:
    def __init__(self):
        self.lock = threading.Lock()  # read by its fields, and a lock has no exact reading

    def __reduce__(self):
        raise TypeError("no")

    def __str__(self):
        return "no-pickle"


class Broken(NoPickle):
    def __str__(self):
        raise RuntimeError("no text")


@pytest.mark.parametrize("build", [
    lambda: _device_circuit_holding_a_lock(0.5),
    NoPickle,
    Broken,
    lambda: {"apply": NoPickle().__str__},
], ids=["device circuit holding a lock", "object with a summary str", "object whose str raises",
        "method of such an object"])
def test_content_that_cannot_be_read_exactly_gets_a_key_of_its_own(build):
    # Its str() is a summary (a device circuit prints counts only) or nothing at all: never a key to share.
    memo = TieredMemo()
    content = build()
    for key_of in (memo.hash_params, memo.hash_circuit, lambda c: memo.hash_result(c, None, 100)):
        keys = {key_of(content), key_of(content), key_of(build())}
        assert len(keys) == 3 and all(len(key) == 16 and set(key) <= HEX for key in keys)
    assert memo.hash_result(_device_circuit_holding_a_lock(0.5), None, 100) != \
        memo.hash_result(_device_circuit_holding_a_lock(2.5), None, 100)


def _record_array(field):
    record = np.zeros(1, dtype=[("a", "<i4"), ("b", "<f4")])
    record["a"] = 1
    return record.view([("a", field), ("b", "<f4")])  # the same bytes under another field type


def _float8(kind):
    return np.array([0x38], dtype=np.uint8).view(getattr(ml_dtypes, kind))  # 1.0 or 0.0625


def _graph_tensor(value):
    leaf = torch.tensor([1.0], dtype=torch.float64, requires_grad=True)
    return leaf * value  # a tensor on a graph: pickle refuses it


@pytest.mark.parametrize("first, second", [
    (lambda: array.array("d", [1.0]), lambda: array.array("q", [4607182418800017408])),
    (lambda: memoryview(bytes(16)).cast("d"), lambda: memoryview(bytes(16)).cast("q")),
    (lambda: memoryview(bytearray(8)), lambda: memoryview(bytearray(8)).cast("d")),
    (lambda: memoryview(bytes(16)).cast("B", shape=[2, 8]), lambda: memoryview(bytes(16)).cast("B", shape=[4, 4])),
    (lambda: {"w": _graph_tensor(0.10001)}, lambda: {"w": _graph_tensor(0.10002)}),
    (lambda: _record_array("<i4"), lambda: _record_array("<f4")),
    (lambda: _float8("float8_e4m3fn"), lambda: _float8("float8_e4m3b11fnuz")),
    (lambda: {"dtype": torch.float64}, lambda: {"dtype": torch.float32}),
    (lambda: {"shape": torch.Size([2, 3])}, lambda: {"shape": torch.Size([3, 2])}),
], ids=["array.array d or q", "memoryview d or q", "memoryview B or d", "memoryview shapes", "tensor on a graph",
        "record field types", "float8 kinds", "torch dtype", "torch shape"])
def test_element_types_and_content_pickle_refuses_are_part_of_the_key(first, second):
    # The same bytes under another typecode, format or record type are other numbers; content pickle
    # refuses is read; a torch dtype or shape is no tensor and pickles as itself.
    memo = TieredMemo()
    for key_of in (memo.hash_params, memo.hash_circuit, lambda c: memo.hash_result(c, None, 100)):
        assert key_of(first()) == key_of(first())
        assert key_of(first()) != key_of(second())


def _image(width, height):
    from PIL import Image

    return Image.new("L", (width, height))


def _qiskit_circuit(gate):
    import qiskit

    circuit = qiskit.QuantumCircuit(2, name="bell")
    circuit.h(0)
    getattr(circuit, gate)(0, 1)
    return circuit


def _cirq_circuit(angle):
    import cirq

    return cirq.Circuit(cirq.rx(np.float32(angle))(cirq.LineQubit(0)))


def _scaled(factor, x):
    return factor * x


@pytest.mark.parametrize("first, second", [
    (lambda: types.MappingProxyType({"w": pd.Series([0.1234567])}),
     lambda: types.MappingProxyType({"w": pd.Series([0.1234568])})),
    (lambda: _image(2, 3), lambda: _image(3, 2)),
    (lambda: _qiskit_circuit("cx"), lambda: _qiskit_circuit("cz")),
    (lambda: np.ma.array([1.0, 2.0], mask=[0, 1]), lambda: np.ma.array([1.0, 2.0], mask=[1, 0])),
    (lambda: {"dtype": __import__("tensorflow").float32}, lambda: {"dtype": __import__("tensorflow").float64}),
    (lambda: np.zeros((2, 2)), lambda: np.asmatrix(np.zeros((2, 2)))),
    (lambda: Quantity([1.0], "m"), lambda: Quantity([1.0], "s")),
    (lambda: functools.partial(_scaled, 0.10001), lambda: functools.partial(_scaled, 0.10002)),
    (lambda: {"f": functools.partial(_scaled, torch.tensor(0.10001))},
     lambda: {"f": functools.partial(_scaled, torch.tensor(0.10002))}),
    (lambda: holding_itself([types.MappingProxyType({"w": 0.5})]),
     lambda: holding_itself([types.MappingProxyType({"w": 0.25})])),
], ids=["mapping proxy of a Series", "image 2x3 or 3x2", "Qiskit circuit", "masked arrays", "TensorFlow dtype",
        "array or matrix", "array subclass with a unit", "partial of a function", "partial of a tensor",
        "list holding itself, beside what pickle refuses"])
def test_the_same_content_hits_and_other_content_misses(first, second):
    # Each first value was either keyed with the second (read by its repr, or by bytes without their
    # layout, type or unit) or never hit at all (Qiskit's pickle names each build afresh; a partial's
    # function and a value that holds itself could not be read where pickle gave up).
    memo = TieredMemo()
    for key_of in (memo.hash_params, memo.hash_circuit, lambda c: memo.hash_result(c, None, 100)):
        assert key_of(first()) == key_of(first())
        assert key_of(first()) != key_of(second())


@pytest.mark.parametrize("kind, circuit", [
    ("function", lambda f: {"builder": f}),
    ("class", lambda c: {"builder": c}),
    ("class", lambda c: {"builder": c()}),
], ids=["function", "class", "object of the class"])
def test_a_function_or_class_is_keyed_by_itself_not_its_name(monkeypatch, kind, circuit):
    memo = TieredMemo()
    define = notebook(monkeypatch)
    ansatz = define("x + 1", kind)
    for key_of in (memo.hash_params, memo.hash_circuit, lambda c: memo.hash_result(c, None, 100)):
        key = key_of(circuit(ansatz))
        assert key_of(circuit(ansatz)) == key
        assert key_of(circuit(define("x + 1", kind))) != key  # the cell run again, as pickle names it


@pytest.mark.parametrize("options", [{"legacy": "1.13"}, {"formatter": {"all": lambda x: "x"}}],
                         ids=["legacy", "formatter"])
def test_keys_do_not_follow_the_callers_print_settings(options):
    memo = TieredMemo()
    keys = [memo.hash_circuit(_cirq_circuit(angle)) for angle in (0.1, 0.1000001)]
    assert keys[0] != keys[1]
    with np.printoptions(**options):
        assert [memo.hash_circuit(_cirq_circuit(angle)) for angle in (0.1, 0.1000001)] == keys
