"""The exact vector index against a float64 numpy brute force."""

import json
import subprocess
import threading

import numpy as np
import pytest

import fresh_python
from tarnvale import _engine


def brute_force(rows64, query64, metric):
    """Reference scores (float64) and ranking: best first, ties by insertion order."""
    if metric == "cosine":
        norms = np.linalg.norm(rows64, axis=1) * np.linalg.norm(query64)
        dots = rows64 @ query64
        scores = np.divide(dots, norms, out=np.zeros_like(dots), where=norms > 0)
        order = np.lexsort((np.arange(len(scores)), -scores))
    elif metric == "dot":
        scores = rows64 @ query64
        order = np.lexsort((np.arange(len(scores)), -scores))
    else:
        scores = np.linalg.norm(rows64 - query64, axis=1)
        order = np.lexsort((np.arange(len(scores)), scores))
    return scores, order


def assert_same_ranking(ids, scores, all_ids, ref_scores, ref_order, top_k, tol):
    """Ids and order equal the reference's, except where two scores lie within float32 rounding."""
    assert len(ids) == min(top_k, len(all_ids)) and len(set(ids)) == len(ids)
    position = {i: p for p, i in enumerate(all_ids)}
    got = np.array([ref_scores[position[i]] for i in ids])
    want = ref_scores[ref_order[:len(ids)]]
    np.testing.assert_allclose(got, want, atol=tol, err_msg="ranking differs beyond float32 rounding")
    np.testing.assert_allclose(scores, got, atol=tol, err_msg="scores differ from float64")
    assert scores.dtype == np.float64


@pytest.mark.parametrize("metric", ["cosine", "dot", "euclidean"])
@pytest.mark.parametrize("dimension, top_k", [(37, 10), (768, 25), (5, 5000)])
def test_query_matches_float64_brute_force(metric, dimension, top_k):
    rng = np.random.default_rng(dimension)
    rows = rng.normal(size=(3000, dimension)).astype(np.float32)
    rows[7] = 0  # a zero row: cosine 0 against everything
    ids = [f"v{i}" for i in range(len(rows))]
    index = _engine.VectorIndex(dimension, metric)
    index.upsert(ids, rows)
    rows64 = rows.astype(np.float64)
    for q in range(3):
        query = rng.normal(size=dimension).astype(np.float32)
        ref_scores, ref_order = brute_force(rows64, query.astype(np.float64), metric)
        tol = 1e-5 * (1.0 if metric == "cosine" else np.abs(ref_scores).max())
        got_ids, got_scores = index.query(query, top_k)
        assert_same_ranking(got_ids, got_scores, ids, ref_scores, ref_order, top_k, tol)


@pytest.mark.parametrize("metric", ["cosine", "dot", "euclidean"])
def test_equal_scores_come_back_in_insertion_order(metric):
    # Identical rows at many buffer positions (771 floats: rows not 64-byte multiples) score identically.
    rng = np.random.default_rng(1)
    twin = rng.normal(size=771).astype(np.float32)
    index = _engine.VectorIndex(771, metric)
    twins = []
    for i in range(200):
        if i % 7 == 3:
            twins.append(f"twin{i}")
            index.upsert(twins[-1], twin)
        else:
            index.upsert(f"other{i}", rng.normal(size=771).astype(np.float32) * 0.01)
    ids, scores = index.query(twin, len(twins))
    assert ids == twins
    assert len(set(scores.tolist())) == 1


def test_replacing_keeps_position_and_delete_frees_it():
    index = _engine.VectorIndex(2, "dot")
    for name in "abc":
        index.upsert(name, np.array([1.0, 0.0], np.float32))
    index.upsert("a", np.array([1.0, 0.0], np.float32))
    index.upsert(["b", "d"], np.array([[1.0, 0.0], [1.0, 0.0]], np.float32))
    assert index.query(np.array([1, 0], np.float32), 10)[0] == ["a", "b", "c", "d"]
    assert index.delete("a") and not index.delete("a")
    index.upsert("a", np.array([1.0, 0.0], np.float32))
    assert index.query(np.array([1, 0], np.float32), 10)[0] == ["b", "c", "d", "a"]
    assert index.count() == 4
    np.testing.assert_array_equal(index.fetch("d"), [1.0, 0.0])
    assert index.fetch("missing") is None


def test_batch_upsert_equals_one_by_one():
    rng = np.random.default_rng(5)
    rows = rng.normal(size=(500, 20)).astype(np.float32)
    ids = [f"r{i % 400}" for i in range(500)]  # the last 100 replace earlier ids
    batch, single = _engine.VectorIndex(20, "euclidean"), _engine.VectorIndex(20, "euclidean")
    batch.upsert(ids, rows)
    for i, row in zip(ids, rows):
        single.upsert(i, row)
    assert batch.count() == single.count() == 400
    query = rng.normal(size=20).astype(np.float32)
    b_ids, b_scores = batch.query(query, 400)
    s_ids, s_scores = single.query(query, 400)
    assert b_ids == s_ids
    np.testing.assert_array_equal(b_scores, s_scores)
    np.testing.assert_array_equal(batch.fetch("r3"), rows[403])


