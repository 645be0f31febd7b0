import asyncio
import logging

import numpy as np
import pytest

from tarnvale.core import superposition_keeper as sk
from tarnvale.core.qubit_vault import DatabaseConfig
from tarnvale.core.superposition_keeper import QuantumState, StateStatus, SuperpositionKeeper


def config(**kw):
    return DatabaseConfig("k", use_mock_pinecone=True, **kw)


async def create(keeper, sid, vector=None, contexts=("a",), coherence_time=None):
    vector = np.ones(3) if vector is None else vector
    return await keeper.create_superposition(sid, [vector] * len(contexts), list(contexts), coherence_time)


class Str(str):
    pass


# States and creation -------------------------------------------------------------------


def test_enum_and_record_defaults():
    assert [m.value for m in StateStatus] == ["created", "active", "measured", "decohered", "archived"]
    assert StateStatus.ACTIVE != "active"
    s = QuantumState("s", np.zeros(2), [], 500.0, 10.0)
    assert (s.status, s.measurement_count, s.last_measured) == (StateStatus.CREATED, 0, None)
    # Equal vectors compare equal instead of raising.
    assert s == QuantumState("s", np.zeros(2), [], 500.0, 10.0) != QuantumState("s", np.ones(2), [], 500.0, 10.0)


@pytest.mark.parametrize("now, coherent", [(10.4, True), (10.5, False), (9.0, True), ("10", TypeError)])
def test_coherence_ends_when_elapsed_reaches_coherence_time(now, coherent):
    s = QuantumState("s", np.zeros(2), [], 500.0, 10.0)
    if coherent is TypeError:
        with pytest.raises(TypeError, match="current_time"):
            s.is_coherent(now)
    else:
        assert s.is_coherent(now) is coherent
    s.status = StateStatus.DECOHERED
    assert not s.is_coherent(10.0)


@pytest.mark.asyncio
@pytest.mark.parametrize("contexts, weight", [(["x", "y"], 0.5), (["x"], 1.0), (["a", "b", "c"], 1.0 / 3)])
async def test_create_weights_contexts_equally_and_keeps_first_vector(clock, contexts, weight):
    keeper = SuperpositionKeeper(config())
    first, other = np.arange(3.0), np.ones(3)
    state = await keeper.create_superposition("s", [first, other], contexts)
    assert state is keeper.states["s"]
    assert state.contexts == [(c, weight) for c in contexts]
    assert state.vector is first
    assert (state.status, state.creation_time, state.coherence_time) == (StateStatus.ACTIVE, clock.now, 1000.0)


@pytest.mark.asyncio
@pytest.mark.parametrize("cfg, given, expected", [
    (config(default_coherence_time=250.0), None, 250.0),
    (config(default_coherence_time=250.0), 0, 250.0),
    (config(default_coherence_time=250.0), 5, 5.0),
    (None, None, 1000.0),
])
async def test_coherence_time_default(clock, cfg, given, expected):
    state = await create(SuperpositionKeeper(cfg), "s", coherence_time=given)
    assert state.coherence_time == expected and type(state.coherence_time) is float


@pytest.mark.asyncio
@pytest.mark.parametrize("args, name", [
    ((None, [np.ones(2)], ["a"]), "state_id"),
    ((Str("s"), [np.ones(2)], ["a"]), "state_id"),
    (("s", (np.ones(2),), ["a"]), "vectors"),
    (("s", [np.ones(2)], ("a",)), "contexts"),
    (("s", [np.ones(2)], ["a"], "5"), "coherence_time"),
])
async def test_create_refuses_wrong_types(args, name):
    keeper = SuperpositionKeeper()
    with pytest.raises(TypeError, match=f"'{name}'"):
        await keeper.create_superposition(*args)
    assert keeper.states == {}


@pytest.mark.asyncio
async def test_empty_contexts_store_nothing_and_release_the_lock():
    keeper = SuperpositionKeeper()
    with pytest.raises(ZeroDivisionError, match="float division by zero"):
        await keeper.create_superposition("s", [], [])
    assert keeper.states == {} and not keeper._lock.locked()


