"""The turbo batch manager against the local IonQ service: pipeline, metrics, sizing and report."""

import asyncio
import functools
import logging

import pytest

import log_capture
from fakes.ionq_server import TEST_API_KEY, ionq_server  # noqa: F401  (fixture)
from tarnvale.ml import turbo_job_grouper
from tarnvale.ml.ionq_native_gate_compiler import IonQNativeGateCompiler
from tarnvale.ml.structure_memo import StructureMemo
from tarnvale.ml.turbo_job_grouper import PerformanceMetrics, TurboJobGrouper
from tarnvale.ml.vendor_job_pool import BatchJobResult, JobStatus, VendorJobPool

pytestmark = pytest.mark.timeout(60)

LOGGER = "tarnvale.ml.turbo_job_grouper"

BELL = {"qubits": 2, "circuit": [{"gate": "h", "target": 0}, {"gate": "cnot", "control": 0, "target": 1}]}
GHZ3 = {"qubits": 3, "circuit": [{"gate": "h", "target": 0}, {"gate": "cnot", "control": 0, "target": 1},
                                 {"gate": "cnot", "control": 1, "target": 2}]}


def run(coro):
    return asyncio.run(coro)


logs = log_capture.messages_fixture(LOGGER)


def grouper_for(server, **kwargs):
    grouper = TurboJobGrouper(TEST_API_KEY, **kwargs)
    if grouper.batch_client is not None:
        grouper.batch_client.base_url = server.api_url()
    return grouper


def named(name):
    return lambda body: body.get("name") == name


# Construction --------------------------------------------------------------------------------------------


def test_components_and_members():
    grouper = TurboJobGrouper("k", connection_pool_size=7.8, max_batch_size=20.5, use_smart_caching=0,
                              adaptive_batch_sizing="yes")
    assert isinstance(grouper.batch_client, VendorJobPool) and grouper.batch_client.max_connections == 7
    assert grouper.batch_client.base_url.endswith("/v0.4") and grouper.batch_client.session is None
    assert isinstance(grouper.native_compiler, IonQNativeGateCompiler)
    assert (grouper.native_compiler.optimize_depth, grouper.native_compiler.optimize_fidelity) == (True, True)
    assert grouper.circuit_cache is None and grouper.use_smart_caching is False
    assert grouper.adaptive_batch_sizing is True and grouper.max_batch_size == grouper.current_batch_size == 20
    assert grouper.metrics == PerformanceMetrics() and grouper.batch_history == [] and grouper.target == "simulator"
    memo = TurboJobGrouper("k").circuit_cache
    assert isinstance(memo, StructureMemo) and (memo.max_templates, memo.max_bound_circuits) == (100, 1000)
    bare = TurboJobGrouper("k", use_batch_api=False, use_native_gates=False)
    assert (bare.batch_client, bare.native_compiler) == (None, None)
    assert "secret-key-1" not in repr(TurboJobGrouper("secret-key-1"))


@pytest.mark.parametrize("kwargs, name", [
    ({"api_key": None}, "api_key"), ({"target": 3}, "target"),
    ({"connection_pool_size": "5"}, "connection_pool_size"), ({"max_batch_size": None}, "max_batch_size"),
])
def test_constructor_argument_types(kwargs, name):
    with pytest.raises(TypeError, match=f"^Argument '{name}' has incorrect type"):
        TurboJobGrouper(**{"api_key": "k", **kwargs})


@pytest.mark.parametrize("kwargs, name", [
    ({"circuits": (BELL,)}, "circuits"), ({"circuits": None}, "circuits"), ({"shots": "10"}, "shots"),
    ({"compile_to_native": 1}, "compile_to_native"), ({"compile_to_native": "yes"}, "compile_to_native"),
    ({"name_prefix": None}, "name_prefix"),
])
def test_execute_batch_argument_types(ionq_server, kwargs, name):
    grouper = grouper_for(ionq_server)
    with pytest.raises(TypeError, match=f"^Argument '{name}' has incorrect type"):
        run(grouper.execute_batch(**{"circuits": [BELL], **kwargs}))
    assert ionq_server.requests == []


# The pipeline against the local service -----------------------------------------------------------------