def test_top_k_edges():
    index = _engine.VectorIndex(3)
    ids, scores = index.query(np.ones(3, np.float32), 5)  # empty index
    assert ids == [] and scores.size == 0
    index.upsert("a", np.ones(3, np.float32))
    ids, scores = index.query(np.ones(3, np.float32), 0)
    assert ids == [] and scores.size == 0
    assert index.query(np.ones(3, np.float32), 100)[0] == ["a"]


@pytest.mark.parametrize("call, match", [
    (lambda ix: ix.upsert("x", np.ones(4, np.float32)), "dimension 3"),
    (lambda ix: ix.upsert(["x", "y"], np.ones((2, 4), np.float32)), "dimension 3"),
    (lambda ix: ix.upsert(["x"], np.ones((2, 3), np.float32)), "1 id"),
    (lambda ix: ix.upsert("x", np.array([1, np.nan, 0], np.float32)), "NaN"),
    (lambda ix: ix.upsert(["x", "y"], np.array([[1, 2, 3], [0, np.inf, 0]], np.float32)), "NaN"),
    (lambda ix: ix.query(np.ones(2, np.float32), 1), "dimension 3"),
    (lambda ix: ix.query(np.ones(3, np.float32), -1), "non-negative"),
])
def test_bad_inputs_are_value_errors_and_change_nothing(call, match):
    index = _engine.VectorIndex(3, "cosine")
    index.upsert("keep", np.ones(3, np.float32))
    with pytest.raises(ValueError, match=match):
        call(index)
    assert index.count() == 1 and index.fetch("x") is None


@pytest.mark.parametrize("top_k, count", [(2**62, 2), (2**63, 2), (2**64, 2), (np.int64(1), 1), (True, 1)])
def test_any_integer_top_k_is_a_count(top_k, count):
    index = _engine.VectorIndex(2)
    index.upsert(["a", "b"], np.eye(2, dtype=np.float32))
    assert index.query(np.ones(2, np.float32), top_k)[0] == ["a", "b"][:count]


@pytest.mark.parametrize("call, error, match", [
    (lambda ix: ix.upsert("x\ud800", np.ones(3, np.float32)), ValueError, r"id 'x\\ud800'"),
    (lambda ix: ix.upsert(["y", "\udc00"], np.ones((2, 3), np.float32)), ValueError, r"id '\\udc00'"),
    (lambda ix: ix.delete("\ud800"), ValueError, "id"),
    (lambda ix: ix.fetch("\ud800"), ValueError, "id"),
    (lambda ix: ix.query(np.ones(3, np.float32), -2**64), ValueError, "top_k"),
    (lambda ix: ix.query(np.ones(3, np.float32), 2.0), TypeError, "top_k"),
    (lambda ix: ix.query(np.ones(3, np.float32), None), TypeError, "top_k"),
])
def test_arguments_are_refused_by_name(call, error, match):
    index = _engine.VectorIndex(3)
    index.upsert("keep", np.ones(3, np.float32))
    with pytest.raises(error, match=match) as caught:
        call(index)
    assert "incompatible function arguments" not in str(caught.value)
    assert index.count() == 1


@pytest.mark.parametrize("args", [(0,), (3, "manhattan"), (3, "Cosine")])
def test_bad_construction(args):
    with pytest.raises(ValueError):
        _engine.VectorIndex(*args)


# Whole rankings of 140k rows (enough for the scan to go parallel), checked in the child.
SMALLER_TEAM_QUERY = """
import json, numpy as np
from tarnvale import _engine
n = 140000
rows = np.random.default_rng(1).standard_normal((n, 4)).astype(np.float32)
ids = [f"id{i}" for i in range(n)]
out = {}
for metric in ("cosine", "euclidean"):
    ix = _engine.VectorIndex(4, metric)
    ix.upsert(ids, rows)
    q = np.ones(4, np.float32)
    r64 = rows.astype(np.float64)
    if metric == "cosine":
        ref = (r64 @ q) / (np.linalg.norm(r64, axis=1) * 2.0)
        order = np.lexsort((np.arange(n), -np.float32(ref)))
    else:
        ref = np.linalg.norm(r64 - 1.0, axis=1)
        order = np.lexsort((np.arange(n), np.float32(ref)))
    for k in (n, n // 2 + 3):
        got, scores = ix.query(q, k)
        out[f"{metric}/{k}"] = [len(got), len(set(got)), got.count("id0"),
                                float(np.abs(scores - ref[order[:k]]).max()),
                                int(sum(g != ids[o] for g, o in zip(got, order[:k])))]
print(json.dumps(out))
"""


