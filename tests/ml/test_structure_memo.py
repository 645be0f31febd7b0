"""The structure memo: keys, the two LRU caches, templates, binding, statistics and report."""

import fractions
import logging

import numpy as np
import pytest
from hypothesis import given, settings
from hypothesis import strategies as st

import fresh_python
import log_capture
from odd_values import with_padding
from tarnvale.ml.structure_memo import CircuitTemplate, StructureMemo, example_circuit_builder

pytestmark = pytest.mark.timeout(60)

LOGGER = "tarnvale.ml.structure_memo"


logs = log_capture.messages_fixture(LOGGER)


class Builder:
    """example_circuit_builder, counting its calls and their arguments."""

    def __init__(self, fn=example_circuit_builder):
        self.fn = fn
        self.calls = []

    def __call__(self, parameters, input_data):
        self.calls.append((parameters, input_data))
        return self.fn(parameters, input_data)


def values(*xs):
    return np.array(xs, dtype=np.float64)


_ALIGNED = np.dtype([("a", "i1"), ("b", "f8")], align=True)  # seven bytes of padding after a


P1, P2, X = values(0.1, 0.2, 0.3, 0.4), values(1.0, 2.0, 3.0, 4.0), values(0.5, 0.6)


def counters(memo):
    return (memo.bound_hits, memo.bound_misses, memo.template_hits, memo.template_misses)


# Lookup ----------------------------------------------------------------------------------------------


def test_miss_then_template_hit_then_bound_hit(logs):
    memo, build = StructureMemo(), Builder()
    first = memo.get_or_build("layer", P1, X, build, 4)
    assert len(build.calls) == 1 and build.calls[0][0] is P1 and build.calls[0][1] is X
    assert counters(memo) == (0, 1, 0, 1) and memo.total_time_saved_ms == 0.0
    assert (len(memo.template_cache), len(memo.bound_cache)) == (1, 1)
    assert next(iter(memo.bound_cache.values())) is first
    assert len(next(iter(memo.bound_cache))) == len("layer") + 17

    second = memo.get_or_build("layer", P2, X, build, 4)
    assert len(build.calls) == 1 and counters(memo) == (0, 2, 1, 1) and len(memo.bound_cache) == 2
    assert 0 < memo.total_time_saved_ms <= 25.0
    assert second == example_circuit_builder([float(v) for v in P2], X)

    third = memo.get_or_build("layer", P2.copy(), X.copy(), build, 4)
    assert third is second and counters(memo) == (1, 2, 1, 1)
    debug = logs(logging.DEBUG)
    assert debug[0] == "Cache MISS: Building circuit for layer..."
    assert debug[1].startswith("Circuit built and cached in ")
    assert debug[2].startswith("Cache HIT (template): layer... (")
    assert debug[3].startswith("Cache HIT (bound): layer_") and debug[3][len("Cache HIT (bound): "):][:16] == \
        next(reversed(memo.bound_cache))[:16]


@pytest.mark.parametrize("a, b, same", [
    (values(0.1234564), values(0.1234561), True),
    (values(0.123456), values(0.123457), False),
    (values(1, 2, 3, 4), values(1, 2, 3, 4).reshape(2, 2), True),
    (values(1, 2), values(1, 2).astype(np.float32), False),
    (values(-1e-9), values(0.0), False),  # rounds to negative zero
    (np.arange(4, dtype=np.longdouble) / 3, with_padding(np.arange(4, dtype=np.longdouble) / 3, 0xAB), True),
    (np.ones(2, _ALIGNED), with_padding(np.ones(2, _ALIGNED), 0xAB), True),
    (np.array([2 ** 70, 0.2500004j], dtype=object), np.array([2 ** 70, 0.2500001j], dtype=object), True),
    (np.array([2 ** 70, 0.2500004j], dtype=object), np.array([2 ** 70, 0.2500006j], dtype=object), False),
], ids=["same sixth decimal", "other sixth decimal", "reshaped", "float32", "negative zero",
        "long doubles, other padding bytes", "aligned records, other padding bytes",
        "complex item of an object array, same sixth decimal", "complex item of an object array, other"])