def test_results_in_circuit_order_in_both_shapes(ionq_server, logs):
    ionq_server.script(["running", "failed"], failure={"error": "ion chain lost"}, match=named("run_1"))
    ionq_server.script(["canceled"], match=named("run_2"))
    grouper = grouper_for(ionq_server)

    async def go():
        async with grouper:
            return await grouper.execute_batch([BELL, GHZ3, BELL, GHZ3], shots=200, name_prefix="run")

    results = run(go())
    posted = {r.body["name"]: r.body for r in ionq_server.requests_to("POST", "/jobs")}
    ids = [next(j.id for j in ionq_server.jobs.values() if j.body["name"] == f"run_{i}") for i in range(4)]
    assert [r["job_id"] for r in results] == ids
    assert results[0] == {"job_id": ids[0], "status": "completed",
                          "measurements": ionq_server.job(ids[0]).histograms[0],
                          "execution_time_ms": ionq_server.job(ids[0]).execution_ms}
    assert results[0]["measurements"] == pytest.approx({"0": 0.5, "3": 0.5})
    assert results[1] == {"job_id": ids[1], "status": "failed", "error": "ion chain lost", "measurements": {}}
    assert results[2] == {"job_id": ids[2], "status": "canceled", "error": None, "measurements": {}}
    assert list(results[1]) == ["job_id", "status", "error", "measurements"]
    assert results[3]["measurements"] == pytest.approx({"0": 0.5, "7": 0.5})
    # Compiled to native gates by default, sent with the grouper's target and shots.
    assert all(b["input"]["gateset"] == "native" and b["target"] == "simulator" and b["shots"] == 200
               for b in posted.values())
    info = logs(logging.INFO)
    assert info[0] == "Executing batch of 4 circuits (v3.4 mode)"
    assert info[-1].startswith("Batch complete: 4 circuits in ") and info[-1].endswith(" circuits/sec)")
    assert grouper.batch_client.session.closed


def test_batches_on_successive_event_loops_without_the_context(ionq_server):
    grouper = grouper_for(ionq_server)
    for _ in range(2):
        [result] = run(grouper.execute_batch([BELL], shots=100))
        assert result["status"] == "completed"
        assert result["measurements"] == ionq_server.job(result["job_id"]).histograms[0]
    run(grouper.batch_client.close())
    assert len(ionq_server.requests_to("POST", "/jobs")) == 2


def test_metrics_and_statistics_after_two_batches(ionq_server):
    grouper = grouper_for(ionq_server)
    memo_before = grouper.circuit_cache.get_stats()

    async def go():
        async with grouper:
            await grouper.execute_batch([BELL, GHZ3])
            await grouper.execute_batch([BELL], compile_to_native=False)

    run(go())
    m = grouper.metrics
    assert (m.total_circuits, m.total_batches, m.api_calls_made, m.api_calls_saved) == (3, 2, 3, 0)
    assert (m.gates_compiled, m.cache_hits, m.cache_misses, m.compilation_time_ms) == (5, 0, 0, 0.0)
    compiler = grouper.native_compiler.get_stats()
    assert m.gates_reduced == compiler["total_gates_reduced"] and compiler["circuits_compiled"] == 2
    assert m.total_time_ms >= m.submission_time_ms + m.execution_time_ms > 0
    assert grouper.circuit_cache.get_stats() == memo_before
    assert grouper.current_batch_size == grouper.get_recommended_batch_size() == 50
    stats = grouper.get_performance_stats()
    assert list(stats) == ["total_circuits", "total_batches", "total_time_s", "avg_batch_time_ms",
                           "throughput_circuits_per_sec", "features_enabled", "circuit_cache", "native_compiler",
                           "batch_client"]
    assert stats["total_time_s"] == m.total_time_ms / 1000.0 and stats["avg_batch_time_ms"] == m.total_time_ms / 2
    assert stats["throughput_circuits_per_sec"] == m.get_throughput()
    assert stats["batch_client"] == {"total_api_calls": 3, "total_circuits_submitted": 3, "api_calls_saved": 0,
                                     "avg_circuits_per_call": 1.0}
    assert stats["native_compiler"] == compiler and stats["circuit_cache"] == memo_before