@pytest.mark.asyncio
async def test_capacity_evicts_the_oldest_state(clock, caplog):
    keeper = SuperpositionKeeper(config(max_quantum_states=2))
    for sid in ("a", "b"):
        await create(keeper, sid)  # same creation time: the first inserted is the oldest
    clock.advance(1)
    with caplog.at_level(logging.DEBUG, logger=sk.__name__):
        await create(keeper, "c")
    assert list(keeper.states) == ["b", "c"]
    assert "Evicted state: a" in caplog.messages
    # Replacing a stored id at capacity evicts nothing.
    clock.advance(1)
    await create(keeper, "b", vector=np.zeros(3))
    assert list(keeper.states) == ["b", "c"] and keeper.states["b"].creation_time == clock.now
    await create(keeper, "d")
    assert list(keeper.states) == ["b", "d"]  # "c" is now the oldest


@pytest.mark.asyncio
async def test_zero_capacity_keeps_at_most_one_state_and_no_config_is_unbounded(clock):
    keeper = SuperpositionKeeper(config(max_quantum_states=0))
    for sid in "abc":
        await create(keeper, sid)
        clock.advance(1)
    assert list(keeper.states) == ["c"]
    unbounded = SuperpositionKeeper()
    for i in range(1500):
        await create(unbounded, f"s{i}")
    assert len(unbounded.states) == 1500


# Measurement -------------------------------------------------------------------------------


@pytest.mark.asyncio
async def test_measure_returns_the_stored_vector_and_counts(clock):
    keeper = SuperpositionKeeper(config())
    vector = np.arange(4.0)
    await create(keeper, "s", vector, contexts=("a", "b"))
    for _ in range(3):
        clock.advance(0.1)
        # The context does not select: an unknown one measures alike.
        assert await keeper.measure_with_context("s", "unrelated") is vector
    state = keeper.states["s"]
    assert (state.status, state.measurement_count, state.last_measured) == (StateStatus.MEASURED, 3, clock.now)
    assert await keeper.measure_with_context("missing", "a") is None


@pytest.mark.asyncio
async def test_measure_removes_a_decohered_state(clock):
    keeper = SuperpositionKeeper(config())
    state = await create(keeper, "s", coherence_time=500)
    clock.advance(0.5)  # exactly the coherence time
    assert await keeper.measure_with_context("s", "a") is None
    assert state.status is StateStatus.DECOHERED and "s" not in keeper.states
    assert await keeper.measure_with_context("s", "a") is None


@pytest.mark.asyncio
@pytest.mark.parametrize("args", [(None, "a"), (Str("s"), "a"), ("s", None), ("s", Str("a"))])
async def test_measure_refuses_non_str(args):
    with pytest.raises(TypeError):
        await SuperpositionKeeper().measure_with_context(*args)


# Sweep and queries -------------------------------------------------------------------------


@pytest.mark.asyncio
async def test_sweep_removes_only_expired_states(clock):
    keeper = SuperpositionKeeper(config())
    assert await keeper.apply_decoherence() == []
    await create(keeper, "old", coherence_time=100)
    await create(keeper, "a", coherence_time=5000)
    await create(keeper, "b", coherence_time=5000)
    clock.advance(0.1)
    assert keeper.get_active_count() == keeper.get_state_count() == 2
    assert [s.state_id for s in keeper.get_coherent_states()] == ["a", "b"]
    old = keeper.states["old"]
    assert await keeper.apply_decoherence() == ["old"]
    assert list(keeper.states) == ["a", "b"] and old.status is StateStatus.DECOHERED


@pytest.mark.asyncio
async def test_get_state_drops_expired_and_update_state_renews(clock):
    keeper = SuperpositionKeeper(config())
    await create(keeper, "s", coherence_time=100)
    await create(keeper, "t", coherence_time=100)
    clock.advance(1)
    assert keeper.get_state("s") is None and "s" not in keeper.states
    renewed = np.zeros(3)
    keeper.update_state("t", renewed)  # held but expired: comes back
    state = keeper.get_state("t")
    assert state.vector is renewed and state.creation_time == clock.now and state.status is StateStatus.ACTIVE
    assert keeper.update_state("missing", renewed) is None and "missing" not in keeper.states
    with pytest.raises(TypeError, match="state_id"):
        keeper.get_state(Str("t"))