def test_what_makes_two_keys_equal(a, b, same):
    if a.dtype == np.longdouble and np.finfo(np.longdouble).nmant != 63:
        pytest.skip("long doubles without x87 padding")
    memo = StructureMemo()
    x = values(7.0)
    assert (memo._hash_parameters(a, x) == memo._hash_parameters(b, x)) is same


@pytest.mark.skipif(np.finfo(np.longdouble).nmant != 63, reason="long doubles without x87 padding")
def test_long_doubles_give_one_key_whatever_memory_held():
    # Rounding makes new arrays, whose padding bytes hold whatever the memory held before.
    memo, keys = StructureMemo(), set()
    for byte in range(1, 30):
        # Blocks the size of four and of eight long doubles, freed: numpy hands them out again.
        junk = [np.full(size, byte, np.uint8) for size in [4 * 16] * 8 + [8 * 16] * 8]
        del junk
        values = np.arange(4, dtype=np.longdouble) / 3
        keys.add(memo._hash_parameters(values, values))
    assert len(keys) == 1


def test_moving_a_value_between_parameters_and_inputs_gives_another_key():
    memo, build = StructureMemo(), Builder()
    first = memo.get_or_build("s", values(1, 2, 3, 4, 5), values(6), build, 4)
    moved = memo.get_or_build("s", values(1, 2, 3, 4), values(5, 6), build, 4)
    assert moved is not first and memo.bound_hits == 0 and len(memo.bound_cache) == 2
    key = memo._hash_parameters(values(1, 2, 3, 4), values(5, 6))
    assert len(key) == 16 and int(key, 16) >= 0


@pytest.mark.parametrize("first, second, inputs", [
    (np.array([0.1, 0.2, 0.3, 0.4], np.float16), np.array([1, 1.5, 2, 3], np.float16), np.zeros(4, np.float16)),
    (values(1e303, 1, 1, 1), values(2e303, 1, 1, 1), X),
    (np.array([2 ** 53, 1, 1, 1]), np.array([2 ** 53 + 1, 1, 1, 1]), X),
    (values(1.0000000000000007e20, 1, 1, 1), values(1.0000000000000008e20, 1, 1, 1), X),
    (np.array([2 ** 70, 1, 1, 1]), np.array([2 ** 70 + 1, 1, 1, 1]), X),
], ids=["float16 beyond 0.066", "float64 beyond 1.8e302", "int64 beyond 2^53 joined with floats",
        "neighbouring doubles 16384 apart", "integers beyond int64"])
def test_values_too_large_to_round_are_keyed_as_they_are(first, second, inputs):
    # Rounding by x * 10^6 overflowed, or lost the integer's last digits in a shared float type:
    # the second call was a bound hit returning the first call's rotations.
    memo, build = StructureMemo(), Builder()
    memo.get_or_build("layer", first, inputs, build, 4)
    circuit = memo.get_or_build("layer", second, inputs, build, 4)
    assert memo.bound_hits == 0
    assert [gate["rotation"] for gate in circuit["circuit"][:4]] == [float(v) for v in second]


def _six_decimals(value):
    """The value rounded to 6 decimals exactly (ties to even), in millionths."""
    return round(fractions.Fraction(value.item() if isinstance(value, np.generic) else value) * 10 ** 6)


def _apart(old, new):
    """Whether two values differ beyond their sixth decimal: a NaN or an infinity is apart from any
    number, and an infinity from the other infinity and from NaN (two NaNs may share a key or not)."""
    if not isinstance(old, np.floating) or (np.isfinite(old) and np.isfinite(new)):
        return abs(_six_decimals(old) - _six_decimals(new)) >= 10
    return not (np.isnan(old) and np.isnan(new)) and not old == new


_PARTS = {  # element strategies of each dtype the memo may be given
    "float16": st.floats(width=16),
    "float32": st.floats(width=32),
    "float64": st.one_of(st.floats(-1e3, 1e3), st.floats()),
    "int64": st.integers(-2 ** 63, 2 ** 63 - 1),
    "object": st.integers(-2 ** 100, 2 ** 100),  # Python integers beyond int64 make object arrays
    "bool": st.booleans(),
}