def test_compile_flag(ionq_server):
    grouper = grouper_for(ionq_server, use_native_gates=False)
    circuits = [BELL]
    assert grouper._compile_circuits_to_native(circuits) is circuits and grouper.metrics.gates_compiled == 0
    run(grouper.execute_batch(circuits, compile_to_native=True))
    run(grouper.batch_client.close())
    assert ionq_server.requests_to("POST", "/jobs")[0].body["input"] == BELL


def test_each_compiled_batch_adds_its_own_gate_counts():
    # The compiler's statistics are running totals over its life, not per batch.
    eight = {"qubits": 2, "circuit": [{"gate": "h", "target": 0}, {"gate": "h", "target": 0},
                                      {"gate": "cnot", "control": 0, "target": 1}, {"gate": "x", "target": 1}] * 2}
    grouper = TurboJobGrouper("k")
    seen = []
    for _ in range(3):
        grouper._compile_circuits_to_native([eight])
        seen.append((grouper.metrics.gates_compiled, grouper.metrics.gates_reduced))
    per_batch = grouper.native_compiler.get_stats()["total_gates_reduced"] // 3
    assert per_batch > 0
    assert seen == [(8, per_batch), (16, 2 * per_batch), (24, 3 * per_batch)]


def test_an_empty_batch_sends_nothing(ionq_server, logs):
    grouper = grouper_for(ionq_server)
    assert run(grouper.execute_batch([])) == []
    assert ionq_server.requests == [] and grouper.metrics == PerformanceMetrics() and logs(logging.INFO) == []


def test_without_the_batch_api_the_grouper_refuses(ionq_server, logs, monkeypatch):
    grouper = TurboJobGrouper(TEST_API_KEY, use_batch_api=False)
    calls = []
    monkeypatch.setattr(grouper, "_update_metrics", lambda *a: calls.append(a))

    async def go():
        async with grouper as entered:
            assert entered is grouper
            await grouper.execute_batch([BELL, GHZ3])

    with pytest.raises(NotImplementedError, match=r"^Sequential submission not implemented in v3\.4\. "
                                                  r"Please enable use_batch_api=True$"):
        run(go())
    assert grouper.metrics.gates_compiled == 5 and calls == []
    assert logs(logging.WARNING) == ["Using sequential submission (batch API disabled)"]
    with pytest.raises(NotImplementedError, match="^Sequential polling not implemented in v3.4"):
        run(grouper._poll_sequential(["a"]))
    assert logs(logging.WARNING)[-1] == "Using sequential polling (batch API disabled)"


def test_an_error_inside_the_context_still_closes_the_pool(ionq_server):
    grouper = grouper_for(ionq_server)

    async def go():
        async with grouper:
            raise LookupError("inside")

    with pytest.raises(LookupError, match="inside"):
        run(go())
    assert grouper.batch_client.session.closed


def test_jobs_are_cancelled_when_polling_fails(ionq_server, logs, monkeypatch):
    ionq_server.script(["running"], hold=True)
    ionq_server.script(["running"], hold=True)
    grouper = grouper_for(ionq_server)

    async def broken(job_ids):
        raise ConnectionError("polling broke")

    monkeypatch.setattr(grouper.batch_client, "get_results_parallel", broken)

    async def go():
        async with grouper:
            await grouper.execute_batch([BELL, GHZ3])

    with pytest.raises(ConnectionError, match="polling broke"):
        run(go())
    assert sorted(j.status for j in ionq_server.jobs.values()) == ["deleted", "deleted"]
    assert logs(logging.WARNING) == ["Polling ended early (ConnectionError): cancelling 2 submitted jobs"]
    assert grouper.metrics.total_batches == 0


def test_jobs_are_cancelled_when_the_batch_is_cancelled(ionq_server):
    ionq_server.script(["running"], hold=True)
    ionq_server.script(["running"], hold=True)
    grouper = grouper_for(ionq_server)

    async def go():
        async with grouper:
            batch = asyncio.create_task(grouper.execute_batch([BELL, GHZ3]))
            while len(ionq_server.requests_to("GET", "/jobs/.*")) < 2:
                await asyncio.sleep(0.01)
            batch.cancel()
            with pytest.raises(asyncio.CancelledError):
                await batch

    run(go())
    assert sorted(j.status for j in ionq_server.jobs.values()) == ["deleted", "deleted"]