@pytest.mark.parametrize("omp_env", [{"OMP_THREAD_LIMIT": "1"}, {"OMP_DYNAMIC": "true"},
                                     {"OMP_THREAD_LIMIT": "1", "OMP_DYNAMIC": "true"}])
def test_whole_rankings_when_openmp_grants_a_smaller_team(omp_env):
    argv, env = fresh_python.command(SMALLER_TEAM_QUERY)
    env.update(OMP_NUM_THREADS="2", TARNVALE_NUM_THREADS="2", **omp_env)
    child = subprocess.run(argv, env=env, capture_output=True, text=True, timeout=120)
    assert child.returncode == 0, child.stderr
    for case, (count, unique, id0, score_error, misplaced) in json.loads(child.stdout).items():
        k = int(case.split("/")[1])
        assert (count, unique, id0) == (k, k, 1), case
        # Ties at float32 rounding may swap neighbours; nothing else moves.
        assert score_error < 1e-6 and misplaced < k // 1000, case


def test_concurrent_writers_and_readers():
    # The GIL is released during calls: the index must guard itself.
    index = _engine.VectorIndex(64, "cosine")
    errors = []

    def writer(w):
        rng = np.random.default_rng(w)
        try:
            for i in range(300):
                index.upsert([f"w{w}-{i}-{j}" for j in range(8)], rng.normal(size=(8, 64)).astype(np.float32))
                if i % 3 == 0:
                    index.delete(f"w{w}-{i - 1}-0")
        except Exception as exc:  # surfaced below
            errors.append(exc)

    def reader():
        rng = np.random.default_rng(99)
        try:
            for _ in range(300):
                ids, scores = index.query(rng.normal(size=64).astype(np.float32), 5)
                assert len(ids) == len(scores)
        except Exception as exc:
            errors.append(exc)

    threads = [threading.Thread(target=writer, args=(w,)) for w in range(3)] + [threading.Thread(target=reader)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(timeout=60)
    assert not errors
    assert index.count() == 3 * (300 * 8 - 99)


# Finite rows of any float32 magnitude: (metric, stored rows in order, query, expected ids in
# order, expected scores). Sums of float32 products overflow or drift; the index must not.
BIG, TINY = 3e38, 1e-23
MAGNITUDES = [
    ("cosine", {"huge": [BIG, 2 * BIG / 3], "ones": [1, 1]}, [1, 1],
     ["ones", "huge"], [1.0, 5 / np.sqrt(26)]),
    ("cosine", {"a": [1e20, 1e20], "b": [1e20, -1e20]}, [1e20, 1e20], ["a", "b"], [1.0, 0.0]),
    ("cosine", {"a": [TINY, TINY], "b": [TINY, -TINY]}, [TINY, TINY], ["a", "b"], [1.0, 0.0]),
    # A scaled copy ties with the exact duplicate inserted before it.
    ("cosine", {"dup": [0.1, 0.7, 0.3], "scaled": [0.3, 2.1, 0.9]}, [0.1, 0.7, 0.3], ["dup", "scaled"], [1.0, 1.0]),
    ("dot", {"a": [1e20, 1e20], "b": [1, 1]}, [1e20, 1e20], ["a", "b"], [2e40, 2e20]),
    ("euclidean", {"near": [0, 0], "far": [BIG, -BIG]}, [-BIG, BIG], ["near", "far"], [np.hypot(BIG, BIG), 2 * np.hypot(BIG, BIG)]),
]


@pytest.mark.parametrize("metric, rows, query, want_ids, want_scores", MAGNITUDES)
def test_scores_are_finite_and_exact_at_any_magnitude(metric, rows, query, want_ids, want_scores):
    index = _engine.VectorIndex(len(query), metric)
    for name, row in rows.items():
        index.upsert(name, np.array(row, np.float32))
    ids, scores = index.query(np.array(query, np.float32), len(rows))
    assert ids == want_ids
    assert np.all(np.isfinite(scores))
    np.testing.assert_allclose(scores, want_scores, rtol=1e-6, atol=1e-7)
    if metric == "cosine":
        assert np.all(np.abs(scores) <= 1.0)


def test_cosines_of_scaled_copies_never_exceed_one():
    rng = np.random.default_rng(4)
    base = rng.normal(size=(50, 300)).astype(np.float32)
    index = _engine.VectorIndex(300, "cosine")
    index.upsert("original", base[0])
    index.upsert([f"scaled{i}" for i in range(50)], base[0] * rng.uniform(0.001, 1000, size=(50, 1)).astype(np.float32))
    ids, scores = index.query(base[0], 51)
    assert ids[0] == "original" and scores.max() <= 1.0
    np.testing.assert_allclose(scores, 1.0, atol=1e-6)