@st.composite
def _parts(draw):
    """A parameter and an input array, and one element of the two to change to another value."""
    arrays = []
    for _ in range(2):
        dtype = draw(st.sampled_from(sorted(_PARTS)))
        items = draw(st.lists(_PARTS[dtype], min_size=1, max_size=4))
        arrays.append((dtype, items))
    which = draw(st.integers(0, 1))
    dtype, items = arrays[which]
    index = draw(st.integers(0, len(items) - 1))
    return arrays, which, index, draw(_PARTS[dtype])


def _array(dtype, items):
    array = np.array(items, dtype=dtype)
    return array.reshape(()) if len(items) == 1 and dtype != "object" else array  # one value: a 0-d array


@settings(max_examples=300)
@given(_parts())
def test_values_apart_beyond_six_decimals_get_different_keys(drawn):
    (arrays, which, index, replacement) = drawn
    memo = StructureMemo()
    key = memo._hash_parameters(*(_array(*part) for part in arrays))
    assert memo._hash_parameters(*(_array(*part) for part in arrays)) == key  # built twice: one key
    dtype, items = arrays[which]
    old = _array(dtype, items).ravel()[index]
    changed = [list(items) for _, items in arrays]
    changed[which][index] = replacement
    new = _array(dtype, changed[which]).ravel()[index]
    other = memo._hash_parameters(*(_array(part[0], items) for part, items in zip(arrays, changed)))
    if _apart(old, new):
        assert other != key, (old, new)


def test_least_recently_used_templates_go_first():
    memo, build = StructureMemo(max_templates=2), Builder()
    for key, p in [("A", P1), ("B", P1), ("A", P2), ("C", P1)]:
        memo.get_or_build(key, p, X, build, 4)
    assert list(memo.template_cache) == ["A", "C"] and len(build.calls) == 3
    memo.get_or_build("A", values(9, 9, 9, 9), X, build, 4)
    assert len(build.calls) == 3 and memo.template_hits == 2
    memo.get_or_build("B", P2, X, build, 4)
    assert len(build.calls) == 4 and memo.bound_misses == 6


def test_bound_hits_do_not_refresh_a_template():
    memo, build = StructureMemo(max_templates=2), Builder()
    memo.get_or_build("A", P1, X, build, 4)
    memo.get_or_build("B", P1, X, build, 4)
    memo.get_or_build("A", P1, X, build, 4)  # a bound hit: template A stays least recent
    memo.get_or_build("C", P1, X, build, 4)
    assert list(memo.template_cache) == ["B", "C"]
    memo.get_or_build("A", P1, X, build, 4)
    assert memo.bound_hits == 2 and len(build.calls) == 3


def test_the_bound_cache_keeps_its_capacity():
    memo, build = StructureMemo(max_bound_circuits=3), Builder()
    keys = []
    for i in range(4):
        memo.get_or_build("s", values(i, 0, 0, 0), X, build, 4)
        keys.append(next(reversed(memo.bound_cache)))
    assert list(memo.bound_cache) == keys[1:]


@pytest.mark.parametrize("enable", [True, False])
def test_statistics_move_whatever_the_flag(enable):
    memo = StructureMemo(enable_statistics=enable)
    for p in (P1, P2, P2):
        memo.get_or_build("s", p, X, example_circuit_builder, 4)
    assert counters(memo) == (1, 2, 1, 1)


def test_clearing_keeps_the_counters(logs):
    memo, build = StructureMemo(), Builder()
    memo.get_or_build("s", P1, X, build, 4)
    memo.clear_bound_cache()
    memo.get_or_build("s", P1, X, build, 4)
    assert len(build.calls) == 1 and memo.template_hits == 1
    memo.clear()
    memo.get_or_build("s", P1, X, build, 4)
    assert len(build.calls) == 2 and counters(memo) == (0, 3, 1, 2)
    assert logs(logging.INFO) == ["Bound circuit cache cleared", "Circuit cache cleared"]


def test_a_fifteen_character_key_shows_whole(logs):
    memo = StructureMemo()
    for _ in range(2):
        memo.get_or_build("abcdefghijklmno", P1, X, example_circuit_builder, 4)
    memo.get_or_build("abcdefghijklmno", P2, X, example_circuit_builder, 4)
    debug = logs(logging.DEBUG)
    assert debug[0] == "Cache MISS: Building circuit for abcdefghijklmno..."
    assert debug[2].startswith("Cache HIT (bound): abcdefghijklmno_... (")
    assert debug[3].startswith("Cache HIT (template): abcdefghijklmno... (")