# Metrics and adaptive sizing -------------------------------------------------------------------------------


def test_performance_metrics_record():
    m = PerformanceMetrics()
    assert (m.get_throughput(), m.get_avg_batch_time_ms()) == (0.0, 0.0)
    m = PerformanceMetrics(total_circuits=20, total_batches=1, total_time_ms=4000.0)
    assert (m.get_throughput(), m.get_avg_batch_time_ms()) == (5.0, 4000.0)
    assert PerformanceMetrics(total_circuits=3).get_throughput() == 0.0


def test_update_metrics_copies_component_totals():
    grouper = TurboJobGrouper("k")
    grouper.circuit_cache.template_hits, grouper.circuit_cache.template_misses = 4, 2
    grouper.batch_client.get_stats = lambda: {"total_api_calls": 9}
    grouper._update_metrics(3.9, 1, 2, 3, 10)
    m = grouper.metrics
    assert (m.total_circuits, m.cache_hits, m.cache_misses, m.api_calls_made, m.api_calls_saved) == (3, 4, 2, 9, 0)
    assert (m.circuit_prep_time_ms, m.submission_time_ms, m.execution_time_ms, m.total_time_ms) == (1.0, 2.0, 3.0, 10.0)
    with pytest.raises(TypeError, match="Argument 'n_circuits'"):
        grouper._update_metrics("3", 1, 2, 3, 10)


def test_the_adaptive_sequence(logs):
    grouper = TurboJobGrouper("k", adaptive_batch_sizing=True)
    sizes = []
    for batch_ms in (10000, 1000, 1000, 1000, 1000, 1000):
        grouper._adjust_batch_size(batch_ms, 20)
        sizes.append(grouper.current_batch_size)
    assert sizes == [45, 40, 40, 40, 40, 45] and grouper.batch_history == [1000.0] * 5
    assert logs(logging.INFO) == ["Adaptive: Decreasing batch size 50 → 45", "Adaptive: Decreasing batch size 45 → 40",
                                  "Adaptive: Increasing batch size 40 → 45"]
    assert grouper.get_recommended_batch_size() == 45
    grouper.adaptive_batch_sizing = False
    assert grouper.get_recommended_batch_size() == 50


@pytest.mark.parametrize("max_size, times, expected", [
    (50, [100], 50),  # a fast batch at the ceiling changes nothing
    (50, [6000], 45),
    (50, [2800], 50), (50, [5200], 50),  # the thresholds themselves change nothing
    (12, [6000], 10), (12, [6000, 6000], 10),  # the floor
    (8, [6000], 8), (8, [100], 8),  # a ceiling below the floor: no move the wrong way
])
def test_adaptive_bounds(logs, max_size, times, expected):
    grouper = TurboJobGrouper("k", max_batch_size=max_size)
    for t in times:
        grouper._adjust_batch_size(t, 1)
    assert grouper.current_batch_size == expected
    assert len(logs(logging.INFO)) == (expected != max_size)


def test_a_size_above_a_lowered_ceiling_is_not_raised_the_wrong_way(logs):
    grouper = TurboJobGrouper("k", max_batch_size=50)
    grouper.max_batch_size = 30
    grouper._adjust_batch_size(100, 1)
    assert grouper.current_batch_size == 50 and logs(logging.INFO) == []
    grouper._adjust_batch_size(100000, 1)
    assert grouper.current_batch_size == 45


def test_adaptive_sizing_runs_after_each_batch_when_on(ionq_server):
    grouper = grouper_for(ionq_server, adaptive_batch_sizing=True, max_batch_size=20)
    grouper.current_batch_size = 10
    run(grouper.execute_batch([BELL]))
    run(grouper.batch_client.close())
    assert grouper.current_batch_size == 15 and len(grouper.batch_history) == 1


# Report and demonstration ------------------------------------------------------------------------------------


RULE = "=" * 72