async def until(condition, timeout=10.0):
    """Lets the loop run (the sweep wakes every millisecond) until `condition()` holds."""
    deadline = asyncio.get_running_loop().time() + timeout
    while not condition():
        assert asyncio.get_running_loop().time() < deadline, "timed out"
        await asyncio.sleep(SWEEP)


SWEEP = 0.001  # seconds between sweeps


@pytest.mark.asyncio
async def test_background_sweep_removes_states_as_the_clock_moves(clock):
    keeper = SuperpositionKeeper(config(decoherence_check_interval=SWEEP))
    await keeper.start()
    await create(keeper, "s", coherence_time=60_000)
    await asyncio.sleep(20 * SWEEP)
    assert "s" in keeper.states
    clock.advance(61)
    await until(lambda: keeper.states == {})
    await keeper.stop()
    assert keeper._decoherence_task.done() and not keeper._lock.locked()


@pytest.mark.asyncio
async def test_sweep_errors_are_logged_and_the_loop_goes_on(clock, caplog):
    keeper = SuperpositionKeeper(config(decoherence_check_interval=SWEEP))
    keeper.states["bad"] = object()  # its coherence test raises
    with caplog.at_level(logging.ERROR, logger=sk.__name__):
        await keeper.start()
        await until(lambda: any(m.startswith("Error in decoherence loop: ") for m in caplog.messages))
        del keeper.states["bad"]
        await create(keeper, "s", coherence_time=10)
        clock.advance(1)
        await until(lambda: keeper.states == {})
    await keeper.stop()


@pytest.mark.asyncio
async def test_bad_interval_is_reported_once_and_the_loop_still_yields(caplog):
    keeper = SuperpositionKeeper(config(decoherence_check_interval="often"))
    with caplog.at_level(logging.ERROR, logger=sk.__name__):
        await keeper.start()
        for _ in range(20):
            await asyncio.sleep(0)
    assert len(caplog.records) == 1 and "decoherence_check_interval" in caplog.messages[0]
    assert not keeper._decoherence_task.done()
    await keeper.stop()


@pytest.mark.asyncio
@pytest.mark.parametrize("interval", [0, -5, -0.5])
async def test_an_interval_of_zero_or_less_sweeps_at_the_default_pace(monkeypatch, caplog, interval):
    # Sleeping zero seconds between sweeps would keep the loop busy for good.
    keeper = SuperpositionKeeper(config(decoherence_check_interval=interval))
    sleeps = []
    real_sleep = asyncio.sleep

    async def sleep(delay):
        sleeps.append(delay)
        await real_sleep(0)

    monkeypatch.setattr(sk.asyncio, "sleep", sleep)
    with caplog.at_level(logging.ERROR, logger=sk.__name__):
        await keeper.start()
        for _ in range(5):
            await real_sleep(0)
    await keeper.stop()
    assert sleeps and set(sleeps) == {sk.DEFAULT_CHECK_INTERVAL_S}
    assert len(caplog.records) == 1 and f"decoherence_check_interval {interval!r}" in caplog.messages[0]


@pytest.mark.asyncio
async def test_stop_while_the_sweep_waits_for_the_lock(caplog):
    keeper = SuperpositionKeeper(config(decoherence_check_interval=SWEEP))
    with caplog.at_level(logging.INFO, logger=sk.__name__):
        await keeper.stop()  # never started: only the message
        await keeper._lock.acquire()
        await keeper.start()
        await keeper.start()  # a running sweep is kept, not doubled
        await asyncio.sleep(20 * SWEEP)
        keeper._lock.release()
        await keeper.stop()
        await keeper.stop()
    assert caplog.messages.count("State manager stopped") == 3
    assert caplog.messages.count("State manager started") == 1
    assert keeper._decoherence_task.done() and not keeper._lock.locked()


@pytest.mark.asyncio
async def test_remove_state_forgets_a_held_state_only():
    keeper = SuperpositionKeeper(config())
    await create(keeper, "s")
    assert await keeper.remove_state("s") is True and keeper.states == {}
    assert await keeper.remove_state("s") is False
    with pytest.raises(TypeError, match="'state_id'"):
        await keeper.remove_state(1)