def test_builder_failures_store_nothing():
    memo = StructureMemo()

    def broken(p, x):
        raise RuntimeError("no circuit")

    with pytest.raises(RuntimeError, match="no circuit"):
        memo.get_or_build("s", P1, X, broken, 4)
    with pytest.raises(TypeError, match="Argument 'circuit' has incorrect type"):
        memo.get_or_build("s", P1, X, lambda p, x: None, 4)
    assert counters(memo) == (0, 2, 0, 2) and not memo.template_cache and not memo.bound_cache


@pytest.mark.parametrize("call, error, name", [
    (lambda m: m.get_or_build(1, P1, X, example_circuit_builder, 4), TypeError, "structure_key"),
    (lambda m: m.get_or_build("s", P1, X, example_circuit_builder, "4"), TypeError, "n_qubits"),
    (lambda m: m.get_or_build("s", P1, X, example_circuit_builder, 4, metadata=[]), TypeError, "metadata"),
    (lambda m: m.get_or_build("s", [0.1, 0.2, 0.3, 0.4], X, example_circuit_builder, 4), TypeError, "parameters"),
    (lambda m: m.get_or_build("s", P1, None, example_circuit_builder, 4), TypeError, "input_data"),
    (lambda m: m._add_to_bound_cache(1, {}), TypeError, "key"),
    (lambda m: m._add_to_bound_cache("k", []), TypeError, "circuit"),
    (lambda m: m._move_to_end(m.bound_cache, "absent"), KeyError, None),
])
def test_refused_arguments_change_nothing(call, error, name):
    memo = StructureMemo()
    with pytest.raises(error, match=f"^Argument '{name}'" if name else None):
        call(memo)
    assert counters(memo) == (0, 0, 0, 0)


def test_a_capacity_below_one_fails_every_insertion():
    memo = StructureMemo(max_bound_circuits=0)
    with pytest.raises(KeyError):
        memo.get_or_build("s", P1, X, example_circuit_builder, 4)
    assert list(memo.template_cache) == ["s"] and not memo.bound_cache


# Templates and binding -------------------------------------------------------------------------------


def test_extraction_numbers_slots_and_carries_every_other_key():
    memo = StructureMemo()
    controls = [0, 1]
    circuit = {"qubits": 9, "circuit": [
        {"gate": "h", "target": 0},
        {"gate": "gpi", "target": 1, "phase": 0.3, "rotation": 0.2},
        {"gate": "ms", "targets": [0, 1], "phases": [0.1, 0.2], "angle": 0.125},
        {"gate": "rx", "controls": controls, "target": 2, "rotation": 0.5, "note": "kept"},
        {"gate": "zz", "targets": [1, 2], "rotation": 0.7},
    ]}
    template = memo._extract_template(circuit, "key", 3.9, P1, {"depth": 2})
    assert (template.structure_hash, template.n_qubits, template.n_parameters, template.metadata) == \
        ("key", 3, 4, {"depth": 2})
    assert template.gate_sequence == [
        {"gate": "h", "target": 0},
        {"gate": "gpi", "target": 1, "rotation_param_idx": 0, "phase_param_idx": 1},
        {"gate": "ms", "target": None, "targets": [0, 1], "phases": [0.1, 0.2], "angle": 0.125},
        {"gate": "rx", "target": 2, "rotation_param_idx": 2, "controls": controls, "note": "kept"},
        {"gate": "zz", "target": None, "rotation_param_idx": 3, "targets": [1, 2]},
    ]
    assert [list(e) for e in template.gate_sequence][3] == ["gate", "target", "rotation_param_idx", "controls", "note"]
    assert template.gate_sequence[3]["controls"] is controls

    bound = memo._bind_parameters(template, values(1, 2, 3, 4, 5, 6), None)
    # "qubits" is the built circuit's, as a fresh build would give it; `n_qubits` only names the template's.
    assert bound == {"qubits": 9, "circuit": [
        {"gate": "h", "target": 0},
        {"gate": "gpi", "target": 1, "rotation": 1.0, "phase": 2.0},
        {"gate": "ms", "target": None, "targets": [0, 1], "phases": [0.1, 0.2], "angle": 0.125},
        {"gate": "rx", "target": 2, "rotation": 3.0, "controls": controls, "note": "kept"},
        {"gate": "zz", "target": None, "rotation": 4.0, "targets": [1, 2]},
    ]}
    assert all(type(g.get("rotation", 0.0)) is float for g in bound["circuit"])
    assert list(bound["circuit"][3]) == ["gate", "target", "rotation", "controls", "note"]