def test_reports_of_fifteen_and_twenty_six_lines(logs):
    bare = TurboJobGrouper("k", use_batch_api=True, use_native_gates=False, use_smart_caching=False)
    bare.batch_client = None
    bare.print_performance_report()
    assert logs(logging.WARNING) == ["print_performance_report() is deprecated, use log_performance_report() instead"]
    lines = logs(logging.INFO)
    assert lines == [RULE, "TURBO JOB GROUPER - PERFORMANCE REPORT", RULE, "Execution Summary:",
                     "  Total Circuits: 0", "  Total Batches: 0", "  Total Time: 0.0s", "  Avg Batch Time: 0ms",
                     "  Avg Throughput: 0.00 circuits/sec", "Features Enabled:", "  Batch Api: True",
                     "  Native Gates: False", "  Smart Caching: False", "  Adaptive Batch Sizing: False", RULE]

    full = TurboJobGrouper("k", adaptive_batch_sizing=True)
    full.metrics = PerformanceMetrics(total_circuits=20, total_batches=2, total_time_ms=4321.0)
    full.circuit_cache.template_hits, full.circuit_cache.template_misses = 19, 1
    full.circuit_cache.total_time_saved_ms = 474.6
    full.log_performance_report()
    lines = logs(logging.INFO)[15:]
    assert len(lines) == 26
    assert lines[4:9] == ["  Total Circuits: 20", "  Total Batches: 2", "  Total Time: 4.3s", "  Avg Batch Time: 2160ms",
                          "  Avg Throughput: 4.63 circuits/sec"]
    assert lines[14:25] == ["Circuit Cache:", "  Template Hit Rate: 95.0%", "  Bound Hit Rate: 0.0%",
                            "  Time Saved: 475ms", "Native Gate Compiler:", "  Gates Compiled: 0",
                            "  Gate Reduction: 0.0%", "Batch Client:", "  API Calls: 0", "  Circuits Submitted: 0",
                            "  Avg Circuits/Call: 0.0"]


def test_a_component_with_empty_statistics_has_no_section(logs):
    grouper = TurboJobGrouper("k")
    grouper.native_compiler.get_stats = lambda: {}
    grouper.log_performance_report()
    assert "Native Gate Compiler:" not in logs(logging.INFO) and len(logs(logging.INFO)) == 23
    assert grouper.get_performance_stats()["native_compiler"] == {}


@pytest.mark.parametrize("key", [TEST_API_KEY, None], ids=["from IONQ_API_KEY", "placeholder"])
def test_the_demo_against_the_local_service(ionq_server, logs, monkeypatch, key):
    monkeypatch.setattr(turbo_job_grouper, "VendorJobPool", functools.partial(VendorJobPool,
                                                                              base_url=ionq_server.api_url()))
    if key is None:
        monkeypatch.delenv("IONQ_API_KEY", raising=False)
        ionq_server.api_key = "your-ionq-api-key"
    else:
        monkeypatch.setenv("IONQ_API_KEY", key)
    run(turbo_job_grouper.example_v3_4_execution())
    info = logs(logging.INFO)
    assert info[2].startswith("Completed 20 circuits in ") and info[2].endswith("s")
    assert info[3] == "Expected v3.3.1 time: ~35s" and info[4].startswith("v3.4 time: ")
    assert info[5].startswith("Speedup: ") and info[5].endswith("x")
    assert info[6:8] == [RULE, "TURBO JOB GROUPER - PERFORMANCE REPORT"] and len(info) == 8 + 24
    posted = ionq_server.requests_to("POST", "/jobs")
    assert len(posted) == 20 and {r.headers["Authorization"] for r in posted} == {f"Bearer {ionq_server.api_key}"}
    assert all(r.body["input"]["gateset"] == "native" and r.body["shots"] == 1000 for r in posted)


def test_the_package_index_offers_the_names():
    import tarnvale.ml as ml

    assert (ml.TurboJobGrouper, ml.PerformanceMetrics, ml.StructureMemo, ml.IonQNativeGateCompiler) == (
        TurboJobGrouper, PerformanceMetrics, StructureMemo, IonQNativeGateCompiler)
    assert ml.example_v3_4_execution is turbo_job_grouper.example_v3_4_execution
    assert ml.CircuitTemplate.__name__ == "CircuitTemplate" and callable(ml.example_circuit_builder)
    assert BatchJobResult and JobStatus