def test_bound_circuits_are_independent_of_each_other_and_follow_a_replaced_gate_list():
    memo = StructureMemo()
    circuit = {"circuit": [{"gate": "rz", "target": 0, "rotation": 1.0}, {"gate": "cnot", "control": 0, "target": 1}]}
    template = memo._extract_template(circuit, "k", 2, None, None)
    first = memo._bind_parameters(template, values(0.5), None)
    first["circuit"][0]["rotation"] = 99.0
    first["circuit"][1]["target"] = 7
    second = memo._bind_parameters(template, [0.25], None)
    assert second["circuit"] == [{"gate": "rz", "target": 0, "rotation": 0.25},
                                 {"gate": "cnot", "target": 1, "control": 0}]
    template.gate_sequence = [{"gate": "ry", "target": 1, "rotation_param_idx": 0}]
    assert memo._bind_parameters(template, [0.5], None)["circuit"] == [{"gate": "ry", "target": 1, "rotation": 0.5}]


def test_a_short_parameter_vector_is_refused_and_nothing_is_stored():
    memo = StructureMemo()
    template = memo._extract_template({"circuit": [{"gate": "rz", "target": 0, "rotation": 1}] * 4}, "k", 1, None, None)
    with pytest.raises(ValueError, match="4 parameter slots but 3 parameters"):
        memo._bind_parameters(template, values(1, 2, 3), None)
    memo.get_or_build("s", P1, X, example_circuit_builder, 4)
    with pytest.raises(ValueError, match="4 parameter slots but 2 parameters"):
        memo.get_or_build("s", values(1, 2), X, example_circuit_builder, 4)
    assert len(memo.bound_cache) == 1


# A template hit cast the vector by a rule of its own: imaginary parts were dropped (only numpy's
# warning said so), None became NaN and text a number; and a NaN angle was built into a kept circuit.
# Nothing is stored or counted for a refusal.
_NOT_REAL = r"Argument 'parameters' has incorrect type \(expected real numbers"
_NOT_FINITE = "Argument 'parameters'.*NaN or infinite"
_REFUSED = [  # (parameters, error, message, refused on a miss too: a miss builds with any length)
    (np.array([0.1 + 1j, 0.2, 0.3, 0.4]), TypeError, _NOT_REAL, True),
    (np.array(["0.1", "0.2", "0.3", "0.4"]), TypeError, _NOT_REAL, True),
    (np.array([0.1, None, 0.3, 0.4], dtype=object), TypeError, _NOT_REAL, True),
    (values(0.1, np.nan, 0.3, 0.4), ValueError, _NOT_FINITE, True),
    (values(0.1, 0.2, -np.inf, 0.4), ValueError, _NOT_FINITE, True),
    (values(1, 2), ValueError, "4 parameter slots but 2 parameters", False),
]


@pytest.mark.parametrize("parameters, error, message, template", [
    (*row[:3], template) for row in _REFUSED for template in (True, False) if template or row[3]])
def test_what_is_no_finite_real_vector_is_refused_and_changes_nothing(parameters, error, message, template):
    memo = StructureMemo()
    if template:
        memo.get_or_build("s", P1, X, example_circuit_builder, 4)
    before = (counters(memo), list(memo.bound_cache), list(memo.template_cache))
    with pytest.raises(error, match=message):
        memo.get_or_build("s", parameters, X, example_circuit_builder, 4)
    assert (counters(memo), list(memo.bound_cache), list(memo.template_cache)) == before


def test_templates_of_empty_circuits_and_qubit_counts():
    memo = StructureMemo()
    for circuit in ({"qubits": 2}, {"qubits": 2, "circuit": []}):
        template = memo._extract_template(circuit, "k", 5, None, {})
        assert (template.gate_sequence, template.n_parameters, template.metadata) == ([], 0, {})
        assert memo._bind_parameters(template, [], None) == circuit
    # A template made by hand knows no keys of a built circuit: it binds to the plain form.
    assert memo._bind_parameters(CircuitTemplate("k", [], 5, 0, {}), [], None) == {"qubits": 5, "circuit": []}
    with pytest.raises(TypeError, match="Argument 'structure_key'"):
        memo._extract_template({}, None, 1, None, None)
    assert CircuitTemplate("k", [], 1, 0, {}) == CircuitTemplate("k", [], 1, 0, {})


def test_input_values_written_into_rotations_are_not_rebound():
    def encoder(parameters, input_data):
        return {"qubits": 1, "circuit": [{"gate": "ry", "target": 0, "rotation": float(input_data[0])},
                                         {"gate": "rz", "target": 0, "rotation": float(parameters[0])}]}

    memo = StructureMemo()
    memo.get_or_build("enc", values(0.1, 0.2), values(0.9), encoder, 1)
    bound = memo.get_or_build("enc", values(0.3, 0.4), values(0.8), encoder, 1)
    assert [g["rotation"] for g in bound["circuit"]] == [0.3, 0.4]


def test_the_example_builder_rebound_equals_a_fresh_build():
    memo = StructureMemo()
    memo.get_or_build("layer", P1, X, example_circuit_builder, 4)
    new = values(-0.5, 0.25, 1.5, 2.0)
    rebound = memo.get_or_build("layer", new, X, example_circuit_builder, 4)
    fresh = example_circuit_builder(new, X)
    assert len(rebound["circuit"]) == 7
    for a, b in zip(rebound["circuit"], fresh["circuit"]):
        assert a == b
    assert all(type(g["rotation"]) is float for g in rebound["circuit"][:4])
    with pytest.raises(IndexError):
        example_circuit_builder(values(1, 2, 3), X)


def native_gpi2(parameters, input_data):
    return {"qubits": 1, "gateset": "native", "circuit": [{"gate": "gpi2", "target": 0, "phase": float(parameters[0])}]}


def job_form(parameters, input_data):
    return {"name": "layer", "circuit": [{"gate": "rx", "target": 1, "rotation": float(parameters[0])}],
            "qubits": 2, "noise": {"model": "ideal"}}


def wider_than_told(parameters, input_data):
    return {"qubits": 9, "circuit": [{"gate": "rz", "target": 8, "rotation": float(parameters[0])}]}


def no_gate_list(parameters, input_data):
    return {"qubits": 3, "gateset": "qis"}


@pytest.mark.parametrize("builder", [native_gpi2, job_form, wider_than_told, no_gate_list],
                         ids=["native gateset", "keys around the gate list", "qubits beyond n_qubits", "no gates"])
def test_a_template_hit_equals_a_fresh_build_every_top_level_key_included(builder):
    memo = StructureMemo()
    memo.get_or_build("s", values(0.1), X, builder, 1)
    hit = memo.get_or_build("s", values(0.7), X, builder, 1)
    fresh = builder(values(0.7), X)
    assert memo.template_hits == 1
    assert hit == fresh and list(hit) == list(fresh)


_TOP_VALUES = st.one_of(st.integers(0, 30), st.sampled_from(["native", "qis", "ideal"]),
                        st.dictionaries(st.sampled_from("abc"), st.integers(), max_size=2))
_GATE = st.fixed_dictionaries(
    {"gate": st.sampled_from(["rx", "gpi", "ms", "cnot"]), "target": st.integers(0, 7)},
    optional={"rotation": st.just(0.0), "phase": st.just(0.0), "control": st.integers(0, 7),
              "angle": st.floats(-1, 1), "note": st.text(max_size=3)})


@settings(max_examples=150)
@given(top=st.dictionaries(st.sampled_from(["qubits", "gateset", "name", "noise", "circuit"]), _TOP_VALUES),
       gates=st.lists(_GATE, max_size=6), first=st.integers(-50, 50), second=st.integers(-50, 50))
def test_any_template_hit_equals_the_fresh_build(top, gates, first, second):
    n_slots = sum(("rotation" in g) + ("phase" in g) for g in gates)

    def builder(parameters, input_data):
        # Writes parameters[k] as the k-th slot, as templates count them: a gate's rotation before its phase.
        slots = iter(parameters.tolist())
        built = []
        for gate in gates:
            values = {key: next(slots) for key in ("rotation", "phase") if key in gate}
            built.append({key: values.get(key, value) for key, value in gate.items()})
        if "circuit" in top:
            return {**top, "circuit": built}
        return {**top, "circuit": built} if gates else dict(top)

    memo = StructureMemo()
    memo.get_or_build("s", np.full(n_slots, first / 8), X, builder, 2)
    parameters = np.arange(n_slots) + second / 8
    hit = memo.get_or_build("s", parameters, X, builder, 2)
    fresh = builder(parameters, X)
    assert hit == fresh and list(hit) == list(fresh)


def test_a_native_template_hit_still_compiles_as_native():
    from tarnvale.ml.ionq_native_gate_compiler import IonQNativeGateCompiler

    memo = StructureMemo()
    compiler = IonQNativeGateCompiler()
    for phase in (0.1, 0.2):
        circuit = memo.get_or_build("s", values(phase), X, native_gpi2, 1)
        assert compiler.compile_circuit(circuit) == circuit


# Statistics and report ---------------------------------------------------------------------------------


def test_stats():
    memo = StructureMemo()
    assert memo.get_stats() == {"template_cache_size": 0, "bound_cache_size": 0, "template_hits": 0,
                                "template_misses": 0, "template_hit_rate": 0, "bound_hits": 0, "bound_misses": 0,
                                "bound_hit_rate": 0, "total_time_saved_ms": 0.0, "estimated_memory_kb": 0.0}
    assert type(memo.get_stats()["template_hit_rate"]) is int
    for i in range(10):
        memo.template_cache[f"t{i}"] = None
    for i in range(20):
        memo.bound_cache[f"b{i}"] = {}
    memo.template_hits, memo.template_misses = 3, 1
    stats = memo.get_stats()
    assert stats["estimated_memory_kb"] == pytest.approx(2.0) and stats["template_hit_rate"] == 0.75


RULE = "=" * 60


def test_log_stats_and_the_deprecated_alias(logs):
    memo = StructureMemo(max_templates=10, max_bound_circuits=100)
    memo.log_stats()
    fresh = logs(logging.INFO)
    assert fresh == [RULE, "STRUCTURE MEMO STATISTICS", RULE, "Template Cache:", "  Size: 0/10", "  Hits: 0",
                     "  Misses: 0", "  Hit Rate: 0.0%", "Bound Circuit Cache:", "  Size: 0/100", "  Hits: 0",
                     "  Misses: 0", "  Hit Rate: 0.0%", "Performance:", "  Time Saved: 0ms",
                     "  Memory Usage: 0.0KB", RULE]
    memo.template_hits, memo.template_misses, memo.total_time_saved_ms = 3, 1, 474.6
    memo.print_stats()
    assert logs(logging.WARNING) == ["print_stats() is deprecated, use log_stats() instead"]
    second = logs(logging.INFO)[17:]
    assert len(second) == 17 and second[7] == "  Hit Rate: 75.0%" and second[14] == "  Time Saved: 475ms"
    memo.total_time_saved_ms = -12.4
    memo.log_stats()
    assert logs(logging.INFO)[-3] == "  Time Saved: -12ms"


def test_the_demonstration_runs_as_a_program():
    out = fresh_python.run("import runpy; runpy.run_module('tarnvale.ml.structure_memo', run_name='__main__')",
                           timeout=60, check=True)
    lines = [line.split(":", 2)[2] for line in out.stderr.splitlines() if line.startswith("INFO:__main__:")]
    assert out.stdout == "" and lines[0] == "Simulating 20 circuits with same structure..."
    assert lines[5:9] == ["  Size: 1/10", "  Hits: 19", "  Misses: 1", "  Hit Rate: 95.0%"]
    assert lines[10:12] == ["  Size: 20/100", "  Hits: 0"]
    assert lines[-4:] == ["Expected behavior:", "- First circuit: Template MISS + Bound MISS (build from scratch)",
                          "- Remaining 19: Template HIT + Bound MISS (bind parameters)",
                          "- 19x faster than rebuilding (0.05ms vs 25ms per circuit)"]
